/* Level 2: sessions and the dispatch of requests to their handlers. */
#ifndef KVT1D_L2_IMPL_H
#define KVT1D_L2_IMPL_H

#include "src/linux/kvt1d/l2_event.h"

/* 1 while a download job runs; non-zero cancel asks it to stop. Both only
 * under worker_threads_lock. */
extern int g_download_thread_count;
extern int g_download_cancel;

int MakeMatrixL2(void);
int ReleaseMatrixL2(void);
/* Internal events 0 start, 1 stop, 2 connection accepted, 3 connection
 * closed (no record), and the request commands 4 to 31 with their record,
 * whose body is whole. A handler that hands the request to the pool takes
 * its header and body; level 1 frees what the record still holds. */
int ActionEventL2(int event_code, int fd, l2_event_t_ *event);

#endif
