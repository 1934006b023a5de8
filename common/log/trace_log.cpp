// The trace file: WriteLog formats on the caller's thread and queues the
// line; one writer thread appends the queued lines to <dir>/<prefix>trace.log,
// rotates it by size or on command, and writes what is left when the log is
// stopped.
#include "common/log/trace_log.h"
#include "common/log/log_common.h"

#include <ace/Condition_Thread_Mutex.h>
#include <ace/Guard_T.h>
#include <ace/Thread.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kBufferCount = 8;
// While no file is open the current buffer holds at most this many + 1.
constexpr size_t kHeldBound = 1000;
constexpr size_t kNameMax = 1024;

struct Entry {
  std::string text;
  time_t queued;
};

// The writer state. Lives for the whole process (never destroyed), so a
// WriteLog racing with trace_log_end or with static destruction never
// touches a dead mutex.
struct TraceState {
  std::atomic<int> enabled{0};         // logging switch
  int buffer_count = kBufferCount;
  std::atomic<int> change_request{0};  // file change wanted before the next line
  int current = 0;                     // buffer that pushes append to
  ACE_thread_t thread_id{};
  ACE_hthread_t thread_handle{};
  bool thread_started = false;
  ACE_Thread_Mutex mutex;
  ACE_Condition_Thread_Mutex cond{mutex};
  std::vector<Entry> buffers[kBufferCount];
  FILE *file = nullptr;  // none, the trace file, or stderr after a failed open
  int64_t bytes = 0;     // bytes in the current file
  // Guarded by the mutex: pushes are taken only between begin and end, and
  // a wake request is never lost while the writer is busy.
  bool accepting = false;
  bool wake = false;
};

TraceState &state() {
  static TraceState *s = new TraceState;
  return *s;
}

char g_trace_log_path[8192];
char g_trace_log_prefix[128];
std::atomic<int> g_trace_log_max{0};
std::atomic<int> g_trace_log_status{0};
std::atomic<int64_t> g_trace_log_entry_count{0};
std::atomic<int> g_trace_log_level{3};

void wake_writer_locked(TraceState &s) {
  s.wake = true;
  s.cond.signal();
}

void close_file(TraceState &s) {
  if (s.file && s.file != stdout && s.file != stderr) fclose(s.file);
  s.file = nullptr;
}

void trace_log_file_change(TraceState &s) {
  char current[kNameMax];
  int n = snprintf(current, sizeof current, "%s/%strace.log", g_trace_log_path, g_trace_log_prefix);
  if (n < 0 || static_cast<size_t>(n) >= sizeof current) {
    close_file(s);
    fprintf(stderr, "Failed open file [%s] , errno = %d , strerror = %s", current, ENAMETOOLONG,
            strerror(ENAMETOOLONG));
    s.file = stderr;
    s.bytes = 0;
    return;
  }
  if (s.file && s.file != stdout && s.file != stderr) {
    close_file(s);
    // A missing current file (removed from outside) still leaves a
    // rotated file behind, as an empty one.
    int fd = open(current, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) close(fd);
    char stem[sizeof g_trace_log_prefix + 8];
    snprintf(stem, sizeof stem, "%strace", g_trace_log_prefix);
    char rotated[kNameMax];
    int err = 0;
    if (kvt1_log_rotate_file(current, g_trace_log_path, stem, rotated, sizeof rotated, &err) != 0) {
      fprintf(stderr, "Failed rename file [%s] -> [%s] , errno = %d , strerror = %s", current, rotated, err,
              strerror(err));
    }
  }
  s.file = fopen(current, "ae");
  if (!s.file) {
    int err = errno;
    fprintf(stderr, "Failed open file [%s] , errno = %d , strerror = %s", current, err, strerror(err));
    s.file = stderr;
  }
  struct stat st;
  s.bytes = (stat(current, &st) == 0 && s.file != stderr) ? static_cast<int64_t>(st.st_size) : 0;
}

void handle_change_request(TraceState &s) {
  s.change_request = 0;
  s.bytes = 0;
  if (s.enabled)
    trace_log_file_change(s);
  else
    close_file(s);
}

// Writes out one buffer; called with the mutex held.
void trace_log_output(TraceState &s, std::vector<Entry> &buffer) {
  if (s.change_request) handle_change_request(s);
  for (const Entry &e : buffer) {
    if (s.change_request) handle_change_request(s);
    if (!s.file) continue;
    struct tm tm;
    localtime_r(&e.queued, &tm);
    int n = fprintf(s.file, "%04d/%02d/%02d %02d:%02d:%02d %d %s\n", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(getpid()), e.text.c_str());
    if (n > 0) s.bytes += n;
    int64_t limit = static_cast<int64_t>(g_trace_log_max.load()) * 1024;
    if (limit != 0 && s.bytes > limit) s.change_request = 1;
  }
  buffer.clear();
  if (buffer.capacity() > 4096) std::vector<Entry>().swap(buffer);
  if (s.file) fflush(s.file);
}

