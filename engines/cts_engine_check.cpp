/* Check front-ends of the URL database engine: which databases are asked,
 * what is kept of the small database's answer, and how matcher records
 * become engine result items. */
#include "engines/cts_engine_check.h"

#include <stddef.h>
#include <string.h>

#include <mutex>
#include <shared_mutex>

#include "common/log/trace_log.h"
#include "common/url_components.h"
#include "database/cs_common.h"
#include "database/cs_match.h"
#include "database/cs_match_ipdb.h"
#include "database/cs_match_walk.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_messages.h"
#include "engines/engine_host.h"
#include "kvt1.h"

namespace fc_engine_detail {

// Level 4 and above turns the detailed trace on. The conversions read this once into a local
// before their loop, so one record is traced either completely or not at all, even if the level
// changes meanwhile.
bool tracing() { return trace_log_get_level() >= 4; }

/* The library's memset: for these few hundred bytes its vector stores
 * beat the string instruction that an inlined memset of a constant size
 * becomes, whose start-up cost dominated a check. */
static void *(*volatile const g_zero)(void *, int, size_t) = memset;

namespace {
/* The first byte of every text of a table, four to a step: a loop of
 * sixteen single stores cost more than the stores. */
void empty_texts(char (&texts)[16][256]) {
  // Each step writes slots i to i + 3 with no further bound check, so a table whose size is no
  // multiple of four would be overrun in the last step. With 16 slots i takes the values 0, 4, 8
  // and 12.
  static_assert(sizeof texts / sizeof texts[0] % 4 == 0, "whole steps");
  for (size_t i = 0; i < 16; i += 4) {
    texts[i][0] = '\0';
    texts[i + 1][0] = '\0';
    texts[i + 2][0] = '\0';
    texts[i + 3][0] = '\0';
  }
}
}  // namespace

// Makes a record read as empty without zeroing the two text tables, which take 16 * 256 = 4096
// bytes each: only the first byte of each text is cleared and the rest stays indeterminate. Code
// that reads these texts must therefore stop at the NUL. The steps follow the field order of the
// record, so a new field placed between matched_domain and iab_t3_category needs its own clearing
// here.
void clear_record(url_match3_r_ *r) {
  char *base = reinterpret_cast<char *>(r);
  g_zero(base, 0, offsetof(url_match3_r_, matched_domain));
  empty_texts(r->matched_domain);
  g_zero(r->matched_path_length, 0, sizeof r->matched_path_length);
  empty_texts(r->matched_path);
  // From iab_t3_category on no texts follow that are treated apart, so one run up to the end of
  // the record clears the remaining fields, including those appended later.
  const size_t tail = offsetof(url_match3_r_, iab_t3_category);
  g_zero(base + tail, 0, sizeof *r - tail);
}

namespace {
/* Copies a matched text up to its NUL (the rest of the slot stays as the
 * cleared record left it). */
void copy_text(char *to, const char *from, size_t size) {
  // The search stops at size - 1, which keeps the terminator inside the slot. For a slot of 256
  // bytes n is at most 255, and a source with no NUL in its first 255 bytes is cut there.
  const size_t n = strnlen(from, size - 1);
  memcpy(to, from, n);
  to[n] = '\0';
}
}  // namespace

// The third number is the count of dropped hits: with 5 found and 3 kept the line reports 5, 3 and
// 2.
void trace_matched_count(const char *function, int found, int kept) {
  if (tracing()) WriteLog(4, function, cts_msg::kMatchedCount, found, kept, found - kept);
}

// Filters the small database's hits into the main record and closes the gaps, so the kept hits lie
// in slots 0 to kept - 1 in their old order. With three hits of which the middle one is refused,
// hit 0 goes to slot 0, hit 2 goes to slot 1 and the count becomes 2. A return of 0 means that
// nothing usable was found, either because there were no hits or because all were refused.
int keep_small_hits2(const url_match2_r_ &small, url_match2_r_ *main, const char *function) {
  const int found = hit_count(small.count);
  int kept = 0;
  for (int i = 0; i < found; ++i) {
    if (small.category[i] == FC_ENGINE_CATEGORY_REFUSED) continue;
    main->category[kept] = small.category[i];
    // The slot is copied whole, including what follows its NUL, so a key text without a terminator
    // stays without one here. fc_engine_convert_check2 bounds the text when it builds the item.
    memcpy(main->turl[kept], small.turl[i], sizeof main->turl[kept]);
    main->flag[kept] = small.flag[i];
    main->domain_length[kept] = small.domain_length[i];
    main->path_length[kept] = small.path_length[i];
    main->level[kept] = small.level[i];
    main->category_2nd[kept] = small.category_2nd[i];
    main->category_3rd[kept] = small.category_3rd[i];
    main->reputation[kept] = small.reputation[i];
    main->age_rating[kept] = small.age_rating[i];
    ++kept;
  }
  // Written even when nothing was kept, so the main record cannot go on showing an earlier count.
  // Slots from kept upwards are not touched and carry no meaning.
  main->count = kept;
  trace_matched_count(function, found, kept);
  return kept;
}

// The same filter as keep_small_hits2 for the wider record. A field added to url_match3_r_ must be
// copied here as well, or it is lost for hits that come from the small database.
int keep_small_hits3(const url_match3_r_ &small, url_match3_r_ *main, const char *function) {
  const int found = hit_count(small.count);
  int kept = 0;
  for (int i = 0; i < found; ++i) {
    if (small.category[i] == FC_ENGINE_CATEGORY_REFUSED) continue;
    // The target slot is taken only after the refusal test, so k never runs ahead of i and a
    // refused hit uses up no slot.
    const int k = kept++;
    main->category[k] = small.category[i];
    main->level[k] = small.level[i];
    main->reputation[k] = small.reputation[i];
    main->flag[k] = small.flag[i];
    main->domain_length[k] = small.domain_length[i];
    main->path_length[k] = small.path_length[i];
    main->iab_t1_category[k] = small.iab_t1_category[i];
    main->iab_t2_category[k] = small.iab_t2_category[i];
    main->category_2nd[k] = small.category_2nd[i];
    main->category_3rd[k] = small.category_3rd[i];
    main->age_rating[k] = small.age_rating[i];
    main->hasmoreflag[k] = small.hasmoreflag[i];
    main->matched_domain_length[k] = small.matched_domain_length[i];
    // The text is copied only up to its NUL because clear_record leaves the bytes behind it unset.
    // Copying the whole slot would move up to 255 meaningless bytes for each text.
    copy_text(main->matched_domain[k], small.matched_domain[i], sizeof main->matched_domain[k]);
    main->matched_path_length[k] = small.matched_path_length[i];
    copy_text(main->matched_path[k], small.matched_path[i], sizeof main->matched_path[k]);
    main->iab_t3_category[k] = small.iab_t3_category[i];
    main->iab_t4_category[k] = small.iab_t4_category[i];
    main->zol_content_rating[k] = small.zol_content_rating[i];
    main->zol_non_standard[k] = small.zol_non_standard[i];
    main->zol_illegal_content[k] = small.zol_illegal_content[i];
    main->zol_brand_safe[k] = small.zol_brand_safe[i];
  }
  main->count = kept;
  trace_matched_count(function, found, kept);
  return kept;
}

}  // namespace fc_engine_detail

