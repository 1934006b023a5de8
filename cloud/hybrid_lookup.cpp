/*
 * Judges whether a local category match is too coarse for a URL, and fetches a finer answer from
 * the cloud service over a pooled connection. A look-up builds header and body lines, passes them
 * to cloud_exchange, parses the reply and offers each usable item to a result cache. Only items
 * the cache accepted reach the caller, and offer_outcome folds the codes of the offers into one
 * result. The do_check_cloud overload for URLs wraps cloud_url_lookup, while the one with a
 * category-group version runs the same steps itself against the IP cache.
 */
#include "cloud/hybrid_lookup.h"

#include <string.h>

#include <algorithm>

#include "cloud/api_30.h"
#include "cloud/cloud_settings.h"
#include "cloud/connection_pool.h"
#include "common/log/trace_log.h"
#include "database/cache_container.h"
#include "database/cache_engine.h"
#include "kvt1.h"

namespace CloudMatching {

namespace {

const char kSkipUnmapped[] = "Skip to insert matching results , category unmapped [%d]";
const char kTooMany[] = "Failed to insert matching results in response";

/* The low byte when the value carries both 0x1000 and 0x100, else none. */
int given_value(int v) { return (v & 0x1100) == 0x1100 ? (v & 0xff) : 255; }

/* Header lines then body lines; a part that cannot be made is logged and
 * the request goes out as far as it was made. */
std::vector<std::string> request_lines(const API_30 &api, const std::vector<std::string> &body, int body_result,
                                       const char *fn) {
  if (body_result != 0) WriteLog(1, fn, "Failed to make request message body.");
  const handle_t_ *h = conf_handle();
  size_t length = 0;
  // The header needs the body's length, so the body is made first and the sizes of its strings are
  // summed.
  for (const std::string &l : body) length += l.size();
  API_30::requqest_header_t head;
  head.user_agent = h->HYBRID_USER_AGENT;
  head.host = getHost();
  head.accept = API_CONSTANT::ACCEPT;
  head.content_type = API_CONSTANT::CONTENT_TYPE;
  head.access = h->HYBRID_HV_ACCESS;
  head.content_length = std::to_string(length);
  std::vector<std::string> lines;
  if (api.make_request_post_header(lines, head) != 0) WriteLog(1, fn, "Failed to make request message header.");
  lines.insert(lines.end(), body.begin(), body.end());
  return lines;
}

// Logs the failure and makes sure the caller gets a positive code: a negative one, such as -1 from
// a connection step, becomes KVT1_ERR_CONNECTFAIL.
int failure_exit(int code, const char *fn) {
  if (code == KVT1_ERR_CONNECTTIMEOUT)
    WriteLog(1, fn, "Connection timeout occurred. host = %s", getHost().c_str());
  else
    WriteLog(1, fn, "Failed to connect Quorvanta Web Server. host = %s", getHost().c_str());
  return code > 0 ? code : KVT1_ERR_CONNECTFAIL;
}

/* A failed step after the connection was taken: it is given back without
 * being marked complete, so the pool closes it. */
int drop(CConnectionPool *pool, CConnection *c, int code, const char *fn) {
  pool->release_connection(c);
  return failure_exit(code, fn);
}

}  // namespace

int get_domain_and_path(const std::string &url, std::string &domain, std::string &path) {
  domain.clear();
  path.clear();
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return 0;
  const size_t start = sep + 3;
  const size_t cut = url.find_first_of("/#?", start);
  if (cut == std::string::npos) {
    domain = url.substr(start);
  } else {
    domain = url.substr(start, cut - start);
    path = url.substr(cut);
  }
  return 0;
}

// Rebuilds what the match covered and compares it with the original URL; which parts are compared
// depends on the two flag bits. With neither bit set, a match that has a category is accepted as
// it is.
bool is_cloud_check(int category, int flag, int matched_index, int matched_length, const CUrlComponents &url) {
  const bool left = (flag & 0x08) != 0;
  const bool right = (flag & 0x10) != 0;
  if (category == 0) return true;
  // Without a span there is no text to compare, so either flag bit alone is enough to ask the
  // cloud.
  if (matched_index == -1 || matched_length == -1) return left || right;
  const std::string &o = url.get_original_url();
  std::string m;
  // A start outside the URL or a length below 1 leaves m empty; a length past the end is cut by
  // substr.
  if (matched_index >= 0 && static_cast<size_t>(matched_index) < o.size() && matched_length > 0)
    m = o.substr(static_cast<size_t>(matched_index), static_cast<size_t>(matched_length));
  if (left) {
    const std::string c = url.scheme() + "://" + m;
    if (right) return c != o;
    return o.compare(0, c.size(), c) != 0 || o.size() < c.size();
  }
  if (right) {
    const size_t cut = m.find_first_of("/#?");
    const std::string p = cut == std::string::npos ? std::string() : m.substr(cut);
    std::string domain, q;
    get_domain_and_path(o, domain, q);
    return p != q;
  }
  return false;
}

int cloud_exchange(const std::vector<std::string> &lines, std::string *answer, const char *fn, int reconnect_failure) {
  CConnectionPool *pool = CConnectionPool::instance();
  CConnection *c = nullptr;
  int r = pool->get_connection(&c);
  // No connection was obtained, so this exit goes straight to failure_exit; drop would have to
  // give one back.
  if (r != 0 || !c) return failure_exit(r != 0 ? r : KVT1_ERR_CONNECTFAIL, fn);
  answer->clear();
  bool retry = false, after_receive = false;
  // A failed send is retried only with keep-alive on, whatever its code. A failed receive is
  // retried only when its code is negative, with keep-alive on or off; a positive code ends the
  // exchange.
  r = c->send_request(lines);
  if (r == 0) {
    r = c->recv_response(*answer);
    if (r > 0) return drop(pool, c, r, fn);
    if (r < 0) {
      WriteLog(4, fn, "The request is OK, but the resposne is NG. Try to retry access.");
      retry = after_receive = true;
    }
  } else if (getKeepAlive()) {
    // A kept connection may have been closed by the service meanwhile.
    retry = true;
  } else {
    return drop(pool, c, r < 0 ? KVT1_ERR_SENDFAIL : r, fn);
  }
  if (retry) {
    r = c->reconnect();
    // The caller's reconnect_failure applies only when a receive failed first. After a failed
    // send, a negative code passes through drop and comes out as KVT1_ERR_CONNECTFAIL.
    if (r != 0) return drop(pool, c, r < 0 && after_receive ? reconnect_failure : r, fn);
    r = c->send_request(lines);
    if (r != 0) return drop(pool, c, r < 0 ? KVT1_ERR_SENDFAIL : r, fn);
    // Whatever the failed first receive left in the buffer must not end up in front of the new
    // answer.
    answer->clear();
    r = c->recv_response(*answer);
    if (r != 0) return drop(pool, c, r < 0 ? KVT1_ERR_RECVFAIL : r, fn);
  }
  // The mark has to be set before the release, because the pool closes a connection that comes
  // back without it.
  c->complete(true);
  pool->release_connection(c);
  return 0;
}

namespace {

/* The offers' outcome over the whole answer, whatever their order: taken
 * items make a success; only offers that all failed make a failure. */
struct offer_outcome {
  int taken = 0;
  int first_failure = 0;
  void add(int r) {
    if (r == 0)
      ++taken;
    else if (first_failure == 0)
      first_failure = r;
  }
  // Codes 5, 0, 7 give 0 because one item was taken; 5, 7 give 5, the first failure. With no
  // offers at all the result is 0, so success does not imply that there are items.
  int result() const { return taken > 0 ? 0 : first_failure; }
};

}  // namespace

int cloud_url_lookup(CUrlComponents &url, const cloud_url_request &request, std::vector<cloud_url_item> *items) {
  const char *fn = request.function;
  const handle_t_ *h = conf_handle();
  API_30 api(*h);
  API_30::requqest_body_t req;
  req.version = request.extra ? API_30::API_VERSION_30002 : API_30::API_VERSION_30001;
  req.command = request.extra ? "kvt1_check_url2_extra" : "kvt1_check_url2";
  req.url = url.get_original_url();
  req.option = std::to_string(request.option_value);
  std::vector<std::string> body;
  const int br = api.make_request_post_body(body, req);
  const std::vector<std::string> lines = request_lines(api, body, br, fn);

  std::string text;
  int r = cloud_exchange(lines, &text, fn, request.reconnect_failure);
  if (r != 0) return r;

  API_30::response_body_t answer;
  // The parser must match the command and version chosen above, since both depend on
  // request.extra.
  r = request.extra ? api.parse_response_extra(text, answer) : api.parse_response(text, answer);
  if (r != 0) {
    WriteLog(1, fn, "Failed to parse response message body. ret = %d", r);
    return KVT1_ERR_INVALIDVALUE;
  }
  const std::string &scheme = url.scheme();
  // Any scheme other than exactly "https" or "ftp", an empty one included, is cached as HTTP.
  const uint32_t scheme_code = scheme == "https" ? CACHE_SCHEME_HTTPS
                               : scheme == "ftp" ? CACHE_SCHEME_FTP
                                                 : CACHE_SCHEME_HTTP;
  offer_outcome outcome;
  int added = 0;
  for (int i = 0; i < answer.count; ++i) {
    const size_t k = static_cast<size_t>(i);
    // The answer's count may exceed the parsed columns. The first index lacking a column ends the
    // loop, and items taken before it are kept.
    if (k >= answer.categories.size() || k >= answer.flags.size() || k >= answer.matched_index.size() ||
        k >= answer.matched_length.size())
      break;
    if (request.extra && (k >= answer.reputations.size() || k >= answer.age_ratings.size())) break;
    const API_30::triple_t &cats = answer.categories[k];
    // Tested before the slot limit, so an unmapped item uses up no slot. Only the first category
    // decides.
    if (cats[0] < 0) {
      WriteLog(4, fn, kSkipUnmapped, cats[0]);
      continue;
    }
    if (added >= request.slots) {
      WriteLog(2, fn, kTooMany);
      continue;
    }
    cache_parameter_t_ p;
    memset(&p, 0, sizeof p);
    p.category = static_cast<uint32_t>(cats[0]);
    p.category_2nd = static_cast<uint32_t>(cats[1]);
    p.category_3rd = static_cast<uint32_t>(cats[2]);
    // 0x1150 carries both marker bits and gives 0x50, that is 80; 0x0150 lacks one and gives 255.
    // The plain command has no such columns, hence the fixed 255.
    p.reputation = request.extra ? static_cast<uint32_t>(given_value(answer.reputations[k])) : 255;
    p.age_rating = request.extra ? static_cast<uint32_t>(given_value(answer.age_ratings[k])) : 255;
    p.flag = static_cast<uint8_t>(answer.flags[k] & 0xff);
    p.scheme = scheme_code;
    // An item without a span is neither offered nor returned, and it does not count as a failure:
    // an answer made only of such items gives 0 and an empty list.
    if (answer.matched_index[k] == -1 || answer.matched_length[k] == -1) {
      WriteLog(2, fn, "Failed to add url to cache db becacuse of not found cache index. url = %s",
               url.get_original_url().c_str());
      continue;
    }
    p.matched_index = answer.matched_index[k];
    // The step through uint32_t keeps a negative length from being sign-extended: -2 is stored as
    // 0xFFFFFFFE.
    p.matched_length = static_cast<uint64_t>(static_cast<uint32_t>(answer.matched_length[k]));
    const int ar = cache_engine_add(url, p);
    outcome.add(ar);
    if (ar != 0) {
      WriteLog(1, fn, "Failed to add url to cache db. url = %s", url.get_original_url().c_str());
      continue;
    }
    cloud_url_item it;
    it.category = cats[0];
    it.category_2nd = cats[1];
    it.category_3rd = cats[2];
    it.reputation = static_cast<int>(p.reputation);
    it.age_rating = static_cast<int>(p.age_rating);
    items->push_back(it);
    ++added;
  }
  return outcome.result();
}

}  // namespace CloudMatching

