/* The trace log: every module logs through WriteLog. Several
 * implementations of the same symbols exist (trace file with a writer
 * thread, console, console with a level filter, no-op); each deliverable
 * links exactly one of them. */
#ifndef KVT1_TRACE_LOG_H
#define KVT1_TRACE_LOG_H

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

/* Levels: 0 fatal, 1 error, 2 warning, 3 information, 4 trace. The level
 * set may run from -1 (nothing is written) to 5. */
#define KVT1_TRACE_LEVEL_MIN (-1)
#define KVT1_TRACE_LEVEL_MAX 5

int WriteLog(int level, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
int WriteDump(void);
int WriteMemoryMap(void);

int trace_log_begin(const char *prefix);
/* The embedded library's begin: keeps prefix (at most 127 characters) in
 * front of the file names and returns once the writer thread waits. */
int trace_log_begin_and_wait(const char *prefix);
int trace_log_end(void);
int trace_log_set_path(const char *dir);
/* The size limit in KB (0: rotate on command only). 0, or -1 for a value
 * below 0, which keeps the previous limit. */
int trace_log_set_max(int kb);
/* 0, or -1 for a level outside KVT1_TRACE_LEVEL_MIN..MAX (level kept). */
int trace_log_set_level(int level);
int trace_log_get_level(void);
int trace_log_flush(void);
int trace_log_rotate(void);
/* How many rotated trace files are kept (kvt1_log_rotated_kept unless
 * set; 0 keeps every one). */
int trace_log_set_rotated_kept(int files);
int GetCurrentTimeMillis(const char *label, char *out);
/* A descriptor of the current trace file that a signal handler may write a
 * last line to (write(2), opened for appending), or -1 while there is no
 * file. Async-signal-safe. */
int trace_log_last_words_fd(void);

/* Receives every message of level 0 or 1 (the caller's text alone, cut to
 * 4,094 characters) on the logging thread, whatever the level and the
 * path set, so that a host can tell what failed where no trace file is
 * open yet. One tap at a time; null removes it. */
typedef void (*trace_log_error_tap_t)(int level, const char *function, const char *message);
void trace_log_set_error_tap(trace_log_error_tap_t tap);

#ifdef __cplusplus
}
int trace_log_push(int level, std::string text);
#endif

#endif
