/* What the files of level 1 share and nobody else uses: the connection
 * record, the connection loops, the listener's state.
 *
 * Threads. The event-loop thread (main) runs the level-1 and level-2
 * machines, accepts connections and closes them. Each connection belongs to
 * one connection loop (a thread with its own epoll set), which reads it,
 * frames its packets, answers cheap check requests at once and hands the
 * rest on: requests that may take long to the worker pool, everything that
 * is not a check request to main. A handed-on request stops the reading of
 * its connection until its reply is queued, so the replies of a connection
 * leave in the order of its requests. */
#ifndef KVT1D_L1_INTERNAL_H
#define KVT1D_L1_INTERNAL_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/linux/kvt1d/l2_event.h"

struct l1_loop_t_;

/* One client connection. Its loop owns the input side; the output side and
 * the job count are shared with main and the workers under m. */
struct l1_conn_t_ {
  int fd = -1;
  uid_t uid = static_cast<uid_t>(-1);
  pid_t pid = 0;
  bool privileged = false;
  l1_loop_t_ *loop = nullptr;  // set before the loop sees it; never changes

  // Input, loop thread only.
  unsigned char *in = nullptr;
  size_t in_len = 0;
  size_t in_cap = 0;
  // Bytes that followed a whole header in one read, received straight into
  // a body block (see l1_read_client); they come after in's bytes and live
  // only within one parse.
  unsigned char *rx = nullptr;
  size_t rx_len = 0;
  // Since when the stream has held part of a packet while it was read
  // (0: none); such connections are on the loop's incomplete list, oldest
  // first.
  long long incomplete_since_ms = 0;
  l1_conn_t_ *incomplete_prev = nullptr;
  l1_conn_t_ *incomplete_next = nullptr;
  // On the loop's list of connections to read again in its next round.
  bool again = false;
  // When bytes last came in (or the connection was made), for choosing
  // whom to close when descriptors run out (read by main).
  std::atomic<long long> last_input_ms{0};
  // A request of this connection is answered outside its loop: nothing
  // more is parsed until its reply is queued. Set by the loop, cleared by
  // whoever answers.
  std::atomic<bool> awaiting{false};

  std::mutex m;
  // Guarded by m; paused_out, eof and corked change only on the loop
  // thread, which so may read them without m.
  bool paused_out = false;     // reading stopped until replies drain
  bool resume_posted = false;  // a reply made room: the loop is to read again
  bool eof = false;            // no more input: peer closed, broken or refused
  bool corked = false;         // the loop answers a run of packets: one send at the end
  bool close_posted = false;
  bool out_closed = false;  // replies can no longer be sent
  // Jobs in the pool (queued, running or parked) and requests handed to
  // main. Falls only under m, where the close is decided; it rises without
  // m, since it rises only while the connection is still read or already
  // held by a job, when no close can be posted.
  std::atomic<int> jobs{0};
  uint32_t events = 0;  // what the loop's epoll set holds for fd (0 = not in it)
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

/* Monotonic milliseconds. */
long long l1_now_ms(void);

/* ---- Connections (L1_conn.cpp) ---- */

/* The reply bytes a request will take (its header and reply body), for
 * the limit above. */
size_t l1_reply_reserve(const deamon_packet_header_t_ &request);
/* Queued and reserved reply bytes of the connection. */
size_t l1_out_pending(const l1_conn_t_ *c);
/* The request is answered, or no answer will come: its share of the limit
 * goes back and, when the connection waited for it, its loop reads on. The
 * event's reserve and wait become 0. Any thread, while the request still
 * holds its connection. */
void l1_request_answered(l2_event_t_ *event);

/* The connection of a descriptor, or null. Main only. */
l1_conn_t_ *l1_conn_of(int fd);
/* Brings the loop's epoll set in line with what the connection wants.
 * Caller holds conn->m. */
void l1_update_events_locked(l1_conn_t_ *c);
/* True (and marked) when the connection has no input, no job and no
 * pending reply left, so its final close is to be posted. Caller holds
 * conn->m. */
bool l1_post_close_if_idle_locked(l1_conn_t_ *c);
/* Posts the final close to main (any thread). */
void l1_post_close(l1_conn_t_ *c);
/* Stops reading from the connection for good and lets it close once its
 * jobs and replies are done. Loop thread. */
void l1_request_close(l1_conn_t_ *c);
/* Ends the connection at once: shut down, replies still owed dropped.
 * Loop thread. */
void l1_drop_conn(l1_conn_t_ *c);
/* Sends what the connection holds; caller holds conn->m. */
void l1_flush_locked(l1_conn_t_ *c);
/* Sends the replies a run held back, then asks for what they need next:
 * writability while some wait, and reading again when their sending made
 * room for a connection that stopped being read. Caller holds conn->m. */
void l1_flush_and_resume_locked(l1_conn_t_ *c);
/* A bodiless reply on the connection. */
void l1_send_reply_on(l1_conn_t_ *c, int param1);
/* Final close on main: descriptor closed, the client set updated, the
 * record handed back to its loop to free. No job may remain. */
void l1_destroy_conn(l1_conn_t_ *c);
/* Frees the record (its loop, or main once the loops have stopped). */
void l1_free_conn(l1_conn_t_ *c);
/* Wakes main from any thread. */
void l1_wake_main(void);

/* ---- Input (L1_read.cpp), loop thread ---- */

/* Reads what the socket holds (without blocking) and serves the whole
 * packets among it. The epoll set reports edges: a short read is taken as
 * the socket's end for now, unless to_end (the peer has closed, or the
 * reading was held back), which reads until the socket says so. */
int l1_read_client(l1_conn_t_ *c, bool to_end);
/* Takes the connection off its loop's incomplete list. */
void l1_forget_incomplete(l1_conn_t_ *c);
/* Drops the connections of the loop whose request stayed incomplete too
 * long; the milliseconds until the next one is due, 0 when one was just
 * dropped, or -1 when none waits. */
int l1_drop_incomplete(l1_loop_t_ *loop, long long now_ms);

/* ---- Connection loops (L1_loops.cpp) ---- */

enum l1_loop_message_t_ {
  L1_LOOP_ADD,   /* main: a new connection for this loop */
  L1_LOOP_READ,  /* read and parse the connection again */
  L1_LOOP_CLOSE, /* main: end the connection (descriptors ran out) */
  L1_LOOP_FREE,  /* main: the connection is closed; free its record */
};

struct l1_loop_t_ {
  int index = 0;
  int epfd = -1;
  int wake_fd = -1;  // eventfd in the epoll set
  std::thread thread;

