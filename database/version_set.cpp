/*
 * Turns the version sets and category tables of a database image into maps keyed by number.
 * select_entry picks one version set; load_tables then finds the index rows whose id and version
 * fit that set and parses their tab-separated text into a DynamicCategory, and check_category_info
 * reports tables that the set names but that are empty. The dyncat functions read the filled maps.
 * For listings, dyn_cat_parse and dyn_cat_assign turn version sets into a C list that dyn_cat_free
 * releases, and UserCategoryTemporary joins new rows into one block of the same text form.
 */
#include "database/version_set.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "common/log/trace_log.h"

// The position is the tier number, which is also the index into the IAB maps. The code is compared
// exactly with the first column of a row, so rows starting with CR go to map 1. A new order would
// move rows to other maps.
const char *const kIabTierCodes[kIabTierCount] = {"I", "CR", "NS", "IC", "BS"};

namespace {

// Each entry must have exactly kTableKindLength characters, because is_kind_and_version compares
// that many and takes the rest of the name as the version.
const char *const kCategoryKinds[] = {"CATI", "CATM", "CATP", "IABI", "IABM", "REPI", "REPM", "AGEI", "AGEM"};
const char *const kCategoryGroupKinds[] = {"CTGM", "CTGI"};
const char *const kIpGroupKinds[] = {"i4sc", "i4rc", "i6sc", "i6rc"};
// These are complete names without a version part, so they are compared over their whole length.
const char *const kIpTableNames[] = {"ipv4_s",      "ipv4_r",      "ipv6_s",      "ipv6_r",     "ipv4_s_prop",
                                     "ipv4_r_prop", "ipv6_s_prop", "ipv6_r_prop", "ipv4_r_loc", "ipv6_r_loc"};
// Column titles in the order in which dyn_cat_parse lists the values. Both must change together,
// or numbers appear under the wrong title.
const char *const kVersionSetHeader[kVersionSetFields] = {"Version", "CATI", "CATM", "CATP", "IABI", "IABM",
                                                          "REPI",    "REPM", "AGEI", "AGEM", "CTGI", "CTGM"};

constexpr size_t kTableKindLength = 4;
// Equals the width that dyn_cat_parse pads to, so a non-negative version of up to ten digits
// passes validate_version once it is printed.
constexpr size_t kTableVersionLength = 10;

/* The whole text is consumed by a base-10 read (strtoll's own rules) and
 * at least one digit was read. */
bool reads_wholly_base10(const char *text) {
  // An empty text has no digit to read, and a null pointer must not reach strtoll.
  if (!text || !*text) return false;
  char *end = nullptr;
  errno = 0;
  (void)strtoll(text, &end, 10);
  // The first test refuses a text without a number, the second one with something after it, such
  // as 12x. A sign or leading blanks pass, since strtoll accepts them.
  return end != text && *end == '\0';
}

/* A table name: one of kinds (any case) followed by exactly ten
 * characters that read wholly as a base-10 number. */
template <size_t N>
bool is_kind_and_version(const char *name, const char *const (&kinds)[N]) {
  // The length test comes first, so the version part surely exists when it is read. CATI0000000012
  // has 4 + 10 = 14 characters and passes; CATI12 does not.
  if (!name || strlen(name) != kTableKindLength + kTableVersionLength) return false;
  bool kind = false;
  for (const char *k : kinds)
    if (strncasecmp(name, k, kTableKindLength) == 0) kind = true;
  return kind && reads_wholly_base10(name + kTableKindLength);
}

// A column that does not begin with a number gives 0, not an error, so a row with such a key is
// stored under 0. Text after the digits is ignored.
int to_int(const std::string &column) { return (int)strtol(column.c_str(), nullptr, 10); }

// Empty columns are kept, so the count is the number of tabs plus one. The parse_row functions
// rely on this to recognise a row by its column count.
void split_tabs(const std::string &line, std::vector<std::string> &columns) {
  columns.clear();
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    if (tab == std::string::npos) {
      // The rest of the line is the last column. After a trailing tab, start equals the line
      // length and the column is empty.
      columns.emplace_back(line, start);
      return;
    }
    columns.emplace_back(line, start, tab - start);
    start = tab + 1;
  }
}

