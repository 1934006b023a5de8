// The connection object: its output side (replies sent at once when the
// socket takes them, else kept until it is writable), the requests and
// jobs that hold it open, and its close.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
  // Edge-triggered: a connection whose input waits (replies unread, a
  // request answered elsewhere) costs the loop nothing until it is read
  // again on purpose. Writability is asked for only while replies wait.
  const bool out_pending = !c->out.empty() && !c->out_closed;
  const uint32_t edge = EPOLLET, in = EPOLLIN | EPOLLRDHUP, out = EPOLLOUT;
  uint32_t want = 0;
  if (!c->eof)
    want = in | edge | (out_pending ? out : 0u);
  else if (out_pending)
    want = out | edge;
  if (want == c->events) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.ptr = c;
  const int epfd = c->loop->epfd;
  int r;
  if (want == 0)
    r = epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr);
  else if (c->events == 0)
    r = epoll_ctl(epfd, EPOLL_CTL_ADD, c->fd, &ev);
  else
    r = epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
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

void l1_wake_main(void) { SendInternalEventL2(DEAMON_COMMAND_WAKEUP, -1, 0); }

void l1_post_close(l1_conn_t_ *c) {
  PostEvent(L1_EV_CLOSED, c->fd);
  l1_wake_main();
}

void l1_request_close(l1_conn_t_ *c) {
  l1_forget_incomplete(c);
  bool post;
  {
    std::lock_guard<std::mutex> g(c->m);
    c->eof = true;
    l1_update_events_locked(c);
    post = l1_post_close_if_idle_locked(c);
  }
  if (post) l1_post_close(c);
}

