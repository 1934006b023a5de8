/* Byte-exact texts of the tools' shared frame: operators and scripts
 * read them. */
#ifndef KVT1_TOOL_MESSAGES_H
#define KVT1_TOOL_MESSAGES_H

#define TOOL_MSG_INVALID_PARAMETERS_LOG "Failed invalid parameters. argc=%d\n"
#define TOOL_MSG_INVALID_PARAMETERS "Error invalid parameters.\n"
#define TOOL_MSG_UNKNOWN_COMMAND_LOG "Failed unknown command . argv[2]=%s\n"

#endif
