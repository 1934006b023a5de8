/*
 * Answers URL checks and categorise requests by walking the request's URL and its embedded URLs
 * and asking one source after another until one answers that URL. check_url3 goes from the
 * unsupported-URL check through the small database, the result cache and the main database to the
 * cloud; categorize puts an IP chain before a similar URL chain. Both turn each source's items
 * into one common form, fill in missing reputations and age ratings from the categories, and hand
 * the items to a host object. Errors end the request only when they concern the first URL in the
 * list.
 */
#include "cloud/hybrid_flow.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cloud/hybrid_lookup.h"
#include "common/log/trace_log.h"
#include "common/option_bits.h"
#include "database/cache_engine.h"
#include "database/cs_common.h"
#include "engines/cts_engine.h"
#include "kvt1.h"

namespace hybrid {

namespace {

const char kSkipUnmapped[] = "Skip to insert matching results , category unmapped [%d]";
const char kTooMany[] = "Failed to insert matching results in response";

// Bits of an item's flag word: which source answered, whether the URL was embedded, and whether
// reputation and age rating came from the source itself. F_URLDB and F_IPDB also serve as the type
// of a categorise item.
enum {
  F_CACHEDB = 0x2,
  F_LOCALDB = 0x4,
  F_CLOUDDB = 0x8,
  F_SMALLDB = 0x10,
  F_ITEM = 0x100,
  F_EMBEDDED_URL = 0x200,
  F_HASREPUTATION = 0x800,
  F_HASAGERATING = 0x1000,
  F_URLDB = 0x10000,
  F_IPDB = 0x20000,
};

int max3(int a, int b, int c) { return std::max(a, std::max(b, c)); }

// Fallback for an item without a reputation of its own: the highest value among its three
// categories. The arguments are mapped ids, not the raw categories of a source.
int max_reputation(handle_t_ *h, int a, int b, int c) {
  return max3(get_category_reputation(h, a), get_category_reputation(h, b), get_category_reputation(h, c));
}

int max_age_rating(handle_t_ *h, int a, int b, int c) {
  return max3(get_category_age_rating(h, a), get_category_age_rating(h, b), get_category_age_rating(h, c));
}

std::vector<CUrlComponents *> url_list(CUrlComponents &url, const char *fn) {
  std::vector<CUrlComponents *> list;
  url.get_embedded_url(list);
  WriteLog(4, fn, "url_list.size() = %d", static_cast<int>(list.size()));
  return list;
}

// A null handle counts as switched off, so both entry points can call this before they read
// anything else from the handle.
bool hybrid_off(const handle_t_ *h) { return !h || h->HYBRID_ENABLE[0] == '0'; }

// The result is itself a format string: the text [count] is printed literally and only the value
// is filled in. A prefix or name must therefore not contain a percent sign.
std::string field(const char *prefix, const char *name) { return std::string(prefix) + name + "[count] = %d"; }

/* A written field's trace line; its format is only built when level 4 is
 * traced, so the answer path allocates nothing for it otherwise. */
void log_field(const char *fn, const char *prefix, const char *name, int value) {
  if (trace_log_get_level() < 4) return;
  WriteLog(4, fn, field(prefix, name).c_str(), value);
}

}  // namespace

void take_check2(const check2_columns &c, check2_items *out) {
  // The count is held to 0..kMaxItems before the columns are read, so a negative count gives an
  // empty result and a larger one is cut off.
  out->count = std::max(0, std::min(c.count, kMaxItems));
  for (int j = 0; j < out->count; ++j) {
    check2_item &it = out->item[j];
    it.category = c.category[j];
    it.category_2nd = c.category_2nd[j];
    it.category_3rd = c.category_3rd[j];
    it.flag = c.flag[j];
    it.matched_index = c.matched_index[j];
    it.matched_length = c.matched_length[j];
    it.reputation = c.reputation[j];
    it.age_rating = c.age_rating[j];
    // The source column is optional; without it the items carry source 0, which adds no source bit
    // to a flag later.
    it.source = c.source ? c.source[j] : 0;
  }
}

bool is_cloud_check(const check2_item &item, const CUrlComponents &url) {
  return CloudMatching::is_cloud_check(item.category, item.flag, item.matched_index, item.matched_length, url);
}

/* ---- version-3 hybrid URL check ---- */

namespace {

// main and main_local_only are the same database and set the same source bit; they differ in the
// lowest category id that write_item accepts.
enum class source_t_ { unsupported, small, cache, main, main_local_only };

/* One item as the writer takes it, whatever the source. */
struct item_t_ {
  int category = 0, category_2nd = 0, category_3rd = 0;
  bool mapped = false; /* version-2 items hold ids already mapped */
  int reputation = 255, age_rating = 255;
  int flag_byte = 0;
  // Both pointers are borrowed from the result being walked in check_url3, so an item_t_ must not
  // outlive that result.
  const check3_result_item *unsupported = nullptr;
  const cache_check3_result_item *cached = nullptr;
};

/* The numbers an unsupported-URL or cache item shares with every item. */
template <class Item>
item_t_ numbers_of(const Item &it) {
  item_t_ x;
  x.category = it.category;
  x.category_2nd = it.category_2nd;
  x.category_3rd = it.category_3rd;
  x.reputation = it.reputation;
  x.age_rating = it.age_rating;
  return x;
}

// State shared by all steps of one check_url3 call. n is both the number of items written so far
// and the index of the next one, and it runs on across embedded URLs.
struct check3_run_t_ {
  const check3_params &p;
  check3_host &host;
  int option = 0;
  int variant = 0;
  bool extra = false;
  bool with_age = false;
  bool with_matching = false;
  int step_option = 0;
  int n = 0;
};

// Items of the small database, and of the main database in local-only mode, need an id of at least
// 1; from the other sources id 0 is accepted too.
int min_id(source_t_ s) { return s == source_t_::small || s == source_t_::main_local_only ? 1 : 0; }

// Two conventions for a missing value meet here. Unsupported-URL and cache items use 255, while
// database items mark a given value with both bits of 0x1100: 0x1150 is given and its low byte is
// 80, whereas 0x0050 or a plain 255 is not.
bool has_value(source_t_ s, int v) {
  if (s == source_t_::unsupported || s == source_t_::cache) return v != 255;
  return (v & 0x1100) == 0x1100;
}

int source_bit(source_t_ s) {
  switch (s) {
    case source_t_::small: return F_SMALLDB;
    case source_t_::cache: return F_CACHEDB;
    default: return F_LOCALDB;
  }
}

// Turns one item of any local source into a check3_item and puts it at index q.n. k is the
// caller's level counter for this URL; it moves only when an item is written, so skipped items
// leave no gap in the levels.
void write_item(check3_run_t_ &q, source_t_ s, const item_t_ &it, bool embedded, int &k) {
  handle_t_ *h = q.p.handle;
  const char *fn = q.p.flow_function;
  const char *pre = q.p.prefix;
  // Ids that are already mapped must not go through get_category_id again, which expects the
  // source's own numbering.
  const int id = it.mapped ? it.category : get_category_id(h, it.category);
  const int id2 = it.mapped ? it.category_2nd : get_category_id(h, it.category_2nd);
  const int id3 = it.mapped ? it.category_3rd : get_category_id(h, it.category_3rd);
  WriteLog(4, fn, "output category_id = %d from %d", id, it.category);
  WriteLog(4, fn, "output 2nd category_id = %d from %d", id2, it.category_2nd);
  WriteLog(4, fn, "output 3rd category_id = %d from %d", id3, it.category_3rd);
  // Only the first category decides whether the item is dropped; the second and third may be
  // unmapped.
  if (id < min_id(s)) {
    WriteLog(4, fn, kSkipUnmapped, it.category);
    return;
  }
  // A full answer drops the item but reports no error to the caller, so the request still succeeds
  // with the first kMaxItems items.
  if (q.n >= kMaxItems) {
    WriteLog(2, fn, kTooMany);
    return;
  }
  check3_item out;
  out.category = id;
  log_field(fn, pre, "category", id);
  if (q.p.quality) {
    out.with_quality = true;
    // Only unsupported-URL items carry these eight values. For the other sources the fields keep
    // the defaults of check3_item, though with_quality is still set.
    if (const check3_result_item *u = it.unsupported) {
      const int v[8] = {u->iab_t1_category,    u->iab_t2_category,  u->iab_t3_category,     u->iab_t4_category,
                        u->zol_content_rating, u->zol_non_standard, u->zol_illegal_content, u->zol_brand_safe};
      for (int i = 0; i < 4; ++i) {
        out.iab[i] = v[i];
        out.zol[i] = v[4 + i];
      }
    }
    static const char *const names[8] = {"iab_t1_category",     "iab_t2_category",    "iab_t3_category",
                                         "iab_t4_category",     "zol_content_rating", "zol_non_standard",
                                         "zol_illegal_content", "zol_brand_safe"};
    for (int i = 0; i < 8; ++i) log_field(fn, pre, names[i], i < 4 ? out.iab[i] : out.zol[i - 4]);
  }
  out.level = k++;
  log_field(fn, pre, "level", out.level);
  int flag = F_ITEM;
  if (has_value(s, it.reputation)) {
    // Database values still carry their marker bits, so the low byte is cut out: 0x1150 becomes
    // 0x50.
    out.reputation = it.reputation & 0xff;
    flag |= F_HASREPUTATION;
    WriteLog(4, fn, "reputation from db = %d", out.reputation);
  } else {
    out.reputation = max_reputation(h, id, id2, id3);
    WriteLog(4, fn, "reputation from category = %d from %d", out.reputation, id);
  }
  log_field(fn, pre, "reputation", out.reputation);
  out.category_2nd = id2;
  out.category_3rd = id3;
  log_field(fn, pre, q.p.second_name, id2);
  log_field(fn, pre, q.p.third_name, id3);
  if (q.with_age) {
    out.with_age = true;
    if (has_value(s, it.age_rating)) {
      out.age_rating = it.age_rating & 0xff;
      // The flag is narrower than the condition for writing the rating: variant 3 without extra
      // data gets an age rating but not this bit.
      if (q.extra || q.variant == 1) flag |= F_HASAGERATING;
      WriteLog(4, fn, "age_rating from db = %d", out.age_rating);
    } else {
      out.age_rating = max_age_rating(h, id, id2, id3);
      WriteLog(4, fn, "age_rating from category = %d from %d", out.age_rating, id);
    }
    log_field(fn, pre, "age_rating", out.age_rating);
  }
  if (embedded) flag |= F_EMBEDDED_URL;
  flag |= source_bit(s);
  // An unsupported-URL item's own flag bits are added to the computed ones, not put in their
  // place.
  if (s == source_t_::unsupported) flag |= it.flag_byte;
  out.flag = flag;
  if (s == source_t_::cache && q.with_matching && it.cached) {
    const cache_check3_result_item &c = *it.cached;
    out.with_matching = true;
    out.hasmoreflag = c.flag;
    // Lengths are limited to 0..255: 300 becomes 255 and -1 becomes 0.
    out.matched_domain_length = std::min(std::max(0, c.matched_domain_length), 255);
    out.matched_path_length = std::min(std::max(0, c.matched_path_length), 255);
    out.matched_domain = c.matched_domain;
    out.matched_path = c.matched_path;
  }
  // The item goes to the current index before the count moves on, so the host sees indexes 0, 1, 2
  // without gaps.
  q.host.put(q.n, out);
  ++q.n;
}

// Passes a database item to write_item with mapped set, since its ids were mapped by the look-up.
// Its reputation and age rating go along with their marker bits, which has_value still needs.
void write_check2(check3_run_t_ &q, source_t_ s, const check2_item &c, bool embedded, int &k) {
  item_t_ it;
  it.category = c.category;
  it.category_2nd = c.category_2nd;
  it.category_3rd = c.category_3rd;
  it.mapped = true;
  it.reputation = c.reputation;
  it.age_rating = c.age_rating;
  write_item(q, s, it, embedded, k);
}

/* The cloud step of one URL: its accepted items at the running count. */
int check_cloud(check3_run_t_ &q, CUrlComponents &u, int i) {
  handle_t_ *h = q.p.handle;
  const char *fn = q.p.cloud_function;
  const char *pre = q.p.prefix;
  const bool lines = q.p.cloud_item_lines;
  CloudMatching::cloud_url_request req;
  // Extra values are requested when every bit of KVT1_OPT_EXTRA_VALUES is set or the variant is
  // odd; otherwise only the multi-category bits are passed on.
  req.extra = (q.step_option & KVT1_OPT_EXTRA_VALUES) == KVT1_OPT_EXTRA_VALUES || (q.variant & 1);
  req.option_value = req.extra ? KVT1_OPT_EXTRA_VALUES : (q.step_option & KVT1_OPT_MULTI_CATEGORY);
  // The look-up is told how much room is left: with 3 items already written it gets kMaxItems - 3.
  req.slots = kMaxItems - q.n;
  req.function = fn;
  req.reconnect_failure = q.p.reconnect_failure;
  std::vector<CloudMatching::cloud_url_item> items;
  const int r = CloudMatching::cloud_url_lookup(u, req, &items);
  // The result is kept until after the loop, so items that came along with an error are still
  // written. The caller decides whether the error ends the request.
  int k = 0;
  for (const CloudMatching::cloud_url_item &c : items) {
    if (q.n >= kMaxItems) break;
    check3_item out;
    out.category = c.category;
    out.category_2nd = c.category_2nd;
    out.category_3rd = c.category_3rd;
    int flag = F_ITEM | F_CLOUDDB;
    if (i > 0) flag |= F_EMBEDDED_URL;
    // Cloud items use 255 for a missing value, unlike database items with their 0x1100 marker, so
    // they are not passed through write_item. Their ids are used as they come, without mapping.
    if (c.reputation == 255) {
      out.reputation = max_reputation(h, c.category, c.category_2nd, c.category_3rd);
      WriteLog(4, fn, "reputation from category = %d from %d", out.reputation, c.category);
    } else {
      out.reputation = c.reputation;
      flag |= F_HASREPUTATION;
      WriteLog(4, fn, "reputation from db = %d", c.reputation);
    }
    if (req.extra) {
      out.with_age = true;
      if (c.age_rating == 255) {
        out.age_rating = max_age_rating(h, c.category, c.category_2nd, c.category_3rd);
        WriteLog(4, fn, "age_rating from category = %d from %d", out.age_rating, c.category);
      } else {
        out.age_rating = c.age_rating;
        if (q.variant == 1 || (q.step_option & KVT1_OPT_EXTRA_VALUES) == KVT1_OPT_EXTRA_VALUES) flag |= F_HASAGERATING;
        WriteLog(4, fn, "age_rating from db = %d", c.age_rating);
      }
    }
    out.flag = flag;
    // The cloud fills in no quality values; the flag only tells the host to output these fields
    // with their defaults.
    out.with_quality = q.p.quality;
    out.level = k++;
    if (lines) {
      log_field(fn, pre, "category", out.category);
      log_field(fn, pre, "level", out.level);
      log_field(fn, pre, "reputation", out.reputation);
      if (out.with_age) log_field(fn, pre, "age_rating", out.age_rating);
      log_field(fn, pre, "category_2nd", out.category_2nd);
      log_field(fn, pre, "category_3rd", out.category_3rd);
    }
    q.host.put(q.n, out);
    ++q.n;
  }
  return r;
}

}  // namespace

// Checks each URL in the list against the sources in turn; a source that returns items ends that
// URL's turn, even if write_item drops them all. Returns KVT1_ERR_NOTIMPL when hybrid access is
// off and the source's error when the first URL fails.
int check_url3(const check3_params &p, check3_host &host, CUrlComponents &url, int option, int variant) {
  handle_t_ *h = p.handle;
  const char *fn = p.flow_function;
  if (hybrid_off(h)) return KVT1_ERR_NOTIMPL;
  std::vector<CUrlComponents *> list = url_list(url, fn);

  check3_run_t_ q{p, host};
  q.option = option;
  q.variant = variant;
  // Cloud-only wins when both modes are requested. Local-only needs every bit of its option, so a
  // partial match does not switch it on.
  const bool cloud_only = (option & KVT1_OPT_HYBRID_CLOUD_ONLY) != 0;
  const bool local_only = !cloud_only && (option & KVT1_OPT_HYBRID_LOCAL_ONLY) == KVT1_OPT_HYBRID_LOCAL_ONLY;
  q.extra = (option & KVT1_OPT_EXTRA_DATA) != 0;
  // Two option words are derived from the caller's: step_option goes to the cache and the cloud
  // step, db_option to the database look-ups.
  q.step_option = option | KVT1_OPT_HYBRID_CHECK | KVT1_OPT_CHECK3_LONGEST_MATCHING;
  const int db_option =
      (q.extra || (variant & 1)) ? KVT1_OPT_HYBRID_CHECK_EXTRA | KVT1_OPT_DOMAIN_ONLY : KVT1_OPT_HYBRID_CHECK;
  q.with_age = q.extra || (variant & 1);
  q.with_matching = q.extra || (variant & 2);
  const std::string request_text = url.get_original_url();

  for (size_t pos = 0; pos < list.size(); ++pos) {
    CUrlComponents &u = *list[pos];
    const int i = static_cast<int>(pos);
    const bool embedded = i > 0;
    const char *text = u.get_original_url().c_str();
    // Before each URL the host learns how many items earlier URLs left, which is where this URL's
    // items begin.
    host.begin_turn(q.n);

    check3_result unsupported;
    int r = fc_engine_check_url3_unsupported_url_only(h, u.matching_url().c_str(), 0, &unsupported, u);
    // A failure on the first URL returns without reaching set_count. On an embedded URL the error
    // is passed over and the next source is tried.
    if (r != 0 && !embedded) return r;
    if (r == 0 && !unsupported.items.empty()) {
      int k = 0;
      // Walked from the back, so the last item of the result is written first and gets level 0.
      // The cache result is handled the same way, while database items keep their order.
      for (auto it = unsupported.items.rbegin(); it != unsupported.items.rend(); ++it) {
        item_t_ x = numbers_of(*it);
        x.flag_byte = it->flag;
        x.unsupported = &*it;
        write_item(q, source_t_::unsupported, x, embedded, k);
      }
      continue;
    }

    // The unsupported-URL check above also runs in cloud-only mode; this branch skips the small
    // database, the cache and the main database.
    if (cloud_only) {
      WriteLog(4, fn, "searching clouddb only. url_list[%d] = %s", i, text);
      r = check_cloud(q, u, i);
      if (r != 0 && !embedded) return r;
      continue;
    }

    WriteLog(4, fn, "searching smalldb. url_list[%d] = %s", i, text);
    check2_items small;
    r = host.check2(u, db_option, 2, request_text, &small);
    // A small database that is not ready is no error, even for the first URL: the search just
    // moves on to the cache.
    if (r != 0 && r != KVT1_ERR_DBNOTREADY && !embedded) return r;
    if (r == 0 && small.count > 0) {
      int k = 0;
      for (int j = 0; j < small.count && j < kMaxItems; ++j)
        write_check2(q, source_t_::small, small.item[j], embedded, k);
      continue;
    }

    WriteLog(4, fn, "searching cachedb. url_list[%d] = %s", i, text);
    cache_check3_result cached;
    r = cache_engine_check_url3(h, u, q.step_option, &cached);
    if (r != 0 && !embedded) return r;
    if (r == 0 && !cached.empty()) {
      int k = 0;
      for (auto it = cached.rbegin(); it != cached.rend(); ++it) {
        item_t_ x = numbers_of(*it);
        x.cached = &*it;
        write_item(q, source_t_::cache, x, embedded, k);
      }
      continue;
    }

    WriteLog(4, fn, "Category not found on smalldb and cachedb, then searching local db. url_list[%d] = %s", i, text);
    check2_items main;
    r = host.check2(u, db_option, 1, u.get_original_url(), &main);
    if (r != 0) {
      if (!embedded) return r;
      // A failed look-up for an embedded URL is treated as empty, which sends that URL on to the
      // cloud step unless local-only mode is on.
      main.count = 0;
    }
    if (main.count != 0) {
      int k = 0;
      // One cloud request per URL: every too-coarse item is replaced by
      // the same answer, written once.
      bool asked = false;
      for (int j = 0; j < main.count && j < kMaxItems; ++j) {
        // In local-only mode too-coarse items are kept, since no cloud may be asked, but
        // write_item then requires an id of at least 1.
        if (local_only) {
          write_check2(q, source_t_::main_local_only, main.item[j], embedded, k);
        } else if (is_cloud_check(main.item[j], u)) {
          // For main items coarse, fine, coarse, the first brings in the cloud answer, the second
          // is written as it is and the third is skipped.
          if (asked) continue;
          asked = true;
          WriteLog(4, fn, "Couldn't use local db result, so need to check cloud db. url_list[%d] = %s", i, text);
          r = check_cloud(q, u, i);
          if (r != 0 && !embedded) return r;
        } else {
          write_check2(q, source_t_::main, main.item[j], embedded, k);
        }
      }
    } else if (q.n < kMaxItems) {
      if (local_only) {
        WriteLog(4, fn, "Skip to hybrid access. api option = [0x%x]", q.step_option);
      } else {
        WriteLog(4, fn, "Category not found on local db, then searching cloud db. url_list[%d] = %s", i, text);
        r = check_cloud(q, u, i);
        if (r != 0 && !embedded) return r;
      }
    }
  }
  WriteLog(4, fn, "Response category count = %d", q.n);
  // The final count is given to the host only after every URL is done, so it is set on success
  // alone.
  host.set_count(q.n);
  return 0;
}

/* ---- hybrid categorise ---- */

namespace {

struct ids_t_ {
  int id, id2, id3;
};

// Builds the items that come from the pre-check, the caches and the databases for one categorize
// call. It keeps no count of its own but asks the host, because items written through
// categorize_items go to the same host.
struct categorize_run_t_ {
  const categorize_params &p;
  categorize_host &host;