// Accepts the full form of five columns or the short form of three. Any other count is refused
// before row is touched.
int parse_row(const std::string &line, CategoryInfo &row) {
  std::vector<std::string> c;
  split_tabs(line, c);
  if (c.size() != 5 && c.size() != 3) return KVT1_ERR_INVALIDVALUE;
  row.text = c[0];
  row.number = to_int(c[1]);
  row.name = c[2];
  // The short form has no description or extra information, so both get the text none.
  row.description = c.size() == 5 ? c[3] : "none";
  row.extra_info = c.size() == 5 ? c[4] : "none";
  return 0;
}

// The value stands before the key here: a row A, 7, 21 is stored under 21 with value 7.
// PriorityInfo rows have the key in the second column.
int parse_row(const std::string &line, MapInfo &row) {
  std::vector<std::string> c;
  split_tabs(line, c);
  if (c.size() != 3) return KVT1_ERR_INVALIDVALUE;
  row.text = c[0];
  row.value = to_int(c[1]);
  row.key = to_int(c[2]);
  return 0;
}

int parse_row(const std::string &line, PriorityInfo &row) {
  std::vector<std::string> c;
  split_tabs(line, c);
  if (c.size() != 3) return KVT1_ERR_INVALIDVALUE;
  row.text = c[0];
  row.key = to_int(c[1]);
  row.priority = to_int(c[2]);
  return 0;
}

// These overloads let parse_table handle all row types with one body. Each returns the number
// under which the row is stored and later looked up.
int key_of(const CategoryInfo &r) { return r.number; }
int key_of(const MapInfo &r) { return r.key; }
int key_of(const PriorityInfo &r) { return r.key; }

/* Calls fn for every non-empty line of text; lines end at LF or CR. */
template <typename Fn>
void for_each_line(const unsigned char *text, unsigned long size, Fn fn) {
  if (!text) return;
  const char *p = reinterpret_cast<const char *>(text);
  unsigned long start = 0;
  // The loop runs one step past the text so that a last line without a line end is still
  // delivered. Testing i == size first keeps p[size] from being read.
  for (unsigned long i = 0; i <= size; ++i) {
    if (i == size || p[i] == '\n' || p[i] == '\r') {
      // The empty piece between CR and LF is dropped here, so a CR LF pair doesn't produce an
      // extra line.
      if (i > start) fn(std::string(p + start, i - start));
      start = i + 1;
    }
  }
}

template <typename Row>
int parse_table(const unsigned char *text, unsigned long size, std::map<int, Row> &table) {
  for_each_line(text, size, [&table](const std::string &line) {
    Row row;
    // A line with the wrong column count is skipped and the others still load. When a key occurs
    // twice, the later line replaces the earlier one.
    if (parse_row(line, row) == 0) table[key_of(row)] = row;
  });
  return 0;
}

VersionSetEntry_ load_entry(const unsigned char *p) {
  VersionSetEntry_ e;
  // Copying the bytes works at any alignment, which reading through a cast pointer would not
  // guarantee.
  memcpy(&e, p, sizeof e);
  return e;
}

}  // namespace

/* ---- VersionSetUtil ------------------------------------------------------ */

bool VersionSetUtil::is(const ExtraDynCatHead_ *row, long version, const char *kind) {
  // Version 0 in a set means that it has no table of this kind, so it must not match even a row
  // whose own version is 0.
  if (version == 0 || !row || !kind) return false;
  // The id may fill its field without a zero byte. The extra byte ends it for strcasecmp.
  char id[sizeof row->id + 1];
  memcpy(id, row->id, sizeof row->id);
  id[sizeof row->id] = '\0';
  return strcasecmp(id, kind) == 0 && row->version == version;
}

