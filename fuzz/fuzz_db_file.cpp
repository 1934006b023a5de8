/* Feeds arbitrary bytes to the database file walker as a whole file, and
 * the bodies it hands on to the version-set and category-table parsers,
 * as the image builders and matchers would. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "database/db_format.h"
#include "database/version_set.h"

namespace {

// Each dyncat_parse overload is picked by the type of its output argument, so one body goes
// through all three, then through the tier parser once per tier index. The results are dropped;
// only the parsing matters.
void parse_tables(const DbRecord_ &r) {
  const unsigned char *body = r.body;
  const unsigned long len = (unsigned long)r.body_length;
  CategoryInfoMap info;
  MapInfoMap map;
  PriorityInfoMap prio;
  CategoryInfoMap tiers[kIabTierCount];
  DynaCategoryUtil::dyncat_parse(body, len, info);
  DynaCategoryUtil::dyncat_parse(body, len, map);
  DynaCategoryUtil::dyncat_parse(body, len, prio);
  for (int t = 0; t < kIabTierCount; ++t) DynaCategoryUtil::dyncat_parse_for_iab(body, len, tiers, t);
}

void parse_version_sets(const DbRecord_ &r, std::vector<VersionSetEntry_> &sets) {
  VersionSetRows rows;
  VersionSetUtil::set_versionset_header(rows);
  VersionSetUtil::dyn_cat_parse(r.body, (unsigned long)r.body_length, rows);
  list_result_s *list = nullptr;
  // The list is released only after a 0 return, when the caller owns it.
  if (VersionSetUtil::dyn_cat_assign(rows, &list) == 0) DynaCategoryUtil::dyn_cat_free(list);
  // Each version-set record replaces the entries of the one before. The division drops a partial
  // entry at the end, and a body shorter than one entry leaves sets empty. Copying into the vector
  // gives aligned entries wherever the body starts.
  sets.resize(r.body_length / sizeof(VersionSetEntry_));
  if (!sets.empty()) memcpy(sets.data(), r.body, sets.size() * sizeof(VersionSetEntry_));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  DbFileWalker walker(data, size);
  DbFileHead_ head;
  if (walker.ReadHead(&head) != 0) return 0;

  std::vector<VersionSetEntry_> sets;
  std::vector<ExtraDynCatHead_> index;
  // The check pass only walks the records; the read pass also parses them, so each body is
  // collected once.
  for (DbWalkPass pass : {kDbWalkCheck, kDbWalkRead}) {
    walker.Start(pass, "fuzz");
    DbRecord_ r;
    while (walker.Next(&r)) {
      if (pass != kDbWalkRead || !r.table) continue;
      db_ip_record_kind(r.name, true);
      switch (db_url_record_kind(r.name)) {
        case kDbKindVersionSet: parse_version_sets(r, sets); break;
        case kDbKindCategoryTable: {
          parse_tables(r);
          ExtraDynCatHead_ row{};
          long version = 0;
          DynaCategoryUtil::split_id_and_version(r.name.c_str(), row.id, &version);
          row.version = version;
          row.address = r.body_offset;
          row.size = r.body_length;
          index.push_back(row);
          break;
        }
        // Subtracting off cannot wrap, as it only advances past a complete row: a body of two rows
        // and 5 bytes gives two rows, then stops with 5 left.
        default:
          /* Any other body is taken as raw index rows, addresses and
           * sizes unchecked, to reach the loader's bounds checks. */
          for (uint64_t off = 0; r.body_length - off >= sizeof(ExtraDynCatHead_); off += sizeof(ExtraDynCatHead_)) {
            ExtraDynCatHead_ row;
            memcpy(&row, r.body + off, sizeof row);
            index.push_back(row);
          }
          break;
      }
    }
  }

  // Selection waits until both passes are done, because a version set may come before the tables
  // it needs in the index.
  for (const char *set : {"LATEST", "2021090101", "2099010100"}) {
    const VersionSetEntry_ *chosen = VersionSetUtil::select_entry(sets.data(), sets.size(), set);
    if (!chosen) continue;
    // Fresh for each name, so no tables carry over from the previous set.
    DynamicCategory tables;
    VersionSetUtil::load_tables(*chosen, index.data(), index.size(), data, size, tables);
    VersionSetUtil::check_category_info(*chosen, tables);
  }
  return 0;
}
