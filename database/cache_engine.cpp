// The cache_engine_* and cache_engine_ipdb_* functions over the two
// result caches of the process.
#include "database/cache_engine.h"
#include "database/cache_messages.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "common/log/trace_log.h"
#include "kvt1.h"

namespace {

// Null means that no cache has been begun, which the functions below treat as an empty cache.
// Begin and end replace the pointers without a lock, so they must not overlap with other calls
// into this engine.
CacheContainer *g_cache_db = nullptr;
CacheContainer_ipdb *g_cache_db_ipdb = nullptr;

// The host part (after "://" up to the first '/', '#' or '?', as sent,
// with any user information and port) and the rest of a URL text.
void split_host_path(const std::string &text, std::string *host, std::string *path) {
  size_t start = text.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = text.find_first_of("/#?", start);
  if (end == std::string::npos) {
    *host = text.substr(start);
    // Without a delimiter the path is emptied explicitly, so no earlier content of the caller's
    // string remains.
    path->clear();
  } else {
    *host = text.substr(start, end - start);
    *path = text.substr(end);
  }
}

// Copies position i of the look-up record; i must be below r.count. Fields not set here keep the
// zeros of the item's initialisers.
void fill_item(const url_match3_r_ &r, int i, cache_check3_result_item *item) {
  item->category = r.category[i];
  item->category_2nd = r.category_2nd[i];
  item->category_3rd = r.category_3rd[i];
  item->reputation = r.reputation[i];
  item->age_rating = r.age_rating[i];
  item->domain_length = r.domain_length[i];
  item->path_length = r.path_length[i];
  item->flag = r.hasmoreflag[i];
  item->hasmoreflag = r.hasmoreflag[i];
  item->matched_domain_length = r.matched_domain_length[i];
  memcpy(item->matched_domain, r.matched_domain[i], sizeof item->matched_domain);
  // The last byte is overwritten because the buffer is later traced as a C string and must end
  // within its 256 bytes.
  item->matched_domain[sizeof item->matched_domain - 1] = '\0';
  item->matched_path_length = r.matched_path_length[i];
  memcpy(item->matched_path, r.matched_path[i], sizeof item->matched_path);
  item->matched_path[sizeof item->matched_path - 1] = '\0';
}

// A failed add is reported as a bad value; no cache (not begun) takes nothing.
template <typename Cache, typename Url, typename Answer>
int add_to(Cache *cache, Url &url, Answer &answer) {
  // Without a cache the answer is dropped and reported as success, so callers need not know
  // whether caching is on.
  if (cache == nullptr) return 0;
  int r = cache->add(url, answer);
  return r == 0 ? 0 : KVT1_ERR_INVALIDVALUE;
}

// Shared by both caches. A failed statistics run leaves the first trace line without its success
// line and becomes KVT1_ERR_INTERNAL.
template <typename Cache>
int stat_of(Cache *cache, const char *fn) {
  if (cache == nullptr) return 0;
  WriteLog(4, fn, cache_msg::kTryStatCachedb);
  if (cache->stat() != 0) return KVT1_ERR_INTERNAL;
  WriteLog(4, fn, cache_msg::kSucceededStatCachedb);
  return 0;
}

// The first fields of an answer as traced by both checks.
template <typename Item>
void log_item_head(const char *fn, int n, const Item &item) {
  WriteLog(4, fn, cache_msg::kItemCategory, n, item.category);
  WriteLog(4, fn, cache_msg::kItemCategory2nd, n, item.category_2nd);
  WriteLog(4, fn, cache_msg::kItemCategory3rd, n, item.category_3rd);
  WriteLog(4, fn, cache_msg::kItemReputation, n, item.reputation);
  WriteLog(4, fn, cache_msg::kItemAgeRating, n, item.age_rating);
}

}  // namespace

/* ---- URL result cache ---- */

int cache_engine_init(int) { return 0; }
int cache_engine_uninit(int) { return 0; }
// Leaves the running cache alone: its answers, mode and budget stay until cache_engine_begin is
// called again.
int cache_engine_reload(handle_t_ *, int) { return 0; }
int cache_engine_read_conf_file(handle_t_ *, void **) { return 0; }

// The engine keeps ownership. The pointer is no longer valid after the next begin or end.
CacheContainer *cache_engine_container() { return g_cache_db; }

// A null handle is refused before anything is touched, so an existing cache survives that error.
int cache_engine_begin(handle_t_ *handle) {
  if (handle == nullptr) return KVT1_ERR_BADHANDLE;
  // strtol and strtoull stop at the first character that is no digit and give 0 when there is no
  // number at all. A budget of 0 makes the shrink check act as soon as anything is held.
  int mode = static_cast<int>(strtol(handle->HYBRID_CACHE_MODE, nullptr, 10));
  size_t budget = static_cast<size_t>(strtoull(handle->HYBRID_CACHEDB_MAX, nullptr, 10));
  // The old cache and its answers go before the new one is allocated. If that fails, the nothrow
  // new stores null, so the engine carries on as if no cache had been begun.
  delete g_cache_db;
  g_cache_db = new (std::nothrow) CacheContainer(mode, budget);
  if (g_cache_db == nullptr) return KVT1_ERR_SHMASSIGNFAIL;
  return 0;
}

