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
#include "common/url_components.h"
#include "engines/category_mapping.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_check.h"
#include "engines/sc_engine.h"
#include "engines/single_check2.h"
#include "kvt1.h"
#include "src/linux/libkvt1_embedded_client/library_check.h"
#include "src/linux/libkvt1_embedded_client/pt3_impl.h"
#include "telemetry/telemetry_log.h"
#include "telemetry/telemetry_records.h"

namespace {

constexpr int kMaxItems = 10;
constexpr const char *kSkipUnmapped = "Skip to insert matching results , category unmapped [%d]";
constexpr const char *kInsertFailed = "Failed to insert matching results in response";

bool tracing() { return trace_log_get_level() >= 4; }

int max3(int a, int b, int c) { return std::max(a, std::max(b, c)); }

/* Fills list (emptied first) with the URL and, with use_embedded, the URLs
 * embedded in it. */
std::vector<CUrlComponents *> &url_list(std::vector<CUrlComponents *> &list, CUrlComponents &url, bool use_embedded,
                                        const char *fn) {
  list.clear();
  if (use_embedded)
    url.get_embedded_url(list);
  else
    list.push_back(&url);
  if (tracing()) WriteLog(4, fn, "url_list.size() = %d", static_cast<int>(list.size()));
  return list;
}
/* The value rules of version 2 for a reputation or an age rating. */
int value_rule2(handle_t_ *h, int db_value, int option, bool multi_ok, int id, int id2, int id3,
                int (*from_category)(handle_t_ *, int)) {
  if (db_value != 255) return (db_value & 0xFF) | ((option & 0x800) ? 0x1100 : 0);
  if (option & 0x10) return 255;
  int v = from_category(h, id);
  if (multi_ok && (option & KVT1_OPT_MULTI_CATEGORY)) v = max3(v, from_category(h, id2), from_category(h, id3));
  return v | ((option & 0x800) ? 0x1000 : 0);
}

bool has_all(int option, int bits) { return (option & bits) == bits; }

}  // namespace

/* ---- version 2 ---- */

template <typename Rec>
int do_check_url2(handle_t_ *h, CUrlComponents &url, int option, Rec *rec, bool use_embedded, const char *url_text,
                  int databases) {
  static const char *fn = "do_check_url2";
  constexpr bool kExtra = std::is_same<Rec, category_result2_extra_s>::value;
  const std::string text = url_text ? std::string(url_text) : url.get_original_url();
  std::vector<CUrlComponents *> buffer;
  std::vector<CUrlComponents *> &list = url_list(buffer, url, use_embedded, fn);
  int n = 0;
  for (size_t p = 0; p < list.size(); ++p) {
    CUrlComponents &u = *list[p];
    auto write = [&](const check2_result_item &it, bool from_url_db) {
      const int id = get_category_id(h, it.category);
      if (id < 0) {
        WriteLog(4, fn, kSkipUnmapped, it.category);
        return;
      }
      if (n >= kMaxItems) {
        WriteLog(2, fn, kInsertFailed);
        return;
      }
      /* Mapped only where used: the record and the values of multi-category. */
      const bool map_more = from_url_db && (option & KVT1_OPT_MULTI_CATEGORY);
      const int id2 = map_more ? get_category_id(h, it.category_2nd) : 0;
      const int id3 = map_more ? get_category_id(h, it.category_3rd) : 0;
      rec->category[n] = id;
      snprintf(rec->matched_url[n], sizeof rec->matched_url[n], "%s", it.turl);
      if (p == 0) {
        rec->flag[n] = it.flag;
        int index = -1, length = -1;
        CUrlComponents::get_matched_index(text.c_str(), it.turl, &index, &length);
        rec->matched_index[n] = index;
        rec->matched_length[n] = length;
        if (tracing())
          WriteLog(4, fn, "matched_url = %s, matched_index = %d, matched_length = %d", it.turl, index, length);
      } else {
        rec->flag[n] = 0;
        rec->matched_index[n] = 0;
        rec->matched_length[n] = 0;
      }
      if (from_url_db) {
        const bool multi = (option & KVT1_OPT_MULTI_CATEGORY) != 0;
        rec->category_secondary[n] = multi ? id2 : 0;
        rec->category_security[n] = multi ? id3 : 0;
      }
      if constexpr (kExtra) {
        if (has_all(option, 0x41000000)) {
          rec->reputation[n] =
              value_rule2(h, it.reputation, option, from_url_db, id, id2, id3, get_category_reputation);
          rec->age_rating[n] =
              value_rule2(h, it.age_rating, option, from_url_db, id, id2, id3, get_category_age_rating);
        }
      }
      ++n;
    };
    check2_result user;
    int r = user_db_result(h, sc_engine_check_url2(h, u.matching_url().c_str(), option, &user, u));
    if (r != 0 && p == 0) return r;
    if (r == 0)
      for (auto it = user.items.rbegin(); it != user.items.rend(); ++it) write(*it, false);
    check2_result main;
    r = fc_engine_check_url2(h, u.matching_url().c_str(), option, &main, u, databases);
    if (r != 0 && p == 0) return r;
    if (r == 0)
      for (auto it = main.items.rbegin(); it != main.items.rend(); ++it) write(*it, true);
  }
  rec->count = n;
  WriteLog(4, fn, "Response category count = %d", n);
  return 0;
}

