/* Category look-ups of CCsMatch: rows and id lists of the category tables
 * in force, the image's version set rows, and category groups read from
 * the image's CTGM tables. Offsets and counts of the CTGM tables come
 * from the image and are bounded by the block chain's extent. */
#include <ace/OS_Memory.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "common/log/trace_log.h"
#include "database/coding.h"
#include "database/cs_match.h"
#include "database/image_format.h"
#include "kvt1.h"

namespace {

inline int32_t read_i32(const unsigned char *p) { return coding::load_i32(p); }

/* A CTGM table as found in the image: its bytes, bounded by both its
 * index row and the end of the image. */
struct CtgmTable {
  const unsigned char *data;
  uint64_t size;
};

/* Calls fn for each table that qualifies for the version tried, in the
 * order of the versions and the index rows, until fn returns true. */
template <typename Fn>
bool for_each_ctgm(const ShmPtrHash_ *image, const VersionSetEntry_ *set, long version, Fn fn) {
  if (image == nullptr || image->pDynCategoryIdx == nullptr || image->pExtraShmHead == nullptr) return false;
  const unsigned char *origin = reinterpret_cast<const unsigned char *>(image->pExtraShmHead);
  long tries[2];
  int n = 0;
  if (version != 0) tries[n++] = version;
  tries[n++] = static_cast<long>(set->ctgm);
  for (int t = 0; t < n; t++) {
    for (uint64_t i = 0; i < image->uiDynCategoryRows; i++) {
      ExtraDynCatHead_ row;
      memcpy(&row, &image->pDynCategoryIdx[i], sizeof(row));
      char id[sizeof(row.id) + 1];
      memcpy(id, row.id, sizeof(row.id));
      id[sizeof(row.id)] = '\0';
      if (strcasecmp(id, "CTGM") != 0) continue;
      if (set->ctgm == 0 || row.version != set->ctgm || row.version != tries[t]) continue;
      if (row.address > image->uiExtraLength) continue;
      uint64_t avail = image->uiExtraLength - row.address;
      CtgmTable table = {origin + row.address, row.size < avail ? row.size : avail};
      if (fn(table)) return true;
    }
  }
  return false;
}

}  // namespace

int CCsMatch::get_category_info(int category, CategoryInfo &out) {
  return dyncat::category_info(dyn_category_, category, out);
}
int CCsMatch::get_category_map(int category, MapInfo &out) {
  return dyncat::category_map(dyn_category_, category, out);
}
int CCsMatch::get_category_priority(int category, PriorityInfo &out) {
  return dyncat::category_priority(dyn_category_, category, out);
}
int CCsMatch::get_iab_info(int category, int tier, CategoryInfo &out) {
  return dyncat::iab_info(dyn_category_, category, tier, out);
}
int CCsMatch::get_iab_map(int category, MapInfo &out) { return dyncat::iab_map(dyn_category_, category, out); }
int CCsMatch::get_reputation_info(int reputation, CategoryInfo &out) {
  return dyncat::reputation_info(dyn_category_, reputation, out);
}
int CCsMatch::get_reputation_map(int reputation, MapInfo &out) {
  return dyncat::reputation_map(dyn_category_, reputation, out);
}
int CCsMatch::get_age_rating_info(int age_rating, CategoryInfo &out) {
  return dyncat::age_rating_info(dyn_category_, age_rating, out);
}
int CCsMatch::get_age_rating_map(int age_rating, MapInfo &out) {
  return dyncat::age_rating_map(dyn_category_, age_rating, out);
}
int CCsMatch::get_category_group_info(int group, CategoryInfo &out) {
  return dyncat::category_group_info(dyn_category_, group, out);
}
int CCsMatch::get_categories(std::vector<int> &out) { return dyncat::categories(dyn_category_, out); }
int CCsMatch::get_iab_categories(int tier, std::vector<int> &out) {
  return dyncat::iab_categories(dyn_category_, tier, out);
}
int CCsMatch::get_reputations(std::vector<int> &out) { return dyncat::reputations(dyn_category_, out); }
int CCsMatch::get_age_ratings(std::vector<int> &out) { return dyncat::age_ratings(dyn_category_, out); }
int CCsMatch::get_category_group(std::vector<int> &out) { return dyncat::category_groups(dyn_category_, out); }

int CCsMatch::get_cat_versionset_list(int, void **rows, uint64_t *size) {
  if (rows == nullptr || size == nullptr) return KVT1_ERR_INVALIDPARAMETER;
  if (shm_ptr_.pShmHead == nullptr || shm_ptr_.pVersionSetCount == nullptr || shm_ptr_.pVersionSet == nullptr ||
      shm_ptr_.uiVersionSetRows == 0) {
    return KVT1_ERR_DATANOTFOUND;
  }
  uint64_t bytes = shm_ptr_.uiVersionSetRows * sizeof(VersionSetEntry_);
  void *copy = ACE_OS::malloc(bytes);
  if (copy == nullptr) return KVT1_ERR_NOTENOUGHMEMORY;
  memcpy(copy, shm_ptr_.pVersionSet, bytes);
  *rows = copy;
  *size = bytes;
  return 0;
}

int CCsMatch::get_category_group_version(long &version) {
  const VersionSetEntry_ *set = GetVersionSetEntry(&shm_ptr_, cat_versionset_.c_str());
  if (set == nullptr) return KVT1_ERR_DATANOTFOUND;
  version = static_cast<long>(set->ctgm);
  return 0;
}

int CCsMatch::ctggrp_binary_search(const unsigned char *ids, long lo, long hi, int category) {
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

int CCsMatch::search_dyn_ctggrp(const ShmPtrHash_ *image, long version, int category, int *group) {
  if (image == nullptr || image->pShmHead == nullptr) return KVT1_ERR_DATANOTFOUND;
  const VersionSetEntry_ *set = GetVersionSetEntry(image, cat_versionset_.c_str());
  if (set == nullptr) return KVT1_ERR_DATANOTFOUND;
  int found = 0;
  bool hit = for_each_ctgm(image, set, version, [&](const CtgmTable &t) {
    if (t.size < 4 || category == 0) return false;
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

int CCsMatch::get_category_group_map(const char *version, int category, MapInfo &out) {
  long v = (version == nullptr || *version == '\0') ? 0 : strtol(version, nullptr, 10);
  int group = 0;
  if (search_dyn_ctggrp(&shm_ptr_, v, category, &group) != 0) return 1;
  out.text = "GM";
  out.key = category;
  out.value = group;
  return 0;
}

long CCsMatch::get_category_group_count(const char *version, int &count) {
  if (shm_ptr_.pShmHead == nullptr) return 0;
  const VersionSetEntry_ *set = GetVersionSetEntry(&shm_ptr_, cat_versionset_.c_str());
  if (set == nullptr) return 0;
  long v = (version == nullptr || *version == '\0') ? 0 : strtol(version, nullptr, 10);
  for_each_ctgm(&shm_ptr_, set, v, [&](const CtgmTable &t) {
    if (t.size < 4) return false;
    count = read_i32(t.data);
    return true;
  });
  return 0;
}
