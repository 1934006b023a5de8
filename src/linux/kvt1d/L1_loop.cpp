// Main's side of level 1: one epoll wait over the listening socket and the
// internal socket pair (new connections, wake-ups), and the requests the
// connection loops hand to main, served through level 2 in the order each
// connection sent them.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "common/log/trace_log.h"
#include "src/linux/kvt1d/L1_impl.h"
#include "src/linux/kvt1d/L1_internal.h"
#include "src/linux/kvt1d/L2_impl.h"
#include "src/linux/kvt1d/deamon_frame.h"
#include "src/linux/kvt1d/worker_threads.h"

namespace {

constexpr int kMaxEvents = 10000;
constexpr int kWaitMs = 60000;

epoll_event *g_events = nullptr;

// Worker wake-ups held over the round of events one epoll wait returned.
bool g_wakes_held = false;

std::mutex g_requests_m;
std::vector<l2_event_t_ *> g_requests;  // from the loops, oldest first

std::deque<l2_event_t_ *> g_main_parked;
std::atomic<int> g_main_parked_count{0};

void release_request(l2_event_t_ *ev) {
  l1_request_answered(ev);
  l1_conn_t_ *c = ev->conn;
  l2_event_free(ev);
  l1_conn_job_removed(c);
}

}  // namespace

std::deque<l2_event_t_ *> &l1_main_parked(void) { return g_main_parked; }
std::atomic<int> &l1_main_parked_count(void) { return g_main_parked_count; }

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

void l1_main_take_request(l2_event_t_ *event) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> g(g_requests_m);
    was_empty = g_requests.empty();
    g_requests.push_back(event);
  }
  if (was_empty) l1_wake_main();
}

void l1_read_internal(void) {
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
  std::vector<l2_event_t_ *> requests;
  {
    std::lock_guard<std::mutex> g(g_requests_m);
    requests.swap(g_requests);
  }
  for (l2_event_t_ *ev : requests) {
    // The connection is held by the request: its descriptor is still its.
    ActionEventL2(ev->event_code, ev->conn->fd, ev);
    release_request(ev);
  }
  l1_retry_parked(g_main_parked, g_main_parked_count);
}

void l1_main_release_requests(void) {
  std::vector<l2_event_t_ *> requests;
  {
    std::lock_guard<std::mutex> g(g_requests_m);
    requests.swap(g_requests);
  }
  for (l2_event_t_ *ev : requests) release_request(ev);
  l1_free_parked(g_main_parked, g_main_parked_count);
}

int WaitFDListL1(void) {
  static const char *fn = "WaitFDListL1";
  // The round before is served: its jobs wake the workers they need at once.
  l1_release_held_wakes();
  const int left = l1_resume_accepts_if_due();
  const int timeout = left >= 0 ? left : kWaitMs;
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
    const int fd = g_events[i].data.fd;
    if (fd == g_server_fd) {
      posted += l1_accept_clients();
      continue;
    }
    if (g_events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      WriteLog(4, fn, "Readable client_fd = %d", fd);
      PostEvent(L1_EV_READABLE, fd);
      ++posted;
    }
  }
  return posted;
}
