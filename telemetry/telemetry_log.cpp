// The telemetry log: state, writer-thread file work, upload copies,
// clean-up and the upload timer.
#include "telemetry/telemetry_log.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log/log_common.h"
#include "common/log/queued_writer.h"
#include "common/log/trace_log.h"
#include "database/cs_common.h"
#include "telemetry/telemetry_upload.h"

namespace {

// Each path is built in a buffer of this size; a longer one is unusable.
constexpr size_t kPathMax = 8192;
constexpr int64_t kSweepAgeSeconds = 2592000;  // 30 days
constexpr uint64_t kTickLimit = 60 * 24 * 24;
constexpr int64_t kInitialIntervalSeconds = 28800;

kvt1log::QueuedWriter &writer();

std::atomic<int> g_mode{TELEMETRY_MODE_DISABLE};
std::atomic<int> g_configured_mode{TELEMETRY_MODE_ALL};
std::atomic<int> g_run{0};
std::atomic<int> g_library_flag{0};
std::atomic<bool> g_is_library{false};
// Never destroyed: a program that exits without ending the log would
// otherwise abort in the destructor of a thread still running.
std::thread &uploader() {
  static std::thread *t = new std::thread;
  return *t;
}
std::mutex g_begin_mutex;  // begin and end

// Directory and suffix: written by the setters, read by the writer thread
// and the upload.
std::mutex g_names_mutex;
std::string g_dir;
std::string g_suffix;

std::atomic<int64_t> g_interval{kInitialIntervalSeconds};
std::atomic<int64_t> g_last_upload{static_cast<int64_t>(time(nullptr))};
uint64_t g_ticks = 0;  // the timer ticks from one thread only

struct names_t_ {
  std::string dir, suffix;
};
names_t_ names() {
  std::lock_guard<std::mutex> lock(g_names_mutex);
  return names_t_{g_dir, g_suffix};
}

// The log's files are regular files of its directory: anything else at
// their names (a planted link among them) is never taken for one, so it
// is neither moved into an upload copy nor read into an upload.
bool file_exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t file_size(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

void unlink_logged(const char *fn, const std::string &path, const char *format) {
  if (unlink(path.c_str()) != 0) {
    int e = errno;
    WriteLog(1, fn, format, path.c_str(), e, strerror(e));
  }
}

void rename_logged(const std::string &from, const std::string &to) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    WriteLog(1, "telemetry_log_file_change", "Failed rename file [%s] -> [%s] , errno = %d , strerrno = %s",
             from.c_str(), to.c_str(), e, strerror(e));
  }
}

// The log's own files only: a link planted at one of their names is
// neither read into an upload nor written through.
FILE *open_log_file(const std::string &path, int flags, const char *mode) {
  int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, kvt1_log_file_mode);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, mode);
  if (f == nullptr) close(fd);
  return f;
}

bool append_bytes(FILE *out, const std::string &path) {
  FILE *in = open_log_file(path, O_RDONLY, "rb");
  if (in == nullptr) return false;
  char buf[65536];
  bool ok = true;
  for (;;) {
    size_t n = fread(buf, 1, sizeof buf, in);
    if (n > 0 && fwrite(buf, 1, n, out) != n) ok = false;
    if (n < sizeof buf) {
      if (ferror(in)) ok = false;
      break;
    }
  }
  fclose(in);
  return ok;
}

// An upload copy that is still there was not sent: the current log joins
// it (written as a new file, then renamed), so an outage loses nothing.
// Past the size limit the older copy gives way, which keeps the directory
// within the log's own bound.
void move_current_to_copy(const std::string &current, const std::string &copy) {
  const char *fn = "telemetry_log_file_change";
  if (!file_exists(copy)) {
    rename_logged(current, copy);
    return;
  }
  const int64_t limit = static_cast<int64_t>(writer().max_kb()) * 1024;
  if (limit != 0 && file_size(copy) + file_size(current) > limit) {
    WriteLog(2, fn, "Unsent telemetry upload copy is over the size limit and is replaced. [file=%s]", copy.c_str());
    unlink_logged(fn, copy, "Failed to remove file [%s] , errno = %d , strerrno = %s");
    rename_logged(current, copy);
    return;
  }
  const std::string joined = copy + ".new";
  FILE *out = open_log_file(joined, O_WRONLY | O_CREAT | O_TRUNC, "wb");
  bool ok = out != nullptr && append_bytes(out, copy) && append_bytes(out, current);
  if (out != nullptr && fclose(out) != 0) ok = false;
  if (ok && rename(joined.c_str(), copy.c_str()) == 0) {
    unlink_logged(fn, current, "Failed to remove file [%s] , errno = %d , strerrno = %s");
    return;
  }
  int e = errno;
  unlink(joined.c_str());
  // The current log stays and is appended to again: nothing is lost.
  WriteLog(1, fn, "Failed append file [%s] -> [%s] , errno = %d , strerrno = %s", current.c_str(), copy.c_str(), e,
           strerror(e));
}

