// The queued log writer: see queued_writer.h.
//
// Each thread that pushes has a producer: the chunk its entries go into
// (published for the writer), its per-key counts, and a busy flag that is
// raised while a push takes its number and writes its entry. An entry takes
// its number from the writer's sequence counter. The writer reads the
// counter, then visits every producer, waits until it is not busy, and
// reads its chunk up to what the chunk says is filled: an entry numbered
// below the count it read was numbered after its push raised the flag, so
// once the flag is down the entry is in that chunk, or in a full chunk the
// push handed over before lowering it. Every number below the count was
// given to exactly one entry, so the writer lays the entries of a round out
// by number and writes them in the order they were pushed, across threads;
// entries numbered later stay for the next round. A push takes one atomic
// read-modify-write: the number.
#include "common/log/queued_writer.h"

#include <sched.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace kvt1log {

namespace {

// A chunk's room for entries; a longer entry gets a chunk of its own size.
constexpr size_t kChunkBytes = 32 * 1024;
constexpr size_t kFirstChunkBytes = 4 * 1024;
// Free chunks kept for reuse.
constexpr size_t kFreeChunksKept = 64;

// How long the writer gathers lines after writing some, unless a round
// took this many.
constexpr useconds_t kLingerMicros = 1000;
constexpr uint64_t kLingerBelow = 4096;

// The writer's output buffer: one write per this many bytes of lines.
constexpr size_t kFileBufferBytes = 256 * 1024;

bool is_std_stream(FILE *f) { return f == stdout || f == stderr; }

// An entry in a chunk: this head, the text, a NUL, padding to 8 bytes.
struct entry_head_t {
  uint64_t seq;
  int64_t queued;
  uint64_t size;                        // of the text, or of the packed bytes
  QueuedWriter::entry_format_t format;  // null for a text
};

size_t entry_bytes(size_t len) { return (sizeof(entry_head_t) + len + 1 + 7) & ~static_cast<size_t>(7); }

uint64_t g_next_writer_id = 1;  // under live_mutex()

std::mutex &live_mutex() {
  static std::mutex *m = new std::mutex;
  return *m;
}
// The writers that exist, for the threads that end: a thread's producers
// are retired only in writers still alive.
std::vector<QueuedWriter *> &live_writers() {
  static std::vector<QueuedWriter *> *v = new std::vector<QueuedWriter *>;
  return *v;
}

uint64_t register_writer(QueuedWriter *w) {
  std::lock_guard<std::mutex> lock(live_mutex());
  live_writers().push_back(w);
  return g_next_writer_id++;
}

}  // namespace

struct QueuedWriter::chunk_t {
  size_t capacity;
  // Filled up to here: stored by the producer that fills it after each
  // entry, read by the writer. A full chunk handed over changes no more.
  std::atomic<size_t> used{0};
  size_t read = 0;  // the writer's cursor
  char *data() { return reinterpret_cast<char *>(this + 1); }
  const entry_head_t *at(size_t offset) { return reinterpret_cast<const entry_head_t *>(data() + offset); }

  static chunk_t *make(size_t capacity) {
    void *raw = ::operator new(sizeof(chunk_t) + capacity);
    chunk_t *c = new (raw) chunk_t;
    c->capacity = capacity;
    return c;
  }
  static void destroy(chunk_t *c) {
    c->~chunk_t();
    ::operator delete(c);
  }
};

static_assert(sizeof(QueuedWriter::chunk_t) % 8 == 0, "entries start 8-byte aligned");

// Counts per key of one producer: open addressing on a hash of the key.
// Only the producer's pushes change it (the shared producer's under its
// push lock); a reader takes the table's lock, which a push takes only to
// add a key. A push with a key it saw last, or has seen, allocates nothing.
class key_counts_t {
 public:
  void add(const char *key) {
    if (last_ != nullptr && strcmp(last_->key.c_str(), key) == 0)
      bump(*last_);
    else
      add_other(key);
  }

