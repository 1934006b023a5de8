/*
 * Walks a URL and its embedded URLs through the user database and the URL databases and turns the
 * engines' answers into items for the host's sink. check2 hands each answer to write_all, whose
 * run object carries the item count across URLs and databases; the two single-URL steps share
 * single, and check3 has its own loop. In all of them the engine's items are read from last to
 * first, mapped by get_category_id, passed through slot_ok and put with consecutive numbers from
 * 0. set_count comes last and is not reached when an engine failure ends the check.
 */
#include "engines/check_walk.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "common/log/trace_log.h"
#include "common/option_bits.h"
#include "engines/category_mapping.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_check.h"
#include "engines/sc_engine.h"
#include "engines/user_db_result.h"

namespace check_walk {

namespace {

const char kSkipUnmapped[] = "Skip to insert matching results , category unmapped [%d]";
const char kTooMany[] = "Failed to insert matching results in response";

/* Every version-3 item carries this bit beside its source bits. */
constexpr int kFlagItem = 0x100;
/* Source bits of a version-2 value with KVT1_OPT_DOMAIN_ONLY: from the
 * database, or from its category. */
constexpr int kValueFromDb = 0x1100;
constexpr int kValueFromCategory = 0x1000;

bool tracing() { return trace_log_get_level() >= 4; }

// A mask of several bits counts as set when all of them are: for bits 0x6, option 0x2 fails and
// 0x7 passes.
bool has_all(int option, int bits) { return (option & bits) == bits; }

int max3(int a, int b, int c) { return std::max(a, std::max(b, c)); }

/* The slot test of every item: false (logged) when its category maps
 * below 0 or ten items are written. */
bool slot_ok(const char *fn, int db_category, int id, int n) {
  // The mapping test comes first, so a left-out item is logged as such even when the ten slots are
  // full. Callers skip it before they count, so it uses up neither a slot nor a level.
  if (id < 0) {
    WriteLog(4, fn, kSkipUnmapped, db_category);
    return false;
  }
  // n is the next free slot: 9 still passes as the tenth item, 10 is refused. The callers go on
  // with their loops, so each further mapped item logs this line again.
  if (n >= kMaxItems) {
    WriteLog(2, fn, kTooMany);
    return false;
  }
  return true;
}

/* The engine's matched key, cut to what an item carries. */
struct matched_key_t_ {
  char text[kMatchedKeyMax + 1];
  explicit matched_key_t_(const check2_result_item &it) {
    // strnlen stops at the end of the array should turl fill it without a terminator. A longer key
    // keeps its first 255 bytes, and the extra byte of text holds the terminator.
    const size_t n = std::min<size_t>(strnlen(it.turl, sizeof it.turl), kMatchedKeyMax);
    memcpy(text, it.turl, n);
    text[n] = '\0';
  }
};

/* The version-2 value rules for a reputation (or, with
 * get_category_age_rating, an age rating): the database's value, 255 with
 * KVT1_OPT_CHECK2_LOG_ANALYSIS, else the category's (wide: the highest of
 * the three categories'); KVT1_OPT_DOMAIN_ONLY adds the source bits. The
 * branch is traced under fn (null: not). */
int value2(handle_t_ *h, int db_value, int option, bool wide, int id, int id2, int id3,
           int (*from_category)(handle_t_ *, int), const char *what, const char *fn) {
  // With the source bits, 12 from the database becomes 0x0c | 0x1100 = 0x110c, and 3 from the
  // category becomes 0x1003.
  const bool attributes = (option & KVT1_OPT_DOMAIN_ONLY) != 0;
  int v;
  if (db_value != 255) {
    v = db_value & 0xff;
    if (fn) WriteLog(4, fn, "%s from db = %d", what, v);
    if (attributes) v |= kValueFromDb;
  } else if (option & KVT1_OPT_CHECK2_LOG_ANALYSIS) {
    // This 255 goes out bare: it gets no source bits even with KVT1_OPT_DOMAIN_ONLY.
    v = 255;
    if (fn) WriteLog(4, fn, "%s = %d ", what, v);
  } else {
    v = from_category(h, id);
    // Category values 2, 5 and 1 give 5. Each call takes the category set's lock, so the other two
    // are asked just for wide items.
    if (wide) v = max3(v, from_category(h, id2), from_category(h, id3));
    if (fn) WriteLog(4, fn, "%s from category = %d from %d", what, v, db_value);
    if (attributes) v |= kValueFromCategory;
  }
  if (fn && attributes) WriteLog(4, fn, "setting %s attribute = %d", what, v);
  return v;
}

void trace_matched(const check2_settings &s, const char *url_text, const char *key, int index, int length) {
  if (!s.matched_part_line) {
    WriteLog(4, s.function, "matched_url = %s, matched_index = %d, matched_length = %d", key, index, length);
    return;
  }
  std::string part;
  const size_t size = strlen(url_text);
  // An index of -1 or a length of 0 leaves part empty. The cut at the end of the text matters when
  // the key is longer than the rest: index 4 and length 10 in a text of 8 bytes give the last 4.
  if (index >= 0 && length > 0 && static_cast<size_t>(index) < size)
    part.assign(url_text + index, std::min(static_cast<size_t>(length), size - index));
  WriteLog(4, s.function, "matched key = [%s] , index = %d , length = %d , part = [%s]", key, index, length,
           part.c_str());
}

/* The version-2 walk of one URL's answer from one database. */
struct check2_run_t_ {
  // Both references belong to the caller of check2, so a run must not outlive that call.
  const check2_settings &s;
  check2_sink &out;
  int option;
  const char *url_text;
  bool trace, multi, values;
  // The next free slot of the whole check. It is not reset between URLs or databases, which makes
  // ten the limit of the complete answer.
  int n = 0;

