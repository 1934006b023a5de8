// Categorise requests (command 30): a URL, or an IP address given as the
// URL, against the IP database and the user, small and main URL
// databases; at most ten items, written in place into the request body.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/log/trace_log.h"
#include "common/url_components.h"
#include "database/cs_common.h"
#include "engines/categorize_record.h"
#include "engines/cts_engine.h"
#include "engines/local_categorize.h"
#include "engines/sc_engine.h"
#include "kvt1.h"
#include "src/linux/kvt1d/L1_impl.h"
#include "src/linux/kvt1d/check_url.h"
#include "src/linux/kvt1d/check_url_detail.h"
#include "src/linux/kvt1d/hybrid.h"
#include "telemetry/telemetry_records.h"

using namespace l2_detail;

namespace {

/* The hybrid categorise asks the result caches and the cloud look-up
 * service beside the local databases. */
int do_categorize_local(CUrlComponents &url, int option1, int option2, deamon_packet_body_categorize_t_ *body);

categorize_items::writer_t body_writer(categorize_body_sink *out, deamon_packet_body_categorize_t_ *body) {
  categorize_items::writer_t w;
  w.handle = g_deamon_handle;
  w.out = out;
  w.version = body->category_group_version;
  return w;
}

int categorize_hybrid(CUrlComponents &url, int option1, int option2, deamon_packet_body_categorize_t_ *body,
                      int request_option1) {
  (void)request_option1;
  return L2_1_E030_S2_do_categorize_hybrid(url, option1, option2, body);
}

int do_categorize_local(CUrlComponents &url, int option1, int option2, deamon_packet_body_categorize_t_ *body) {
  static const char *fn = "L2_1_E030_S2_do_categorize_local";
  categorize_body_sink out(body);
  const int r = categorize_local(body_writer(&out, body), url, option1, option2, fn);
  if (r != 0) return r;
  WriteLog(4, fn, "Response category count = %d", body->count);
  return 0;
}

}  // namespace

// The packet body holds as many group slots an item as the shared writer.
static_assert(DEAMON_CATEGORY_GROUPS == categorize_items::kRecordGroups, "group slots differ");

int categorize_body_sink::count() { return std::max(0, b_->count); }

void categorize_body_sink::put(const categorize_items::item_t &it) {
  if (b_->count < 0) b_->count = 0;
  const int n = b_->count;
  categorize_items::put_numbers(it, n,
                                {b_->type, b_->category, b_->category_2nd, b_->category_3rd, b_->flag, b_->reputation,
                                 b_->age_rating, b_->category_group_count, b_->category_group, b_->volume_index});
  if (it.with_texts) {
    copy_bounded(b_->country_code[n], DEAMON_COUNTRY_SLOT, it.country_code.data(), it.country_code.size(),
                 DEAMON_COUNTRY_SLOT - 1);
    b_->country_code_length[n] = static_cast<int32_t>(strlen(b_->country_code[n]));
    copy_bounded(b_->location_string[n], DEAMON_COUNTRY_SLOT, it.location_string.data(), it.location_string.size(),
                 DEAMON_COUNTRY_SLOT - 1);
    b_->location_string_length[n] = static_cast<int32_t>(strlen(b_->location_string[n]));
  }
  if (it.with_matching) {
    const size_t dl = std::min<size_t>(it.matched_domain.size(), DEAMON_MATCHED_TEXT_SLOT - 1);
    const size_t pl = std::min<size_t>(it.matched_path.size(), DEAMON_MATCHED_TEXT_SLOT - 1);
    b_->hasmoreflag[n] = static_cast<uint8_t>(it.hasmoreflag);
    b_->matched_domain_length[n] = static_cast<int32_t>(dl);
    memcpy(b_->matched_domain[n], it.matched_domain.data(), dl);
    b_->matched_domain[n][dl] = '\0';
    b_->matched_path_length[n] = static_cast<int32_t>(pl);
    memcpy(b_->matched_path[n], it.matched_path.data(), pl);
    b_->matched_path[n][pl] = '\0';
  }
  ++b_->count;
}

void set_result_url(deamon_packet_body_categorize_t_ *body, bool embedded, const check_categorize_url_result &result,
                    int source) {
  categorize_body_sink out(body);
  categorize_items::set_result_url(body_writer(&out, body), embedded, result, source);
}

