// The service log: records of answered checks queued by the worker threads
// and written to <dir>/service.log by one writer thread, which writes a
// batch outside the lock so that checks can queue the next one meanwhile.
#include "common/service_log/service_log.h"

#include "common/log/log_common.h"
#include "common/log/trace_log.h"

#include <ace/Condition_Thread_Mutex.h>
#include <ace/Guard_T.h>
#include <ace/Thread.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int kBufferCount = 8;
constexpr size_t kHeldBound = 1000;
constexpr size_t kNameMax = 1024;
constexpr size_t kRecordMax = 4094;
constexpr size_t kCategoriesMax = 1023;

struct Entry {
  std::string text;
  time_t queued;
};

// Lives for the whole process, so a push racing with the end never meets a
// destroyed mutex.
struct ServiceState {
  std::atomic<int> enabled{0};  // logging switch
  int buffer_count = kBufferCount;
  std::atomic<int> change_request{0};
  int current = 0;
  ACE_thread_t thread_id{};
  ACE_hthread_t thread_handle{};
  bool thread_started = false;
  ACE_Thread_Mutex mutex;
  ACE_Condition_Thread_Mutex cond{mutex};
  std::vector<Entry> buffers[kBufferCount];
  // Owned by the writer thread (and by begin and end, when it does not run);
  // pushes only look at file_open.
  FILE *file = nullptr;
  std::atomic<bool> file_open{false};
  int64_t bytes = 0;
  // Guarded by the mutex.
  bool accepting = false;
  bool wake = false;
};

ServiceState &state() {
  static ServiceState *s = new ServiceState;
  return *s;
}

char g_service_log_path[8192];
std::atomic<int> g_service_log_max{0};
std::atomic<int> g_service_log_status{0};

void wake_writer_locked(ServiceState &s) {
  s.wake = true;
  s.cond.signal();
}

// file_open tells pushes whether the writer is to be woken. It stays set
// while a rotation swaps the file, so records queued meanwhile are not
// taken for records held before any file was open (and dropped).
void close_file(ServiceState &s, bool rotating = false) {
  if (!rotating) s.file_open = false;
  if (s.file) fclose(s.file);
  s.file = nullptr;
}

std::string path_copy(ServiceState &s) {
  ACE_Guard<ACE_Thread_Mutex> guard(s.mutex);
  return g_service_log_path;
}

