// The worker pool in-process: queue limit without blocking the producer,
// pause and resume, and the end that frees what never ran.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/tools.h"
#include "src/linux/kvt1d/worker_threads.h"
#include "support/wait.h"

namespace {

// Drives the process-wide worker pool with jobs that stop at a gate, so a test decides when
// workers are busy and when they may finish. Jobs record their id in g_ran under g_m, while the
// pool's two hooks count jobs that left the pool and room signals in atomics the test thread
// polls. Each test calls init and start itself, with its own worker count and queue limit, and the
// fixture ends the pool afterwards. Gate, counters and hooks are globals, so the tests cannot
// overlap in one process.
std::mutex g_m;
std::condition_variable g_cv;
bool g_open = true;
std::vector<int> g_ran;
std::atomic<int> g_done{0};
std::atomic<int> g_room{0};
std::atomic<int> g_started{0};

// Counts itself as started before it waits, so g_started includes jobs stuck at a closed gate,
// while g_ran holds only those let through.
int gate_job(int, int, void *ev) {
  ++g_started;
  {
    std::unique_lock<std::mutex> l(g_m);
    g_cv.wait(l, [] { return g_open; });
    g_ran.push_back(static_cast<l2_event_t_ *>(ev)->event_fd);
  }
  return 0;
}

// Event and header are separate MY_MALLOC blocks. A put that returns WORKER_PUT_OK hands both to
// the pool; after WORKER_PUT_FULL they still belong to the caller, who can put the same job again.
l2_event_t_ *make_job(int id) {
  auto *ev = static_cast<l2_event_t_ *>(MY_MALLOC(sizeof(l2_event_t_)));
  *ev = l2_event_t_{};
  ev->event_code = 6;
  ev->event_fd = id;
  ev->handler = gate_job;
  ev->header = static_cast<deamon_packet_header_t_ *>(MY_MALLOC(sizeof(deamon_packet_header_t_)));
  deamon_packet_make_header(ev->header, 6, id, 0, 0);
  return ev;
}

void set_gate(bool open) {
  {
    std::lock_guard<std::mutex> l(g_m);
    g_open = open;
  }
  // Several workers can be waiting in gate_job at once, so one notification would not be enough.
  g_cv.notify_all();
}

bool wait_until(const std::function<bool()> &f) { return kvt1test::eventually(f); }

class WorkerPool : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ran.clear();
    g_done = 0;
    g_room = 0;
    g_started = 0;
    set_gate(true);
    worker_threads_job_done_hook = [](l2_event_t_ *) { ++g_done; };
    worker_threads_room_hook = [] { ++g_room; };
  }
  void TearDown() override {
    // A failed ASSERT can leave the gate closed; a job still waiting there could never return and
    // let its worker end.
    set_gate(true);
    worker_threads_end();
    // The hooks go only after the end, which still reports the queued jobs it frees through the
    // done hook.
    worker_threads_job_done_hook = nullptr;
    worker_threads_room_hook = nullptr;
  }
};

TEST_F(WorkerPool, FullQueueRefusesAtOnceAndSignalsRoom) {
  worker_threads_init(1, 2);
  worker_threads_start();
  set_gate(false);
  ASSERT_EQ(worker_threads_put(make_job(1)), WORKER_PUT_OK);
  // Job 1 has to leave the queue first: while it still counted towards the limit of 2, job 3 would
  // be refused.
  ASSERT_TRUE(wait_until([] { return worker_threads_queue_count() == 0; })) << "the worker took job 1";
  ASSERT_EQ(worker_threads_put(make_job(2)), WORKER_PUT_OK);
  ASSERT_EQ(worker_threads_put(make_job(3)), WORKER_PUT_OK);
  l2_event_t_ *fourth = make_job(4);
  EXPECT_EQ(worker_threads_put(fourth), WORKER_PUT_FULL) << "the producer is never made to wait";
  EXPECT_EQ(worker_threads_queue_count(), 2);
  // Job 1 was taken from a queue holding one of two, which was not full, so no signal was due.
  EXPECT_EQ(g_room.load(), 0);
  set_gate(true);
  ASSERT_TRUE(wait_until([] { return g_done.load() == 3; }));
  EXPECT_GE(g_room.load(), 1) << "taking from a full queue tells the producer";
  // The refused job was neither freed nor changed, so the same pointer goes in now.
  ASSERT_EQ(worker_threads_put(fourth), WORKER_PUT_OK);
  ASSERT_TRUE(wait_until([] { return g_done.load() == 4; }));
  std::lock_guard<std::mutex> l(g_m);
  EXPECT_EQ(g_ran, (std::vector<int>{1, 2, 3, 4})) << "one worker runs them in queue order";
}

