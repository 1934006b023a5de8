// The service log: records of answered checks queued by the worker threads
// and written to <dir>/service.log by the queued writer's thread, which
// writes a batch outside the lock so that checks can queue the next one
// meanwhile.
#include "common/service_log/service_log.h"

#include "common/log/log_common.h"
#include "common/log/queued_writer.h"
#include "common/log/trace_log.h"
#include "common/service_log/service_log_messages.h"

#include <sys/stat.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Paths of up to 1023 characters fit with their NUL; change_file treats a longer one as a failed
// open instead of using a shortened name.
constexpr size_t kNameMax = 1024;
constexpr size_t kRecordMax = 4094;
constexpr size_t kCategoriesMax = 1023;

// Reports its faults through the trace log, which has a queue of its own.
class ServiceSink : public kvt1log::DatedLineSink {
 public:
  // Atomic because service_log_set_rotated_kept can store a new value while change_file is reading
  // it on another thread. It is read at the next rotation, so a change removes nothing by itself.
  std::atomic<int> kept{kvt1_log_rotated_kept};

  Opened change_file(const std::string &dir, bool had_file) override {
    char current[kNameMax];
    int n = snprintf(current, sizeof current, KVT1_SERVICE_FILE_FORMAT, dir.c_str());
    if (n < 0 || static_cast<size_t>(n) >= sizeof current) {
      WriteLog(1, KVT1_SERVICE_FN_FILE_CHANGE, KVT1_SERVICE_MSG_OPEN_FAILED, current, ENAMETOOLONG,
               strerror(ENAMETOOLONG));
      return Opened{nullptr, 0};
    }
    // Without had_file, a service.log already in the directory is not renamed but opened for
    // appending, so its records stay in place. Pruning runs only after a successful rename.
    if (had_file) {
      char rotated[kNameMax];
      int err = 0;
      if (kvt1_log_rotate_file(current, dir.c_str(), KVT1_SERVICE_ROTATED_STEM, rotated, sizeof rotated, &err) != 0)
        WriteLog(1, KVT1_SERVICE_FN_FILE_CHANGE, KVT1_SERVICE_MSG_RENAME_FAILED, current, rotated, err, strerror(err));
      else if (kvt1_log_prune_rotated(dir.c_str(), KVT1_SERVICE_ROTATED_STEM, kept.load(), rotated, sizeof rotated,
                                      &err) < 0)
        WriteLog(2, KVT1_SERVICE_FN_FILE_CHANGE, KVT1_SERVICE_MSG_REMOVE_FAILED, rotated, err, strerror(err));
      WriteLog(3, KVT1_SERVICE_FN_FILE_CHANGE, KVT1_SERVICE_MSG_ROTATED);
    }
    int64_t bytes = 0;
    FILE *f = kvt1_log_open_append(current, &bytes);
    if (!f) {
      // Saved at once, because strerror and WriteLog may change errno.
      int err = errno;
      WriteLog(1, KVT1_SERVICE_FN_FILE_CHANGE, KVT1_SERVICE_MSG_OPEN_FAILED, current, err, strerror(err));
      return Opened{nullptr, 0};
    }
    return Opened{f, bytes};
  }
};

// Never destroyed: see queued_writer.h.
ServiceSink &sink() {
  static ServiceSink *s = new ServiceSink;
  return *s;
}

// The writer holds on to sink(), so the sink is built first and, like the writer, lives until the
// process ends. Function-local statics make the first call safe from several threads.
kvt1log::QueuedWriter &writer() {
  static kvt1log::QueuedWriter *w = new kvt1log::QueuedWriter(sink());
  return *w;
}

