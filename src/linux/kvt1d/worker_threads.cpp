#include "src/linux/kvt1d/worker_threads.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log/trace_log.h"
#include "common/tools.h"
#include "engines/engine_host.h"
#include "kvt1.h"

void (*worker_threads_room_hook)(void) = nullptr;
void (*worker_threads_job_done_hook)(l2_event_t_ *job) = nullptr;
std::atomic<int> g_download_thread_count{0};
std::atomic<int> g_download_cancel{0};
void (*worker_threads_pause_hook)(bool pausing) = nullptr;

namespace {

struct worker_pool_t_ {
  std::vector<std::thread> threads;
  std::recursive_mutex lock;  // download counter and cancel flag only
  std::mutex mutex;           // queue, count, running
  std::condition_variable not_empty;
  std::condition_variable empty;
  std::deque<l2_event_t_ *> queue;
  bool running = false;
  // Workers asleep on not_empty, and wake-ups sent to them that no worker
  // has taken yet: a queued job wakes a worker only when no woken or busy
  // worker is bound to reach it, so a steady stream costs no wake-up.
  int idle = 0;
  int waking = 0;
};

// Wake-ups held back by the thread that queues (see worker_threads_hold_wakes).
thread_local int t_hold_depth = 0;
thread_local bool t_wake_owed = false;

// Caller holds p.mutex. 1 when a sleeping worker is to be woken for the
// queued jobs that no woken worker is bound to take yet. One at a time:
// each woken worker wakes the next while jobs are left, so the cost of the
// wake-ups is spread over the workers instead of the thread that queues.
int wake_needed_locked(worker_pool_t_ &p) {
  if (p.idle - p.waking <= 0 || static_cast<int>(p.queue.size()) - p.waking <= 0) return 0;
  ++p.waking;
  return 1;
}

void wake(worker_pool_t_ &p, int n) {
  if (n > 0) p.not_empty.notify_one();
}

worker_pool_t_ &pool() {
  static worker_pool_t_ *p = new worker_pool_t_;
  return *p;
}

int g_thread_count = 0;
int g_thread_queue_count = 0;

unsigned tid_low() { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(pthread_self()) & 0xFFFFFFFFu); }

void finish_job(l2_event_t_ *job) {
  if (worker_threads_job_done_hook) worker_threads_job_done_hook(job);
  l2_event_free(job);
}

void execute_thread() {
  sigset_t all, old;
  sigfillset(&all);
  // Checks read the images: a SIGBUS they raise must reach the daemon's
  // handler, which a blocked one would not.
  sigdelset(&all, SIGBUS);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  WriteLog(4, "execute_thread", "Thread working start tid = %x", tid_low());
  for (;;) {
    l2_event_t_ *job = nullptr;
    worker_threads_get(&job);
    if (!job) break;
    if (job->handler) job->handler(job->event_code, job->event_fd, job);
    finish_job(job);
  }
  WriteLog(4, "execute_thread", "Thread working end tid = %x", tid_low());
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void create_threads() {
  worker_pool_t_ &p = pool();
  p.threads.clear();
  for (int i = 0; i < g_thread_count; ++i) {
    try {
      p.threads.emplace_back(execute_thread);
    } catch (const std::exception &e) {
      WriteLog(1, "worker_threads_start", "Failed create thread. %s", e.what());
      break;
    }
  }
}

void join_threads() {
  worker_pool_t_ &p = pool();
  for (auto &t : p.threads)
    if (t.joinable()) t.join();
  p.threads.clear();
}

class deamon_engine_host : public engine_host {
 public:
  engine_host_kind_t kind() const override { return ENGINE_HOST_DAEMON; }
  int worker_threads_pause() override { return ::worker_threads_pause(); }
  int worker_threads_resume() override { return ::worker_threads_resume(); }
  int download_callback(unsigned long, unsigned long) override {
    worker_threads_lock();
    int cancel = g_download_cancel;
    worker_threads_unlock();
    return cancel != 0 ? 1 : 0;
  }
};

}  // namespace

int worker_threads_init(int thread_count, int queue_limit) {
  g_thread_count = thread_count;
  g_thread_queue_count = queue_limit;
  WriteLog(4, "worker_threads_init", "g_thread_count=%d", g_thread_count);
  WriteLog(4, "worker_threads_init", "g_thread_queue_count=%d", g_thread_queue_count);
  return 0;
}

int worker_threads_start(void) {
  worker_pool_t_ &p = pool();
  {
    std::lock_guard<std::mutex> g(p.mutex);
    p.running = true;
  }
  if (g_thread_count > 0) create_threads();
  return 0;
}

int worker_threads_put(l2_event_t_ *job) {
  if (!job) return WORKER_PUT_FAILED;
  worker_pool_t_ &p = pool();
  int n = 0;
  {
    std::lock_guard<std::mutex> g(p.mutex);
    if (static_cast<int>(p.queue.size()) >= g_thread_queue_count) return WORKER_PUT_FULL;
    try {
      p.queue.push_back(job);
    } catch (const std::bad_alloc &) {
      return WORKER_PUT_FAILED;
    }
    if (t_hold_depth > 0)
      t_wake_owed = true;
    else
      n = wake_needed_locked(p);
  }
  wake(p, n);
  return WORKER_PUT_OK;
}

