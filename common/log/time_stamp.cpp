// The time-stamp text that the engines log around database reloads; the
// same in every WriteLog variant.
#include "common/log/trace_log.h"

#include "common/log/log_messages.h"

#include <sys/time.h>
#include <cstdio>
#include <cstring>
#include <ctime>

extern "C" int GetCurrentTimeMillis(const char *label, char *out) {
  if (!out) return 0;
  if (!label) label = "";
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t seconds = tv.tv_sec;
  struct tm tm;
  localtime_r(&seconds, &tm);
  // The caller provides 41 bytes plus the label's length.
  snprintf(out, 41 + strlen(label), KVT1_TIME_STAMP_FORMAT, label, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec));
  return 0;
}