// The telemetry log's files: a file change turns the current log into the
// upload copy (or adds it to an unsent one) and, unless the mode is off,
// opens a fresh current log. Its faults go to the trace log, which has a
// writer of its own.
class TelemetrySink : public kvt1log::DatedLineSink {
 public:
  Opened change_file(const std::string &dir, bool) override {
    const char *fn = "telemetry_log_file_change";
    const std::string suffix = names().suffix;
    const std::string current = dir + "/telemetry.log" + suffix;
    const std::string copy = dir + "/telemetry.log.tmp" + suffix;
    if (current.size() >= kPathMax || copy.size() + 4 >= kPathMax) {
      WriteLog(1, fn, "Failed open file [%s] , errno = %d , strerrno = %s", current.c_str(), ENAMETOOLONG,
               strerror(ENAMETOOLONG));
      return Opened{nullptr, 0};
    }
    if (file_exists(current)) {
      move_current_to_copy(current, copy);
      WriteLog(3, fn, "Telemetry Log file rotated.");
    }
    if (g_mode.load() == TELEMETRY_MODE_DISABLE) return Opened{nullptr, 0};
    int64_t bytes = 0;
    FILE *f = kvt1_log_open_append(current.c_str(), &bytes);
    if (f == nullptr) {
      int e = errno;
      WriteLog(1, fn, "Failed open file [%s] , errno = %d , strerrno = %s", current.c_str(), e, strerror(e));
      return Opened{nullptr, 0};
    }
    return Opened{f, bytes};
  }
};

// Never destroyed: see queued_writer.h.
kvt1log::QueuedWriter &writer() {
  static TelemetrySink *sink = new TelemetrySink;
  static kvt1log::QueuedWriter *w = [] {
    auto *q = new kvt1log::QueuedWriter(*sink);
    // A record per request: waking the writer for each would cost the
    // request more than the record itself.
    q->set_gather_us(1000);
    return q;
  }();
  return *w;
}

int mode_rank(int mode) {
  switch (mode) {
    case TELEMETRY_MODE_DISABLE: return 0;
    case TELEMETRY_MODE_SUMMARY: return 1;
    case TELEMETRY_MODE_ALL: return 2;
    default: return -1;
  }
}

void delete_copies(bool plain_too) {
  const char *fn = "telemetry_log_delete";
  std::vector<std::string> paths;
  if (plain_too) paths.push_back(telemetry_log_copy_path());
  paths.push_back(telemetry_log_compressed_path());
  for (const std::string &p : paths) {
    if (!file_exists(p)) continue;
    WriteLog(3, fn, "Try to delete file. [file=%s]", p.c_str());
    if (unlink(p.c_str()) != 0) {
      int e = errno;
      WriteLog(1, fn, "Failed to delete file. [errno=%d,strerror=%s,file=%s]", e, strerror(e), p.c_str());
    }
  }
}

// Per-process files that embedded-library processes left behind.
void sweep() {
  const char *fn = "telemetry_log_delete";
  if (g_is_library.load()) return;
  regex_t re;
  if (regcomp(&re, "telemetry\\.log(.tmp)?\\.[0-9]+(.gz)?", REG_EXTENDED | REG_NOSUB) != 0) return;
  const std::string dir = names().dir;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    regfree(&re);
    return;
  }
  const int64_t now = static_cast<int64_t>(time(nullptr));
  while (struct dirent *e = readdir(d)) {
    if (regexec(&re, e->d_name, 0, nullptr, 0) != 0) continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    if (static_cast<int64_t>(st.st_mtime) >= now - kSweepAgeSeconds) continue;
    WriteLog(3, fn, "Try to delete file. [file=%s]", path.c_str());
    if (unlink(path.c_str()) != 0) {
      int err = errno;
      WriteLog(1, fn, "Failed to delete file. [errno=%d,strerror=%s,file=%s]", err, strerror(err), path.c_str());
    }
  }
  closedir(d);
  regfree(&re);
}

}  // namespace