 private:
  // A key other than the last one: looked up, or added.
  __attribute__((noinline)) void add_other(const char *key) {
    const size_t len = strlen(key);
    const uint64_t h = hash(key, len);
    if (!slots_.empty()) {
      const size_t mask = slots_.size() - 1;
      for (size_t i = h & mask; slots_[i].used; i = (i + 1) & mask) {
        slot_t &s = slots_[i];
        if (s.hash == h && s.key.size() == len && memcmp(s.key.data(), key, len) == 0) {
          last_ = &s;
          bump(s);
          return;
        }
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    while (slots_[i].used) i = (i + 1) & mask;
    slot_t &s = slots_[i];
    s.hash = h;
    s.key.assign(key, len);
    s.count.store(1, std::memory_order_relaxed);
    s.used = true;
    ++used_;
    last_ = &s;
  }

 public:
  void add_to(std::map<std::string, int64_t> &out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const slot_t &s : slots_)
      if (s.used) out[s.key] += s.count.load(std::memory_order_relaxed);
  }

 private:
  struct slot_t {
    uint64_t hash = 0;
    std::atomic<int64_t> count{0};
    bool used = false;
    std::string key;
  };
  static void bump(slot_t &s) { s.count.store(s.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  static uint64_t hash(const char *p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
    return h;
  }
  // Under the lock.
  void grow() {
    std::vector<slot_t> bigger(slots_.empty() ? 32 : slots_.size() * 2);
    const size_t mask = bigger.size() - 1;
    for (slot_t &s : slots_) {
      if (!s.used) continue;
      size_t i = s.hash & mask;
      while (bigger[i].used) i = (i + 1) & mask;
      bigger[i].hash = s.hash;
      bigger[i].count.store(s.count.load(std::memory_order_relaxed), std::memory_order_relaxed);
      bigger[i].used = true;
      bigger[i].key = std::move(s.key);
    }
    slots_.swap(bigger);
    last_ = nullptr;
  }
  std::vector<slot_t> slots_;
  size_t used_ = 0;
  slot_t *last_ = nullptr;
  mutable std::mutex mutex_;
};

struct QueuedWriter::producer_t {
  // Raised by a push from before its number to after its entry is in.
  alignas(64) std::atomic<bool> busy{false};
  // The chunk pushes fill, for the writer to read.
  std::atomic<chunk_t *> published{nullptr};
  chunk_t *current = nullptr;  // the same, for the pushes
  key_counts_t counts;
  // Taken by every push of the shared producer, which several threads use.
  std::mutex shared_push;
};

namespace {

// This thread's producers, one per writer it pushed to. Trivially
// destructible, so it can be read at any point of the thread's end.
constexpr int kThreadSlots = 8;
struct thread_slot_t {
  uint64_t writer;
  QueuedWriter::producer_t *producer;
};
struct thread_producers_t {
  thread_slot_t slots[kThreadSlots];
  int count;
  bool ending;  // the thread's end has retired its producers
};
thread_local thread_producers_t t_producers;

// Retires this thread's producers when it ends: its chunk goes to the
// writer and its counts stay counted.
struct thread_end_t {
  bool armed = false;
  ~thread_end_t() {
    thread_producers_t &t = t_producers;
    t.ending = true;
    std::lock_guard<std::mutex> lock(live_mutex());
    for (int i = 0; i < t.count; ++i) {
      for (QueuedWriter *w : live_writers()) {
        if (w->id() == t.slots[i].writer) {
          w->retire(t.slots[i].producer);
          break;
        }
      }
    }
    t.count = 0;
  }
};
thread_local thread_end_t t_end;

}  // namespace

int DatedLineSink::write_entry(FILE *file, const QueuedEntry &e) {
  if (e.queued != stamped_) {
    const struct tm &tm = clock_.of(e.queued);
    // The line format with an empty text: the date, the time and their tabs.
    int n = snprintf(stamp_, sizeof stamp_, KVT1_LOG_DATED_LINE_FORMAT, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, "");
    stamp_size_ = n > 0 && static_cast<size_t>(n) < sizeof stamp_ ? static_cast<size_t>(n) - 1 : 0;
    stamped_ = e.queued;
  }
  if (fwrite_unlocked(stamp_, 1, stamp_size_, file) != stamp_size_) return -1;
  if (fwrite_unlocked(e.text, 1, e.size, file) != e.size) return -1;
  if (putc_unlocked('\n', file) == EOF) return -1;
  return static_cast<int>(stamp_size_ + e.size + 1);
}

QueuedWriter::QueuedWriter(QueuedSink &sink) : id_(register_writer(this)), sink_(sink) {
  shared_ = new producer_t;
  producers_.push_back(shared_);
}

QueuedWriter::~QueuedWriter() {
  {
    std::lock_guard<std::mutex> lock(live_mutex());
    std::vector<QueuedWriter *> &live = live_writers();
    for (size_t i = 0; i < live.size(); ++i)
      if (live[i] == this) live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // No thread can retire into this writer any more: its producers go.
  for (producer_t *p : producers_) {
    if (p->current) chunk_t::destroy(p->current);
    delete p;
  }
  // (a producer's chunk is never also in hand or handed over)
  for (chunk_t *c : free_) chunk_t::destroy(c);
  for (chunk_t *c : handed_) chunk_t::destroy(c);
  for (chunk_t *c : in_hand_) chunk_t::destroy(c);
  close_file();
}

QueuedWriter::producer_t *QueuedWriter::producer() {
  thread_producers_t &t = t_producers;
  for (int i = 0; i < t.count; ++i)
    if (t.slots[i].writer == id_) return t.slots[i].producer;
  return new_producer();
}

QueuedWriter::producer_t *QueuedWriter::new_producer() {
  thread_producers_t &t = t_producers;
  // A thread past its end, or one that pushes to more writers than it
  // keeps slots for, shares one producer.
  if (t.ending || t.count == kThreadSlots) return shared_;
  t_end.armed = true;  // its destructor now runs at the thread's end
  producer_t *p = new producer_t;
  {
    std::lock_guard<std::mutex> lock(producers_mutex_);
    producers_.push_back(p);
  }
  t.slots[t.count++] = thread_slot_t{id_, p};
  return p;
}

void QueuedWriter::retire(producer_t *p) {
  std::lock_guard<std::mutex> lock(producers_mutex_);
  for (size_t i = 0; i < producers_.size(); ++i) {
    if (producers_[i] != p) continue;
    // The thread pushes no more, and the writer visits producers under
    // this lock: its chunk goes to the writer as a full one.
    producers_.erase(producers_.begin() + static_cast<std::ptrdiff_t>(i));
    if (p->current) hand_over(p->current);
    p->counts.add_to(retired_counts_);
    delete p;
    return;
  }
}

int QueuedWriter::begin() {
  if (thread_started_) return 0;
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    next_ = seq_.load();
    written_ = next_;
  }
  stopping_ = false;
  wake_ = false;
  sleeping_ = false;
  held_ = 0;
  change_request_ = 0;
  bytes_ = 0;
  lines_ = 0;
  file_bytes_ = 0;
  file_lines_ = 0;
  waits_ = 0;
  file_ = nullptr;
  file_open_ = false;
  enabled_ = 1;
  accepting_ = true;
  const int err = pthread_create(&thread_, nullptr, thread_main, this);
  if (err != 0) {
    accepting_ = false;  // nobody would ever write them
    errno = err;
    return -1;
  }
  thread_started_ = true;
  running_.store(true, std::memory_order_release);
  return 0;
}

void QueuedWriter::wait_ready() const {
  while (running() && waits() == 0) usleep(10 * 1000);
}

void QueuedWriter::end() {
  accepting_ = false;
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    stopping_ = true;
    work_cv_.notify_one();
  }
  {
    // They drop their entries.
    std::lock_guard<std::mutex> lock(pool_mutex_);
    room_cv_.notify_all();
  }
  if (thread_started_) pthread_join(thread_, nullptr);
  thread_started_ = false;
  // Nothing is taken any more: what a push left after the last round goes
  // (entries in producers' chunks numbered below next_ are passed over).
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    for (chunk_t *c : handed_) chunk_t::destroy(c);
    handed_.clear();
    pending_bytes_ = 0;
  }
  for (chunk_t *c : in_hand_) chunk_t::destroy(c);
  in_hand_.clear();
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    next_ = seq_.load();
    written_ = next_;
    written_cv_.notify_all();
  }
  close_file();
  running_.store(false, std::memory_order_release);
}

