/* What level 0, the process frame (kvt1d.cpp), offers the levels below
 * it: the queue of pending level-1 events, the wake-up of the event loop,
 * the command line and telemetry's start and stop. */
#ifndef KVT1D_DEAMON_FRAME_H
#define KVT1D_DEAMON_FRAME_H

/* Any thread. */
int PostEvent(int code, int fd);
/* Writes a bodiless packet to the internal socket pair, which wakes the
 * event loop; never blocks (a full pair already has a wake-up pending). */
int SendInternalEventL2(int command, int param1, int param2);
/* Closes the internal socket pair under the lock its writers take, so a
 * late wake-up never writes to a closed (or reused) descriptor. */
void CloseInternalEventFds(void);

int GetParamCount(void);
const char *GetParamStr(int i);

/* Telemetry in the daemon's start and stop orders (event-loop thread).
 * Start, in the start-up handler after both configuration files were
 * read: the mode (off when the switch-off code is present), interval,
 * size limit and directory, the upload settings and the worker pool as
 * the upload's job queue. The place is the URL engine's FC_PLACE, known
 * once its configuration is read. Stop, in the level-2 stop handler
 * before downloads are cancelled and the workers end: the upload of the
 * records of this run, on the calling thread. */
int deamon_telemetry_start(void);
void deamon_telemetry_set_place(const char *place);
int deamon_telemetry_stop(void);

#endif
