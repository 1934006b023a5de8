/*
 * Reports command-line errors and hands back an exit status. Usage errors are logged on request,
 * then put on stderr, then followed by the usage on the caller's stream. Nothing here ends the
 * process, so the caller must pass the status on.
 */
#include "tools/tool_frame.h"

#include "common/log/trace_log.h"
#include "kvt1.h"
#include "tools/tool_messages.h"

void tool_print_usage(FILE *stream, const char *const *lines, int count) {
  fputs("\n", stream);
  for (int i = 0; i < count; ++i) fputs(lines[i], stream);
  fflush(stream);
}

int tool_invalid_parameters(int argc, bool log_it, FILE *usage_stream, const char *const *usage, int usage_count) {
  if (log_it) WriteLog(0, "main", TOOL_MSG_INVALID_PARAMETERS_LOG, argc);
  fputs(TOOL_MSG_INVALID_PARAMETERS, stderr);
  fflush(stderr);
  tool_print_usage(usage_stream, usage, usage_count);
  return 1;
}

int tool_unknown_command(const char *word, bool log_it, const char *line_format, FILE *usage_stream,
                         const char *const *usage, int usage_count, int status) {
  if (log_it) WriteLog(0, "main", TOOL_MSG_UNKNOWN_COMMAND_LOG, word);
  fprintf(stderr, line_format, word);
  fflush(stderr);
  tool_print_usage(usage_stream, usage, usage_count);
  return status;
}

int tool_fail(const char *format, int code, int status) {
  // Pushes out buffered stdout first, so earlier output stays ahead of the error line when both
  // streams share a terminal.
  fflush(stdout);
  fprintf(stderr, format, kvt1_error_string(code));
  fflush(stderr);
  return status;
}