// Generates one test per table kind. Each one compares the row with the version the set holds for
// that kind, and a null set gives false.
#define KVT1_VERSION_SET_TEST(fn, field, kind)                                        \
  bool VersionSetUtil::fn(const ExtraDynCatHead_ *row, const VersionSetEntry_ *set) { \
    return set && is(row, set->field, kind);                                          \
  }
// The field and the kind text must belong together. A mixed pair would compile and make
// load_tables look for one table under another table's version.
KVT1_VERSION_SET_TEST(is_cat_info, cati, "CATI")
KVT1_VERSION_SET_TEST(is_cat_map, catm, "CATM")
KVT1_VERSION_SET_TEST(is_cat_prior, catp, "CATP")
KVT1_VERSION_SET_TEST(is_iab_info, iabi, "IABI")
KVT1_VERSION_SET_TEST(is_iab_map, iabm, "IABM")
KVT1_VERSION_SET_TEST(is_rep_info, repi, "REPI")
KVT1_VERSION_SET_TEST(is_rep_map, repm, "REPM")
KVT1_VERSION_SET_TEST(is_age_info, agei, "AGEI")
KVT1_VERSION_SET_TEST(is_age_map, agem, "AGEM")
KVT1_VERSION_SET_TEST(is_catgrp_info, ctgi, "CTGI")
KVT1_VERSION_SET_TEST(is_catgrp_map, ctgm, "CTGM")
#undef KVT1_VERSION_SET_TEST

int VersionSetUtil::validate_version(const char *text) {
  // Returns 1 for null or a wrong length, 2 for the right length but no number, and 0 for a usable
  // text. So 123 gives 1 and 12345abcde gives 2.
  if (!text || strlen(text) != kTableVersionLength) return 1;
  return reads_wholly_base10(text) ? 0 : 2;
}

bool VersionSetUtil::is_ipdb_extra_data(const char *name) {
  if (!name) return false;
  for (const char *n : kIpTableNames)
    if (strcasecmp(name, n) == 0) return true;
  return false;
}

bool VersionSetUtil::is_dynamic_ipdata(const char *name) { return is_kind_and_version(name, kIpGroupKinds); }

// Appends one row of texts per complete entry and keeps the rows already present, so a header can
// be placed in front.
int VersionSetUtil::dyn_cat_parse(const unsigned char *data, unsigned long size, VersionSetRows &rows) {
  if (!data) return 0;
  // off does not pass size, so the unsigned subtraction can't wrap. Bytes at the end that are too
  // few for an entry are ignored.
  for (unsigned long off = 0; size - off >= kVersionSetEntrySize; off += kVersionSetEntrySize) {
    const VersionSetEntry_ e = load_entry(data + off);
    const int64_t values[kVersionSetFields] = {e.version, e.cati, e.catm, e.catp, e.iabi, e.iabm,
                                               e.repi,    e.repm, e.agei, e.agem, e.ctgi, e.ctgm};
    std::vector<std::string> row;
    row.reserve(kVersionSetFields);
    for (int64_t v : values) {
      char buf[32];
      // Pads to ten characters with zeros, so 42 becomes 0000000042. The buffer has room for any
      // 64-bit value with its sign.
      snprintf(buf, sizeof buf, "%010lld", (long long)v);
      row.emplace_back(buf);
    }
    rows.push_back(std::move(row));
  }
  return 0;
}

// Appends the titles at the end of rows, so it has to be called before dyn_cat_parse if the titles
// are to be row 0.
int VersionSetUtil::set_versionset_header(VersionSetRows &rows) {
  rows.emplace_back(std::begin(kVersionSetHeader), std::end(kVersionSetHeader));
  return 0;
}

