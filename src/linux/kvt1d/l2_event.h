/* A request on its way from level 1 to level 2 and to a worker thread. */
#ifndef KVT1D_L2_EVENT_H
#define KVT1D_L2_EVENT_H

#include "protocol/deamon_packet.h"

struct l1_conn_t_;

typedef int (*l2_job_t_)(int event_code, int event_fd, void *event);

struct l2_event_t_ {
  int event_code;                  /* the packet's command */
  int event_fd;                    /* the client socket it came from */
  deamon_packet_header_t_ *header; /* owned; 20-byte copy */
  unsigned char *body;             /* owned; the whole body, or null */
  l2_job_t_ handler;               /* set by worker_thread_exec */
  /* The connection that asked: it stays open until every job that names
   * it has finished, so the reply cannot reach another client. */
  l1_conn_t_ *conn;
  /* Reply bytes counted against the connection's limit until the reply
   * is out (0 once released). */
  uint32_t reply_reserve;
  /* The connection reads nothing more until this request is answered. */
  uint8_t awaited;
};

/* An uninitialised record for l2_event_free (null when out of memory). */
l2_event_t_ *l2_event_alloc(void);
/* Frees the header, the body and the record (null is ignored). */
void l2_event_free(l2_event_t_ *event);

/* Sends a reply (command 255) on the event's connection. The body, when
 * not null, is sent whole as its size field says. 0, or -1 when the
 * connection is gone. Callable from any thread. */
int deamon_send_reply(l2_event_t_ *event, int param1, int param2, const void *body);

/* A job holds its connection open: the descriptor is closed only after the
 * last job that names it has left the pool. Any thread. */
void l1_conn_job_added(l1_conn_t_ *conn);
void l1_conn_job_removed(l1_conn_t_ *conn);
/* Event-loop thread: keeps a job that found the queue full on its
 * connection and stops reading from it until the queue has room. 0, or -1
 * when the job has no connection. */
int l1_conn_park_job(l2_event_t_ *job);

#endif
