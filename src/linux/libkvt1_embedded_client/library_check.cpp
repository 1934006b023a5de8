/* In-process URL checks (version 2, version 3, IAB) and the category
 * mapping operations. Results go straight into the caller's record; each
 * look-up runs inside the reader gate; a telemetry record follows only a
 * successful call. */
#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "cloud/hybrid_flow.h"
#include "common/log/trace_log.h"
#include "common/option_bits.h"
#include "common/url_components.h"
#include "engines/category_mapping.h"
#include "engines/check_walk.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_check.h"
#include "engines/sc_engine.h"
#include "kvt1.h"
#include "src/linux/libkvt1_embedded_client/library_check.h"
#include "src/linux/libkvt1_embedded_client/pt3_impl.h"
#include "telemetry/telemetry_log.h"
#include "telemetry/telemetry_records.h"

namespace {

// Bounds the item slots that do_check_iab3 fills in the caller's record.
constexpr int kMaxItems = check_walk::kMaxItems;
constexpr const char *kInsertFailed = "Failed to insert matching results in response";

// Level 4 is the level of the trace lines in parse, so a caller can skip building their arguments
// when they would not be logged.
bool tracing() { return trace_log_get_level() >= 4; }

// Demands every bit of a mask, unlike a plain non-zero test: option 0x5 has all of 0x4 but not all
// of 0x6, as only 0x4 of that is set.
bool has_all(int option, int bits) { return (option & bits) == bits; }

// A compile-time choice, so that code touching reputation and age_rating is not instantiated for a
// record type without those fields.
template <typename Rec>
constexpr bool kExtraRecord = std::is_same<Rec, category_result2_extra_s>::value;

/* The library's version-2 walk: the second and third categories mapped
 * only where written (as 0 without multi-category), values only into the
 * extra record, the user step's values with extra values. */
template <typename Rec>
check_walk::check2_settings check2_settings(handle_t_ *h) {
  check_walk::check2_settings s;
  s.handle = h;
  s.function = "do_check_url2";
  s.zero_2nd = true;
  s.values = kExtraRecord<Rec>;
  s.single_user_values = true;
  return s;
}

// Writes each item at the index the walk gives. The record and the optional sources array belong
// to the caller; one sink stands for one step, so its items share the same source value.
template <typename Rec>
class check2_record_sink : public check_walk::check2_sink {
 public:
  explicit check2_record_sink(Rec *rec, int *sources = nullptr, int source = 0)
      : rec_(rec), sources_(sources), source_(source) {}

  void put(int n, const check_walk::check2_item &it) override {
    rec_->category[n] = it.category;
    // A key too long for the slot is cut and still ends in a zero.
    snprintf(rec_->matched_url[n], sizeof rec_->matched_url[n], "%s", it.matched_key);
    rec_->flag[n] = static_cast<unsigned char>(it.flag);
    rec_->matched_index[n] = it.matched_index;
    rec_->matched_length[n] = it.matched_length;
    // Elements not written here or in the values block below keep their old contents. The hybrid
    // steps therefore start from a zeroed record; check2_call passes the caller's record on as it
    // is.
    if (it.with_2nd) {
      rec_->category_secondary[n] = it.category_2nd;
      rec_->category_security[n] = it.category_3rd;
    }
    if constexpr (kExtraRecord<Rec>) {
      if (it.with_values) {
        rec_->reputation[n] = it.reputation;
        rec_->age_rating[n] = it.age_rating;
      }
    }
    if (sources_) sources_[n] = source_;
  }

  // The count arrives apart from the items, so storing an item does not by itself make it visible
  // to a reader of the record.
  void set_count(int n) override { rec_->count = n; }

 private:
  Rec *rec_;
  int *sources_;
  int source_;
};

/* Version 3: the second and third categories as 0 where not written, the
 * matched fields emptied (only the hybrid check fills them), the age
 * rating only into the age-rating record and only with extra values. */
template <typename Rec>
class check3_record_sink : public check_walk::check3_sink {
 public:
  static constexpr bool kAge = std::is_same<Rec, category_result3_with_age_rating_s>::value;