void worker_threads_hold_wakes(void) { ++t_hold_depth; }

void worker_threads_release_wakes(void) {
  if (t_hold_depth <= 0 || --t_hold_depth > 0 || !t_wake_owed) return;
  t_wake_owed = false;
  worker_pool_t_ &p = pool();
  int n;
  {
    std::lock_guard<std::mutex> g(p.mutex);
    n = wake_needed_locked(p);
  }
  wake(p, n);
}

int worker_threads_get(l2_event_t_ **out) {
  worker_pool_t_ &p = pool();
  bool was_full = false;
  int chain = 0;
  {
    std::unique_lock<std::mutex> g(p.mutex);
    while (p.queue.empty() || !p.running) {
      if (!p.running) {
        WriteLog(4, "worker_threads_get", "exit loop tid = %x", tid_low());
        *out = nullptr;
        return 0;
      }
      WriteLog(4, "worker_threads_get", "cond_wait [not_empty] tid = %x", tid_low());
      ++p.idle;
      p.not_empty.wait(g);
      --p.idle;
      // Taken whether this was the wake-up or not: a worker awake anyway
      // reaches the job it was sent for.
      if (p.waking > 0) --p.waking;
    }
    was_full = static_cast<int>(p.queue.size()) >= g_thread_queue_count;
    *out = p.queue.front();
    p.queue.pop_front();
    if (p.queue.empty()) p.empty.notify_all();
    chain = wake_needed_locked(p);
  }
  wake(p, chain);
  if (was_full && worker_threads_room_hook) worker_threads_room_hook();
  return 0;
}

int worker_thread_exec(l2_event_t_ *event, l2_job_t_ job) {
  if (!event) {
    WriteLog(4, "worker_thread_exec", "l2_event_t *event == NULL , this event can not execute by thread.");
    return -1;
  }
  event->handler = job;
  l2_event_t_ *copy = l2_event_alloc();
  if (!copy) {
    deamon_send_reply(event, KVT1_ERR_NOTENOUGHMEMORY, 0, nullptr);
    return -1;
  }
  *copy = *event;
  event->header = nullptr;
  event->body = nullptr;
  event->reply_reserve = 0;
  event->awaited = 0;
  l1_conn_job_added(copy->conn);
  int r = worker_threads_put(copy);
  if (r == WORKER_PUT_OK) return 0;
  if (r == WORKER_PUT_FULL && l1_conn_park_job(copy) == 0) return 0;
  // Not taken: hand the buffers back, so the caller frees them once.
  event->header = copy->header;
  event->body = copy->body;
  event->reply_reserve = copy->reply_reserve;
  event->awaited = copy->awaited;
  copy->reply_reserve = 0;
  copy->awaited = 0;
  l1_conn_job_removed(copy->conn);
  copy->header = nullptr;
  copy->body = nullptr;
  l2_event_free(copy);
  deamon_send_reply(event, KVT1_ERR_NOTENOUGHMEMORY, 0, nullptr);
  return -1;
}

int worker_threads_pause(void) {
  worker_pool_t_ &p = pool();
  {
    std::lock_guard<std::mutex> g(p.mutex);
    if (!p.running) return -1;
    p.running = false;
  }
  if (worker_threads_pause_hook) worker_threads_pause_hook(true);
  p.not_empty.notify_all();
  join_threads();
  WriteLog(4, "worker_threads_pause", "Queries paused: none runs until the workers resume");
  std::lock_guard<std::mutex> g(p.mutex);
  p.idle = 0;
  p.waking = 0;
  return 0;
}

int worker_threads_resume(void) {
  worker_pool_t_ &p = pool();
  {
    std::lock_guard<std::mutex> g(p.mutex);
    if (p.running) return -1;
    p.running = true;
  }
  WriteLog(4, "worker_threads_resume", "Queries resume");
  create_threads();
  if (worker_threads_pause_hook) worker_threads_pause_hook(false);
  return 0;
}

int worker_threads_end(void) {
  worker_pool_t_ &p = pool();
  worker_threads_pause();
  std::deque<l2_event_t_ *> left;
  {
    std::lock_guard<std::mutex> g(p.mutex);
    left.swap(p.queue);
  }
  for (l2_event_t_ *job : left) {
    const deamon_packet_header_t_ *h = job->header;
    WriteLog(4, "worker_threads_end",
             "Delete event event_code = %d, event_fd = %d , command = %d , param1 = %d , param2 = %d", job->event_code,
             job->event_fd, h ? static_cast<int>(h->command) : 0, h ? h->param1 : 0, h ? h->param2 : 0);
    finish_job(job);
  }
  return 0;
}

int worker_threads_lock(void) {
  pool().lock.lock();
  return 0;
}

int worker_threads_unlock(void) {
  pool().lock.unlock();
  return 0;
}

int worker_threads_queue_count(void) {
  worker_pool_t_ &p = pool();
  std::lock_guard<std::mutex> g(p.mutex);
  return static_cast<int>(p.queue.size());
}

int worker_threads_thread_count(void) { return g_thread_count; }

void worker_threads_register_engine_host(void) {
  static deamon_engine_host host;
  engine_host_set(&host);
}