using fc_engine_detail::hit_count;
using fc_engine_detail::tracing;

/* ---- Result codes and modes ---- */

int fc_engine_match_result_code(int matcher_result, const char *function, const char *call) {
  // A URL that is not in the database is a successful check, so URL_MATCH_NOT_FOUND and everything
  // above it give 0. Only results below it are logged and translated.
  if (matcher_result >= URL_MATCH_NOT_FOUND) return 0;
  switch (matcher_result) {
    // Both results are down to the URL that was passed in, so callers get one code for them. They
    // are logged at level 2, as is a missing image, while an unexpected result is logged at level
    // 1.
    case URL_MATCH_INVALID_URL:
    case URL_MATCH_UNSUPPORTED_SCHEME:
      WriteLog(2, function, cts_msg::kFailedCall, call, matcher_result);
      return KVT1_ERR_INVALIDURL;
    case URL_MATCH_NO_IMAGE:
      WriteLog(2, function, cts_msg::kFailedCall, call, matcher_result);
      return KVT1_ERR_DBNOTREADY;
    default: WriteLog(1, function, cts_msg::kFailedCall, call, matcher_result); return KVT1_ERR_INTERNAL;
  }
}

// The bits are tested in a fixed order and the first one set wins: cascade before longest before
// simple. An option with both the longest and the simple bit therefore gives longest matching, and
// an option with none of the three gives cascade matching.
fc_engine_matching_mode_t fc_engine_matching_mode(int option, const char *function) {
  const bool trace = tracing();
  if (option & FC_ENGINE_OPT_CASCADE_MATCHING) {
    if (trace) WriteLog(4, function, cts_msg::kCheckByCascadeMatching);
    return FC_ENGINE_MATCHING_CASCADE;
  }
  if (option & FC_ENGINE_OPT_LONGEST_MATCHING) {
    if (trace) WriteLog(4, function, cts_msg::kCheckByLongestMatching);
    return FC_ENGINE_MATCHING_LONGEST;
  }
  if (option & FC_ENGINE_OPT_SIMPLE_MATCHING) {
    if (trace) WriteLog(4, function, cts_msg::kCheckBySimpleMatching);
    return FC_ENGINE_MATCHING_SIMPLE;
  }
  // The host kind changes only the wording of the first trace line. The mode returned for an
  // option without a matching bit is the same for each host.
  if (trace) {
    if (engine_host_kind() == ENGINE_HOST_EMBEDDED)
      WriteLog(4, function, cts_msg::kCheckByDefaultMatching);
    else
      WriteLog(4, function, cts_msg::kCheckByDefaultAsCascade);
    WriteLog(4, function, cts_msg::kCheckByCascadeMatching);
  }
  return FC_ENGINE_MATCHING_CASCADE;
}

