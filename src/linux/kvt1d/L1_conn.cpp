// The connection object: its output side (replies sent at once when the
// socket takes them, else kept until it is writable), the jobs that hold it
// open, the jobs parked on it while the queue is full, and its close.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/log/trace_log.h"
#include "kvt1.h"
#include "src/linux/kvt1d/L1_impl.h"
#include "src/linux/kvt1d/L1_internal.h"
#include "src/linux/kvt1d/deamon_frame.h"
#include "src/linux/kvt1d/request_blocks.h"
#include "src/linux/kvt1d/worker_threads.h"

std::vector<l1_conn_t_ *> g_l1_conns;

namespace {
std::deque<l1_conn_t_ *> g_parked;
std::atomic<int> g_parked_count{0};
}  // namespace

long long l1_now_ms(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

l1_conn_t_ *l1_conn_of(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= g_l1_conns.size()) return nullptr;
  return g_l1_conns[static_cast<size_t>(fd)];
}

void l1_update_events_locked(l1_conn_t_ *c) {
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

bool l1_post_close_if_idle_locked(l1_conn_t_ *c) {
  if (!c->eof || c->close_posted || c->jobs > 0 || (!c->out.empty() && !c->out_closed)) return false;
  c->close_posted = true;
  return true;
}

void l1_wake_loop(void) { SendInternalEventL2(DEAMON_COMMAND_WAKEUP, -1, 0); }

void l1_request_close(l1_conn_t_ *c) {
  bool post;
  {
    std::lock_guard<std::mutex> g(c->m);
    c->eof = true;
    l1_update_events_locked(c);
    post = l1_post_close_if_idle_locked(c);
  }
  if (post) PostEvent(L1_EV_CLOSED, c->fd);
}

void l1_flush_locked(l1_conn_t_ *c) {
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

void l1_send_reply_on(l1_conn_t_ *c, int param1) {
  deamon_packet_header_t_ h;
  deamon_packet_make_header(&h, DEAMON_COMMAND_REPLY, param1, 0, 0);
  l1_conn_send(c, &h, nullptr, 0);
}

void l1_destroy_conn(l1_conn_t_ *c) {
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
  l1_forget_incomplete(c);
  g_client_fds.erase(c->fd);
  g_client_fd_count = static_cast<int>(g_client_fds.size());
  WriteLog(4, "del_epoll_event_fd", "g_client_fd_count = %d", g_client_fd_count);
  if (static_cast<size_t>(c->fd) < g_l1_conns.size()) g_l1_conns[static_cast<size_t>(c->fd)] = nullptr;
  WriteLog(4, "del_epoll_event_fd", "close event_fd = %d", c->fd);
  close(c->fd);
  free(c->in);
  request_body_give(c->rx);
  delete c;
}

void l1_free_parked_jobs(void) {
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

void l1_retry_parked(void) {
  while (!g_parked.empty()) {
    l1_conn_t_ *c = g_parked.front();
    l2_event_t_ *job = c->parked;
    if (job) {
      int r = worker_threads_put(job);
      if (r == WORKER_PUT_FULL) return;
      {
        std::lock_guard<std::mutex> g(c->m);
        c->parked = nullptr;
        l1_update_events_locked(c);
      }
      if (r != WORKER_PUT_OK) {
        deamon_send_reply(job, KVT1_ERR_NOTENOUGHMEMORY, 0, nullptr);
        l1_worker_job_done(job);
        l2_event_free(job);
      }
      // Bytes already buffered behind the parked request are taken now.
      PostEvent(L1_EV_READABLE, c->fd);
    }
    g_parked.pop_front();
    g_parked_count.fetch_sub(1);
  }
}

/* ---- Replies ---- */

size_t l1_reply_reserve(const deamon_packet_header_t_ &h) {
  const size_t hl = sizeof h;
  switch (h.command) {
    // The request body comes back filled.
    case DEAMON_CMD_CHECK_URL: return hl + (h.body_size > 0 ? static_cast<size_t>(h.body_size) : 0);
    case DEAMON_CMD_CATEGORIZE: return hl + DEAMON_BODY_CATEGORIZE_SIZE;
    case DEAMON_CMD_DBVERSION: return hl + DEAMON_BODY_DBVERSION_SIZE;
    case DEAMON_CMD_INFO_LIST: return hl + DEAMON_BODY_INFO_LIST_SIZE;
    case DEAMON_CMD_INFO_DETAIL: return hl + DEAMON_BODY_INFO_DETAIL_SIZE;
    case DEAMON_CMD_TOOL: return hl + DEAMON_BODY_EXTRA_SIZE;
    case DEAMON_CMD_UPDATE: return hl + DEAMON_BODY_UPDATE_SIZE;
    case DEAMON_CMD_DOWNLOAD: return hl + DEAMON_BODY_DOWNLOAD_SIZE;
    // Lists of any length: a share up front, the rest counts once queued.
    case DEAMON_CMD_CAT_VERSIONSET_LIST:
    case DEAMON_CMD_DEL_OLD_MMAP: return hl + 4096;
    default: return hl;
  }
}

size_t l1_out_pending(const l1_conn_t_ *c) {
  return c->out_bytes.load(std::memory_order_relaxed) + c->reserved.load(std::memory_order_relaxed);
}

void l1_release_reserve(l2_event_t_ *event) {
  if (!event || !event->conn || event->reply_reserve == 0) return;
  l1_conn_t_ *c = event->conn;
  c->reserved.fetch_sub(event->reply_reserve, std::memory_order_relaxed);
  event->reply_reserve = 0;
  bool post = false;
  {
    // Under m against the loop's pause (see parse_packets_in), so room made
    // here is never missed.
    std::lock_guard<std::mutex> g(c->m);
    if (c->paused_out && !c->resume_posted && !c->eof && l1_out_pending(c) <= L1_OUT_LIMIT / 2) {
      c->resume_posted = true;
      post = true;
    }
  }
  if (post) {
    PostEvent(L1_EV_READABLE, c->fd);
    l1_wake_loop();
  }
}

int deamon_send_reply(l2_event_t_ *event, int param1, int param2, const void *body) {
  if (!event) return -1;
  uint32_t body_size = 0;
  if (body) memcpy(&body_size, body, sizeof body_size);
  if (!event->conn)
    return send_packet(event->event_fd, DEAMON_COMMAND_REPLY, param1, param2, body, DEAMON_SEND_TEXTS_DAEMON);
  deamon_packet_header_t_ h;
  deamon_packet_make_header(&h, DEAMON_COMMAND_REPLY, param1, param2, static_cast<int32_t>(body_size));
  const int r = l1_conn_send(event->conn, &h, body, body_size);
  // Released after the reply is queued, so the count never dips between.
  l1_release_reserve(event);
  return r;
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
    post = l1_post_close_if_idle_locked(c);
  }
  if (post) {
    PostEvent(L1_EV_CLOSED, fd);
    l1_wake_loop();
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
      l1_update_events_locked(c);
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
    l1_update_events_locked(c);
    return -1;
  }
  c->out_bytes.store(c->out.size(), std::memory_order_relaxed);
  l1_update_events_locked(c);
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
    l1_update_events_locked(c);
  }
  WriteLog(4, "worker_thread_exec", "Worker queue is full. fd = %d waits", c->fd);
  g_parked_count.fetch_add(1);
  // A worker may have taken a job before the count above was visible.
  l1_retry_parked();
  return 0;
}

void l1_worker_room(void) {
  if (g_parked_count.load() > 0) l1_wake_loop();
}

void l1_worker_job_done(l2_event_t_ *job) {
  if (!job) return;
  // A job that ends without a reply gives its share of the limit back.
  l1_release_reserve(job);
  l1_conn_job_removed(job->conn);
}

/* ---- Adding and removing ---- */

int add_epoll_event_fd(int fd) {
  static const char *fn = "add_epoll_event_fd";
  WriteLog(4, fn, "epoll_ctl EPOLL_CTL_ADD = %d", fd);
  l1_conn_t_ *c = new (std::nothrow) l1_conn_t_;
  if (c && static_cast<size_t>(fd) >= g_l1_conns.size()) {
    try {
      g_l1_conns.resize(static_cast<size_t>(fd) + 1024, nullptr);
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
  c->last_input_ms.store(l1_now_ms(), std::memory_order_relaxed);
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
  g_l1_conns[static_cast<size_t>(fd)] = c;
  g_client_fds.insert(fd);
  g_client_fd_count = static_cast<int>(g_client_fds.size());
  WriteLog(4, fn, "g_client_fds.insert(%d)", fd);
  WriteLog(4, fn, "g_client_fd_count = %d", g_client_fd_count);
  return 0;
}

int del_epoll_event_fd(int fd) {
  l1_conn_t_ *c = l1_conn_of(fd);
  if (!c) return 0;
  {
    std::lock_guard<std::mutex> g(c->m);
    c->eof = true;
    if (c->jobs > 0 || (!c->out.empty() && !c->out_closed)) {
      l1_update_events_locked(c);
      return 0;
    }
  }
  l1_destroy_conn(c);
  return 1;
}
