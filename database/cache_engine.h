/* The free functions over the URL and IP result caches. One cache of each
 * kind per process, created at the engines' begin in hybrid mode and
 * destroyed at their end. */
#ifndef KVT1_DATABASE_CACHE_ENGINE_H
#define KVT1_DATABASE_CACHE_ENGINE_H

#include <stdint.h>

#include <set>

#include "common/handle.h"
#include "common/url_components.h"
#include "database/cache_container.h"
#include "database/cache_container_ipdb.h"

/* One answer of cache_engine_check_url3. */
struct cache_check3_result_item {
  int32_t category = 0;
  int32_t category_2nd = 0;
  int32_t category_3rd = 0;
  int32_t iab_t1_category = 0; /* always 0 */
  int32_t iab_t2_category = 0; /* always 0 */
  int32_t level = 0;           /* always 0 */
  int32_t reputation = 0;      /* 255: none cached */
  int32_t age_rating = 0;      /* 255: none cached */
  int32_t reserved = 0;        /* always 0 */
  int32_t domain_length = 0;
  int32_t path_length = 0;
  uint8_t flag = 0;        /* the cached answer's flag byte */
  uint8_t hasmoreflag = 0; /* the same byte */
  int32_t matched_domain_length = 0;
  char matched_domain[256] = {0};
  int32_t matched_path_length = 0;
  char matched_path[256] = {0};
};

/* Shorter domain first, then shorter path; equal items keep their order. */
struct cache_check3_result_item_less {
  bool operator()(const cache_check3_result_item &a, const cache_check3_result_item &b) const {
    if (a.domain_length != b.domain_length) return a.domain_length < b.domain_length;
    return a.path_length < b.path_length;
  }
};
typedef std::multiset<cache_check3_result_item, cache_check3_result_item_less> cache_check3_result;

/* Option bits that ask for the longest cached match. */
#define CACHE_OPT_LONGEST 0x3000100

/* ---- URL result cache ---- */
int cache_engine_init(int unused);
int cache_engine_uninit(int unused);
int cache_engine_reload(handle_t_ *handle, int unused);
int cache_engine_read_conf_file(handle_t_ *handle, void **unused);
/* Creates the cache from HYBRID_CACHE_MODE and HYBRID_CACHEDB_MAX (base
 * 10); a cache already there is destroyed first. 0, KVT1_ERR_BADHANDLE,
 * KVT1_ERR_SHMASSIGNFAIL when it cannot be allocated. */
int cache_engine_begin(handle_t_ *handle);
int cache_engine_end(handle_t_ *handle, int unused);
/* One host (at most 1,024 characters of domain), or all with a null or
 * empty domain. 0 (also without a cache) or KVT1_ERR_SHMDELETEFAIL. */
int cache_engine_clear(handle_t_ *handle, int unused, const char *domain);
/* 0 (also without a cache), or KVT1_ERR_INVALIDVALUE. */
int cache_engine_add(CUrlComponents &url, cache_parameter_t_ &answer);
/* 0 or KVT1_ERR_INTERNAL. */
int cache_engine_stat(handle_t_ *handle, int unused);
/* With all of CACHE_OPT_LONGEST in option, puts the longest cached match
 * (if any) into result. 0, KVT1_ERR_INTERNAL when the look-up fails,
 * KVT1_ERR_INVALIDPARAMETER without a result record. */
int cache_engine_check_url3(handle_t_ *handle, CUrlComponents &url, int option, cache_check3_result *result);
/* The process's URL cache (null without one), for tests and statistics. */
CacheContainer *cache_engine_container();

/* ---- IP result cache ---- */
int cache_engine_ipdb_init(int unused);
int cache_engine_ipdb_uninit(int unused);
int cache_engine_ipdb_reload(handle_t_ *handle, int unused);
int cache_engine_ipdb_read_conf_file(handle_t_ *handle, void **unused);
int cache_engine_ipdb_begin(handle_t_ *handle);
int cache_engine_ipdb_end(handle_t_ *handle, int unused);
int cache_engine_ipdb_clear(handle_t_ *handle, int unused);
int cache_engine_ipdb_add(CUrlComponents &url, cache_parameter_ipdb_t &answer);
int cache_engine_ipdb_stat(handle_t_ *handle, int unused);
/* A hit appends one item. 0 (a miss leaves result unchanged),
 * KVT1_ERR_INTERNAL when the look-up fails (also for a URL that is no IP
 * address), KVT1_ERR_INVALIDPARAMETER without a result record. */
int cache_engine_ipdb_check_categorize(handle_t_ *handle, CUrlComponents &url, int option,
                                       cache_categorize_result_ip *result);
CacheContainer_ipdb *cache_engine_ipdb_container();

#endif
