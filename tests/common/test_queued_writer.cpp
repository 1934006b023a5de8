// The queued writer with sinks of its own: a third log with its own file
// name and rotation rule, a stop while callers are held back by a writer
// stuck on its file, the order of lines pushed from many threads, threads
// that end, entries the writer formats, and a push that waits for its line.
#include "common/log/queued_writer.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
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

bool wait_for(const std::function<bool()> &pred) { return kvt1test::eventually(pred); }

// Starts a writer on dir and waits until its file is open: until then only
// a bounded number of lines is held.
bool start(kvt1log::QueuedWriter &w, const std::string &dir) {
  if (w.begin() != 0) return false;
  const uint64_t asked = w.changes_asked() + 1;
  w.set_path(dir.c_str());
  return wait_for([&] { return w.changes_done() >= asked; });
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

// Records pushed while the first file is being opened are all kept for
// it, however many come: only no directory, or a file that fails to open,
// lets them go (and then at most 1,001 wait).
TEST_F(QueuedWriterTest, RecordsPushedWhileTheFileOpensAreKept) {
  GatedChangeSink sink;
  kvt1log::QueuedWriter writer(sink);
  ASSERT_EQ(writer.begin(), 0);
  writer.wait_ready();
  writer.set_path(dir_.c_str());
  ASSERT_TRUE(wait_for([&] { return sink.entered == 1; }));  // the open has begun
  constexpr int kRecords = 3000;
  for (int i = 0; i < kRecords; ++i) writer.push("record " + std::to_string(i));
  sink.allowed = 1;
  writer.end();
  const auto lines = lines_of(read_file(dir_ + "/gated.log"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(lines.back(), "record " + std::to_string(kRecords - 1));
}

// The writer hangs on its file while callers queue more than it lets wait;
// the stop then returns, every held-back caller returns, and what each
// caller had queued is in the file without a gap.
// Threads that each push `each` lines "t=<caller> i=<n> " of kBigLine bytes
// under the key "big", counting in `returned` the pushes that came back.
constexpr size_t kBigLine = 64 * 1024;
std::vector<std::thread> push_big_lines(kvt1log::QueuedWriter &w, int callers, int each, std::atomic<int> &returned) {
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t)
    threads.emplace_back([&w, &returned, t, each] {
      for (int i = 0; i < each; ++i) {
        std::string text = "t=" + std::to_string(t) + " i=" + std::to_string(i) + " ";
        text.resize(kBigLine, 'x');
        w.push(text.data(), text.size(), "big");
        ++returned;
      }
    });
  return threads;
}

// The lines "t=<caller> i=<n> ..." of a file, each caller's in the order it
// pushed them: how many lines of each caller there are.
std::vector<int> caller_lines(const std::string &path, int callers) {
  std::vector<int> next(static_cast<size_t>(callers), 0);
  for (const std::string &line : lines_of(read_file(path))) {
    int t = -1, i = -1;
    if (sscanf(line.c_str(), "t=%d i=%d", &t, &i) != 2) continue;
    if (t < 0 || t >= callers) {
      ADD_FAILURE() << line;
      continue;
    }
    EXPECT_EQ(i, next[t]) << "caller " << t;
    next[t] = i + 1;
  }
  return next;
}

TEST_F(QueuedWriterTest, StopWhileCallersAreHeldBackHangsNot) {
  CountingSink sink_object(1 << 30);
  kvt1log::QueuedWriter writer(sink_object);
  CountingSink *sink = &sink_object;
  kvt1log::QueuedWriter *w = &writer;
  ASSERT_EQ(w->begin(), 0);
  w->set_path(dir_.c_str());
  w->push("open");
  kvt1test::eventually([&] { return sink->written != 0; }, [&] { w->flush(); });
  ASSERT_EQ(sink->written, 1);
  sink->gate = false;
  w->push("stuck");  // the writer takes it and waits at the gate
  kvt1test::eventually([&] { return sink->entered >= 2; });
  ASSERT_EQ(sink->entered, 2);

  constexpr int kThreads = 4, kEach = 40;  // far above the bound together
  std::atomic<int> returned{0};
  std::vector<std::thread> callers = push_big_lines(*w, kThreads, kEach, returned);
  // Until the callers are held back at the bound.
  const int bound = static_cast<int>(kvt1log::QueuedWriter::kPendingBytesMax / kBigLine);
  kvt1test::eventually([&] { return returned >= bound - 1; });
  EXPECT_LT(returned.load(), kThreads * kEach);
  std::thread stopper([w] { w->end(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sink->gate = true;
  stopper.join();
  for (auto &c : callers) c.join();
  EXPECT_EQ(returned, kThreads * kEach);

  const std::vector<int> next = caller_lines(dir_ + "/third.log", kThreads);
  int total = 0;
  for (int n : next) total += n;
  EXPECT_GE(total, bound - 1);
}

// Callers that outrun a writer stuck on its file are held back, not
// dropped: once the file takes lines again, every line of every caller is
// written, in each caller's order.
TEST_F(QueuedWriterTest, CallersHeldBackByASlowFileLoseNothing) {
  CountingSink sink(1 << 30);
  kvt1log::QueuedWriter writer(sink);
  ASSERT_TRUE(start(writer, dir_));
  writer.push("open");
  ASSERT_TRUE(wait_for([&] { return sink.written == 1; }));
  sink.gate = false;
  writer.push("stuck");
  ASSERT_TRUE(wait_for([&] { return sink.entered == 2; }));

  constexpr int kThreads = 4, kEach = 64;  // together four times the bound
  const int bound = static_cast<int>(kvt1log::QueuedWriter::kPendingBytesMax / kBigLine);
  std::atomic<int> returned{0};
  std::vector<std::thread> callers = push_big_lines(writer, kThreads, kEach, returned);
  ASSERT_TRUE(wait_for([&] { return returned >= bound - 1; }));
  EXPECT_LT(returned.load(), kThreads * kEach);
  sink.gate = true;
  for (auto &c : callers) c.join();
  writer.end();

  for (int n : caller_lines(dir_ + "/third.log", kThreads)) EXPECT_EQ(n, kEach);
  EXPECT_EQ(writer.counts()["big"], kThreads * kEach);
}

// "<dir>/third.log" and its rotated files, in the order they were written.
std::vector<std::string> all_lines(const std::string &dir) {
  std::vector<std::string> names = list_dir(dir);
  std::vector<std::pair<int, std::string>> rotated;
  for (const std::string &n : names) {
    int k = 0;
    if (sscanf(n.c_str(), "third.%d.log", &k) == 1) rotated.emplace_back(k, n);
  }
  std::sort(rotated.begin(), rotated.end());
  std::vector<std::string> out;
  for (const auto &r : rotated)
    for (const std::string &l : lines_of(read_file(dir + "/" + r.second))) out.push_back(l);
  for (const std::string &l : lines_of(read_file(dir + "/third.log"))) out.push_back(l);
  return out;
}

// A text whose first word is its number; every 97th is longer than a
// writer's buffer of entries, so that pushes move on to new ones.
std::string numbered(int i) {
  std::string text = std::to_string(i);
  if (i % 97 == 0) text.resize(40 * 1024, 'x');
  return text;
}

// Each push happens after the one before it, and each comes from another
// thread than the one before: the lines must be in that order, although
// every thread fills buffers of its own.
TEST_F(QueuedWriterTest, LinesKeepThePushOrderAcrossThreads) {
  CountingSink sink(1 << 30);
  kvt1log::QueuedWriter writer(sink);
  ASSERT_TRUE(start(writer, dir_));
  constexpr int kThreads = 5, kPushes = 3000;
  std::mutex m;
  std::condition_variable turn_cv;
  int turn = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kPushes; i += kThreads) {
        std::unique_lock<std::mutex> lock(m);
        turn_cv.wait(lock, [&] { return turn == i; });
        lock.unlock();
        writer.push(numbered(i));
        lock.lock();
        turn = i + 1;
        turn_cv.notify_all();
      }
    });
  }
  for (auto &th : threads) th.join();
  writer.end();
  const std::vector<std::string> lines = lines_of(read_file(dir_ + "/third.log"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kPushes));
  for (int i = 0; i < kPushes; ++i) ASSERT_EQ(lines[i], numbered(i)) << "line " << i;
}

// Threads push at once while files rotate: every line is written once, in
// the order its thread pushed it, across the rotated files.
TEST_F(QueuedWriterTest, ConcurrentPushesLoseNothingAndKeepEachThreadsOrder) {
  CountingSink sink(997);
  kvt1log::QueuedWriter writer(sink);
  ASSERT_TRUE(start(writer, dir_));
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string text = std::to_string(t) + " " + std::to_string(i);
        writer.push(text.data(), text.size(), "line");
      }
    });
  }
  for (auto &th : threads) th.join();
  writer.end();
  std::vector<int> next(kThreads, 0);
  size_t total = 0;
  for (const std::string &line : all_lines(dir_)) {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str(), "%d %d", &t, &i), 2) << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    ++total;
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads) * kEach);
  EXPECT_EQ(writer.counts()["line"], static_cast<int64_t>(kThreads) * kEach);
}

