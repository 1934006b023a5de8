/* Engine result records and the check front-ends of the URL database
 * engine: one URL (or IP address) in, the matchers of the small, main and
 * IP databases asked, their records turned into items of the caller's
 * result. The front-ends keep no state; any number of threads may run
 * them at once while the images stay attached.
 *
 * URL results are ordered multisets: shortest match first, longest last
 * (readers walk them from the end); equal keys keep insertion order. */
#ifndef KVT1_ENGINES_CTS_ENGINE_CHECK_H
#define KVT1_ENGINES_CTS_ENGINE_CHECK_H

#include <stdint.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "common/handle.h"
#include "common/log/trace_log.h"
#include "database/url_match_result.h"
#include "engines/cts_engine_messages.h"

class CUrlComponents;
struct ip_match_r_;

/* ---- URL items ---- */

struct check2_result_item {
  int32_t category = 0;
  int32_t category_2nd = 0;
  int32_t category_3rd = 0;
  int32_t level = 0;
  char turl[256] = {0};
  uint8_t flag = 0;
  int32_t domain_length = 0;
  int32_t path_length = 0;
  int32_t reputation = 0;
  int32_t age_rating = 0;
};

struct check3_result_item {
  int32_t category = 0;
  int32_t category_2nd = 0;
  int32_t category_3rd = 0;
  int32_t iab_t1_category = 0;
  int32_t iab_t2_category = 0;
  int32_t iab_t3_category = 0;
  int32_t iab_t4_category = 0;
  int32_t zol_content_rating = 0;
  int32_t zol_non_standard = 0;
  int32_t zol_illegal_content = 0;
  int32_t zol_brand_safe = 0;
  int32_t level = 0;
  int32_t reputation = 0;
  int32_t age_rating = 0;
  uint8_t flag = 0; /* 0x01: the item carries IAB categories */
  int32_t domain_length = 0;
  int32_t path_length = 0;
};

struct check_categorize_url_result_item {
  int32_t category = 0;
  int32_t category_2nd = 0;
  int32_t category_3rd = 0;
  int32_t reputation = 0;
  int32_t age_rating = 0;
  uint8_t flag = 0;
  int32_t domain_length = 0;
  int32_t path_length = 0;
};

/* Shorter domain first, then shorter path. */
template <typename Item>
struct check_result_item_less {
  bool operator()(const Item &a, const Item &b) const {
    if (a.domain_length != b.domain_length) return a.domain_length < b.domain_length;
    return a.path_length < b.path_length;
  }
};

inline bool operator<(const check2_result_item &a, const check2_result_item &b) {
  return check_result_item_less<check2_result_item>()(a, b);
}
inline bool operator<(const check3_result_item &a, const check3_result_item &b) {
  return check_result_item_less<check3_result_item>()(a, b);
}
inline bool operator<(const check_categorize_url_result_item &a, const check_categorize_url_result_item &b) {
  return check_result_item_less<check_categorize_url_result_item>()(a, b);
}

/* The caller creates a result empty and owns it; the front-ends only
 * insert (std::multiset::insert places a new item after its equals). */
struct check2_result {
  std::multiset<check2_result_item> items;
};
struct check3_result {
  std::multiset<check3_result_item> items;
};
struct check_categorize_url_result {
  std::multiset<check_categorize_url_result_item> items;
};

/* ---- IP items ---- */

struct check_categorize_ip_result_item {
  int32_t category = 0;
  int32_t category_2nd = 0;
  int32_t category_3rd = 0;
  int32_t reputation = 0;
  int32_t age_rating = 0;
  uint8_t flag = 0;
  std::string country_code;          /* owned; released with the item */
  std::string location_string;       /* owned; released with the item */
  uint32_t category_group_count = 0; /* at most 16 */
  uint32_t category_group[16] = {0};
  uint32_t volume_index = 0;
};

/* In the matcher's order; readers walk it from the end. */
struct check_categorize_ip_result {
  std::vector<check_categorize_ip_result_item> items;
};

/* ---- Shared pieces (the user database engine uses them too) ---- */

enum fc_engine_matching_mode_t {
  FC_ENGINE_MATCHING_CASCADE = 0,
  FC_ENGINE_MATCHING_LONGEST = 1,
  FC_ENGINE_MATCHING_SIMPLE = 2,
};

