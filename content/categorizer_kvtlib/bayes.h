/* The Bayesian classifier over orthogonal sparse bigram features, its
 * feature window, the word ring and the process-wide count cache. */
#ifndef KVT1_CONTENT_BAYES_H
#define KVT1_CONTENT_BAYES_H

#include "content/categorizer_kvtlib/hash_db.h"
#include "content/kvtext/content_messages.h"
#include "content/kvtext/trace_log.h"
#include "content/preprocessor_kvtlib/config.h"

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

typedef std::vector<std::pair<std::string, std::vector<std::pair<double, std::string>>>> category_result_list;

/* Least recently used first out; not locked itself. */
template <class K, class V, class Hash = std::hash<K>>
class lru_cache {
 public:
  explicit lru_cache(size_t capacity) : capacity_(capacity) {}
  void put(const K &key, const V &value) {
    auto found = index_.find(key);
    if (found != index_.end()) {
      items_.erase(found->second);
      index_.erase(found);
    }
    items_.emplace_front(key, value);
    index_[key] = items_.begin();
    if (index_.size() > capacity_) {
      index_.erase(items_.back().first);
      items_.pop_back();
    }
  }
  /* A copy of the value, moved to the front; std::range_error when the
   * key is not cached. */
  V get(const K &key) {
    V value;
    if (!try_get(key, &value)) throw std::range_error(UC_MSG_NO_SUCH_KEY);
    return value;
  }
  bool exists(const K &key) const { return index_.count(key) != 0; }
  bool try_get(const K &key, V *value) {
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    items_.splice(items_.begin(), items_, found->second);
    *value = found->second->second;
    return true;
  }
  /* Moves a cached entry to the front and hands its value to f. */
  template <class F>
  bool visit(const K &key, F f) {
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    items_.splice(items_.begin(), items_, found->second);
    f(found->second->second);
    return true;
  }
  size_t size() const { return index_.size(); }

 private:
  std::list<std::pair<K, V>> items_;
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator, Hash> index_;
  size_t capacity_;
};

/* The counts of one feature in every category table of one database:
 * 0 to 65535, or -1 when a probe sequence was used up. */
typedef std::vector<int32_t> feature_counts_t;

/* The process-wide count cache, keyed by database and feature hash, so
 * that databases of two languages never share counts. It is split into
 * shards, each with its own lock and an equal part of the capacity, so
 * classifiers on several threads do not wait for one lock. Counts of up
 * to inline_counts categories are kept inside the entry, so a hit reads
 * one place in memory. */
class count_cache_t {
 public:
  static constexpr size_t capacity = 40000;
  static constexpr size_t shard_count = 64;
  static constexpr size_t inline_counts = 32;
  /* Databases of fewer categories skip the shared cache: on a front-table
   * miss their few table probes cost less than a locked visit to it. */
  static constexpr size_t shared_from = 16;
  struct key_t {
    uint64_t db;
    uint32_t hash;
    bool operator==(const key_t &o) const { return db == o.db && hash == o.hash; }
  };
  struct key_hash_t {
    // Feature hashes are not well spread in their low bits: mix them.
    size_t operator()(const key_t &k) const {
      uint64_t x = (k.db << 32) ^ k.hash;
      x ^= x >> 33;
      x *= 0xFF51AFD7ED558CCDull;
      x ^= x >> 33;
      x *= 0xC4CEB9FE1A85EC53ull;
      x ^= x >> 33;
      return size_t(x);
    }
  };
  struct value_t {
    uint32_t n = 0;
    int32_t small[inline_counts];
    feature_counts_t large;
    void set(const int32_t *counts, size_t count) {
      n = uint32_t(count);
      if (count <= inline_counts) {
        std::copy(counts, counts + count, small);
        large.clear();
      } else {
        large.assign(counts, counts + count);
      }
    }
    const int32_t *data() const { return n <= inline_counts ? small : large.data(); }
  };

