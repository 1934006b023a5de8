/* BYTE-EXACT TEXTS of the result caches.
 *
 * Log readers and the people who grep the trace for these lines rely on
 * them as they are, misspellings included. Do not correct, reword or
 * re-space any of them; a new text gets a new entry. */
#ifndef KVT1_DATABASE_CACHE_MESSAGES_H
#define KVT1_DATABASE_CACHE_MESSAGES_H

namespace cache_msg {

/* ---- URL result cache ---- */
constexpr const char kCacheModeEntry[] =
    "%s cache_mode = %d, domain = %s, path = %s, category = %d, category_2nd = %d, category_3rd = %d, "
    "reputation = %d, age_rating = %d, flag = 0x%02x, count = %d";
// Takes the same nine values from domain to count as the second part of kCacheModeEntry, in the
// same order. The flag is padded to at least two hex digits: 5 prints as 0x05, 0x1ff as 0x1ff.
constexpr const char kCacheHitEntry[] =
    "Cache hit. domain = %s, path = %s, category = %d, category_2nd = %d, category_3rd = %d, "
    "reputation = %d, age_rating = %d, flag = 0x%02x, count = %d";
// %d takes an int, so a size_t has to be cast before it is passed; the same holds for
// kCachedbStatCurrentCachedbSize.
constexpr const char kCacheDbSize[] = "Cache db size = %d";
constexpr const char kRemovingFromCachedbDomainPath[] = "Removing from cachedb. domain = %s, path = %s";
constexpr const char kRemainsInCachedbDomainPath[] = "Remains in cachedb. domain = %s, path = %s";
// Differs from kRemovingFromCachedbDomainPath only in the space in "cache db". A search for one
// text does not find the other, so the two entries cannot be merged.
constexpr const char kRemovingFromCacheDbDomainPath[] = "Removing from cache db. domain = %s, path = %s";
constexpr const char kCachedbStatCurrentCachedbSize[] = "cachedb_stat: current cachedb size = %d";
// Unlike the other size texts of this group, this one takes its size as a size_t (%zu), between
// the paths and the time text.
constexpr const char kCachedbStatCachedbEntryDomainPathsSize[] =
    "cachedb_stat: cachedb entry: domain = %s, paths = %s, size = %zu, update_time = %s";

/* ---- IP result cache ---- */
constexpr const char kCachedbStatCachedbEntryUpdateTime[] = "cachedb_stat: cachedb entry: %s = %s, update_time = %s";

/* ---- Cache engine ---- */
constexpr const char kTryStatCachedb[] = "Try stat cachedb.";
constexpr const char kSucceededStatCachedb[] = "Succeeded stat cachedb.";
// In the item texts the first argument is the item's index and the last is the value, so index 2
// with value 7 gives "item.category[2] = 7".
constexpr const char kItemCategory[] = "item.category[%d] = %d";
constexpr const char kItemCategory2nd[] = "item.category_2nd[%d] = %d";
constexpr const char kItemCategory3rd[] = "item.category_3rd[%d] = %d";
constexpr const char kItemReputation[] = "item.reputation[%d] = %d";
constexpr const char kItemAgeRating[] = "item.age_rating[%d] = %d";
constexpr const char kTryRemoveCachedb[] = "Try remove cachedb.";
constexpr const char kFailedRemoveCachedbRet[] = "Failed remove cachedb. ret = %d";
constexpr const char kSucceededRemoveCachedb[] = "Succeeded remove cachedb.";
// The brackets make an empty target or one with spaces at its ends visible in the trace.
constexpr const char kCacheContainerFindTarget[] = "CacheContainer::find target = [%s]";
constexpr const char kFailedCacheDbFindReturn[] = "Failed cache_db->find() ... return %d";
constexpr const char kCheckByLONGESTMATCHING[] = "check by LONGEST_MATCHING";
constexpr const char kItemDomainLength[] = "item.domain_length[%d] = %d";
constexpr const char kItemPathLength[] = "item.path_length[%d] = %d";
constexpr const char kItemFlag0x[] = "item.flag[%d] = 0x%02x";
constexpr const char kItemMatchedDomain[] = "item.matched_domain[%d] = %s";
constexpr const char kItemMatchedPath[] = "item.matched_path[%d] = %s";
// This text is also the beginning of kFailedRemoveCachedbRet, so a search for it finds both kinds
// of line.
constexpr const char kFailedRemoveCachedb[] = "Failed remove cachedb.";
constexpr const char kItemCountryCode[] = "item.country_code[%d] = %s";
constexpr const char kItemLocationString[] = "item.location_string[%d] = %s";
constexpr const char kItemCategoryGroupCount[] = "item.category_group_count[%d] = %d";
// Takes three ints: the item's index, the group's index within that item, then the value.
constexpr const char kItemCategoryGroup[] = "item.category_group[%d][%d] = %d";
constexpr const char kItemVolumeIndex[] = "item.volume_index[%d] = %d";

}  // namespace cache_msg

#endif
