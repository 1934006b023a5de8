/* Pieces shared by the WriteLog variants and the service log. Everything
 * here is inline: each deliverable links one variant, and the service log
 * is a library of its own. */
#ifndef KVT1_LOG_COMMON_H
#define KVT1_LOG_COMMON_H

#include "common/log/log_messages.h"

#include <ace/Thread.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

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

/* Logs record the URLs that clients ask about: a new log file is open to
 * its owner and group only. */
constexpr mode_t kvt1_log_file_mode = 0640;

/* Rotated files kept beside the current one of the trace and service logs
 * (the newest ones; older ones are removed at each rotation), so a log's
 * directory holds at most this many plus one times its size limit. */
constexpr int kvt1_log_rotated_kept = 10;

/* Opens a log file for appending; *bytes receives what it holds already,
 * which counts towards the size limit. A symbolic link at the name is not
 * followed: the open fails (ELOOP). nullptr with errno set on failure. */
inline FILE *kvt1_log_open_append(const char *path, int64_t *bytes) {
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, kvt1_log_file_mode);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, "a");
  if (!f) {
    int err = errno;
    close(fd);
    errno = err;
    return nullptr;
  }
  struct stat st;
  *bytes = fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  return f;
}

/* One write per line, so lines of several threads never mix. */
inline void kvt1_log_print_line(FILE *stream, const char *text, size_t n) {
  std::string line(text, n);
  line.push_back('\n');
  fwrite(line.data(), 1, line.size(), stream);
  fflush(stream);
}

/* Whether name is a file rotated with this stem ("<stem>YYYYMMDDhhmmss.log"
 * or "<stem>YYYYMMDDhhmmss_<n>.log"); its time stamp and n (0 for none),
 * which order the rotated files from oldest to newest. */
inline bool kvt1_log_rotated_name(const char *name, const char *stem, std::string *stamp, long *again) {
  const size_t stem_len = strlen(stem);
  if (strncmp(name, stem, stem_len) != 0) return false;
  const char *p = name + stem_len;
  if (strspn(p, "0123456789") != 14) return false;
  const char *q = p + 14;
  long n = 0;
  if (*q == '_') {
    size_t more = strspn(q + 1, "0123456789");
    if (more == 0 || more > 9) return false;
    n = strtol(q + 1, nullptr, 10);
    q += 1 + more;
  }
  if (strcmp(q, ".log") != 0) return false;
  stamp->assign(p, 14);
  *again = n;
  return true;
}

/* The n of the newest file rotated in the second `stamp`, or -1 when none
 * was: a rotation takes the next one, so that names keep their order when
 * older files of the same second have been removed. */
inline long kvt1_log_rotated_last(const char *dir, const char *stem, const std::string &stamp) {
  long last = -1;
  if (DIR *d = opendir(dir)) {
    while (struct dirent *e = readdir(d)) {
      std::string s;
      long n;
      if (kvt1_log_rotated_name(e->d_name, stem, &s, &n) && s == stamp && n > last) last = n;
    }
    closedir(d);
  }
  return last;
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
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
  const long first = kvt1_log_rotated_last(dir, stem, stamp) + 1;
  for (long attempt = first; attempt < first + 1000; ++attempt) {
    int n;
    if (attempt == 0)
      n = snprintf(rotated, rotated_size, KVT1_LOG_ROTATED_FORMAT, dir, stem, tm.tm_year + 1900, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    else
      n = snprintf(rotated, rotated_size, KVT1_LOG_ROTATED_AGAIN_FORMAT, dir, stem, tm.tm_year + 1900, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(attempt));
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

/* Removes the oldest of the files rotated by kvt1_log_rotate_file with
 * this stem until at most `keep` are left; keep <= 0 keeps them all. Other
 * names are never touched. The number removed, or -1 with *err set and
 * `failed` holding the name that could not be removed (the others are
 * still tried). */
inline int kvt1_log_prune_rotated(const char *dir, const char *stem, int keep, char *failed, size_t failed_size,
                                  int *err) {
  if (keep <= 0) return 0;
  struct rotated_t_ {
    std::string stamp;
    long n;
    std::string name;
  };
  std::vector<rotated_t_> found;
  DIR *d = opendir(dir);
  if (!d) {
    *err = errno;
    snprintf(failed, failed_size, "%s", dir);
    return -1;
  }
  while (struct dirent *e = readdir(d)) {
    rotated_t_ r;
    if (kvt1_log_rotated_name(e->d_name, stem, &r.stamp, &r.n)) {
      r.name = e->d_name;
      found.push_back(std::move(r));
    }
  }
  closedir(d);
  if (found.size() <= static_cast<size_t>(keep)) return 0;
  std::sort(found.begin(), found.end(), [](const rotated_t_ &a, const rotated_t_ &b) {
    return a.stamp != b.stamp ? a.stamp < b.stamp : a.n < b.n;
  });
  int removed = 0, result = 0;
  for (size_t i = 0; i + static_cast<size_t>(keep) < found.size(); ++i) {
    std::string path = std::string(dir) + "/" + found[i].name;
    if (unlink(path.c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      *err = errno;
      snprintf(failed, failed_size, "%s", path.c_str());
      result = -1;
    }
  }
  return result == 0 ? removed : -1;
}

#endif
