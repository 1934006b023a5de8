/* A log file fed through per-thread buffers: a caller appends its timed
 * text to a buffer of its own thread and returns; one writer thread reads
 * the buffers, puts their entries back into the order they were pushed in,
 * and writes them. A caller never waits for the disk and takes no lock
 * another caller takes: what callers share is one sequence counter, which
 * numbers the entries in push order.
 *
 * The writer is shared by the trace log, the service log and the telemetry
 * log; what differs between them (file names, what a file change does with
 * the old file, the line format, the rotation rule) is a QueuedSink.
 *
 * Rules every user keeps:
 *   - an instance that is pushed to for the whole process lives for the
 *     whole process (allocate it and never delete it), so a push racing
 *     with end() or with static destruction never meets a destroyed one; an
 *     instance may be deleted once end() has returned and nothing pushes;
 *   - begin() and end() are called from one thread at a time;
 *   - a sink never pushes into its own writer (it may wait for itself). */
#ifndef KVT1_QUEUED_WRITER_H
#define KVT1_QUEUED_WRITER_H

#include <pthread.h>

#include "common/log/log_common.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kvt1log {

struct QueuedEntry {
  const char *text;  // size bytes, then a NUL
  size_t size;
  time_t queued;  // seconds, when the caller queued it
};

/* The file handling of one log. Every call runs on the writer thread (or,
 * after the writer has stopped, on the thread that ends the log), without
 * any of the writer's locks held, so a sink may log through WriteLog. */
class QueuedSink {
 public:
  virtual ~QueuedSink() = default;

  struct Opened {
    FILE *file;     // nullptr: no file, entries are dropped until the next change
    int64_t bytes;  // what the file already holds and counts towards the limit
  };
  /* Makes the file change for the directory dir (not empty): the file that
   * was open has been closed already; had_file tells whether there was one
   * (standard output and error do not count), i.e. whether this is a
   * rotation rather than the first opening. */
  virtual Opened change_file(const std::string &dir, bool had_file) = 0;

  /* Writes one entry; the bytes written, or a negative value. */
  virtual int write_entry(FILE *file, const QueuedEntry &entry) = 0;

  /* True when the file is to change before the next entry, after an entry
   * took the current file to `bytes` and `lines` since it was opened.
   * limit_bytes is the size limit set on the writer (0: none). */
  virtual bool limit_passed(int64_t bytes, int64_t lines, int64_t limit_bytes) {
    (void)lines;
    return limit_bytes > 0 && bytes > limit_bytes;
  }
};

/* The lines of the service and telemetry logs: KVT1_LOG_DATED_LINE_FORMAT,
 * the local queue time, then the text. */
class DatedLineSink : public QueuedSink {
 public:
  int write_entry(FILE *file, const QueuedEntry &entry) override;

 private:
  // The line's date and time, formatted once per second of queue time.
  time_t stamped_ = -1;
  char stamp_[64] = "";
  size_t stamp_size_ = 0;
  kvt1_log_local_time clock_;
};

class QueuedWriter {
 public:
  /* While no file is open at most this many entries + 1 are held between
   * two rounds of the writer; nothing wakes the writer then, so held
   * entries are bounded. */
  static constexpr size_t kHeldBound = 1000;
  /* With a file open, a push waits while this many bytes of full buffers
   * wait for the writer: when callers outrun the disk they are slowed to
   * its pace instead of queueing without end, and nothing is dropped. */
  static constexpr size_t kPendingBytesMax = 4u << 20;

  explicit QueuedWriter(QueuedSink &sink);
  ~QueuedWriter();
  QueuedWriter(const QueuedWriter &) = delete;
  QueuedWriter &operator=(const QueuedWriter &) = delete;