// Copies the rows into separately allocated C blocks that the caller releases with dyn_cat_free.
// Row 0 sets the column count, and *out is written only after the whole list has been built.
int VersionSetUtil::dyn_cat_assign(const VersionSetRows &rows, list_result_s **out) {
  if (rows.empty() || rows[0].empty()) return KVT1_ERR_DATANOTFOUND;
  // *out must be null on entry, so a list the caller still holds is not overwritten and lost.
  if (!out || *out) return KVT1_ERR_INVALIDPARAMETER;
  const size_t columns = rows[0].size();
  // The list stores both counts as int32_t, so larger numbers are refused before they are
  // narrowed.
  if (rows.size() > size_t(INT32_MAX) || columns > size_t(INT32_MAX)) return KVT1_ERR_INVALIDVALUE;
  /* Every row is copied up to the first row's width; a narrower one would
   * leave the caller with texts that are not there. */
  for (const auto &r : rows)
    if (r.size() < columns) return KVT1_ERR_INVALIDVALUE;

  list_result_s *list = static_cast<list_result_s *>(malloc(sizeof(list_result_s)));
  if (!list) return KVT1_ERR_NOTENOUGHMEMORY;
  list->size = sizeof(list_result_s);
  list->list_count = 0;
  list->column_count = int32_t(columns);
  list->items = static_cast<list_item_s **>(calloc(rows.size(), sizeof(list_item_s *)));
  if (!list->items) {
    free(list);
    return KVT1_ERR_NOTENOUGHMEMORY;
  }
  /* list_count grows with the rows built, so dyn_cat_free can undo a
   * partial build. */
  for (size_t i = 0; i < rows.size(); ++i) {
    list_item_s *item = static_cast<list_item_s *>(malloc(sizeof(list_item_s)));
    if (!item) goto fail;
    // The zeroed array lets dyn_cat_free run over columns that have not been filled yet, since
    // free accepts null.
    item->columns = static_cast<char **>(calloc(columns, sizeof(char *)));
    list->items[i] = item;
    // The item is in the list and counted before its columns are checked, so the failure path
    // releases it too.
    list->list_count = int32_t(i + 1);
    if (!item->columns) goto fail;
    for (size_t c = 0; c < columns; ++c) {
      item->columns[c] = strdup(rows[i][c].c_str());
      if (!item->columns[c]) goto fail;
    }
  }
  *out = list;
  return 0;
fail:
  DynaCategoryUtil::dyn_cat_free(list);
  return KVT1_ERR_NOTENOUGHMEMORY;
}

// Tries an exact version first, then the largest one if the text asks for the latest, and
// otherwise the fallback version. The result points into rows and is null when nothing fits.
const VersionSetEntry_ *VersionSetUtil::select_entry(const VersionSetEntry_ *rows, uint64_t count,
                                                     const char *set_text) {
  if (!rows || count == 0 || !set_text) return nullptr;
  const long long target = strtoll(set_text, nullptr, 10);
  // With duplicate versions the first row wins.
  for (uint64_t i = 0; i < count; ++i)
    if (rows[i].version == target) return &rows[i];
  const VersionSetEntry_ *chosen = nullptr;
  if (strcmp(set_text, KVT1_VERSIONSET_LATEST) == 0) {
    // Scans every row, so the rows need not be sorted. Among equal largest versions the first is
    // kept.
    for (uint64_t i = 0; i < count; ++i)
      if (!chosen || rows[i].version > chosen->version) chosen = &rows[i];
    return chosen;
  }
  // The scan does not stop at a hit, so the last fallback row is the one returned.
  for (uint64_t i = 0; i < count; ++i)
    if (rows[i].version == kVersionSetFallback) chosen = &rows[i];
  return chosen;
}