using namespace CloudMatching;

int do_check_cloud(CUrlComponents &url, int, int, check_categorize_url_result *result) {
  static const char *fn = "do_check_cloud";
  cloud_url_request req;
  req.extra = true;
  req.option_value = 0x41000000;
  req.reconnect_failure = KVT1_ERR_SENDFAIL;
  std::vector<cloud_url_item> items;
  const int r = cloud_url_lookup(url, req, &items);
  // On a failure the list is empty, since a failure code means that no item was taken, so result
  // is then left untouched.
  for (const cloud_url_item &c : items) {
    WriteLog(4, fn, "item.category = %d", c.category);
    WriteLog(4, fn, "item.category_2nd = %d", c.category_2nd);
    WriteLog(4, fn, "item.category_3rd = %d", c.category_3rd);
    WriteLog(4, fn, "item.reputation = %d", c.reputation);
    WriteLog(4, fn, "item.age_rating = %d", c.age_rating);
    WriteLog(4, fn, "item.flag = %d", 8);
    check_categorize_url_result_item it;
    it.category = c.category;
    it.category_2nd = c.category_2nd;
    it.category_3rd = c.category_3rd;
    it.reputation = c.reputation;
    it.age_rating = c.age_rating;
    it.flag = 8;
    // Equal lengths: the set keeps answer order.
    result->items.insert(it);
  }
  return r;
}