/* ---- Conversions ---- */

namespace {

using fc_engine_detail::longest_hit;

/* Reputation and age rating of a simple-mode item: not rated. */
const int32_t kSimpleUnrated = 255;
/* The flag bit a simple-mode item keeps of hit 0: it carries IAB categories. */
const uint8_t kFlagIab = 0x01;

// Gathers hit i from the record's parallel arrays into one item. The index must be below the
// record's hit count, since later slots hold no hit. The matched domain and path texts, their
// lengths and hasmoreflag are not carried into the item.
check3_result_item check3_item(const url_match3_r_ &r, int i) {
  check3_result_item it;
  it.category = r.category[i];
  it.category_2nd = r.category_2nd[i];
  it.category_3rd = r.category_3rd[i];
  it.iab_t1_category = r.iab_t1_category[i];
  it.iab_t2_category = r.iab_t2_category[i];
  it.iab_t3_category = r.iab_t3_category[i];
  it.iab_t4_category = r.iab_t4_category[i];
  it.zol_content_rating = r.zol_content_rating[i];
  it.zol_non_standard = r.zol_non_standard[i];
  it.zol_illegal_content = r.zol_illegal_content[i];
  it.zol_brand_safe = r.zol_brand_safe[i];
  it.level = r.level[i];
  it.reputation = r.reputation[i];
  it.age_rating = r.age_rating[i];
  it.flag = r.flag[i];
  it.domain_length = r.domain_length[i];
  it.path_length = r.path_length[i];
  return it;
}

// The narrower counterpart of check3_item: level, IAB and ZOL values are left out because this
// item type is not given them. The flag is still copied whole, unlike in simple_item.
check_categorize_url_result_item categorize_item(const url_match3_r_ &r, int i) {
  check_categorize_url_result_item it;
  it.category = r.category[i];
  it.category_2nd = r.category_2nd[i];
  it.category_3rd = r.category_3rd[i];
  it.reputation = r.reputation[i];
  it.age_rating = r.age_rating[i];
  it.flag = r.flag[i];
  it.domain_length = r.domain_length[i];
  it.path_length = r.path_length[i];
  return it;
}

// The simple-mode item: the matcher's result as its category, hit 0's
// second and third categories and IAB bit, not rated.
template <class Item>
Item simple_item(int matcher_result, const url_match3_r_ &r) {
  // The category comes from the matcher's return value and not from r.category[0], so it is set
  // even when the record has no hits.
  Item it;
  it.category = matcher_result;
  // Slot 0 means something only if there is a hit. Without one, the second and third categories
  // and the flag keep what the item type starts with.
  if (hit_count(r.count) > 0) {
    it.category_2nd = r.category_2nd[0];
    it.category_3rd = r.category_3rd[0];
    // The other flag bits describe the single hit and are dropped: a flag of 0x05 becomes 0x05 &
    // 0x01 = 0x01.
    it.flag = r.flag[0] & kFlagIab;
  }
  it.reputation = kSimpleUnrated;
  it.age_rating = kSimpleUnrated;
  return it;
}

void trace_item(const check3_result_item &it, int i, const char *f) {
  WriteLog(4, f, cts_msg::kItemCategory, i, it.category);
  WriteLog(4, f, cts_msg::kItemCategory2nd, i, it.category_2nd);
  WriteLog(4, f, cts_msg::kItemCategory3rd, i, it.category_3rd);
  WriteLog(4, f, cts_msg::kItemIabT1Category, i, it.iab_t1_category);
  WriteLog(4, f, cts_msg::kItemIabT2Category, i, it.iab_t2_category);
  WriteLog(4, f, cts_msg::kItemIabT3Category, i, it.iab_t3_category);
  WriteLog(4, f, cts_msg::kItemIabT4Category, i, it.iab_t4_category);
  WriteLog(4, f, cts_msg::kItemZolContentRating, i, it.zol_content_rating);
  WriteLog(4, f, cts_msg::kItemZolNonStandard, i, it.zol_non_standard);
  WriteLog(4, f, cts_msg::kItemZolIllegalContent, i, it.zol_illegal_content);
  WriteLog(4, f, cts_msg::kItemZolBrandSafe, i, it.zol_brand_safe);
  WriteLog(4, f, cts_msg::kItemLevel, i, it.level);
  WriteLog(4, f, cts_msg::kItemReputation, i, it.reputation);
  WriteLog(4, f, cts_msg::kItemAgeRating, i, it.age_rating);
  WriteLog(4, f, cts_msg::kItemFlag, i, it.flag);
  WriteLog(4, f, cts_msg::kItemDomainLength, i, it.domain_length);
  WriteLog(4, f, cts_msg::kItemPathLength, i, it.path_length);
}

void trace_item(const check_categorize_url_result_item &it, int i, const char *f, bool categories_only) {
  WriteLog(4, f, cts_msg::kItemCategory, i, it.category);
  WriteLog(4, f, cts_msg::kItemCategory2nd, i, it.category_2nd);
  WriteLog(4, f, cts_msg::kItemCategory3rd, i, it.category_3rd);
  // In a simple item the ratings are the fixed 255 and the lengths are never filled in, so the
  // caller ends the trace after the three categories.
  if (categories_only) return;
  WriteLog(4, f, cts_msg::kItemReputation, i, it.reputation);
  WriteLog(4, f, cts_msg::kItemAgeRating, i, it.age_rating);
  WriteLog(4, f, cts_msg::kItemFlag, i, it.flag);
  WriteLog(4, f, cts_msg::kItemDomainLength, i, it.domain_length);
  WriteLog(4, f, cts_msg::kItemPathLength, i, it.path_length);
}

}  // namespace

