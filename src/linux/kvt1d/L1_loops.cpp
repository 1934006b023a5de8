// The connection loops: threads that each own a share of the client
// connections in an epoll set of their own, so reading, framing and
// answering checks is spread over several cores while level 1 and level 2
// stay on main. A loop never blocks on a client or on main: what it needs
// from others arrives in its inbox.
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/log/trace_log.h"
#include "src/linux/kvt1d/L1_internal.h"
#include "src/linux/kvt1d/worker_threads.h"

namespace {

constexpr int kLoopEvents = 256;

std::vector<l1_loop_t_ *> g_loops;
std::atomic<bool> g_queries_paused{false};
thread_local l1_loop_t_ *t_loop = nullptr;

// Enough loops to spread the sockets' system calls over the cores, not so
// many that they take the cores the checks and the clients need.
int loop_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::min(8u, std::max(1u, cores / 3)));
}

void wake(l1_loop_t_ *l) {
  const uint64_t one = 1;
  // A full counter already holds a wake-up.
  if (write(l->wake_fd, &one, sizeof one) < 0 && errno != EAGAIN)
    WriteLog(1, "l1_loop_post", "Failed write wake-up . errno = %d , strerror = %s", errno, strerror(errno));
}

void handle_message(l1_loop_t_ *l, l1_loop_message_t_ what, l1_conn_t_ *c) {
  switch (what) {
    case L1_LOOP_ADD: {
      bool failed;
      {
        std::lock_guard<std::mutex> g(c->m);
        l1_update_events_locked(c);
        failed = c->events == 0;
      }
      if (failed) l1_request_close(c);
      break;
    }
    case L1_LOOP_READ:
      if (!c->eof) l1_read_client(c, true);
      break;
    case L1_LOOP_CLOSE:
      if (!c->eof) l1_drop_conn(c);
      break;
    case L1_LOOP_FREE: l1_free_conn(c); break;
  }
  (void)l;
}