  // The name affects only the trace lines; a caller's writer_function replaces the built-in one.
  const char *writer(const char *own) const { return p.writer_function ? p.writer_function : own; }

  /* mapped: the ids come from a version-2 look-up, which mapped them. */
  ids_t_ map_ids(const char *fn, int c1, int c2, int c3, bool mapped) const {
    handle_t_ *h = p.handle;
    ids_t_ m =
        mapped ? ids_t_{c1, c2, c3} : ids_t_{get_category_id(h, c1), get_category_id(h, c2), get_category_id(h, c3)};
    WriteLog(4, fn, "output category_id = %d from %d", m.id, c1);
    WriteLog(4, fn, "output category_2nd_id = %d from %d", m.id2, c2);
    WriteLog(4, fn, "output category_3rd_id = %d from %d", m.id3, c3);
    return m;
  }

  // Decides before any building whether an item can be written. keep is the caller's id test,
  // whose lower bound differs by source; category is only used in the trace line.
  bool slot(const char *fn, bool keep, int category) {
    if (!keep) {
      WriteLog(4, fn, kSkipUnmapped, category);
      return false;
    }
    if (host.count() >= kMaxItems) {
      WriteLog(2, fn, kTooMany);
      return false;
    }
    return true;
  }

  // Adds bits to out.flag, so callers must assign the flag before this call or the bits are lost.
  // Here 255 means missing; marked database values are handled in check2_result.
  void values(categorize_item &out, const ids_t_ &m, int reputation, int age) const {
    handle_t_ *h = p.handle;
    if (reputation != 255) {
      out.reputation = reputation & 0xff;
      out.flag |= F_HASREPUTATION;
    } else {
      out.reputation = max_reputation(h, m.id, m.id2, m.id3);
    }
    if (age != 255) {
      out.age_rating = age & 0xff;
      out.flag |= F_HASAGERATING;
    } else {
      out.age_rating = max_age_rating(h, m.id, m.id2, m.id3);
    }
  }