  std::mutex m;  // inbox and stop
  std::vector<std::pair<l1_loop_message_t_, l1_conn_t_ *>> inbox;
  bool stop = false;

  // Loop thread only.
  l1_conn_t_ *incomplete_head = nullptr;
  l1_conn_t_ *incomplete_tail = nullptr;
  std::vector<l1_conn_t_ *> again;
  std::deque<l2_event_t_ *> parked;  // jobs that found the queue full

  std::atomic<int> parked_count{0};
  // Inside a check answered on the loop (see l1_queries_pause).
  std::atomic<int> in_query{0};
  // Connections of this loop (main, for choosing a loop).
  int conns = 0;
};

/* The loop of the calling thread, or null on main and the workers. */
l1_loop_t_ *l1_current_loop(void);
/* Starts and stops the connection loops; main. */
bool l1_loops_start(void);
void l1_loops_stop(void);
/* Frees the jobs the stopped loops parked, then what else they hold;
 * main, after the workers have ended. */
void l1_loops_free_parked(void);
void l1_loops_release(void);
/* The loop a new connection goes to (the one with fewest). */
l1_loop_t_ *l1_loop_for_new_conn(void);
/* Queues a message for the loop and wakes it; any thread. */
void l1_loop_post(l1_loop_t_ *loop, l1_loop_message_t_ what, l1_conn_t_ *c);
/* Checks answered on a loop run between enter and leave; false (nothing
 * entered) while queries are paused. */
bool l1_query_enter(l1_loop_t_ *loop);
void l1_query_leave(l1_loop_t_ *loop);
/* While paused no check runs on a loop: they go to the (paused) worker
 * queue instead. Pause returns once no loop is inside a check. */
void l1_queries_pause(void);
void l1_queries_resume(void);

/* Jobs that found the worker queue full, parked by their owner (main or a
 * loop) and queued as room comes. */
void l1_retry_parked(std::deque<l2_event_t_ *> &parked, std::atomic<int> &count);
void l1_free_parked(std::deque<l2_event_t_ *> &parked, std::atomic<int> &count);
/* Main's own parked jobs (main only). */
std::deque<l2_event_t_ *> &l1_main_parked(void);
std::atomic<int> &l1_main_parked_count(void);

/* ---- Main's requests (L1_loop.cpp) ---- */

/* Hands a request a loop read to main (the event record is taken). */
void l1_main_take_request(l2_event_t_ *event);
/* Serves the requests handed to main and the jobs it parked. */
void l1_read_internal(void);
/* Frees what main still holds at the stop. */
void l1_main_release_requests(void);

/* ---- Listener (L1_listener.cpp) ---- */

/* The listening socket at SOCKET_NAME, in the epoll set; -1 on failure
 * (logged). */
int l1_make_server_socket(void);
/* Accepts what is pending; the number of connection events posted. */
int l1_accept_clients(void);
/* Accepts paused for lack of descriptors start again when their pause is
 * over; the milliseconds until then, or -1 when none is paused. */
int l1_resume_accepts_if_due(void);

/* ---- Main's wait (L1_loop.cpp) ---- */

bool l1_loop_init(void);
void l1_loop_release(void);
/* Worker wake-ups held over a round of ready sockets are released. */
void l1_release_held_wakes(void);

/* The connections by descriptor; main only. */
extern std::vector<l1_conn_t_ *> g_l1_conns;

#endif
