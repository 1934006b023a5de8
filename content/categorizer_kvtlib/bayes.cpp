// The process-wide count cache of the classifier.
#include "content/categorizer_kvtlib/bayes.h"

#include <atomic>
#include <mutex>

namespace {

// Bumped by clear(): a front table made before it is emptied on its next use.
std::atomic<uint64_t> g_generation{0};

/* One thread's lock-free copy of part of the shared cache for one
 * database: direct-mapped slots of [used, hash, n counts]. Counts of a
 * database never change (its tables are only read), so a copy stays right
 * for as long as the database's key is in use. */
struct front_table_t {
  static constexpr size_t budget_bytes = size_t(2) << 20;
  uint64_t db = 0;  // 0: unbound (database keys start at 1)
  uint64_t generation = 0;
  uint64_t last_use = 0;
  size_t n = 0;
  size_t stride = 0;
  uint32_t mask = 0;
  std::vector<int32_t> slots;

  void bind(uint64_t d, size_t count, uint64_t gen) {
    db = d;
    n = count;
    generation = gen;
    stride = count + 2;
    size_t want = budget_bytes / (stride * sizeof(int32_t));
    size_t size = 64;
    while (size * 2 <= want) size *= 2;
    mask = uint32_t(size - 1);
    slots.assign(size * stride, 0);
  }
  int32_t *slot(uint32_t hash) {
    // The shared cache's mix: feature hashes are not well spread low down.
    uint32_t i = uint32_t(count_cache_t::key_hash_t()(count_cache_t::key_t{0, hash})) & mask;
    return slots.data() + size_t(i) * stride;
  }
};

struct thread_fronts_t {
  static constexpr int count = 4;
  front_table_t tables[count];
  front_table_t *last = nullptr;
  uint64_t tick = 0;

  front_table_t &of(uint64_t db, size_t n) {
    const uint64_t gen = g_generation.load(std::memory_order_acquire);
    if (last && last->db == db && last->n == n && last->generation == gen) return *last;
    front_table_t *victim = &tables[0];
    for (front_table_t &t : tables) {
      if (t.db == db && t.n == n) {
        if (t.generation != gen) t.bind(db, n, gen);
        victim = &t;
        break;
      }
      if (t.last_use < victim->last_use) victim = &t;
    }
    if (victim->db != db || victim->n != n) victim->bind(db, n, gen);
    victim->last_use = ++tick;
    last = victim;
    return *victim;
  }
};

thread_local thread_fronts_t t_fronts;

int32_t *front_store(front_table_t &f, uint32_t hash, const int32_t *counts) {
  int32_t *s = f.slot(hash);
  s[0] = 1;
  s[1] = int32_t(hash);
  std::copy(counts, counts + f.n, s + 2);
  return s + 2;
}

}  // namespace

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

const int32_t *count_cache_t::find(uint64_t db, uint32_t hash, size_t n) {
  front_table_t &f = t_fronts.of(db, n);
  int32_t *s = f.slot(hash);
  if (s[0] && uint32_t(s[1]) == hash) return s + 2;
  shard_t &sh = shard_of(hash);
  std::lock_guard<boost::mutex> guard(sh.mutex);
  const int32_t *found = nullptr;
  sh.cache.visit(key_t{db, hash}, [&](const value_t &v) {
    if (v.n == n) found = front_store(f, hash, v.data());
  });
  return found;
}

const int32_t *count_cache_t::insert(uint64_t db, uint32_t hash, const feature_counts_t &counts) {
  put(db, hash, counts);
  return front_store(t_fronts.of(db, counts.size()), hash, counts.data());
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
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}