  static count_cache_t &shared();
  /* Copies the cached counts into *out; false when not cached. */
  bool get(uint64_t db, uint32_t hash, feature_counts_t *out);
  void put(uint64_t db, uint32_t hash, const feature_counts_t &counts);
  /* put, and the counts kept in this thread's front table as well: a
   * feature looked up in the tables is found there next time without a
   * lock. Returns the front table's copy (valid as find's). */
  const int32_t *remember(uint64_t db, uint32_t hash, const int32_t *counts, size_t n);
  /* The n counts of (db, hash): from this thread's front table without a
   * lock, else from the shared cache (then kept in the front table, so a
   * feature met once, as most are on a cold page, costs the front table
   * nothing). The pointer is valid until this thread's next call; null
   * when neither holds the feature. */
  const int32_t *find(uint64_t db, uint32_t hash, size_t n);
  /* This thread's front table alone: the counts or null. */
  const int32_t *find_front(uint64_t db, uint32_t hash, size_t n);
  /* Keeps counts in this thread's front table alone; its copy. */
  const int32_t *keep_front(uint64_t db, uint32_t hash, const int32_t *counts, size_t n);
  /* Asks for the places of (db, hash) of count hashes in this thread's
   * front table. */
  void prefetch(uint64_t db, const uint32_t *hashes, size_t count, size_t n);
  /* Entries of the shared cache; front tables are copies of its entries. */
  size_t size();
  /* Empties the shared cache and, before their next use, every thread's
   * front table. */
  void clear();

 private:
  /* One shard's least-recently-used entries in flat arrays: an open
   * addressing index of entry numbers and the recency links as small
   * numbers, so a look-up reads a few cache lines and allocates nothing
   * (a node-based map and list cost a cache miss per pointer). */
  class flat_lru_t {
   public:
    explicit flat_lru_t(size_t capacity);
    /* The entry's value, made the most recent; null when not cached. */
    const value_t *find(const key_t &key);
    void put(const key_t &key, const int32_t *counts, size_t n);
    size_t size() const { return size_; }
    void clear();

   private:
    static constexpr uint16_t none = 0xFFFF;
    size_t slot_of(const key_t &key) const { return key_hash_t()(key) & index_mask_; }
    size_t find_slot(const key_t &key) const;  // the index slot of key, or of the free slot that ends its run
    void unlink(uint16_t e);
    void link_front(uint16_t e);
    void erase_slot(size_t slot);
    size_t capacity_, size_ = 0, index_mask_;
    uint16_t head_ = none, tail_ = none;
    std::vector<uint16_t> index_;                       // entry number per slot, none when free
    std::vector<key_t> keys_;                           // per entry
    std::vector<std::pair<uint16_t, uint16_t>> links_;  // per entry: more recent, less recent
    std::vector<value_t> values_;                       // per entry
  };
  struct shard_t {
    boost::mutex mutex;
    flat_lru_t cache{capacity / shard_count};
  };
  shard_t &shard_of(uint32_t hash) { return shards_[(uint32_t(hash * 0x9E3779B1u) >> 26) % shard_count]; }
  shard_t shards_[shard_count];
};

/* The last five words; slot (index - k + 5) % 5 is the word k back. */
template <int N, class T>
class history_iterator {
 public:
  T words[N];
  int index = 0;
  void push(const T &word) {
    index = (index + 1) % N;
    words[index] = word;
  }
  const T &back(int k) const { return words[(index - k + N) % N]; }
  /* Each slot becomes one NUL character, not an empty string. */
  void reset() {
    for (auto &w : words) w.assign(1, '\0');
  }
};

template <int Bits>
class classify_bayes_t {
 public:
  typedef content_hash_db_t db_type;
  static constexpr int max_categories = hashdb_category_max;

  /* Throws std::length_error for more categories than the arrays hold. */
  classify_bayes_t(boost::shared_ptr<db_type> db, context_t *settings);

