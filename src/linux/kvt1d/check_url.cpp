// URL check requests (command 7), versions 2 and 3: the URL parsed, the
// local look-up (or, for version 3, the hybrid check) filling the request
// body in place, the body sent back as the reply, then the service log and
// the telemetry record.
#include "src/linux/kvt1d/check_url.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/log/trace_log.h"
#include "common/option_bits.h"
#include "common/url_components.h"
#include "kvt1.h"
#include "protocol/deamon_packet_bodies.h"
#include "src/linux/kvt1d/check_bodies.h"
#include "src/linux/kvt1d/check_url_detail.h"
#include "src/linux/kvt1d/hybrid_check.h"
#include "src/linux/kvt1d/l2_event.h"
#include "telemetry/telemetry_records.h"

using namespace l2_detail;

namespace {

/* The request's URL slot parsed as version 3 (v3: path lower-cased, the
 * text taken whole with KVT1_OPT_DOMAIN_ONLY) or version 2 takes it, and
 * traced; 0 or KVT1_ERR_INVALIDURL. */
int parse_request_url(CUrlComponents &url, const char *slot, size_t size, const std::string &text, int option, bool v3,
                      const char *fn) {
  if (!slot_terminated(slot, size)) {
    WriteLog(2, fn, "The URL is not terminated within its %d bytes.", static_cast<int>(size));
    return KVT1_ERR_INVALIDURL;
  }
  const bool domain_only = v3 && (option & KVT1_OPT_DOMAIN_ONLY) != 0;
  if (url.set(text, true, (option & KVT1_OPT_EMBEDDED_URL) != 0, domain_only, v3) != 0) return KVT1_ERR_INVALIDURL;
  WriteLog(4, fn, "url-src        = %s", text.c_str());
  WriteLog(4, fn, "url-normalized = %s", url.matching_url().c_str());
  WriteLog(4, fn, "option = 0x%x", option);
  return 0;
}

}  // namespace

int L2_1_E007_S2_byThread(int event, int socket, void *event_record) {
  static const char *fn = "L2_1_E007_S2_byThread";
  l2_event_t_ *e = static_cast<l2_event_t_ *>(event_record);
  if (!e || !e->header) return 0;
  trace_params(fn, e);
  switch (e->header->param2) {
    case 1: return L2_1_E007_S2_check_url2(event, socket, event_record);
    case 2: return L2_1_E007_S2_check_url3(event, socket, event_record, 0);
    case 4: {
      const auto *b = reinterpret_cast<const deamon_packet_body_check3_t_ *>(e->body);
      return L2_1_E007_S2_check_url3(event, socket, event_record, b ? static_cast<int>(b->variant) : 0);
    }
    default:
      // Level 1 lets no other variant through with a body; answer anyway.
      if (e->body) {
        uint32_t size = static_cast<uint32_t>(e->header->body_size);
        memcpy(e->body, &size, sizeof size);
      }
      deamon_send_reply(e, KVT1_ERR_NOTIMPL, 0, e->body);
      return 0;
  }
}

int L2_1_E007_S2_check_url2(int, int, void *event_record) {
  static const char *fn = "L2_1_E007_S2_check_url2";
  l2_event_t_ *e = static_cast<l2_event_t_ *>(event_record);
  if (!e || !e->header || !e->body) return 0;
  auto *body = reinterpret_cast<deamon_packet_body_check2_t_ *>(e->body);
  // The size word is the client's: the reply must not send more than the
  // bytes that were read.
  body->size = sizeof *body;
  const int option = e->header->param1;
  const std::string text = slot_text(body->url, sizeof body->url);
  CUrlComponents url;
  int result = parse_request_url(url, body->url, sizeof body->url, text, option, false, fn);
  if (result == 0) result = L2_1_E007_S2_do_check_url2(url, option, body, true, 3);
  service_log(text, result, body->category, result == 0 ? std::min(body->count, DEAMON_RESULT_ITEMS) : 0);
  if (deamon_send_reply(e, result, 0, body) != 0) return 0;
  const int count = std::max(0, std::min(body->count, DEAMON_RESULT_ITEMS));
  telemetry_record::check2("kvt1_check_url2", option, result)
      .items(result == 0 ? count : 0)
      .categories(body->category)
      .url(text.c_str())
      .write();
  return 0;
}

int L2_1_E007_S2_check_url3(int, int, void *event_record, int variant) {
  static const char *fn = "L2_1_E007_S2_check_url3";
  l2_event_t_ *e = static_cast<l2_event_t_ *>(event_record);
  if (!e || !e->header || !e->body) return 0;
  auto *body = reinterpret_cast<deamon_packet_body_check3_t_ *>(e->body);
  body->size = sizeof *body;
  const int option = e->header->param1;
  const std::string text = slot_text(body->url, sizeof body->url);
  CUrlComponents url;
  int result = parse_request_url(url, body->url, sizeof body->url, text, option, true, fn);
  if (result == 0)
    result = (option & KVT1_OPT_HYBRID_CHECK) == KVT1_OPT_HYBRID_CHECK
                 ? L2_1_E007_S2_do_check_url3_for_hybrid(url, option, body, variant)
                 : L2_1_E007_S2_do_check_url3(url, option, body, variant);
  service_log(text, result, body->category, result == 0 ? std::min(body->count, DEAMON_RESULT_ITEMS) : 0);
  if (deamon_send_reply(e, result, 0, body) != 0) return 0;
  const int count = result == 0 ? std::max(0, std::min(body->count, DEAMON_RESULT_ITEMS)) : 0;
  telemetry_record rec = telemetry_record::check3("kvt1_check_url3", option, result);
  rec.items(count).categories(body->category).flags(body->flag).url(text.c_str());
  if (option & KVT1_OPT_MULTI_CATEGORY) rec.secondary(body->category_2nd).security(body->category_3rd);
  if (keyworddb_enabled() && (option & KVT1_OPT_IAB)) rec.iab_and_quality(*body);
  rec.write();
  return 0;
}
