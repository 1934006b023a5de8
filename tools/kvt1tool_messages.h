/* Byte-exact texts of kvt1tool: operators and scripts read them. */
#ifndef KVT1_KVT1TOOL_MESSAGES_H
#define KVT1_KVT1TOOL_MESSAGES_H

/* Expands to three comma-separated strings, as an array initializer takes them. The last two
   literals have no comma between them, so they join into one line; the count given to
   tool_print_usage is then 3. */
#define KT_USAGE_LINES                                                                         \
  "Usage: kvt1tool [path] [command]\n", "       path    ... kvt1.conf file path\n",            \
      "       command ... status | dlstop | logrotate | loglevel0-5 | loglevel-1 | version | " \
      "catverset-[LATEST|YYYYMMDDNN]\n"

#define KT_LOG_BEGIN "Failed kvt1_check_begin ... %d , %s\n"
#define KT_LOG_EXTRA "Failed check_extra_impl ... %d , %s\n"
/* Takes an int, then a string, like the two above, but ends without a newline. */
#define KT_LOG_END "Failed kvt1_check_end ... %d,%s"

#define KT_ERR_UNKNOWN_COMMAND "Error unknown command ... %s \n"
/* From here on the formats fit tool_fail, which supplies exactly one string, the error text. */
#define KT_ERR_STATUS "Error Failed output status  ... %s\n"
#define KT_ERR_LOGROTATE "Error Failed log rotate ... %s\n"
#define KT_ERR_DLSTOP "Error Failed download stop ... %s\n"
#define KT_ERR_LOGLEVEL "Error Failed change log level ... %s\n"
#define KT_ERR_TELEMETRY "Error Failed telemetry log upload ... %s\n"
#define KT_ERR_VERSION "Error Failed to get version information ... %s\n"
#define KT_ERR_SHUTDOWN "Error Failed shutdown daemon process ... %s\n"
#define KT_ERR_CATVERSET "Error Failed reserve a change of category versionset ... %s\n"

#endif
