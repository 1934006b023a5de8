// The telemetry log's queued writer thread.
#include "telemetry/telemetry_writer.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>

void TelemetryQueuedWriter::Start(Sink sink) {
  Stop();
  sink_ = std::move(sink);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &b : buffers_) b.clear();
    current_ = 0;
    wake_ = false;
    run_ = true;
  }
  const uint64_t waits = wait_count_.load();
  running_ = true;
  thread_ = std::thread(&TelemetryQueuedWriter::Run, this);
  // The first push must find the thread waiting, not starting.
  while (wait_count_.load() == waits) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool TelemetryQueuedWriter::Push(std::string text, time_t when, bool bounded,
                                 const std::function<void()> &under_lock) {
  bool stored = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<telemetry_record_t_> &b = buffers_[current_];
    if (!bounded || b.size() <= kHeldBound) {
      b.push_back(telemetry_record_t_{std::move(text), when});
      stored = true;
    }
    if (under_lock) under_lock();
    wake_ = true;
  }
  cond_.notify_one();
  return stored;
}

void TelemetryQueuedWriter::WithLock(const std::function<void()> &fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  fn();
}

void TelemetryQueuedWriter::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = true;
  }
  cond_.notify_one();
}

void TelemetryQueuedWriter::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run_ = false;
  }
  cond_.notify_one();
  if (thread_.joinable()) thread_.join();
  running_ = false;
}

void TelemetryQueuedWriter::Run() {
  // Signals belong to the process's signal thread.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::vector<telemetry_record_t_> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!run_) break;
      wait_count_.fetch_add(1);
      cond_.wait(lock, [this] { return wake_ || !run_; });
      if (run_) {
        // Let a burst gather: one wake-up and one flush per batch, and
        // pushes meanwhile find no waiter to wake.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(kGatherMs));
        lock.lock();
      }
      wake_ = false;
      batch.swap(buffers_[current_]);
      current_ = (current_ + 1) % kBufferCount;
    }
    sink_(batch);  // also when empty: a file change may be pending
    batch.clear();
  }
  // Stopping: every buffer, in ring order.
  for (int i = 0; i < kBufferCount; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch.swap(buffers_[current_]);
      current_ = (current_ + 1) % kBufferCount;
    }
    sink_(batch);
    batch.clear();
  }
}
