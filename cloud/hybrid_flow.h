/* The hybrid flows themselves, one implementation for every host (the
 * daemon and the in-process library): the version-3 hybrid URL check and
 * the hybrid categorise, over the local answer, the cloud-need test, the
 * cloud look-ups and the result caches. A host gives its handle, its
 * single-URL version-2 look-ups and a sink that puts the items into its
 * own record (packet body or public record); the few places where the
 * hosts differ in what callers see are parameters. */
#ifndef KVT1_CLOUD_HYBRID_FLOW_H
#define KVT1_CLOUD_HYBRID_FLOW_H

#include <string>

#include "common/handle.h"
#include "common/url_components.h"
#include "engines/categorize_items.h"
#include "engines/category_mapping.h"
#include "engines/cts_engine_check.h"

namespace hybrid {

constexpr int kMaxItems = 10;

/* One item of a single-URL version-2 look-up, categories already mapped;
 * matched_index and matched_length are positions in the text the look-up
 * was given (-1: unknown); source is the categorise source word. */
struct check2_item {
  int category = 0, category_2nd = 0, category_3rd = 0;
  int flag = 0;
  int matched_index = -1, matched_length = -1;
  int reputation = 0, age_rating = 0;
  int source = 0;
};

struct check2_items {
  int count = 0;
  check2_item item[kMaxItems];
};

/* A host's version-2 answer record seen column by column (the daemon's
 * packet body and the public record name and size them apart); source may
 * be null (no source words). */
struct check2_columns {
  int count;
  const int *category, *category_2nd, *category_3rd;
  const unsigned char *flag;
  const int *matched_index, *matched_length, *reputation, *age_rating;
  const int *source;
};

/* The first count items (at most kMaxItems, none when negative) as the
 * flows take them. */
void take_check2(const check2_columns &record, check2_items *out);

/* The too-coarse test over one version-2 item. */
bool is_cloud_check(const check2_item &item, const CUrlComponents &url);

/* ---- version-3 hybrid URL check ---- */

/* One version-3 item as the flow writes it; the with_ groups tell which
 * optional fields the rules write (a record without them ignores them). */
struct check3_item {
  int category = 0, level = 0, reputation = 0, flag = 0, category_2nd = 0, category_3rd = 0;
  bool with_age = false;
  int age_rating = 0;
  bool with_quality = false;
  int iab[4] = {0, 0, 0, 0}; /* tiers 1 to 4 */
  int zol[4] = {0, 0, 0, 0}; /* content rating, non-standard, illegal content, brand safe */
  bool with_matching = false;
  int hasmoreflag = 0;
  int matched_domain_length = 0, matched_path_length = 0;
  const char *matched_domain = ""; /* matched_*_length bytes */
  const char *matched_path = "";
};

class check3_host {
 public:
  virtual ~check3_host() = default;
  /* The version-2 look-up of u alone with databases 2 (small) or 1
   * (main), positions measured in url_text. 0 or the engine's result. */
  virtual int check2(CUrlComponents &u, int option, int databases, const std::string &url_text, check2_items *out) = 0;
  /* Start of a URL's turn with n items written. */
  virtual void begin_turn(int n) { (void)n; }
  virtual void put(int n, const check3_item &item) = 0;
  virtual void set_count(int n) = 0;
};

struct check3_params {
  handle_t_ *handle = nullptr;
  const char *flow_function = "L2_1_E007_S2_do_check_url3_for_hybrid";
  const char *cloud_function = "do_check_cloud";
  /* Written-field trace lines: prefix and the names of the second and
   * third category in the flow's lines. */
  const char *prefix = "body_check->";
  const char *second_name = "category_2nd";
  const char *third_name = "category_3rd";
  /* The cloud step traces its written fields too (names as in the body). */
  bool cloud_item_lines = false;
  /* IAB tiers and zol ratings are written (the record holds them and
   * X_KEYWORDDB_ENABLE is "1"). */
  bool quality = false;
  /* Result of a look-up whose first receive failed and whose reconnect
   * then failed without a code of its own. */
  int reconnect_failure = 0x20002;
};

/* 0, or the result code that ended the request; KVT1_ERR_NOTIMPL with
 * hybrid mode off in the handle. */
int check_url3(const check3_params &p, check3_host &host, CUrlComponents &url, int option, int variant);

/* ---- hybrid categorise ---- */

using categorize_item = categorize_items::item_t;

/* The sink of the items, and the host's single-URL look-ups. */
class categorize_host : public categorize_items::sink {
 public:
  /* Single-URL version-2 look-ups of u alone: the URL database with
   * databases 2 (small) or 1 (main), and the user database, positions
   * measured in url_text; items carry their source words. */
  virtual int check2_url(CUrlComponents &u, int option, int databases, const std::string &url_text,
                         check2_items *out) = 0;
  virtual int check2_user(CUrlComponents &u, int option, const std::string &url_text, check2_items *out) = 0;
};

struct categorize_params {
  handle_t_ *handle = nullptr;
  const char *flow_function = "L2_1_E030_S2_do_categorize_hybrid";
  /* Function name of the item lines; null: per writer, as the daemon
   * names them. */
  const char *writer_function = nullptr;
  const char *prefix = "body_check->";
  /* Written-field lines of the shared writers (categorize_items); null:
   * none. */
  const char *writer_prefix = nullptr;
  /* The cloud IP writer keeps the answer's LOCALDB bit. */
  bool cloud_ip_keeps_local = false;
  /* Source bit of small-database items. */
  int small_source = 0x10;
  /* Cache items fill the matched fields (the record has them). */
  bool cache_matched = true;
  /* The request's category-group version text (may be null). */
  const char *version = nullptr;
};

int categorize(const categorize_params &p, categorize_host &host, CUrlComponents &url, int option1, int option2);

}  // namespace hybrid

#endif
