/* Writing one categorise item into a host's record, for the parts the
 * daemon's packet body and the embedded library's public record hold
 * alike (sixteen group slots an item). Texts and matched fields, which the
 * records hold in their own widths or not at all, stay with each host. */
#ifndef KVT1_ENGINES_CATEGORIZE_RECORD_H
#define KVT1_ENGINES_CATEGORIZE_RECORD_H

#include "engines/categorize_items.h"

namespace categorize_items {

constexpr int kRecordGroups = 16;

/* A host's record seen column by column. */
struct record_columns {
  int *type, *category, *category_2nd, *category_3rd, *flag, *reputation, *age_rating;
  int *category_group_count;
  int (*category_group)[kRecordGroups];
  int *volume_index;
};

/* The item's numbers at position n: its group counts are added to the
 * slot's, or its first category_group_count group ids (at most sixteen)
 * written. */
void put_numbers(const item_t &item, int n, const record_columns &record);

}  // namespace categorize_items

#endif
