/* The hybrid flows' share of the cloud client, the same for every host
 * (the daemon and the in-process library): the test that finds a local
 * answer too coarse, and the cloud look-ups whose answers go through the
 * result caches before anyone sees them. Settings are read through the
 * cloud settings accessors; nothing here keeps state between calls. */
#ifndef KVT1_CLOUD_HYBRID_LOOKUP_H
#define KVT1_CLOUD_HYBRID_LOOKUP_H

#include <string>
#include <vector>

#include "common/url_components.h"
#include "engines/cts_engine_check.h"

namespace CloudMatching {

/* Splits s://domain/path at "://" and the first '/', '#' or '?' after it
 * (the path keeps that character). Both empty without "://". Returns 0. */
int get_domain_and_path(const std::string &url, std::string &domain, std::string &path);

/* True when a local match with this category, flag byte (HASLEFT 0x08,
 * HASRIGHT 0x10) and matched span in url.get_original_url() (-1: unknown)
 * describes the URL more coarsely than the URL itself. */
bool is_cloud_check(int category, int flag, int matched_index, int matched_length, const CUrlComponents &url);

/* One answer item the URL result cache took (stored, already held, or
 * declined by its mode). reputation and age_rating are 255 when the
 * answer gave none. */
struct cloud_url_item {
  int category = 0, category_2nd = 0, category_3rd = 0;
  int reputation = 255, age_rating = 255;
};

/* The request of a URL look-up. */
struct cloud_url_request {
  bool extra = false;   /* "kvt1_check_url2_extra" 3.0-002, else "kvt1_check_url2" 3.0-001 */
  int option_value = 0; /* written as the request's "Option" */
  int slots = 10;       /* items that may still be taken; the rest are logged and not cached */
  const char *function = "do_check_cloud";
  /* The result when the first receive failed and the reconnect then
   * failed without a code of its own: the hosts' check flows differ here. */
  int reconnect_failure = 0x20002; /* KVT1_ERR_CONNECTFAIL */
};

/* One URL look-up: request, exchange (at most one reconnect), parse,
 * every usable item offered to the URL result cache; the taken items are
 * appended to items in answer order. Result: 0 when the exchange and the
 * parse succeeded and either an item was taken or no offer failed; the
 * first failed offer's code when offers failed and none was taken;
 * KVT1_ERR_INVALIDVALUE for an answer that cannot be parsed; else the
 * exchange's code. */
int cloud_url_lookup(CUrlComponents &url, const cloud_url_request &request, std::vector<cloud_url_item> *items);

/* The exchange alone, over a pooled connection: 0 with the answer body,
 * or the failure code (KVT1_ERR_CONNECTTIMEOUT, KVT1_ERR_CONNECTFAIL,
 * KVT1_ERR_SENDFAIL, KVT1_ERR_RECVFAIL, KVT1_ERR_MAX_POOL, ...), logged. */
int cloud_exchange(const std::vector<std::string> &lines, std::string *answer, const char *function,
                   int reconnect_failure);

}  // namespace CloudMatching

/* The categorise look-ups. The option words do not change the request.
 * Result rule as cloud_url_lookup's; a reconnect after a failed receive
 * that fails without a code of its own gives KVT1_ERR_SENDFAIL. */
int do_check_cloud(CUrlComponents &url, int option1, int option2, check_categorize_url_result *result);
int do_check_cloud(CUrlComponents &url, int option1, int option2, const char *category_group_version,
                   check_categorize_ip_result *result);

#endif