  /* Clears the state and starts the writer thread; 0, also when it is
   * running already. -1 with errno set when the thread cannot start (the
   * log then takes nothing). */
  int begin();
  /* Returns once the writer thread waits for work, so that the first push
   * finds it waiting rather than starting (at once when it is not running). */
  void wait_ready() const;
  /* Stops taking entries, lets the writer write every entry taken, joins
   * it, drops what is left and closes the file. */
  void end();
  bool running() const { return running_.load(std::memory_order_acquire); }

  /* Copies the directory, turns logging on (dir not empty) or off, asks for
   * a file change and wakes the writer. */
  void set_path(const char *dir);
  /* The size limit in KB, 0 for none. -1 for a value below 0, which keeps
   * the previous limit. */
  int set_max_kb(int kb);
  int max_kb() const { return max_kb_.load(std::memory_order_relaxed); }
  /* Asks for a file change before the next entry and wakes the writer. */
  void rotate();
  /* File-change requests (rotate, set_path) asked so far, and the newest of
   * them whose change is done. A caller that needs the file its request
   * closed waits until changes_done() reaches the changes_asked() it read
   * after asking; a request made while a change runs is never taken as
   * served by it. Both count on across begin and end. */
  uint64_t changes_asked() const { return changes_asked_.load(); }
  uint64_t changes_done() const { return changes_done_.load(); }
  /* Wakes the writer, which writes what is queued. */
  void flush();
  /* Wakes the writer and waits until every entry pushed before the call is
   * written (or dropped for want of a file); at once when the writer does
   * not run. */
  void sync();
  /* How long (microseconds, 0: not at all) the woken writer lets a burst
   * gather before it takes the buffers; pushes meanwhile do not signal it,
   * so a caller seldom pays for waking a sleeping thread. File changes and
   * end are not held back. */
  void set_gather_us(int us) { gather_us_.store(us > 0 ? us : 0, std::memory_order_relaxed); }

  /* The logging switch: on after begin, then as the last path set; off
   * after end. Pushes made while it is off still queue (callers test it
   * first, so nothing is formatted for nothing). */
  bool enabled() const { return enabled_.load(std::memory_order_relaxed) != 0; }
  void switch_off() { enabled_ = 0; }

  /* Queues one text with the time now; dropped when the log is not taking
   * entries, or when no file is open and the bound of held entries is
   * reached. Waits only while the writer is kPendingBytesMax behind. A key
   * (may be null) counts the push under it, whether or not the text is
   * kept. */
  void push(const std::string &text) { push(text.data(), text.size(), nullptr); }
  void push(const char *text, size_t len, const char *key = nullptr);
  /* An entry that the writer thread makes into its text, so that the caller
   * does no formatting: fill(ctx, out) writes at most `max` bytes straight
   * into the writer's storage (8-byte aligned) and returns how many;
   * format(bytes, size, out) later writes the text, at most kFormattedMax
   * characters, to out and returns its length. Otherwise as push. */
  static constexpr size_t kFormattedMax = 8192;
  using entry_fill_t = size_t (*)(const void *ctx, char *out);
  using entry_format_t = size_t (*)(const char *bytes, size_t size, char *out);
  void push_packed(size_t max, entry_fill_t fill, const void *ctx, entry_format_t format, const char *key);
  /* The pushes counted under each key since the process started, in byte
   * order of the keys. */
  std::map<std::string, int64_t> counts() const;

  /* How many times the writer began to wait for work. */
  int64_t waits() const { return waits_.load(std::memory_order_acquire); }
  /* Bytes and entries in the current file since it was opened (bytes
   * include what it held then). */
  int64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  int64_t lines() const { return lines_.load(std::memory_order_relaxed); }

  struct chunk_t;
  struct producer_t;