// Adds to the maps in tables without emptying them, so entries from an earlier load stay unless a
// new row has the same key. A table that lies outside the image is logged and skipped, and the
// result is still 0; only a failed allocation returns an error.
int VersionSetUtil::load_tables(const VersionSetEntry_ &set, const ExtraDynCatHead_ *index, uint64_t count,
                                const uint8_t *origin, uint64_t origin_avail, DynamicCategory &tables) {
  WriteLog(3, "SetDynCategory", "VersionSetEntry->version = %lld", (long long)set.version);
  if (!index || !origin) return 0;
  for (uint64_t i = 0; i < count; ++i) {
    const ExtraDynCatHead_ *row = &index[i];
    // shape selects the parser by row layout; info and map hold the target for the two layouts
    // that several tables share.
    enum { kNone, kInfo, kMap, kPrior, kIab } shape = kNone;
    CategoryInfoMap *info = nullptr;
    MapInfoMap *map = nullptr;
    if (is_cat_info(row, &set))
      shape = kInfo, info = &tables.get_category_info();
    else if (is_cat_map(row, &set))
      shape = kMap, map = &tables.get_category_map();
    else if (is_cat_prior(row, &set))
      shape = kPrior;
    else if (is_iab_info(row, &set))
      shape = kIab;
    else if (is_iab_map(row, &set))
      shape = kMap, map = &tables.get_iab_map();
    else if (is_rep_info(row, &set))
      shape = kInfo, info = &tables.get_reputation_info();
    else if (is_rep_map(row, &set))
      shape = kMap, map = &tables.get_reputation_map();
    else if (is_age_info(row, &set))
      shape = kInfo, info = &tables.get_age_rating_info();
    else if (is_age_map(row, &set))
      shape = kMap, map = &tables.get_age_rating_map();
    else if (is_catgrp_info(row, &set))
      shape = kInfo, info = &tables.get_category_group_info();
    // Also passes over tables of a known kind whose version belongs to another set.
    if (shape == kNone) continue;

    // The address is checked first so that the subtraction can't wrap, and address + size is
    // avoided because it could. With 100 bytes available, address 90 and size 20, the test 20 > 10
    // skips the table.
    if (row->address > origin_avail || row->size > origin_avail - row->address) {
      WriteLog(1, "SetDynCategory",
               "Category table %.8s %lld lies outside the image (address = %llu, size = %llu, "
               "available = %llu); skipped.",
               row->id, (long long)row->version, (unsigned long long)row->address, (unsigned long long)row->size,
               (unsigned long long)origin_avail);
      continue;
    }
    // malloc(0) may return null, which the test below would take for a lack of memory.
    if (row->size == 0) continue; /* an empty table parses to an empty map */
    unsigned char *buf = static_cast<unsigned char *>(malloc(row->size));
    if (!buf) {
      WriteLog(1, "SetDynCategory", "Failed update dynamic category info.");
      // Stops at once; tables parsed before this point remain in the maps.
      return KVT1_ERR_NOTENOUGHMEMORY;
    }
    memcpy(buf, origin + row->address, row->size);
    switch (shape) {
      case kInfo: DynaCategoryUtil::dyncat_parse(buf, row->size, *info); break;
      case kMap: DynaCategoryUtil::dyncat_parse(buf, row->size, *map); break;
      case kPrior: DynaCategoryUtil::dyncat_parse(buf, row->size, tables.get_category_priority()); break;
      case kIab:
        // The same text is read once per tier, and each pass keeps the rows that carry that tier's
        // code.
        for (int tier = 0; tier < kIabTierCount; ++tier)
          DynaCategoryUtil::dyncat_parse_for_iab(buf, row->size, tables.get_iab_info(), tier);
        break;
      case kNone: break;
    }
    // The maps hold their own copies of the row texts, so the buffer can go after parsing.
    free(buf);
  }
  return 0;
}

