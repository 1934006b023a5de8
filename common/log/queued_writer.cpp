// The queued log writer: see queued_writer.h.
#include "common/log/queued_writer.h"

#include <ace/Guard_T.h>

#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <utility>

namespace kvt1log {

namespace {

using Guard = ACE_Guard<ACE_Thread_Mutex>;

// A buffer that grew past this many entries during a burst gives its
// memory back once written.
constexpr size_t kKeptCapacity = 4096;
// Spare entries kept for the next round: at most this many per buffer, with
// texts of at most this capacity.
constexpr size_t kKeptEntries = 1024;
constexpr size_t kKeptTextBytes = 512;

// How long the writer gathers lines after writing some.
constexpr useconds_t kLingerMicros = 1000;

bool is_std_stream(FILE *f) { return f == stdout || f == stderr; }

}  // namespace

int DatedLineSink::write_entry(FILE *file, const QueuedEntry &e) {
  const struct tm &tm = clock_.of(e.queued);
  return fprintf(file, KVT1_LOG_DATED_LINE_FORMAT, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                 tm.tm_sec, e.text.c_str());
}

QueuedWriter::QueuedWriter(QueuedSink &sink) : sink_(sink) {}

int QueuedWriter::begin() {
  {
    Guard guard(mutex_);
    if (thread_started_) return 0;
    for (auto &b : buffers_) std::vector<QueuedEntry>().swap(b);
    for (size_t &u : used_) u = 0;
    current_ = 0;
    pending_bytes_ = 0;
    wake_ = false;
    sleeping_ = false;
    stopping_ = false;
    accepting_ = true;
  }
  change_request_ = 0;
  bytes_ = 0;
  lines_ = 0;
  waits_ = 0;
  file_ = nullptr;
  file_open_ = false;
  enabled_ = 1;
  if (ACE_Thread::spawn(thread_main, this, THR_NEW_LWP | THR_JOINABLE, &thread_id_, &thread_handle_) != 0) {
    int err = errno;
    Guard guard(mutex_);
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
  bool wake;
  {
    Guard guard(mutex_);
    stopping_ = true;
    accepting_ = false;
    wake = wake_locked();
    if (room_waiters_) room_.broadcast();  // they drop their entries
  }
  if (wake) signal();
  if (thread_started_) ACE_Thread::join(thread_handle_);
  thread_started_ = false;
  {
    Guard guard(mutex_);
    for (auto &b : buffers_) std::vector<QueuedEntry>().swap(b);
    for (size_t &u : used_) u = 0;
  }
  close_file();
  running_.store(false, std::memory_order_release);
}

void QueuedWriter::set_path(const char *dir) {
  bool wake;
  {
    Guard guard(mutex_);
    dir_ = dir ? dir : "";
    enabled_ = dir_.empty() ? 0 : 1;
    ask_change();
    wake = wake_locked();
  }
  if (wake) signal();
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

void QueuedWriter::flush() {
  bool wake;
  {
    Guard guard(mutex_);
    wake = wake_locked();
  }
  if (wake) signal();
}

QueuedEntry *QueuedWriter::slot_locked(size_t cost, time_t now, bool *wake) {
  while (accepting_ && pending_bytes_ >= kPendingBytesMax && file_open_.load(std::memory_order_relaxed)) {
    if (wake_locked()) cond_.signal();
    ++room_waiters_;
    room_.wait();
    --room_waiters_;
  }
  if (!accepting_) return nullptr;
  std::vector<QueuedEntry> &b = buffers_[current_];
  size_t &used = used_[current_];
  const bool open = file_open_.load(std::memory_order_relaxed);
  if (open) *wake = wake_locked();
  if (!open && used > kHeldBound) return nullptr;
  if (used == b.size()) b.emplace_back();
  QueuedEntry *e = &b[used++];
  e->queued = now;
  pending_bytes_ += cost;
  return e;
}

void QueuedWriter::push(std::string text) {
  const time_t now = time(nullptr);
  bool wake = false;
  {
    Guard guard(mutex_);
    QueuedEntry *e = slot_locked(text.size() + sizeof(QueuedEntry), now, &wake);
    if (e != nullptr) e->text = std::move(text);
  }
  if (wake) signal();
}

void QueuedWriter::push(const char *text, size_t len) {
  const time_t now = time(nullptr);
  bool wake = false;
  {
    Guard guard(mutex_);
    QueuedEntry *e = slot_locked(len + sizeof(QueuedEntry), now, &wake);
    if (e != nullptr) e->text.assign(text, len);
  }
  if (wake) signal();
}

bool QueuedWriter::wake_locked() {
  wake_ = true;
  if (!sleeping_) return false;
  // One signal per sleep: pushes that follow only mark the work.
  sleeping_ = false;
  return true;
}

// Signalled after the mutex is released, so the woken writer does not at
// once block on the mutex the signalling caller still holds.
void QueuedWriter::signal() { cond_.signal(); }

ACE_THR_FUNC_RETURN QueuedWriter::thread_main(void *self) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  static_cast<QueuedWriter *>(self)->run();
  return 0;
}

void QueuedWriter::run() {
  bool opened = false;
  for (;;) {
    int i;
    {
      Guard guard(mutex_);
      // Entries queued while the first file was being opened did not wake
      // the writer: take them now.
      if (opened) wake_ = true;
      if (stopping_) break;
      waits_.fetch_add(1, std::memory_order_release);
      while (!wake_ && !stopping_) {
        sleeping_ = true;
        cond_.wait();
      }
      sleeping_ = false;
      const int gather = gather_us_.load(std::memory_order_relaxed);
      if (gather > 0 && !stopping_ && !change_request_) {
        guard.release();
        usleep(static_cast<useconds_t>(gather));
        guard.acquire();
      }
      wake_ = false;
      i = take_buffer_locked();
    }
    const bool had_entries = used_[i] > 0;
    opened = output(buffers_[i], used_[i]);
    used_[i] = 0;
    // While lines keep coming, gather them a moment instead of sleeping
    // on the condition: every push to a sleeping writer costs the caller a
    // wake-up, which under a steady stream is dearer than the line itself.
    if (had_entries) usleep(kLingerMicros);
  }
  // Stopped: nothing is pushed any more, so every buffer can be written.
  for (int n = 0; n < kBufferCount; ++n) {
    int i;
    {
      Guard guard(mutex_);
      i = take_buffer_locked();
    }
    output(buffers_[i], used_[i]);
    used_[i] = 0;
  }
}

int QueuedWriter::take_buffer_locked() {
  int i = current_;
  current_ = (i + 1) % kBufferCount;
  pending_bytes_ = 0;
  if (room_waiters_) room_.broadcast();
  return i;
}

// Pushes go to another buffer until this one is taken again, which the
// writer itself does after this returns: used and the entries are its own.
bool QueuedWriter::output(std::vector<QueuedEntry> &buffer, size_t used) {
  const bool was_open = file_ != nullptr;
  if (change_request_) change_file();
  const int64_t limit = static_cast<int64_t>(max_kb_.load(std::memory_order_relaxed)) * 1024;
  for (size_t k = 0; k < used; ++k) {
    const QueuedEntry &e = buffer[k];
    if (change_request_) change_file();
    if (!file_) continue;
    int n = sink_.write_entry(file_, e);
    if (n > 0) {
      bytes_.fetch_add(n, std::memory_order_relaxed);
      lines_.fetch_add(1, std::memory_order_relaxed);
    }
    // The entry that passes the limit still goes into the old file.
    if (sink_.limit_passed(bytes_, lines_, limit)) change_request_ = 1;
  }
  if (buffer.capacity() > kKeptCapacity) {
    std::vector<QueuedEntry>().swap(buffer);
  } else {
    if (buffer.size() > kKeptEntries) buffer.resize(kKeptEntries);
    for (QueuedEntry &e : buffer) {
      if (e.text.capacity() > kKeptTextBytes) std::string().swap(e.text);
    }
  }
  if (file_) fflush(file_);
  return !was_open && file_ != nullptr;
}

void QueuedWriter::change_file() {
  change_request_ = 0;
  const uint64_t asked = changes_asked_.load();
  bytes_ = 0;
  lines_ = 0;
  std::string dir;
  bool on;
  {
    Guard guard(mutex_);
    dir = dir_;
    on = enabled_ != 0;
  }
  const bool had_file = file_ != nullptr && !is_std_stream(file_);
  if (file_ && !is_std_stream(file_)) fclose(file_);
  file_ = nullptr;
  // file_open_ keeps its value until the change is done.
  if (!on || dir.empty()) {
    file_open_ = false;
  } else {
    QueuedSink::Opened o = sink_.change_file(dir, had_file);
    file_ = o.file;
    bytes_ = o.file ? o.bytes : 0;
    file_open_ = file_ != nullptr;
  }
  changes_done_ = asked;
}

void QueuedWriter::close_file() {
  file_open_ = false;
  if (file_ && !is_std_stream(file_)) fclose(file_);
  file_ = nullptr;
}

}  // namespace kvt1log