/* Option bits that choose the matching mode of check-3 and URL
 * categorisation (none of them: cascade). */
#define FC_ENGINE_OPT_LONGEST_MATCHING 0x100
#define FC_ENGINE_OPT_CASCADE_MATCHING 0x200
#define FC_ENGINE_OPT_SIMPLE_MATCHING 0x400

/* dbs bits of the front-ends: the main and the small database. */
#define FC_ENGINE_DBS_MAIN 0x1
#define FC_ENGINE_DBS_SMALL 0x2

/* A small-database hit of this category is an entry that refuses its
 * URLs: it is dropped, and as the only hit it also keeps the main
 * database from being asked. */
#define FC_ENGINE_CATEGORY_REFUSED (-1)

/* The mode for option; traces the mode line(s) at level 4 under function. */
fc_engine_matching_mode_t fc_engine_matching_mode(int option, const char *function);

/* Matcher result to engine result: 0 or more and -1 give 0; -1000 and
 * -1100 KVT1_ERR_INVALIDURL, -3000 KVT1_ERR_DBNOTREADY (both logged at
 * level 2), anything else negative KVT1_ERR_INTERNAL (level 1). The line
 * reads "Failed <call>() ... return <value>" under function. */
int fc_engine_match_result_code(int matcher_result, const char *function, const char *call);

/* Conversions of a matcher record whose result is 0 or more into items,
 * with the level-4 traces under function. Hits are bounded by the slots
 * the record stores. */
void fc_engine_convert_check2(const url_match2_r_ &r, check2_result *result, const char *function);
void fc_engine_convert_check3(int matcher_result, fc_engine_matching_mode_t mode, const url_match3_r_ &r,
                              check3_result *result, const char *function);
void fc_engine_convert_categorize_url(int matcher_result, fc_engine_matching_mode_t mode, const url_match3_r_ &r,
                                      check_categorize_url_result *result, const char *function);
void fc_engine_convert_categorize_ip(const ip_match_r_ &r, check_categorize_ip_result *result, const char *function);

/* ---- Front-ends ----
 * dbs: 0x2 asks the small database first (when it is configured), 0x1 the
 * main database. A URL front-end without an attached image answers
 * KVT1_ERR_DBNOTREADY; a failing call inserts nothing. */
int fc_engine_check_url2(handle_t_ *handle, const char *matching_url, int option, check2_result *result,
                         CUrlComponents &url, int dbs);
/* KVT1_ERR_NOTIMPL when option asks for keyword information (0x10000000)
 * and the handle's X_KEYWORDDB_ENABLE is not exactly "1". */
int fc_engine_check_url3(handle_t_ *handle, const char *matching_url, int option, check3_result *result,
                         CUrlComponents &url, int dbs);
/* One check of a batch: the caller's parsed URL (its matching URL is
 * checked), the option and the caller's empty result; code receives the
 * result code. */
struct fc_engine_check3_request {
  CUrlComponents *url;
  int option;
  check3_result *result;
  int code;
};
/* fc_engine_check_url3 of n checks at once: every request gets the code
 * and the items that fc_engine_check_url3(handle, url->matching_url().c_str(),
 * option, result, *url, dbs) gives it, in the same log lines, while the
 * image reads of several checks overlap. A request without a URL or a
 * result gets KVT1_ERR_INVALIDPARAMETER. Returns 0, or
 * KVT1_ERR_INVALIDPARAMETER when requests is null and n is not 0. */
int fc_engine_check_url3_many(handle_t_ *handle, fc_engine_check3_request *requests, size_t n, int dbs);
int fc_engine_check_url3_unsupported_url_only(handle_t_ *handle, const char *matching_url, int option,
                                              check3_result *result, CUrlComponents &url);
/* 0 with an empty result while the URL databases are disabled. */
int fc_engine_check_categorize_url(handle_t_ *handle, CUrlComponents &url, int option, int unused, int dbs,
                                   check_categorize_url_result *result);
/* 0 with the vector unchanged while the IP database is disabled. */
int fc_engine_check_categorize_ip(handle_t_ *handle, CUrlComponents &address, const char *ctgm_version, int option1,
                                  int option2, check_categorize_ip_result *result);
int fc_engine_check_categorize_ip_for_private_ip(handle_t_ *handle, CUrlComponents &address, const char *ctgm_version,
                                                 int option1, int option2, check_categorize_ip_result *result);