int telemetry_switch_off_requested(const char *value) {
  return value != nullptr && strstr(value, kTelemetrySwitchOffCode) != nullptr ? 1 : 0;
}

std::string telemetry_log_current_path(void) {
  names_t_ n = names();
  return n.dir + "/telemetry.log" + n.suffix;
}
std::string telemetry_log_copy_path(void) {
  names_t_ n = names();
  return n.dir + "/telemetry.log.tmp" + n.suffix;
}
std::string telemetry_log_compressed_path(void) { return telemetry_log_copy_path() + ".gz"; }

int telemetry_log_begin(const char *name) {
  std::lock_guard<std::mutex> lock(g_begin_mutex);
  WriteLog(3, "telemetry_log_begin", "Start Telemetry Log");
  if (g_run.load()) {
    WriteLog(2, "telemetry_log_begin", "Telemetry Log is already running.");
    return 0;
  }
  g_mode = TELEMETRY_MODE_ALL;
  g_configured_mode = TELEMETRY_MODE_ALL;
  g_run = 1;
  const bool library = name != nullptr && strcmp(name, "library") == 0;
  g_is_library = library;
  g_library_flag = library ? 1 : 0;
  if (writer().begin() != 0) {
    int e = errno;
    WriteLog(1, "telemetry_log_begin", "Failed start telemetry log thread , errno = %d , strerror = %s", e,
             strerror(e));
  }
  writer().wait_ready();
  if (library) uploader() = std::thread(telemetry_log_uploader_thread_func);
  return 0;
}

int telemetry_log_end(void) {
  std::lock_guard<std::mutex> lock(g_begin_mutex);
  if (!g_run.load()) return 0;
  g_library_flag = 0;
  // The uploader first: an upload it runs still needs the writer.
  if (uploader().joinable()) uploader().join();
  g_run = 0;
  writer().end();
  // An upload copy still here was not sent; it waits for the next upload.
  telemetry_log_delete_compressed();
  WriteLog(3, "telemetry_log_end", "Stop Telemetry Log");
  return 0;
}

// The writer counts each push under its name, on the pushing thread.
int telemetry_log_push(const std::string &name, std::string text) {
  writer().push(text.data(), text.size(), name.c_str());
  return 0;
}

int telemetry_log_push(const char *name, const char *text, size_t len) {
  writer().push(text, len, name);
  return 0;
}

int telemetry_log_push_packed(const char *name, size_t max, size_t (*fill)(const void *ctx, char *out), const void *ctx,
                              size_t (*format)(const char *bytes, size_t size, char *out)) {
  writer().push_packed(max, fill, ctx, format, name);
  return 0;
}

int telemetry_log_sync(void) {
  writer().sync();
  return 0;
}

int telemetry_log_flush(void) {
  writer().flush();
  return 0;
}

int telemetry_log_rotate(void) {
  writer().rotate();
  return 0;
}

int telemetry_log_set_path(const char *dir) {
  {
    std::lock_guard<std::mutex> lock(g_names_mutex);
    g_dir = dir != nullptr ? dir : "";
  }
  if (dir == nullptr || dir[0] == '\0') g_mode = TELEMETRY_MODE_DISABLE;
  writer().set_path(dir);
  return 0;
}

int telemetry_log_set_max(int kb) { return writer().set_max_kb(kb); }

int telemetry_log_set_enabled(int mode) {
  g_configured_mode = mode;
  g_mode = mode;
  return 0;
}

int telemetry_log_get_enabled(void) { return g_mode.load(); }

int telemetry_log_set_enabled_by_service(int mode) {
  const int wanted = mode_rank(mode);
  if (wanted < 0 || wanted > mode_rank(g_configured_mode.load())) return -1;
  g_mode = mode;
  return 0;
}

int telemetry_log_disabled(void) {
  const int m = g_mode.load();
  return m == TELEMETRY_MODE_ALL || m == TELEMETRY_MODE_SUMMARY ? 0 : 1;
}

int telemetry_log_set_interval(int minutes) {
  g_interval = static_cast<int64_t>(minutes) * 60;
  return 0;
}

int64_t telemetry_log_get_interval(void) { return g_interval.load(); }

