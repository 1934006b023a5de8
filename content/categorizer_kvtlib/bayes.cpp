// The process-wide count cache of the classifier.
#include "content/categorizer_kvtlib/bayes.h"

#include <mutex>

count_cache_t &count_cache_t::shared() {
  static count_cache_t key_cache;
  return key_cache;
}

bool count_cache_t::get(uint64_t db, uint32_t hash, feature_counts_t *out) {
  shard_t &s = shard_of(hash);
  std::lock_guard<boost::mutex> guard(s.mutex);
  return s.cache.visit(key_t{db, hash}, [out](const value_t &v) { out->assign(v.data(), v.data() + v.n); });
}

void count_cache_t::put(uint64_t db, uint32_t hash, const feature_counts_t &counts) {
  value_t v;
  v.set(counts.data(), counts.size());
  shard_t &s = shard_of(hash);
  std::lock_guard<boost::mutex> guard(s.mutex);
  s.cache.put(key_t{db, hash}, v);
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
