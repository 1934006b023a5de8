#include "src/linux/kvt1d/L1_impl.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "cloud/cloud_settings.h"
#include "common/kv_config.h"
#include "common/log/trace_log.h"
#include "common/service_log/service_log.h"
#include "common/signature.h"
#include "common/tools.h"
#include "common/version_strings.h"
#include "database/cache_engine.h"
#include "engines/cts_engine.h"
#include "engines/download_client.h"
#include "engines/extra_download.h"
#include "engines/keyword_download.h"
#include "engines/sc_engine.h"
#include "kvt1.h"
#include "src/linux/kvt1d/L2_impl.h"
#include "src/linux/kvt1d/deamon_conf.h"
#include "src/linux/kvt1d/deamon_frame.h"
#include "src/linux/kvt1d/engine_start.h"
#include "src/linux/kvt1d/start_report.h"
#include "src/linux/kvt1d/worker_threads.h"

int L1Status = 0;
handle_t_ *g_deamon_handle = nullptr;
int g_server_fd = -1;
int g_epoll_fd = -1;
int g_internal_fds[2] = {-1, -1};
std::set<int> g_client_fds;
int g_client_fd_count = 0;
long g_ulimit_n = 0;
long g_ulimit_n_check = 0;
int g_l1_start_failed = 0;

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
  // a body block (see read_client); they come after in's bytes and live
  // only within one parse.
  unsigned char *rx = nullptr;
  size_t rx_len = 0;
  // A job waiting for room in the queue. Written under m (a worker's reply
  // reads it), read by the loop without m.
  l2_event_t_ *parked = nullptr;

  std::mutex m;
  // Guarded by m; reading, paused_out and eof change only on the event-loop
  // thread, which so may read them without m.
  bool reading = true;      // EPOLLIN wanted
  bool paused_out = false;  // reading stopped until replies drain
  bool eof = false;         // no more input: peer closed, broken or refused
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
};

namespace {

constexpr int kMaxEvents = 10000;
constexpr int kWaitMs = 60000;
constexpr size_t kInitialIn = 4096;
constexpr size_t kMaxIn = sizeof(deamon_packet_header_t_) + DEAMON_BODY_REQUEST_MAX;
// A client that does not read its replies stops being read beyond this.
constexpr size_t kOutLimit = 256 * 1024;
// Out of descriptors: accepts pause this long so the loop does not spin.
constexpr long kAcceptPauseMs = 100;
// Packets taken from one connection per readiness, so one busy client
// cannot hold the loop.
constexpr int kPacketsPerTurn = 32;

typedef int (*l1_handler_t_)(int, int);

l1_handler_t_ L1Matrix[11][8];

epoll_event *g_events = nullptr;
std::vector<l1_conn_t_ *> g_conns;  // by descriptor

std::deque<l1_conn_t_ *> g_parked;
std::atomic<int> g_parked_count{0};

// Worker wake-ups held over the round of events one epoll wait returned.
bool g_wakes_held = false;

bool g_accept_paused = false;
long long g_accept_resume_ms = 0;

// Request blocks (header, body, job record) are filled by the event loop
// and freed by a worker. Through the allocator every such pair takes the
// loop's arena lock from both sides, and each large body goes through its
// slow large-block path; recycled here they cost neither.
// Sanitizer builds keep exact blocks so overruns and late uses show.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycle = false;
#else
constexpr bool kRecycle = true;
#endif

// Each thread keeps a few blocks of each class and trades them with the
// shared store in batches, so a request costs no lock in the common case.
enum block_class_t_ { BLOCK_HEADER, BLOCK_EVENT, BLOCK_BODY, BLOCK_CLASSES };

struct block_store_t_ {
  size_t size;
  size_t batch;  // blocks a thread keeps before handing them back
  size_t keep;   // blocks the store holds at most
  std::mutex m;
  std::vector<void *> blocks;
};

block_store_t_ *block_stores() {
  // Never destroyed: workers may still free while the process exits.
  static block_store_t_ *s = [] {
    auto *st = new block_store_t_[BLOCK_CLASSES];
    st[BLOCK_HEADER].size = sizeof(deamon_packet_header_t_);
    st[BLOCK_EVENT].size = sizeof(l2_event_t_);
    st[BLOCK_BODY].size = DEAMON_BODY_REQUEST_MAX;
    st[BLOCK_HEADER].batch = st[BLOCK_EVENT].batch = 32;
    st[BLOCK_BODY].batch = 8;
    st[BLOCK_HEADER].keep = st[BLOCK_EVENT].keep = 4096;
    st[BLOCK_BODY].keep = 512;
    return st;
  }();
  return s;
}

// Set once the thread's cache is gone (thread or process exit): blocks
// freed after that go straight back to the allocator.
thread_local bool t_blocks_gone = false;

struct block_cache_t_ {
  std::vector<void *> blocks[BLOCK_CLASSES];
  ~block_cache_t_() {
    t_blocks_gone = true;
    for (auto &v : blocks)
      for (void *p : v) MY_FREE(p);
  }
};
thread_local block_cache_t_ t_blocks;

void *take_block(block_class_t_ k) {
  block_store_t_ &st = block_stores()[k];
  if (kRecycle && !t_blocks_gone) {
    std::vector<void *> &mine = t_blocks.blocks[k];
    if (mine.empty()) {
      std::lock_guard<std::mutex> g(st.m);
      mine.swap(st.blocks);
    }
    if (!mine.empty()) {
      void *p = mine.back();
      mine.pop_back();
      return p;
    }
  }
  return MY_MALLOC(st.size);
}

// Any malloc'd block of at least the class size may come back.
void give_block(block_class_t_ k, void *p) {
  if (!p) return;
  block_store_t_ &st = block_stores()[k];
  if (!kRecycle || t_blocks_gone || malloc_usable_size(p) < st.size) {
    MY_FREE(p);
    return;
  }
  std::vector<void *> &mine = t_blocks.blocks[k];
  mine.push_back(p);
  if (mine.size() < st.batch) return;
  {
    std::lock_guard<std::mutex> g(st.m);
    while (!mine.empty() && st.blocks.size() < st.keep) {
      st.blocks.push_back(mine.back());
      mine.pop_back();
    }
  }
  for (void *q : mine) MY_FREE(q);
  mine.clear();
}

// Bodies above this size take a whole largest-request block.
constexpr size_t kSmallBody = 1024;

void *take_body(size_t size) { return size > kSmallBody ? take_block(BLOCK_BODY) : MY_MALLOC(size); }

void give_body(void *p) { give_block(BLOCK_BODY, p); }

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void set_status_L1(int status) {
  WriteLog(4, "set_status_L1", "L1 Status [%d] -> [%d]", L1Status, status);
  L1Status = status;
}

l1_conn_t_ *conn_of(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= g_conns.size()) return nullptr;
  return g_conns[static_cast<size_t>(fd)];
}

