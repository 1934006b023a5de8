// Categorise requests (command 30): a URL, or an IP address given as the
// URL, against the IP database and the user, small and main URL
// databases; at most ten items, written in place into the request body.
#include "src/linux/kvt1d/categorise.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/log/trace_log.h"
#include "common/url_components.h"
#include "engines/categorize_request.h"
#include "engines/local_categorize.h"
#include "kvt1.h"
#include "protocol/deamon_packet_bodies.h"
#include "src/linux/kvt1d/check_bodies.h"
#include "src/linux/kvt1d/check_url_detail.h"
#include "src/linux/kvt1d/hybrid_check.h"
#include "src/linux/kvt1d/l2_event.h"
#include "telemetry/telemetry_records.h"

using namespace l2_detail;

namespace {

int do_categorize_local(CUrlComponents &url, int option1, int option2, deamon_packet_body_categorize_t_ *body) {
  // The sink refers to the body and keeps no items of its own, so the results are in place for the
  // reply as soon as the walk returns.
  categorize_body_sink out(body);
  return categorize_local(categorize_body_writer(&out, body), url, option1, option2,
                          "L2_1_E030_S2_do_categorize_local");
}

}  // namespace

int L2_1_E030_S2_byThread(int event, int socket, void *event_record) {
  static const char *fn = "L2_1_E030_S2_byThread";
  l2_event_t_ *e = static_cast<l2_event_t_ *>(event_record);
  if (!e || !e->header) return 0;
  trace_params(fn, e);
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
  // Not const, because categorize_prepare gets its address and may change it; the look-up and the
  // telemetry below use the value it leaves.
  int option1 = body->option1;
  const int option2 = body->option2;
  // The sink appends at body->count, which arrived with the request. A leftover 3 would make the
  // first result land in slot 3, behind three slots of the client's own bytes.
  body->count = 0;
  int result;
  // Copied before the checks because the service log needs the text for a refused request too.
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
    bool hybrid = false;
    result = categorize_prepare(url, text.c_str(), &option1, option2, fn, &hybrid);
    // A failed prepare skips both look-ups, and the body goes back with a count of 0.
    if (result == 0)
      result = hybrid ? L2_1_E030_S2_do_categorize_hybrid(url, option1, option2, body)
                      : do_categorize_local(url, option1, option2, body);
  }
  // The clamp bounds how many slots the log and telemetry read: with ten slots, 12 becomes 10 and
  // -1 becomes 0.
  const int count = std::max(0, std::min(body->count, DEAMON_RESULT_ITEMS));
  service_log(text, result, body->category, result == 0 ? count : 0);
  // A reply that could not be sent leaves no telemetry record. The record is filled from the body
  // after the send, so the body must still be valid then.
  if (deamon_send_reply(e, result, 0, body) != 0) return 0;
  telemetry_record::categorize("kvt1_categorize", option1, option2, result)
      .items(count)
      .categories(body->category)
      .secondary(body->category_2nd)
      .security(body->category_3rd)
      .flags(body->flag)
      .reputation(body->reputation)
      .age_rating(body->age_rating)
      .country_code(body->country_code)
      .location_string(body->location_string)
      .category_groups(body->category_group_count, body->category_group)
      .volume_index(body->volume_index)
      .url(text.c_str())
      .write();
  return 0;
}