void QueuedWriter::set_path(const char *dir) {
  {
    std::lock_guard<std::mutex> lock(path_mutex_);
    dir_ = dir ? dir : "";
    enabled_ = dir_.empty() ? 0 : 1;
  }
  ask_change();
  wake();
}

int QueuedWriter::set_max_kb(int kb) {
  // A negative limit would pass after every line.
  if (kb < 0) return -1;
  max_kb_ = kb;
  return 0;
}

void QueuedWriter::rotate() {
  ask_change();
  flush();
}

// Counted before the flag is raised: a change that clears the flag and then
// reads the count has seen this request, and one that read the count
// earlier leaves the flag raised for the next change.
void QueuedWriter::ask_change() {
  changes_asked_.fetch_add(1);
  change_request_ = 1;
}

void QueuedWriter::flush() { wake(); }

void QueuedWriter::sync() {
  const uint64_t target = seq_.load();
  wake();
  std::unique_lock<std::mutex> lock(wait_mutex_);
  written_cv_.wait(lock, [&] { return written_ >= target || !running() || stopping_; });
}

// The writer's flag first, then whether it sleeps: it raises sleeping_
// before it looks at wake_ a last time, so one of the two sees the other.
void QueuedWriter::wake() {
  if (wake_.load()) return;
  wake_.store(true);
  if (sleeping_.load()) {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    work_cv_.notify_one();
  }
}