void l1_drop_conn(l1_conn_t_ *c) {
  shutdown(c->fd, SHUT_RDWR);
  {
    std::lock_guard<std::mutex> g(c->m);
    c->out_closed = true;
    c->out.clear();
    c->out_bytes.store(0, std::memory_order_relaxed);
  }
  l1_request_close(c);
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

void l1_flush_and_resume_locked(l1_conn_t_ *c) {
  l1_flush_locked(c);
  l1_update_events_locked(c);
  if (c->paused_out && !c->resume_posted && !c->eof && l1_out_pending(c) <= L1_OUT_LIMIT / 2) {
    c->resume_posted = true;
    l1_loop_post(c->loop, L1_LOOP_READ, c);
  }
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
      if (epoll_ctl(c->loop->epfd, EPOLL_CTL_DEL, c->fd, nullptr) != 0) {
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
  if (static_cast<size_t>(c->fd) < g_l1_conns.size()) g_l1_conns[static_cast<size_t>(c->fd)] = nullptr;
  WriteLog(4, "del_epoll_event_fd", "close event_fd = %d", c->fd);
  close(c->fd);
  --c->loop->conns;
  // The loop may still hold the record in the round it is in: it frees it
  // itself, between rounds.
  if (l1_current_loop() == nullptr && c->loop->thread.joinable())
    l1_loop_post(c->loop, L1_LOOP_FREE, c);
  else
    l1_free_conn(c);
}

void l1_free_conn(l1_conn_t_ *c) {
  l1_forget_incomplete(c);
  if (c->again) {
    auto &v = c->loop->again;
    v.erase(std::remove(v.begin(), v.end(), c), v.end());
  }
  free(c->in);
  request_body_give(c->rx);
  delete c;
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

void l1_request_answered(l2_event_t_ *event) {
  if (!event || !event->conn) return;
  l1_conn_t_ *c = event->conn;
  const size_t reserve = event->reply_reserve;
  const bool awaited = event->awaited != 0;
  event->reply_reserve = 0;
  event->awaited = 0;
  if (!reserve && !awaited) return;
  if (reserve) c->reserved.fetch_sub(reserve, std::memory_order_relaxed);
  // After the reply was queued: the loop reads on behind it.
  if (awaited) c->awaiting.store(false, std::memory_order_release);
  bool post = awaited;
  {
    // Under m against the loop's pause (see parse_packets_in), so room made
    // here is never missed.
    std::lock_guard<std::mutex> g(c->m);
    if (c->paused_out && !c->resume_posted && !c->eof && l1_out_pending(c) <= L1_OUT_LIMIT / 2) {
      c->resume_posted = true;
      post = true;
    }
  }
  if (post) l1_loop_post(c->loop, L1_LOOP_READ, c);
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
  l1_request_answered(event);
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
  {
    std::lock_guard<std::mutex> g(c->m);
    --c->jobs;
    post = l1_post_close_if_idle_locked(c);
  }
  if (post) l1_post_close(c);
}

int l1_conn_send(l1_conn_t_ *c, const void *header, const void *body, size_t body_len) {
  std::lock_guard<std::mutex> g(c->m);
  if (c->out_closed) return -1;
  const size_t hl = sizeof(deamon_packet_header_t_);
  size_t total = hl + (body ? body_len : 0);
  size_t sent = 0;
  const bool direct = c->out.empty() && !c->corked;
  if (direct) {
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
  // What the socket did not take waits for it to be writable; replies of
  // a run of packets wait for the run's one send.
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
  // Not corked behind replies that waited: all of them in one send.
  if (!c->corked && !direct) l1_flush_locked(c);
  c->out_bytes.store(c->out.size(), std::memory_order_relaxed);
  if (!c->corked) l1_update_events_locked(c);
  return 0;
}

int l1_conn_park_job(l2_event_t_ *job) {
  l1_conn_t_ *c = job ? job->conn : nullptr;
  if (!c) return -1;
  l1_loop_t_ *loop = l1_current_loop();
  std::deque<l2_event_t_ *> &parked = loop ? loop->parked : l1_main_parked();
  std::atomic<int> &count = loop ? loop->parked_count : l1_main_parked_count();
  try {
    parked.push_back(job);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  WriteLog(4, "worker_thread_exec", "Worker queue is full. fd = %d waits", c->fd);
  count.fetch_add(1);
  // A worker may have taken a job before the count above was visible.
  l1_retry_parked(parked, count);
  return 0;
}

void l1_retry_parked(std::deque<l2_event_t_ *> &parked, std::atomic<int> &count) {
  while (!parked.empty()) {
    l2_event_t_ *job = parked.front();
    int r = worker_threads_put(job);
    if (r == WORKER_PUT_FULL) return;
    parked.pop_front();
    count.fetch_sub(1);
    if (r != WORKER_PUT_OK) {
      deamon_send_reply(job, KVT1_ERR_NOTENOUGHMEMORY, 0, nullptr);
      l1_worker_job_done(job);
      l2_event_free(job);
    }
  }
}

void l1_free_parked(std::deque<l2_event_t_ *> &parked, std::atomic<int> &count) {
  for (l2_event_t_ *job : parked) {
    l1_worker_job_done(job);
    l2_event_free(job);
  }
  parked.clear();
  count = 0;
}

void l1_worker_job_done(l2_event_t_ *job) {
  if (!job) return;
  // A job that ends without a reply gives its share of the limit back and
  // lets its connection read on.
  l1_request_answered(job);
  l1_conn_job_removed(job->conn);
}

/* ---- Adding and removing (main) ---- */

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
  c->loop = l1_loop_for_new_conn();
  if (!c->loop) {
    // No loop to serve it (they failed to start; the daemon is stopping).
    close(fd);
    delete c;
    return -1;
  }
  ++c->loop->conns;
  g_l1_conns[static_cast<size_t>(fd)] = c;
  g_client_fds.insert(fd);
  g_client_fd_count = static_cast<int>(g_client_fds.size());
  WriteLog(4, fn, "g_client_fds.insert(%d)", fd);
  WriteLog(4, fn, "g_client_fd_count = %d", g_client_fd_count);
  // Its loop puts it into its epoll set and reads it from then on.
  l1_loop_post(c->loop, L1_LOOP_ADD, c);
  return 0;
}

int del_epoll_event_fd(int fd) {
  l1_conn_t_ *c = l1_conn_of(fd);
  if (!c) return 0;
  {
    std::lock_guard<std::mutex> g(c->m);
    if (c->jobs > 0 || (!c->out.empty() && !c->out_closed)) return 0;
  }
  l1_destroy_conn(c);
  return 1;
}