 private:
  static void *thread_main(void *self);
  void run();
  // Asks the writer for a round and signals it when it sleeps.
  void wake();
  // One round: the file change asked for, every entry pushed so far in
  // push order. How many entries it wrote or dropped.
  uint64_t round();
  // Lays out the entries numbered from next_ to below upto: those of every
  // producer's chunk and of the full chunks handed over.
  void gather(uint64_t upto);
  void place(chunk_t *c, uint64_t first, uint64_t upto);
  void output(uint64_t upto);
  void recycle_read_chunks();
  // This thread's producer, made and registered on its first push (kept
  // apart, so that a push's own code stays small).
  producer_t *producer();
  __attribute__((noinline)) producer_t *new_producer();
  // A chunk for an entry of `need` bytes (a producer's first, or another),
  // or nullptr when the log stops meanwhile. Waits while kPendingBytesMax
  // bytes wait for the writer.
  chunk_t *take_chunk(size_t need, bool first);
  __attribute__((noinline)) chunk_t *next_chunk(producer_t *p, size_t need);
  // A chunk the producer has filled to the writer.
  void hand_over(chunk_t *c);
  struct source_t;
  void queue(const source_t &what, const char *key);
  void append(producer_t *p, const source_t &what, const char *key);
  void change_file();
  void close_file();
  // Counts a file-change request and raises the flag the writer looks at.
  void ask_change();

 public:
  // For the end of a thread that pushed (see producer()).
  uint64_t id() const { return id_; }
  void retire(producer_t *p);

 private:
  // Read by every push: these change seldom and share no line with what
  // the writer changes as it writes.
  const uint64_t id_;
  QueuedSink &sink_;
  std::atomic<int> enabled_{0};
  std::atomic<bool> accepting_{false};
  // Whether pushes wake the writer. It stays set while a rotation swaps the
  // file, so entries queued meanwhile are not taken for entries held before
  // any file was open (and bounded).
  std::atomic<bool> file_open_{false};
  // Entries pushed while no file was open since the writer's last round.
  std::atomic<size_t> held_{0};
  producer_t *shared_ = nullptr;  // for threads that are ending

  alignas(64) std::atomic<int> change_request_{0};
  std::atomic<int> max_kb_{0};
  std::atomic<int> gather_us_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> waits_{0};
  // Published by the writer after each round and file change.
  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> lines_{0};
  std::atomic<uint64_t> changes_asked_{0};
  std::atomic<uint64_t> changes_done_{0};

  // The next entry's number, taken inside the push's busy window.
  alignas(64) std::atomic<uint64_t> seq_{0};
  // Set by pushes, cleared by the writer when it takes a round: read by
  // every push, so it sits on a line of its own.
  alignas(64) std::atomic<bool> wake_{false};
  std::atomic<bool> sleeping_{false};

  alignas(64) pthread_t thread_{};
  bool thread_started_ = false;  // begin and end only

  // The writer waits for work, sync() for entries written.
  std::mutex wait_mutex_;
  std::condition_variable work_cv_;
  std::condition_variable written_cv_;
  uint64_t written_ = 0;  // entries numbered below this are out

  // Producers; the writer visits each under this lock.
  mutable std::mutex producers_mutex_;
  std::vector<producer_t *> producers_;
  std::map<std::string, int64_t> retired_counts_;  // of threads that ended

  // Free chunks, full chunks handed to the writer and their bytes, and the
  // pushes that wait for room.
  std::mutex pool_mutex_;
  std::condition_variable room_cv_;
  std::vector<chunk_t *> free_;
  std::vector<chunk_t *> handed_;
  size_t pending_bytes_ = 0;
  int room_waiters_ = 0;

  std::mutex path_mutex_;
  std::string dir_;

  // The writer's own (or end's, once the writer has stopped).
  FILE *file_ = nullptr;
  int64_t file_bytes_ = 0, file_lines_ = 0;  // bytes_ and lines_ as written
  uint64_t next_ = 0;                        // the first entry not yet written
  std::vector<chunk_t *> in_hand_;           // full chunks not read to their end
  std::vector<const void *> order_;
  std::vector<chunk_t *> done_;
  std::vector<char> formatted_;  // the text of a packed entry
};

}  // namespace kvt1log

#endif