/* ---- The selection of databases, over any source of matcher calls ----
 * The front-ends run these with the engine's matchers; tests run them with
 * scripted records. A source M provides:
 *   bool has_small();   the small database is configured and its matcher exists
 *   int small2(const char *, int, url_match2_r_ *, CUrlComponents &);
 *   int main2(const char *, int, url_match2_r_ *, CUrlComponents &);
 *   int small3(const char *, int, url_match3_r_ *, CUrlComponents &);
 *   bool small3_misses(const char *, int, CUrlComponents &);   small3 would
 *                        certainly find nothing and write no line (false
 *                        when that is not known without the call)
 *   int main3(const char *, int, url_match3_r_ *, CUrlComponents &);
 *   int keyword3(const char *, int, url_match3_r_ *, CUrlComponents &, int);
 * Both return the matcher result that decides the engine result; the hits
 * to convert are those of *main. The records come in zero-filled (small
 * only when the small database is asked). */
namespace fc_engine_detail {

/* Level-4 lines are wanted. */
bool tracing();
/* Hits a record stores (count may go beyond the stored slots). */
inline int hit_count(int32_t count) {
  return count < 0 ? 0 : (count > URL_MATCH3_R_MAX_CATEGORIES ? URL_MATCH3_R_MAX_CATEGORIES : count);
}
/* Drops the hits of category -1 from small and copies the rest, in order
 * and whole, into main (count = hits kept); traces the counts. Returns the
 * hits kept. */
int keep_small_hits2(const url_match2_r_ &small, url_match2_r_ *main, const char *function);
int keep_small_hits3(const url_match3_r_ &small, url_match3_r_ *main, const char *function);
void trace_matched_count(const char *function, int found, int kept);

template <class M>
int select_url2(M &m, const char *function, const char *matching_url, int option, CUrlComponents &url, int dbs,
                url_match2_r_ *small, url_match2_r_ *main) {
  int ret = 0;
  bool ask_main = (dbs & FC_ENGINE_DBS_MAIN) != 0;
  if ((dbs & FC_ENGINE_DBS_SMALL) && m.has_small()) {
    if (tracing()) WriteLog(4, function, cts_msg::kUrlMatch2OnSmalldbTarget, matching_url);
    ret = m.small2(matching_url, option, small, url);
    const int found = hit_count(small->count);
    if (ret < -1) {
      /* forgotten when the main database is asked */
    } else if (found == 0) {
      /* nothing here: main database when asked for */
    } else if (found == 1 && small->category[0] == 0) {
      trace_matched_count(function, 1, 0);
    } else if (found == 1 && small->category[0] == FC_ENGINE_CATEGORY_REFUSED) {
      trace_matched_count(function, 1, 0);
      ask_main = false;
    } else {
      if (keep_small_hits2(*small, main, function) > 0) ask_main = false;
    }
  }
  if (ask_main) {
    if (tracing()) WriteLog(4, function, cts_msg::kUrlMatch2OnHvdbTarget, matching_url);
    ret = m.main2(matching_url, option, main, url);
  }
  return ret;
}

/* The small database is called: it is asked for and configured, and not
 * known to miss where the main database answers anyway (its miss would
 * change nothing then, not even a log line). */
template <class M>
bool calls_small3(M &m, const char *matching_url, int option, CUrlComponents &url, int dbs) {
  if ((dbs & FC_ENGINE_DBS_SMALL) == 0 || !m.has_small()) return false;
  return (dbs & FC_ENGINE_DBS_MAIN) == 0 || !m.small3_misses(matching_url, option, url);
}

/* small is only read when ask_small (calls_small3). */
template <class M>
int select_url3(M &m, const char *function, bool keyword, const char *matching_url, int option, CUrlComponents &url,
                int dbs, bool ask_small, url_match3_r_ *small, url_match3_r_ *main) {
  int ret = 0;
  bool ask_main = (dbs & FC_ENGINE_DBS_MAIN) != 0;
  if (ask_small) {
    if (tracing()) WriteLog(4, function, cts_msg::kUrlMatch3OnSmalldbTarget, matching_url);
    ret = m.small3(matching_url, option, small, url);
    if (ret >= -1 && hit_count(small->count) > 0) {
      ask_main = false;
      if (keep_small_hits3(*small, main, function) > 0 && keyword)
        ret = m.keyword3(matching_url, option, main, url, ret);
    }
  }
  if (ask_main) {
    if (tracing()) WriteLog(4, function, cts_msg::kUrlMatch3OnHvdbTarget, matching_url);
    ret = m.main3(matching_url, option, main, url);
  }
  return ret;
}

/* A whole URL front-end after its own preliminary tests: zero-filled
 * records, the selection, the result-code table, the conversion. */
template <class M>
int run_check_url2(M &m, const char *function, const char *matching_url, int option, check2_result *result,
                   CUrlComponents &url, int dbs) {
  url_match2_r_ small, main;
  memset(&small, 0, sizeof small);
  memset(&main, 0, sizeof main);
  const int ret = select_url2(m, function, matching_url, option, url, dbs, &small, &main);
  if (ret < 0) return fc_engine_match_result_code(ret, function, cts_msg::kCallUrlMatch2);
  fc_engine_convert_check2(main, result, function);
  return 0;
}

/* Hit k when hits have to be reduced to the longest: a longer domain wins,
 * an equal domain with a path at least as long wins (the last of equals).
 * With no hit, row 0 (the zero-filled first row). */
inline int longest_hit(const url_match3_r_ &r) {
  const int n = hit_count(r.count);
  int k = 0;
  for (int i = 1; i < n; ++i) {
    if (r.domain_length[i] > r.domain_length[k] ||
        (r.domain_length[i] == r.domain_length[k] && r.path_length[i] >= r.path_length[k]))
      k = i;
  }
  return k;
}

/* The one place that turns a check-3 record into items by matching mode,
 * for the URL and the user database engines alike: cascade gives every
 * hit (slot = hit), longest the longest hit (slot 0), simple the one item
 * simple() makes (slot 0). make(i) copies hit i into an item; emit(item,
 * slot) inserts and traces it. */
template <class Make, class Simple, class Emit>
void for_each_by_mode(fc_engine_matching_mode_t mode, const url_match3_r_ &r, Make make, Simple simple, Emit emit) {
  switch (mode) {
    case FC_ENGINE_MATCHING_CASCADE: {
      const int n = hit_count(r.count);
      for (int i = 0; i < n; ++i) emit(make(i), i);
      break;
    }
    case FC_ENGINE_MATCHING_LONGEST: emit(make(longest_hit(r)), 0); break;
    case FC_ENGINE_MATCHING_SIMPLE: emit(simple(), 0); break;
  }
}

/* Clears a check-3 record for a matcher call. The two matched-text
 * tables (8 KiB of the record's 9) only get empty texts: every value the
 * record carries reads as zero, without clearing 16 KiB per check. */
void clear_record(url_match3_r_ *r);

struct url3_records {
  url_match3_r_ small;
  url_match3_r_ main;
};

template <class M>
int run_check_url3(M &m, const char *function, const char *matching_url, int option, check3_result *result,
                   CUrlComponents &url, int dbs) {
  url3_records rec;
  const bool ask_small = calls_small3(m, matching_url, option, url, dbs);
  if (ask_small) clear_record(&rec.small);
  clear_record(&rec.main);
  const int ret = select_url3(m, function, true, matching_url, option, url, dbs, ask_small, &rec.small, &rec.main);
  if (ret < 0) return fc_engine_match_result_code(ret, function, cts_msg::kCallUrlMatch3);
  fc_engine_convert_check3(ret, fc_engine_matching_mode(option, function), rec.main, result, function);
  return 0;
}

template <class M>
int run_categorize_url(M &m, const char *function, const char *matching_url, int option,
                       check_categorize_url_result *result, CUrlComponents &url, int dbs) {
  url3_records rec;
  const bool ask_small = calls_small3(m, matching_url, option, url, dbs);
  if (ask_small) clear_record(&rec.small);
  clear_record(&rec.main);
  const int ret = select_url3(m, function, false, matching_url, option, url, dbs, ask_small, &rec.small, &rec.main);
  if (ret < 0) return fc_engine_match_result_code(ret, function, cts_msg::kCallUrlMatch3);
  fc_engine_convert_categorize_url(ret, fc_engine_matching_mode(option, function), rec.main, result, function);
  return 0;
}

}  // namespace fc_engine_detail

#endif