// Adds one item for each hit, whatever the matching mode, and nothing for a record without hits.
// Items already in the result stay there, so a caller that reuses a result object has to empty it
// first.
void fc_engine_convert_check2(const url_match2_r_ &r, check2_result *result, const char *function) {
  const int n = hit_count(r.count);
  const bool trace = tracing();
  for (int i = 0; i < n; ++i) {
    check2_result_item it;
    it.category = r.category[i];
    it.category_2nd = r.category_2nd[i];
    it.category_3rd = r.category_3rd[i];
    it.level = r.level[i];
    /* The key text comes from the image: keep it terminated. */
    const size_t len = strnlen(r.turl[i], sizeof it.turl - 1);
    memcpy(it.turl, r.turl[i], len);
    it.turl[len] = '\0';
    it.flag = r.flag[i];
    it.domain_length = r.domain_length[i];
    it.path_length = r.path_length[i];
    it.reputation = r.reputation[i];
    it.age_rating = r.age_rating[i];
    if (trace) {
      WriteLog(4, function, cts_msg::kItemCategory, i, it.category);
      WriteLog(4, function, cts_msg::kItemCategory2nd, i, it.category_2nd);
      WriteLog(4, function, cts_msg::kItemCategory3rd, i, it.category_3rd);
      WriteLog(4, function, cts_msg::kItemLevel, i, it.level);
      WriteLog(4, function, cts_msg::kItemFlag, i, it.flag);
      WriteLog(4, function, cts_msg::kItemDomainLength, i, it.domain_length);
      WriteLog(4, function, cts_msg::kItemPathLength, i, it.path_length);
      WriteLog(4, function, cts_msg::kItemTurl, i, it.turl);
      WriteLog(4, function, cts_msg::kItemReputation, i, it.reputation);
      WriteLog(4, function, cts_msg::kItemAgeRating, i, it.age_rating);
    }
    result->items.insert(it);
  }
}

