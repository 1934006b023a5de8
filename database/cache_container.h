/* The URL result cache: cloud answers kept in memory by host and path, so
 * that the next check of the same or a deeper URL needs no cloud request.
 * Bounded by a byte budget; shrinks itself by age. Nothing is kept on disk.
 *
 * Locking: look-ups hold the read lock for one host at a time; hit counters
 * and times are changed under a separate thread mutex. add, the shrink,
 * clear and the destructor hold the write lock. */
#ifndef KVT1_DATABASE_CACHE_CONTAINER_H
#define KVT1_DATABASE_CACHE_CONTAINER_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <ace/RW_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>

#include <map>
#include <set>
#include <string>

#include "common/url_components.h"
#include "database/url_match_result.h"

/* Scheme bits of an entry and of an answer. */
#define CACHE_SCHEME_HTTP 1
#define CACHE_SCHEME_FTP 2
#define CACHE_SCHEME_HTTPS 4

/* Flag bits of an answer that narrow what it answers for. */
#define CACHE_FLAG_EXACT_HOST 0x08 /* only exactly its own host */
#define CACHE_FLAG_EXACT_PATH 0x10 /* only exactly its own path */

/* Cache mode bits (HYBRID_CACHE_MODE). */
#define CACHE_MODE_KEEP_EXACT 0x1     /* keep answers with both 0x08 and 0x10 */
#define CACHE_MODE_KEEP_CATEGORY0 0x2 /* keep answers with category 0 */

/* Fixed part of an entry's cost against the budget. */
#define CACHE_ENTRY_FIXED_COST 88
/* Age of the first shrink pass, in seconds; each further pass halves it. */
#define CACHE_SHRINK_FIRST_AGE 7200
/* Most items one look-up collects. */
#define CACHE_FIND_MAX_ITEMS 10

/* One cloud URL answer as handed to cache_engine_add. */
struct cache_parameter_t_ {
  uint32_t category;
  uint32_t category_2nd;
  uint32_t category_3rd;
  uint32_t reserved;   /* not read by the cache */
  uint32_t reputation; /* 255: none */
  uint8_t flag;
  int32_t matched_index;   /* offset of the cached part in get_original_url() */
  uint64_t matched_length; /* its length (cut at the end of the text) */
  uint32_t scheme;         /* CACHE_SCHEME_* */
  uint32_t age_rating;     /* 255: none */
};

/* One cached answer. domain and path are MY_MALLOC blocks. */
struct cache_entry_t {
  size_t domain_length = 0;
  char *domain = nullptr;
  size_t path_length = 0;
  char *path = nullptr; /* from the first '/', '?' or '#' on; "" without one */
  unsigned port = 0;
  int16_t scheme = 0; /* CACHE_SCHEME_* bits */
  int16_t category = 0;
  int16_t category_2nd = 0;
  int16_t category_3rd = 0;
  unsigned flag = 0;
  unsigned reputation = 255;
  unsigned age_rating = 255;
  time_t time = 0;    /* cached, then last hit */
  uint64_t count = 0; /* hits */
  size_t cost = 0;    /* domain_length + path_length + 88 */

  cache_entry_t() = default;
  ~cache_entry_t();
  cache_entry_t(const cache_entry_t &) = delete;
  cache_entry_t &operator=(const cache_entry_t &) = delete;

  /* Fills the entry from the answer and the URL it was given for. 0, or
   * KVT1_ERR_INVALIDVALUE when the matched part does not lie inside the
   * URL text (or leaves no domain), KVT1_ERR_NOTENOUGHMEMORY. */
  int set(CUrlComponents &url, const cache_parameter_t_ &answer);
};

/* The entries of one host. */
struct Cache {
  std::set<cache_entry_t *> entries;
  time_t update_time = 0; /* last entry added or hit */
};

class CacheContainer {
 public:
  CacheContainer(int mode, size_t budget);
  ~CacheContainer();
  CacheContainer(const CacheContainer &) = delete;
  CacheContainer &operator=(const CacheContainer &) = delete;

  /* Collects into r (cleared by the caller) up to 10 entries that answer
   * the host and path, from the whole host down to its last label. 0, or
   * -1 when a lock cannot be taken. */
  int find(url_match3_r_ &r, CUrlComponents &url, std::string &domain, std::string &path);
  /* 0 (also for an answer refused by the mode or already cached), or
   * KVT1_ERR_INVALIDVALUE / KVT1_ERR_NOTENOUGHMEMORY when no entry can be
   * made from it. */
  int add(CUrlComponents &url, const cache_parameter_t_ &answer);
  /* The shrink check: nothing while the budget holds size. 0 or -1. */
  int remove(size_t size);
  /* Frees every entry of the map; the caller holds the write lock. 0. */
  int remove_all(std::map<std::string, Cache> *map);
  /* Everything, or one host. 0, or -1 when a lock cannot be taken. */
  int clear();
  int clear(const std::string &domain);
  /* Statistics to the trace log at level 4. 0 or -1. */
  int stat();

  int mode() const { return mode_; }
  size_t budget() const { return budget_; }
  /* The sum of the costs held (read under the read lock). */
  size_t current_size();
  /* Number of hosts and of entries held (read under the read lock). */
  size_t host_count();
  size_t entry_count();

 private:
  std::map<std::string, Cache> map_;
  int mode_;
  size_t budget_;
  size_t current_size_ = 0;
  ACE_RW_Thread_Mutex rw_lock_;
  ACE_Thread_Mutex hit_mutex_;
};

#endif