  /* Each group entry counts how many of the item's categories are in it. */
  void url_groups(categorize_item &out, const ids_t_ &m, const char *version, const char *fn) const {
    handle_t_ *h = p.handle;
    int count = 0;
    fc_engine_get_category_group_count(h, 0, version, count);
    out.category_group_count = count;
    for (int id : {m.id, m.id2, m.id3}) {
      MapInfo g;
      // A category whose group look-up fails is left out of the counts, and the item is still
      // written.
      if (fc_engine_get_category_group_map(h, 0, version, id, g) != 0) continue;
      // Group values 1..16 map to indexes 0..15. If the three ids give groups 3, 3 and 7,
      // category_group[2] becomes 2 and category_group[6] becomes 1.
      if (g.value >= 1 && g.value <= 16) out.category_group[g.value - 1] += 1;
    }
    for (int g = 0; g < 16; ++g)
      if (out.category_group[g])
        WriteLog(4, fn, (std::string(p.prefix) + "category_group[count][%d] = %d").c_str(), g, out.category_group[g]);
    out.volume_index = 1;
  }

  // Last step of each item built here: it traces the fields and hands the item to the host, so
  // everything must be filled in by now.
  void finish(categorize_item &out, const char *fn) {
    const char *pre = p.prefix;
    log_field(fn, pre, "category", out.category);
    log_field(fn, pre, "category_2nd", out.category_2nd);
    log_field(fn, pre, "category_3rd", out.category_3rd);
    log_field(fn, pre, "flag", out.flag);
    log_field(fn, pre, "reputation", out.reputation);
    log_field(fn, pre, "age_rating", out.age_rating);
    if (out.with_texts) {
      WriteLog(4, fn, (std::string(pre) + "country_code[count] = %s").c_str(), out.country_code.c_str());
      WriteLog(4, fn, (std::string(pre) + "location_string[count] = %s").c_str(), out.location_string.c_str());
    }
    log_field(fn, pre, "volume_index", out.volume_index);
    host.put(out);
  }

