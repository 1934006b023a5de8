/* Category version sets and the dynamic category tables they pick.
 *
 * Each database carries versioned category tables (category information,
 * maps, priorities, IAB, reputation, age rating, category groups) and
 * version set rows naming one version of each. The matchers choose a set
 * row, load that set's text tables into a DynamicCategory and answer
 * category questions from it. The same code runs in the daemon, the
 * embedded library, the client library and the tools. */
#ifndef KVT1_DATABASE_VERSION_SET_H
#define KVT1_DATABASE_VERSION_SET_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "database/image_format.h"
#include "kvt1.h"

/* The set the engines fall back to when the configured one is missing. */
constexpr int64_t kVersionSetFallback = 2021090101;
/* CAT_VERSIONSET value that asks for the newest set of the image. */
#define KVT1_VERSIONSET_LATEST "LATEST"
/* Tier codes in column 1 of IABI rows, tiers 0 to 4. */
constexpr int kIabTierCount = 5;
extern const char *const kIabTierCodes[kIabTierCount]; /* "I", "CR", "NS", "IC", "BS" */

/* A row of an information table (CATI, IABI, REPI, AGEI, CTGI). */
struct CategoryInfo {
  std::string text;        /* column 1: the tier code in IABI rows */
  int number = 0;          /* column 2: the key */
  std::string name;        /* column 3 */
  std::string description; /* column 4 ("none" in 3-column rows) */
  std::string extra_info;  /* column 5 ("none" in 3-column rows) */
};

/* A row of a map table (CATM, IABM, REPM, AGEM); also the category-group
 * answer ("GM", category, group). */
struct MapInfo {
  std::string text; /* column 1 */
  int key = 0;      /* column 3 */
  int value = 0;    /* column 2 */
};

/* A row of the priority table (CATP). */
struct PriorityInfo {
  std::string text; /* column 1 */
  int key = 0;      /* column 2 */
  int priority = 0; /* column 3 */
};

typedef std::map<int, CategoryInfo> CategoryInfoMap;
typedef std::map<int, MapInfo> MapInfoMap;
typedef std::map<int, PriorityInfo> PriorityInfoMap;

/* The tables of one version set, keyed by their key column. */
class DynamicCategory {
 public:
  CategoryInfoMap &get_category_info() { return category_info_; }
  MapInfoMap &get_category_map() { return category_map_; }
  PriorityInfoMap &get_category_priority() { return category_priority_; }
  CategoryInfoMap *get_iab_info() { return iab_info_; } /* kIabTierCount maps */
  MapInfoMap &get_iab_map() { return iab_map_; }
  CategoryInfoMap &get_reputation_info() { return reputation_info_; }
  MapInfoMap &get_reputation_map() { return reputation_map_; }
  CategoryInfoMap &get_age_rating_info() { return age_rating_info_; }
  MapInfoMap &get_age_rating_map() { return age_rating_map_; }
  CategoryInfoMap &get_category_group_info() { return category_group_info_; }

  const CategoryInfoMap &get_category_info() const { return category_info_; }
  const MapInfoMap &get_category_map() const { return category_map_; }
  const PriorityInfoMap &get_category_priority() const { return category_priority_; }
  const CategoryInfoMap *get_iab_info() const { return iab_info_; }
  const MapInfoMap &get_iab_map() const { return iab_map_; }
  const CategoryInfoMap &get_reputation_info() const { return reputation_info_; }
  const MapInfoMap &get_reputation_map() const { return reputation_map_; }
  const CategoryInfoMap &get_age_rating_info() const { return age_rating_info_; }
  const MapInfoMap &get_age_rating_map() const { return age_rating_map_; }
  const CategoryInfoMap &get_category_group_info() const { return category_group_info_; }

 private:
  CategoryInfoMap category_info_;
  MapInfoMap category_map_;
  PriorityInfoMap category_priority_;
  CategoryInfoMap iab_info_[kIabTierCount];
  MapInfoMap iab_map_;
  CategoryInfoMap reputation_info_;
  MapInfoMap reputation_map_;
  CategoryInfoMap age_rating_info_;
  MapInfoMap age_rating_map_;
  CategoryInfoMap category_group_info_;
};

/* Rows of texts, the source of a list_result_s. */
typedef std::vector<std::vector<std::string>> VersionSetRows;

/* Bits of the CheckCategoryInfo mask: tables the set names that came out
 * empty. */
