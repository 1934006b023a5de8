// The process-wide count cache of the classifier.
#include "content/categorizer_kvtlib/bayes.h"

#include <atomic>
#include <mutex>

namespace {

// Bumped by clear(): a front table made before it is emptied on its next use.
std::atomic<uint64_t> g_generation{0};

/* One thread's lock-free copy of part of the shared cache for one
 * database. A feature may sit in any of `ways` slots from its home slot;
 * keys are apart from the counts so that the search reads one or two
 * cache lines. Counts of a database never change (its tables are only
 * read), so a copy stays right for as long as the database's key is in
 * use. */
struct front_table_t {
  static constexpr size_t budget_bytes = size_t(2) << 20;
  static constexpr size_t max_slots = 65536;
  static constexpr uint32_t ways = 4;
  uint64_t db = 0;  // 0: unbound (database keys start at 1)
  uint64_t generation = 0;
  uint64_t last_use = 0;
  size_t n = 0;
  uint32_t mask = 0;
  uint32_t turn = 0;  // which way an insert into a full set replaces
  // A key is the binding's epoch above the hash: binding anew empties the
  // table without touching its memory (a database per page stays cheap).
  uint32_t epoch = 0;
  std::vector<uint64_t> keys;
  std::vector<int32_t> counts;

  void bind(uint64_t d, size_t count, uint64_t gen) {
    db = d;
    n = count;
    generation = gen;
    size_t want = budget_bytes / (sizeof(uint64_t) + count * sizeof(int32_t));
    size_t size = 64;
    while (size * 2 <= want && size < max_slots) size *= 2;
    mask = uint32_t(size - 1);
    // Epoch 0 is the empty key of fresh slots.
    if (++epoch == 0 || keys.size() != size) {
      keys.assign(size, 0);
      if (epoch == 0) epoch = 1;
    }
    counts.resize(size * count);
  }
  static uint32_t home(uint32_t hash) {
    // The shared cache's mix: feature hashes are not well spread low down.
    return uint32_t(count_cache_t::key_hash_t()(count_cache_t::key_t{0, hash}));
  }
  int32_t *find(uint32_t hash) {
    const uint64_t key = uint64_t(epoch) << 32 | hash;
    const uint32_t at = home(hash);
    for (uint32_t k = 0; k < ways; ++k) {
      uint32_t j = (at + k) & mask;
      if (keys[j] == key) return counts.data() + size_t(j) * n;
    }
    return nullptr;
  }
  int32_t *store(uint32_t hash, const int32_t *c) {
    const uint64_t key = uint64_t(epoch) << 32 | hash;
    const uint32_t at = home(hash);
    uint32_t j = (at + (turn++ % ways)) & mask;
    for (uint32_t k = 0; k < ways; ++k) {
      uint32_t i = (at + k) & mask;
      if (keys[i] == key || uint32_t(keys[i] >> 32) != epoch) {
        j = i;
        break;
      }
    }
    keys[j] = key;
    int32_t *out = counts.data() + size_t(j) * n;
    std::copy(c, c + n, out);
    return out;
  }
};

struct thread_fronts_t {
  // A multi-language handle's databases each keep their own.
  static constexpr int count = 8;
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

}  // namespace

count_cache_t &count_cache_t::shared() {
  static count_cache_t key_cache;
  return key_cache;
}

count_cache_t::flat_lru_t::flat_lru_t(size_t capacity) : capacity_(capacity) {
  size_t slots = 16;
  while (slots < capacity * 3) slots *= 2;  // the index at most a third full
  index_mask_ = slots - 1;
  index_.assign(slots, none);
  keys_.resize(capacity);
  links_.resize(capacity);
  values_.resize(capacity);
}

size_t count_cache_t::flat_lru_t::find_slot(const key_t &key) const {
  size_t slot = slot_of(key);
  while (index_[slot] != none && !(keys_[index_[slot]] == key)) slot = (slot + 1) & index_mask_;
  return slot;
}

void count_cache_t::flat_lru_t::unlink(uint16_t e) {
  const uint16_t newer = links_[e].first, older = links_[e].second;
  if (newer != none)
    links_[newer].second = older;
  else
    head_ = older;
  if (older != none)
    links_[older].first = newer;
  else
    tail_ = newer;
}

void count_cache_t::flat_lru_t::link_front(uint16_t e) {
  links_[e] = {none, head_};
  if (head_ != none) links_[head_].first = e;
  head_ = e;
  if (tail_ == none) tail_ = e;
}

// Linear probing without tombstones: the entries after the freed slot
// that would no longer be reached from their home slot move back into it.
void count_cache_t::flat_lru_t::erase_slot(size_t slot) {
  index_[slot] = none;
  for (size_t next = (slot + 1) & index_mask_; index_[next] != none; next = (next + 1) & index_mask_) {
    const size_t home = slot_of(keys_[index_[next]]);
    // Moves when home does not lie cyclically in (slot, next].
    const bool reachable = slot <= next ? (home > slot && home <= next) : (home > slot || home <= next);
    if (reachable) continue;
    index_[slot] = index_[next];
    index_[next] = none;
    slot = next;
  }
}

const count_cache_t::value_t *count_cache_t::flat_lru_t::find(const key_t &key) {
  const uint16_t e = index_[find_slot(key)];
  if (e == none) return nullptr;
  if (head_ != e) {
    unlink(e);
    link_front(e);
  }
  return &values_[e];
}

void count_cache_t::flat_lru_t::put(const key_t &key, const int32_t *counts, size_t n) {
  if (capacity_ == 0) return;
  size_t slot = find_slot(key);
  uint16_t e = index_[slot];
  if (e != none) {
    unlink(e);
  } else if (size_ < capacity_) {
    e = uint16_t(size_++);
    index_[slot] = e;
  } else {
    // The least recently used entry makes room.
    e = tail_;
    unlink(e);
    erase_slot(find_slot(keys_[e]));
    slot = find_slot(key);
    index_[slot] = e;
  }
  keys_[e] = key;
  values_[e].set(counts, n);
  link_front(e);
}

void count_cache_t::flat_lru_t::clear() {
  index_.assign(index_.size(), none);
  for (value_t &v : values_) feature_counts_t().swap(v.large);
  size_ = 0;
  head_ = tail_ = none;
}

bool count_cache_t::get(uint64_t db, uint32_t hash, feature_counts_t *out) {
  shard_t &s = shard_of(hash);
  std::lock_guard<boost::mutex> guard(s.mutex);
  const value_t *v = s.cache.find(key_t{db, hash});
  if (!v) return false;
  out->assign(v->data(), v->data() + v->n);
  return true;
}

void count_cache_t::put(uint64_t db, uint32_t hash, const feature_counts_t &counts) {
  shard_t &s = shard_of(hash);
  std::lock_guard<boost::mutex> guard(s.mutex);
  s.cache.put(key_t{db, hash}, counts.data(), counts.size());
}

const int32_t *count_cache_t::remember(uint64_t db, uint32_t hash, const int32_t *counts, size_t n) {
  {
    shard_t &s = shard_of(hash);
    std::lock_guard<boost::mutex> guard(s.mutex);
    s.cache.put(key_t{db, hash}, counts, n);
  }
  return t_fronts.of(db, n).store(hash, counts);
}

const int32_t *count_cache_t::find_front(uint64_t db, uint32_t hash, size_t n) { return t_fronts.of(db, n).find(hash); }

const int32_t *count_cache_t::keep_front(uint64_t db, uint32_t hash, const int32_t *counts, size_t n) {
  return t_fronts.of(db, n).store(hash, counts);
}

const int32_t *count_cache_t::find(uint64_t db, uint32_t hash, size_t n) {
  front_table_t &f = t_fronts.of(db, n);
  if (const int32_t *hit = f.find(hash)) return hit;
  shard_t &sh = shard_of(hash);
  std::lock_guard<boost::mutex> guard(sh.mutex);
  const value_t *v = sh.cache.find(key_t{db, hash});
  return v && v->n == n ? f.store(hash, v->data()) : nullptr;
}

void count_cache_t::prefetch(uint64_t db, const uint32_t *hashes, size_t count, size_t n) {
  const front_table_t &f = t_fronts.of(db, n);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t at = front_table_t::home(hashes[i]) & f.mask;
    __builtin_prefetch(f.keys.data() + at);
    __builtin_prefetch(f.counts.data() + size_t(at) * n);
  }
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
    s.cache.clear();
  }
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}