TEST_F(WorkerPool, PauseHoldsQueuedJobsUntilResume) {
  worker_threads_init(3, 100);
  worker_threads_start();
  EXPECT_EQ(worker_threads_resume(), -1) << "already running";
  EXPECT_EQ(worker_threads_pause(), 0);
  EXPECT_EQ(worker_threads_pause(), -1) << "not running";
  for (int i = 0; i < 5; ++i) ASSERT_EQ(worker_threads_put(make_job(i)), WORKER_PUT_OK);
  // Gives the three workers time to take a job wrongly; without the wait the zero below would
  // prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(g_done.load(), 0) << "no job runs while paused";
  EXPECT_EQ(worker_threads_queue_count(), 5);
  EXPECT_EQ(worker_threads_resume(), 0);
  ASSERT_TRUE(wait_until([] { return g_done.load() == 5; }));
  EXPECT_EQ(worker_threads_resume(), -1);
}

TEST_F(WorkerPool, PauseWaitsForTheRunningJob) {
  worker_threads_init(2, 100);
  worker_threads_start();
  set_gate(false);
  ASSERT_EQ(worker_threads_put(make_job(1)), WORKER_PUT_OK);
  ASSERT_TRUE(wait_until([] { return worker_threads_queue_count() == 0; }));
  std::atomic<bool> paused{false};
  // Pause blocks until job 1 ends, so it needs its own thread; this one has to stay free to open
  // the gate.
  std::thread t([&] {
    worker_threads_pause();
    paused = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(paused.load()) << "pause returned while a job still ran";
  set_gate(true);
  t.join();
  EXPECT_TRUE(paused.load());
  // The done hook had already run when pause returned, so no polling is needed here.
  EXPECT_EQ(g_done.load(), 1);
  worker_threads_resume();
}

TEST_F(WorkerPool, HeldWakeUpsReachEverySleepingWorkerOnRelease) {
  // Jobs queued while wake-ups are held must start on all the workers once
  // released, not on the one worker the release wakes.
  worker_threads_init(4, 100);
  worker_threads_start();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // all asleep
  // With the gate closed each started job occupies its worker, so four starts need four workers.
  // With it open, one worker could run all four and hide a lost wake-up.
  set_gate(false);
  worker_threads_hold_wakes();
  // Holds nest: two holds need two releases before the wake-ups go out.
  worker_threads_hold_wakes();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(worker_threads_put(make_job(i)), WORKER_PUT_OK);
  worker_threads_release_wakes();
  worker_threads_release_wakes();
  EXPECT_TRUE(wait_until([] { return g_started.load() == 4; })) << g_started.load() << " of 4 jobs started";
  set_gate(true);
  ASSERT_TRUE(wait_until([] { return g_done.load() == 4; }));
}

TEST_F(WorkerPool, AHoldDelaysOnlyTheHoldingThreadsJobs) {
  worker_threads_init(2, 100);
  worker_threads_start();
  worker_threads_hold_wakes();
  // The hold belongs to the main thread, so this put from another thread must wake a worker
  // although the release comes later.
  std::thread other([] { worker_threads_put(make_job(1)); });
  other.join();
  EXPECT_TRUE(wait_until([] { return g_done.load() == 1; })) << "another thread's job waited for this hold";
  worker_threads_release_wakes();
}

TEST_F(WorkerPool, NoJobIsLeftAsleepUnderBurstsOfHeldWakeUps) {
  // Rounds of every size from a producer that holds wake-ups, as the event
  // loop does, against workers that finish and fall asleep meanwhile.
  worker_threads_init(3, 100000);
  worker_threads_start();
  int queued = 0;
  for (int round = 0; round < 3000; ++round) {
    worker_threads_hold_wakes();
    // Rounds queue 0 to 6 jobs, 8994 in all, so the limit of 100000 is never reached and each put
    // must succeed.
    for (int k = 0; k < round % 7; ++k, ++queued) ASSERT_EQ(worker_threads_put(make_job(queued)), WORKER_PUT_OK);
    worker_threads_release_wakes();
    // Now and then the workers get time to empty the queue and fall asleep, so later rounds meet
    // sleeping as well as busy ones.
    if (round % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(wait_until([&] { return g_done.load() == queued; })) << g_done.load() << " of " << queued;
}

TEST_F(WorkerPool, EndFreesQueuedJobsWithoutRunningThem) {
  worker_threads_init(1, 100);
  worker_threads_start();
  worker_threads_pause();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(worker_threads_put(make_job(i)), WORKER_PUT_OK);
  EXPECT_EQ(worker_threads_end(), 0);
  // The done hook also fires for jobs freed unrun, so it counts jobs leaving the pool, not jobs
  // executed.
  EXPECT_EQ(g_done.load(), 4) << "every job leaves the pool once";
  EXPECT_TRUE(g_ran.empty());
  EXPECT_EQ(worker_threads_queue_count(), 0);
}

}  // namespace
