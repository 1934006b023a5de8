// The telemetry upload job and its three steps.
#include "telemetry/telemetry_upload.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <mutex>

#include "common/http_helpers.h"
#include "common/log/trace_log.h"
#include "common/version_strings.h"
#include "telemetry/telemetry_log.h"
#include "telemetry/telemetry_transport.h"

namespace {

// Total sends per request, not retries: the sixth failure returns, so the retry message can appear
// with 1 to 5 only.
constexpr int kAttempts = 6;
// Used twice for a skipped upload: logged by doTelemetryUpload, then sent as MESSAGE by
// doTelemetryComplete.
constexpr const char kSkipMessage[] = "Skip telemetry log upload . setting is disabled.";

// Guards g_settings. The getter hands out a copy, so a request under way keeps one consistent set
// even if new settings arrive.
std::mutex g_settings_mutex;
telemetry_upload_settings_t_ g_settings;
// Null means there is no worker pool, and TelemetryUpload then runs the job on the calling thread.
std::atomic<telemetry_job_queue_t> g_queue{nullptr};
// Held by the one upload that runs: the copies are never worked on by two.
std::mutex g_upload_mutex;

// What differs between the steps. The function name is both the log tag and the key step_of
// compares. The formats go to WriteLog as they are, so retry_format must take one int and
// error_format two strings, RESULT and then MESSAGE.
struct step_t_ {
  const char *function;
  const char *script;
  const char *retry_format;
  const char *error_format;
};
const step_t_ kConfirm = {"doTelemetryConfirm", "confirm.cgi", "Retry to request telemetry confirm [retry = %d]",
                          "Error response from telemetry confrim. [%s:%s]"};
const step_t_ kUpload = {"doTelemetryUpload", "upload.cgi", "Retry to request telemetry upload [retry = %d]",
                         "Error response from telemetry upload. [%s:%s]"};
const step_t_ kComplete = {"doTelemetryComplete", "complete.cgi", "Retry to request telemetry complete [retry = %d]",
                           "Error response from telemetry complete. [%s:%s]"};

// A whole decimal number, optionally signed, that fits an int.
bool parse_int(const std::string &text, int &out) {
  // On failure out is left as it was, so the caller's starting value stays.
  if (text.empty()) return false;
  char *end = nullptr;
  // strtoll sets errno only on overflow, so a stale ERANGE would make a good number fail.
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 10);
  // The whole text must be used up and fit: "12" gives 12, "12a" stops at the a and fails, and
  // 3000000000 fits a long long but exceeds INT_MAX and fails.
  if (end == text.c_str() || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

const char *mode_word(int mode) {
  switch (mode) {
    case TELEMETRY_MODE_DISABLE: return "DISABLE";
    case TELEMETRY_MODE_SUMMARY: return "SUMMARY";
    default: return "ALL";
  }
}

// Sends one step's request: six attempts, then the answer's RESULT.
int send_request(const step_t_ &step, std::vector<std::string> body, const std::string *file, long long file_size,
                 std::vector<std::string> &answer) {
  const telemetry_upload_settings_t_ settings = telemetry_upload_get_settings();
  long long length = file_size;
  for (const std::string &line : body) length += static_cast<long long>(line.size());
  char buf[4096];
  std::vector<std::string> header;
  snprintf(buf, sizeof buf, "POST /%s HTTP/1.0\r\n", step.script);
  header.push_back(buf);
  snprintf(buf, sizeof buf, "Host: %s\r\n", settings.host.c_str());
  header.push_back(buf);
  header.push_back("Connection: Close\r\n");
  snprintf(buf, sizeof buf, "Content-Length: %lld\r\n", length);
  header.push_back(buf);
  header.push_back("Content-Type: application/octet-stream\r\n");
  header.push_back(std::string("User-Agent: Quorvanta/") + version_get_number() + "\r\n");
  // The empty line ends the HTTP header, so any further header line has to be pushed before it.
  header.push_back("\r\n");
  for (size_t i = 0; i < header.size(); ++i) {
    WriteLog(4, step.function, "request_header[%d]=%s", static_cast<int>(i), trim(header[i]).c_str());
  }
  int rc = 0;
  for (int attempt = 1;; ++attempt) {
    // A failed attempt may have left lines behind, and they must not mix with the next answer.
    answer.clear();
    // The transport takes both lists by non-const reference, so each attempt gets fresh copies and
    // the originals stay intact for a retry.
    std::vector<std::string> h = header;
    std::vector<std::string> b = body;
    rc = telemetry_transport_post(settings, h, b, file, answer);
    if (rc == 0) break;
    if (attempt >= kAttempts) return rc;
    WriteLog(3, step.function, step.retry_format, attempt);
  }
  for (size_t i = 0; i < answer.size(); ++i) {
    WriteLog(4, step.function, "response_body[%d]=%s", static_cast<int>(i), trim(answer[i]).c_str());
  }
  // Only transport failures are retried. An answer that arrived but carries a bad RESULT ends the
  // step with -1 at once.
  return telemetry_answer_result(step.function, answer) == 0 ? 0 : -1;
}

std::vector<std::string> body_start(const telemetry_upload_settings_t_ &settings) {
  return {string_printf("PLACE=%s\r\n", settings.place.c_str()), string_printf("VERSION=%s\r\n", version_get_string())};
}

// A null or unknown name falls back to the confirm step, so the reference returned is always
// valid.
const step_t_ &step_of(const char *function) {
  if (function != nullptr && strcmp(function, kUpload.function) == 0) return kUpload;
  if (function != nullptr && strcmp(function, kComplete.function) == 0) return kComplete;
  return kConfirm;
}

}  // namespace

void telemetry_upload_set_settings(const telemetry_upload_settings_t_ &settings) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_settings = settings;
}