// Returns a mask with one bit for each table that the set names but that has no rows. 0 means that
// nothing checked here is missing.
int VersionSetUtil::check_category_info(const VersionSetEntry_ &set, const DynamicCategory &t) {
  struct Check {
    int64_t version;
    bool empty;
    int bit;
    const char *warning;
  };
  // For IAB only the map of tier 0 is examined, so an empty map of another tier sets no bit. Each
  // warning is used as a format and must take exactly one %lld.
  const Check checks[] = {
      {set.cati, t.get_category_info().empty(), kCatCheckCategoryInfo, "Not found category info. [%lld]"},
      {set.catm, t.get_category_map().empty(), kCatCheckCategoryMap, "Not found category map. [%lld]"},
      {set.catp, t.get_category_priority().empty(), kCatCheckCategoryPrior, "Not found category prior. [%lld]"},
      {set.iabi, t.get_iab_info()[0].empty(), kCatCheckIabInfo, "Not found iab category info. [%lld]"},
      {set.iabm, t.get_iab_map().empty(), kCatCheckIabMap, "Not found iab category map. [%lld]"},
      {set.repi, t.get_reputation_info().empty(), kCatCheckReputationInfo, "Not found reputation info. [%lld]"},
      {set.repm, t.get_reputation_map().empty(), kCatCheckReputationMap, "Not found reputation map. [%lld]"},
      {set.agei, t.get_age_rating_info().empty(), kCatCheckAgeRatingInfo, "Not found age rating info. [%lld]"},
      {set.agem, t.get_age_rating_map().empty(), kCatCheckAgeRatingMap, "Not found age rating map. [%lld]"},
      {set.ctgi, t.get_category_group_info().empty(), kCatCheckCategoryGroupInfo,
       "Not found category group info. [%lld]"},
  };
  int mask = 0;
  for (const Check &c : checks) {
    // Version 0 means that the set does not use this table, so an empty map is then expected and
    // gives no warning.
    if (c.version != 0 && c.empty) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      WriteLog(2, "CheckCategoryInfo", c.warning, (long long)c.version);
#pragma GCC diagnostic pop
      mask |= c.bit;
    }
  }
  return mask;
}

/* ---- DynaCategoryUtil ---------------------------------------------------- */

bool DynaCategoryUtil::is_dynamic_categoryname(const char *name) { return is_kind_and_version(name, kCategoryKinds); }

// Group tables have their own list: CTGI0000000001 is true here and false in
// is_dynamic_categoryname.
bool DynaCategoryUtil::is_dynamic_category_group(const char *name) {
  return is_kind_and_version(name, kCategoryGroupKinds);
}

bool DynaCategoryUtil::is_cat_versionset(const char *name) { return name && strcasecmp(name, "CAT_VERSIONSET") == 0; }

// Uses the normal kind length of four, so CATI0000000012 gives the id CATI and version 12.
int DynaCategoryUtil::split_id_and_version(const char *name, char *id, long *version) {
  return split_id_and_version(name, id, version, int(kTableKindLength));
}

int DynaCategoryUtil::split_id_and_version(const char *name, char *id, long *version, int length) {
  if (!name || length < 0) return 0;
  // A name shorter than length is taken whole as the id. The version is then read from its
  // terminator and becomes 0.
  size_t n = strnlen(name, size_t(length));
  // No terminator is written. The caller provides length bytes and ends the text itself if it
  // needs a string.
  if (id) memcpy(id, name, n);
  if (version) *version = strtol(name + n, nullptr, 10);
  return 0;
}

// strsep writes a zero byte over the delimiter and moves the cursor, so the text must be writable.
// Adjacent delimiters give empty pieces, and the cursor is null after the last one.
char *DynaCategoryUtil::mystrsep(char **cursor, const char *delimiters) { return strsep(cursor, delimiters); }

// A null line is treated as an empty one. It has a single column and is refused like other rows of
// a wrong width.
int DynaCategoryUtil::dyncat_parse(const char *line, CategoryInfo &row) {
  return parse_row(line ? std::string(line) : std::string(), row);
}
int DynaCategoryUtil::dyncat_parse(const char *line, MapInfo &row) {
  return parse_row(line ? std::string(line) : std::string(), row);
}
int DynaCategoryUtil::dyncat_parse(const char *line, PriorityInfo &row) {
  return parse_row(line ? std::string(line) : std::string(), row);
}

