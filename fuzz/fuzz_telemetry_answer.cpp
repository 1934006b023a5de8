// The telemetry service's answers are outside input: body lines, as the
// download client hands them over, go through the RESULT test and the
// confirm and complete handling.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "telemetry/telemetry_log.h"
#include "telemetry/telemetry_upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < size; ++i) {
    line.push_back(static_cast<char>(data[i]));
    if (data[i] == '\n') {
      lines.push_back(line);
      line.clear();
    }
  }
  if (!line.empty()) lines.push_back(line);
  telemetry_log_set_enabled(TELEMETRY_MODE_ALL);
  telemetry_answer_result("doTelemetryConfirm", lines);
  telemetry_apply_confirm_answer(lines);
  // The mode may only have gone down.
  if (telemetry_log_get_enabled() != TELEMETRY_MODE_ALL && telemetry_log_get_enabled() != TELEMETRY_MODE_SUMMARY &&
      telemetry_log_get_enabled() != TELEMETRY_MODE_DISABLE)
    __builtin_trap();
  telemetry_log_set_enabled(TELEMETRY_MODE_SUMMARY);
  telemetry_apply_confirm_answer(lines);
  if (telemetry_log_get_enabled() == TELEMETRY_MODE_ALL) __builtin_trap();
  telemetry_log_set_enabled(TELEMETRY_MODE_ALL);
  telemetry_apply_complete_answer(lines);
  get_telemetry_response_value(lines, "MESSAGE", "OK");
  return 0;
}