  void process_word(std::string feature, int h, float w) {
    (void)feature;
    score(uint32_t(h), w);
  }
  /* process_word without the feature text, for the windows. */
  void score(uint32_t h, float w) { score(h, w, in_tables(h)); }
  /* score of a feature whose in_tables the caller took already: false
   * when the presence bits say it counts 0 in every table. */
  void score(uint32_t h, float w, bool in_tables);
  /* Whether h may count in a table (false: 0 in every one). */
  bool in_tables(uint32_t h) const { return !presence_ || presence_->maybe(h); }
  /* For each of count hashes whether it may count in a table (into
   * in_tables), and for those the places of their counts asked for ahead
   * of their scores. */
  void prepare(const uint32_t *hashes, size_t count, bool *in) const {
    const size_t n = categories_.size();
    uint32_t wanted[8];
    while (count > 0) {
      size_t m = 0;
      for (; count > 0 && m < 8; ++hashes, --count, ++in) {
        *in = in_tables(*hashes);
        if (*in) wanted[m++] = *hashes;
      }
      if (m == 0 || n == 0) continue;
      count_cache_t::shared().prefetch(db_->id(), wanted, m, n);
      // A feature missing from the front table is probed in every table at
      // once; with few tables their first slots are asked for together, so
      // the misses overlap instead of following one another.
      if (n < count_cache_t::shared_from)
        for (size_t k = 0; k < m; ++k)
          for (const auto *t : tables_)
            if (t) t->prefetch(wanted[k]);
    }
  }
  category_result_list get_results();

  size_t category_count() const { return categories_.size(); }
  double probability(size_t i) const { return P_[i]; }

 private:
  boost::shared_ptr<db_type> db_;
  std::vector<boost::shared_ptr<category_t>> categories_;
  std::vector<const typename db_type::table_t *> tables_;
  // Document counts are kept in double: a header count of 0xFFFFFFFF plus
  // one must not wrap to zero and divide by it.
  double documents_[max_categories];
  double cpcorr_[max_categories];
  double P_[max_categories];
  double total_ = 0;
  feature_counts_t counts_;  // the current feature's counts
  // Null: every feature is looked up in the tables.
  const table_presence_t *presence_ = nullptr;
  // Whether a feature in no table (all counts 0) leaves P_ as it is. Such
  // a feature is scored by the same steps as any other; at most places
  // they give back P_ bit for bit (its sum is n already), and once they
  // have, they will again until another feature changes P_. Most features
  // of a page are in no table, so they are passed over while this holds.
  bool zero_is_identity_ = false;
};

/* A classifier's prepare, for those that have one; for the others every
 * feature may count. */
template <class C>
auto classifier_prepare(C *c, const uint32_t *hashes, size_t count, bool *in, int)
    -> decltype(c->prepare(hashes, count, in), void()) {
  c->prepare(hashes, count, in);
}
template <class C>
void classifier_prepare(C *, const uint32_t *, size_t count, bool *in, long) {
  std::fill(in, in + count, true);
}
/* A classifier's score with what prepare found, for those that take it. */
template <class C>
auto classifier_score(C *c, uint32_t h, float w, bool in, int) -> decltype(c->score(h, w, in), void()) {
  c->score(h, w, in);
}
template <class C>
void classifier_score(C *c, uint32_t h, float w, bool, long) {
  c->score(h, w);
}

/* The orthogonal sparse bigram window over a classifier. */
template <class Classifier>
class window_osb_t {
 public:
  static constexpr unsigned in_doc_slots = 100000;
  Classifier *classifier = nullptr;
  hashdb_t<unsigned char, memory_t> in_doc;
  float x = 1.0f;
  int max_count = 1;
  history_iterator<5, std::string> history;

  explicit window_osb_t(Classifier *c) : classifier(c) { in_doc.create(in_doc_slots); }
  void process(history_iterator<5, std::string> &words);
  /* process, one word late: the new word's hashes are taken and their
   * places asked for, then the word before it is counted and scored, so
   * its memory is there when it is read. The classifier sees the same
   * features in the same order; settle() scores the last word, and must
   * come before the classifier's results. */
  void process_late(history_iterator<5, std::string> &words);
  void settle();

  /* The hashes of the five features of the newest word, as the hasher
   * gives them one by one. */
  static void feature_hashes(const history_iterator<5, std::string> &words, uint32_t out[5]);

 private:
  // A word's features as process found them: hashes, weight and cap.
  struct word_t {
    uint32_t hashes[5];
    bool in_tables[5];  // what the classifier's prepare found
    float weight, x;
    int max_count;
  };
  bool take(const history_iterator<5, std::string> &words, word_t *word);
  // words: the ring the word came from, for the trace; null for a late word.
  void count_and_score(const word_t &word, const history_iterator<5, std::string> *words);