int DynaCategoryUtil::dyncat_parse(const unsigned char *text, unsigned long size, CategoryInfoMap &table) {
  return parse_table(text, size, table);
}
int DynaCategoryUtil::dyncat_parse(const unsigned char *text, unsigned long size, MapInfoMap &table) {
  return parse_table(text, size, table);
}
int DynaCategoryUtil::dyncat_parse(const unsigned char *text, unsigned long size, PriorityInfoMap &table) {
  return parse_table(text, size, table);
}

// maps must have kIabTierCount elements, of which this call fills the one for tier. Rows with
// another code are passed over without an error.
int DynaCategoryUtil::dyncat_parse_for_iab(const unsigned char *text, unsigned long size, CategoryInfoMap *maps,
                                           int tier) {
  if (!maps || tier < 0 || tier >= kIabTierCount) return KVT1_ERR_INVALIDPARAMETER;
  const char *code = kIabTierCodes[tier];
  CategoryInfoMap &table = maps[tier];
  for_each_line(text, size, [&table, code](const std::string &line) {
    CategoryInfo row;
    if (parse_row(line, row) == 0 && row.text == code) table[row.number] = row;
  });
  return 0;
}

// Releases from the inside out: texts, column arrays, items, then the list itself. Missing items
// and columns are tolerated, which dyn_cat_assign needs when it gives up halfway.
int DynaCategoryUtil::dyn_cat_free(list_result_s *list) {
  if (!list) return 0;
  if (list->items) {
    for (int32_t i = 0; i < list->list_count; ++i) {
      list_item_s *item = list->items[i];
      if (!item || !item->columns) continue;
      for (int32_t c = 0; c < list->column_count; ++c) free(item->columns[c]);
    }
    for (int32_t i = 0; i < list->list_count; ++i)
      if (list->items[i]) free(list->items[i]->columns);
    for (int32_t i = 0; i < list->list_count; ++i) free(list->items[i]);
    free(list->items);
  }
  free(list);
  return 0;
}

/* ---- UserCategoryTemporary ----------------------------------------------- */

int UserCategoryTemporary::add(const char *a, const char *b, const char *c, const char *d, const char *e) {
  // Checked before the row is built, so a refused row leaves the rows and their total size
  // unchanged.
  if (rows_.size() >= kMaxRows) {
    WriteLog(1, "UserCategoryTemporary::add", "Over the maximum limit.");
    return KVT1_ERR_BUFFEROVERFLOW;
  }
  std::string row;
  const char *parts[] = {a, b, c, d, e};
  for (int i = 0; i < 5; ++i) {
    if (parts[i]) row += parts[i];
    // A null part becomes an empty column, so a row has five columns whatever is missing. This is
    // the full form that parse_row accepts for CategoryInfo.
    row += i < 4 ? '\t' : '\n';
  }
  // Keeps the total of all row lengths, which get_data uses as the block size. It has to change
  // together with rows_.
  size_ += row.size();
  rows_.push_back(std::move(row));
  return 0;
}

void UserCategoryTemporary::clear() {
  rows_.clear();
  size_ = 0;
}

// Joins the rows in the order they were added into one malloc block that the caller frees. The
// block has no terminating zero, and *out is untouched on failure.
int UserCategoryTemporary::get_data(unsigned char **out) const {
  if (!out) return KVT1_ERR_INVALIDPARAMETER;
  if (rows_.empty()) return KVT1_ERR_DATANOTFOUND;
  unsigned char *block = static_cast<unsigned char *>(malloc(size_));
  if (!block) return KVT1_ERR_NOTENOUGHMEMORY;
  unsigned long off = 0;
  for (const std::string &r : rows_) {
    memcpy(block + off, r.data(), r.size());
    off += r.size();
  }
  *out = block;
  return 0;
}

