// The client library's console log: a process-wide threshold (3 at start,
// set by each check session); levels 0 to 2 on standard error, 3 to 5 on
// standard output.
#include "common/log/trace_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A message keeps at most 4,095 characters.
constexpr size_t kTextSize = 4096;

std::atomic<int> g_lib_trace_log_level{3};

void emit(int level, const char *text, size_t n) {
  if (level < 0 || level > 5 || level > g_lib_trace_log_level) return;
  std::string line(text, n);
  line.push_back('\n');
  FILE *stream = level <= 2 ? stderr : stdout;
  fwrite(line.data(), 1, line.size(), stream);
  fflush(stream);
}

}  // namespace

extern "C" {

int WriteLog(int level, const char *, const char *format, ...) {
  if (level > g_lib_trace_log_level) return 0;
  char text[kTextSize];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format ? format : "", ap);
  va_end(ap);
  emit(level, text, strlen(text));
  return 0;
}

int WriteDump(void) { return 0; }
int WriteMemoryMap(void) { return 0; }
int trace_log_begin(const char *) { return 0; }
int trace_log_begin_and_wait(const char *) { return 0; }
int trace_log_end(void) { return 0; }
int trace_log_set_path(const char *) { return 0; }
int trace_log_set_max(int) { return 0; }
int trace_log_set_level(int level) {
  g_lib_trace_log_level = level;
  return 0;
}
int trace_log_get_level(void) { return g_lib_trace_log_level; }
int trace_log_flush(void) { return 0; }
int trace_log_rotate(void) { return 0; }

}  // extern "C"

int trace_log_push(int level, std::string text) {
  emit(level, text.data(), text.size() < kTextSize ? text.size() : kTextSize - 1);
  return 0;
}
