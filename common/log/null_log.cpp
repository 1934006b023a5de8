// The no-op log of the content library's shared code: every call does
// nothing and answers 0.
#include "common/log/trace_log.h"

#include <string>

extern "C" {

int WriteLog(int, const char *, const char *, ...) { return 0; }
int WriteDump(void) { return 0; }
int WriteMemoryMap(void) { return 0; }
int trace_log_begin(const char *) { return 0; }
int trace_log_begin_and_wait(const char *) { return 0; }
int trace_log_end(void) { return 0; }
int trace_log_set_path(const char *) { return 0; }
int trace_log_set_max(int) { return 0; }
int trace_log_set_level(int) { return 0; }
int trace_log_get_level(void) { return -1; }
int trace_log_flush(void) { return 0; }
int trace_log_rotate(void) { return 0; }

}  // extern "C"

int trace_log_push(int, std::string) { return 0; }