  /* A URL item of the pre-check (LOCALDB), the small database or the URL
   * result cache (CACHEDB). */
  void url_item(bool embedded, int c1, int c2, int c3, bool mapped, int flag_byte, int reputation, int age, int source,
                const cache_check3_result_item *cached) {
    // A non-null cached selects the trace name and, when p.cache_matched is set, also the matching
    // fields; other sources pass null.
    const char *fn = writer(cached ? "set_result_matched_url" : "set_result_url");
    const ids_t_ m = map_ids(fn, c1, c2, c3, mapped);
    // Id 0 is accepted here, unlike in check2_result, which needs an id above 0.
    if (!slot(fn, m.id >= 0, c1)) return;
    categorize_item out;
    out.type = F_URLDB;
    out.category = m.id;
    out.category_2nd = m.id2;
    out.category_3rd = m.id3;
    // 0x10100 is F_URLDB with F_ITEM; the caller supplies the source bit.
    out.flag = flag_byte | source | 0x10100;
    if (embedded) out.flag |= F_EMBEDDED_URL;
    values(out, m, reputation, age);
    url_groups(out, m, nullptr, fn);
    if (cached && p.cache_matched) {
      // Both lengths are brought into 0..255 before they are used on the matched texts.
      const int dl = std::min(std::max(0, cached->matched_domain_length), 255);
      const int pl = std::min(std::max(0, cached->matched_path_length), 255);
      out.with_matching = true;
      out.hasmoreflag = cached->flag;
      out.matched_domain.assign(cached->matched_domain, static_cast<size_t>(dl));
      out.matched_path.assign(cached->matched_path, static_cast<size_t>(pl));
      const std::string pre = p.prefix;
      WriteLog(4, fn, (pre + "hasmoreflag[count] = 0x%02x").c_str(), cached->flag);
      WriteLog(4, fn, (pre + "matched_domain_length[count] = %d").c_str(), dl);
      WriteLog(4, fn, (pre + "matched_domain[count] = %s").c_str(), out.matched_domain.c_str());
      WriteLog(4, fn, (pre + "matched_path_length[count] = %d").c_str(), pl);
      WriteLog(4, fn, (pre + "matched_path[count] = %s").c_str(), out.matched_path.c_str());
    }
    finish(out, fn);
  }

