/* Level 2: the check machine and the database-management machine, their
 * sessions, and the dispatch of requests to their handlers. All of it runs
 * on the event-loop thread; the jobs it queues run on worker threads. */
#ifndef KVT1D_L2_IMPL_H
#define KVT1D_L2_IMPL_H

#include <atomic>
#include <set>

#include "src/linux/kvt1d/l2_event.h"
#include "src/linux/kvt1d/tool_host.h"

/* Level-2 events: the internal ones below, then the request commands
 * (DEAMON_CMD_*, 4 to 31), whose code is the packet's command. */
enum l2_internal_event_t_ {
  L2_EV_START = 0,    /* after the engines have begun and the workers started */
  L2_EV_STOP = 1,     /* at the stop, before the workers end */
  L2_EV_ACCEPTED = 2, /* fd: a connection was added */
  L2_EV_CLOSED = 3,   /* fd: a connection was removed */
};
constexpr int L2_EVENTS = 32;

/* States of both machines. */
enum l2_state_t_ {
  L2_S_NOT_STARTED = 0,
  L2_S_IDLE = 1,    /* no session of this kind is open */
  L2_S_OPEN = 2,    /* at least one session of this kind is open: its requests are served */
  L2_S_STOPPED = 3, /* final */
  L2_STATES = 4
};

/* The check machine's state is read by the connection loops too (see
 * L2_1_check_job); main alone changes it. */
extern std::atomic<int> L2_1Status;
extern int L2_2Status;
extern std::set<int> g_check_fds;
extern int g_check_connection_count;
extern std::set<int> g_dbmng_fds;
extern int g_dbmng_connection_count;

typedef int (*l2_handler_t_)(int event_code, int fd, l2_event_t_ *event);

int MakeMatrixL2(void);
int ReleaseMatrixL2(void);
/* Internal events 0 start, 1 stop, 2 connection accepted, 3 connection
 * closed (no record), and the request commands 4 to 31 with their record,
 * whose body is whole. A handler that hands the request to the pool takes
 * its header and body; level 1 frees what the record still holds.
 * Every request gets one reply: one that no open session serves is
 * answered at once with a failing result. */
int ActionEventL2(int event_code, int fd, l2_event_t_ *event);

void remove_check_connection(int fd);
void remove_dbmng_connection(int fd);

/* The worker job that the check machine, in state 2, gives a request of
 * this command with nothing else to do (the check, information and
 * categorise requests); null for every other command. A connection loop
 * runs it itself, or hands it to the pool, while a check session is open. */
l2_job_t_ L2_1_check_job(int command);
/* Answers a request that no machine serves in its state (a failing
 * result, logged), as ActionEventL2 does. A check request while no check
 * session is open reaches only null cells of both tables, whatever the
 * management machine's state: a connection loop answers it so itself. */
void L2_reply_unserved(l2_event_t_ *event);
/* 1 when the request's job is answered from the local data only (no cloud
 * look-up), so that running it where it was read costs no wait. */
int L2_1_check_is_local(const l2_event_t_ *event);

/* Result codes of requests that no handler serves. */
/* A check or management request while no session of its kind is open, or
 * after the stop. */
constexpr int L2_NO_SESSION_RESULT = 0x10006; /* KVT1_ERR_BADHANDLE */
/* A management request from a connection that does not hold the
 * management session. */
constexpr int L2_NOT_SESSION_HOLDER_RESULT = 0x10002; /* KVT1_ERR_LOCKFAIL */

#endif
