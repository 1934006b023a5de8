/* Level 0 of the daemon: the process frame, the queue of pending level-1
 * events, the signal thread and the main loop. */
#ifndef KVT1D_KVT1D_H
#define KVT1D_KVT1D_H

#include <atomic>

#include "src/linux/kvt1d/deamon_frame.h"

/* 0 starting, 1 running, 2 stopping (after the event loop has ended). Read
 * by the signal thread while the main thread sets it. */
extern std::atomic<int> L0Status;

/* The oldest pending level-1 event: 1, or 0 when none waits (any
 * thread). */
int PopEvent(int *code, int *fd);

/* Runs until level 1 has ended; 0, or -1 after an abort. */
int StartEventLoop(void);

/* main of kvt1d. */
int kvt1d_main(int argc, char **argv);

#endif
