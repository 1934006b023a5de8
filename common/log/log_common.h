/* Pieces shared by the WriteLog variants and the service log. Everything
 * here is inline: each deliverable links one variant, and the service log
 * is a library of its own. */
#ifndef KVT1_LOG_COMMON_H
#define KVT1_LOG_COMMON_H

#include "common/log/log_messages.h"

#include <ace/Thread.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

/* A formatted message keeps at most 4,094 characters. */
constexpr size_t kvt1_log_text_size = 4095;

/* "0x%08X %d [ %s ] - " and the caller's message, cut to 4,094 characters.
 * The prefix is formatted on its own, so a '%' in a function name cannot
 * turn into a conversion. */
inline void kvt1_log_format_traced(char *text, int level, const char *function, const char *format, va_list ap) {
  unsigned tid = static_cast<unsigned>(static_cast<uint64_t>(ACE_Thread::self()) & 0xFFFFFFFFu);
  int n = snprintf(text, kvt1_log_text_size, KVT1_TRACE_TEXT_PREFIX_FORMAT, tid, level, function ? function : "");
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) >= kvt1_log_text_size) return;
  text[n] = '\0';
  if (format) vsnprintf(text + n, kvt1_log_text_size - static_cast<size_t>(n), format, ap);
}

/* The caller's message alone, cut to size - 1 characters. */
inline void kvt1_log_format_plain(char *text, size_t size, const char *format, va_list ap) {
  text[0] = '\0';
  if (format) vsnprintf(text, size, format, ap);
}

/* The local time of queue times, for one writer thread: entries come in
 * runs of the same second, and localtime_r takes a process-wide lock. */
struct kvt1_log_local_time {
  time_t last = -1;
  struct tm tm {};
  const struct tm &of(time_t t) {
    if (t != last) {
      localtime_r(&t, &tm);
      last = t;
    }
    return tm;
  }
};

/* Opens a log file for appending; *bytes receives what it holds already,
 * which counts towards the size limit. nullptr with errno set on failure. */
inline FILE *kvt1_log_open_append(const char *path, int64_t *bytes) {
  FILE *f = fopen(path, "ae");
  if (!f) return nullptr;
  struct stat st;
  *bytes = fstat(fileno(f), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  return f;
}

/* One write per line, so lines of several threads never mix. */
inline void kvt1_log_print_line(FILE *stream, const char *text, size_t n) {
  std::string line(text, n);
  line.push_back('\n');
  fwrite(line.data(), 1, line.size(), stream);
  fflush(stream);
}

/* Moves the closed log file `current` to "<dir>/<stem>YYYYMMDDhhmmss.log"
 * (local time now). The name has a resolution of one second, so a second
 * rotation within the same second takes "<stem>YYYYMMDDhhmmss_<n>.log"
 * instead of replacing the first one. 0, or -1 with *err set; `rotated`
 * holds the name tried. */
inline int kvt1_log_rotate_file(const char *current, const char *dir, const char *stem, char *rotated,
                                size_t rotated_size, int *err) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int n;
    if (attempt == 0)
      n = snprintf(rotated, rotated_size, KVT1_LOG_ROTATED_FORMAT, dir, stem, tm.tm_year + 1900, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    else
      n = snprintf(rotated, rotated_size, KVT1_LOG_ROTATED_AGAIN_FORMAT, dir, stem, tm.tm_year + 1900, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, attempt);
    if (n < 0 || static_cast<size_t>(n) >= rotated_size) {
      *err = ENAMETOOLONG;
      return -1;
    }
    if (renameat2(AT_FDCWD, current, AT_FDCWD, rotated, RENAME_NOREPLACE) == 0) return 0;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) {
      *err = errno;
      return -1;
    }
    // A file system without RENAME_NOREPLACE: test, then rename.
    struct stat st;
    if (lstat(rotated, &st) == 0) continue;
    if (rename(current, rotated) == 0) return 0;
    *err = errno;
    return -1;
  }
  *err = EEXIST;
  return -1;
}

#endif