template int do_check_url2(handle_t_ *, CUrlComponents &, int, category_result2_s *, bool, const char *, int);
template int do_check_url2(handle_t_ *, CUrlComponents &, int, category_result2_extra_s *, bool, const char *, int);

/* ---- version 3 ---- */

template <typename Rec>
int do_check_url3(handle_t_ *h, CUrlComponents &url, int option, Rec *rec, int variant) {
  static const char *fn = "do_check_url3";
  constexpr bool kAge = std::is_same<Rec, category_result3_with_age_rating_s>::value;
  const bool multi = (option & KVT1_OPT_MULTI_CATEGORY) != 0;
  const bool trace = tracing();
  /* A per-thread list that keeps its capacity: no heap memory per check.
   * The look-up below runs no other look-up that could use it. */
  thread_local std::vector<CUrlComponents *> buffer;
  std::vector<CUrlComponents *> &list = url_list(buffer, url, true, fn);
  int n = 0;
  auto clear_matched = [&](int slot) {
    rec->hasmoreflag[slot] = 0;
    rec->matched_domain_length[slot] = 0;
    rec->matched_domain[slot][0] = '\0';
    rec->matched_path_length[slot] = 0;
    rec->matched_path[slot][0] = '\0';
  };
  for (size_t p = 0; p < list.size(); ++p) {
    CUrlComponents &u = *list[p];
    const bool embedded = p > 0;
    int lv = 0;
    auto slot_ok = [&](int db_category, int id) {
      if (id < 0) {
        WriteLog(4, fn, kSkipUnmapped, db_category);
        return false;
      }
      if (n >= kMaxItems) {
        WriteLog(2, fn, kInsertFailed);
        return false;
      }
      return true;
    };
    if (!(option & KVT1_OPT_DOMAIN_ONLY)) {
      check3_result user;
      int r = user_db_result(h, sc_engine_check_url3(h, u.matching_url().c_str(), option, &user, u));
      if (r != 0 && p == 0) return r;
      if (r == 0) {
        for (auto it = user.items.rbegin(); it != user.items.rend(); ++it) {
          const int id = get_category_id(h, it->category);
          if (!slot_ok(it->category, id)) continue;
          rec->category[n] = id;
          rec->level[n] = lv++;
          rec->reputation[n] = get_category_reputation(h, id);
          rec->flag[n] = it->flag | (embedded ? 0x700 : 0x500);
          rec->category_secondary[n] = 0;
          rec->category_security[n] = 0;
          clear_matched(n);
          if (trace) WriteLog(4, fn, "body_check->category[count] = %d", id);
          ++n;
        }
      }
    }
    check3_result main;
    int r = fc_engine_check_url3(h, u.matching_url().c_str(), option, &main, u, 3);
    if (r != 0 && p == 0) return r;
    if (r != 0) continue;
    for (auto it = main.items.rbegin(); it != main.items.rend(); ++it) {
      const int id = get_category_id(h, it->category);
      if (trace) WriteLog(4, fn, "output category_id = %d from %d", id, it->category);
      if (!slot_ok(it->category, id)) continue;
      /* Each mapping takes the category set's lock: the second and third
       * categories are mapped only where they are used. */
      const int id2 = multi ? get_category_id(h, it->category_2nd) : 0;
      const int id3 = multi ? get_category_id(h, it->category_3rd) : 0;
      rec->category[n] = id;
      rec->level[n] = lv++;
      int flag = it->flag | 0x100;
      if (it->reputation != 255) {
        rec->reputation[n] = it->reputation & 0xFF;
        flag |= KVT1_CHECK3_FLAG_HASREPUTATION;
        if (trace) WriteLog(4, fn, "reputation from db = %d", rec->reputation[n]);
      } else {
        int v = get_category_reputation(h, id);
        if (multi) v = max3(v, get_category_reputation(h, id2), get_category_reputation(h, id3));
        rec->reputation[n] = v;
        if (trace) WriteLog(4, fn, "reputation from category = %d from %d", v, id);
      }
      if (embedded) flag |= KVT1_CHECK3_FLAG_EMBEDDED_URL;
      rec->category_secondary[n] = multi ? id2 : 0;
      rec->category_security[n] = multi ? id3 : 0;
      /* Age rating: decided by the first row that applies; only the
       * age-rating record has a field to hold it. */
      const bool extra = has_all(option, 0x41000000);
      if (extra || variant == 1 || (variant & 1)) {
        int age;
        if (it->age_rating != 255) {
          age = it->age_rating & 0xFF;
          if (extra || variant == 1) flag |= KVT1_CHECK3_FLAG_HASAGERATING;
          if (trace) WriteLog(4, fn, "age_rating from db = %d", age);
        } else {
          age = get_category_age_rating(h, id);
          if (multi) age = max3(age, get_category_age_rating(h, id2), get_category_age_rating(h, id3));
          if (trace) WriteLog(4, fn, "age_rating from category = %d from %d", age, id);
        }
        if constexpr (kAge) {
          if (extra) rec->age_rating[n] = age;
        }
      }
      rec->flag[n] = flag;
      clear_matched(n);
      if (trace) WriteLog(4, fn, "body_check->category[count] = %d", id);
      ++n;
    }
  }
  rec->count = n;
  if (trace) WriteLog(4, fn, "Response category count = %d", n);
  return 0;
}

