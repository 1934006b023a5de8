/* The content library's own trace log: one line per WriteLog call,
 * appended to the file named by UC_TRACE_LOG_FILE. It implements the same
 * WriteLog symbol as the other log variants, so the shared code linked
 * into the content library logs into this file as well. */
#ifndef KVT1_CONTENT_TRACE_LOG_H
#define KVT1_CONTENT_TRACE_LOG_H

#include <atomic>

extern "C" {
/* Always 0. Lines above the level are dropped; with no file set, or a
 * file that cannot be opened, the line is lost silently. */
int WriteLog(int level, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
/* Names the trace file and switches the content trace on; 0. */
int trace_log_set_path(const char *path);
/* No range check: a negative level writes nothing. Returns the level. */
int trace_log_set_level(int level);
int trace_log_get_level(void);
}

/* The content trace switch: set by trace_log_set_path, never cleared.
 * Call sites test it before building a WriteLog call. */
extern std::atomic<bool> uc_debug_enabled_;

/* Applies UC_TRACE_LOG_FILE and UC_TRACE_LOG_LEVEL, read together under
 * one lock so that concurrent calls never see half of a change. Each
 * public call of the content library runs this first. */
void kvtext_trace_from_environment();

/* The tracer handed through the categoriser's operations. The library
 * always makes it switched off, so debug() writes nothing. */
#include <string>
struct UcDebug {
  std::string name;
  bool enabled = false;
  long number = 0;
  void debug(std::string label, std::string text);
};

#endif
