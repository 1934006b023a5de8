/* Level 0 of the daemon: the process frame, the queue of pending level-1
 * events, the signal thread and the main loop. */
#ifndef KVT1D_KVT1D_H
#define KVT1D_KVT1D_H

#include <atomic>

/* 0 starting, 1 running, 2 stopping (after the event loop has ended). Read
 * by the signal thread while the main thread sets it. */
extern std::atomic<int> L0Status;

/* Any thread. */
int PostEvent(int code, int fd);
int PopEvent(int *code, int *fd);
int PostShutdownEvent(void);
/* Writes a bodiless packet to the internal socket pair, which wakes the
 * event loop; never blocks (a full pair already has a wake-up pending). */
int SendInternalEventL2(int command, int param1, int param2);
/* Closes the internal socket pair under the lock its writers take, so a
 * late wake-up never writes to a closed (or reused) descriptor. */
void CloseInternalEventFds(void);

int GetParamCount(void);
const char *GetParamStr(int i);
int MakeL0StatusText(char *dst, int len);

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

/* Runs until level 1 has ended; 0, or -1 after an abort. */
int StartEventLoop(void);

/* main of kvt1d. */
int kvt1d_main(int argc, char **argv);

#endif