telemetry_upload_settings_t_ telemetry_upload_get_settings(void) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  return g_settings;
}

void telemetry_upload_set_job_queue(telemetry_job_queue_t queue) { g_queue = queue; }

// The format must hold exactly one %s. The result is cut at 4095 characters.
std::string string_printf(const char *format, const char *value) {
  char buf[4096];
  snprintf(buf, sizeof buf, format, value);
  return buf;
}

std::string string_printf(const char *format, int value) {
  char buf[4096];
  snprintf(buf, sizeof buf, format, value);
  return buf;
}

std::string get_telemetry_response_value(const std::vector<std::string> &lines, const std::string &key,
                                         const std::string &def) {
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string &line = lines[i];
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (strcasecmp(line.substr(0, eq).c_str(), key.c_str()) != 0) continue;
    std::string value = trim(line.substr(eq + 1));
    if (!value.empty()) return value;
  }
  return def;
}

int telemetry_answer_result(const char *step, const std::vector<std::string> &lines) {
  const step_t_ &s = step_of(step);
  // An answer without RESULT counts as success, because the default is "0".
  std::string text = get_telemetry_response_value(lines, "RESULT", "0");
  int result = 0;
  // A RESULT that is no number is no success either.
  if (parse_int(text, result) && result == 0) return 0;
  std::string message = get_telemetry_response_value(lines, "MESSAGE", "OK");
  WriteLog(1, s.function, s.error_format, text.c_str(), message.c_str());
  return -1;
}

// The key is matched in any case, but its value must be exactly DISABLE, ALL or SUMMARY; anything
// else, a missing value included, keeps the current mode.
void telemetry_apply_confirm_answer(const std::vector<std::string> &lines) {
  const char *fn = kConfirm.function;
  std::string enable = get_telemetry_response_value(lines, "TELEMETRY_ENABLE", "");
  WriteLog(4, fn, "telemetry_enable = %s", enable.c_str());
  int wanted;
  const char *applied;
  if (enable == "DISABLE") {
    wanted = TELEMETRY_MODE_DISABLE;
    applied = "Set disable telemetry log setting by Server.";
  } else if (enable == "ALL") {
    wanted = TELEMETRY_MODE_ALL;
    applied = "Set enable telemetry log setting by Server.";
  } else if (enable == "SUMMARY") {
    wanted = TELEMETRY_MODE_SUMMARY;
    applied = "Set summary telemetry log setting by Server.";
  } else {
    WriteLog(4, fn, "Continue telemetry log current setting.");
    return;
  }
  // Read before the change is tried, so a refusal logs the mode that was in force.
  const int before = telemetry_log_get_enabled();
  if (telemetry_log_set_enabled_by_service(wanted) != 0) {
    // Records carry URLs: only kvt1.conf may allow more of them.
    WriteLog(2, fn, "Refused to raise telemetry log setting by Server. [requested=%s,current=%s]", enable.c_str(),
             mode_word(before));
    return;
  }
  WriteLog(3, fn, "%s", applied);
}

