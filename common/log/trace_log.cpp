// The trace file: WriteLog formats on the caller's thread and queues the
// line; the queued writer's thread appends the queued lines to
// <dir>/<prefix>trace.log, rotates it by size or on command, and writes
// what is left when the log is stopped.
#include "common/log/trace_log.h"

#include "common/log/log_common.h"
#include "common/log/log_messages.h"
#include "common/log/queued_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr size_t kNameMax = 1024;
constexpr int kDefaultLevel = 3;

// The trace log reports its own failures on standard error and writes
// there when its file cannot be opened: it cannot log through itself.
class TraceSink : public kvt1log::QueuedSink {
 public:
  // Set by begin while no writer runs, read by the writer.
  char prefix[128] = "";
  std::atomic<int> kept{kvt1_log_rotated_kept};

  Opened change_file(const std::string &dir, bool had_file) override {
    char current[kNameMax];
    int n = snprintf(current, sizeof current, KVT1_TRACE_FILE_FORMAT, dir.c_str(), prefix);
    if (n < 0 || static_cast<size_t>(n) >= sizeof current) {
      fprintf(stderr, KVT1_TRACE_MSG_OPEN_FAILED, current, ENAMETOOLONG, strerror(ENAMETOOLONG));
      return Opened{stderr, 0};
    }
    if (had_file) {
      // A missing current file (removed from outside) still leaves a
      // rotated file behind, as an empty one.
      int fd = open(current, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, kvt1_log_file_mode);
      if (fd >= 0) close(fd);
      char stem[sizeof prefix + 8];
      snprintf(stem, sizeof stem, KVT1_TRACE_ROTATED_STEM_FORMAT, prefix);
      char rotated[kNameMax];
      int err = 0;
      if (kvt1_log_rotate_file(current, dir.c_str(), stem, rotated, sizeof rotated, &err) != 0)
        fprintf(stderr, KVT1_TRACE_MSG_RENAME_FAILED, current, rotated, err, strerror(err));
      else if (kvt1_log_prune_rotated(dir.c_str(), stem, kept.load(), rotated, sizeof rotated, &err) < 0)
        fprintf(stderr, KVT1_TRACE_MSG_REMOVE_FAILED, rotated, err, strerror(err));
    }
    int64_t bytes = 0;
    FILE *f = kvt1_log_open_append(current, &bytes);
    if (!f) {
      int err = errno;
      fprintf(stderr, KVT1_TRACE_MSG_OPEN_FAILED, current, err, strerror(err));
      last_words_live.store(false);
      return Opened{stderr, 0};
    }
    keep_last_words(fileno(f));
    return Opened{f, bytes};
  }

  // A second descriptor of the current file at one number for the whole
  // process, so that a dying process's last line can reach the file with
  // write(2) alone, however the file was rotated meanwhile.
  std::atomic<int> last_words_fd{-1};
  std::atomic<bool> last_words_live{false};

  void keep_last_words(int fd) {
    int kept = last_words_fd.load();
    if (kept < 0) {
      kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
      last_words_fd.store(kept);
    } else if (dup3(fd, kept, O_CLOEXEC) < 0) {
      kept = -1;
    }
    last_words_live.store(kept >= 0);
  }

  int write_entry(FILE *file, const kvt1log::QueuedEntry &e) override {
    const struct tm &tm = clock_.of(e.queued);
    return fprintf(file, KVT1_TRACE_LINE_FORMAT, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                   tm.tm_sec, static_cast<int>(getpid()), e.text);
  }

 private:
  kvt1_log_local_time clock_;
};

TraceSink &sink() {
  static TraceSink *s = new TraceSink;
  return *s;
}

// Never destroyed: see queued_writer.h.
kvt1log::QueuedWriter &writer() {
  static kvt1log::QueuedWriter *w = new kvt1log::QueuedWriter(sink());
  return *w;
}

std::atomic<int> g_trace_log_level{kDefaultLevel};
std::atomic<trace_log_error_tap_t> g_error_tap{nullptr};

int begin_impl(const char *prefix) {
  kvt1log::QueuedWriter &w = writer();
  if (w.running()) return 0;
  snprintf(sink().prefix, sizeof sink().prefix, "%s", prefix ? prefix : "");
  if (w.begin() != 0) {
    int err = errno;
    fprintf(stderr, KVT1_TRACE_MSG_THREAD_FAILED, err, strerror(err));
  }
  return 0;
}

}  // namespace

extern "C" {

int trace_log_begin(const char *) { return begin_impl(""); }

int trace_log_begin_and_wait(const char *prefix) {
  begin_impl(prefix);
  writer().wait_ready();
  return 0;
}

int trace_log_end(void) {
  writer().end();
  g_trace_log_level = kDefaultLevel;
  writer().switch_off();
  return 0;
}

int trace_log_set_path(const char *dir) {
  writer().set_path(dir);
  return 0;
}

int trace_log_set_max(int kb) { return writer().set_max_kb(kb); }

int trace_log_set_level(int level) {
  if (level < KVT1_TRACE_LEVEL_MIN || level > KVT1_TRACE_LEVEL_MAX) return -1;
  g_trace_log_level = level;
  return 0;
}

int trace_log_get_level(void) { return g_trace_log_level; }

int trace_log_flush(void) {
  writer().flush();
  return 0;
}

int trace_log_rotate(void) {
  writer().rotate();
  return 0;
}

int trace_log_last_words_fd(void) { return sink().last_words_live.load() ? sink().last_words_fd.load() : -1; }

int trace_log_set_rotated_kept(int files) {
  sink().kept = files;
  return 0;
}

void trace_log_set_error_tap(trace_log_error_tap_t tap) { g_error_tap.store(tap, std::memory_order_release); }

int WriteLog(int level, const char *function, const char *format, ...) {
  if (level <= 1) {
    if (trace_log_error_tap_t tap = g_error_tap.load(std::memory_order_acquire)) {
      char message[kvt1_log_text_size];
      va_list ap;
      va_start(ap, format);
      kvt1_log_format_plain(message, sizeof message, format, ap);
      va_end(ap);
      tap(level, function ? function : "", message);
    }
  }
  if (level > g_trace_log_level.load(std::memory_order_relaxed) || !writer().enabled()) return 0;
  char text[kvt1_log_text_size];
  va_list ap;
  va_start(ap, format);
  kvt1_log_format_traced(text, level, function, format, ap);
  va_end(ap);
  writer().push(text, strlen(text));
  return 0;
}

int WriteDump(void) { return 0; }
int WriteMemoryMap(void) { return 0; }

}  // extern "C"

int trace_log_push(int, std::string text) {
  writer().push(text);
  return 0;
}