  std::string feature_;  // reused: one feature text at a time
  word_t late_word_{};
  bool late_ = false;
};

// ---- classify_bayes_t ----

template <int Bits>
classify_bayes_t<Bits>::classify_bayes_t(boost::shared_ptr<db_type> db, context_t *) : db_(std::move(db)) {
  size_t n = db_ ? db_->category_count() : 0;
  if (n > size_t(max_categories)) throw std::length_error("too many categories for the classifier");
  for (size_t i = 0; i < n; ++i) categories_.push_back(db_->category(i));
  total_ = 0;
  for (size_t i = 0; i < n; ++i) {
    const typename db_type::table_t *t = db_->ready(categories_[i], false);
    if (t && !t->usable()) t = nullptr;
    tables_.push_back(t);
    documents_[i] = t ? double(t->documents()) + 1.0 : 1.0;
    total_ += documents_[i];
  }
  for (size_t i = 0; i < n; ++i) {
    cpcorr_[i] = (total_ / double(n)) / documents_[i];
    P_[i] = 1.0;
  }
  if (db_) presence_ = db_->presence();
}

template <int Bits>
void classify_bayes_t<Bits>::score(uint32_t h, float w, bool in_tables) {
  const size_t n = categories_.size();
  if (n == 0) return;
  const double F = 2.2250738585072014e-307;
  const int32_t *c = nullptr;
  bool zero = true;
  if (in_tables) {
    count_cache_t &cache = count_cache_t::shared();
    const bool shared = n >= count_cache_t::shared_from;
    c = shared ? cache.find(db_->id(), h, n) : cache.find_front(db_->id(), h, n);
    if (!c) {
      // The tables are probed without the lock; a second thread doing the
      // same puts the same values.
      counts_.resize(n);
      for (size_t i = 0; i < n; ++i) counts_[i] = tables_[i] ? tables_[i]->lookup(h) : 0;
      c = shared ? cache.remember(db_->id(), h, counts_.data(), n) : cache.keep_front(db_->id(), h, counts_.data(), n);
    }
    for (size_t i = 0; i < n; ++i) zero = zero && c[i] == 0;
  }
  if (zero) {
    if (zero_is_identity_) return;
    counts_.assign(n, 0);
    c = counts_.data();
  }
  double before[max_categories];
  if (zero) std::copy(P_, P_ + n, before);
  double U[max_categories];
  double T = 0;
  for (size_t i = 0; i < n; ++i) {
    U[i] = double(c[i]) * cpcorr_[i] * double(w);
    T += U[i];
  }
  const double dn = double(n);
  const double D = (T + 1) * dn * 16;
  // Counts of -1 can bring T to -1: such a feature carries no evidence
  // that can be weighed, and it must not divide by zero.
  if (D == 0 || !std::isfinite(D)) return;
  double next[max_categories];
  double S = 0;
  const double inv_D = 1 / D;
  for (size_t i = 0; i < n; ++i) {
    const double R = 1 + (dn * U[i] - T) * inv_D;
    next[i] = P_[i] * R;
    S += next[i];
  }
  if (!std::isfinite(S)) return;
  // Two passes of scaling to sum n with the floor F. The second pass
  // needs no sum: after a finite first pass every value lies in [F, S2],
  // so the second scale is positive and its values stay near dn / n each.
  double S2 = 0;
  const double scale = S > 0 ? dn / S : 1.0;
  for (size_t i = 0; i < n; ++i) {
    double v = next[i] * scale;
    next[i] = v > F ? v : F;
    S2 += next[i];
  }
  if (!std::isfinite(S2)) return;
  const double scale2 = dn / S2;
  for (size_t i = 0; i < n; ++i) {
    double v = next[i] * scale2;
    P_[i] = v > F ? v : F;
  }
  zero_is_identity_ = zero && std::memcmp(P_, before, n * sizeof(double)) == 0;
}