void telemetry_apply_complete_answer(const std::vector<std::string> &lines) {
  const char *fn = kComplete.function;
  // The confirm answer may have turned telemetry off earlier in the same run; a new interval is
  // then ignored.
  if (telemetry_log_get_enabled() == TELEMETRY_MODE_DISABLE) return;
  std::string next = get_telemetry_response_value(lines, "NEXT", "");
  if (next.empty()) {
    WriteLog(3, fn, "Responsed telemetry interval is not overrided.");
    return;
  }
  WriteLog(3, fn, "Responsed telemetry interval is overrided [interval=%s(min)].", next.c_str());
  // Text that is no number gives 0, as atoi reads it, without its overflow.
  long long minutes = strtoll(next.c_str(), nullptr, 10);
  // Clamped before the cast, which could otherwise wrap: NEXT=4294967296 becomes INT_MAX instead
  // of 0.
  if (minutes > INT_MAX) minutes = INT_MAX;
  if (minutes < INT_MIN) minutes = INT_MIN;
  telemetry_log_set_interval(static_cast<int>(minutes));
}

// Reports the current mode, length and size, then applies the mode in the answer. This must finish
// before doTelemetryUpload, which reads the mode afresh. A refused mode change still returns 0.
int doTelemetryConfirm(int length, int size) {
  WriteLog(3, kConfirm.function, "try to request telemetry confirm. [length=%d,size=%d]", length, size);
  std::vector<std::string> body = body_start(telemetry_upload_get_settings());
  body.push_back(string_printf("TELEMETRY_ENABLE=%s\r\n", mode_word(telemetry_log_get_enabled())));
  body.push_back(string_printf("TELEMETRY_LENGTH=%d\r\n", length));
  body.push_back(string_printf("TELEMETRY_SIZE=%d\r\n", size));
  body.push_back("\r\n");
  std::vector<std::string> answer;
  int rc = send_request(kConfirm, body, nullptr, 0, answer);
  if (rc != 0) return rc;
  WriteLog(3, kConfirm.function, "Succeed to send telemetry confirm.");
  telemetry_apply_confirm_answer(answer);
  return 0;
}