  // lv belongs to one URL and is shared by its two databases: after two user items, at levels 0
  // and 1, the first URL-database item gets level 2. check2 starts it again at 0 for the next URL.
  void write_all(const check2_result &answer, bool user, bool requested, int &lv) {
    handle_t_ *h = s.handle;
    const char *fn = s.function;
    // Read backwards: the sink gets the longest match first, and the engine's list has it last.
    for (auto i = answer.items.rbegin(); i != answer.items.rend(); ++i) {
      const check2_result_item &it = *i;
      const int id = get_category_id(h, it.category);
      int id2 = 0, id3 = 0;
      // Done before the slot test, so with map_all the lookups, and the log lines for ids without
      // a row, happen for dropped items too.
      if (!user && s.map_all) {
        id2 = get_category_id(h, it.category_2nd);
        id3 = get_category_id(h, it.category_3rd);
      }
      if (!slot_ok(fn, it.category, id, n)) continue;
      // Each mapping takes the category set's lock: mapped where used.
      if (!user && !s.map_all && multi) {
        id2 = get_category_id(h, it.category_2nd);
        id3 = get_category_id(h, it.category_3rd);
      }
      // x.matched_key points into this local, which dies at the end of the loop turn. A sink that
      // needs the text after put must copy it.
      const matched_key_t_ key(it);
      check2_item x;
      x.user = user;
      x.category = id;
      x.level = lv++;
      x.matched_key = key.text;
      // Position and flag are given for the requested URL alone, because url_text is its text; an
      // embedded URL's key is not measured against it.
      if (requested) {
        x.flag = it.flag;
        int index = -1, length = -1;
        CUrlComponents::get_matched_index(url_text, key.text, &index, &length);
        x.matched_index = index;
        x.matched_length = length;
        if (trace) trace_matched(s, url_text, key.text, index, length);
      }
      // Without KVT1_OPT_MULTI_CATEGORY the two ids go out as 0 even if map_all has looked them
      // up.
      if (!user && (multi || s.zero_2nd)) {
        x.with_2nd = true;
        x.category_2nd = multi ? id2 : 0;
        x.category_3rd = multi ? id3 : 0;
      }
      if (values) {
        // User items carry no second or third category, so their values come from the first one
        // alone.
        const bool wide = !user && multi;
        // A null name silences the branch lines of value2.
        const char *lines = s.value_lines && trace ? fn : nullptr;
        x.with_values = true;
        x.reputation =
            value2(h, it.reputation, option, wide, id, id2, id3, get_category_reputation, "reputation", lines);
        x.age_rating =
            value2(h, it.age_rating, option, wide, id, id2, id3, get_category_age_rating, "age_rating", lines);
      }
      out.put(n, x);
      // Counted after put, so skipped items leave no gap in the numbers the sink sees.
      ++n;
    }
  }
};

/* A single-URL step over the engine's answer. */
int single(const check2_settings &s, check2_sink &out, const check2_result &answer, bool user, int option,
           const char *url_text) {
  // Both hosts name these lines alike.
  static const char *fn = "do_check_url2";
  handle_t_ *h = s.handle;
  // Needs both the host's setting and all the extra-value bits; otherwise a user item goes out
  // without values.
  const bool user_values = user && s.single_user_values && has_all(option, KVT1_OPT_EXTRA_VALUES);
  int n = 0;
  for (auto i = answer.items.rbegin(); i != answer.items.rend(); ++i) {
    const check2_result_item &it = *i;
    const int id = get_category_id(h, it.category);
    const int id2 = user ? 0 : get_category_id(h, it.category_2nd);
    const int id3 = user ? 0 : get_category_id(h, it.category_3rd);
    if (!slot_ok(fn, it.category, id, n)) continue;
    const matched_key_t_ key(it);
    check2_item x;
    x.user = user;
    x.category = id;
    // One answer fills the whole record here, so the slot number serves as the level too.
    x.level = n;
    x.matched_key = key.text;
    x.flag = it.flag;
    int index = -1, length = -1;
    CUrlComponents::get_matched_index(url_text, key.text, &index, &length);
    x.matched_index = index;
    x.matched_length = length;
    if (!user) {
      x.with_2nd = true;
      x.category_2nd = id2;
      x.category_3rd = id3;
      x.with_values = true;
      // The option word plays no part in these values, unlike in value2: no source bits are added
      // and KVT1_OPT_CHECK2_LOG_ANALYSIS is not looked at. A database value of 7 stays 7; 255 with
      // category values 2, 5 and 1 gives 5.
      x.reputation = it.reputation != 255 ? (it.reputation & 0xff)
                                          : max3(get_category_reputation(h, id), get_category_reputation(h, id2),
                                                 get_category_reputation(h, id3));
      x.age_rating = it.age_rating != 255 ? (it.age_rating & 0xff)
                                          : max3(get_category_age_rating(h, id), get_category_age_rating(h, id2),
                                                 get_category_age_rating(h, id3));
    } else if (user_values) {
      x.with_values = true;
      x.reputation = value2(h, it.reputation, option, false, id, 0, 0, get_category_reputation, "reputation", nullptr);
      x.age_rating = value2(h, it.age_rating, option, false, id, 0, 0, get_category_age_rating, "age_rating", nullptr);
    }
    out.put(n, x);
    ++n;
  }
  // Reached with 0 as well when the answer is empty or all its items were skipped; that is still a
  // success.
  out.set_count(n);
  return 0;
}

}  // namespace

void url_list(std::vector<CUrlComponents *> &list, CUrlComponents &url, bool use_embedded, const char *function) {
  list.clear();
  if (use_embedded)
    url.get_embedded_url(list);
  else
    list.push_back(&url);
  if (tracing()) WriteLog(4, function, "url_list.size() = %d", static_cast<int>(list.size()));
}

int check2(const check2_settings &s, check2_sink &out, CUrlComponents &url, int option, bool use_embedded,
           const char *url_text, int databases) {
  handle_t_ *h = s.handle;
  const bool multi = (option & KVT1_OPT_MULTI_CATEGORY) != 0;
  check2_run_t_ run{s, out, option, url_text, tracing(), multi, s.values && has_all(option, KVT1_OPT_EXTRA_VALUES)};
  std::vector<CUrlComponents *> list;
  url_list(list, url, use_embedded, s.function);
  for (size_t p = 0; p < list.size(); ++p) {
    CUrlComponents &u = *list[p];
    // The first entry is the URL the caller asked about. Its failures end the check; those of an
    // embedded URL cost just that database's items.
    const bool requested = p == 0;
    int lv = 0;
    check2_result user;
    int r = user_db_result(h, sc_engine_check_url2(h, u.matching_url().c_str(), option, &user, u));
    // Returns without set_count; the same holds for the URL databases below, when user items may
    // already have been put.
    if (r != 0 && requested) return r;
    if (r == 0) run.write_all(user, true, requested, lv);
    check2_result main;
    r = fc_engine_check_url2(h, u.matching_url().c_str(), option, &main, u, databases);
    if (r != 0 && requested) return r;
    if (r == 0) run.write_all(main, false, requested, lv);
  }
  out.set_count(run.n);
  WriteLog(4, s.function, "Response category count = %d", run.n);
  return 0;
}

int check2_single_user(const check2_settings &s, check2_sink &out, CUrlComponents &url, int option,
                       const char *url_text) {
  check2_result r;
  // The engine's code goes back as it is, without the user_db_result step that check2 applies.
  const int ret = sc_engine_check_url2(s.handle, url.matching_url().c_str(), option, &r, url);
  if (ret != 0) return ret;
  return single(s, out, r, true, option, url_text);
}

int check2_single_url(const check2_settings &s, check2_sink &out, CUrlComponents &url, int option, const char *url_text,
                      int databases) {
  check2_result r;
  // No list of embedded URLs is built here, whatever the option says; databases picks the URL
  // databases as in check2.
  const int ret = fc_engine_check_url2(s.handle, url.matching_url().c_str(), option, &r, url, databases);
  if (ret != 0) return ret;
  return single(s, out, r, false, option, url_text);
}

int check3(const check3_settings &s, check3_sink &out, CUrlComponents &url, int option, int variant) {
  const char *fn = s.function;
  handle_t_ *h = s.handle;
  const bool multi = (option & KVT1_OPT_MULTI_CATEGORY) != 0;
  const bool trace = tracing();
  // The age rating from the database is marked with extra values and
  // variant 1; an odd variant takes the value unmarked.
  const bool age_marked = has_all(option, KVT1_OPT_EXTRA_VALUES) || variant == 1;
  // Variant 1 writes the age rating and marks it, variant 3 writes it unmarked, and variant 2
  // writes none unless all the extra-value bits are set.
  const bool with_age = age_marked || (variant & 1);
  // A per-thread list that keeps its capacity: no heap memory per check.
  // Nothing below runs another check that could use it.
  thread_local std::vector<CUrlComponents *> list;
  // The pointers left from this thread's previous check are dead by now; url_list empties the list
  // before anything reads it.
  url_list(list, url, true, fn);
  int n = 0;
  for (size_t p = 0; p < list.size(); ++p) {
    CUrlComponents &u = *list[p];
    const bool embedded = p > 0;
    const int embedded_flag = embedded ? KVT1_CHECK3_FLAG_EMBEDDED_URL : 0;
    int lv = 0;
    // With KVT1_OPT_DOMAIN_ONLY the user database is not asked, and levels start with the URL
    // databases' items.
    if (!(option & KVT1_OPT_DOMAIN_ONLY)) {
      check3_result user;
      int r = user_db_result(h, sc_engine_check_url3(h, u.matching_url().c_str(), option, &user, u));
      if (r != 0 && !embedded) return r;
      if (r == 0) {
        for (auto i = user.items.rbegin(); i != user.items.rend(); ++i) {
          const int id = get_category_id(h, i->category);
          if (!slot_ok(fn, i->category, id, n)) continue;
          check3_item x;
          x.user = true;
          x.category = id;
          x.level = lv++;
          // User items take their reputation from the mapped category; no value of the item itself
          // is read.
          x.reputation = get_category_reputation(h, id);
          x.flag = i->flag | kFlagItem | KVT1_CHECK3_FLAG_USRDB | embedded_flag;
          if (trace) WriteLog(4, fn, "body_check->category[count] = %d", id);
          out.put(n, x);
          ++n;
        }
      }
    }
    check3_result main;
    // 3 selects both the small (0x2) and the main (0x1) database.
    int r = fc_engine_check_url3(h, u.matching_url().c_str(), option, &main, u, 3);
    if (r != 0 && !embedded) return r;
    // An embedded URL that fails here keeps the user items already put for it, and the walk goes
    // on to the next URL.
    if (r != 0) continue;
    for (auto i = main.items.rbegin(); i != main.items.rend(); ++i) {
      const check3_result_item &it = *i;
      const int id = get_category_id(h, it.category);
      int id2 = 0, id3 = 0;
      if (s.map_all) {
        id2 = get_category_id(h, it.category_2nd);
        id3 = get_category_id(h, it.category_3rd);
        if (trace) WriteLog(4, fn, "output category_id = %d from %d , 2nd = %d , 3rd = %d", id, it.category, id2, id3);
      } else if (trace) {
        WriteLog(4, fn, "output category_id = %d from %d", id, it.category);
      }
      if (!slot_ok(fn, it.category, id, n)) continue;
      // Each mapping takes the category set's lock: mapped where used.
      if (!s.map_all && multi) {
        id2 = get_category_id(h, it.category_2nd);
        id3 = get_category_id(h, it.category_3rd);
      }
      check3_item x;
      x.category = id;
      x.level = lv++;
      if (trace) WriteLog(4, fn, "body_check->category[count] = %d", id);
      if (s.quality) {
        x.with_quality = true;
        x.iab[0] = it.iab_t1_category;
        x.iab[1] = it.iab_t2_category;
        x.iab[2] = it.iab_t3_category;
        x.iab[3] = it.iab_t4_category;
        x.zol[0] = it.zol_content_rating;
        x.zol[1] = it.zol_non_standard;
        x.zol[2] = it.zol_illegal_content;
        x.zol[3] = it.zol_brand_safe;
        if (trace) WriteLog(4, fn, "body_check->iab_t1_category[count] = %d", it.iab_t1_category);
      }
      // Collected in a local because the reputation and age rating branches may each add a bit;
      // x.flag is set once both are done.
      int flag = it.flag | kFlagItem | embedded_flag;
      if (it.reputation != 255) {
        x.reputation = it.reputation & 0xff;
        flag |= KVT1_CHECK3_FLAG_HASREPUTATION;
        if (trace) WriteLog(4, fn, "reputation from db = %d", x.reputation);
      } else {
        x.reputation = get_category_reputation(h, id);
        // id2 and id3 are mapped by now in either mode: with map_all before the slot test,
        // otherwise just after it.
        if (multi) x.reputation = max3(x.reputation, get_category_reputation(h, id2), get_category_reputation(h, id3));
        if (trace) WriteLog(4, fn, "reputation from category = %d from %d", x.reputation, id);
      }
      if (multi) {
        x.with_2nd = true;
        x.category_2nd = id2;
        x.category_3rd = id3;
      }
      if (with_age) {
        x.with_age = true;
        if (it.age_rating != 255) {
          x.age_rating = it.age_rating & 0xff;
          // The bit says that the rating came from the database, so the category branch below
          // leaves it off.
          if (age_marked) flag |= KVT1_CHECK3_FLAG_HASAGERATING;
          if (trace) WriteLog(4, fn, "age_rating from db = %d", x.age_rating);
        } else {
          x.age_rating = get_category_age_rating(h, id);
          if (multi)
            x.age_rating = max3(x.age_rating, get_category_age_rating(h, id2), get_category_age_rating(h, id3));
          if (trace) WriteLog(4, fn, "age_rating from category = %d from %d", x.age_rating, id);
        }
      }
      x.flag = flag;
      out.put(n, x);
      ++n;
    }
  }
  out.set_count(n);
  if (trace) WriteLog(4, fn, "Response category count = %d", n);
  return 0;
}

}  // namespace check_walk
