/* The IP result cache: cloud answers for single IPv4 and IPv6 addresses,
 * keyed by the exact address. Shares the URL cache's byte budget, age
 * shrink and locking; the first answer for an address is kept. */
#ifndef KVT1_DATABASE_CACHE_CONTAINER_IPDB_H
#define KVT1_DATABASE_CACHE_CONTAINER_IPDB_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <ace/RW_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>

#include <map>
#include <string>
#include <vector>

#include "common/url_components.h"
#include "database/cs_match_ipdb.h"

/* Fixed part of an entry's cost against the budget. */
#define CACHE_IPDB_ENTRY_FIXED_COST 146
/* Age of the first shrink pass, in seconds; each further pass halves it. */
#define CACHE_SHRINK_FIRST_AGE_IPDB 7200
/* Most category groups of one answer. */
#define CACHE_IPDB_MAX_GROUPS 16
/* Size of the answer's text fields, NUL included. */
#define CACHE_IPDB_TEXT_SIZE 256

struct Ipv4 {
  uint8_t bytes[4] = {0, 0, 0, 0};
  Ipv4() = default;
  explicit Ipv4(const unsigned char *address);
  bool operator<(const Ipv4 &other) const;
  std::string get_ip_str() const; /* "%d.%d.%d.%d" */
};

struct Ipv6 {
  uint16_t groups[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  Ipv6() = default;
  explicit Ipv6(const unsigned short *address);
  bool operator<(const Ipv6 &other) const;
  std::string get_ip_str() const; /* eight "%x" groups, no zero compression */
};

/* One cloud IP answer as handed to cache_engine_ipdb_add. */
struct cache_parameter_ipdb_t {
  uint32_t category;
  uint32_t category_2nd;
  uint32_t category_3rd;
  uint32_t reputation; /* 255: none */
  uint8_t flag;
  uint32_t age_rating; /* 255: none */
  char country_code[CACHE_IPDB_TEXT_SIZE];
  char location_string[CACHE_IPDB_TEXT_SIZE];
  int32_t category_group_count; /* at most 16 */
  uint32_t category_group[CACHE_IPDB_MAX_GROUPS];
  uint32_t volume_index;
  uint8_t reserved[64]; /* not read by the cache */
};

/* One cached answer; the texts are MY_MALLOC blocks. */
struct cache_entry_ipdb_t {
  int16_t category = 0;
  int16_t category_2nd = 0;
  int16_t category_3rd = 0;
  uint32_t flag = 0;
  uint32_t reputation = 255;
  uint32_t age_rating = 255;
  int32_t country_code_length = 0;
  char *country_code = nullptr;
  int32_t location_string_length = 0;
  char *location_string = nullptr;
  int32_t category_group_count = 0;
  uint32_t category_group[CACHE_IPDB_MAX_GROUPS] = {0};
  uint32_t volume_index = 0;
  time_t time = 0;
  uint64_t count = 0;
  size_t cost = 0; /* the two text lengths + 146 */

  cache_entry_ipdb_t() = default;
  ~cache_entry_ipdb_t();
  cache_entry_ipdb_t(const cache_entry_ipdb_t &) = delete;
  cache_entry_ipdb_t &operator=(const cache_entry_ipdb_t &) = delete;

  /* 0, or KVT1_ERR_NOTENOUGHMEMORY. */
  int set(const cache_parameter_ipdb_t &answer);
};

/* One answer of cache_engine_ipdb_check_categorize. */
struct cache_categorize_result_ip_item {
  int32_t category = 0;
  int32_t category_2nd = 0;
  int32_t category_3rd = 0;
  int32_t reputation = 0;
  int32_t age_rating = 0;
  uint8_t flag = 0;
  std::string country_code;
  std::string location_string;
  int32_t category_group_count = 0;
  int32_t category_group[CACHE_IPDB_MAX_GROUPS] = {0};
  int32_t volume_index = 0;
};
typedef std::vector<cache_categorize_result_ip_item> cache_categorize_result_ip;

class CacheContainer_ipdb {
 public:
  explicit CacheContainer_ipdb(size_t budget);
  ~CacheContainer_ipdb();
  CacheContainer_ipdb(const CacheContainer_ipdb &) = delete;
  CacheContainer_ipdb &operator=(const CacheContainer_ipdb &) = delete;

  /* Item 0 of r (cleared by the caller) on a hit. 0 (a miss is 0 with
   * count 0), KVT1_ERR_INVALIDPARAMETER for a URL that is no IP address,
   * -1 when a lock cannot be taken. */
  int find(ip_match_r_ &r, CUrlComponents &url);
  /* 0 (also when the address is held or the URL is no address), or
   * KVT1_ERR_NOTENOUGHMEMORY. */
  int add(CUrlComponents &url, const cache_parameter_ipdb_t &answer);
  /* The shrink check. 0 or -1. */
  int remove(size_t size);
  int clear();
  int stat();
  /* Copies an entry into item position of r and raises r's count. */
  void set_data(ip_match_r_ &r, int position, cache_entry_ipdb_t *entry);

  size_t budget() const { return budget_; }
  size_t current_size();
  size_t entry_count();

 private:
  std::map<Ipv4, cache_entry_ipdb_t *> map_v4_;
  std::map<Ipv6, cache_entry_ipdb_t *> map_v6_;
  size_t budget_;
  size_t current_size_ = 0;
  ACE_RW_Thread_Mutex rw_lock_;
  ACE_Thread_Mutex hit_mutex_;
};

#endif