template int do_check_url3(handle_t_ *, CUrlComponents &, int, category_result3_with_matching_info_s *, int);
template int do_check_url3(handle_t_ *, CUrlComponents &, int, category_result3_with_age_rating_s *, int);

/* ---- single-URL steps of the hybrid categorise ---- */

namespace {

template <typename Check>
int check2_single(handle_t_ *h, category_result2_extra_s *rec, int *sources, int source, bool user, int option,
                  const std::string &text, Check check) {
  check2_result r;
  const int ret = check(r);
  if (ret != 0) return ret;
  rec->count = single_check2_items(h, r, user, kMaxItems, [&](int n, const single_check2_item_t_ &k) {
    const check2_result_item &it = *k.item;
    rec->category[n] = k.id;
    snprintf(rec->matched_url[n], sizeof rec->matched_url[n], "%s", it.turl);
    rec->flag[n] = it.flag;
    int index = -1, length = -1;
    CUrlComponents::get_matched_index(text.c_str(), it.turl, &index, &length);
    rec->matched_index[n] = index;
    rec->matched_length[n] = length;
    if (!user) {
      rec->category_secondary[n] = k.id2;
      rec->category_security[n] = k.id3;
      rec->reputation[n] = k.reputation;
      rec->age_rating[n] = k.age_rating;
    } else if (has_all(option, 0x41000000)) {
      rec->reputation[n] = value_rule2(h, it.reputation, option, false, k.id, 0, 0, get_category_reputation);
      rec->age_rating[n] = value_rule2(h, it.age_rating, option, false, k.id, 0, 0, get_category_age_rating);
    }
    if (sources) sources[n] = source;
  });
  return 0;
}

}  // namespace

int do_check_url2_sc(handle_t_ *h, CUrlComponents &url, int option, category_result2_extra_s *rec, int *sources) {
  return check2_single(h, rec, sources, 0x10404, true, option, url.get_original_url(), [&](check2_result &r) {
    return sc_engine_check_url2(h, url.matching_url().c_str(), option, &r, url);
  });
}

int do_check_url2_fc(handle_t_ *h, CUrlComponents &url, int option, category_result2_extra_s *rec, int *sources,
                     const char *url_text, int databases) {
  const std::string text = url_text ? std::string(url_text) : url.get_original_url();
  return check2_single(h, rec, sources, 0x10004, false, option, text, [&](check2_result &r) {
    return fc_engine_check_url2(h, url.matching_url().c_str(), option, &r, url, databases);
  });
}

void take_check2(const category_result2_extra_s &c, const int *sources, hybrid::check2_items *out) {
  hybrid::take_check2({c.count, c.category, c.category_secondary, c.category_security, c.flag, c.matched_index,
                       c.matched_length, c.reputation, c.age_rating, sources},
                      out);
}

/* ---- hybrid version 3 ---- */