  // The option is reduced once to a flag. All bits of the extra-values mask must be set; a part of
  // them does not enable the age rating.
  check3_record_sink(Rec *rec, int option) : rec_(rec), extra_(has_all(option, KVT1_OPT_EXTRA_VALUES)) {}

  void put(int n, const check_walk::check3_item &it) override {
    rec_->category[n] = it.category;
    rec_->level[n] = it.level;
    rec_->reputation[n] = it.reputation;
    rec_->flag[n] = it.flag;
    rec_->category_secondary[n] = it.with_2nd ? it.category_2nd : 0;
    rec_->category_security[n] = it.with_2nd ? it.category_3rd : 0;
    if constexpr (kAge) {
      // When this is skipped the age rating slot keeps what the caller's record held; it is not
      // set to 0.
      if (extra_ && it.with_age) rec_->age_rating[n] = it.age_rating;
    }
    // These fields are cleared for each stored item, so a record reused by the caller does not
    // show the matched domain or path of an earlier call.
    rec_->hasmoreflag[n] = 0;
    rec_->matched_domain_length[n] = 0;
    rec_->matched_domain[n][0] = '\0';
    rec_->matched_path_length[n] = 0;
    rec_->matched_path[n][0] = '\0';
  }

  void set_count(int n) override { rec_->count = n; }

 private:
  Rec *rec_;
  bool extra_;
};

}  // namespace

/* ---- version 2 ---- */

template <typename Rec>
int do_check_url2(handle_t_ *h, CUrlComponents &url, int option, Rec *rec, bool use_embedded, const char *url_text,
                  int databases) {
  // A null url_text stands for the URL's own original text. The local string keeps the pointer
  // given to the walk valid until the walk returns.
  const std::string text = url_text ? std::string(url_text) : url.get_original_url();
  check2_record_sink<Rec> out(rec);
  return check_walk::check2(check2_settings<Rec>(h), out, url, option, use_embedded, text.c_str(), databases);
}

// The template body is in this source file, so other files can link only to the record types
// instantiated here. A new record type needs its own line.
template int do_check_url2(handle_t_ *, CUrlComponents &, int, category_result2_s *, bool, const char *, int);
template int do_check_url2(handle_t_ *, CUrlComponents &, int, category_result2_extra_s *, bool, const char *, int);

/* ---- version 3 ---- */

template <typename Rec>
int do_check_url3(handle_t_ *h, CUrlComponents &url, int option, Rec *rec, int variant) {
  check_walk::check3_settings s;
  s.handle = h;
  s.function = "do_check_url3";
  // The sink gets the option as well, because it decides by itself whether age ratings are stored.
  check3_record_sink<Rec> out(rec, option);
  return check_walk::check3(s, out, url, option, variant);
}

// Callers in other source files depend on these two instantiations, as for version 2.
template int do_check_url3(handle_t_ *, CUrlComponents &, int, category_result3_with_matching_info_s *, int);
template int do_check_url3(handle_t_ *, CUrlComponents &, int, category_result3_with_age_rating_s *, int);

/* ---- single-URL steps of the hybrid categorise ---- */

int do_check_url2_sc(handle_t_ *h, CUrlComponents &url, int option, category_result2_extra_s *rec, int *sources) {
  // Each item of the user step is marked with the same three source bits in sources, at the same
  // index as in rec.
  check2_record_sink<category_result2_extra_s> out(
      rec, sources, KVT1_CHECK3_FLAG_URLDB | KVT1_CHECK3_FLAG_USRDB | KVT1_CHECK3_FLAG_LOCALDB);
  return check_walk::check2_single_user(check2_settings<category_result2_extra_s>(h), out, url, option,
                                        url.get_original_url().c_str());
}

// Differs from the user step in its source marks, which lack the user-database bit, and in letting
// the caller choose the text and the databases.
int do_check_url2_fc(handle_t_ *h, CUrlComponents &url, int option, category_result2_extra_s *rec, int *sources,
                     const char *url_text, int databases) {
  const std::string text = url_text ? std::string(url_text) : url.get_original_url();
  check2_record_sink<category_result2_extra_s> out(rec, sources, KVT1_CHECK3_FLAG_URLDB | KVT1_CHECK3_FLAG_LOCALDB);
  return check_walk::check2_single_url(check2_settings<category_result2_extra_s>(h), out, url, option, text.c_str(),
                                       databases);
}

