/* What the control tool asks of the client library beyond kvt1.h: the
 * tool commands (command 19) of a check session. Linked from kvt1_client;
 * the shared library does not export them. */
#ifndef KVT1_PT2_TOOL_H
#define KVT1_PT2_TOOL_H

#include "kvt1.h"

/* Sends tool sub-command sub_command with value and copies the daemon's
 * answer text (at most length - 1 characters) into text. 0, or
 * KVT1_ERR_BADHANDLE, KVT1_ERR_INVALIDPARAMETER (no text buffer), the
 * exchange's KVT1_ERR_SENDFAIL, KVT1_ERR_RECVFAIL or KVT1_ERR_INTERNAL, or
 * the daemon's result. */
int check_extra_impl(HCTE handle, int sub_command, int value, char *text, int length);
/* The same with a 16-byte value body of byte_count bytes from bytes (a
 * category version set); byte_count below 0 sends no body. */
int check_extra_for_dyn_impl(HCTE handle, int sub_command, int value, const unsigned char *bytes, int byte_count,
                             char *text, int length);

#endif