bool url_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string service_log_url_field(const char *url) {
  if (!url) return std::string();
  const size_t len = strlen(url);
  // The authority: after "scheme://", or after a leading "//", or from the
  // start when the client sent no scheme; it ends at the first '/', '?' or '#'.
  size_t start = 0;
  const char *sep = strstr(url, "://");
  if (sep && sep > url) {
    bool scheme = true;
    for (const char *p = url; p < sep; ++p) scheme = scheme && url_scheme_char(*p);
    if (scheme) start = static_cast<size_t>(sep - url) + 3;
  } else if (len >= 2 && url[0] == '/' && url[1] == '/') {
    start = 2;
  }
  size_t end = start;
  while (end < len && url[end] != '/' && url[end] != '?' && url[end] != '#') ++end;
  // The last '@' counts, so a password that itself contains '@' is masked whole: in "u:a@b@h" the
  // mask covers "a@b". The first ':' ends the user name, so later colons belong to the password
  // too.
  size_t at = std::string::npos;
  for (size_t i = start; i < end; ++i)
    if (url[i] == '@') at = i;
  size_t pw_begin = std::string::npos;
  if (at != std::string::npos) {
    for (size_t i = start; i < at; ++i)
      if (url[i] == ':') {
        pw_begin = i + 1;
        break;
      }
    if (pw_begin == at) pw_begin = std::string::npos;  // empty password: nothing to hide
  }
  std::string out;
  out.reserve(len + 8);
  for (size_t i = 0; i < len; ++i) {
    if (pw_begin != std::string::npos && i == pw_begin) {
      out += KVT1_SERVICE_PASSWORD_MASK;
      // The loop's ++i then lands on the '@', which is copied as usual.
      i = at - 1;
      continue;
    }
    // A '%' passes unchanged, so "%09" in the log can stand for a tab or for those three
    // characters in the URL.
    char c = url[i];
    if (c == '\t')
      out += KVT1_SERVICE_ESCAPED_TAB;
    else if (c == '\n')
      out += KVT1_SERVICE_ESCAPED_LF;
    else if (c == '\r')
      out += KVT1_SERVICE_ESCAPED_CR;
    else
      out.push_back(c);
  }
  return out;
}

// The name is ignored. A thread that fails to start is reported in the trace log only; the return
// value is 0 either way.
int service_log_begin(const char *) {
  WriteLog(3, KVT1_SERVICE_FN_BEGIN, KVT1_SERVICE_MSG_START);
  if (writer().begin() != 0) {
    int err = errno;
    WriteLog(1, KVT1_SERVICE_FN_BEGIN, KVT1_SERVICE_MSG_THREAD_FAILED, err, strerror(err));
  }
  return 0;
}

int service_log_end(void) {
  writer().end();
  WriteLog(3, KVT1_SERVICE_FN_END, KVT1_SERVICE_MSG_STOP);
  return 0;
}

int service_log_set_path(const char *dir) {
  writer().set_path(dir);
  return 0;
}

int service_log_set_max(int kb) { return writer().set_max_kb(kb); }

int service_log_flush(void) {
  writer().flush();
  return 0;
}

int service_log_rotate(void) {
  writer().rotate();
  return 0;
}

int service_log_set_rotated_kept(int files) {
  sink().kept = files;
  return 0;
}

int service_log_push(std::string text) {
  writer().push(std::move(text));
  return 0;
}

// The count field holds count as passed, even when categories is null or the joined list was cut
// short.
int WriteServiceLog(const char *url, int result, int *categories, int count) {
  // Tested before any formatting, so a disabled log costs a check almost nothing.
  if (!writer().enabled()) return 0;
  std::string joined;
  if (count > 0 && categories) {
    for (int i = 0; i < count; ++i) {
      // The longest text, ":-2147483648", takes 12 characters and a NUL.
      char number[16];
      int n = snprintf(number, sizeof number,
                       i ? KVT1_SERVICE_NEXT_CATEGORY_FORMAT : KVT1_SERVICE_FIRST_CATEGORY_FORMAT, categories[i]);
      // Stops before a number that would not fit, so none is cut in half: at 1020 characters,
      // ":1234" would make 1025, over the limit of 1023.
      if (joined.size() + static_cast<size_t>(n) > kCategoriesMax) break;
      joined.append(number, static_cast<size_t>(n));
    }
  }
  std::string record =
      std::to_string(result) + '\t' + std::to_string(count) + '\t' + joined + '\t' + service_log_url_field(url);
  // Only the URL can lose text here: the two numbers, the categories and three tabs take at most
  // 1048 characters, and the URL comes last.
  if (record.size() > kRecordMax) record.resize(kRecordMax);
  return service_log_push(std::move(record));
}