// Brings the epoll set in line with what the connection wants. Caller
// holds conn->m. A connection that wants nothing leaves the set, so a
// hung-up socket that is not read cannot make the loop spin.
void update_events_locked(l1_conn_t_ *c) {
  uint32_t want = 0;
  if (c->reading && !c->paused_out && !c->eof && !c->parked) want |= EPOLLIN;
  if (!c->out.empty() && !c->out_closed) want |= EPOLLOUT;
  if (want == c->events) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.fd = c->fd;
  int r;
  if (want == 0)
    r = epoll_ctl(g_epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
  else if (c->events == 0)
    r = epoll_ctl(g_epoll_fd, EPOLL_CTL_ADD, c->fd, &ev);
  else
    r = epoll_ctl(g_epoll_fd, EPOLL_CTL_MOD, c->fd, &ev);
  if (r != 0) {
    int err = errno;
    WriteLog(1, "update_events", "Failed epoll_ctl fd = %d . errno = %d , strerror = %s", c->fd, err, strerror(err));
  }
  c->events = want;
}

// Posts the final close once the connection has no input, no job and no
// pending reply left. Caller holds conn->m. True when posted.
bool post_close_if_idle_locked(l1_conn_t_ *c) {
  if (!c->eof || c->close_posted || c->jobs > 0 || (!c->out.empty() && !c->out_closed)) return false;
  c->close_posted = true;
  return true;
}

void wake_loop() { SendInternalEventL2(DEAMON_COMMAND_WAKEUP, -1, 0); }

// Stops reading from the connection for good and lets it close once its
// jobs and replies are done. Event-loop thread.
void request_close(l1_conn_t_ *c) {
  bool post;
  {
    std::lock_guard<std::mutex> g(c->m);
    c->eof = true;
    update_events_locked(c);
    post = post_close_if_idle_locked(c);
  }
  if (post) PostEvent(6, c->fd);
}

// Sends what the connection holds; caller holds conn->m.
void flush_locked(l1_conn_t_ *c) {
  while (!c->out.empty() && !c->out_closed) {
    ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      c->out.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    int err = n < 0 ? errno : 0;
    WriteLog(1, "send_stream", "Interrupt write by error , errno = %d , errorstr = %s", err, strerror(err));
    c->out_closed = true;
    c->out.clear();
  }
  c->out_bytes.store(c->out.size(), std::memory_order_relaxed);
}

// Final close of a connection: out of the epoll set and the client set,
// descriptor closed, record freed. Event-loop thread, no job may remain.
void destroy_conn(l1_conn_t_ *c) {
  {
    std::lock_guard<std::mutex> g(c->m);
    if (c->events != 0) {
      if (epoll_ctl(g_epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr) != 0) {
        int err = errno;
        WriteLog(1, "del_epoll_event_fd", "Failed  epoll_ctl EPOLL_CTL_DEL . errno = %d , strerror = %s", err,
                 strerror(err));
      }
      c->events = 0;
    }
  }
  g_client_fds.erase(c->fd);
  g_client_fd_count = static_cast<int>(g_client_fds.size());
  WriteLog(4, "del_epoll_event_fd", "g_client_fd_count = %d", g_client_fd_count);
  if (static_cast<size_t>(c->fd) < g_conns.size()) g_conns[static_cast<size_t>(c->fd)] = nullptr;
  WriteLog(4, "del_epoll_event_fd", "close event_fd = %d", c->fd);
  close(c->fd);
  free(c->in);
  give_body(c->rx);
  delete c;
}

void free_parked_jobs() {
  for (l1_conn_t_ *c : g_parked) {
    if (!c->parked) continue;
    l2_event_t_ *job = c->parked;
    {
      std::lock_guard<std::mutex> g(c->m);
      c->parked = nullptr;
    }
    l1_worker_job_done(job);
    l2_event_free(job);
  }
  g_parked.clear();
  g_parked_count = 0;
}

// Queues parked jobs while the queue has room, oldest first.
void retry_parked() {
  while (!g_parked.empty()) {
    l1_conn_t_ *c = g_parked.front();
    l2_event_t_ *job = c->parked;
    if (job) {
      int r = worker_threads_put(job);
      if (r == WORKER_PUT_FULL) return;
      {
        std::lock_guard<std::mutex> g(c->m);
        c->parked = nullptr;
        update_events_locked(c);
      }
      if (r != WORKER_PUT_OK) {
        deamon_send_reply(job, KVT1_ERR_NOTENOUGHMEMORY, 0, nullptr);
        l1_worker_job_done(job);
        l2_event_free(job);
      }
      // Bytes already buffered behind the parked request are taken now.
      PostEvent(7, c->fd);
    }
    g_parked.pop_front();
    g_parked_count.fetch_sub(1);
  }
}

bool grow_input(l1_conn_t_ *c, size_t need) {
  if (c->in_cap >= need) return true;
  size_t cap = c->in_cap ? c->in_cap : kInitialIn;
  while (cap < need) cap *= 2;
  if (cap > kMaxIn) cap = kMaxIn;
  if (cap < need) return false;
  unsigned char *p = static_cast<unsigned char *>(realloc(c->in, cap));
  if (!p) return false;
  c->in = p;
  c->in_cap = cap;
  return true;
}

// Puts the bytes read into the body block behind the input buffer, where
// they belong, and gives the block back.
bool settle_rx(l1_conn_t_ *c) {
  if (!c->rx) return true;
  bool ok = true;
  if (c->rx_len) {
    ok = grow_input(c, c->in_len + c->rx_len);
    if (ok) {
      memcpy(c->in + c->in_len, c->rx, c->rx_len);
      c->in_len += c->rx_len;
    }
  }
  give_body(c->rx);
  c->rx = nullptr;
  c->rx_len = 0;
  return ok;
}

void consume_input(l1_conn_t_ *c, size_t n) {
  if (n < c->in_len) memmove(c->in, c->in + n, c->in_len - n);
  c->in_len -= n;
}

void send_reply_on(l1_conn_t_ *c, int param1) {
  deamon_packet_header_t_ h;
  deamon_packet_make_header(&h, DEAMON_COMMAND_REPLY, param1, 0, 0);
  l1_conn_send(c, &h, nullptr, 0);
}

void refuse_broken(l1_conn_t_ *c) {
  WriteLog(1, "L1E007_S5", "Readed data was broken.");
  shutdown(c->fd, SHUT_RDWR);
  request_close(c);
}

enum parse_result_t_ { PARSE_NEED_MORE, PARSE_STOP };

// Takes every whole packet out of the connection's buffer. The body size
// of each request must be the one its command fixes: a wrong size is
// answered with KVT1_ERR_INVALIDPARAMETER and the connection is closed
// after the reply, since the rest of the stream can no longer be framed.
parse_result_t_ parse_packets_in(l1_conn_t_ *c);

parse_result_t_ parse_packets(l1_conn_t_ *c) {
  parse_result_t_ r = parse_packets_in(c);
  // Whatever stays unparsed goes back into the input buffer in order.
  if (c->rx && !settle_rx(c)) {
    WriteLog(1, "MakeL2Event", "Failed malloc memory. size = %d , errno = %d , strerror = %s",
             static_cast<int>(c->in_len + c->rx_len), ENOMEM, strerror(ENOMEM));
    send_reply_on(c, KVT1_ERR_NOTENOUGHMEMORY);
    request_close(c);
    return PARSE_STOP;
  }
  return r;
}

parse_result_t_ parse_packets_in(l1_conn_t_ *c) {
  static const char *fn = "L1E007_S5";
  for (int taken = 0;; ++taken) {
    if (c->eof || c->parked) return PARSE_STOP;
    if (c->out_bytes.load(std::memory_order_relaxed) > kOutLimit) {
      std::lock_guard<std::mutex> g(c->m);
      c->paused_out = true;
      update_events_locked(c);
      return PARSE_STOP;
    }
    if (taken >= kPacketsPerTurn) {
      // Level-triggered epoll reports the socket again only while unread
      // bytes wait in it; buffered ones are taken on a posted event.
      PostEvent(7, c->fd);
      return PARSE_STOP;
    }
    if (c->in_len == 0) return PARSE_NEED_MORE;
    if (c->in[0] != DEAMON_PACKET_HEADER_LENGTH) {
      WriteLog(4, fn, "Read data header size = %d", c->in[0]);
      refuse_broken(c);
      return PARSE_STOP;
    }
    if (c->in_len >= 4 && memcmp(c->in + 1, "KVT", 3) != 0) {
      refuse_broken(c);
      return PARSE_STOP;
    }
    if (c->in_len < sizeof(deamon_packet_header_t_)) return PARSE_NEED_MORE;

    deamon_packet_header_t_ h;
    memcpy(&h, c->in, sizeof h);
    WriteLog(4, fn, "Read data header size = %d", h.header_length);
    const bool known = h.command >= DEAMON_COMMAND_FIRST && h.command <= DEAMON_COMMAND_LAST;
    if (!deamon_request_body_size_ok(h.command, h.param1, h.param2, h.body_size)) {
      WriteLog(1, fn, "Invalid body size. command = %u , body_size = %d , fd = %d", h.command, h.body_size, c->fd);
      send_reply_on(c, KVT1_ERR_INVALIDPARAMETER);
      request_close(c);
      return PARSE_STOP;
    }
    const size_t body_size = h.body_size > 0 ? static_cast<size_t>(h.body_size) : 0;
    const size_t whole = sizeof h + body_size;
    // A large body read whole into its own block is taken as it is;
    // anything else is parsed from the input buffer.
    const bool body_in_rx = c->rx && c->in_len == sizeof h && known && body_size > kSmallBody &&
                            body_size <= c->rx_len &&
                            !(deamon_request_is_privileged(h.command, h.param1) && !c->privileged);
    if (c->rx && !body_in_rx && !settle_rx(c)) {
      WriteLog(1, "MakeL2Event", "Failed malloc memory. size = %d , errno = %d , strerror = %s",
               static_cast<int>(whole), ENOMEM, strerror(ENOMEM));
      send_reply_on(c, KVT1_ERR_NOTENOUGHMEMORY);
      request_close(c);
      return PARSE_STOP;
    }
    if (!known) {
      // The wake-up packet and unknown commands carry nothing to serve.
      if (h.command != DEAMON_COMMAND_WAKEUP) WriteLog(2, fn, "Unknown command = %u , fd = %d", h.command, c->fd);
      consume_input(c, whole);
      continue;
    }
    if (!body_in_rx && c->in_len < whole) {
      if (!grow_input(c, whole)) {
        WriteLog(1, "MakeL2Event", "Failed malloc memory. size = %d , errno = %d , strerror = %s",
                 static_cast<int>(whole), ENOMEM, strerror(ENOMEM));
        send_reply_on(c, KVT1_ERR_NOTENOUGHMEMORY);
        request_close(c);
        return PARSE_STOP;
      }
      return PARSE_NEED_MORE;
    }

    if (deamon_request_is_privileged(h.command, h.param1) && !c->privileged) {
      WriteLog(1, fn,
               "Refused command = %u , param1 = %d from peer uid = %d , pid = %d : not root nor the daemon's user",
               h.command, h.param1, static_cast<int>(c->uid), static_cast<int>(c->pid));
      consume_input(c, whole);
      send_reply_on(c, KVT1_ERR_BADHANDLE);
      continue;
    }

    deamon_packet_header_t_ *hc = static_cast<deamon_packet_header_t_ *>(take_block(BLOCK_HEADER));
    unsigned char *body = nullptr;
    bool from_rx = false;
    if (body_in_rx && hc && grow_input(c, sizeof h + (c->rx_len - body_size))) {
      // What follows the body is the start of the next packets.
      const size_t rest = c->rx_len - body_size;
      body = c->rx;
      memcpy(c->in + sizeof h, c->rx + body_size, rest);
      c->in_len = sizeof h + rest;
      c->rx = nullptr;
      c->rx_len = 0;
      from_rx = true;
    } else if (body_in_rx && !settle_rx(c)) {
      give_block(BLOCK_HEADER, hc);
      WriteLog(1, "MakeL2Event", "Failed malloc memory. size = %d , errno = %d , strerror = %s",
               static_cast<int>(whole), ENOMEM, strerror(ENOMEM));
      send_reply_on(c, KVT1_ERR_NOTENOUGHMEMORY);
      request_close(c);
      return PARSE_STOP;
    } else if (body_size) {
      body = static_cast<unsigned char *>(take_body(body_size));
    }
    if (!hc || (body_size && !body)) {
      WriteLog(1, "MakeL2Event", "Failed malloc memory. size = %d , errno = %d , strerror = %s",
               static_cast<int>(body_size), ENOMEM, strerror(ENOMEM));
      give_block(BLOCK_HEADER, hc);
      give_body(body);
      consume_input(c, whole);
      send_reply_on(c, KVT1_ERR_NOTENOUGHMEMORY);
      continue;
    }
    *hc = h;
    if (from_rx) {
      consume_input(c, sizeof h);
    } else {
      if (body_size) memcpy(body, c->in + sizeof h, body_size);
      consume_input(c, whole);
    }
    // The record lives only through the dispatch (level 2 keeps no record,
    // the pool copies it), so it needs no heap block of its own.
    l2_event_t_ ev{};
    ev.event_code = static_cast<int>(h.command);
    ev.event_fd = c->fd;
    ev.header = hc;
    ev.body = body;
    ev.handler = nullptr;
    ev.conn = c;
    ActionEventL2(ev.event_code, c->fd, &ev);
    give_block(BLOCK_HEADER, ev.header);
    give_body(ev.body);
  }
}

// Reads what the socket holds (without blocking) and serves the whole
// packets among it.
int read_client(l1_conn_t_ *c) {
  static const char *fn = "L1E007_S5";
  for (;;) {
    if (parse_packets(c) == PARSE_STOP) return 0;
    if (!c->reading) return 0;
    if (!grow_input(c, c->in_len + 1)) return 0;
    size_t space = c->in_cap - c->in_len;
    ssize_t n;
    if (c->in_len == 0 && space >= sizeof(deamon_packet_header_t_) &&
        (c->rx = static_cast<unsigned char *>(take_block(BLOCK_BODY))) != nullptr) {
      // At a packet boundary the header goes into the input buffer and what
      // follows into a body block, so a large body is not copied again.
      iovec iov[2];
      iov[0].iov_base = c->in;
      iov[0].iov_len = sizeof(deamon_packet_header_t_);
      iov[1].iov_base = c->rx;
      iov[1].iov_len = DEAMON_BODY_REQUEST_MAX;
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      space = iov[0].iov_len + iov[1].iov_len;
      n = recvmsg(c->fd, &msg, MSG_DONTWAIT);
      if (n > static_cast<ssize_t>(iov[0].iov_len)) {
        c->rx_len = static_cast<size_t>(n) - iov[0].iov_len;
        n = static_cast<ssize_t>(iov[0].iov_len);
        c->in_len = static_cast<size_t>(n);
        if (c->rx_len < iov[1].iov_len) {
          parse_packets(c);
          return 0;
        }
        continue;
      }
      const int err = errno;
      settle_rx(c);  // nothing in it: the block goes back
      errno = err;
    } else {
      n = recv(c->fd, c->in + c->in_len, space, MSG_DONTWAIT);
    }
    if (n > 0) {
      c->in_len += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < space) {
        // The socket is empty for now; epoll reports it again.
        parse_packets(c);
        return 0;
      }
      continue;
    }
    if (n == 0) {
      WriteLog(4, fn, "connection close read return 0");
      if (c->in_len > 0) parse_packets(c);
      request_close(c);
      return 0;
    }
    if (errno == EINTR) {
      WriteLog(4, fn, "Interrupt select by systemcall");
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    int err = errno;
    WriteLog(4, fn, "Interrupt read by error , errno = %d , errorstr = %s", err, strerror(err));
    request_close(c);
    return 0;
  }
}

void read_internal() {
  unsigned char buf[4096];
  for (;;) {
    ssize_t n = recv(g_internal_fds[0], buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      WriteLog(4, "L1E007_S5", "Read internal packets. size = %d", static_cast<int>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  retry_parked();
}

// The socket takes the group of its directory when the directory is
// set-group-id (as a file made there would): an operator opens check
// sessions to a group with `install -d -m 2770 -g GROUP`, no setting
// needed. Management stays with root and the daemon's own user.
void take_directory_group(const char *path) {
  static const char *fn = "L1E003_S2";
  std::string dir(path);
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : dir.substr(0, slash);
  struct stat ds, ss;
  if (stat(dir.c_str(), &ds) != 0 || (ds.st_mode & S_ISGID) == 0 || lstat(path, &ss) != 0) return;
  if (ss.st_gid != ds.st_gid && lchown(path, static_cast<uid_t>(-1), ds.st_gid) != 0) {
    int err = errno;
    WriteLog(1, fn, "Failed chown socket file [%s] to group %u . errno = %d , errstr = %s", path,
             static_cast<unsigned>(ds.st_gid), err, strerror(err));
    return;
  }
  WriteLog(3, fn, "Socket file [%s] takes group %u of its directory.", path, static_cast<unsigned>(ds.st_gid));
}

int make_server_socket() {
  static const char *fn = "L1E003_S2";
  const char *path = g_deamon_handle->SOCKET_NAME;
  WriteLog(4, fn, "Create socket PF_UNIX,SOCK_STREAM");
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    int err = errno;
    WriteLog(1, fn, "Failed create socket . errno = %d , errstr = %s", err, strerror(err));
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) {
    WriteLog(1, fn, "Failed bind socket[%d] . errno = %d , errstr = %s", s, ENAMETOOLONG, strerror(ENAMETOOLONG));
    close(s);
    return -1;
  }
  strcpy(addr.sun_path, path);

  // Only a stale socket is removed: a live daemon keeps its path, and a
  // file that is not a socket is never unlinked.
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      WriteLog(1, fn, "Failed bind socket[%d] . %s exists and is not a socket", s, path);
      close(s);
      return -1;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int cr = probe >= 0 ? connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) : -1;
    int cerr = errno;
    if (probe >= 0) close(probe);
    if (cr == 0 || (probe >= 0 && cerr == EAGAIN)) {
      WriteLog(1, fn, "Failed bind socket[%d] . another daemon is listening on %s", s, path);
      close(s);
      return -1;
    }
    if (probe >= 0 && cerr != ECONNREFUSED && cerr != ENOENT) {
      WriteLog(1, fn, "Failed bind socket[%d] . cannot tell whether %s is in use . errno = %d , errstr = %s", s, path,
               cerr, strerror(cerr));
      close(s);
      return -1;
    }
    WriteLog(3, fn, "Unlink stale socket file = %s", path);
    unlink(path);
  }

  WriteLog(4, fn, "bind socket[%d] AF_UNIX,%s", s, path);
  // Owner and group only, from the moment the path exists.
  mode_t old_mask = umask(0117);
  int br = bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  int berr = errno;
  umask(old_mask);
  if (br != 0) {
    WriteLog(1, fn, "Failed bind socket[%d] . errno = %d , errstr = %s", s, berr, strerror(berr));
    close(s);
    return -1;
  }
  if (chmod(path, 0660) != 0) {
    int err = errno;
    WriteLog(1, fn, "Failed chmod socket file [%s] . errno = %d , errstr = %s", path, err, strerror(err));
    close(s);
    unlink(path);
    return -1;
  }
  take_directory_group(path);
  int backlog = static_cast<int>(kv_config_number(g_deamon_property.LISTEN_QUEUE_MAX));
  WriteLog(4, fn, "listen socket[%d] backlog=%d", s, backlog);
  if (listen(s, backlog) != 0) {
    int err = errno;
    WriteLog(1, fn, "Failed listen socket[%d] . errno = %d , errstr = %s", s, err, strerror(err));
    close(s);
    unlink(path);
    return -1;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = s;
  if (epoll_ctl(g_epoll_fd, EPOLL_CTL_ADD, s, &ev) != 0) {
    int err = errno;
    WriteLog(1, fn, "Failed epoll_ctl EPOLL_CTL_ADD . errno = %d , strerror = %s", err, strerror(err));
    close(s);
    unlink(path);
    return -1;
  }
  return s;
}

void pause_accepts() {
  if (g_accept_paused || g_server_fd < 0) return;
  epoll_ctl(g_epoll_fd, EPOLL_CTL_DEL, g_server_fd, nullptr);
  g_accept_paused = true;
  g_accept_resume_ms = now_ms() + kAcceptPauseMs;
}

void resume_accepts_if_due() {
  if (!g_accept_paused || now_ms() < g_accept_resume_ms) return;
  g_accept_paused = false;
  if (g_server_fd < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = g_server_fd;
  if (epoll_ctl(g_epoll_fd, EPOLL_CTL_ADD, g_server_fd, &ev) != 0) {
    int err = errno;
    WriteLog(1, "WaitFDListL1", "Failed epoll_ctl EPOLL_CTL_ADD . errno = %d , strerror = %s", err, strerror(err));
  }
}

// Accepts what is pending. A failed accept never ends the loop: it is
// logged, and when descriptors ran out accepting pauses briefly.
int accept_clients() {
  static const char *fn = "WaitFDListL1";
  int posted = 0;
  WriteLog(4, fn, "Accept g_server_fd = %d", g_server_fd);
  for (int i = 0; i < 64; ++i) {
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    int c = accept4(g_server_fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR) continue;
      WriteLog(1, fn, "Failed accept socket . socket = %d , errno = %d , errstr = %s", g_server_fd, err, strerror(err));
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) pause_accepts();
      if (err == ECONNABORTED || err == EPROTO) continue;
      break;
    }
    WriteLog(4, fn, "Accept client_fd = %d", c);
    if (g_client_fd_count > g_ulimit_n_check) {
      close(c);
      WriteLog(1, fn, "Failed to accept. g_client_fd_count is over _SC_OPEN_MAX. close fd = %d", c);
      continue;
    }
    PostEvent(5, c);
    ++posted;
  }
  return posted;
}

}  // namespace

