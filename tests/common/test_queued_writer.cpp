// The queued writer with sinks of its own: a third log with its own file
// name and rotation rule, and a stop while callers are held back by a
// writer stuck on its file.
#include "common/log/queued_writer.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using kvt1test::files::list_dir;
using kvt1test::files::make_temp_dir;
using kvt1test::files::read_file;
using kvt1test::files::remove_tree;
using kvt1test::logs::lines_of;

namespace {

// "<dir>/third.log", moved to "<dir>/third.<n>.log" every `per_file` lines.
class CountingSink : public kvt1log::QueuedSink {
 public:
  explicit CountingSink(int per_file) : per_file_(per_file) {}
  Opened change_file(const std::string &dir, bool had_file) override {
    const std::string current = dir + "/third.log";
    if (had_file) rename(current.c_str(), (dir + "/third." + std::to_string(++rotations_) + ".log").c_str());
    FILE *f = fopen(current.c_str(), "ae");
    return Opened{f, 0};
  }
  int write_entry(FILE *file, const kvt1log::QueuedEntry &e) override {
    ++entered;
    while (!gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++written;
    return fprintf(file, "%s\n", e.text);
  }
  bool limit_passed(int64_t, int64_t lines, int64_t) override { return lines >= per_file_; }

  std::atomic<bool> gate{true};
  std::atomic<int> entered{0}, written{0};

 private:
  int per_file_;
  int rotations_ = 0;
};

class QueuedWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("kvt1_queued_XXXXXX");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { remove_tree(dir_); }
  std::string dir_;
};

TEST_F(QueuedWriterTest, ThirdLogKeepsItsOwnNameAndRotationRule) {
  // Nobody pushes once end() has returned, so this writer may die with
  // the case (the logs' own live for the process).
  CountingSink sink_object(5);
  kvt1log::QueuedWriter writer(sink_object);
  kvt1log::QueuedWriter *w = &writer;
  ASSERT_EQ(w->begin(), 0);
  EXPECT_EQ(w->set_max_kb(-1), -1);
  EXPECT_EQ(w->max_kb(), 0);
  w->set_path(dir_.c_str());
  for (int i = 0; i < 23; ++i) w->push("line " + std::to_string(i));
  w->end();
  EXPECT_FALSE(w->running());

  std::vector<std::string> expected_names = {"third.1.log", "third.2.log", "third.3.log", "third.4.log", "third.log"};
  std::vector<std::string> names = list_dir(dir_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected_names);
  int next = 0;
  for (const std::string &n : expected_names) {
    auto lines = lines_of(read_file(dir_ + "/" + n));
    EXPECT_EQ(lines.size(), n == "third.log" ? 3u : 5u) << n;
    for (const std::string &l : lines) EXPECT_EQ(l, "line " + std::to_string(next++)) << n;
  }
  EXPECT_EQ(next, 23);
}

// "<dir>/gated.log": every file change waits until the test lets that many
// changes through.
class GatedChangeSink : public kvt1log::QueuedSink {
 public:
  Opened change_file(const std::string &dir, bool) override {
    const int n = ++entered;
    while (allowed.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Opened{fopen((dir + "/gated.log").c_str(), "ae"), 0};
  }
  int write_entry(FILE *file, const kvt1log::QueuedEntry &e) override { return fprintf(file, "%s\n", e.text); }
  std::atomic<int> entered{0}, allowed{0};
};

bool wait_for(const std::function<bool()> &pred) {
  for (int i = 0; i < 5000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return pred();
}

// A caller that waits for the file its request closed must not take a
// change that was already running for its own.
TEST_F(QueuedWriterTest, RequestMadeDuringAChangeIsServedByTheNextOne) {
  GatedChangeSink sink;
  kvt1log::QueuedWriter writer(sink);
  ASSERT_EQ(writer.begin(), 0);
  writer.wait_ready();
  const uint64_t base = writer.changes_asked();
  EXPECT_EQ(writer.changes_done(), base);
  sink.allowed = 1;
  writer.set_path(dir_.c_str());
  ASSERT_TRUE(wait_for([&] { return writer.changes_done() == base + 1; }));

  writer.rotate();
  ASSERT_TRUE(wait_for([&] { return sink.entered == 2; }));
  writer.rotate();  // while the second change runs
  EXPECT_EQ(writer.changes_asked(), base + 3);
  EXPECT_EQ(writer.changes_done(), base + 1);
  sink.allowed = 2;
  ASSERT_TRUE(wait_for([&] { return sink.entered == 3; }));
  EXPECT_EQ(writer.changes_done(), base + 2);
  sink.allowed = 3;
  ASSERT_TRUE(wait_for([&] { return writer.changes_done() == base + 3; }));
  writer.end();
  EXPECT_EQ(sink.entered, 3);
}

// The writer hangs on its file while callers queue more than it lets wait;
// the stop then returns, every held-back caller returns, and what each
// caller had queued is in the file without a gap.
TEST_F(QueuedWriterTest, StopWhileCallersAreHeldBackHangsNot) {
  CountingSink sink_object(1 << 30);
  kvt1log::QueuedWriter writer(sink_object);
  CountingSink *sink = &sink_object;
  kvt1log::QueuedWriter *w = &writer;
  ASSERT_EQ(w->begin(), 0);
  w->set_path(dir_.c_str());
  w->push("open");
  for (int i = 0; i < 5000 && sink->written == 0; ++i) {
    w->flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(sink->written, 1);
  sink->gate = false;
  w->push("stuck");  // the writer takes it and waits at the gate
  for (int i = 0; i < 5000 && sink->entered < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(sink->entered, 2);

  constexpr int kThreads = 4, kEach = 40;
  const size_t big = 64 * 1024;  // kThreads * kEach of these are far above the bound
  std::atomic<int> returned{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string text = "t=" + std::to_string(t) + " i=" + std::to_string(i) + " ";
        text.resize(big, 'x');
        w->push(std::move(text));
        ++returned;
      }
    });
  // Until the callers are held back at the bound.
  const int bound = static_cast<int>(kvt1log::QueuedWriter::kPendingBytesMax / big);
  for (int i = 0; i < 5000 && returned < bound - 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_LT(returned.load(), kThreads * kEach);
  std::thread stopper([w] { w->end(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sink->gate = true;
  stopper.join();
  for (auto &c : callers) c.join();
  EXPECT_EQ(returned, kThreads * kEach);

  std::vector<int> next(kThreads, 0);
  for (const std::string &line : lines_of(read_file(dir_ + "/third.log"))) {
    int t = -1, i = -1;
    if (sscanf(line.c_str(), "t=%d i=%d", &t, &i) != 2) continue;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]) << "caller " << t;
    next[t] = i + 1;
  }
  int total = 0;
  for (int n : next) total += n;
  EXPECT_GE(total, bound - 1);
}

}  // namespace