// A ready connection: replies flushed when it became writable, input read.
void handle_ready(l1_conn_t_ *c, uint32_t e) {
  bool resumed = false, post_close = false;
  if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) {
    std::lock_guard<std::mutex> g(c->m);
    if (!c->out.empty()) {
      l1_flush_locked(c);
      resumed = c->paused_out && l1_out_pending(c) <= L1_OUT_LIMIT / 2;
      l1_update_events_locked(c);
      post_close = l1_post_close_if_idle_locked(c);
    }
  }
  if (post_close) {
    l1_post_close(c);
    return;
  }
  const bool readable = (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  const bool closed = (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  if ((readable || resumed) && !c->eof) l1_read_client(c, closed || resumed);
}

void run_loop(l1_loop_t_ *l) {
  sigset_t all, old;
  sigfillset(&all);
  // Checks answered here read the images: a SIGBUS they raise must reach
  // the daemon's handler, which a blocked one would not.
  sigdelset(&all, SIGBUS);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  t_loop = l;
  WriteLog(4, "run_loop", "Connection loop %d starts", l->index);
  epoll_event events[kLoopEvents];
  std::vector<std::pair<l1_loop_message_t_, l1_conn_t_ *>> inbox;
  std::vector<l1_conn_t_ *> again;
  for (;;) {
    // Between rounds: nothing of the last wait is still in hand, so a
    // record freed here is referred to by no event.
    inbox.clear();
    {
      // At the stop the inbox stays as it is: main frees what it names.
      std::lock_guard<std::mutex> g(l->m);
      if (l->stop) break;
      inbox.swap(l->inbox);
    }
    worker_threads_hold_wakes();
    for (auto &m : inbox) handle_message(l, m.first, m.second);
    if (!l->parked.empty()) l1_retry_parked(l->parked, l->parked_count);
    again.clear();
    again.swap(l->again);
    for (l1_conn_t_ *c : again) {
      c->again = false;
      if (!c->eof) l1_read_client(c, true);
    }
    worker_threads_release_wakes();
    int timeout = l1_drop_incomplete(l, l1_now_ms());
    if (!l->again.empty()) timeout = 0;
    const int n = epoll_wait(l->epfd, events, kLoopEvents, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      WriteLog(1, "run_loop", "Interrupt epoll_wait by error , errno = %d , errorstr = %s", errno, strerror(errno));
      continue;
    }
    // The checks handed to workers in one round wake them once.
    worker_threads_hold_wakes();
    for (int i = 0; i < n; ++i) {
      if (!events[i].data.ptr) {
        uint64_t count;
        while (read(l->wake_fd, &count, sizeof count) > 0) {
        }
        continue;
      }
      handle_ready(static_cast<l1_conn_t_ *>(events[i].data.ptr), events[i].events);
    }
    worker_threads_release_wakes();
  }
  WriteLog(4, "run_loop", "Connection loop %d ends", l->index);
  t_loop = nullptr;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

l1_loop_t_ *l1_current_loop(void) { return t_loop; }

bool l1_loops_start(void) {
  static const char *fn = "l1_loops_start";
  const int n = loop_count();
  for (int i = 0; i < n; ++i) {
    l1_loop_t_ *l = new l1_loop_t_;
    l->index = i;
    g_loops.push_back(l);
    l->epfd = epoll_create1(EPOLL_CLOEXEC);
    l->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (l->epfd < 0 || l->wake_fd < 0 || epoll_ctl(l->epfd, EPOLL_CTL_ADD, l->wake_fd, &ev) != 0) {
      WriteLog(0, fn, "Failed to make connection loop %d . errno = %d , strerror = %s", i, errno, strerror(errno));
      return false;
    }
    try {
      l->thread = std::thread(run_loop, l);
    } catch (const std::exception &e) {
      WriteLog(0, fn, "Failed to start connection loop %d . %s", i, e.what());
      return false;
    }
  }
  WriteLog(3, fn, "Connection loops = %d", n);
  return true;
}

void l1_loops_stop(void) {
  for (l1_loop_t_ *l : g_loops) {
    {
      std::lock_guard<std::mutex> g(l->m);
      l->stop = true;
    }
    if (l->wake_fd >= 0) wake(l);
  }
  for (l1_loop_t_ *l : g_loops)
    if (l->thread.joinable()) l->thread.join();
}

void l1_loops_release(void) {
  for (l1_loop_t_ *l : g_loops) {
    if (l->thread.joinable()) continue;  // still running: never freed
    l1_free_parked(l->parked, l->parked_count);
    // What the inbox still names is freed by the stop with every other
    // connection; only FREE records are the loop's to free.
    for (auto &m : l->inbox)
      if (m.first == L1_LOOP_FREE) l1_free_conn(m.second);
    if (l->epfd >= 0) close(l->epfd);
    if (l->wake_fd >= 0) close(l->wake_fd);
    delete l;
  }
  g_loops.clear();
}

void l1_loops_free_parked(void) {
  for (l1_loop_t_ *l : g_loops) l1_free_parked(l->parked, l->parked_count);
}

l1_loop_t_ *l1_loop_for_new_conn(void) {
  l1_loop_t_ *best = nullptr;
  for (l1_loop_t_ *l : g_loops)
    if (!best || l->conns < best->conns) best = l;
  return best;
}

void l1_loop_post(l1_loop_t_ *l, l1_loop_message_t_ what, l1_conn_t_ *c) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> g(l->m);
    was_empty = l->inbox.empty();
    l->inbox.emplace_back(what, c);
  }
  // Also a loop posting to itself: its wait must not block on the message.
  if (was_empty) wake(l);
}

bool l1_query_enter(l1_loop_t_ *l) {
  // Against l1_queries_pause: the flag and the mark are both sequentially
  // consistent, so one of the two sides always sees the other.
  l->in_query.store(1);
  if (!g_queries_paused.load()) return true;
  l->in_query.store(0);
  return false;
}

void l1_query_leave(l1_loop_t_ *l) { l->in_query.store(0, std::memory_order_release); }

void l1_queries_pause(void) {
  g_queries_paused.store(true);
  // A check is microseconds: waiting for the loops to leave one is short.
  for (l1_loop_t_ *l : g_loops)
    while (l->in_query.load()) std::this_thread::yield();
}

void l1_queries_resume(void) { g_queries_paused.store(false); }

void l1_worker_room(void) {
  for (l1_loop_t_ *l : g_loops)
    if (l->parked_count.load() > 0) wake(l);
  if (l1_main_parked_count().load() > 0) l1_wake_main();
}