/* ---- l2_event_t_ and replies ---- */

void l2_event_free(l2_event_t_ *event) {
  if (!event) return;
  give_block(BLOCK_HEADER, event->header);
  give_body(event->body);
  give_block(BLOCK_EVENT, event);
}

l2_event_t_ *l2_event_alloc(void) { return static_cast<l2_event_t_ *>(take_block(BLOCK_EVENT)); }

int deamon_send_reply(l2_event_t_ *event, int param1, int param2, const void *body) {
  if (!event) return -1;
  uint32_t body_size = 0;
  if (body) memcpy(&body_size, body, sizeof body_size);
  if (!event->conn)
    return send_packet(event->event_fd, DEAMON_COMMAND_REPLY, param1, param2, body, DEAMON_SEND_TEXTS_DAEMON);
  deamon_packet_header_t_ h;
  deamon_packet_make_header(&h, DEAMON_COMMAND_REPLY, param1, param2, static_cast<int32_t>(body_size));
  return l1_conn_send(event->conn, &h, body, body_size);
}

/* ---- Connections, any thread ---- */

void l1_conn_job_added(l1_conn_t_ *c) {
  if (!c) return;
  c->jobs.fetch_add(1, std::memory_order_relaxed);
}

void l1_conn_job_removed(l1_conn_t_ *c) {
  if (!c) return;
  bool post;
  int fd = c->fd;
  {
    std::lock_guard<std::mutex> g(c->m);
    --c->jobs;
    post = post_close_if_idle_locked(c);
  }
  if (post) {
    PostEvent(6, fd);
    wake_loop();
  }
}