int cache_engine_end(handle_t_ *, int) {
  delete g_cache_db;
  // Resetting the pointer lets end be called twice and turns later calls into no-ops instead of
  // uses of a deleted cache.
  g_cache_db = nullptr;
  return 0;
}

int cache_engine_clear(handle_t_ *, int, const char *domain) {
  static const char *fn = "cache_engine_clear";
  if (g_cache_db == nullptr) return 0;
  WriteLog(3, fn, cache_msg::kTryRemoveCachedb);
  int r;
  // The length is bounded, so at most 1,024 characters of domain are read; a longer name is cut
  // and the cut text is looked up.
  if (domain != nullptr && domain[0] != '\0')
    r = g_cache_db->clear(std::string(domain, strnlen(domain, 1024)));
  else
    r = g_cache_db->clear();
  // The container's own code goes to the log, while the caller sees one error for every failure.
  if (r != 0) {
    WriteLog(1, fn, cache_msg::kFailedRemoveCachedbRet, r);
    return KVT1_ERR_SHMDELETEFAIL;
  }
  WriteLog(3, fn, cache_msg::kSucceededRemoveCachedb);
  return 0;
}

// A 0 does not prove that the answer is now held: it may have been refused by the mode, been
// cached already, or had no cache to go to.
int cache_engine_add(CUrlComponents &url, cache_parameter_t_ &answer) { return add_to(g_cache_db, url, answer); }

int cache_engine_stat(handle_t_ *, int) { return stat_of(g_cache_db, "cache_engine_stat"); }

// Splits the original URL text, lets the container collect its candidates into a heap record, and
// reduces them to at most one item. A miss and an absent cache both return 0 with result
// unchanged.
int cache_engine_check_url3(handle_t_ *, CUrlComponents &url, int option, cache_check3_result *result) {
  static const char *fn = "cache_engine_check_url3";
  // Tested before the cache pointer, so a missing record is reported even when caching is off.
  if (result == nullptr) return KVT1_ERR_INVALIDPARAMETER;
  if (g_cache_db == nullptr) return 0;
  // About 12 KiB: keep it off the worker threads' stacks.
  url_match3_r_ *r = static_cast<url_match3_r_ *>(calloc(1, sizeof(url_match3_r_)));
  // The zeroing by calloc matters too: find expects a cleared record, and a count of 0 is how a
  // miss is recognised.
  if (r == nullptr) return KVT1_ERR_NOTENOUGHMEMORY;
  const std::string &text = url.get_original_url();
  WriteLog(4, fn, cache_msg::kCacheContainerFindTarget, text.c_str());
  std::string host, path;
  split_host_path(text, &host, &path);
  int rc = g_cache_db->find(*r, url, host, path);
  if (rc != 0) {
    WriteLog(1, fn, cache_msg::kFailedCacheDbFindReturn, rc);
    free(r);
    return KVT1_ERR_INTERNAL;
  }
  // Every bit of the mask must be set. An option of 0x3000000 lacks 0x100, so the look-up has run
  // but nothing is put into result.
  if ((option & CACHE_OPT_LONGEST) == CACHE_OPT_LONGEST && r->count > 0) {
    WriteLog(4, fn, cache_msg::kCheckByLONGESTMATCHING);
    int best = 0;
    // Domain length decides first and path length breaks ties. For (11, 40), (15, 0) and (15, 4)
    // best moves from 0 to 1 to 2: the path of 40 cannot outweigh the shorter domain. On a full
    // tie the later item wins because of the >=.
    for (int i = 1; i < r->count; ++i) {
      if (r->domain_length[i] > r->domain_length[best] ||
          (r->domain_length[i] == r->domain_length[best] && r->path_length[i] >= r->path_length[best]))
        best = i;
    }
    cache_check3_result_item item;
    fill_item(*r, best, &item);
    const int n = 0;
    log_item_head(fn, n, item);
    WriteLog(4, fn, cache_msg::kItemDomainLength, n, item.domain_length);
    WriteLog(4, fn, cache_msg::kItemPathLength, n, item.path_length);
    WriteLog(4, fn, cache_msg::kItemFlag0x, n, item.flag);
    WriteLog(4, fn, cache_msg::kItemMatchedDomain, n, item.matched_domain);
    WriteLog(4, fn, cache_msg::kItemMatchedPath, n, item.matched_path);
    // The item is added to whatever the caller's set already holds; nothing is cleared here.
    result->insert(item);
  }
  free(r);
  return 0;
}

/* ---- IP result cache ---- */

int cache_engine_ipdb_init(int) { return 0; }
int cache_engine_ipdb_uninit(int) { return 0; }
// As with the URL cache, changed settings take effect at the next begin.
int cache_engine_ipdb_reload(handle_t_ *, int) { return 0; }
int cache_engine_ipdb_read_conf_file(handle_t_ *, void **) { return 0; }

CacheContainer_ipdb *cache_engine_ipdb_container() { return g_cache_db_ipdb; }

