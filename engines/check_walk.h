/* The plain version-2 and version-3 URL checks of every host (the daemon
 * and the embedded library): the URL and the URLs embedded in it, each
 * asked of the user database and then of the URL databases; the engines'
 * items, longest match first, mapped, valued and numbered by the rules both
 * hosts share; at most ten of them handed to the host's sink, which puts
 * them into its own record (packet body or public record). The places
 * where the hosts differ in what callers or log readers see are fields of
 * the settings. The hybrid flows (cloud/hybrid_flow.h) use the version-2
 * check and the single-URL steps. */
#ifndef KVT1_ENGINES_CHECK_WALK_H
#define KVT1_ENGINES_CHECK_WALK_H

#include <vector>

#include "common/handle.h"
#include "common/url_components.h"

namespace check_walk {

constexpr int kMaxItems = 10;
/* Longest matched key text an item carries. */
constexpr int kMatchedKeyMax = 255;

/* The URL, then (use_embedded) the URLs embedded in it, into list (emptied
 * first; the objects are url's); "url_list.size() = %d" at level 4 under
 * function. */
void url_list(std::vector<CUrlComponents *> &list, CUrlComponents &url, bool use_embedded, const char *function);

/* ---- version 2 ---- */

/* One version-2 item as the rules write it; the with_ groups tell which
 * optional fields they write. */
struct check2_item {
  bool user = false; /* from the user database */
  int category = 0;
  int level = 0;
  int flag = 0; /* the engine's flag byte; 0 at an embedded position */
  const char *matched_key = "";
  /* Where the key lies in the measured text (-1: nowhere); 0 at an
   * embedded position. */
  int matched_index = 0, matched_length = 0;
  bool with_2nd = false;
  int category_2nd = 0, category_3rd = 0;
  bool with_values = false;
  int reputation = 0, age_rating = 0;
};

class check2_sink {
 public:
  virtual ~check2_sink() = default;
  virtual void put(int n, const check2_item &item) = 0;
  /* The count when the check ends with 0 (not called after a failure). */
  virtual void set_count(int n) = 0;
};

struct check2_settings {
  handle_t_ *handle = nullptr;
  const char *function = "do_check_url2";
  /* The second and third categories of URL-database items are mapped (and
   * looked up in the category map) even when nothing writes them. */
  bool map_all = false;
  /* URL-database items write the second and third categories without
   * KVT1_OPT_MULTI_CATEGORY too, as 0. */
  bool zero_2nd = false;
  /* The record holds a reputation and an age rating. */
  bool values = true;
  /* Trace forms: the matched-key line names the part of the text it
   * covers, and the value rules name their branch. */
  bool matched_part_line = false;
  bool value_lines = false;
  /* The single-URL user-database step writes values with
   * KVT1_OPT_EXTRA_VALUES. */
  bool single_user_values = false;
};

/* The check: use_embedded asks the URLs embedded in url too; url_text is
 * where the requested URL's items are placed; databases is the URL
 * engine's selection (0x2 small, 0x1 main). 0, or the engine's result for
 * the requested URL (items put so far stay, the count is not set). */
int check2(const check2_settings &s, check2_sink &out, CUrlComponents &url, int option, bool use_embedded,
           const char *url_text, int databases);

/* The single-URL steps of the hybrid flows: url alone, as the requested
 * URL, items put from 0 with their position as level; the user database,
 * or the URL databases with databases, whose items always carry the second
 * and third categories and the resolved reputation and age rating. 0 (the
 * count set), or the engine's result. */
int check2_single_user(const check2_settings &s, check2_sink &out, CUrlComponents &url, int option,
                       const char *url_text);
int check2_single_url(const check2_settings &s, check2_sink &out, CUrlComponents &url, int option, const char *url_text,
                      int databases);

/* ---- version 3 ---- */

struct check3_item {
  bool user = false; /* from the user database */
  int category = 0, level = 0, reputation = 0, flag = 0;
  bool with_2nd = false; /* KVT1_OPT_MULTI_CATEGORY */
  int category_2nd = 0, category_3rd = 0;
  bool with_quality = false;
  int iab[4] = {0, 0, 0, 0}; /* tiers 1 to 4 */
  int zol[4] = {0, 0, 0, 0}; /* content rating, non-standard, illegal content, brand safe */
  bool with_age = false;
  int age_rating = 0;
};

class check3_sink {
 public:
  virtual ~check3_sink() = default;
  virtual void put(int n, const check3_item &item) = 0;
  virtual void set_count(int n) = 0;
};

struct check3_settings {
  handle_t_ *handle = nullptr;
  const char *function = "do_check_url3";
  /* As for version 2; the item's first trace line then names all three
   * mapped categories. */
  bool map_all = false;
  /* IAB tiers and zol ratings are written (the record holds them and
   * X_KEYWORDDB_ENABLE is "1"). */
  bool quality = false;
};

/* The local version-3 check of url and its embedded URLs; variant 1 or an
 * odd variant asks the age rating (as does KVT1_OPT_EXTRA_VALUES). 0, or
 * the engine's result for the requested URL. */
int check3(const check3_settings &s, check3_sink &out, CUrlComponents &url, int option, int variant);

}  // namespace check_walk

#endif