enum {
  kCatCheckCategoryInfo = 0x1,
  kCatCheckCategoryMap = 0x2,
  kCatCheckCategoryPrior = 0x4,
  kCatCheckIabInfo = 0x10,
  kCatCheckIabMap = 0x20,
  kCatCheckReputationInfo = 0x100,
  kCatCheckReputationMap = 0x200,
  kCatCheckAgeRatingInfo = 0x1000,
  kCatCheckAgeRatingMap = 0x2000,
  kCatCheckCategoryGroupInfo = 0x10000,
};

class VersionSetUtil {
 public:
  /* version is not 0, the row's id equals kind ignoring case and its
   * version equals version. */
  static bool is(const ExtraDynCatHead_ *row, long version, const char *kind);
  static bool is_cat_info(const ExtraDynCatHead_ *row, const VersionSetEntry_ *set);
  static bool is_cat_map(const ExtraDynCatHead_ *row, const VersionSetEntry_ *set);
  static bool is_cat_prior(const ExtraDynCatHead_ *row, const VersionSetEntry_ *set);
  static bool is_iab_info(const ExtraDynCatHead_ *row, const VersionSetEntry_ *set);
  static bool is_iab_map(const ExtraDynCatHead_ *row, const VersionSetEntry_ *set);
  static bool is_rep_info(const ExtraDynCatHead_ *row, const VersionSetEntry_ *set);
  static bool is_rep_map(const ExtraDynCatHead_ *row, const VersionSetEntry_ *set);
  static bool is_age_info(const ExtraDynCatHead_ *row, const VersionSetEntry_ *set);
  static bool is_age_map(const ExtraDynCatHead_ *row, const VersionSetEntry_ *set);
  static bool is_catgrp_info(const ExtraDynCatHead_ *row, const VersionSetEntry_ *set);
  static bool is_catgrp_map(const ExtraDynCatHead_ *row, const VersionSetEntry_ *set);

  /* 0 valid; 1 not 10 characters long; 2 not wholly a base-10 number. */
  static int validate_version(const char *text);

  /* One of the IP table names ("ipv4_s" ... "ipv6_r_loc"), any case. */
  static bool is_ipdb_extra_data(const char *name);
  /* "i4sc", "i4rc", "i6sc" or "i6rc" (any case) + ten-character number. */
  static bool is_dynamic_ipdata(const char *name);

  /* Appends one row of twelve "%010lld" texts per whole 96-byte row of
   * data (a shorter remainder is ignored). 0. */
  static int dyn_cat_parse(const unsigned char *data, unsigned long size, VersionSetRows &rows);
  /* Appends the header row "Version", "CATI", ... "CTGM". 0. */
  static int set_versionset_header(VersionSetRows &rows);
  /* Builds a list from the rows: 0 with *out set; KVT1_ERR_DATANOTFOUND
   * without rows or columns; KVT1_ERR_INVALIDPARAMETER when out is null
   * or *out already holds a list; KVT1_ERR_INVALIDVALUE when a row has
   * fewer columns than the first; KVT1_ERR_NOTENOUGHMEMORY (nothing kept). */
  static int dyn_cat_assign(const VersionSetRows &rows, list_result_s **out);

  /* The set row the matchers use for set_text, among count rows: the
   * first whose number equals set_text read as base 10 ("LATEST" reads
   * 0); else for "LATEST" the highest number (first of equals); else the
   * last row of kVersionSetFallback; else null. */
  static const VersionSetEntry_ *select_entry(const VersionSetEntry_ *rows, uint64_t count, const char *set_text);

  /* Loads the tables of set from the category-table index (count rows)
   * into *tables, which should be empty. origin is the first block head,
   * origin_avail the bytes from there to the end of the image; a row whose
   * address + size runs past that is skipped with a level-1 line. 0, or
   * KVT1_ERR_NOTENOUGHMEMORY ("Failed update dynamic category info.").
   * Logs as the matchers' SetDynCategory; the check mask is not taken. */
  static int load_tables(const VersionSetEntry_ &set, const ExtraDynCatHead_ *index, uint64_t count,
                         const uint8_t *origin, uint64_t origin_avail, DynamicCategory &tables);

  /* The mask of kinds the set names (version not 0) whose map is empty,
   * each logged at level 2. CTGM takes no part. */
  static int check_category_info(const VersionSetEntry_ &set, const DynamicCategory &tables);
};