// Hands three callables to for_each_by_mode: one builds the item of hit i, one builds the
// simple-mode item, and the last traces an item and stores it. The matcher result is used by the
// simple item alone, so in the other modes the items come purely from the record.
void fc_engine_convert_check3(int matcher_result, fc_engine_matching_mode_t mode, const url_match3_r_ &r,
                              check3_result *result, const char *function) {
  const bool trace = tracing();
  fc_engine_detail::for_each_by_mode(
      mode, r, [&](int i) { return check3_item(r, i); },
      [&] {
        check3_result_item it = simple_item<check3_result_item>(matcher_result, r);
        // simple_item fills only the fields that both item types share, so the IAB and ZOL values
        // are added here. They come from hit 0, the same hit whose IAB flag bit was kept, which
        // keeps the flag and the categories in agreement.
        if (hit_count(r.count) > 0) {
          it.iab_t1_category = r.iab_t1_category[0];
          it.iab_t2_category = r.iab_t2_category[0];
          it.iab_t3_category = r.iab_t3_category[0];
          it.iab_t4_category = r.iab_t4_category[0];
          it.zol_content_rating = r.zol_content_rating[0];
          it.zol_non_standard = r.zol_non_standard[0];
          it.zol_illegal_content = r.zol_illegal_content[0];
          it.zol_brand_safe = r.zol_brand_safe[0];
        }
        return it;
      },
      [&](const check3_result_item &it, int slot) {
        if (trace) trace_item(it, slot, function);
        result->items.insert(it);
      });
}

void fc_engine_convert_categorize_url(int matcher_result, fc_engine_matching_mode_t mode, const url_match3_r_ &r,
                                      check_categorize_url_result *result, const char *function) {
  const bool trace = tracing();
  fc_engine_detail::for_each_by_mode(
      mode, r, [&](int i) { return categorize_item(r, i); },
      [&] { return simple_item<check_categorize_url_result_item>(matcher_result, r); },
      [&](const check_categorize_url_result_item &it, int slot) {
        // The simple item traces its categories only.
        if (trace) trace_item(it, slot, function, mode == FC_ENGINE_MATCHING_SIMPLE);
        result->items.insert(it);
      });
}

