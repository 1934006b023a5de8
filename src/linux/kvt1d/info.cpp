// Information requests: versions, id lists, id details and the category
// version set table, answered from the engine front-ends.
#include "src/linux/kvt1d/info.h"

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/log/trace_log.h"
#include "database/version_set.h"
#include "engines/cts_engine.h"
#include "engines/sc_engine.h"
#include "kvt1.h"
#include "protocol/deamon_packet_bodies.h"
#include "src/linux/kvt1d/deamon_handle.h"
#include "src/linux/kvt1d/l2_event.h"
#include "telemetry/telemetry_records.h"

namespace {

// Size of the version buffers; read_version clears this many bytes, so a smaller buffer must not
// be passed to it.
constexpr int kVersionText = 1024;

// Only the exact text "1" switches on; null, an empty text and "01" all count as off.
bool switch_on(const char *text) { return text && strcmp(text, "1") == 0; }
bool urldb_on() { return g_deamon_handle && switch_on(g_deamon_handle->URLDB_ENABLE); }
bool ipdb_on() { return g_deamon_handle && switch_on(g_deamon_handle->IPDB_ENABLE); }
bool keyworddb_on() { return g_deamon_handle && switch_on(g_deamon_handle->X_KEYWORDDB_ENABLE); }

l2_event_t_ *as_event(void *e) { return static_cast<l2_event_t_ *>(e); }
int param1(void *e) { return as_event(e)->header ? as_event(e)->header->param1 : 0; }
int param2(void *e) { return as_event(e)->header ? as_event(e)->header->param2 : 0; }

typedef int (*version_call_t_)(handle_t_ *, char *, int *);

int read_version(version_call_t_ call, char *buf) {
  memset(buf, 0, kVersionText);
  int len = kVersionText;
  return call(g_deamon_handle, buf, &len);
}

// The user and small databases are optional: one that is not there has
// no version, which is not a failure of the request.
int optional_version(version_call_t_ call, char *buf) {
  int r = read_version(call, buf);
  if (r == KVT1_ERR_DBNOTREADY) {
    // Text the call may have left is dropped, because L2_1_E006_S2_byThread takes a non-empty
    // small version as a present database.
    buf[0] = '\0';
    return 0;
  }
  return r;
}

// Cuts src to slot - 1 bytes and terminates it: with a slot of 4, "abcdef" becomes "abc". slot
// must be at least 1, as 0 would wrap round in slot - 1.
void copy_text(char *dst, size_t slot, const std::string &src) {
  size_t n = src.size() < slot - 1 ? src.size() : slot - 1;
  memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

}  // namespace

// The engines are asked in turn and the first failure skips the rest; the reply then carries just
// that code. A switched-off database is not asked and leaves its field empty. The return value
// tells whether the reply went out, not whether the versions were read.
int L2_1_E006_S2_byThread(int, int, void *event) {
  char fc[kVersionText] = {0}, ip[kVersionText] = {0}, sc[kVersionText] = {0}, kw[kVersionText] = {0},
       small[kVersionText] = {0};
  int r = 0;
  if (urldb_on()) r = read_version(fc_engine_dbversion, fc);
  if (r == 0 && ipdb_on()) r = read_version(fc_engine_ipdbversion, ip);
  if (r == 0 && urldb_on()) {
    r = optional_version(sc_engine_dbversion, sc);
    if (r == 0) r = read_version(fc_engine_keyword_dbversion, kw);
    if (r == 0) r = optional_version(fc_engine_smalldbversion, small);
  }
  if (r != 0) {
    WriteLog(1, "L2_1_E006_S2_byThread", "Failed dbversion. ret = 0x%x", r);
    return deamon_send_reply(as_event(event), r, 0, nullptr) == 0 ? 0 : -1;
  }
  std::string small_text;
  // A small version is shown behind the first three characters of the main one: fc "123456" and
  // small "78" give "12378". strnlen covers an fc shorter than three.
  if (small[0] != '\0') small_text = std::string(fc, strnlen(fc, 3)) + small;
  char text[kVersionText];
  snprintf(text, sizeof text, "FC:%s,SC:%s,KW:%s,SMALL:%s,IP:%s", fc, sc, kw, small_text.c_str(), ip);
  deamon_packet_body_dbversion_t_ body;
  memset(&body, 0, sizeof body);
  body.size = sizeof body;
  copy_text(body.text, sizeof body.text, text);
  if (deamon_send_reply(as_event(event), 0, 0, &body) != 0) return -1;
  telemetry_record::text_value("kvt1_check_dbversion", param1(event), 0).value(text).write();
  return 0;
}

int L2_1_E008_S2_byThread(int, int, void *event) {
  const int kind = param2(event);
  deamon_packet_body_info_list_t_ *body =
      static_cast<deamon_packet_body_info_list_t_ *>(calloc(1, sizeof(deamon_packet_body_info_list_t_)));
  if (!body) return deamon_send_reply(as_event(event), KVT1_ERR_NOTENOUGHMEMORY, 0, nullptr) == 0 ? 0 : -1;
  body->size = sizeof *body;
  int result = 0;
  // Kind 5 depends on the keyword database switch; with it off the reply still carries a body,
  // whose count calloc left at 0.
  if (kind == 5 && !keyworddb_on()) {
    result = KVT1_ERR_NOTIMPL;
  } else {
    std::vector<int> ids;
    switch (kind) {
      case 1: fc_engine_get_reputations(g_deamon_handle, param1(event), ids); break;
      case 4: fc_engine_get_age_ratings(g_deamon_handle, param1(event), ids); break;
      case 5: fc_engine_get_iab_categories(g_deamon_handle, param1(event), 0, ids); break;
      case 6: fc_engine_get_category_group(g_deamon_handle, param1(event), ids); break;
      default:
        fc_engine_get_categories(g_deamon_handle, param1(event), ids);
        sc_engine_get_categories(g_deamon_handle, param1(event), ids);
        break;
    }
    // Ids beyond DEAMON_INFO_LIST_MAX are dropped without an error; an empty list is a success
    // with count 0.
    const size_t n = ids.size() < static_cast<size_t>(DEAMON_INFO_LIST_MAX) ? ids.size() : DEAMON_INFO_LIST_MAX;
    body->count = static_cast<int32_t>(n);
    for (size_t i = 0; i < n; ++i) body->ids[i] = ids[i];
  }
  // Kept for the telemetry record, which is written after the body is freed.
  const int count = body->count;
  const int sent = deamon_send_reply(as_event(event), result, 0, body);
  free(body);
  if (sent != 0) return -1;
  telemetry_record::number_value("kvt1_get_info_list", kind, result).value(count).write();
  return 0;
}

int L2_1_E009_S2_byThread(int, int, void *event) {
  const int p1 = param1(event);
  const int kind = param2(event);
  WriteLog(4, "L2_1_E009_S2_byThread", "target category_id = [%d] , event->header->param1 = [0x%x]", p1, p1);
  deamon_packet_body_info_detail_t_ *body =
      static_cast<deamon_packet_body_info_detail_t_ *>(calloc(1, sizeof(deamon_packet_body_info_detail_t_)));
  if (!body) return deamon_send_reply(as_event(event), KVT1_ERR_NOTENOUGHMEMORY, 0, nullptr) == 0 ? 0 : -1;
  body->size = sizeof *body;
  int result = 0;
  int id = p1;
  CategoryInfo row;
  if (kind == 5) {
    // Kind 5 packs two numbers into param1: the id in the low 16 bits, the tier above. 0x30011
    // gives id 17 and tier 3, while 0x50011 is past the limit tested below and gives id 17 with
    // tier 0.
    id = p1 & 0xFFFF;
    if (!keyworddb_on()) {
      result = KVT1_ERR_NOTIMPL;
    } else {
      const int tier = p1 < 0x50000 ? (p1 >> 16) & 0xFFFF : 0;
      result = fc_engine_get_iab_category(g_deamon_handle, 0, id, tier, row) == 0 ? 0 : KVT1_RET_CATEGORYNOTFOUND;
    }
  } else {
    int r;
    switch (kind) {
      case 1: r = fc_engine_get_reputation(g_deamon_handle, 0, p1, row); break;
      case 4: r = fc_engine_get_age_rating(g_deamon_handle, 0, p1, row); break;
      case 6: r = fc_engine_get_category_group(g_deamon_handle, 0, p1, row); break;
      default:
        r = fc_engine_get_category(g_deamon_handle, 0, p1, row);
        if (r != 0) {
          // Starts the second engine on an empty row, so nothing the failed first call wrote can
          // mix into its answer.
          row = CategoryInfo();
          r = sc_engine_get_category(g_deamon_handle, 0, p1, row);
        }
        break;
    }
    // An engine error of whatever kind is reported as not found; the engine's own code is not
    // passed on.
    result = r == 0 ? 0 : KVT1_RET_CATEGORYNOTFOUND;
  }
  if (result != KVT1_ERR_NOTIMPL) {
    copy_text(body->name, sizeof body->name, row.name);
    copy_text(body->description, sizeof body->description, row.description);
    copy_text(body->extra_info, sizeof body->extra_info, row.extra_info);
  }
  const std::string name = body->name;
  const int sent = deamon_send_reply(as_event(event), result, 0, body);
  free(body);
  if (sent != 0) return -1;
  telemetry_record::category_detail("kvt1_get_info_detail", kind, result).id(id).value(name.c_str()).write();
  return 0;
}

int L2_1_E026_S2_byThread(int, int, void *event) {
  const int flags = param1(event);
  void *block = nullptr;
  unsigned long length = 0;
  int r = fc_engine_cat_versionset_list(g_deamon_handle, flags, &block, &length);
  if (r != 0) {
    // The block belongs to this function once the engine returns, so it is freed on each way out,
    // after a failure too; free accepts null.
    free(block);
    return deamon_send_reply(as_event(event), r, 0, nullptr) == 0 ? 0 : -1;
  }
  if (!block) length = 0;
  // A reply body's size field is 32 bits wide.
  if (length > 0x7FFFFFF0UL) {
    free(block);
    return deamon_send_reply(as_event(event), KVT1_ERR_INTERNAL, 0, nullptr) == 0 ? 0 : -1;
  }
  // The reply is a size and a zero word, 8 bytes, followed by the block: for 100 bytes the size
  // field says 108. The limit above keeps length + 8 at or below 0x7FFFFFF8.
  unsigned char *body = static_cast<unsigned char *>(malloc(length + 8));
  if (!body) {
    free(block);
    return deamon_send_reply(as_event(event), KVT1_ERR_NOTENOUGHMEMORY, 0, nullptr) == 0 ? 0 : -1;
  }
  const uint32_t head[2] = {static_cast<uint32_t>(length + 8), 0};
  memcpy(body, head, sizeof head);
  // A null block has had its length set to 0, and memcpy may not be given a null pointer even for
  // 0 bytes.
  if (length) memcpy(body + 8, block, length);
  free(block);
  const int sent = deamon_send_reply(as_event(event), 0, 0, body);
  free(body);
  if (sent != 0) return -1;
  telemetry_record::basic("kvt1_check_list_cat_versionset", flags, 0).write();
  return 0;
}

int ReserveCatVersionSet(const char *value) { return fc_engine_reserve_cat_versionset(value); }
