/*
 * Spreads one item's numbers over a host's column arrays at position n, which the caller must keep
 * within them.
 */
#include "engines/categorize_record.h"

#include <algorithm>

namespace categorize_items {

void put_numbers(const item_t &it, int n, const record_columns &r) {
  r.type[n] = it.type;
  r.category[n] = it.category;
  r.category_2nd[n] = it.category_2nd;
  r.category_3rd[n] = it.category_3rd;
  r.flag[n] = it.flag;
  r.reputation[n] = it.reputation;
  r.age_rating[n] = it.age_rating;
  r.category_group_count[n] = it.category_group_count;
  if (it.groups_counted) {
    // Added, not assigned, so a slot that should hold this item's counts alone must start at zero.
    for (int g = 0; g < kRecordGroups; ++g) r.category_group[n][g] += it.category_group[g];
  } else {
    // Bounds the copy: -1 writes no ids and 20 writes sixteen.
    const int groups = std::max(0, std::min(it.category_group_count, kRecordGroups));
    for (int g = 0; g < groups; ++g) r.category_group[n][g] = it.category_group[g];
  }
  r.volume_index[n] = it.volume_index;
}

}  // namespace categorize_items
