// The no-op log of the content library's shared code: every call does
// nothing and answers 0 (the level reads as -1, nothing is written).
#include "common/log/trace_log.h"

#include <string>

extern "C" {

int WriteLog(int, const char *, const char *, ...) { return 0; }
int trace_log_set_level(int) { return 0; }
int trace_log_get_level(void) { return KVT1_TRACE_LEVEL_MIN; }

}  // extern "C"

int trace_log_push(int, std::string) { return 0; }
