/* A log file fed through a queue: callers append timed texts under a mutex
 * and return, one writer thread takes the filled buffer out of the ring and
 * writes it without holding the mutex, so a caller never waits for the disk
 * and only contends with other callers for the time of one append.
 *
 * The writer is shared by the trace log, the service log and the telemetry
 * log; what differs between them (file names, what a file change does with
 * the old file, the line format, the rotation rule) is a QueuedSink.
 *
 * Rules every user keeps:
 *   - an instance lives for the whole process (allocate it and never delete
 *     it), so a push racing with end() or with static destruction never
 *     meets a destroyed mutex;
 *   - begin() and end() are called from one thread at a time;
 *   - a sink never pushes into its own writer (it may wait for itself). */
#ifndef KVT1_QUEUED_WRITER_H
#define KVT1_QUEUED_WRITER_H

#include <ace/Condition_Thread_Mutex.h>
#include <ace/Thread.h>
#include <ace/Thread_Mutex.h>

#include "common/log/log_common.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace kvt1log {

struct QueuedEntry {
  std::string text;
  time_t queued;  // seconds, when the caller queued it
};

/* The file handling of one log. Every call runs on the writer thread (or,
 * after the writer has stopped, on the thread that ends the log), without
 * the queue's mutex held, so a sink may log through WriteLog. */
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
  kvt1_log_local_time clock_;
};

class QueuedWriter {
 public:
  static constexpr int kBufferCount = 8;
  /* While no file is open a buffer holds at most this many entries + 1;
   * nothing wakes the writer then, so held entries are bounded. */
  static constexpr size_t kHeldBound = 1000;
  /* With a file open, a push waits while the buffer being filled holds this
   * many bytes: when callers outrun the disk they are slowed to its pace
   * instead of queueing without end, and nothing is dropped. */
  static constexpr size_t kPendingBytesMax = 4u << 20;

  explicit QueuedWriter(QueuedSink &sink);
  QueuedWriter(const QueuedWriter &) = delete;
  QueuedWriter &operator=(const QueuedWriter &) = delete;

  /* Clears the state and starts the writer thread; 0, also when it is
   * running already. -1 with errno set when the thread cannot start (the
   * log then takes nothing). */
  int begin();
  /* Returns once the writer thread waits for work, so that the first push
   * finds it waiting rather than starting (at once when it is not running). */
  void wait_ready() const;
  /* Stops taking entries, lets the writer write every buffer, joins it,
   * drops what is left and closes the file. */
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
  /* Wakes the writer, which writes the current buffer. */
  void flush();
  /* How long (microseconds, 0: not at all) the woken writer lets a burst
   * gather before it takes the buffer; pushes meanwhile do not signal it,
   * so a caller seldom pays for waking a sleeping thread. File changes and
   * end are not held back. */
  void set_gather_us(int us) { gather_us_.store(us > 0 ? us : 0, std::memory_order_relaxed); }

  /* The logging switch: on after begin, then as the last path set; off
   * after end. Pushes made while it is off still queue (callers test it
   * first, so nothing is formatted for nothing). */
  bool enabled() const { return enabled_.load(std::memory_order_relaxed) != 0; }
  void switch_off() { enabled_ = 0; }

  /* Queues one text with the time now; dropped when the log is not taking
   * entries, or when no file is open and the buffer holds its bound. Waits
   * only while the writer is kPendingBytesMax behind. */
  void push(std::string text);
  /* The same for a text that the writer copies into an entry it keeps from
   * an earlier round, so that a steady stream of pushes allocates nothing. */
  void push(const char *text, size_t len);

  /* How many times the writer began to wait for work. */
  int64_t waits() const { return waits_.load(std::memory_order_acquire); }
  /* Bytes and entries in the current file since it was opened (bytes
   * include what it held then). */
  int64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  int64_t lines() const { return lines_.load(std::memory_order_relaxed); }

 private:
  static ACE_THR_FUNC_RETURN thread_main(void *self);
  void run();
  // Wakes the writer; returns whether it must be signalled (after unlocking).
  bool wake_locked();
  void signal();
  // Moves pushes on to the next buffer; the index of the one to write.
  int take_buffer_locked();
  // Writes one buffer that no push appends to; true when it opened a file
  // that was not open before.
  bool output(std::vector<QueuedEntry> &buffer, size_t used);
  // The entry a push fills (the text still to be set), or nullptr when it
  // is dropped; *wake tells whether the writer must be signalled.
  QueuedEntry *slot_locked(size_t cost, time_t now, bool *wake);
  void change_file();
  void close_file();
  // Counts a file-change request and raises the flag the writer looks at.
  void ask_change();

  QueuedSink &sink_;
  std::atomic<int> enabled_{0};
  std::atomic<int> change_request_{0};
  std::atomic<int> max_kb_{0};
  std::atomic<int> gather_us_{0};
  std::atomic<bool> running_{false};
  std::atomic<int64_t> waits_{0};
  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> lines_{0};
  std::atomic<uint64_t> changes_asked_{0};
  std::atomic<uint64_t> changes_done_{0};
  // Whether pushes wake the writer. It stays set while a rotation swaps the
  // file, so entries queued meanwhile are not taken for entries held before
  // any file was open (and bounded).
  std::atomic<bool> file_open_{false};

  ACE_thread_t thread_id_{};
  ACE_hthread_t thread_handle_{};
  bool thread_started_ = false;  // begin and end only

  // Guarded by mutex_.
  ACE_Thread_Mutex mutex_;
  ACE_Condition_Thread_Mutex cond_{mutex_};  // the writer waits for work
  ACE_Condition_Thread_Mutex room_{mutex_};  // pushes wait for the writer
  size_t pending_bytes_ = 0;                 // in the buffer pushes append to
  int room_waiters_ = 0;
  // A buffer's first used_ entries are queued; those past them are spare
  // entries of earlier rounds whose texts keep their memory.
  std::vector<QueuedEntry> buffers_[kBufferCount];
  size_t used_[kBufferCount] = {};
  int current_ = 0;  // the buffer pushes append to
  bool accepting_ = false;
  bool stopping_ = false;
  bool wake_ = false;      // work is waiting, whether or not the writer sleeps
  bool sleeping_ = false;  // the writer waits on cond_ and has not been signalled
  std::string dir_;

  // The writer's own (or end's, once the writer has stopped).
  FILE *file_ = nullptr;
};

}  // namespace kvt1log

#endif