namespace {

template <typename Row>
int find_row(const std::map<int, Row> *table, int id, Row &out) {
  if (table == nullptr || table->empty()) return KVT1_ERR_DATANOTFOUND;
  auto it = table->find(id);
  if (it == table->end()) return 1;
  out = it->second;
  return 0;
}

template <typename Row>
int append_ids(const std::map<int, Row> *table, std::vector<int> &out, const char *fn, const char *message) {
  if (table != nullptr)
    for (const auto &kv : *table) out.push_back(kv.first);
  // The ids are added to out in ascending order. The test looks at out as a whole, so ids already
  // in it count and an empty table then returns 0.
  if (out.empty()) {
    WriteLog(1, fn, "%s", message);
    return KVT1_ERR_DATANOTFOUND;
  }
  return 0;
}

const CategoryInfoMap *iab_table(const DynamicCategory *d, int tier) {
  // A tier out of range gives null, so the look-ups report it as a missing table and the array is
  // not read outside its bounds.
  if (d == nullptr || tier < 0 || tier >= kIabTierCount) return nullptr;
  return &d->get_iab_info()[tier];
}

}  // namespace

namespace dyncat {
// A null d is passed on as a null table, so find_row returns KVT1_ERR_DATANOTFOUND. The other
// look-ups by id treat it the same way.
int category_info(const DynamicCategory *d, int id, CategoryInfo &out) {
  return find_row(d ? &d->get_category_info() : nullptr, id, out);
}
int category_map(const DynamicCategory *d, int id, MapInfo &out) {
  return find_row(d ? &d->get_category_map() : nullptr, id, out);
}
int category_priority(const DynamicCategory *d, int id, PriorityInfo &out) {
  return find_row(d ? &d->get_category_priority() : nullptr, id, out);
}
int iab_info(const DynamicCategory *d, int id, int tier, CategoryInfo &out) {
  return find_row(iab_table(d, tier), id, out);
}
int iab_map(const DynamicCategory *d, int id, MapInfo &out) {
  return find_row(d ? &d->get_iab_map() : nullptr, id, out);
}
int reputation_info(const DynamicCategory *d, int id, CategoryInfo &out) {
  return find_row(d ? &d->get_reputation_info() : nullptr, id, out);
}
int reputation_map(const DynamicCategory *d, int id, MapInfo &out) {
  return find_row(d ? &d->get_reputation_map() : nullptr, id, out);
}
int age_rating_info(const DynamicCategory *d, int id, CategoryInfo &out) {
  return find_row(d ? &d->get_age_rating_info() : nullptr, id, out);
}
int age_rating_map(const DynamicCategory *d, int id, MapInfo &out) {
  return find_row(d ? &d->get_age_rating_map() : nullptr, id, out);
}
int category_group_info(const DynamicCategory *d, int id, CategoryInfo &out) {
  return find_row(d ? &d->get_category_group_info() : nullptr, id, out);
}
int categories(const DynamicCategory *d, std::vector<int> &out) {
  return append_ids(d ? &d->get_category_info() : nullptr, out, "get_categories", "Category Not found.");
}
// An invalid tier ends in the same log line and result as an empty tier.
int iab_categories(const DynamicCategory *d, int tier, std::vector<int> &out) {
  return append_ids(iab_table(d, tier), out, "get_iab_categories", "IAB Category Not found.");
}
int reputations(const DynamicCategory *d, std::vector<int> &out) {
  return append_ids(d ? &d->get_reputation_info() : nullptr, out, "get_reputations", "Reputation Not found.");
}
int age_ratings(const DynamicCategory *d, std::vector<int> &out) {
  return append_ids(d ? &d->get_age_rating_info() : nullptr, out, "get_age_ratings", "Age Rating Not found.");
}
// Logs the same words as categories; the function name in the log line tells the two apart.
int category_groups(const DynamicCategory *d, std::vector<int> &out) {
  return append_ids(d ? &d->get_category_group_info() : nullptr, out, "get_category_group", "Category Not found.");
}
}  // namespace dyncat
