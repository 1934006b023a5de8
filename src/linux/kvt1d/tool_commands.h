/* Level 3: the control tool's commands (command 19 of a check session),
 * one handler per sub-command, run on the event-loop thread. Each answers
 * with a text body. */
#ifndef KVT1D_TOOL_COMMANDS_H
#define KVT1D_TOOL_COMMANDS_H

#include "src/linux/kvt1d/l2_event.h"

extern int L3_Status;

int MakeMatrixL3(void);
int ReleaseMatrixL3(void);
int ActionEventL3(int event_code, int fd, l2_event_t_ *event);
/* A text reply body (1,032 bytes) with result in param1. 0, or -1 when
 * the send failed. */
int send_extra_response(l2_event_t_ *event, int result, const char *text);

#endif