int l1_conn_send(l1_conn_t_ *c, const void *header, const void *body, size_t body_len) {
  std::lock_guard<std::mutex> g(c->m);
  if (c->out_closed) return -1;
  const size_t hl = sizeof(deamon_packet_header_t_);
  size_t total = hl + (body ? body_len : 0);
  size_t sent = 0;
  if (c->out.empty()) {
    iovec iov[2];
    iov[0].iov_base = const_cast<void *>(header);
    iov[0].iov_len = hl;
    iov[1].iov_base = const_cast<void *>(body);
    iov[1].iov_len = body ? body_len : 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = body && body_len ? 2 : 1;
    for (;;) {
      ssize_t n = sendmsg(c->fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        sent = static_cast<size_t>(n);
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      int err = errno;
      WriteLog(1, "send_stream", "Interrupt write by error , errno = %d , errorstr = %s", err, strerror(err));
      c->out_closed = true;
      update_events_locked(c);
      return -1;
    }
    if (sent == total) return 0;
  }
  // What the socket did not take waits for EPOLLOUT on the event loop.
  try {
    if (sent < hl) c->out.append(static_cast<const char *>(header) + sent, hl - sent);
    size_t body_from = sent > hl ? sent - hl : 0;
    if (body && body_len > body_from) c->out.append(static_cast<const char *>(body) + body_from, body_len - body_from);
  } catch (const std::bad_alloc &) {
    c->out_closed = true;
    c->out.clear();
    c->out_bytes.store(0, std::memory_order_relaxed);
    update_events_locked(c);
    return -1;
  }
  c->out_bytes.store(c->out.size(), std::memory_order_relaxed);
  update_events_locked(c);
  return 0;
}

int l1_conn_park_job(l2_event_t_ *job) {
  l1_conn_t_ *c = job ? job->conn : nullptr;
  if (!c) return -1;
  try {
    g_parked.push_back(c);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  {
    // Under m: a worker's reply reads parked to decide what epoll watches.
    std::lock_guard<std::mutex> g(c->m);
    c->parked = job;
    update_events_locked(c);
  }
  WriteLog(4, "worker_thread_exec", "Worker queue is full. fd = %d waits", c->fd);
  g_parked_count.fetch_add(1);
  // A worker may have taken a job before the count above was visible.
  retry_parked();
  return 0;
}

void l1_worker_room(void) {
  if (g_parked_count.load() > 0) wake_loop();
}

void l1_worker_job_done(l2_event_t_ *job) {
  if (job) l1_conn_job_removed(job->conn);
}

/* ---- Matrix ---- */

int MakeMatrixL1(void) {
  static const char *fn = "MakeMatrixL1";
  g_deamon_handle = nullptr;
  L1Status = 0;
  g_server_fd = -1;
  g_epoll_fd = -1;
  g_internal_fds[0] = g_internal_fds[1] = -1;
  g_client_fds.clear();
  g_client_fd_count = 0;
  g_l1_start_failed = 0;

  for (auto &row : L1Matrix)
    for (auto &cell : row) cell = L1_NULL;
  L1Matrix[1][0] = L1E001_S0;
  L1Matrix[2][1] = L1E002_S1;
  L1Matrix[3][2] = L1E003_S2;
  L1Matrix[4][3] = L1E004_S3;
  L1Matrix[5][4] = L1E005_S4;
  L1Matrix[5][5] = L1E005_S5;
  L1Matrix[6][4] = L1E006_S5;
  L1Matrix[6][5] = L1E006_S5;
  L1Matrix[6][6] = L1E006_S6;
  L1Matrix[7][4] = L1E007_S5;
  L1Matrix[7][5] = L1E007_S5;
  L1Matrix[7][6] = L1E007_S6;
  for (int e : {8, 10}) {
    L1Matrix[e][1] = L1E008_S1;
    L1Matrix[e][2] = L1E008_S2;
    L1Matrix[e][3] = L1E008_S3;
    L1Matrix[e][4] = L1E008_S4;
    L1Matrix[e][5] = L1E008_S5;
  }
  L1Matrix[9][6] = L1E009_S6;

  if (!g_events) g_events = new (std::nothrow) epoll_event[kMaxEvents];
  g_epoll_fd = g_events ? epoll_create1(EPOLL_CLOEXEC) : -1;
  if (g_epoll_fd < 0) {
    int err = g_events ? errno : ENOMEM;
    WriteLog(1, fn, "Failed  epoll_create . errno = %d , strerror = %s", err, strerror(err));
    return -1;
  }
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, g_internal_fds) != 0) {
    int err = errno;
    WriteLog(1, fn, "Failed create socketpair . errno = %d , strerror = %s", err, strerror(err));
    return -1;
  }
  WriteLog(4, fn, "g_internal_fds[0] = %d", g_internal_fds[0]);
  WriteLog(4, fn, "g_internal_fds[1] = %d", g_internal_fds[1]);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = g_internal_fds[0];
  if (epoll_ctl(g_epoll_fd, EPOLL_CTL_ADD, g_internal_fds[0], &ev) != 0) {
    int err = errno;
    WriteLog(1, fn, "Failed epoll_ctl EPOLL_CTL_ADD [%d] . errno = %d , strerror = %s", g_internal_fds[0], err,
             strerror(err));
    return -1;
  }
  worker_threads_room_hook = l1_worker_room;
  worker_threads_job_done_hook = l1_worker_job_done;
  return 0;
}

