// The content trace log. The file is opened once per path (not per line),
// with O_NOFOLLOW so a planted link cannot redirect the trace, and mode
// 0600 because traces may carry page text.
#include "content/kvtext/trace_log.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

std::atomic<bool> uc_debug_enabled_{false};

namespace {

// A formatted text keeps at most 4,094 characters.
constexpr size_t kTextSize = 4095;

std::atomic<int> g_trace_log_level{3};

// Path and descriptor change together; writers hold the lock only to
// write the finished line, so a path change never tears a line.
std::mutex &file_lock() {
  static std::mutex m;
  return m;
}
std::string g_trace_log_file;  // guarded by file_lock()
int g_trace_fd = -1;           // guarded by file_lock(); -1 until opened

// Opens the current path when it is not open yet. Called under file_lock().
int current_fd() {
  if (g_trace_fd >= 0 || g_trace_log_file.empty()) return g_trace_fd;
  g_trace_fd = ::open(g_trace_log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  return g_trace_fd;
}

std::mutex &environment_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

extern "C" {

int WriteLog(int level, const char *function, const char *format, ...) {
  if (level > g_trace_log_level.load(std::memory_order_relaxed)) return 0;
  // The prefix is formatted on its own: a '%' in the function name must
  // not become a conversion of the caller's arguments.
  char text[kTextSize];
  int n = snprintf(text, sizeof text, "0x%08X %d [ %s ] - ", 0u, level, function ? function : "");
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) < sizeof text && format) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(text + n, sizeof text - static_cast<size_t>(n), format, ap);
    va_end(ap);
  }
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char line[kTextSize + 64];
  int len = snprintf(line, sizeof line, "%04d/%02d/%02d %02d:%02d:%02d %d %s\n", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(getpid()), text);
  if (len <= 0) return 0;
  if (static_cast<size_t>(len) >= sizeof line) len = static_cast<int>(sizeof line - 1);
  std::lock_guard<std::mutex> guard(file_lock());
  int fd = current_fd();
  if (fd < 0) return 0;
  // One write per line: O_APPEND keeps lines of several processes whole.
  ssize_t done = 0;
  while (done < len) {
    ssize_t w = ::write(fd, line + done, static_cast<size_t>(len - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += w;
  }
  return 0;
}

int trace_log_set_path(const char *path) {
  std::string p = path ? path : "";
  {
    std::lock_guard<std::mutex> guard(file_lock());
    if (p != g_trace_log_file || g_trace_fd < 0) {
      if (g_trace_fd >= 0) ::close(g_trace_fd);
      g_trace_fd = -1;
      g_trace_log_file = p;
    }
  }
  uc_debug_enabled_.store(true);
  return 0;
}

int trace_log_set_level(int level) {
  g_trace_log_level.store(level);
  return level;
}

int trace_log_get_level(void) { return g_trace_log_level.load(); }

}  // extern "C"

void kvtext_trace_from_environment() {
  std::lock_guard<std::mutex> guard(environment_lock());
  // Both values are copied before either is applied.
  const char *file = getenv("UC_TRACE_LOG_FILE");
  const char *level = getenv("UC_TRACE_LOG_LEVEL");
  std::string file_copy = file ? file : "";
  bool has_level = level != nullptr;
  int level_value = has_level ? atoi(level) : 0;
  if (file) trace_log_set_path(file_copy.c_str());
  if (has_level) trace_log_set_level(level_value);
}

void UcDebug::debug(std::string, std::string) {
  // The library never switches its tracer on.
}
