/* Category look-ups of the image matchers: the version set in force, the
 * rows and id lists of its category tables, the image's version set rows,
 * and category groups read from the image's CTGM tables. Offsets and
 * counts of the CTGM tables come from the image: a table is read only
 * when it lies wholly inside the mapping. */
#include <ace/OS_Memory.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "database/coding.h"
#include "database/cs_match_image.h"
#include "database/image_format.h"
#include "kvt1.h"

namespace {

inline int32_t read_i32(const unsigned char *p) { return coding::load_i32(p); }

inline uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }

/* A CTGM table as found in the image, bounded by its index row. */
struct CtgmTable {
  const unsigned char *data;
  uint64_t size;
};

/* Calls fn for each CTGM table that qualifies for the versions tried (the
 * given one when not 0, then the set's), in the order of the versions and
 * the index rows, until fn returns true. A row qualifies when its version
 * is the set's CTGM version (not 0) and the one tried, so the set's own
 * table answers whatever version is asked for. */
template <typename Fn>
bool for_each_ctgm(const ImageCatPtrs_ &c, const VersionSetEntry_ &set, long version, Fn fn) {
  if (c.pDynCategoryIdx == nullptr || c.pDynCategoryCount == nullptr || c.origin == nullptr || set.ctgm == 0)
    return false;
  uint64_t rows = min_u64(*c.pDynCategoryCount, c.idx_rows_avail);
  long tries[2];
  int n = 0;
  if (version != 0) tries[n++] = version;
  tries[n++] = static_cast<long>(set.ctgm);
  for (int t = 0; t < n; t++) {
    if (tries[t] != set.ctgm) continue;
    for (uint64_t i = 0; i < rows; i++) {
      ExtraDynCatHead_ row;
      memcpy(&row, &c.pDynCategoryIdx[i], sizeof(row));
      char id[sizeof(row.id) + 1];
      memcpy(id, row.id, sizeof(row.id));
      id[sizeof(row.id)] = '\0';
      if (strcasecmp(id, "CTGM") != 0 || row.version != set.ctgm) continue;
      if (row.address > c.origin_avail || row.size > c.origin_avail - row.address) continue;
      if (fn(CtgmTable{c.origin + row.address, row.size})) return true;
    }
  }
  return false;
}

long version_number(const char *text) { return (text == nullptr || *text == '\0') ? 0 : strtol(text, nullptr, 10); }

}  // namespace

/* ---- Version sets ---- */

int CCsMatchImage::SetCurrentCatVersionSet(std::string set) {
  cat_versionset_ = set;
  version_set_changed();
  return 0;
}

std::string CCsMatchImage::GetCurrentCatVersionSet() { return cat_versionset_; }

int CCsMatchImage::CheckCategoryInfo(VersionSetEntry_ &row, DynamicCategory &tables) {
  return image_map::check_category_info(row, tables);
}

const VersionSetEntry_ *CCsMatchImage::version_set_entry(const ImageCatPtrs_ &ptrs) const {
  return image_map::get_version_set_entry(ptrs, cat_versionset_.c_str());
}

int CCsMatchImage::load_dyn_category(const ImageCatPtrs_ &ptrs) {
  return image_map::set_dyn_category(ptrs, cat_versionset_, dyn_category_);
}

/* ---- Rows and id lists of the tables in force ---- */

int CCsMatchImage::get_category_info(int category, CategoryInfo &out) {
  return dyncat::category_info(dyn_category_, category, out);
}
int CCsMatchImage::get_category_map(int category, MapInfo &out) {
  return dyncat::category_map(dyn_category_, category, out);
}
int CCsMatchImage::get_category_priority(int category, PriorityInfo &out) {
  return dyncat::category_priority(dyn_category_, category, out);
}
int CCsMatchImage::get_iab_info(int category, int tier, CategoryInfo &out) {
  return dyncat::iab_info(dyn_category_, category, tier, out);
}
int CCsMatchImage::get_iab_map(int category, MapInfo &out) { return dyncat::iab_map(dyn_category_, category, out); }
int CCsMatchImage::get_reputation_info(int reputation, CategoryInfo &out) {
  return dyncat::reputation_info(dyn_category_, reputation, out);
}
int CCsMatchImage::get_reputation_map(int reputation, MapInfo &out) {
  return dyncat::reputation_map(dyn_category_, reputation, out);
}
int CCsMatchImage::get_age_rating_info(int age_rating, CategoryInfo &out) {
  return dyncat::age_rating_info(dyn_category_, age_rating, out);
}
int CCsMatchImage::get_age_rating_map(int age_rating, MapInfo &out) {
  return dyncat::age_rating_map(dyn_category_, age_rating, out);
}
int CCsMatchImage::get_category_group_info(int group, CategoryInfo &out) {
  return dyncat::category_group_info(dyn_category_, group, out);
}
int CCsMatchImage::get_categories(std::vector<int> &out) { return dyncat::categories(dyn_category_, out); }
int CCsMatchImage::get_iab_categories(int tier, std::vector<int> &out) {
  return dyncat::iab_categories(dyn_category_, tier, out);
}
int CCsMatchImage::get_reputations(std::vector<int> &out) { return dyncat::reputations(dyn_category_, out); }
int CCsMatchImage::get_age_ratings(std::vector<int> &out) { return dyncat::age_ratings(dyn_category_, out); }
int CCsMatchImage::get_category_group(std::vector<int> &out) { return dyncat::category_groups(dyn_category_, out); }