int cache_engine_ipdb_begin(handle_t_ *handle) {
  if (handle == nullptr) return KVT1_ERR_BADHANDLE;
  // Both caches read the same setting but count separately. With 1000000 each may hold that much,
  // so together they can reach twice the figure.
  size_t budget = static_cast<size_t>(strtoull(handle->HYBRID_CACHEDB_MAX, nullptr, 10));
  // Same order as for the URL cache: old answers are lost even when the new allocation fails.
  delete g_cache_db_ipdb;
  g_cache_db_ipdb = new (std::nothrow) CacheContainer_ipdb(budget);
  if (g_cache_db_ipdb == nullptr) return KVT1_ERR_SHMASSIGNFAIL;
  return 0;
}

int cache_engine_ipdb_end(handle_t_ *, int) {
  delete g_cache_db_ipdb;
  g_cache_db_ipdb = nullptr;
  return 0;
}

// Empties the whole cache; there is no form for a single address.
int cache_engine_ipdb_clear(handle_t_ *, int) {
  static const char *fn = "cache_engine_ipdb_clear";
  if (g_cache_db_ipdb == nullptr) return 0;
  WriteLog(3, fn, cache_msg::kTryRemoveCachedb);
  if (g_cache_db_ipdb->clear() != 0) {
    WriteLog(1, fn, cache_msg::kFailedRemoveCachedb);
    return KVT1_ERR_SHMDELETEFAIL;
  }
  WriteLog(3, fn, cache_msg::kSucceededRemoveCachedb);
  return 0;
}

// An address that is already held keeps its first answer, so a newer one is taken after the old
// entry has aged out or been cleared.
int cache_engine_ipdb_add(CUrlComponents &url, cache_parameter_ipdb_t &answer) {
  return add_to(g_cache_db_ipdb, url, answer);
}

int cache_engine_ipdb_stat(handle_t_ *, int) { return stat_of(g_cache_db_ipdb, "cache_engine_ipdb_stat"); }

// Copies a hit from a zeroed heap record into one appended item. The option argument is unnamed
// and has no effect.
int cache_engine_ipdb_check_categorize(handle_t_ *, CUrlComponents &url, int, cache_categorize_result_ip *result) {
  static const char *fn = "cache_engine_ipdb_check_categorize";
  if (result == nullptr) return KVT1_ERR_INVALIDPARAMETER;
  if (g_cache_db_ipdb == nullptr) return 0;
  // About 8 KiB: keep it off the worker threads' stacks.
  ip_match_r_ *r = static_cast<ip_match_r_ *>(calloc(1, sizeof(ip_match_r_)));
  if (r == nullptr) return KVT1_ERR_NOTENOUGHMEMORY;
  WriteLog(4, fn, cache_msg::kCacheContainerFindTarget, url.get_original_url().c_str());
  int rc = g_cache_db_ipdb->find(*r, url);
  // A URL that is no IP address also ends here, as find refuses it. Callers should test the format
  // first if they want to tell that from a lock failure.
  if (rc != 0) {
    WriteLog(1, fn, cache_msg::kFailedCacheDbFindReturn, rc);
    free(r);
    return KVT1_ERR_INTERNAL;
  }
  // find fills position 0 alone, so the count is 0 or 1 and index 0 is the whole answer.
  if (r->count > 0) {
    cache_categorize_result_ip_item item;
    item.category = r->category[0];
    item.category_2nd = r->category_2nd[0];
    item.category_3rd = r->category_3rd[0];
    item.reputation = r->reputation[0];
    item.age_rating = r->age_rating[0];
    item.flag = r->flag[0];
    // The length is searched within the field's size, so the copy stays inside it even if no NUL
    // is found.
    item.country_code.assign(r->country_code[0], strnlen(r->country_code[0], sizeof r->country_code[0]));
    item.location_string.assign(r->location_string[0], strnlen(r->location_string[0], sizeof r->location_string[0]));
    item.category_group_count = r->category_group_count[0];
    // All 16 slots are copied; those past the count hold the zeros that the entry's set put there.
    for (int g = 0; g < CACHE_IPDB_MAX_GROUPS; ++g)
      item.category_group[g] = static_cast<int32_t>(r->category_group[0][g]);
    item.volume_index = r->volume_index[0];
    const int n = 0;
    log_item_head(fn, n, item);
    WriteLog(4, fn, cache_msg::kItemFlag0x, n, item.flag);
    WriteLog(4, fn, cache_msg::kItemCountryCode, n, item.country_code.c_str());
    WriteLog(4, fn, cache_msg::kItemLocationString, n, item.location_string.c_str());
    WriteLog(4, fn, cache_msg::kItemCategoryGroupCount, n, item.category_group_count);
    // Traces just the used groups: a count of 3 gives lines for g 0 to 2. The second test keeps g
    // inside the array.
    for (int g = 0; g < item.category_group_count && g < CACHE_IPDB_MAX_GROUPS; ++g)
      WriteLog(4, fn, cache_msg::kItemCategoryGroup, n, g, item.category_group[g]);
    WriteLog(4, fn, cache_msg::kItemVolumeIndex, n, item.volume_index);
    result->push_back(item);
  }
  free(r);
  return 0;
}