void fc_engine_convert_categorize_ip(const ip_match_r_ &r, check_categorize_ip_result *result, const char *function) {
  const int n = hit_count(r.count);
  const bool trace = tracing();
  for (int i = 0; i < n; ++i) {
    check_categorize_ip_result_item it;
    it.category = r.category[i];
    it.category_2nd = r.category_2nd[i];
    it.category_3rd = r.category_3rd[i];
    it.reputation = r.reputation[i];
    it.age_rating = r.age_rating[i];
    it.flag = r.flag[i];
    // The length is bounded by the slot and passed explicitly, so a code or location that fills
    // its slot without a NUL is taken in full and nothing behind it is read.
    it.country_code.assign(r.country_code[i], strnlen(r.country_code[i], sizeof r.country_code[i]));
    it.location_string.assign(r.location_string[i], strnlen(r.location_string[i], sizeof r.location_string[i]));
    int groups = r.category_group_count[i];
    // The count limits the reads from a row of 16 groups and is also stored for readers of the
    // item, so it is clamped before both uses. A count of 20 becomes 16 and -1 becomes 0;
    // unclamped, -1 would turn into 4294967295 when cast to unsigned.
    if (groups < 0) groups = 0;
    if (groups > 16) groups = 16;
    it.category_group_count = static_cast<uint32_t>(groups);
    for (int g = 0; g < groups; ++g) it.category_group[g] = r.category_group[i][g];
    it.volume_index = static_cast<uint32_t>(r.volume_index[i]);
    if (trace) {
      WriteLog(4, function, cts_msg::kItemCategory, i, it.category);
      WriteLog(4, function, cts_msg::kItemCategory2nd, i, it.category_2nd);
      WriteLog(4, function, cts_msg::kItemCategory3rd, i, it.category_3rd);
      WriteLog(4, function, cts_msg::kItemReputation, i, it.reputation);
      WriteLog(4, function, cts_msg::kItemAgeRating, i, it.age_rating);
      WriteLog(4, function, cts_msg::kItemFlag, i, it.flag);
      WriteLog(4, function, cts_msg::kItemCountryCode, i, it.country_code.c_str());
      WriteLog(4, function, cts_msg::kItemLocationString, i, it.location_string.c_str());
      WriteLog(4, function, cts_msg::kItemCategoryGroupCount, i, groups);
      for (int g = 0; g < groups; ++g)
        WriteLog(4, function, cts_msg::kItemCategoryGroup, i, g, static_cast<int>(it.category_group[g]));
      WriteLog(4, function, cts_msg::kItemVolumeIndex, i, static_cast<int>(it.volume_index));
    }
    // The item is moved to avoid copying its two strings, so it must not be read after this line;
    // the trace has to come before it. Appending keeps the hits in the matcher's order.
    result->items.push_back(std::move(it));
  }
}

/* ---- The engine's matchers as a source of matcher calls ---- */

namespace {

// Gives the run_* templates a uniform set of calls over the engine's matchers. The small-database
// calls use their matcher unchecked, so has_small() must be true before they are made, while the
// main and keyword calls cope with a missing matcher themselves. Do not copy this object: the prep
// pointer of a copy would still point at the own member of the source.
struct EngineMatchers {
  explicit EngineMatchers(const fc_engine_state_t_ &state) : s(state) {}
  const fc_engine_state_t_ &s;
  /* The main database starts from what the small one prepared; a batch
   * points this at the preparation of the check being run. */
  cs_walk::PreparedMatch own;
  cs_walk::PreparedMatch *prep = &own;
  // Both conditions are needed: the flag only says that the small database is configured and it is
  // never cleared, whereas the matcher may be absent.
  bool has_small() const { return s.enable_smalldb && s.csmatch_smalldb != nullptr; }
  int small2(const char *u, int o, url_match2_r_ *r, CUrlComponents &url) {
    return s.csmatch_smalldb->url_match2(u, o, r, url);
  }
  int main2(const char *u, int o, url_match2_r_ *r, CUrlComponents &url) {
    // A missing main matcher is reported like a missing image, which fc_engine_match_result_code
    // turns into KVT1_ERR_DBNOTREADY.
    return s.csmatch ? s.csmatch->url_match2(u, o, r, url) : URL_MATCH_NO_IMAGE;
  }
  int small3(const char *u, int o, url_match3_r_ *r, CUrlComponents &url) {
    return s.csmatch_smalldb->url_match3(u, o, r, url, prep);
  }
  bool small3_misses(const char *u, int o, CUrlComponents &url) {
    return s.csmatch_smalldb->url_match3_misses(u, o, url, prep);
  }
  int main3(const char *u, int o, url_match3_r_ *r, CUrlComponents &url) {
    return s.csmatch ? s.csmatch->url_match3(u, o, r, url, prep) : URL_MATCH_NO_IMAGE;
  }
  int keyword3(const char *u, int o, url_match3_r_ *r, CUrlComponents &url, int result) {
    // The keyword step refines a result that already exists, so without a matcher that result
    // passes through unchanged instead of becoming an error.
    return s.csmatch ? s.csmatch->keyworddb_match3(u, o, r, url, result) : result;
  }
};

}  // namespace

/* ---- Front-ends ---- */

int fc_engine_check_url2(handle_t_ *handle, const char *matching_url, int option, check2_result *result,
                         CUrlComponents &url, int dbs) {
  static const char kFn[] = "fc_engine_check_url2";
  (void)handle;
  if (!matching_url || !result) return KVT1_ERR_INVALIDPARAMETER;
  EngineMatchers m{fc_engine_state()};
  return fc_engine_detail::run_check_url2(m, kFn, matching_url, option, result, url, dbs);
}

