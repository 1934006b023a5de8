/* Level 1: the daemon's life cycle, its listening socket and its client
 * connections. Everything here runs on the event-loop thread, except the
 * l1_conn_* calls marked as callable from any thread. */
#ifndef KVT1D_L1_IMPL_H
#define KVT1D_L1_IMPL_H

#include <set>

#include "src/linux/kvt1d/deamon_handle.h"
#include "src/linux/kvt1d/l2_event.h"
#include "src/linux/kvt1d/tool_host.h"

/* Level-1 events (the code of a level-0 event). */
enum l1_event_t_ {
  L1_EV_START = 1,            /* dispatched by main */
  L1_EV_READ_ENGINE_CONF = 2, /* the engines' own configuration */
  L1_EV_LISTEN = 3,           /* create the listening socket */
  L1_EV_BEGIN = 4,            /* begin the engines and the workers */
  L1_EV_ACCEPTED = 5,         /* fd: a new connection */
  L1_EV_CLOSED = 6,           /* fd: a connection closed or broken */
  L1_EV_READABLE = 7,         /* fd: a readable socket (also the internal pair) */
  L1_EV_STOP = 8,
  L1_EV_FINISH = 9,
  L1_EV_STOP_AGAIN = 10, /* the handlers of 8; nothing posts it */
  L1_EVENTS = 11
};

/* Level-1 states. */
enum l1_state_t_ {
  L1_S_INITIAL = 0,
  L1_S_CONFIGURED = 1,         /* handle made, both configuration files read */
  L1_S_ENGINES_CONFIGURED = 2, /* the engines' own configuration read */
  L1_S_LISTENING = 3,
  L1_S_RUNNING = 4,         /* engines begun, workers running, no client */
  L1_S_RUNNING_CLIENTS = 5, /* at least one client socket open */
  L1_S_STOPPING = 6,
  L1_S_ENDED = 7, /* the main loop ends */
  L1_STATES = 8
};

extern int L1Status;
extern int g_server_fd;
extern int g_epoll_fd;
extern int g_internal_fds[2];
extern std::set<int> g_client_fds;
extern int g_client_fd_count;
extern long g_ulimit_n;
extern long g_ulimit_n_check;

/* Set when a start step failed (configuration, engines' configuration,
 * listening socket): the daemon then stops and exits non-zero. */
extern int g_l1_start_failed;

int MakeMatrixL1(void);
int ReleaseMatrixL1(void);
int ActionEventL1(int event, int fd);
/* One epoll wait. The number of events posted (0 on time-out, interruption
 * or when only replies were flushed), or -1 when the wait itself failed. */
int WaitFDListL1(void);

/* A request left incomplete this long (the peer sent part of a packet and
 * no more while it was read) drops its connection. Fixed; a test host may
 * shorten it before the loop starts. */
extern int g_l1_incomplete_limit_ms;

int add_epoll_event_fd(int fd);
int del_epoll_event_fd(int fd);
void close_server_socket(void);

/* Level-1 handlers (event, fd). */
int L1_NULL(int event, int fd);
int L1E001_S0(int event, int fd);
int L1E002_S1(int event, int fd);
int L1E003_S2(int event, int fd);
int L1E004_S3(int event, int fd);
int L1E005_S4(int event, int fd);
int L1E005_S5(int event, int fd);
int L1E006_S5(int event, int fd);
int L1E006_S6(int event, int fd);
int L1E007_S5(int event, int fd);
int L1E007_S6(int event, int fd);
int L1E008_S1(int event, int fd);
int L1E008_S2(int event, int fd);
int L1E008_S3(int event, int fd);
int L1E008_S4(int event, int fd);
int L1E008_S5(int event, int fd);
int L1E009_S6(int event, int fd);

/* Connections (the job accounting is in l2_event.h). Any thread. */
int l1_conn_send(l1_conn_t_ *conn, const void *header, const void *body, size_t body_len);

/* Hooks the pool calls (set up by MakeMatrixL1). */
void l1_worker_room(void);
void l1_worker_job_done(l2_event_t_ *job);

#endif
