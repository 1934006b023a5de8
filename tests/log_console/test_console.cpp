// The tools' console log: which levels go to which stream, the cut, and
// that the configured level changes nothing.
#include "common/log/trace_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Output {
  std::string out, err;
};

// Both streams are captured around the body, so one call shows which stream a line went to and
// that the other stayed empty. Each capture has to be ended by its Get call before the next one
// can start.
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

TEST(ConsoleLog, LevelsAndStreams) {
  Output o = capture([] {
    WriteLog(0, "main", "fatal %d", 0);
    WriteLog(1, "main", "error");
    WriteLog(2, "main", "warning");
    WriteLog(3, "main", "info %s", "x");
    WriteLog(4, "main", "trace");
    WriteLog(-1, "main", "negative");
    WriteLog(3, "main", "ends in newline\n");
  });
  // Levels 0 to 2 go to stderr and 3 to stdout, while 4 and -1 appear in neither. The newline is
  // added even to a message that already ends in one, hence the blank line.
  EXPECT_EQ(o.err, "fatal 0\nerror\nwarning\n");
  EXPECT_EQ(o.out, "info x\nends in newline\n\n");
}

TEST(ConsoleLog, ConfiguredLevelChangesNothing) {
  EXPECT_EQ(trace_log_set_level(0), 0);
  Output o = capture([] {
    WriteLog(3, "main", "still printed");
    WriteLog(4, "main", "never printed");
  });
  EXPECT_EQ(o.out, "still printed\n");
  EXPECT_EQ(trace_log_set_level(5), 0);
  o = capture([] { WriteLog(4, "main", "never printed"); });
  EXPECT_EQ(o.out, "");
}

TEST(ConsoleLog, LongMessageIsCutTo4094Characters) {
  std::string big(6000, 'm');
  Output o = capture([&] { WriteLog(1, "main", "%s", big.c_str()); });
  // The newline is added after the cut, so 6000 characters come out as 4094 plus one.
  EXPECT_EQ(o.err, std::string(4094, 'm') + "\n");
}

}  // namespace
