// One wait of the event loop: every ready descriptor becomes a level-1
// event (a connection, a readable socket, a close once its replies are
// out); writable sockets are flushed here.
#include <sys/epoll.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "common/log/trace_log.h"
#include "src/linux/kvt1d/L1_impl.h"
#include "src/linux/kvt1d/L1_internal.h"
#include "src/linux/kvt1d/deamon_frame.h"
#include "src/linux/kvt1d/worker_threads.h"

namespace {

constexpr int kMaxEvents = 10000;
constexpr int kWaitMs = 60000;

epoll_event *g_events = nullptr;

// Worker wake-ups held over the round of events one epoll wait returned.
bool g_wakes_held = false;

}  // namespace

bool l1_loop_init(void) {
  if (!g_events) g_events = new (std::nothrow) epoll_event[kMaxEvents];
  return g_events != nullptr;
}

void l1_loop_release(void) {
  delete[] g_events;
  g_events = nullptr;
}

void l1_release_held_wakes(void) {
  if (g_wakes_held) {
    g_wakes_held = false;
    worker_threads_release_wakes();
  }
}

int WaitFDListL1(void) {
  static const char *fn = "WaitFDListL1";
  // The round before is served: its jobs wake the workers they need at once.
  l1_release_held_wakes();
  const int left = l1_resume_accepts_if_due();
  const int due = l1_drop_incomplete(l1_now_ms());
  int timeout = left >= 0 ? left : kWaitMs;
  if (due >= 0 && due < timeout) timeout = due;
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
      posted += l1_accept_clients();
      continue;
    }
    l1_conn_t_ *c = l1_conn_of(fd);
    if (!c) {
      if (e & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        WriteLog(4, fn, "Readable client_fd = %d", fd);
        PostEvent(L1_EV_READABLE, fd);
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
        l1_flush_locked(c);
        if (c->paused_out && !c->resume_posted && l1_out_pending(c) <= L1_OUT_LIMIT / 2) {
          c->resume_posted = true;
          resumed = true;
        }
        l1_update_events_locked(c);
        post_close = l1_post_close_if_idle_locked(c);
      }
      // A hang-up is read (and so seen as the end) only while reading.
      readable = (e & EPOLLIN) || ((e & (EPOLLHUP | EPOLLERR)) && (c->events & EPOLLIN));
    }
    if (readable || resumed) {
      WriteLog(4, fn, "Readable client_fd = %d", fd);
      PostEvent(L1_EV_READABLE, fd);
      ++posted;
    }
    if (post_close) {
      PostEvent(L1_EV_CLOSED, fd);
      ++posted;
    }
  }
  return posted;
}