QueuedWriter::chunk_t *QueuedWriter::take_chunk(size_t need, bool first) {
  std::unique_lock<std::mutex> lock(pool_mutex_);
  if (accepting_.load() && pending_bytes_ >= kPendingBytesMax && file_open_.load(std::memory_order_relaxed)) {
    // Counted before the writer is woken, so the room it makes is told.
    // The wait lasts until half the bound is free, so that a caller the
    // disk holds back waits once per many chunks, not once per chunk.
    ++room_waiters_;
    lock.unlock();
    wake();
    lock.lock();
    while (accepting_.load() && pending_bytes_ > kPendingBytesMax / 2) room_cv_.wait(lock);
    --room_waiters_;
  }
  if (!accepting_.load()) return nullptr;
  // A thread's first chunk is small: a thread that pushes a few lines and
  // then idles keeps little.
  if (first && need <= kFirstChunkBytes) {
    lock.unlock();
    return chunk_t::make(kFirstChunkBytes);
  }
  if (need <= kChunkBytes && !free_.empty()) {
    chunk_t *c = free_.back();
    free_.pop_back();
    return c;
  }
  lock.unlock();
  return chunk_t::make(need <= kChunkBytes ? kChunkBytes : need);
}

// Inside the push's busy window, so a visit of the writer that waits for
// the window finds it. Only the writer recycles a chunk that was ever
// published, once it is no longer published and read to its end.
void QueuedWriter::hand_over(chunk_t *c) {
  const size_t used = c->used.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(pool_mutex_);
  handed_.push_back(c);
  pending_bytes_ += used;
}

// What an entry holds: bytes to copy, or bytes a function writes.
struct QueuedWriter::source_t {
  const char *text;
  size_t size;  // of the text, or the most the function writes
  entry_fill_t fill;
  const void *ctx;
  entry_format_t format;
};

void QueuedWriter::push(const char *text, size_t len, const char *key) {
  queue(source_t{text, len, nullptr, nullptr, nullptr}, key);
}

void QueuedWriter::push_packed(size_t max, entry_fill_t fill, const void *ctx, entry_format_t format, const char *key) {
  queue(source_t{nullptr, max, fill, ctx, format}, key);
}

// A chunk with room for `need` bytes instead of the producer's current one,
// published; returns inside the push's busy window.
QueuedWriter::chunk_t *QueuedWriter::next_chunk(producer_t *p, size_t need) {
  chunk_t *full = p->current;
  // Taken before the window: it may wait for the writer.
  chunk_t *c = take_chunk(need, full == nullptr);
  if (c == nullptr) return nullptr;
  p->busy.store(true, std::memory_order_relaxed);
  // The new chunk is published before the full one is handed over: no
  // chunk the writer may recycle is published still.
  p->current = c;
  p->published.store(c, std::memory_order_release);
  if (full != nullptr) hand_over(full);
  return c;
}

// The shared producer serves several threads: their pushes take turns.
void QueuedWriter::queue(const source_t &what, const char *key) {
  producer_t *p = producer();
  if (p == shared_) {
    std::lock_guard<std::mutex> lock(p->shared_push);
    append(p, what, key);
  } else {
    append(p, what, key);
  }
}