template <int Bits>
category_result_list classify_bayes_t<Bits>::get_results() {
  const size_t n = categories_.size();
  double C = 0;
  for (size_t i = 0; i < n; ++i) {
    P_[i] = std::sqrt(P_[i]);
    C += P_[i];
  }
  if (C > 0)
    for (size_t i = 0; i < n; ++i) P_[i] = P_[i] * double(n) / C;
  std::vector<std::pair<double, size_t>> order;
  for (size_t i = 0; i < n; ++i) order.emplace_back(P_[i] / double(n), i);
  // Best first; equal values list the later category first.
  std::sort(order.begin(), order.end(), [](const std::pair<double, size_t> &a, const std::pair<double, size_t> &b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  std::vector<std::pair<double, std::string>> set;
  for (const auto &o : order) {
    set.emplace_back(o.first, categories_[o.second]->name);
    if (uc_debug_enabled_) WriteLog(3, "get_results", UC_MSG_GET_RESULTS, categories_[o.second]->name.c_str(), o.first);
  }
  category_result_list out;
  out.emplace_back(UC_MSG_RESULT_SET, std::move(set));
  return out;
}

// ---- window_osb_t ----

template <class Classifier>
void window_osb_t<Classifier>::feature_hashes(const history_iterator<5, std::string> &words, uint32_t out[5]) {
  const char *data[5];
  size_t size[5];
  for (int k = 0; k < 5; ++k) {
    data[k] = words.back(k).data();
    size[k] = words.back(k).size();
  }
  kvtext_feature_hashes(data, size, out);
}

template <class Classifier>
void window_osb_t<Classifier>::process(history_iterator<5, std::string> &words) {
  const bool tracing = uc_debug_enabled_;
  if (tracing) WriteLog(4, "process", UC_MSG_PROCESS_ENTER);
  word_t word;
  if (!take(words, &word)) return;
  count_and_score(word, &words);
  if (tracing) WriteLog(4, "process", UC_MSG_PROCESS_RETURN);
}

template <class Classifier>
void window_osb_t<Classifier>::process_late(history_iterator<5, std::string> &words) {
  if (uc_debug_enabled_) {
    // The trace shows each word's features as it comes.
    settle();
    process(words);
    return;
  }
  word_t word;
  if (!take(words, &word)) return;
  if (late_) count_and_score(late_word_, nullptr);
  late_word_ = word;
  late_ = true;
}

template <class Classifier>
void window_osb_t<Classifier>::settle() {
  if (!late_) return;
  late_ = false;
  count_and_score(late_word_, nullptr);
}

template <class Classifier>
bool window_osb_t<Classifier>::take(const history_iterator<5, std::string> &words, word_t *word) {
  float weight = x;
  if (weight == 0) return false;
  if (weight >= 10) weight = 2;
  word->weight = weight;
  word->max_count = max_count;
  word->x = x;
  feature_hashes(words, word->hashes);
  // The five features' places are asked for together: their misses overlap.
  for (int k = 0; k <= 4; ++k) in_doc.prefetch(word->hashes[k]);
  classifier_prepare(classifier, word->hashes, 5, word->in_tables, 0);
  return true;
}

template <class Classifier>
void window_osb_t<Classifier>::count_and_score(const word_t &word, const history_iterator<5, std::string> *words) {
  static const int fw[8] = {1, 24, 14, 7, 4, 2, 1, 0};
  static const char p[] = "----------";
  const bool tracing = words && uc_debug_enabled_;
  for (int k = 0; k <= 4; ++k) {
    const uint32_t h = word.hashes[k];
    if (tracing) {
      const std::string &w0 = words->back(0), &wk = words->back(k);
      feature_ = k == 0 ? w0 : wk + std::string(p, size_t(k)) + w0;
    }
    for (int i = 0; float(i) <= word.weight - 1; ++i) {
      int c = in_doc._count_up(h);
      if (tracing) WriteLog(4, "process", UC_MSG_PROCESS_COUNT, c, feature_.c_str());
      if (float(word.max_count) * word.weight >= float(c))
        classifier_score(classifier, h, float(fw[k]), word.in_tables[k], 0);
      else if (tracing)
        WriteLog(4, "process", UC_MSG_DROP, word.max_count, double(word.x));
    }
  }
}

#endif