ACE_THR_FUNC_RETURN trace_log_thread_func(void *) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  TraceState &s = state();
  while (g_trace_log_status == 1) {
    ACE_Guard<ACE_Thread_Mutex> guard(s.mutex);
    if (g_trace_log_status != 1) break;
    ++g_trace_log_entry_count;
    while (!s.wake && g_trace_log_status == 1) s.cond.wait();
    s.wake = false;
    int i = s.current;
    s.current = (i + 1) % kBufferCount;
    trace_log_output(s, s.buffers[i]);
  }
  ACE_Guard<ACE_Thread_Mutex> guard(s.mutex);
  for (int n = 0; n < kBufferCount; ++n) {
    int i = s.current;
    s.current = (i + 1) % kBufferCount;
    trace_log_output(s, s.buffers[i]);
  }
  return 0;
}

int begin_impl(const char *prefix) {
  TraceState &s = state();
  ACE_Guard<ACE_Thread_Mutex> guard(s.mutex);
  if (s.thread_started) return 0;  // already running
  for (auto &b : s.buffers) std::vector<Entry>().swap(b);
  s.buffer_count = kBufferCount;
  s.change_request = 0;
  s.current = 0;
  s.file = nullptr;
  s.bytes = 0;
  s.wake = false;
  s.accepting = true;
  s.enabled = 1;
  snprintf(g_trace_log_prefix, sizeof g_trace_log_prefix, "%s", prefix ? prefix : "");
  g_trace_log_entry_count = 0;
  g_trace_log_status = 1;
  if (ACE_Thread::spawn(trace_log_thread_func, nullptr, THR_NEW_LWP | THR_JOINABLE, &s.thread_id,
                        &s.thread_handle) == 0) {
    s.thread_started = true;
  } else {
    fprintf(stderr, "Failed start trace log thread , errno = %d , strerror = %s", errno, strerror(errno));
  }
  return 0;
}

}  // namespace

extern "C" {

int trace_log_begin(const char *) { return begin_impl(""); }

int trace_log_begin_and_wait(const char *prefix) {
  begin_impl(prefix);
  bool started;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(state().mutex);
    started = state().thread_started;
  }
  while (started && g_trace_log_entry_count == 0) usleep(10 * 1000);
  return 0;
}

int trace_log_end(void) {
  TraceState &s = state();
  bool joined;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(s.mutex);
    g_trace_log_status = 0;
    s.accepting = false;
    wake_writer_locked(s);
    joined = s.thread_started;
  }
  if (joined) ACE_Thread::join(s.thread_handle);
  ACE_Guard<ACE_Thread_Mutex> guard(s.mutex);
  s.thread_started = false;
  for (auto &b : s.buffers) std::vector<Entry>().swap(b);
  close_file(s);
  g_trace_log_level = 3;
  s.enabled = 0;
  return 0;
}

int trace_log_set_path(const char *dir) {
  TraceState &s = state();
  ACE_Guard<ACE_Thread_Mutex> guard(s.mutex);
  snprintf(g_trace_log_path, sizeof g_trace_log_path, "%s", dir ? dir : "");
  s.enabled = g_trace_log_path[0] != '\0';
  s.change_request = 1;
  if (s.thread_started) wake_writer_locked(s);
  return 0;
}

int trace_log_set_max(int kb) {
  g_trace_log_max = kb;
  return 0;
}

int trace_log_set_level(int level) {
  if (level < -1 || level > 5) return -1;
  g_trace_log_level = level;
  return 0;
}

int trace_log_get_level(void) { return g_trace_log_level; }

int trace_log_flush(void) {
  TraceState &s = state();
  ACE_Guard<ACE_Thread_Mutex> guard(s.mutex);
  if (s.thread_started) wake_writer_locked(s);
  return 0;
}

int trace_log_rotate(void) {
  TraceState &s = state();
  s.change_request = 1;
  ACE_Guard<ACE_Thread_Mutex> guard(s.mutex);
  if (s.thread_started) wake_writer_locked(s);
  return 0;
}

int WriteLog(int level, const char *function, const char *format, ...) {
  if (level > g_trace_log_level || !state().enabled) return 0;
  char text[kvt1_log_text_size];
  va_list ap;
  va_start(ap, format);
  kvt1_log_format_traced(text, level, function, format, ap);
  va_end(ap);
  trace_log_push(level, std::string(text));
  return 0;
}

int WriteDump(void) { return 0; }
int WriteMemoryMap(void) { return 0; }

}  // extern "C"

int trace_log_push(int, std::string text) {
  TraceState &s = state();
  ACE_Guard<ACE_Thread_Mutex> guard(s.mutex);
  if (!s.accepting) return 0;
  std::vector<Entry> &b = s.buffers[s.current];
  // Until a file is open nothing wakes the writer, so the held lines are
  // bounded; once one is open every push wakes it.
  if (s.file || b.size() <= kHeldBound) b.push_back(Entry{std::move(text), time(nullptr)});
  if (s.file) wake_writer_locked(s);
  return 0;
}