// Threads that push and end, in waves: their lines and counts stay; a
// thread that pushed to a writer since deleted pushes to another one.
TEST_F(QueuedWriterTest, ThreadsThatEndLeaveTheirLinesAndCounts) {
  CountingSink sink(1 << 30);
  auto writer = std::make_unique<kvt1log::QueuedWriter>(sink);
  ASSERT_TRUE(start(*writer, dir_));
  constexpr int kWaves = 20, kPerWave = 6, kEach = 50;
  for (int w = 0; w < kWaves; ++w) {
    std::vector<std::thread> wave;
    for (int t = 0; t < kPerWave; ++t) {
      wave.emplace_back([&, w, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string text = std::to_string(w * kPerWave + t) + " " + std::to_string(i);
          writer->push(text.data(), text.size(), w % 2 ? "odd" : "even");
        }
      });
    }
    for (auto &th : wave) th.join();
  }
  auto counts = writer->counts();
  EXPECT_EQ(counts["odd"] + counts["even"], kWaves * kPerWave * kEach);
  EXPECT_EQ(counts["odd"], kWaves / 2 * kPerWave * kEach);
  writer->end();
  std::vector<int> next(kWaves * kPerWave, 0);
  for (const std::string &line : lines_of(read_file(dir_ + "/third.log"))) {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str(), "%d %d", &t, &i), 2) << line;
    ASSERT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
  for (int n : next) EXPECT_EQ(n, kEach);

  // One thread pushes to the first writer, which is then deleted, and then
  // to a second one; its end retires its producer in the second only.
  const std::string second_dir = dir_ + "/second";
  ASSERT_EQ(mkdir(second_dir.c_str(), 0700), 0);
  CountingSink second_sink(1 << 30);
  kvt1log::QueuedWriter second(second_sink);
  ASSERT_TRUE(start(second, second_dir));
  ASSERT_EQ(writer->begin(), 0);
  std::mutex m;
  std::condition_variable cv;
  int step = 0;
  std::thread both([&] {
    writer->push("to the first");
    std::unique_lock<std::mutex> lock(m);
    step = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 2; });
    lock.unlock();
    second.push("to the second", 13, "second");
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return step == 1; });
  }
  writer->end();
  writer.reset();
  {
    std::lock_guard<std::mutex> lock(m);
    step = 2;
    cv.notify_all();
  }
  both.join();
  EXPECT_EQ(second.counts()["second"], 1);
  second.end();
  EXPECT_EQ(lines_of(read_file(second_dir + "/third.log")), std::vector<std::string>{"to the second"});
}