namespace {

const char kFnCheckUrl3[] = "fc_engine_check_url3";

/* fc_engine_check_url3 over the given matchers. */
int check_url3(EngineMatchers &m, handle_t_ *handle, const char *matching_url, int option, check3_result *result,
               CUrlComponents &url, int dbs) {
  // The keyword switch is tested before the other parameters, and a null handle counts as switched
  // off. A keyword check with a null URL and the switch off thus gives KVT1_ERR_NOTIMPL, not
  // KVT1_ERR_INVALIDPARAMETER.
  if ((option & URL_MATCH_OPT_KEYWORD) && !(handle && handle_switch_on(handle->X_KEYWORDDB_ENABLE)))
    return KVT1_ERR_NOTIMPL;
  if (!matching_url || !result) return KVT1_ERR_INVALIDPARAMETER;
  return fc_engine_detail::run_check_url3(m, kFnCheckUrl3, matching_url, option, result, url, dbs);
}

}  // namespace

int fc_engine_check_url3(handle_t_ *handle, const char *matching_url, int option, check3_result *result,
                         CUrlComponents &url, int dbs) {
  EngineMatchers m{fc_engine_state()};
  return check_url3(m, handle, matching_url, option, result, url, dbs);
}

// Checks the requests in groups so that the memory reads of a whole group can overlap. The return
// value covers only the call itself: it is 0 even if every check failed, and the outcome of each
// check is in its request's code. An empty call succeeds even with a null array.
int fc_engine_check_url3_many(handle_t_ *handle, fc_engine_check3_request *requests, size_t n, int dbs) {
  if (n == 0) return 0;
  if (requests == nullptr) return KVT1_ERR_INVALIDPARAMETER;
  constexpr size_t kGroup = CCsMatch::kMatch3Group;
  EngineMatchers m{fc_engine_state()};
  /* The main database is read for nearly every check, so its reads are
   * started beside the small one's even though a small-database hit will
   * not need them. */
  CCsMatch *asked[2] = {(dbs & FC_ENGINE_DBS_SMALL) && m.has_small() ? m.s.csmatch_smalldb : nullptr,
                        (dbs & FC_ENGINE_DBS_MAIN) ? m.s.csmatch : nullptr};
  for (size_t g = 0; g < n; g += kGroup) {
    // The last group may be short: 2 * kGroup + 1 requests make two full groups and one of a
    // single request.
    const size_t count = n - g < kGroup ? n - g : kGroup;
    fc_engine_check3_request *batch = requests + g;
    const char *texts[kGroup];
    // Each preparation belongs to one URL, so every group starts with new ones. The array ends
    // with its group, which is why m.prep has to be set again before each check.
    cs_walk::PreparedMatch preps[kGroup];
    // A request without a URL gets a null text instead of being left out, so texts, preps and
    // batch keep the same index.
    for (size_t i = 0; i < count; i++) texts[i] = batch[i].url ? batch[i].url->matching_url().c_str() : nullptr;
    // Runs for the whole group before its first check; started one by one inside the loop below,
    // the reads would no longer overlap.
    CCsMatch::prefetch_match3(count, texts, preps, asked, 2);
    for (size_t i = 0; i < count; i++) {
      fc_engine_check3_request &q = batch[i];
      // A request without a URL fails alone and the rest of the group goes on. A null result needs
      // no test here, as check_url3 rejects it.
      if (q.url == nullptr) {
        q.code = KVT1_ERR_INVALIDPARAMETER;
        continue;
      }
      m.prep = &preps[i];
      q.code = check_url3(m, handle, texts[i], q.option, q.result, *q.url, dbs);
    }
  }
  return 0;
}