  // Writes the items of the IP result cache from last to first. Their raw categories still need
  // mapping, and an item that gets no slot is skipped without ending the loop.
  void ip_cache_items(bool embedded, const cache_categorize_result_ip &r) {
    const char *fn = writer("set_result_ip");
    for (auto it = r.rbegin(); it != r.rend(); ++it) {
      const ids_t_ m = map_ids(fn, it->category, it->category_2nd, it->category_3rd, false);
      if (!slot(fn, m.id >= 0, it->category)) continue;
      categorize_item out;
      out.type = F_IPDB;
      out.category = m.id;
      out.category_2nd = m.id2;
      out.category_3rd = m.id3;
      // 0x20102 combines F_IPDB, F_ITEM and F_CACHEDB, added to the flag bits stored with the
      // item.
      out.flag = it->flag | 0x20102;
      if (embedded) out.flag |= F_EMBEDDED_URL;
      values(out, m, it->reputation, it->age_rating);
      out.with_texts = true;
      out.country_code = it->country_code.substr(0, 255);
      out.location_string = it->location_string.substr(0, 255);
      // Groups are copied as the cache holds them instead of being counted by url_groups, and
      // groups_counted is cleared to say so. The limit of 16 is the size url_groups also works
      // with.
      const int groups = std::max(0, std::min(it->category_group_count, 16));
      out.category_group_count = groups;
      out.groups_counted = false;
      for (int g = 0; g < groups; ++g) {
        out.category_group[g] = it->category_group[g];
        WriteLog(4, fn, (std::string(p.prefix) + "category_group[count][%d] = %d").c_str(), g, it->category_group[g]);
      }
      out.volume_index = it->volume_index;
      finish(out, fn);
    }
  }

