// The tools' console log: levels 0 to 2 on standard error, level 3 on
// standard output, nothing else; no state, no level filter.
#include "common/log/trace_log.h"

#include "common/log/log_common.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kHighestLevel = 3;

void emit(int level, const char *text, size_t n) {
  if (level < 0 || level > kHighestLevel) return;
  kvt1_log_print_line(level <= 2 ? stderr : stdout, text, n);
}

}  // namespace

extern "C" {

int WriteLog(int level, const char *, const char *format, ...) {
  if (level < 0 || level > kHighestLevel) return 0;
  char text[kvt1_log_text_size];
  va_list ap;
  va_start(ap, format);
  kvt1_log_format_plain(text, sizeof text, format, ap);
  va_end(ap);
  emit(level, text, strlen(text));
  return 0;
}

// The tools print levels 0 to 3 whatever the configuration says.
int trace_log_set_level(int) { return 0; }
int trace_log_get_level(void) { return kHighestLevel; }

}  // extern "C"

int trace_log_push(int level, std::string text) {
  emit(level, text.c_str(), strnlen(text.c_str(), kvt1_log_text_size - 1));
  return 0;
}
