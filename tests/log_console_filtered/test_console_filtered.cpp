// The client library's console log: the process-wide threshold, the two
// streams and the cut.
#include "common/log/trace_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Output {
  std::string out, err;
};

template <class F>
Output capture(F body) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  body();
  Output o;
  o.err = testing::internal::GetCapturedStderr();
  o.out = testing::internal::GetCapturedStdout();
  return o;
}

TEST(ConsoleFilteredLog, ThresholdAndStreams) {
  // This holds only while nothing in the process has set another threshold, so it comes before the
  // first set call.
  EXPECT_EQ(trace_log_get_level(), 3);  // initial threshold
  Output o = capture([] {
    WriteLog(4, "f", "trace");
    WriteLog(3, "f", "info");
    WriteLog(2, "f", "warning");
  });
  EXPECT_EQ(o.out, "info\n");
  EXPECT_EQ(o.err, "warning\n");

  trace_log_set_level(0);
  o = capture([] {
    WriteLog(0, "f", "fatal");
    WriteLog(1, "f", "error");
    WriteLog(3, "f", "info");
  });
  EXPECT_EQ(o.err, "fatal\n");
  EXPECT_EQ(o.out, "");

  // The threshold is inclusive: at 5, level 5 prints and 6 does not. A negative level is dropped
  // although it lies below the threshold.
  trace_log_set_level(5);
  o = capture([] {
    WriteLog(5, "f", "five");
    WriteLog(6, "f", "six");
    WriteLog(-1, "f", "negative");
  });
  EXPECT_EQ(o.out, "five\n");
  EXPECT_EQ(o.err, "");

  // A threshold of -1 silences even level 0.
  trace_log_set_level(-1);
  o = capture([] { WriteLog(0, "f", "nothing"); });
  EXPECT_EQ(o.out + o.err, "");
  // The threshold outlives the test, and the next test logs at level 3, which a threshold left at
  // -1 would suppress.
  trace_log_set_level(3);
}

TEST(ConsoleFilteredLog, LongMessageIsCutTo4095Characters) {
  std::string big(6000, 'm');
  Output o = capture([&] { WriteLog(3, "f", "%s", big.c_str()); });
  EXPECT_EQ(o.out, std::string(4095, 'm') + "\n");
}

}  // namespace
