/*
 * Keeps the first error logged on the thread that called start_report_begin during the current
 * step, so that start_report_print can write it to standard error beside the step's subject. Each
 * start_report_step replaces the subject and clears the reason. start_report_end stops the
 * collecting but leaves both strings, so the line can still be printed afterwards.
 */
#include "src/linux/kvt1d/start_report.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/kv_config.h"
#include "common/log/trace_log.h"
#include "src/linux/kvt1d/deamon_messages.h"

namespace {

// Written and read on the starting thread only; other threads' errors are
// not the start's.
pthread_t g_start_thread;
std::atomic<bool> g_listening{false};
std::string g_subject;
std::string g_reason;

void tap(int, const char *, const char *message) {
  if (!g_listening.load(std::memory_order_acquire) || !pthread_equal(pthread_self(), g_start_thread)) return;
  if (!g_reason.empty() || !message) return;
  g_reason = message;
  // Messages of the readers end in blanks or a line end: one line it is.
  size_t end = g_reason.find_last_not_of(" \t\r\n");
  // A message of blanks alone is erased whole, which leaves the reason empty for the next error to
  // fill.
  g_reason.erase(end == std::string::npos ? 0 : end + 1);
  for (char &c : g_reason)
    if (c == '\n' || c == '\r') c = ' ';
}

}  // namespace

void start_report_begin(void) {
  g_start_thread = pthread_self();
  g_subject.clear();
  g_reason.clear();
  // Stored with release order after the thread id, so a thread that sees true in tap also sees
  // g_start_thread set.
  g_listening.store(true, std::memory_order_release);
  trace_log_set_error_tap(tap);
}

void start_report_step(const char *subject) {
  g_subject = subject ? subject : "";
  g_reason.clear();
}

void start_report_step_conf_file(const char *conf_path, const char *name, bool sibling) {
  char path[KV_CONFIG_PATH_MAX];
  const char *conf = conf_path ? conf_path : "";
  int r = sibling ? kv_config_sibling_file_path(conf, name, path, sizeof path)
                  : kv_config_conf_file_path(conf, name, path, sizeof path);
  // When the path cannot be resolved, the subject falls back to the configuration path as given.
  start_report_step(r == 0 ? path : conf);
}

void start_report_end(void) {
  trace_log_set_error_tap(nullptr);
  g_listening.store(false, std::memory_order_release);
}

void start_report_print(void) {
  const char *reason = g_reason.empty() ? KVT1D_START_FAILED_UNKNOWN : g_reason.c_str();
  if (g_subject.empty())
    fprintf(stderr, KVT1D_START_FAILED_NO_SUBJECT, reason);
  else
    fprintf(stderr, KVT1D_START_FAILED, g_subject.c_str(), reason);
  fflush(stderr);
}