// Returns 0 when sent, 1 when the mode is disabled, or else the code from send_request.
// doTelemetryComplete gives the 1 a meaning of its own, so keep the two in step.
int doTelemetryUpload(int) {
  const char *fn = kUpload.function;
  WriteLog(3, fn, "try to request telemetry upload.");
  // Read once, so that SIZE, ENCODING and the choice between text and file agree even if the mode
  // changes meanwhile.
  const int mode = telemetry_log_get_enabled();
  if (mode == TELEMETRY_MODE_DISABLE) {
    WriteLog(3, fn, "%s", kSkipMessage);
    return 1;
  }
  // The caller owns the returned string, so it is copied and then freed; null becomes an empty
  // SUMMARY.
  char *summary = telemetry_log_summary();
  std::string counts = summary != nullptr ? summary : "";
  free(summary);
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char date[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions: tm_mon 2 is written as 03.
  // The time is local.
  snprintf(date, sizeof date, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
  const bool summary_only = mode == TELEMETRY_MODE_SUMMARY;
  long long size = summary_only ? 0 : static_cast<long long>(telemetry_log_upload_size());
  std::vector<std::string> body = body_start(telemetry_upload_get_settings());
  body.push_back(string_printf("DATE=%s\r\n", date));
  char line[4096];
  snprintf(line, sizeof line, "SIZE=%lld\r\n", size);
  body.push_back(line);
  body.push_back(string_printf("ENCODING=%s\r\n", summary_only ? "TEXT" : "ZIP"));
  body.push_back(string_printf("SUMMARY=%s\r\n", counts.c_str()));
  body.push_back(string_printf("INDEX=%d\r\n", 0));
  body.push_back(string_printf("ID=%d\r\n", rand() % 100000));
  body.push_back("\r\n");
  std::vector<std::string> answer;
  int rc;
  if (summary_only) {
    WriteLog(3, fn, "Telemetry log upload is summary.");
    rc = send_request(kUpload, body, nullptr, 0, answer);
  } else {
    WriteLog(3, fn, "Telemetry log upload is file.");
    char *path = telemetry_log_upload_file();
    std::string file = path != nullptr ? path : "";
    free(path);
    // The same size goes into the SIZE line and into Content-Length, so the two agree.
    rc = send_request(kUpload, body, &file, size, answer);
  }
  if (rc != 0) return rc;
  WriteLog(3, fn, "Succeed to send telemetry upload.");
  return 0;
}

int doTelemetryComplete(int result) {
  const char *fn = kComplete.function;
  WriteLog(3, fn, "try to request telemetry complete.");
  std::vector<std::string> body = body_start(telemetry_upload_get_settings());
  body.push_back(string_printf("RESULT=%d\r\n", result));
  // Only result 1 has its own message; every other value goes with OK, and RESULT tells them
  // apart.
  body.push_back(string_printf("MESSAGE=%s\r\n", result == 1 ? kSkipMessage : "OK"));
  body.push_back("\r\n");
  std::vector<std::string> answer;
  int rc = send_request(kComplete, body, nullptr, 0, answer);
  if (rc != 0) return rc;
  WriteLog(3, fn, "Succeed to send telemetry complete.");
  telemetry_apply_complete_answer(answer);
  return 0;
}

// Returns 1 only when another upload runs and wait is 0. Otherwise it returns 0, even if nothing
// was sent.
int telemetry_upload_run(const char *function, int wait) {
  const char *fn = function != nullptr ? function : "TelemetryUpload_byThread";
  // Created unlocked so that try_lock can tell whether an upload is running; the destructor
  // releases it on every return path.
  std::unique_lock<std::mutex> running(g_upload_mutex, std::defer_lock);
  if (!running.try_lock()) {
    if (!wait) {
      WriteLog(2, fn, "Telemetry log upload is already running. This upload is refused.");
      return 1;
    }
    WriteLog(3, fn, "Telemetry log upload is already running. Wait for its end.");
    running.lock();
  }
  WriteLog(3, fn, "Start telemetry log upload.");
  // A compressed copy is remade from the plain one for every upload.
  telemetry_log_delete_compressed();
  // Confirm reports the length and size as they stood before the rotate.
  const int64_t length = telemetry_log_get_length();
  const int64_t size = telemetry_log_get_size();
  telemetry_log_rotate();
  telemetry_log_compress();
  bool sent = false;
  if (telemetry_log_get_enabled() != TELEMETRY_MODE_DISABLE &&
      doTelemetryConfirm(static_cast<int>(length), static_cast<int>(size)) == 0) {
    int up = doTelemetryUpload(0);
    // Sent after a failed or skipped upload too. Its own result is ignored: only the upload
    // decides whether the copies may go.
    doTelemetryComplete(up);
    sent = up == 0;
  }
  // The mode is read again because confirm may have disabled it. In that case the upload returns 1
  // and sent is false, yet the log is deleted rather than kept.
  if (sent || telemetry_log_get_enabled() == TELEMETRY_MODE_DISABLE) {
    telemetry_log_delete();
  } else {
    // Not sent: the plain copy goes with the next upload.
    WriteLog(2, fn, "Telemetry log was not uploaded. The upload copy is kept for the next upload. [file=%s]",
             telemetry_log_copy_path().c_str());
    telemetry_log_delete_compressed();
  }
  WriteLog(3, fn, "End telemetry log upload.");
  return 0;
}

// The job given to the queue. It does not wait, so a second job ends at once instead of holding a
// worker until the first is done.
int TelemetryUpload_byThread(int, int, void *) {
  telemetry_upload_run("TelemetryUpload_byThread", 0);
  return 0;
}

int TelemetryUpload(int manual, int) {
  // Loaded once, so the null test and the call below use the same pointer even if the queue is
  // replaced in between.
  telemetry_job_queue_t queue = g_queue.load();
  if (queue == nullptr) {
    // No worker pool (the embedded library): the upload runs here.
    telemetry_upload_run("TelemetryUpload", 1);
    return 0;
  }
  WriteLog(3, "TelemetryUpload", manual ? "Try to telemetry log upload by manual." : "Try to telemetry log upload");
  // A failure to queue is only logged; the caller gets 0 either way.
  if (queue(TelemetryUpload_byThread) != 0) {
    WriteLog(1, "TelemetryUpload", "Failed to queue telemetry log upload.");
  }
  return 0;
}
