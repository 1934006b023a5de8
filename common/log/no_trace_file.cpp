// The trace-file calls of the WriteLog variants that keep no trace file
// (console, console with a level filter, no-op): each does nothing and
// answers 0. The level calls stay with each variant.
#include "common/log/trace_log.h"

extern "C" {

int WriteDump(void) { return 0; }
int WriteMemoryMap(void) { return 0; }
int trace_log_begin(const char *) { return 0; }
int trace_log_begin_and_wait(const char *) { return 0; }
int trace_log_end(void) { return 0; }
int trace_log_set_path(const char *) { return 0; }
int trace_log_set_max(int) { return 0; }
int trace_log_flush(void) { return 0; }
int trace_log_rotate(void) { return 0; }

}  // extern "C"
