/* What the files of level 1 share and nobody else uses: the connection
 * record, the listener's and the loop's state. Event-loop thread unless a
 * function says otherwise. */
#ifndef KVT1D_L1_INTERNAL_H
#define KVT1D_L1_INTERNAL_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "src/linux/kvt1d/l2_event.h"

/* One client connection. The event-loop thread owns the input side; the
 * output side and the job count are shared with the workers under m. */
struct l1_conn_t_ {
  int fd = -1;
  uid_t uid = static_cast<uid_t>(-1);
  pid_t pid = 0;
  bool privileged = false;

  // Input, event-loop thread only.
  unsigned char *in = nullptr;
  size_t in_len = 0;
  size_t in_cap = 0;
  // Bytes that followed a whole header in one read, received straight into
  // a body block (see l1_read_client); they come after in's bytes and live
  // only within one parse.
  unsigned char *rx = nullptr;
  size_t rx_len = 0;
  // Since when the stream has held part of a packet while it was read
  // (0: none); such connections are on the incomplete list, oldest first.
  long long incomplete_since_ms = 0;
  l1_conn_t_ *incomplete_prev = nullptr;
  l1_conn_t_ *incomplete_next = nullptr;
  // When bytes last came in (or the connection was made), for choosing
  // whom to close when descriptors run out.
  std::atomic<long long> last_input_ms{0};
  // A job waiting for room in the queue. Written under m (a worker's reply
  // reads it), read by the loop without m.
  l2_event_t_ *parked = nullptr;

  std::mutex m;
  // Guarded by m; reading, paused_out and eof change only on the event-loop
  // thread, which so may read them without m.
  bool reading = true;         // EPOLLIN wanted
  bool paused_out = false;     // reading stopped until replies drain
  bool resume_posted = false;  // a reply made room: the loop is to read again
  bool eof = false;            // no more input: peer closed, broken or refused
  bool close_posted = false;
  bool out_closed = false;  // replies can no longer be sent
  // Jobs in the pool (queued, running or parked). Falls only under m, where
  // the close is decided; it rises without m, since it rises only while
  // the connection is still read or already held by a job, when no close
  // can be posted.
  std::atomic<int> jobs{0};
  uint32_t events = 0;  // what the epoll set holds for fd (0 = not in it)
  std::string out;      // reply bytes not yet taken by the socket
  // out.size(), readable without m (the loop checks it once per packet).
  std::atomic<size_t> out_bytes{0};
  // Reply bytes of requests read but not answered yet (queued, parked or
  // running jobs), counted with out_bytes against L1_OUT_LIMIT.
  std::atomic<size_t> reserved{0};
};

/* A client that does not read its replies stops being read once its
 * queued replies and those of its unanswered requests reach this; it is
 * read again when they fall to half of it. */
constexpr size_t L1_OUT_LIMIT = 128 * 1024;

/* The reply bytes a request will take (its header and reply body), for
 * the limit above. */
size_t l1_reply_reserve(const deamon_packet_header_t_ &request);
/* Queued and reserved reply bytes of the connection. */
size_t l1_out_pending(const l1_conn_t_ *c);
/* Takes a request's reserve off its connection (the reply is out, or
 * none will come); the reserve becomes 0. Any thread. */
void l1_release_reserve(l2_event_t_ *event);

/* Monotonic milliseconds. */
long long l1_now_ms(void);

/* ---- Connections (L1_conn.cpp) ---- */

/* The connection of a descriptor, or null. */
l1_conn_t_ *l1_conn_of(int fd);
/* Brings the epoll set in line with what the connection wants. Caller
 * holds conn->m. A connection that wants nothing leaves the set, so a
 * hung-up socket that is not read cannot make the loop spin. */
void l1_update_events_locked(l1_conn_t_ *c);
/* True (and marked) when the connection has no input, no job and no
 * pending reply left, so its final close is to be posted. Caller holds
 * conn->m. */
bool l1_post_close_if_idle_locked(l1_conn_t_ *c);
/* Stops reading from the connection for good and lets it close once its
 * jobs and replies are done. */
void l1_request_close(l1_conn_t_ *c);
/* Sends what the connection holds; caller holds conn->m. */
void l1_flush_locked(l1_conn_t_ *c);
/* A bodiless reply on the connection. */
void l1_send_reply_on(l1_conn_t_ *c, int param1);
/* Final close: out of the epoll set and the client set, descriptor
 * closed, record freed. No job may remain. */
void l1_destroy_conn(l1_conn_t_ *c);
/* Wakes the event loop from any thread. */
void l1_wake_loop(void);

/* Jobs that found the queue full, oldest first. */
void l1_retry_parked(void);
void l1_free_parked_jobs(void);

/* ---- Input (L1_read.cpp) ---- */

/* Reads what the socket holds (without blocking) and serves the whole
 * packets among it. */
int l1_read_client(l1_conn_t_ *c);
/* Drains the wake-up packets of the internal socket pair. */
void l1_read_internal(void);

/* Keeps the incomplete list in step with the connection's input after a
 * read: on it while part of a packet waits for the peer. */
void l1_note_incomplete(l1_conn_t_ *c);
/* Takes the connection off the incomplete list. */
void l1_forget_incomplete(l1_conn_t_ *c);
/* Drops the connections whose request stayed incomplete too long; the
 * milliseconds until the next one would be due, or -1 when none waits. */
int l1_drop_incomplete(long long now_ms);

/* ---- Listener (L1_listener.cpp) ---- */

/* The listening socket at SOCKET_NAME, in the epoll set; -1 on failure
 * (logged). */
int l1_make_server_socket(void);
/* Accepts what is pending; the number of connection events posted. */
int l1_accept_clients(void);
/* Accepts paused for lack of descriptors start again when their pause is
 * over; the milliseconds until then, or -1 when none is paused. */
int l1_resume_accepts_if_due(void);

/* ---- Loop (L1_loop.cpp) ---- */

bool l1_loop_init(void);
void l1_loop_release(void);
/* Worker wake-ups held over a round of ready sockets are released. */
void l1_release_held_wakes(void);

/* The epoll set and the connections by descriptor, shared by the files. */
extern std::vector<l1_conn_t_ *> g_l1_conns;

#endif