// Passes the record's arrays on as parallel lists, where index i means the same item in each.
// sources may be null, as in check3_record_host::check2, which has no source marks to give.
void take_check2(const category_result2_extra_s &c, const int *sources, hybrid::check2_items *out) {
  hybrid::take_check2({c.count, c.category, c.category_secondary, c.category_security, c.flag, c.matched_index,
                       c.matched_length, c.reputation, c.age_rating, sources},
                      out);
}

/* ---- hybrid version 3 ---- */

namespace {

// Copies length bytes, held between 0 and 255, then a zero: -1 copies nothing and 300 copies 255.
// The source must have that many readable bytes, because the copy does not stop at a zero.
void copy_slot(char (&dst)[256], const char *src, int length) {
  const size_t n = std::min<size_t>(static_cast<size_t>(std::max(0, length)), sizeof dst - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Connects the hybrid flow to the caller's record: check2 answers from the local databases,
// begin_turn prepares a slot and put fills it. The record and the handle are only borrowed.
template <typename Rec>
class check3_record_host : public hybrid::check3_host {
 public:
  static constexpr bool kAge = std::is_same<Rec, category_result3_with_age_rating_s>::value;

  check3_record_host(handle_t_ *h, Rec *rec, int option, int variant)
      : h_(h), rec_(rec), option_(option), variant_(variant) {}

  int check2(CUrlComponents &u, int option, int databases, const std::string &url_text,
             hybrid::check2_items *out) override {
    // The look-up goes into a scratch record, so its items do not touch the caller's. Embedded
    // URLs are left out here, by the false argument.
    category_result2_extra_s c;
    memset(&c, 0, sizeof c);
    const int r = do_check_url2(h_, u, option, &c, false, url_text.c_str(), databases);
    // Set before the result is tested, so a failed look-up hands over no items along with its
    // error code.
    out->count = 0;
    if (r == 0) take_check2(c, nullptr, out);
    return r;
  }

  /* The slot about to be written starts from what this turn writes. */
  void begin_turn(int n) override {
    // Variant 3 has bit 2 set, so it clears the matched fields whatever the option says. Variant 0
    // clears them only with the extra-data option, and otherwise leaves the slot alone.
    if ((option_ & KVT1_OPT_EXTRA_DATA) || (variant_ & 2)) {
      rec_->hasmoreflag[n] = 0;
      rec_->matched_domain_length[n] = 0;
      rec_->matched_domain[n][0] = '\0';
      rec_->matched_path_length[n] = 0;
      rec_->matched_path[n][0] = '\0';
    } else if (variant_ == 1) {
      if constexpr (kAge) rec_->age_rating[n] = 0;
    }
  }

  void put(int n, const hybrid::check3_item &it) override {
    rec_->category[n] = it.category;
    rec_->level[n] = it.level;
    rec_->reputation[n] = it.reputation;
    rec_->flag[n] = it.flag;
    rec_->category_secondary[n] = it.category_2nd;
    rec_->category_security[n] = it.category_3rd;
    if constexpr (kAge) {
      // An item without an age rating does not clear the slot, so the value then is the one that
      // stood there before.
      if (it.with_age) rec_->age_rating[n] = it.age_rating;
    }
    // Without matching data the slot keeps what begin_turn left in it, which is why the clearing
    // has to come before put.
    if (it.with_matching) {
      rec_->hasmoreflag[n] = static_cast<unsigned char>(it.hasmoreflag);
      rec_->matched_domain_length[n] = it.matched_domain_length;
      copy_slot(rec_->matched_domain[n], it.matched_domain, it.matched_domain_length);
      rec_->matched_path_length[n] = it.matched_path_length;
      copy_slot(rec_->matched_path[n], it.matched_path, it.matched_path_length);
    }
  }

  void set_count(int n) override { rec_->count = n; }

 private:
  handle_t_ *h_;
  Rec *rec_;
  int option_, variant_;
};

}  // namespace

template <typename Rec>
int do_check_url3_for_hybrid(handle_t_ *h, CUrlComponents &url, int option, Rec *rec, int variant) {
  hybrid::check3_params p;
  p.handle = h;
  p.flow_function = "do_check_url3_for_hybrid";
  p.prefix = "category_result->";
  p.second_name = "category_secondary";
  p.third_name = "category_security";
  p.cloud_item_lines = true;
  /* The version-3 records hold no IAB tiers or zol ratings. */
  p.quality = false;
  p.reconnect_failure = KVT1_ERR_SENDFAIL;
  // The host lives on this stack frame, so the flow may use it only until check_url3 returns.
  check3_record_host<Rec> host(h, rec, option, variant);
  return hybrid::check_url3(p, host, url, option, variant);
}

// The two record types that check3_call uses; each selects at compile time whether the host
// handles age ratings.
template int do_check_url3_for_hybrid(handle_t_ *, CUrlComponents &, int, category_result3_with_matching_info_s *, int);
template int do_check_url3_for_hybrid(handle_t_ *, CUrlComponents &, int, category_result3_with_age_rating_s *, int);

/* ---- IAB ---- */

namespace {

// Looks up each URL of the list in turn and appends the items worth reporting to one record. The
// slot index n runs on across the URLs, while the level starts again at 0 for each.
int do_check_iab3(handle_t_ *h, CUrlComponents &url, int option, iab_category_result3_s *rec) {
  static const char *fn = "check_iab3_impl";
  /* A per-thread list that keeps its capacity: no heap memory per check.
   * The look-up below runs no other look-up that could use it. */
  thread_local std::vector<CUrlComponents *> list;
  check_walk::url_list(list, url, true, fn);
  int n = 0;
  for (size_t p = 0; p < list.size(); ++p) {
    CUrlComponents &u = *list[p];
    int lv = 0;
    check3_result set;
    int r = fc_engine_check_url3(h, u.matching_url().c_str(), option, &set, u, 3);
    // Only a failure on the first URL ends the check with its error. A later URL that fails adds
    // no items, and the call still returns 0.
    if (r != 0 && p == 0) return r;
    if (r == 0) {
      // Goes through the engine's items from last to first: for items A, B that are both kept, B
      // is stored first with level 0 and A next with level 1.
      for (auto it = set.items.rbegin(); it != set.items.rend(); ++it) {
        // The mapped id serves only as a filter and for the trace line; a negative id drops the
        // item. The record does not receive it.
        const int id = get_category_id(h, it->category);
        WriteLog(4, fn, "output category_id = %d from %d", id, it->category);
        if (id < 0) {
          WriteLog(4, fn, "Skip to insert matching results , iab t1 category unmapped [%d]", it->category);
          continue;
        }
        // A full record does not end the loop: each further mapped item is logged and dropped, and
        // the remaining URLs are still looked up.
        if (n >= kMaxItems) {
          WriteLog(2, fn, kInsertFailed);
          continue;
        }
        // An item is dropped when its first-tier category and its four zol values are all below 1.
        // The second to fourth tiers do not count, so an item with only those set is dropped too.
        if (it->iab_t1_category < 1 && it->zol_content_rating < 1 && it->zol_non_standard < 1 &&
            it->zol_illegal_content < 1 && it->zol_brand_safe < 1)
          continue;
        rec->iab_t1_category[n] = it->iab_t1_category;
        rec->iab_t2_category[n] = it->iab_t2_category;
        rec->iab_t3_category[n] = it->iab_t3_category;
        rec->iab_t4_category[n] = it->iab_t4_category;
        rec->zol_content_rating[n] = it->zol_content_rating;
        rec->zol_non_standard[n] = it->zol_non_standard;
        rec->zol_illegal_content[n] = it->zol_illegal_content;
        rec->zol_brand_safe[n] = it->zol_brand_safe;
        // Raised only for stored items, so skipped ones leave no gap in the levels.
        rec->level[n] = lv++;
        // Items of the first URL get 0x100 added and those of later URLs 0x300: a flag of 0x01
        // becomes 0x101 or 0x301.
        rec->flag[n] = it->flag | (p > 0 ? 0x300 : 0x100);
        ++n;
      }
    }
    // Written after each URL, whether its look-up succeeded or not, so the count matches the slots
    // filled so far.
    rec->count = n;
  }
  return 0;
}

/* The per-thread parser and text buffer keep the capacity of URLs up to
 * this length; after a longer one they let it go, so that no thread holds
 * on to the memory of the longest URL it has seen. */
constexpr size_t kKeptUrlText = 8192;

// Shared by the parse calls on one thread, so its contents last only until the next parse there.
thread_local std::string t_url_text;

// Clearing or assigning a string may keep its buffer; swapping with an empty temporary hands the
// buffer over to be freed at once. The text is lost with it, so this must come after its last use.
void release_long_text(std::string &text) {
  if (text.capacity() > kKeptUrlText) std::string().swap(text);
}

/* Parses as the daemon does; 0 or KVT1_ERR_INVALIDURL. */
int parse(CUrlComponents &url, const char *text, int option, bool v3, const char *fn) {
  const bool embedded = (option & KVT1_OPT_EMBEDDED_URL) != 0;
  // The domain-only option has an effect only for version-3 style calls; a version-2 call with
  // that bit set is parsed in the usual way.
  const bool store_only = v3 && (option & KVT1_OPT_DOMAIN_ONLY) != 0;
  /* Per thread, keeping its capacity: no heap memory for the text. */
  t_url_text.assign(text);
  // The buffer is released only after set returns, and is overwritten by the next call, so nothing
  // may keep a pointer into it. The trace below prints the caller's text instead.
  const int r = url.set(t_url_text, true, embedded, store_only, v3);
  release_long_text(t_url_text);
  if (r != 0) return KVT1_ERR_INVALIDURL;
  // Tested once here so that matching_url is not called for trace lines that would not be written.
  if (tracing()) {
    WriteLog(4, fn, "url-src        = %s", text);
    WriteLog(4, fn, "url-normalized = %s", url.matching_url().c_str());
    WriteLog(4, fn, "option = 0x%x", option);
  }
  return 0;
}

// The shared body of the version-2 entry points. fn names the call in trace lines and record_name
// in telemetry; the two need not be equal.
template <typename Rec>
int check2_call(void *handle, const char *url, int option, Rec *rec, const char *fn, const char *record_name) {
  if (check_ctc_handle(handle) != 0) return KVT1_ERR_BADHANDLE;
  if (!url || !rec) return KVT1_ERR_INVALIDPARAMETER;
  handle_t_ *h = static_cast<handle_t_ *>(handle);
  CUrlComponents u;
  if (parse(u, url, option, false, fn) != 0) return KVT1_ERR_INVALIDURL;
  int r;
  {
    // Covers the look-up alone: parsing comes before the gate is entered and telemetry after it is
    // left, so neither holds it.
    reload_reader_t_ reader(reload_manager);
    // This call includes embedded URLs, and the null text makes do_check_url2 use the original
    // URL.
    r = do_check_url2(h, u, option, rec, true, nullptr, 3);
  }
  if (r == 0 && !telemetry_log_disabled())
    telemetry_record::check2(record_name, option, 0).items(rec->count).categories(rec->category).url(url).write();
  return r;
}

// The shared body of the version-3 entry points. The entry point supplies the variant and the
// option bits that select its hybrid path.
template <typename Rec>
int check3_call(void *handle, const char *url, int option, Rec *rec, int variant, int hybrid_bits, const char *fn) {
  if (check_ctc_handle(handle) != 0) return KVT1_ERR_BADHANDLE;
  if (!url || !rec) return KVT1_ERR_INVALIDPARAMETER;
  handle_t_ *h = static_cast<handle_t_ *>(handle);
  /* One parser per thread, reused: its strings keep their capacity from
   * the last URL, so a check builds and frees no parser state. A domain
   * alone is stored without a parse, which would keep what the last URL
   * left (its embedded URLs), so it gets a parser of its own. */
  thread_local std::optional<CUrlComponents> reused;
  std::optional<CUrlComponents> own;
  // Three cases: a domain-only call builds its own parser, the first other call on a thread
  // creates the reused one, and later calls take that one. The parser in own ends with the call.
  CUrlComponents &u = (option & KVT1_OPT_DOMAIN_ONLY) ? own.emplace() : reused ? *reused : reused.emplace();
  // Runs on each way out from here on, a failed parse included. If the reused parser's original
  // text has a capacity above 8192 the whole parser is dropped, and the next call on the thread
  // builds a new one.
  struct release_long_t_ {
    std::optional<CUrlComponents> &parser;
    ~release_long_t_() {
      if (parser && parser->get_original_url().capacity() > kKeptUrlText) parser.reset();
    }
  } release_long{reused};
  if (parse(u, url, option, true, fn) != 0) return KVT1_ERR_INVALIDURL;
  int r;
  {
    reload_reader_t_ reader(reload_manager);
    // Every bit of hybrid_bits must be set; with only some of them the check stays local.
    if (has_all(option, hybrid_bits))
      r = do_check_url3_for_hybrid(h, u, option, rec, variant);
    else
      r = do_check_url3(h, u, option, rec, variant);
  }
  if (r == 0 && !telemetry_log_disabled()) {
    // Without items the record's lists are empty.
    telemetry_record t = telemetry_record::check3("kvt1_check_url3", option, 0);
    t.items(rec->count).url(url);
    if (rec->count >= 1) {
      t.categories(rec->category).flags(rec->flag);
      // The second and third categories are logged only when the caller asked for multiple
      // categories.
      if (option & KVT1_OPT_MULTI_CATEGORY) t.secondary(rec->category_secondary).security(rec->category_security);
    }
    t.write();
  }
  return r;
}

}  // namespace

// The pointer's record type selects the template, so for this plain record the walk is not asked
// for reputation or age ratings.
int check_url2_impl(void *handle, const char *url, int option, category_result2_s *result) {
  return check2_call(handle, url, option, result, "check_url2_impl", "kvt1_check_url2");
}

// Same path as above, but the record type turns the extra values on.
int check_url2_extra_impl(void *handle, const char *url, int option, category_result2_extra_s *result) {
  return check2_call(handle, url, option, result, "check_url2_extra_impl", "check_url2_extra_impl");
}

// Variant 0 goes with the extra hybrid bits here; the age rating itself follows from the record
// type.
int check_url3_with_age_rating_impl(void *handle, const char *url, int option,
                                    category_result3_with_age_rating_s *result) {
  return check3_call(handle, url, option, result, 0, KVT1_OPT_HYBRID_CHECK_EXTRA, "check_url3_with_age_rating_impl");
}

// Variant 3 makes the hybrid host clear the matched fields for each slot, so items without
// matching data show empty ones.
int check_url3_with_matching_info_impl(void *handle, const char *url, int option,
                                       category_result3_with_matching_info_s *result) {
  return check3_call(handle, url, option, result, 3, KVT1_OPT_HYBRID_CHECK, "check_url3_with_matching_info_impl");
}

int check_iab3_impl(void *handle, const char *url, int option, iab_category_result3_s *result) {
  static const char *fn = "check_iab3_impl";
  if (check_ctc_handle(handle) != 0) return KVT1_ERR_BADHANDLE;
  // A call without the IAB option is refused with the same error as a null pointer, before the URL
  // is parsed.
  if (!url || !result || !(option & KVT1_OPT_IAB)) return KVT1_ERR_INVALIDPARAMETER;
  handle_t_ *h = static_cast<handle_t_ *>(handle);
  // A new parser for each call, unlike check3_call, so nothing from an earlier URL can remain and
  // no release step is needed.
  CUrlComponents u;
  if (parse(u, url, option, true, fn) != 0) return KVT1_ERR_INVALIDURL;
  int r;
  {
    // do_check_iab3 reads both the engine and the category mapping, so its whole walk over the URL
    // list stays under one reader.
    reload_reader_t_ reader(reload_manager);
    r = do_check_iab3(h, u, option, result);
  }
  if (r == 0 && !telemetry_log_disabled()) {
    // Without items the record's lists are empty.
    telemetry_record t = telemetry_record::check3("kvt1_check_url3", option, 0);
    t.items(result->count).url(url);
    if (result->count >= 1) {
      t.flags(result->flag);
      // The IAB and quality lists are logged only if this handle has the switch on; the item
      // count, URL and flags do not depend on it.
      if (handle_switch_on(h->X_KEYWORDDB_ENABLE)) t.iab_and_quality(*result);
    }
    t.write();
  }
  return r;
}
