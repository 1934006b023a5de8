// Placeholder until the trace log writer lands: drops every line.
#include "common/log/trace_log.h"

extern "C" {
int WriteLog(int, const char *, const char *, ...) { return 0; }
int WriteDump(void) { return 0; }
int WriteMemoryMap(void) { return 0; }
int trace_log_begin(const char *) { return 0; }
int trace_log_end(void) { return 0; }
int trace_log_set_path(const char *) { return 0; }
int trace_log_set_max(int) { return 0; }
int trace_log_set_level(int) { return 0; }
int trace_log_get_level(void) { return 3; }
int trace_log_flush(void) { return 0; }
int trace_log_rotate(void) { return 0; }
int GetCurrentTimeMillis(const char *, char *out) { out[0] = 0; return 0; }
}
int trace_log_push(int, std::string) { return 0; }