int ReleaseMatrixL1(void) {
  if (g_epoll_fd >= 0) close(g_epoll_fd);
  g_epoll_fd = -1;
  CloseInternalEventFds();
  delete[] g_events;
  g_events = nullptr;
  return 0;
}

int ActionEventL1(int event, int fd) {
  if (event < 0 || event > 10 || L1Status < 0 || L1Status > 7) return 0;
  WriteLog(4, "ActionEventL1", "Call L1Matrix[%d][%d]", event, L1Status);
  l1_handler_t_ h = L1Matrix[event][L1Status];
  // An accepted socket nobody takes any more is closed, not leaked.
  if (h == L1_NULL && event == 5 && fd >= 0 && !conn_of(fd)) close(fd);
  return h(event, fd);
}

int WaitFDListL1(void) {
  static const char *fn = "WaitFDListL1";
  // The round before is served: its jobs wake the workers they need at once.
  if (g_wakes_held) {
    g_wakes_held = false;
    worker_threads_release_wakes();
  }
  resume_accepts_if_due();
  int timeout = kWaitMs;
  if (g_accept_paused) {
    long long left = g_accept_resume_ms - now_ms();
    timeout = left < 0 ? 0 : static_cast<int>(left);
  }
  int n = epoll_wait(g_epoll_fd, g_events, kMaxEvents, timeout);
  if (n < 0) {
    int err = errno;
    if (err == EINTR) {
      WriteLog(4, fn, "Interrupt epoll_wait by systemcall");
      return 0;
    }
    WriteLog(1, fn, "Interrupt epoll_wait by error , errno = %d , errorstr = %s", err, strerror(err));
    return -1;
  }
  if (n == 0) {
    WriteLog(4, fn, "Interrupt epoll_wait by timeout");
    return 0;
  }
  int posted = 0;
  worker_threads_hold_wakes();
  g_wakes_held = true;
  for (int i = 0; i < n; ++i) {
    int fd = g_events[i].data.fd;
    uint32_t e = g_events[i].events;
    if (fd == g_server_fd) {
      posted += accept_clients();
      continue;
    }
    l1_conn_t_ *c = conn_of(fd);
    if (!c) {
      if (e & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        WriteLog(4, fn, "Readable client_fd = %d", fd);
        PostEvent(7, fd);
        ++posted;
      }
      continue;
    }
    bool resumed = false, post_close = false, readable = false;
    if (e == EPOLLIN) {
      // The common case needs nothing the workers share.
      readable = true;
    } else {
      std::lock_guard<std::mutex> g(c->m);
      if ((e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && !c->out.empty()) {
        flush_locked(c);
        if (c->paused_out && c->out.size() <= kOutLimit / 2) {
          c->paused_out = false;
          resumed = true;
        }
        update_events_locked(c);
        post_close = post_close_if_idle_locked(c);
      }
      // A hang-up is read (and so seen as the end) only while reading.
      readable = (e & EPOLLIN) || ((e & (EPOLLHUP | EPOLLERR)) && (c->events & EPOLLIN));
    }
    if (readable || resumed) {
      WriteLog(4, fn, "Readable client_fd = %d", fd);
      PostEvent(7, fd);
      ++posted;
    }
    if (post_close) {
      PostEvent(6, fd);
      ++posted;
    }
  }
  return posted;
}

int MakeL1StatusText(char *dst, int len) {
  if (!dst || len <= 0) return 0;
  memset(dst, 0, static_cast<size_t>(len));
  char line[1024];
  snprintf(line, sizeof line, "L1Status=%d\n", L1Status);
  strncat(dst, line, static_cast<size_t>(len) - strlen(dst) - 1);
  snprintf(line, sizeof line, "connection_count=%d\n", static_cast<int>(g_client_fds.size()));
  strncat(dst, line, static_cast<size_t>(len) - strlen(dst) - 1);
  return 0;
}

int add_epoll_event_fd(int fd) {
  static const char *fn = "add_epoll_event_fd";
  WriteLog(4, fn, "epoll_ctl EPOLL_CTL_ADD = %d", fd);
  l1_conn_t_ *c = new (std::nothrow) l1_conn_t_;
  if (c && static_cast<size_t>(fd) >= g_conns.size()) {
    try {
      g_conns.resize(static_cast<size_t>(fd) + 1024, nullptr);
    } catch (const std::bad_alloc &) {
      delete c;
      c = nullptr;
    }
  }
  if (!c) {
    WriteLog(1, fn, "Failed epoll_ctl EPOLL_CTL_ADD . errno = %d , strerror = %s", ENOMEM, strerror(ENOMEM));
    close(fd);
    return -1;
  }
  c->fd = fd;
  ucred cred{};
  socklen_t cl = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0) {
    c->uid = cred.uid;
    c->pid = cred.pid;
    c->privileged = cred.uid == 0 || cred.uid == geteuid();
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (epoll_ctl(g_epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    int err = errno;
    WriteLog(1, fn, "Failed epoll_ctl EPOLL_CTL_ADD . errno = %d , strerror = %s", err, strerror(err));
    close(fd);
    delete c;
    return -1;
  }
  c->events = EPOLLIN;
  g_conns[static_cast<size_t>(fd)] = c;
  g_client_fds.insert(fd);
  g_client_fd_count = static_cast<int>(g_client_fds.size());
  WriteLog(4, fn, "g_client_fds.insert(%d)", fd);
  WriteLog(4, fn, "g_client_fd_count = %d", g_client_fd_count);
  return 0;
}

/* Closes the connection when nothing of it is left in flight: 1 when it
 * was closed, 0 when jobs or replies hold it (it closes once they end). */
int del_epoll_event_fd(int fd) {
  l1_conn_t_ *c = conn_of(fd);
  if (!c) return 0;
  {
    std::lock_guard<std::mutex> g(c->m);
    c->eof = true;
    if (c->jobs > 0 || (!c->out.empty() && !c->out_closed)) {
      update_events_locked(c);
      return 0;
    }
  }
  destroy_conn(c);
  return 1;
}

void close_server_socket(void) {
  static const char *fn = "close_server_socket";
  if (g_server_fd >= 0 && !g_accept_paused && epoll_ctl(g_epoll_fd, EPOLL_CTL_DEL, g_server_fd, nullptr) != 0) {
    int err = errno;
    WriteLog(1, fn, "Failed epoll_ctl EPOLL_CTL_DEL. errno = %d ,strerror = %s", err, strerror(err));
  }
  g_accept_paused = false;
  if (g_server_fd > 0) {
    WriteLog(4, fn, "Close socket g_server_fd = %d", g_server_fd);
    close(g_server_fd);
    g_server_fd = -1;
    const char *path = g_deamon_handle ? g_deamon_handle->SOCKET_NAME : "";
    WriteLog(4, fn, "Unlink socket file = %s", path);
    if (unlink(path) != 0) {
      int err = errno;
      WriteLog(1, fn, "Failed unlink socket file = %s . errno = %d , strerror = %s", path, err, strerror(err));
    }
  }
}

/* ---- Handlers ---- */

int L1_NULL(int event, int) {
  WriteLog(2, "L1_NULL", "!!!!!===== L1_NULL , event_code = [%d] , L1Status = [%d] =====!!!!!", event, L1Status);
  return 0;
}

int L1E001_S0(int, int) {
  static const char *fn = "L1E001_S0";
  handle_t_ *h = create_handle();
  if (!h) {
    WriteLog(0, fn, "Fail create_handle ABORT");
    g_l1_start_failed = 1;
    set_status_L1(7);
    return -1;
  }
  g_deamon_handle = h;
  const char *conf = GetParamStr(1);
  snprintf(h->conf_path, sizeof h->conf_path, "%s", conf ? conf : "");
  start_report_step_conf_file(h->conf_path, "kvt1.conf", false);

  auto fail = [&](const char *message) {
    WriteLog(0, fn, "%s", message);
    free_handle(g_deamon_handle);
    g_deamon_handle = nullptr;
    g_l1_start_failed = 1;
    set_status_L1(7);
    return -1;
  };

  int r = read_deamon_conf_file(h);
  // Applied whatever the result, so the failure reaches the configured file.
  trace_log_set_max(deamon_conf_trace_log_max());
  trace_log_set_level(deamon_conf_trace_log_level());
  trace_log_set_path(g_deamon_conf.TRACE_LOG_PATH);
  if (r != 0) return fail("Fail read_deamon_conf_file ABORT");
  if (kv_config_number(h->URLDB_ENABLE) == 0 && kv_config_number(h->IPDB_ENABLE) == 0)
    return fail("Fail read_deamon_conf_file ABORT. Both urldb and ipdb are disable.");
  service_log_set_max(static_cast<int>(kv_config_number(g_deamon_conf.SERVICE_LOG_MAX)));
  service_log_set_path(g_deamon_conf.SERVICE_LOG_PATH);
  start_report_step_conf_file(h->conf_path, "properties.conf", true);
  if (read_deamon_property_file(h) != 0) return fail("Fail read_deamon_property_file ABORT");

  g_ulimit_n = sysconf(_SC_OPEN_MAX);
  if (g_ulimit_n < 0) {
    g_ulimit_n = 4096;
    g_ulimit_n_check = 3840;
  } else {
    g_ulimit_n_check = g_ulimit_n - 256 < 256 ? 256 : g_ulimit_n - 256;
  }

  deamon_telemetry_start();

  download_initialize();

  long threads = kv_config_number(g_deamon_property.WORKER_THREAD_COUNT);
  if (threads <= 4) threads = 32;
  long queue = kv_config_number(g_deamon_property.WORKER_THREAD_QUEUE_MAX);
  if (queue < g_ulimit_n_check) queue = g_ulimit_n_check + 256;
  if (queue > INT_MAX) queue = INT_MAX;
  worker_threads_init(static_cast<int>(threads), static_cast<int>(queue));

  WriteLog(3, "init_engines", "SDK Signature = [%s]", signature_kvt1());
  if ((r = fc_engine_init(0)) != 0) WriteLog(2, "init_engines", "Failed fc_engine_init ... [%d]", r);
  if ((r = fc_engine_init_ipdb(0)) != 0) WriteLog(2, "init_engines", "Failed fc_engine_init_ipdb ... [%d]", r);
  if ((r = sc_engine_init(0)) != 0) WriteLog(2, "init_engines", "Failed sc_engine_init ... [%d]", r);
  if (g_deamon_conf.HYBRID_ENABLE[0] == '1') {
    if ((r = cache_engine_init(0)) != 0) WriteLog(2, "init_engines", "Failed cache_engine_init ... [%d]", r);
    if ((r = cache_engine_ipdb_init(0)) != 0) WriteLog(2, "init_engines", "Failed cache_engine_ipdb_init ... [%d]", r);
    CloudMatching::set_conf_handle(g_deamon_handle);
    CloudMatching::init_connection();
  } else {
    WriteLog(3, "init_engines", "Hybrid mode disabled.");
  }
  if ((r = extra_download_init(0)) != 0) WriteLog(2, "init_engines", "Failed extra_download_init ... [%d]", r);
  if ((r = keyword_download_init(0)) != 0) WriteLog(2, "init_engines", "Failed keyword_download_init ... [%d]", r);
  fc_engine_set_enabled_db(h, 0);
  sc_engine_set_enabled_db(h, 0);

  WriteLog(4, fn, "SDK Version and Revision = %s", version_get_sdk_and_revision());
  set_status_L1(1);
  PostEvent(2, -1);
  const char *verify = getenv("KVT1_TLS_VERIFYCERT_ENABLE");
  WriteLog(4, fn, "KVT1_TLS_VERIFYCERT_ENABLE = %s", verify ? verify : "(null)");
  WriteLog(3, fn, "sysconf(_SC_OPEN_MAX) = %d", static_cast<int>(g_ulimit_n));
  return 0;
}

int L1E002_S1(int, int) {
  static const char *fn = "L1E002_S1";
  handle_t_ *h = g_deamon_handle;
  void *block = nullptr;
  int r;
  auto failed = [&](const char *what) {
    WriteLog(1, fn, "Failed %s. ret = %d", what, r);
    g_l1_start_failed = 1;
    PostEvent(8, -1);
    return -1;
  };
  start_report_step_conf_file(h->conf_path, "kvt1.conf", false);
  if ((r = fc_engine_read_conf_file(h, &block)) != 0) return failed("fc_engine_read_conf_file");
  h->fc_conf = static_cast<fc_engine_conf_t_ *>(block);
  deamon_telemetry_set_place(h->fc_conf->FC_PLACE);
  block = nullptr;
  if ((r = sc_engine_read_conf_file(h, &block)) != 0) return failed("sc_engine_read_conf_file");
  h->sc_conf = static_cast<sc_engine_conf_t_ *>(block);
  block = h->fc_conf;
  if ((r = cache_engine_read_conf_file(h, &block)) != 0) return failed("cache_engine_read_conf_file");
  // The cached id lists are the client library's; the daemon keeps none.
  auto release = [](auto *&p) {
    if (p) {
      MY_FREE(p);
      p = nullptr;
    }
  };
  release(h->category_ids);
  h->category_id_count = 0;
  release(h->reputation_ids);
  h->reputation_id_count = 0;
  for (int i = 0; i < 5; ++i) {
    release(h->iab_category_ids[i]);
    h->iab_category_id_count[i] = 0;
  }
  release(h->age_rating_ids);
  h->age_rating_id_count = 0;
  release(h->category_group_ids);
  h->category_group_id_count = 0;
  block = nullptr;
  if ((r = extra_download_read_conf_file(h, &block)) != 0) return failed("extra_download_read_conf_file");
  h->extra_download_conf = static_cast<extra_download_conf_t_ *>(block);
  block = nullptr;
  if ((r = keyword_download_read_conf_file(h, &block)) != 0) return failed("keyword_download_read_conf_file");
  h->keyword_download_conf = static_cast<keyword_download_conf_t_ *>(block);
  set_status_L1(2);
  PostEvent(3, -1);
  return 0;
}

int L1E003_S2(int, int) {
  start_report_step(g_deamon_handle->SOCKET_NAME);
  int s = make_server_socket();
  if (s < 0) {
    g_l1_start_failed = 1;
    PostEvent(8, -1);
    return -1;
  }
  start_report_end();
  g_server_fd = s;
  set_status_L1(3);
  PostEvent(4, -1);
  return 0;
}

int L1E004_S3(int, int) {
  worker_threads_register_engine_host();
  begin_engines();
  worker_threads_start();
  ActionEventL2(0, -1, nullptr);
  set_status_L1(4);
  return 0;
}

int L1E005_S4(int, int fd) {
  if (add_epoll_event_fd(fd) != 0) return -1;
  set_status_L1(5);
  ActionEventL2(2, fd, nullptr);
  return 0;
}

int L1E005_S5(int, int fd) {
  if (add_epoll_event_fd(fd) != 0) return -1;
  ActionEventL2(2, fd, nullptr);
  return 0;
}

int L1E006_S5(int, int fd) {
  l1_conn_t_ *c = conn_of(fd);
  // Only the close that was posted for this connection ends it; the
  // descriptor stays open until then, so it cannot name another client.
  if (!c) return 0;
  {
    std::lock_guard<std::mutex> g(c->m);
    if (!c->close_posted) return 0;
  }
  if (del_epoll_event_fd(fd) != 1) return 0;
  if (g_client_fd_count <= 0 && L1Status == 5) set_status_L1(4);
  ActionEventL2(3, fd, nullptr);
  return 0;
}

int L1E006_S6(int, int) { return 0; }

int L1E007_S5(int, int fd) {
  if (fd == g_internal_fds[0]) {
    read_internal();
    return 0;
  }
  l1_conn_t_ *c = conn_of(fd);
  if (!c) return 0;
  return read_client(c);
}

int L1E007_S6(int, int fd) {
  // Wake-ups are still drained while stopping; clients are not served.
  if (fd == g_internal_fds[0]) {
    unsigned char buf[4096];
    while (recv(g_internal_fds[0], buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
  return 0;
}

int L1E008_S1(int, int) {
  set_status_L1(6);
  PostEvent(9, -1);
  return 0;
}

int L1E008_S2(int event, int fd) { return L1E008_S1(event, fd); }

int L1E008_S3(int, int) {
  set_status_L1(6);
  close_server_socket();
  PostEvent(9, -1);
  return 0;
}

namespace {
void stop_running() {
  // The stop handlers may wait on the workers: nothing queued stays unwoken.
  if (g_wakes_held) {
    g_wakes_held = false;
    worker_threads_release_wakes();
  }
  set_status_L1(6);
  close_server_socket();
  ActionEventL2(1, -1, nullptr);
  worker_threads_end();
  free_parked_jobs();
  end_engines();
}
}  // namespace

int L1E008_S4(int, int) {
  stop_running();
  // Connections that were closing while their last replies drained.
  std::vector<int> left(g_client_fds.begin(), g_client_fds.end());
  for (int fd : left)
    if (l1_conn_t_ *c = conn_of(fd)) destroy_conn(c);
  PostEvent(9, -1);
  return 0;
}

int L1E008_S5(int event, int fd) { return L1E008_S4(event, fd); }

int L1E009_S6(int, int) {
  set_status_L1(7);
  int r;
  if ((r = fc_engine_uninit(0)) != 0) WriteLog(2, "uninit_engines", "Failed fc_engine_uninit ... [%d]", r);
  if ((r = fc_engine_uninit_ipdb(0)) != 0) WriteLog(2, "uninit_engines", "Failed fc_engine_uninit_ipdb ... [%d]", r);
  if ((r = sc_engine_uninit(0)) != 0) WriteLog(2, "uninit_engines", "Failed sc_engine_uninit ... [%d]", r);
  if ((r = cache_engine_uninit(0)) != 0) WriteLog(2, "uninit_engines", "Failed cache_engine_uninit ... [%d]", r);
  if ((r = extra_download_uninit(0)) != 0) WriteLog(2, "uninit_engines", "Failed extra_download_uninit ... [%d]", r);
  if ((r = keyword_download_uninit(0)) != 0)
    WriteLog(2, "uninit_engines", "Failed keyword_download_uninit ... [%d]", r);
  download_finalize();
  free_handle(g_deamon_handle);
  g_deamon_handle = nullptr;
  return 0;
}

/* begin_engines and end_engines: engine_start.cpp. */