void service_log_file_change(ServiceState &s) {
  const std::string dir = path_copy(s);
  char current[kNameMax];
  int n = snprintf(current, sizeof current, "%s/service.log", dir.c_str());
  if (n < 0 || static_cast<size_t>(n) >= sizeof current) {
    close_file(s);
    WriteLog(1, "service_log_file_change", "Failed open file [%s] , errno = %d , strerrno = %s", current,
             ENAMETOOLONG, strerror(ENAMETOOLONG));
    return;
  }
  if (s.file) {
    close_file(s, true);
    char rotated[kNameMax];
    int err = 0;
    if (kvt1_log_rotate_file(current, dir.c_str(), "service", rotated, sizeof rotated, &err) != 0) {
      WriteLog(1, "service_log_file_change", "Failed rename file [%s] -> [%s] , errno = %d , strerrno = %s",
               current, rotated, err, strerror(err));
    }
    WriteLog(3, "service_log_file_change", "Service Log file rotated.");
  }
  s.file = fopen(current, "ae");
  if (!s.file) {
    int err = errno;
    WriteLog(1, "service_log_file_change", "Failed open file [%s] , errno = %d , strerrno = %s", current, err,
             strerror(err));
    s.file_open = false;
    s.bytes = 0;
    return;
  }
  s.file_open = true;
  struct stat st;
  s.bytes = stat(current, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

void handle_change_request(ServiceState &s) {
  s.change_request = 0;
  s.bytes = 0;
  if (s.enabled)
    service_log_file_change(s);
  else
    close_file(s);
}

// Writes out one buffer that no push appends to any more.
void service_log_output(ServiceState &s, std::vector<Entry> &buffer) {
  if (s.change_request) handle_change_request(s);
  for (const Entry &e : buffer) {
    if (s.change_request) handle_change_request(s);
    if (!s.file) continue;
    struct tm tm;
    localtime_r(&e.queued, &tm);
    int n = fprintf(s.file, "%04d/%02d/%02d\t%02d:%02d:%02d\t%s\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                    tm.tm_hour, tm.tm_min, tm.tm_sec, e.text.c_str());
    if (n > 0) s.bytes += n;
    int64_t limit = static_cast<int64_t>(g_service_log_max.load()) * 1024;
    if (limit != 0 && s.bytes > limit) s.change_request = 1;
  }
  buffer.clear();
  if (buffer.capacity() > 4096) std::vector<Entry>().swap(buffer);
  if (s.file) fflush(s.file);
}

ACE_THR_FUNC_RETURN service_log_thread_func(void *) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  ServiceState &s = state();
  while (g_service_log_status == 1) {
    int i;
    {
      ACE_Guard<ACE_Thread_Mutex> guard(s.mutex);
      while (!s.wake && g_service_log_status == 1) s.cond.wait();
      s.wake = false;
      i = s.current;
      s.current = (i + 1) % kBufferCount;
    }
    service_log_output(s, s.buffers[i]);
  }
  // Stopped: nothing is pushed any more, so every buffer can be written.
  for (int n = 0; n < kBufferCount; ++n) {
    int i;
    {
      ACE_Guard<ACE_Thread_Mutex> guard(s.mutex);
      i = s.current;
      s.current = (i + 1) % kBufferCount;
    }
    service_log_output(s, s.buffers[i]);
  }
  return 0;
}

bool url_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

std::string service_log_url_field(const char *url) {
  if (!url) return std::string();
  const size_t len = strlen(url);
  // The authority: after "scheme://", or after a leading "//", or from the
  // start when the client sent no scheme; it ends at the first '/', '?' or '#'.
  size_t start = 0;
  const char *sep = strstr(url, "://");
  if (sep && sep > url) {
    bool scheme = true;
    for (const char *p = url; p < sep; ++p) scheme = scheme && url_scheme_char(*p);
    if (scheme) start = static_cast<size_t>(sep - url) + 3;
  } else if (len >= 2 && url[0] == '/' && url[1] == '/') {
    start = 2;
  }
  size_t end = start;
  while (end < len && url[end] != '/' && url[end] != '?' && url[end] != '#') ++end;
  size_t at = std::string::npos;
  for (size_t i = start; i < end; ++i)
    if (url[i] == '@') at = i;
  size_t pw_begin = std::string::npos;
  if (at != std::string::npos) {
    for (size_t i = start; i < at; ++i)
      if (url[i] == ':') {
        pw_begin = i + 1;
        break;
      }
    if (pw_begin == at) pw_begin = std::string::npos;  // empty password: nothing to hide
  }
  std::string out;
  out.reserve(len + 8);
  for (size_t i = 0; i < len; ++i) {
    if (pw_begin != std::string::npos && i == pw_begin) {
      out += "***";
      i = at - 1;
      continue;
    }
    char c = url[i];
    if (c == '\t')
      out += "%09";
    else if (c == '\n')
      out += "%0A";
    else if (c == '\r')
      out += "%0D";
    else
      out.push_back(c);
  }
  return out;
}

int service_log_begin(const char *) {
  WriteLog(3, "service_log_begin", "Start Service Log");
  ServiceState &s = state();
  ACE_Guard<ACE_Thread_Mutex> guard(s.mutex);
  if (s.thread_started) return 0;
  for (auto &b : s.buffers) std::vector<Entry>().swap(b);
  s.buffer_count = kBufferCount;
  s.change_request = 0;
  s.current = 0;
  s.file = nullptr;
  s.file_open = false;
  s.bytes = 0;
  s.wake = false;
  s.accepting = true;
  s.enabled = 1;
  g_service_log_status = 1;
  if (ACE_Thread::spawn(service_log_thread_func, nullptr, THR_NEW_LWP | THR_JOINABLE, &s.thread_id,
                        &s.thread_handle) == 0) {
    s.thread_started = true;
  } else {
    WriteLog(1, "service_log_begin", "Failed start service log thread , errno = %d , strerror = %s", errno,
             strerror(errno));
  }
  return 0;
}

int service_log_end(void) {
  ServiceState &s = state();
  bool joined;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(s.mutex);
    g_service_log_status = 0;
    s.accepting = false;
    wake_writer_locked(s);
    joined = s.thread_started;
  }
  if (joined) ACE_Thread::join(s.thread_handle);
  {
    ACE_Guard<ACE_Thread_Mutex> guard(s.mutex);
    s.thread_started = false;
    for (auto &b : s.buffers) std::vector<Entry>().swap(b);
    close_file(s);
  }
  WriteLog(3, "service_log_end", "Stop Service Log");
  return 0;
}

int service_log_set_path(const char *dir) {
  ServiceState &s = state();
  ACE_Guard<ACE_Thread_Mutex> guard(s.mutex);
  snprintf(g_service_log_path, sizeof g_service_log_path, "%s", dir ? dir : "");
  s.enabled = g_service_log_path[0] != '\0';
  s.change_request = 1;
  if (s.thread_started) wake_writer_locked(s);
  return 0;
}

int service_log_set_max(int kb) {
  g_service_log_max = kb;
  return 0;
}

int service_log_flush(void) {
  ServiceState &s = state();
  ACE_Guard<ACE_Thread_Mutex> guard(s.mutex);
  if (s.thread_started) wake_writer_locked(s);
  return 0;
}

int service_log_rotate(void) {
  ServiceState &s = state();
  s.change_request = 1;
  ACE_Guard<ACE_Thread_Mutex> guard(s.mutex);
  if (s.thread_started) wake_writer_locked(s);
  return 0;
}

int service_log_push(std::string text) {
  ServiceState &s = state();
  ACE_Guard<ACE_Thread_Mutex> guard(s.mutex);
  if (!s.accepting) return 0;
  std::vector<Entry> &b = s.buffers[s.current];
  const bool open = s.file_open;
  if (open || b.size() <= kHeldBound) b.push_back(Entry{std::move(text), time(nullptr)});
  if (open) wake_writer_locked(s);
  return 0;
}

int WriteServiceLog(const char *url, int result, int *categories, int count) {
  if (!state().enabled) return 0;
  std::string joined;
  if (count > 0 && categories) {
    for (int i = 0; i < count; ++i) {
      char number[16];
      int n = snprintf(number, sizeof number, i ? ":%d" : "%d", categories[i]);
      if (joined.size() + static_cast<size_t>(n) > kCategoriesMax) break;
      joined.append(number, static_cast<size_t>(n));
    }
  }
  std::string record = std::to_string(result) + '\t' + std::to_string(count) + '\t' + joined + '\t' +
                       service_log_url_field(url);
  if (record.size() > kRecordMax) record.resize(kRecordMax);
  return service_log_push(std::move(record));
}
