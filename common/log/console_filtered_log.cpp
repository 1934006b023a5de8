// The client library's console log: a process-wide threshold (3 at start,
// set by each check session); levels 0 to 2 on standard error, 3 to 5 on
// standard output.
#include "common/log/trace_log.h"

#include "common/log/log_common.h"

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
  if (level < 0 || level > KVT1_TRACE_LEVEL_MAX || level > g_lib_trace_log_level) return;
  kvt1_log_print_line(level <= 2 ? stderr : stdout, text, n);
}

}  // namespace

extern "C" {

int WriteLog(int level, const char *, const char *format, ...) {
  if (level > g_lib_trace_log_level) return 0;
  char text[kTextSize];
  va_list ap;
  va_start(ap, format);
  kvt1_log_format_plain(text, sizeof text, format, ap);
  va_end(ap);
  emit(level, text, strlen(text));
  return 0;
}

int trace_log_set_level(int level) {
  g_lib_trace_log_level = level;
  return 0;
}
int trace_log_get_level(void) { return g_lib_trace_log_level; }

}  // extern "C"

int trace_log_push(int level, std::string text) {
  emit(level, text.data(), text.size() < kTextSize ? text.size() : kTextSize - 1);
  return 0;
}