// Entries the writer formats keep their place among texts.
size_t shout(const char *bytes, size_t size, char *out) {
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>(bytes[i] >= 'a' && bytes[i] <= 'z' ? bytes[i] - 32 : bytes[i]);
  return size;
}
size_t copy_word(const void *ctx, char *out) {
  const char *word = static_cast<const char *>(ctx);
  memcpy(out, word, strlen(word));
  return strlen(word);
}

TEST_F(QueuedWriterTest, EntriesTheWriterFormatsKeepTheirPlace) {
  CountingSink sink(1 << 30);
  kvt1log::QueuedWriter writer(sink);
  ASSERT_TRUE(start(writer, dir_));
  writer.push("one");
  // Room for more than the entry takes: what fill says it wrote counts.
  writer.push_packed(64, copy_word, "two", shout, "packed");
  writer.push("three");
  writer.push_packed(5, copy_word, "four", shout, "packed");
  writer.end();
  EXPECT_EQ(lines_of(read_file(dir_ + "/third.log")), (std::vector<std::string>{"one", "TWO", "three", "FOUR"}));
  EXPECT_EQ(writer.counts()["packed"], 2);
}

// sync() returns once what was pushed before it is in the file.
TEST_F(QueuedWriterTest, SyncWaitsForTheLinesPushedBeforeIt) {
  CountingSink sink(1 << 30);
  kvt1log::QueuedWriter writer(sink);
  ASSERT_TRUE(start(writer, dir_));
  writer.set_gather_us(200 * 1000);  // a writer that would sit on them
  for (int round = 1; round <= 3; ++round) {
    for (int i = 0; i < 100; ++i) writer.push("line " + std::to_string(i));
    writer.sync();
    EXPECT_EQ(lines_of(read_file(dir_ + "/third.log")).size(), 100u * round);
    EXPECT_EQ(writer.lines(), 100 * round);
  }
  writer.end();
  writer.sync();  // returns at once without a writer
}

}  // namespace