namespace {

// Clears the whole field and copies at most CACHE_IPDB_TEXT_SIZE - 1 bytes, so the text always
// ends with a zero byte and a longer source is cut.
void copy_text(char *dst, const std::string &src) {
  memset(dst, 0, CACHE_IPDB_TEXT_SIZE);
  memcpy(dst, src.data(), std::min(src.size(), static_cast<size_t>(CACHE_IPDB_TEXT_SIZE - 1)));
}

}  // namespace

int do_check_cloud(CUrlComponents &url, int, int, const char *category_group_version,
                   check_categorize_ip_result *result) {
  static const char *fn = "do_check_cloud";
  const handle_t_ *h = conf_handle();
  API_30 api(*h);
  API_30::requqest_body_ip_t req;
  req.version = API_30::API_VERSION_40001;
  req.command = "kvt1_categorize_ip";
  req.url = url.get_original_url();
  req.option = "0";
  req.option2 = std::to_string(0x20000);
  // Only a null version becomes "0"; an empty text is sent as given.
  req.category_group_version = category_group_version ? category_group_version : "0";
  std::vector<std::string> body;
  const int br = api.make_request_post_ip_body(body, req);
  const std::vector<std::string> lines = request_lines(api, body, br, fn);

  std::string text;
  int r = cloud_exchange(lines, &text, fn, KVT1_ERR_SENDFAIL);
  if (r != 0) return r;
  API_30::response_ip_body_t answer;
  r = api.parse_response_ip(text, answer);
  if (r != 0) {
    WriteLog(1, fn, "Failed to parse response message body. ret = %d", r);
    return KVT1_ERR_INVALIDVALUE;
  }
  offer_outcome outcome;
  int added = 0;
  for (int i = 0; i < answer.count; ++i) {
    const size_t k = static_cast<size_t>(i);
    if (k >= answer.categories.size() || k >= answer.flags.size() || k >= answer.reputations.size() ||
        k >= answer.age_ratings.size() || k >= answer.country_codes.size() || k >= answer.location_strings.size() ||
        k >= answer.volume_indexes.size() || k >= answer.category_group_counts.size() ||
        k >= answer.category_groups.size())
      break;
    const API_30::triple_t &cats = answer.categories[k];
    if (cats[0] < 0) {
      WriteLog(4, fn, kSkipUnmapped, cats[0]);
      continue;
    }
    if (added >= 10) {
      WriteLog(2, fn, kTooMany);
      continue;
    }
    cache_parameter_ipdb_t p;
    memset(&p, 0, sizeof p);
    p.category = static_cast<uint32_t>(cats[0]);
    p.category_2nd = static_cast<uint32_t>(cats[1]);
    p.category_3rd = static_cast<uint32_t>(cats[2]);
    p.reputation = static_cast<uint32_t>(given_value(answer.reputations[k]));
    p.age_rating = static_cast<uint32_t>(given_value(answer.age_ratings[k]));
    p.flag = static_cast<uint8_t>(answer.flags[k] & 0xff);
    copy_text(p.country_code, answer.country_codes[k]);
    copy_text(p.location_string, answer.location_strings[k]);
    const std::vector<int> &groups = answer.category_groups[k];
    // Limits the count to 0..CACHE_IPDB_MAX_GROUPS, which bounds every later access to the group
    // array. With a count of 5 but only three groups in the answer, the last two entries stay 0
    // from the memset.
    const int count = std::max(0, std::min(answer.category_group_counts[k], CACHE_IPDB_MAX_GROUPS));
    p.category_group_count = count;
    for (int g = 0; g < count && static_cast<size_t>(g) < groups.size(); ++g)
      p.category_group[g] = static_cast<uint32_t>(groups[static_cast<size_t>(g)]);
    p.volume_index = static_cast<uint32_t>(answer.volume_indexes[k]);
    const int ar = cache_engine_ipdb_add(url, p);
    outcome.add(ar);
    if (ar != 0) {
      WriteLog(1, fn, "Failed to add url to cache db. url = %s", url.get_original_url().c_str());
      continue;
    }
    check_categorize_ip_result_item it;
    it.category = cats[0];
    it.category_2nd = cats[1];
    it.category_3rd = cats[2];
    it.reputation = static_cast<int32_t>(p.reputation);
    it.age_rating = static_cast<int32_t>(p.age_rating);
    // Here the answer's own flag byte is passed on, whereas the URL overload reports a fixed 8.
    it.flag = p.flag;
    // Both texts are read back from the cache record, so the caller sees the same shortened form
    // that was offered to the cache.
    it.country_code = p.country_code;
    it.location_string = p.location_string;
    it.category_group_count = static_cast<uint32_t>(count);
    for (int g = 0; g < count; ++g) it.category_group[g] = p.category_group[g];
    it.volume_index = p.volume_index;
    WriteLog(4, fn, "item.category = %d", it.category);
    WriteLog(4, fn, "item.category_2nd = %d", it.category_2nd);
    WriteLog(4, fn, "item.category_3rd = %d", it.category_3rd);
    WriteLog(4, fn, "item.reputation = %d", it.reputation);
    WriteLog(4, fn, "item.category_group_count = %d", count);
    for (int g = 0; g < count; ++g) WriteLog(4, fn, "item.category_group[%d] = %d", g, it.category_group[g]);
    WriteLog(4, fn, "item.country_code = %s", it.country_code.c_str());
    WriteLog(4, fn, "item.location_string = %s", it.location_string.c_str());
    WriteLog(4, fn, "item.volume_index = %d", it.volume_index);
    WriteLog(4, fn, "item.flag = %d", it.flag);
    result->items.push_back(it);
    ++added;
  }
  return outcome.result();
}