void QueuedWriter::append(producer_t *p, const source_t &what, const char *key) {
  const time_t now = time(nullptr);
  // Room for the most the entry can take.
  const size_t need = entry_bytes(what.size);
  if (key != nullptr) p->counts.add(key);
  if (!accepting_.load(std::memory_order_relaxed)) return;
  const bool open = file_open_.load(std::memory_order_relaxed);
  if (!open && held_.fetch_add(1, std::memory_order_relaxed) > kHeldBound) return;
  chunk_t *c = p->current;
  size_t used;
  if (c != nullptr && c->capacity - (used = c->used.load(std::memory_order_relaxed)) >= need) {
    p->busy.store(true, std::memory_order_relaxed);
  } else {
    c = next_chunk(p, need);
    if (c == nullptr) return;  // the log stops
    used = 0;
  }
  // Takes the number: an acquire of the counter that sees it synchronizes
  // with this, so the raised flag is seen too.
  const uint64_t seq = seq_.fetch_add(1, std::memory_order_acq_rel);
  auto *h = reinterpret_cast<entry_head_t *>(c->data() + used);
  h->seq = seq;
  h->queued = static_cast<int64_t>(now);
  h->format = what.format;
  char *out = reinterpret_cast<char *>(h + 1);
  size_t len = what.size;
  if (what.fill != nullptr)
    len = what.fill(what.ctx, out);
  else
    memcpy(out, what.text, len);
  out[len] = '\0';
  h->size = len;
  const size_t filled = used + entry_bytes(len);
  c->used.store(filled, std::memory_order_release);
  p->busy.store(false, std::memory_order_release);
  // The lines the next entries go into were last read by the writer, on
  // another core: ask for them now, so the next push finds them here.
  for (size_t ahead = 0; ahead < 256; ahead += 64)
    if (filled + ahead < c->capacity) __builtin_prefetch(c->data() + filled + ahead, 1);
  if (open) wake();
}

std::map<std::string, int64_t> QueuedWriter::counts() const {
  std::lock_guard<std::mutex> lock(producers_mutex_);
  std::map<std::string, int64_t> out = retired_counts_;
  for (producer_t *p : producers_) p->counts.add_to(out);
  return out;
}

void *QueuedWriter::thread_main(void *self) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  static_cast<QueuedWriter *>(self)->run();
  return nullptr;
}

void QueuedWriter::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(wait_mutex_);
      if (stopping_) break;
      waits_.fetch_add(1, std::memory_order_release);
      while (!stopping_) {
        if (wake_.load()) break;
        sleeping_.store(true);
        if (wake_.load()) {
          sleeping_.store(false);
          break;
        }
        work_cv_.wait(lock);
        sleeping_.store(false);
      }
      if (stopping_) break;
    }
    const int gather = gather_us_.load(std::memory_order_relaxed);
    if (gather > 0 && !change_request_) usleep(static_cast<useconds_t>(gather));
    wake_.store(false);
    // While lines keep coming, gather them a moment instead of sleeping
    // on the condition: every push to a sleeping writer costs the caller a
    // wake-up, which under a steady stream is dearer than the line itself.
    // A round that found a great many goes on at once.
    const uint64_t n = round();
    if (n > 0 && n < kLingerBelow) usleep(kLingerMicros);
  }
  // Stopped: nothing is pushed any more, so every entry taken is written.
  while (round() > 0) {
  }
}

uint64_t QueuedWriter::round() {
  const bool was_open = file_ != nullptr;
  if (change_request_) change_file();
  const uint64_t upto = seq_.load(std::memory_order_acquire);
  const uint64_t had = upto - next_;
  gather(upto);
  output(upto);
  recycle_read_chunks();
  held_.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    written_ = upto;
    // Entries queued while the first file was being opened did not wake
    // the writer: the next round takes them.
    if (!was_open && file_ != nullptr) wake_.store(true);
  }
  written_cv_.notify_all();
  return had;
}

void QueuedWriter::gather(uint64_t upto) {
  const uint64_t first = next_;
  order_.assign(static_cast<size_t>(upto - first), nullptr);
  {
    std::lock_guard<std::mutex> lock(producers_mutex_);
    for (producer_t *p : producers_) {
      // A push in its window holds a number below upto, or is about to
      // take one above: either way the window is short.
      for (int spins = 0; p->busy.load(std::memory_order_acquire); ++spins) {
        if (spins < 64)
          __builtin_ia32_pause();
        else
          sched_yield();
      }
      chunk_t *c = p->published.load(std::memory_order_acquire);
      if (c == nullptr) continue;
      place(c, first, upto);
    }
  }
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    in_hand_.insert(in_hand_.end(), handed_.begin(), handed_.end());
    handed_.clear();
  }
  for (chunk_t *c : in_hand_) place(c, first, upto);
}