namespace {

void copy_slot(char (&dst)[256], const char *src, int length) {
  const size_t n = std::min<size_t>(static_cast<size_t>(std::max(0, length)), sizeof dst - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

template <typename Rec>
class check3_record_host : public hybrid::check3_host {
 public:
  static constexpr bool kAge = std::is_same<Rec, category_result3_with_age_rating_s>::value;

  check3_record_host(handle_t_ *h, Rec *rec, int option, int variant)
      : h_(h), rec_(rec), option_(option), variant_(variant) {}

  int check2(CUrlComponents &u, int option, int databases, const std::string &url_text,
             hybrid::check2_items *out) override {
    category_result2_extra_s c;
    memset(&c, 0, sizeof c);
    const int r = do_check_url2(h_, u, option, &c, false, url_text.c_str(), databases);
    out->count = 0;
    if (r == 0) take_check2(c, nullptr, out);
    return r;
  }

  /* The slot about to be written starts from what this turn writes. */
  void begin_turn(int n) override {
    if ((option_ & 0x40000000) || (variant_ & 2)) {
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
      if (it.with_age) rec_->age_rating[n] = it.age_rating;
    }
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
  check3_record_host<Rec> host(h, rec, option, variant);
  return hybrid::check_url3(p, host, url, option, variant);
}

template int do_check_url3_for_hybrid(handle_t_ *, CUrlComponents &, int, category_result3_with_matching_info_s *, int);
template int do_check_url3_for_hybrid(handle_t_ *, CUrlComponents &, int, category_result3_with_age_rating_s *, int);

/* ---- IAB ---- */

namespace {

int do_check_iab3(handle_t_ *h, CUrlComponents &url, int option, iab_category_result3_s *rec) {
  static const char *fn = "check_iab3_impl";
  /* A per-thread list that keeps its capacity: no heap memory per check.
   * The look-up below runs no other look-up that could use it. */
  thread_local std::vector<CUrlComponents *> buffer;
  std::vector<CUrlComponents *> &list = url_list(buffer, url, true, fn);
  int n = 0;
  for (size_t p = 0; p < list.size(); ++p) {
    CUrlComponents &u = *list[p];
    int lv = 0;
    check3_result set;
    int r = fc_engine_check_url3(h, u.matching_url().c_str(), option, &set, u, 3);
    if (r != 0 && p == 0) return r;
    if (r == 0) {
      for (auto it = set.items.rbegin(); it != set.items.rend(); ++it) {
        const int id = get_category_id(h, it->category);
        WriteLog(4, fn, "output category_id = %d from %d", id, it->category);
        if (id < 0) {
          WriteLog(4, fn, "Skip to insert matching results , iab t1 category unmapped [%d]", it->category);
          continue;
        }
        if (n >= kMaxItems) {
          WriteLog(2, fn, kInsertFailed);
          continue;
        }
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
        rec->level[n] = lv++;
        rec->flag[n] = it->flag | (p > 0 ? 0x300 : 0x100);
        ++n;
      }
    }
    rec->count = n;
  }
  return 0;
}

/* The per-thread parser and text buffer keep the capacity of URLs up to
 * this length; after a longer one they let it go, so that no thread holds
 * on to the memory of the longest URL it has seen. */
constexpr size_t kKeptUrlText = 8192;

thread_local std::string t_url_text;

void release_long_text(std::string &text) {
  if (text.capacity() > kKeptUrlText) std::string().swap(text);
}

/* Parses as the daemon does; 0 or KVT1_ERR_INVALIDURL. */
int parse(CUrlComponents &url, const char *text, int option, bool v3, const char *fn) {
  const bool embedded = (option & 0x1) != 0;
  const bool store_only = v3 && (option & KVT1_OPT_DOMAIN_ONLY) != 0;
  /* Per thread, keeping its capacity: no heap memory for the text. */
  t_url_text.assign(text);
  const int r = url.set(t_url_text, true, embedded, store_only, v3);
  release_long_text(t_url_text);
  if (r != 0) return KVT1_ERR_INVALIDURL;
  if (tracing()) {
    WriteLog(4, fn, "url-src        = %s", text);
    WriteLog(4, fn, "url-normalized = %s", url.matching_url().c_str());
    WriteLog(4, fn, "option = 0x%x", option);
  }
  return 0;
}

std::vector<unsigned> as_unsigned(const int *values, int count) {
  return std::vector<unsigned>(values, values + (count < 0 ? 0 : count));
}

template <typename Rec>
int check2_call(void *handle, const char *url, int option, Rec *rec, const char *fn, const char *record_name) {
  if (check_ctc_handle(handle) != 0) return KVT1_ERR_BADHANDLE;
  if (!url || !rec) return KVT1_ERR_INVALIDPARAMETER;
  handle_t_ *h = static_cast<handle_t_ *>(handle);
  CUrlComponents u;
  if (parse(u, url, option, false, fn) != 0) return KVT1_ERR_INVALIDURL;
  int r;
  {
    reload_reader_t_ reader(reload_manager);
    r = do_check_url2(h, u, option, rec, true, nullptr, 3);
  }
  if (r == 0 && !telemetry_log_disabled()) {
    std::vector<unsigned> cats = as_unsigned(rec->category, rec->count);
    WriteTelemetryLog(record_name, option, 0, cats.data(), rec->count, url);
  }
  return r;
}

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
  CUrlComponents &u = (option & KVT1_OPT_DOMAIN_ONLY) ? own.emplace() : reused ? *reused : reused.emplace();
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
    if (has_all(option, hybrid_bits))
      r = do_check_url3_for_hybrid(h, u, option, rec, variant);
    else
      r = do_check_url3(h, u, option, rec, variant);
  }
  if (r == 0 && !telemetry_log_disabled()) {
    const int count = rec->count;
    std::vector<unsigned> cats = as_unsigned(rec->category, count);
    std::vector<unsigned> flags = as_unsigned(rec->flag, count);
    std::vector<unsigned> second = as_unsigned(rec->category_secondary, count);
    std::vector<unsigned> third = as_unsigned(rec->category_security, count);
    const bool with_cats = count >= 1;
    const bool with_multi = with_cats && (option & KVT1_OPT_MULTI_CATEGORY);
    WriteTelemetryLog("kvt1_check_url3", option, 0, with_cats ? cats.data() : nullptr, count, nullptr, nullptr,
                      with_multi ? second.data() : nullptr, with_multi ? third.data() : nullptr, url, flags.data(),
                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  return r;
}

}  // namespace

int check_url2_impl(void *handle, const char *url, int option, category_result2_s *result) {
  return check2_call(handle, url, option, result, "check_url2_impl", "kvt1_check_url2");
}

int check_url2_extra_impl(void *handle, const char *url, int option, category_result2_extra_s *result) {
  return check2_call(handle, url, option, result, "check_url2_extra_impl", "check_url2_extra_impl");
}

int check_url3_with_age_rating_impl(void *handle, const char *url, int option,
                                    category_result3_with_age_rating_s *result) {
  return check3_call(handle, url, option, result, 0, 0x43000000, "check_url3_with_age_rating_impl");
}

int check_url3_with_matching_info_impl(void *handle, const char *url, int option,
                                       category_result3_with_matching_info_s *result) {
  return check3_call(handle, url, option, result, 3, 0x3000000, "check_url3_with_matching_info_impl");
}

int check_iab3_impl(void *handle, const char *url, int option, iab_category_result3_s *result) {
  static const char *fn = "check_iab3_impl";
  if (check_ctc_handle(handle) != 0) return KVT1_ERR_BADHANDLE;
  if (!url || !result || !(option & KVT1_OPT_IAB)) return KVT1_ERR_INVALIDPARAMETER;
  handle_t_ *h = static_cast<handle_t_ *>(handle);
  CUrlComponents u;
  if (parse(u, url, option, true, fn) != 0) return KVT1_ERR_INVALIDURL;
  int r;
  {
    reload_reader_t_ reader(reload_manager);
    r = do_check_iab3(h, u, option, result);
  }
  if (r == 0 && !telemetry_log_disabled()) {
    const int count = result->count;
    const bool quality = count >= 1 && handle_switch_on(h->X_KEYWORDDB_ENABLE);
    auto arr = [&](const int *v) { return as_unsigned(v, count); };
    std::vector<unsigned> t1 = arr(result->iab_t1_category), t2 = arr(result->iab_t2_category),
                          t3 = arr(result->iab_t3_category), t4 = arr(result->iab_t4_category),
                          z1 = arr(result->zol_content_rating), z2 = arr(result->zol_non_standard),
                          z3 = arr(result->zol_illegal_content), z4 = arr(result->zol_brand_safe),
                          flags = arr(result->flag);
    auto q = [&](std::vector<unsigned> &v) { return quality ? v.data() : nullptr; };
    WriteTelemetryLog("kvt1_check_url3", option, 0, nullptr, count, q(t1), q(t2), nullptr, nullptr, url, flags.data(),
                      q(t3), q(t4), q(z1), q(z2), q(z3), q(z4));
  }
  return r;
}
