/* The telemetry log's queued writer: callers append a record under a short
 * lock; one writer thread takes whole buffers and hands them to a sink that
 * does all file work outside the lock. Eight buffers in a ring, as the
 * other logs of the process keep them. */
#ifndef KVT1_TELEMETRY_WRITER_H
#define KVT1_TELEMETRY_WRITER_H

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct telemetry_record_t_ {
  std::string text;
  time_t time;
};

class TelemetryQueuedWriter {
 public:
  static constexpr int kBufferCount = 8;
  /* Records a buffer holds while the sink has no file to write to. */
  static constexpr size_t kHeldBound = 1000;
  /* Pause after a wake-up before the writer takes a buffer. */
  static constexpr int kGatherMs = 2;

  /* Runs on the writer thread without the lock; gets one buffer in push order. */
  using Sink = std::function<void(std::vector<telemetry_record_t_> &records)>;

  TelemetryQueuedWriter() = default;
  ~TelemetryQueuedWriter() { Stop(); }
  TelemetryQueuedWriter(const TelemetryQueuedWriter &) = delete;
  TelemetryQueuedWriter &operator=(const TelemetryQueuedWriter &) = delete;

  /* Starts the writer thread and returns once it waits for work. */
  void Start(Sink sink);
  /* Appends a record. With bounded set, a record beyond the held bound of
   * the current buffer is dropped (false). `under_lock`, when given, runs
   * inside the same short lock (the per-name counts live there). */
  bool Push(std::string text, time_t when, bool bounded, const std::function<void()> &under_lock = nullptr);
  /* Runs fn under the push lock (reading what under_lock maintains). */
  void WithLock(const std::function<void()> &fn);
  /* Wakes the writer; a wake-up asked for while it is busy is kept. */
  void Wake();
  /* Writes out every buffer in ring order, then joins the thread. */
  void Stop();
  bool running() const { return running_.load(); }
  /* Times the writer thread began to wait (test and start-up hook). */
  uint64_t wait_count() const { return wait_count_.load(); }

 private:
  void Run();

  Sink sink_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<telemetry_record_t_> buffers_[kBufferCount];
  int current_ = 0;
  bool wake_ = false;
  bool run_ = false;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> wait_count_{0};
  std::thread thread_;
};

#endif