  /* A database item of a single-URL look-up: the reputation and age
   * rating are taken only where the look-up marked them as given. */
  void check2_result(const check2_item &c, bool embedded) {
    const char *fn = writer("set_result");
    const ids_t_ m{c.category, c.category_2nd, c.category_3rd};
    if (!slot(fn, m.id > 0, c.category)) return;
    handle_t_ *h = p.handle;
    categorize_item out;
    out.type = F_URLDB;
    out.category = m.id;
    out.category_2nd = m.id2;
    out.category_3rd = m.id3;
    // The source bit comes from the item, as filled in by take_check2 or the host, since user and
    // main items both pass through here.
    out.flag = c.source | F_ITEM;
    if (embedded) out.flag |= F_EMBEDDED_URL;
    // Both marker bits must be set: 0x1123 gives reputation 35, while 0x0123 has only one of them
    // and falls back to the categories.
    if ((c.reputation & 0x1100) == 0x1100) {
      out.reputation = c.reputation & 0xff;
      out.flag |= F_HASREPUTATION;
    } else {
      out.reputation = max_reputation(h, m.id, m.id2, m.id3);
    }
    if ((c.age_rating & 0x1100) == 0x1100) {
      out.age_rating = c.age_rating & 0xff;
      out.flag |= F_HASAGERATING;
    } else {
      out.age_rating = max_age_rating(h, m.id, m.id2, m.id3);
    }
    url_groups(out, m, p.version, fn);
    finish(out, fn);
  }
};

}  // namespace

// For each URL in IP form the IP steps run first; an address they don't answer goes on to the URL
// steps like any other URL. Items reach the host as they are found, so those of earlier URLs are
// already there if a later step returns an error.
int categorize(const categorize_params &p, categorize_host &host, CUrlComponents &url, int option1, int option2) {
  handle_t_ *h = p.handle;
  const char *fn = p.flow_function;
  if (hybrid_off(h)) return KVT1_ERR_NOTIMPL;
  std::vector<CUrlComponents *> list = url_list(url, fn);
  // A database is searched only if the handle enables it with exactly "1" and the caller also asks
  // for it in option2.
  const bool search_urldb = strcmp(h->URLDB_ENABLE, "1") == 0 && (option2 & KVT1_OPT_CATEGORIZE_URLDB);
  const bool search_ipdb = strcmp(h->IPDB_ENABLE, "1") == 0 && (option2 & KVT1_OPT_CATEGORIZE_IPDB);
  bool local_url = false, local_ip = false, cloud_url = false, cloud_ip = false;
  bool search_localdb = false, search_clouddb = false;
  constexpr int kLocalOnly = KVT1_OPT_CATEGORIZE_HYBRID | KVT1_OPT_HYBRID_LOCAL_ONLY;
  constexpr int kCloudOnly = KVT1_OPT_CATEGORIZE_HYBRID | KVT1_OPT_HYBRID_CLOUD_ONLY;
  // Local-only is tested first and so wins when both modes are fully set, the reverse of
  // check_url3. Without the hybrid bit no search is switched on and the call returns 0 with no
  // items.
  const bool local_only = (option1 & kLocalOnly) == kLocalOnly;
  if (local_only) {
    local_url = search_urldb;
    local_ip = search_ipdb;
    search_localdb = true;
  } else if ((option1 & kCloudOnly) == kCloudOnly) {
    cloud_url = search_urldb;
    cloud_ip = search_ipdb;
    search_clouddb = true;
  } else if (option1 & KVT1_OPT_CATEGORIZE_HYBRID) {
    local_url = cloud_url = search_urldb;
    local_ip = cloud_ip = search_ipdb;
    search_localdb = search_clouddb = true;
  }
  WriteLog(4, fn, "search_clouddb = %d", search_clouddb ? 1 : 0);
  WriteLog(4, fn, "search_localdb = %d", search_localdb ? 1 : 0);
  WriteLog(4, fn, "search_urldb = %d", search_urldb ? 1 : 0);
  WriteLog(4, fn, "search_ipdb = %d", search_ipdb ? 1 : 0);
  if (list.empty()) return 0;

  // Settings for the shared writers in categorize_items, filled once and used for private,
  // database and cloud IP results and for cloud URL results. Everything else goes through run.
  categorize_items::writer_t shared;
  shared.handle = h;
  shared.out = &host;
  shared.version = p.version;
  shared.function = p.writer_function ? p.writer_function : "set_result";
  shared.prefix = p.writer_prefix;
  shared.cloud_ip_keeps_local = p.cloud_ip_keeps_local;
  categorize_run_t_ run{p, host};
  using categorize_items::ip_form_t;
  const char *version = p.version;
  const int db_option = (option1 & KVT1_OPT_CATEGORIZE_HYBRID) ? KVT1_OPT_HYBRID_CHECK_EXTRA | KVT1_OPT_DOMAIN_ONLY
                                                               : KVT1_OPT_EXTRA_VALUES | KVT1_OPT_DOMAIN_ONLY;
  // The pre-check and the URL cache take the converted option word, while the IP steps and the
  // cloud get option1 unchanged.
  const int cache_option = CCsCommon::convert_option(option1);

  for (size_t pos = 0; pos < list.size(); ++pos) {
    CUrlComponents &u = *list[pos];
    const bool embedded = pos > 0;
    // A failure on the request's URL ends the request; on an embedded URL
    // the step's result is used as far as it goes.
    auto failed = [&](int r) { return r != 0 && !embedded; };

    if (u.is_ipv4format() || u.is_ipv6format()) {
      // Private addresses come first, so that one of them is answered without touching the cache,
      // the IP database or the cloud.
      if (local_ip) {
        check_categorize_ip_result priv;
        int r = fc_engine_check_categorize_ip_for_private_ip(h, u, version, option1, option2, &priv);
        if (failed(r)) return r;
        if (!priv.items.empty()) {
          categorize_items::set_result_ip(shared, embedded, priv, ip_form_t::private_ip);
          continue;
        }
        cache_categorize_result_ip cached;
        r = cache_engine_ipdb_check_categorize(h, u, option1, &cached);
        if (failed(r)) return r;
        if (!cached.empty()) {
          run.ip_cache_items(embedded, cached);
          continue;
        }
        check_categorize_ip_result ip;
        r = fc_engine_check_categorize_ip(h, u, version, option1, option2, &ip);
        if (failed(r)) return r;
        if (!ip.items.empty()) {
          categorize_items::set_result_ip(shared, embedded, ip, ip_form_t::local);
          continue;
        }
      }
      if (cloud_ip) {
        // The cloud IP request carries the local category group version as text; it starts at 0,
        // which is sent as "0" if the call leaves it alone.
        long group_version = 0;
        fc_engine_get_category_group_version(h, 0, group_version);
        check_categorize_ip_result ip;
        const int r = do_check_cloud(u, option1, option2, std::to_string(group_version).c_str(), &ip);
        if (failed(r)) return r;
        if (!ip.items.empty()) {
          categorize_items::set_result_ip(shared, embedded, ip, ip_form_t::cloud);
          continue;
        }
      }
    }

    // One cloud request per URL: the too-coarse items of the main
    // database and the whole-URL step share its answer.
    bool asked_cloud = false;
    if (local_url) {
      check3_result pre;
      int r = fc_engine_check_url3_unsupported_url_only(h, u.matching_url().c_str(), cache_option, &pre, u);
      if (failed(r)) return r;
      if (!pre.items.empty()) {
        for (auto it = pre.items.rbegin(); it != pre.items.rend(); ++it)
          run.url_item(embedded, it->category, it->category_2nd, it->category_3rd, false, it->flag, it->reputation,
                       it->age_rating, F_LOCALDB, nullptr);
        continue;
      }
      const std::string given = u.get_original_url();
      check2_items small;
      r = host.check2_url(u, db_option, 2, given, &small);
      // As in check_url3, a small database that is not ready does not end the request.
      if (r != 0 && r != KVT1_ERR_DBNOTREADY && !embedded) return r;
      if (small.count > 0) {
        for (int j = 0; j < small.count && j < kMaxItems; ++j) {
          const check2_item &c = small.item[j];
          run.url_item(embedded, c.category, c.category_2nd, c.category_3rd, true, 0, c.reputation, c.age_rating,
                       p.small_source, nullptr);
        }
        continue;
      }
      cache_check3_result cached;
      r = cache_engine_check_url3(h, u, cache_option, &cached);
      if (failed(r)) return r;
      if (!cached.empty()) {
        for (auto it = cached.rbegin(); it != cached.rend(); ++it)
          run.url_item(embedded, it->category, it->category_2nd, it->category_3rd, false, it->flag, it->reputation,
                       it->age_rating, F_CACHEDB, &*it);
        continue;
      }
      // User and main results are both fetched before anything is written, so an error in either
      // on the first URL comes before this URL's database items.
      check2_items user;
      r = host.check2_user(u, db_option, given, &user);
      if (failed(r)) return r;
      if (r != 0) user.count = 0;
      check2_items main;
      r = host.check2_url(u, db_option, 1, given, &main);
      if (failed(r)) return r;
      if (r != 0) main.count = 0;

      bool answered = false;
      // Writes one user or main item and notes that the URL has an answer. answered is set even
      // when the host is full and the item is dropped, so a full answer does not lead to a cloud
      // request. Items with category 0 or less don't count.
      auto write_local = [&](const check2_item &c) {
        WriteLog(4, fn, "output category_id = %d from %d", c.category, c.category);
        if (c.category > 0) {
          run.check2_result(c, embedded);
          answered = true;
        } else {
          WriteLog(4, fn, kSkipUnmapped, c.category);
        }
      };
      for (int k = 0; k < main.count && k < kMaxItems; ++k) {
        // A too-coarse main item is replaced, not supplemented: it is not written even when the
        // cloud returns nothing for the URL.
        if (!local_only && is_cloud_check(main.item[k], u)) {
          if (asked_cloud) continue;
          asked_cloud = true;
          check_categorize_url_result cloud;
          r = do_check_cloud(u, option1, option2, &cloud);
          if (failed(r)) return r;
          if (!cloud.items.empty()) {
            categorize_items::set_result_url(shared, embedded, cloud, F_CLOUDDB);
            answered = true;
          }
          continue;
        }
        write_local(main.item[k]);
      }
      // User items follow the main items and are not tested for coarseness, so they do not cause a
      // cloud request in this loop.
      for (int k = 0; k < user.count && k < kMaxItems; ++k) write_local(user.item[k]);
      if (answered) continue;
    }
    // Reached when no local step answered. If a coarse item already led to an empty cloud answer,
    // asked_cloud keeps the same question from being sent twice.
    if (cloud_url && !asked_cloud) {
      check_categorize_url_result cloud;
      const int r = do_check_cloud(u, option1, option2, &cloud);
      if (failed(r)) return r;
      if (!cloud.items.empty()) categorize_items::set_result_url(shared, embedded, cloud, F_CLOUDDB);
    }
  }
  return 0;
}

}  // namespace hybrid