class DynaCategoryUtil {
 public:
  /* CATI CATM CATP IABI IABM REPI REPM AGEI AGEM (any case) + ten-character number. */
  static bool is_dynamic_categoryname(const char *name);
  /* CTGM or CTGI (any case) + ten-character number. */
  static bool is_dynamic_category_group(const char *name);
  /* "CAT_VERSIONSET", any case. */
  static bool is_cat_versionset(const char *name);

  /* Copies the first 4 (or length) characters of name into id (a zeroed
   * buffer of at least that many + 1 bytes) and reads the rest as base 10
   * into *version. 0. */
  static int split_id_and_version(const char *name, char *id, long *version);
  static int split_id_and_version(const char *name, char *id, long *version, int length);

  /* strsep. */
  static char *mystrsep(char **cursor, const char *delimiters);

  /* One tab-separated row: 0, or KVT1_ERR_INVALIDVALUE for a wrong
   * column count (CategoryInfo 3 or 5; MapInfo and PriorityInfo 3). */
  static int dyncat_parse(const char *line, CategoryInfo &row);
  static int dyncat_parse(const char *line, MapInfo &row);
  static int dyncat_parse(const char *line, PriorityInfo &row);

  /* A whole table: lines split at LF or CR, empty lines skipped, rows with
   * a wrong column count skipped, a later key replacing an earlier. 0. */
  static int dyncat_parse(const unsigned char *text, unsigned long size, CategoryInfoMap &table);
  static int dyncat_parse(const unsigned char *text, unsigned long size, MapInfoMap &table);
  static int dyncat_parse(const unsigned char *text, unsigned long size, PriorityInfoMap &table);
  /* The rows of tier (0..4) whose column 1 is that tier's code, into
   * maps[tier]. 0; KVT1_ERR_INVALIDPARAMETER for another tier (maps holds
   * only kIabTierCount maps). */
  static int dyncat_parse_for_iab(const unsigned char *text, unsigned long size, CategoryInfoMap *maps, int tier);

  /* Frees a list built by dyn_cat_assign; null is accepted. 0. */
  static int dyn_cat_free(list_result_s *list);
};

/* Pending user-category rows of the user database builder. */
class UserCategoryTemporary {
 public:
  static constexpr size_t kMaxRows = 32767;

  /* Appends "a\tb\tc\td\te\n": 0, or KVT1_ERR_BUFFEROVERFLOW ("Over the
   * maximum limit.") once kMaxRows rows are pending. Null texts count as "". */
  int add(const char *a, const char *b, const char *c, const char *d, const char *e);
  void clear();
  /* One malloc block with all rows back to back (get_data_size() bytes,
   * freed with free): 0; KVT1_ERR_DATANOTFOUND without rows;
   * KVT1_ERR_NOTENOUGHMEMORY. */
  int get_data(unsigned char **out) const;
  unsigned long get_data_size() const { return size_; }
  size_t row_count() const { return rows_.size(); }

 private:
  std::vector<std::string> rows_;
  unsigned long size_ = 0;
};

/* Look-ups in the tables in force, shared by the URL and the IP matcher.
 * Rows: 0 found, 1 not in the table, KVT1_ERR_DATANOTFOUND without tables
 * (no set in force, an empty table, an IAB tier outside 0 to 4). Id lists:
 * the table's keys appended to out; KVT1_ERR_DATANOTFOUND with a level-1
 * line under fn when out stays empty. */
namespace dyncat {
int category_info(const DynamicCategory *d, int id, CategoryInfo &out);
int category_map(const DynamicCategory *d, int id, MapInfo &out);
int category_priority(const DynamicCategory *d, int id, PriorityInfo &out);
int iab_info(const DynamicCategory *d, int id, int tier, CategoryInfo &out);
int iab_map(const DynamicCategory *d, int id, MapInfo &out);
int reputation_info(const DynamicCategory *d, int id, CategoryInfo &out);
int reputation_map(const DynamicCategory *d, int id, MapInfo &out);
int age_rating_info(const DynamicCategory *d, int id, CategoryInfo &out);
int age_rating_map(const DynamicCategory *d, int id, MapInfo &out);
int category_group_info(const DynamicCategory *d, int id, CategoryInfo &out);
int categories(const DynamicCategory *d, std::vector<int> &out);
int iab_categories(const DynamicCategory *d, int tier, std::vector<int> &out);
int reputations(const DynamicCategory *d, std::vector<int> &out);
int age_ratings(const DynamicCategory *d, std::vector<int> &out);
int category_groups(const DynamicCategory *d, std::vector<int> &out);
}  // namespace dyncat

#endif
