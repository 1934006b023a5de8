// The process-wide count cache of the classifier.
#include "content/categorizer_kvtlib/bayes.h"

#include <mutex>

count_cache_t &count_cache_t::shared() {
  static count_cache_t key_cache;
  return key_cache;
}

bool count_cache_t::get(uint64_t db, uint32_t hash, value_t *out) {
  shard_t &s = shard_of(hash);
  std::lock_guard<boost::mutex> guard(s.mutex);
  return s.cache.try_get(key_t{db, hash}, out);
}

void count_cache_t::put(uint64_t db, uint32_t hash, const value_t &counts) {
  shard_t &s = shard_of(hash);
  std::lock_guard<boost::mutex> guard(s.mutex);
  s.cache.put(key_t{db, hash}, counts);
}

size_t count_cache_t::size() {
  size_t n = 0;
  for (shard_t &s : shards_) {
    std::lock_guard<boost::mutex> guard(s.mutex);
    n += s.cache.size();
  }
  return n;
}

void count_cache_t::clear() {
  for (shard_t &s : shards_) {
    std::lock_guard<boost::mutex> guard(s.mutex);
    s.cache = lru_cache<key_t, value_t, key_hash_t>(capacity / shard_count);
  }
}
