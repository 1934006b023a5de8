/* What the command-line tools share: the argument checks, the usage
 * text, and the one stderr line of a failed command. Every tool prints
 * through the console log of common/log (levels 0 to 3). */
#ifndef KVT1_TOOL_FRAME_H
#define KVT1_TOOL_FRAME_H

#include <stdio.h>

/* The usage text: an empty line, then each line as given. */
void tool_print_usage(FILE *stream, const char *const *lines, int count);

/* A wrong argument count: logs "Failed invalid parameters. argc=%d\n" at
 * level 0 (log_it), writes "Error invalid parameters.\n" and the usage to
 * usage_stream. Returns 1, the exit status. */
int tool_invalid_parameters(int argc, bool log_it, FILE *usage_stream, const char *const *usage, int usage_count);

/* An unknown command word: logs "Failed unknown command . argv[2]=%s\n" at
 * level 0 (log_it), writes line_format (one %s, the word) to stderr and
 * the usage to usage_stream. Returns status. */
int tool_unknown_command(const char *word, bool log_it, const char *line_format, FILE *usage_stream,
                         const char *const *usage, int usage_count, int status);

/* The failed command's line on stderr: format has one %s, which receives
 * kvt1_error_string(code). Returns status. */
int tool_fail(const char *format, int code, int status);

#endif