int telemetry_log_OnTimer(void) {
  const char *fn = "telemetry_log_OnTimer";
  WriteLog(4, fn, "Check telemetry log upload time.");
  ++g_ticks;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  const int64_t last = g_last_upload.load();
  const bool due = now >= last + g_interval.load();
  if (g_ticks > kTickLimit) {
    WriteLog(3, fn, "Telemetry log upload counter was over 60 * 24 * 24.");
    if (due) {
      WriteLog(3, fn, "Telemetry log upload time was over %d - %d = %d.", static_cast<int>(now), static_cast<int>(last),
               static_cast<int>(now - last));
    }
  } else {
    if (!due) {
      WriteLog(4, fn, "Skip telemetry log upload.");
      return 0;
    }
    WriteLog(3, fn, "Telemetry log upload time was over %d - %d = %d.", static_cast<int>(now), static_cast<int>(last),
             static_cast<int>(now - last));
  }
  WriteLog(3, fn, "Try push telemetry log upload event.");
  g_ticks = 0;
  g_last_upload = static_cast<int64_t>(time(nullptr));
  TelemetryUpload(0, 0);
  WriteLog(3, fn, "Succeeded to push telemetry log upload event.");
  return 0;
}

int64_t telemetry_log_get_length(void) { return writer().lines(); }
int64_t telemetry_log_get_size(void) { return writer().bytes(); }

int telemetry_log_compress(void) {
  const char *fn = "telemetry_log_compress";
  const std::string copy = telemetry_log_copy_path();
  const std::string packed = telemetry_log_compressed_path();
  WriteLog(4, fn, "Wait for making log file. [file=%s]", copy.c_str());
  const uint64_t asked = writer().changes_asked();
  // The copy may be there already (unsent data): wait for the file change
  // itself, so the records just rotated are in it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (writer().changes_done() < asked) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!file_exists(copy)) return -1;
  WriteLog(4, fn, "Try to compress file. [file=%s]", copy.c_str());
  std::vector<char> src(copy.begin(), copy.end());
  src.push_back('\0');
  std::vector<char> dst(packed.begin(), packed.end());
  dst.push_back('\0');
  int r = CCsCommon::Compress(src.data(), dst.data());
  // The packed copy holds the same records as the log.
  if (r == 0) {
    int fd = open(packed.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      fchmod(fd, kvt1_log_file_mode);
      close(fd);
    }
  }
  return r;
}

int telemetry_log_delete(void) {
  delete_copies(true);
  sweep();
  return 0;
}

int telemetry_log_delete_compressed(void) {
  delete_copies(false);
  sweep();
  return 0;
}

int64_t telemetry_log_upload_size(void) {
  const std::string packed = telemetry_log_compressed_path();
  if (file_exists(packed)) return file_size(packed);
  const std::string copy = telemetry_log_copy_path();
  return file_exists(copy) ? file_size(copy) : 0;
}

char *telemetry_log_upload_file(void) {
  const std::string packed = telemetry_log_compressed_path();
  return strdup(file_exists(packed) ? packed.c_str() : telemetry_log_copy_path().c_str());
}

char *telemetry_log_summary(void) {
  const std::map<std::string, int64_t> counts = writer().counts();
  std::string text;
  char piece[4096];
  for (const auto &c : counts) {
    const int n = static_cast<int>(c.second);
    snprintf(piece, sizeof piece, "%s=%d,", c.first.c_str(), n);
    text += piece;
    WriteLog(3, "telemetry_log_summary", "Telemetry summary: %s=%d", c.first.c_str(), n);
  }
  return strdup(text.c_str());
}

int telemetry_log_set_filename_suffix(const std::string &suffix) {
  std::lock_guard<std::mutex> lock(g_names_mutex);
  g_suffix = suffix;
  return 0;
}

int telemetry_log_delete_for_pt1(void) {
  const char *fn = "telemetry_log_delete_for_pt1";
  const std::string current = telemetry_log_current_path();
  if (file_exists(current)) {
    WriteLog(3, fn, "Try to delete file. [file=%s]", current.c_str());
    if (unlink(current.c_str()) != 0) {
      int e = errno;
      WriteLog(1, fn, "Failed to delete file. [errno=%d,strerror=%s,file=%s]", e, strerror(e), current.c_str());
    }
  }
  return 0;
}

void telemetry_log_uploader_thread_func(void) {
  while (g_library_flag.load()) {
    telemetry_log_OnTimer();
    // One second between ticks, in steps, so the end does not wait it out.
    for (int i = 0; i < 20 && g_library_flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
