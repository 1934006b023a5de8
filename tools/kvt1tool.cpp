// kvt1tool: one control command to the running daemon, its answer text
// on standard output.
//
//   kvt1tool PATH COMMAND
#include <stdio.h>
#include <string.h>

#include <string>

#include "common/log/trace_log.h"
#include "kvt1.h"
#include "protocol/deamon_packet.h"
#include "src/linux/libkvt1_daemon_client/pt2_tool.h"
#include "tools/kvt1tool_messages.h"
#include "tools/tool_frame.h"

namespace {

const char *const kUsage[] = {KT_USAGE_LINES};
constexpr int kUsageLines = sizeof kUsage / sizeof kUsage[0];

// Some statuses are shared: 8 covers loglevel and catverset failures, and 9 covers telemetry,
// version and an unknown command. The two rotate values tell which of the two requests failed.
constexpr int kExitStatus = 2;
constexpr int kExitRotateFirst = 3;
constexpr int kExitRotateSecond = 4;
constexpr int kExitDlstop = 5;
constexpr int kExitLevelRefused = 7;
constexpr int kExitLevel = 8;
constexpr int kExitTelemetryOrVersion = 9;
constexpr int kExitUnknown = 9;
constexpr int kExitShutdown = 10;

constexpr int kTextSize = 1024;
constexpr int kValueSize = 16;

const char *name_of(int rc) { return kvt1_error_string(rc); }

// One session, one request; the reply text goes out unchanged.
int run(const char *path, int sub_command, int value, const char *set_value) {
  HCTE handle = nullptr;
  int rc = kvt1_check_begin(path, 0, &handle);
  if (rc != 0) {
    WriteLog(0, "main", KT_LOG_BEGIN, rc, name_of(rc));
    return rc;
  }
  char text[kTextSize];
  // A null set_value selects the call without a payload; otherwise the text travels as bytes with
  // an explicit length.
  if (set_value) {
    unsigned char bytes[kValueSize] = {0};
    // At most 15 of the 16 bytes are filled, so the zeroed buffer keeps a terminator. LATEST sends
    // a length of 6.
    const size_t n = strnlen(set_value, kValueSize - 1);
    memcpy(bytes, set_value, n);
    rc = check_extra_for_dyn_impl(handle, sub_command, value, bytes, static_cast<int>(n), text, sizeof text);
  } else {
    rc = check_extra_impl(handle, sub_command, value, text, sizeof text);
  }
  if (rc != 0) {
    WriteLog(0, "main", KT_LOG_EXTRA, rc, name_of(rc));
    // The session is closed on this path too, but its result is dropped so that the first error is
    // the one reported.
    kvt1_check_end(handle, 0);
    return rc;
  }
  fputs(text, stdout);
  fflush(stdout);
  // The reply is already printed, so a failed close is only logged and the command still succeeds.
  int end = kvt1_check_end(handle, 0);
  if (end != 0) WriteLog(2, "main", KT_LOG_END, end, name_of(end));
  return 0;
}

int one(const char *path, int sub_command, int value, const char *err, int status, const char *set = nullptr) {
  int rc = run(path, sub_command, value, set);
  return rc == 0 ? 0 : tool_fail(err, rc, status);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) return tool_invalid_parameters(argc, true, stderr, kUsage, kUsageLines);
  const char *path = argv[1];
  const std::string word = argv[2];

  if (word == "status") return one(path, DEAMON_TOOL_STATUS, 0, KT_ERR_STATUS, kExitStatus);
  // Rotation takes two requests, value 0 and then 1, each in its own session. The second is not
  // sent if the first fails.
  if (word == "logrotate") {
    int rc = run(path, DEAMON_TOOL_LOG_ROTATE, 0, nullptr);
    if (rc != 0) return tool_fail(KT_ERR_LOGROTATE, rc, kExitRotateFirst);
    rc = run(path, DEAMON_TOOL_LOG_ROTATE, 1, nullptr);
    if (rc != 0) return tool_fail(KT_ERR_LOGROTATE, rc, kExitRotateSecond);
    return 0;
  }
  if (word == "dlstop") return one(path, DEAMON_TOOL_DOWNLOAD_STOP, 0, KT_ERR_DLSTOP, kExitDlstop);
  // Matches exactly one digit: loglevel3 sends 3, while loglevel6 to loglevel9 are refused with
  // status 7 before a session is opened. loglevel10 is one character too long and ends as an
  // unknown command.
  if (word.size() == 9 && word.compare(0, 8, "loglevel") == 0 && word[8] >= '0' && word[8] <= '9') {
    const int level = word[8] - '0';
    if (level > 5)
      return tool_unknown_command(word.c_str(), false, KT_ERR_UNKNOWN_COMMAND, stderr, kUsage, kUsageLines,
                                  kExitLevelRefused);
    return one(path, DEAMON_TOOL_TRACE_LEVEL, level, KT_ERR_LOGLEVEL, kExitLevel);
  }
  // The minus sign makes this word ten characters long, so the test above cannot match it.
  if (word == "loglevel-1") return one(path, DEAMON_TOOL_TRACE_LEVEL, -1, KT_ERR_LOGLEVEL, kExitLevel);
  if (word == "telemetry") return one(path, DEAMON_TOOL_TELEMETRY_UPLOAD, 0, KT_ERR_TELEMETRY, kExitTelemetryOrVersion);
  if (word == "version") return one(path, DEAMON_TOOL_VERSION, 0, KT_ERR_VERSION, kExitTelemetryOrVersion);
  if (word == "shutdown") return one(path, DEAMON_TOOL_SHUTDOWN, 0, KT_ERR_SHUTDOWN, kExitShutdown);
  // This word has 16 characters, so the length test of 20 below would miss it.
  if (word == "catverset-LATEST")
    return one(path, DEAMON_TOOL_CAT_VERSIONSET, 0, KT_ERR_CATVERSET, kExitLevel, "LATEST");
  // 20 is the 10-character prefix plus a value of exactly 10 characters, whose content is not
  // checked here. The pointer stays valid because word outlives the call.
  if (word.size() == 20 && word.compare(0, 10, "catverset-") == 0)
    return one(path, DEAMON_TOOL_CAT_VERSIONSET, 0, KT_ERR_CATVERSET, kExitLevel, word.c_str() + 10);
  return tool_unknown_command(word.c_str(), true, KT_ERR_UNKNOWN_COMMAND, stderr, kUsage, kUsageLines, kExitUnknown);
}
