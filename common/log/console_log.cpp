// The tools' console log: levels 0 to 2 on standard error, level 3 on
// standard output, nothing else; no state, no level filter.
#include "common/log/trace_log.h"
#include "common/log/log_common.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// One write per line, so lines of several threads never mix.
void print_line(FILE *stream, const char *text) {
  size_t n = strlen(text);
  std::string line(text, n);
  line.push_back('\n');
  fwrite(line.data(), 1, line.size(), stream);
  fflush(stream);
}

void emit(int level, const char *text) {
  if (level < 0 || level > 3) return;
  print_line(level <= 2 ? stderr : stdout, text);
}

}  // namespace

extern "C" {

int WriteLog(int level, const char *, const char *format, ...) {
  if (level < 0 || level > 3) return 0;
  char text[kvt1_log_text_size];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format ? format : "", ap);
  va_end(ap);
  emit(level, text);
  return 0;
}

int WriteDump(void) { return 0; }
int WriteMemoryMap(void) { return 0; }
int trace_log_begin(const char *) { return 0; }
int trace_log_begin_and_wait(const char *) { return 0; }
int trace_log_end(void) { return 0; }
int trace_log_set_path(const char *) { return 0; }
int trace_log_set_max(int) { return 0; }
// The tools print levels 0 to 3 whatever the configuration says.
int trace_log_set_level(int) { return 0; }
int trace_log_get_level(void) { return 3; }
int trace_log_flush(void) { return 0; }
int trace_log_rotate(void) { return 0; }

}  // extern "C"

int trace_log_push(int level, std::string text) {
  if (text.size() >= kvt1_log_text_size) text.resize(kvt1_log_text_size - 1);
  emit(level, text.c_str());
  return 0;
}