void set_result_ip(deamon_packet_body_categorize_t_ *body, bool embedded, const check_categorize_ip_result &result,
                   bool cloud) {
  categorize_body_sink out(body);
  categorize_items::set_result_ip(body_writer(&out, body), embedded, result,
                                  cloud ? categorize_items::ip_form_t::cloud : categorize_items::ip_form_t::local);
}

void set_result_ip_for_private_ip(deamon_packet_body_categorize_t_ *body, bool embedded,
                                  const check_categorize_ip_result &result) {
  categorize_body_sink out(body);
  categorize_items::set_result_ip(body_writer(&out, body), embedded, result, categorize_items::ip_form_t::private_ip);
}

int L2_1_E030_S2_byThread(int event, int socket, void *event_record) {
  static const char *fn = "L2_1_E030_S2_byThread";
  l2_event_t_ *e = static_cast<l2_event_t_ *>(event_record);
  if (!e || !e->header) return 0;
  WriteLog(4, fn, "e->header->param1 = [0x%llx]",
           static_cast<unsigned long long>(static_cast<uint32_t>(e->header->param1)));
  WriteLog(4, fn, "e->header->param2 = [0x%llx]",
           static_cast<unsigned long long>(static_cast<uint32_t>(e->header->param2)));
  return L2_1_E030_S2_categorize_url(event, socket, event_record);
}

int L2_1_E030_S2_categorize_url(int, int, void *event_record) {
  static const char *fn = "L2_1_E030_S2_categorize_url";
  l2_event_t_ *e = static_cast<l2_event_t_ *>(event_record);
  if (!e || !e->header || !e->body) return 0;
  auto *body = reinterpret_cast<deamon_packet_body_categorize_t_ *>(e->body);
  // The size word is the client's: the reply must not send more than the
  // bytes that were read.
  body->size = sizeof *body;
  const int request_option1 = body->option1;
  int option1 = request_option1;
  const int option2 = body->option2;
  body->count = 0;
  int result;
  const std::string text = slot_text(body->url, sizeof body->url);
  if (!slot_terminated(body->url, sizeof body->url)) {
    WriteLog(2, fn, "The URL is not terminated within its %d bytes.", static_cast<int>(sizeof body->url));
    result = KVT1_ERR_INVALIDURL;
  } else if (!slot_terminated(body->category_group_version, sizeof body->category_group_version)) {
    WriteLog(2, fn, "The category group version is not terminated within its %d bytes.",
             static_cast<int>(sizeof body->category_group_version));
    result = KVT1_ERR_INVALIDPARAMETER;
  } else {
    CUrlComponents url;
    std::string t = text;
    if (CCsCommon::complement_url(url, t, true, (option1 & 0x1) != 0, (option1 & 0x800) != 0) != 0) {
      result = KVT1_ERR_INVALIDURL;
    } else {
      WriteLog(4, fn, "url-src        = %s", text.c_str());
      WriteLog(4, fn, "url-normalized = %s", url.matching_url().c_str());
      WriteLog(4, fn, "option1 = 0x%x", option1);
      WriteLog(4, fn, "option2 = 0x%x", option2);
      if (option1 & 0x1000) {
        if (!(option1 & 0x100)) WriteLog(4, fn, "check by HYBRID_LONGEST_MATCHING");
        option1 |= 0x1100;
        result = categorize_hybrid(url, option1, option2, body, request_option1);
      } else {
        if (!(option1 & 0x700)) {
          WriteLog(4, fn, "check by DEFAULT_MATCHING");
          option1 |= 0x200;
        }
        result = do_categorize_local(url, option1, option2, body);
      }
    }
  }
  const int count = std::max(0, std::min(body->count, DEAMON_RESULT_ITEMS));
  service_log(text, result, body->category, result == 0 ? count : 0);
  if (deamon_send_reply(e, result, 0, body) != 0) return 0;
  auto u = [](int32_t *a) { return reinterpret_cast<unsigned int *>(a); };
  WriteTelemetryLog_for_categorize("kvt1_categorize", option1, option2, result, text.c_str(), count, u(body->category),
                                   u(body->category_2nd), u(body->category_3rd), u(body->flag), u(body->reputation),
                                   u(body->age_rating), body->country_code, body->location_string,
                                   u(body->category_group_count),
                                   reinterpret_cast<unsigned int(*)[16]>(body->category_group), u(body->volume_index));
  return 0;
}
