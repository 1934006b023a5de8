/* The worker pool: a bounded first-in first-out queue of requests and a
 * fixed set of threads that run them. Only the event-loop thread queues,
 * pauses, resumes, starts and ends; queuing never blocks it: a full queue
 * parks the request on its connection (back-pressure on that client only)
 * until a worker has taken a job. */
#ifndef KVT1D_WORKER_THREADS_H
#define KVT1D_WORKER_THREADS_H

#include <atomic>

#include "src/linux/kvt1d/l2_event.h"

/* Stores the thread count and the queue limit; starts nothing. */
int worker_threads_init(int thread_count, int queue_limit);
/* Creates the threads. 0. */
int worker_threads_start(void);

/* Hands a request whose body is already whole to the pool with its job.
 * The pool takes the event's header and body (they become null in event);
 * the caller still frees the record itself. 0 when queued or parked on its
 * connection until the queue has room; -1 when it could not be taken (a
 * null event or no memory), in which case the client has been sent a
 * failing reply and event keeps its buffers. */
int worker_thread_exec(l2_event_t_ *event, l2_job_t_ job);

/* Results of worker_threads_put. */
enum { WORKER_PUT_OK = 0, WORKER_PUT_FULL = 1, WORKER_PUT_FAILED = -1 };
/* Queues a job record without waiting: WORKER_PUT_FULL when the queue is
 * at its limit (nothing queued). */
int worker_threads_put(l2_event_t_ *job);
/* Between hold and release (nested), jobs this thread queues wake no
 * worker; release wakes one sleeping worker when jobs wait, and each
 * worker that takes a job wakes the next while jobs are left. The event
 * loop holds wake-ups over one round of ready sockets, so a round of
 * requests costs it one wake-up instead of one each. A thread that waits
 * for a job it queued releases first. */
void worker_threads_hold_wakes(void);
void worker_threads_release_wakes(void);
/* Takes the oldest job, waiting while the pool runs; null once it stops. */
int worker_threads_get(l2_event_t_ **job);

/* Every worker finishes its job and exits; queued jobs wait. 0, or -1
 * when the workers were not running. */
int worker_threads_pause(void);
/* New workers; -1 when they already run. */
int worker_threads_resume(void);
/* Pause, then free every queued job without running it. */
int worker_threads_end(void);

/* The recursive lock that guards the download-running counter and the
 * download-cancel flag; never taken together with the queue's mutex. */
int worker_threads_lock(void);
int worker_threads_unlock(void);

/* 1 while a download job runs; non-zero cancel asks it to stop. Both only
 * under worker_threads_lock. */
extern std::atomic<int> g_download_thread_count;
extern std::atomic<int> g_download_cancel;

/* Queued jobs (for status and tests). */
int worker_threads_queue_count(void);
int worker_threads_thread_count(void);

/* Called by the pool whenever a worker has taken a job out of a queue
 * that was full, so the event loop can queue the parked requests. Set by
 * level 1; null means nobody waits. */
extern void (*worker_threads_room_hook)(void);

/* Called with true when a pause begins (before the workers are joined)
 * and with false when a resume has started them again, so the checks
 * answered outside the pool pause with it. Set by level 1. */
extern void (*worker_threads_pause_hook)(bool pausing);

/* Called once per job that leaves the pool (run or freed at the end), so
 * level 1 can release the job's hold on its connection. */
extern void (*worker_threads_job_done_hook)(l2_event_t_ *job);

/* Registers the daemon as the engines' host: pause and resume of this pool,
 * and download cancellation through g_download_cancel. */
void worker_threads_register_engine_host(void);

#endif