// Asks only the main database, and neither the caller's option nor the handle has an effect: the
// matcher gets option 0 and the items are built in cascade mode.
int fc_engine_check_url3_unsupported_url_only(handle_t_ *handle, const char *matching_url, int option,
                                              check3_result *result, CUrlComponents &url) {
  static const char kFn[] = "fc_engine_check_url3_unsupported_url_only";
  (void)handle;
  (void)option;
  if (!matching_url || !result) return KVT1_ERR_INVALIDPARAMETER;
  url_match3_r_ r;
  fc_engine_detail::clear_record(&r);
  if (tracing()) WriteLog(4, kFn, cts_msg::kUrlMatch3UnsupportedOnlyOnHvdb, matching_url);
  CCsMatch *match = fc_engine_state().csmatch;
  const int ret = match ? match->url_match3_unspported_url_only(matching_url, 0, &r, url) : URL_MATCH_NO_IMAGE;
  if (ret < 0) return fc_engine_match_result_code(ret, kFn, cts_msg::kCallUrlMatch3);
  fc_engine_convert_check3(ret, FC_ENGINE_MATCHING_CASCADE, r, result, kFn);
  return 0;
}

int fc_engine_check_categorize_url(handle_t_ *handle, CUrlComponents &url, int option, int unused, int dbs,
                                   check_categorize_url_result *result) {
  static const char kFn[] = "fc_engine_check_categorize_url";
  (void)handle;
  (void)unused;
  const fc_engine_state_t_ &state = fc_engine_state();
  // With the URL databases disabled the call succeeds and leaves the result untouched, even if it
  // is null, because this test comes first. A return of 0 alone does not show that a database was
  // asked.
  if (!state.enable_urldb) return 0;
  if (!result) return KVT1_ERR_INVALIDPARAMETER;
  EngineMatchers m{state};
  // The caller's option is in another form than the matchers expect, so it has to go through
  // convert_option before it is passed on.
  return fc_engine_detail::run_categorize_url(m, kFn, url.matching_url().c_str(), CCsCommon::convert_option(option),
                                              result, url, dbs);
}

namespace {

// Does the work of both IP entry points, which differ only in the matcher call and the names in
// the log. As for URLs, a disabled database gives 0 with the result untouched.
int check_categorize_ip(const char *function, bool private_ip, CUrlComponents &address, const char *ctgm_version,
                        int option1, int option2, check_categorize_ip_result *result) {
  const fc_engine_state_t_ &state = fc_engine_state();
  if (!state.enable_ipdb) return 0;
  if (!result) return KVT1_ERR_INVALIDPARAMETER;
  const char *call = private_ip ? cts_msg::kCallCheckCategorizeForPrivateIp : cts_msg::kCallCheckCategorize;
  ip_match_r_ r;
  memset(&r, 0, sizeof r);
  if (tracing()) WriteLog(4, function, cts_msg::kOnIpdbTarget, call, address.get_original_url().c_str());
  // Stays in place when there is no IP matcher, so an enabled database without one ends in
  // KVT1_ERR_DBNOTREADY.
  int ret = URL_MATCH_NO_IMAGE;
  if (state.csmatch_ipdb) {
    /* The matcher's category-group rows follow the current version set. */
    std::shared_lock<std::shared_mutex> lock(fc_engine_catset_mutex());
    // The lock covers just this call. The matcher writes into the local record, so the conversion
    // and its tracing run after the release and do not hold up a change of the version set.
    ret = private_ip ? state.csmatch_ipdb->check_categorize_for_private_ip(address, ctgm_version, option1, option2, &r)
                     : state.csmatch_ipdb->check_categorize(address, ctgm_version, option1, option2, &r);
  }
  if (ret < 0) return fc_engine_match_result_code(ret, function, call);
  fc_engine_convert_categorize_ip(r, result, function);
  return 0;
}

}  // namespace

int fc_engine_check_categorize_ip(handle_t_ *handle, CUrlComponents &address, const char *ctgm_version, int option1,
                                  int option2, check_categorize_ip_result *result) {
  (void)handle;
  return check_categorize_ip("fc_engine_check_categorize_ip", false, address, ctgm_version, option1, option2, result);
}

// Takes the same path as fc_engine_check_categorize_ip with the private flag set. This function
// does not test whether the address really is private.
int fc_engine_check_categorize_ip_for_private_ip(handle_t_ *handle, CUrlComponents &address, const char *ctgm_version,
                                                 int option1, int option2, check_categorize_ip_result *result) {
  (void)handle;
  return check_categorize_ip("fc_engine_check_categorize_ip_for_private_ip", true, address, ctgm_version, option1,
                             option2, result);
}