// Entries numbered below first are of a run that ended: passed over.
void QueuedWriter::place(chunk_t *c, uint64_t first, uint64_t upto) {
  const size_t used = c->used.load(std::memory_order_acquire);
  while (c->read < used) {
    const entry_head_t *h = c->at(c->read);
    if (h->seq >= upto) break;
    if (h->seq >= first) order_[static_cast<size_t>(h->seq - first)] = h;
    c->read += entry_bytes(static_cast<size_t>(h->size));
  }
}

void QueuedWriter::output(uint64_t upto) {
  next_ = upto;
  const int64_t limit = static_cast<int64_t>(max_kb_.load(std::memory_order_relaxed)) * 1024;
  for (const void *slot : order_) {
    if (slot == nullptr) continue;
    const entry_head_t *h = static_cast<const entry_head_t *>(slot);
    if (change_request_.load(std::memory_order_relaxed)) change_file();
    if (!file_) continue;
    QueuedEntry e{reinterpret_cast<const char *>(h + 1), static_cast<size_t>(h->size), static_cast<time_t>(h->queued)};
    if (h->format != nullptr) {
      if (formatted_.size() < kFormattedMax + 1) formatted_.resize(kFormattedMax + 1);
      e.size = h->format(e.text, e.size, formatted_.data());
      formatted_[e.size] = '\0';
      e.text = formatted_.data();
    }
    int n = sink_.write_entry(file_, e);
    if (n > 0) {
      file_bytes_ += n;
      ++file_lines_;
    }
    // The entry that passes the limit still goes into the old file.
    if (sink_.limit_passed(file_bytes_, file_lines_, limit)) change_request_ = 1;
  }
  if (file_) fflush(file_);
  bytes_.store(file_bytes_, std::memory_order_relaxed);
  lines_.store(file_lines_, std::memory_order_relaxed);
}

// Full chunks read to their end go back to the pool; a round that took a
// great many gives their memory back.
void QueuedWriter::recycle_read_chunks() {
  size_t kept = 0;
  std::vector<chunk_t *> &done = done_;
  done.clear();
  for (chunk_t *c : in_hand_) {
    if (c->read < c->used.load(std::memory_order_relaxed))
      in_hand_[kept++] = c;
    else
      done.push_back(c);
  }
  in_hand_.resize(kept);
  if (order_.capacity() > 65536) std::vector<const void *>().swap(order_);
  std::lock_guard<std::mutex> lock(pool_mutex_);
  for (chunk_t *c : done) {
    const size_t used = c->used.load(std::memory_order_relaxed);
    pending_bytes_ -= std::min(pending_bytes_, used);
    if (c->capacity == kChunkBytes && free_.size() < kFreeChunksKept) {
      c->used.store(0, std::memory_order_relaxed);
      c->read = 0;
      free_.push_back(c);
    } else {
      chunk_t::destroy(c);
    }
  }
  if (room_waiters_ && pending_bytes_ <= kPendingBytesMax / 2) room_cv_.notify_all();
}

void QueuedWriter::change_file() {
  change_request_ = 0;
  const uint64_t asked = changes_asked_.load();
  file_bytes_ = 0;
  file_lines_ = 0;
  std::string dir;
  bool on;
  {
    std::lock_guard<std::mutex> lock(path_mutex_);
    dir = dir_;
    on = enabled_ != 0;
  }
  const bool had_file = file_ != nullptr && !is_std_stream(file_);
  if (file_ && !is_std_stream(file_)) fclose(file_);
  file_ = nullptr;
  if (!on || dir.empty()) {
    file_open_ = false;
  } else {
    // While the file is being opened records are kept for it: once it can
    // be seen on the disk a caller may push any number, and only a file
    // that fails to open lets them go.
    file_open_ = true;
    QueuedSink::Opened o = sink_.change_file(dir, had_file);
    file_ = o.file;
    // Lines go out in large writes; nothing was written to it yet.
    if (file_ && !is_std_stream(file_)) setvbuf(file_, nullptr, _IOFBF, kFileBufferBytes);
    file_bytes_ = o.file ? o.bytes : 0;
    file_open_ = file_ != nullptr;
  }
  bytes_.store(file_bytes_, std::memory_order_relaxed);
  lines_.store(0, std::memory_order_relaxed);
  changes_done_ = asked;
}

void QueuedWriter::close_file() {
  file_open_ = false;
  if (file_ && !is_std_stream(file_)) fclose(file_);
  file_ = nullptr;
}

}  // namespace kvt1log