/* ---- The image's version set rows and category groups ---- */

int CCsMatchImage::get_cat_versionset_list(int, void **rows, uint64_t *size) {
  if (rows == nullptr || size == nullptr) return KVT1_ERR_INVALIDPARAMETER;
  *rows = nullptr;
  *size = 0;
  ImageCatPtrs_ c = current_cat_ptrs();
  if (!has_image() || c.pVersionSetCount == nullptr || c.pVersionSet == nullptr) return KVT1_ERR_DATANOTFOUND;
  uint64_t count = min_u64(*c.pVersionSetCount, c.version_rows_avail);
  if (count == 0) return KVT1_ERR_DATANOTFOUND;
  uint64_t bytes = count * sizeof(VersionSetEntry_);
  void *copy = ACE_OS::malloc(bytes);
  if (copy == nullptr) return KVT1_ERR_NOTENOUGHMEMORY;
  memcpy(copy, c.pVersionSet, bytes);
  *rows = copy;
  *size = bytes;
  return 0;
}

int CCsMatchImage::get_category_group_version(long &version) {
  const VersionSetEntry_ *set = has_image() ? version_set_entry(current_cat_ptrs()) : nullptr;
  if (set == nullptr) return KVT1_ERR_DATANOTFOUND;
  version = static_cast<long>(set->ctgm);
  return 0;
}

int CCsMatchImage::ctggrp_binary_search(const unsigned char *ids, long lo, long hi, int category) {
  if (ids == nullptr || hi < lo || category == 0) return 1;
  uint32_t key = static_cast<uint32_t>(category);
  while (lo <= hi) {
    long mid = lo + (hi - lo) / 2;
    uint32_t v;
    memcpy(&v, ids + mid * 4, 4);
    if (v == key) return 0;
    if (v < key) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return 1;
}

int CCsMatchImage::find_category_group(const ImageCatPtrs_ &ptrs, long version, int category, int *group) {
  const VersionSetEntry_ *set = version_set_entry(ptrs);
  if (set == nullptr || category == 0) return KVT1_ERR_DATANOTFOUND;
  int found = 0;
  bool hit = for_each_ctgm(ptrs, *set, version, [&](const CtgmTable &t) {
    if (t.size < 4) return false;
    int32_t groups = read_i32(t.data);
    if (groups <= 0 || static_cast<uint64_t>(groups) > (t.size - 4) / 4) return false;
    uint64_t ids_at = 4 + 4 * static_cast<uint64_t>(groups);
    for (int32_t g = 0; g < groups; g++) {
      int32_t s = read_i32(t.data + 4 + 4 * static_cast<uint64_t>(g));
      if (s < 0 || static_cast<uint64_t>(s) > (t.size - ids_at) / 4) return false; /* runs past the table */
      if (s >= 1 && ctggrp_binary_search(t.data + ids_at, 0, s - 1, category) == 0) {
        found = g + 1;
        return true;
      }
      ids_at += 4 * static_cast<uint64_t>(s);
    }
    return false;
  });
  if (!hit) return KVT1_ERR_DATANOTFOUND;
  if (group != nullptr) *group = found;
  return 0;
}

bool CCsMatchImage::find_category_group_count(const ImageCatPtrs_ &ptrs, long version, int &count) const {
  const VersionSetEntry_ *set = version_set_entry(ptrs);
  if (set == nullptr) return false;
  return for_each_ctgm(ptrs, *set, version, [&](const CtgmTable &t) {
    if (t.size < 4) return false;
    count = read_i32(t.data);
    return true;
  });
}

int CCsMatchImage::get_category_group_map(const char *version, int category, MapInfo &out) {
  int group = 0;
  if (!has_image() || find_category_group(current_cat_ptrs(), version_number(version), category, &group) != 0) return 1;
  out.text = "GM";
  out.key = category;
  out.value = group;
  return 0;
}
