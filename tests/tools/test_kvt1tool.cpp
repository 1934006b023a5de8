// kvt1tool as a process against a real kvt1d: every command's exit status
// and answer text, the refused and unknown words, a daemon that is not
// there, and the shut-down.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/answer_table.h"
#include "support/daemon_runner.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using kvt1test::daemon_runner;
using kvt1test::program_result;

// Runs the tool as a separate process for each command and compares its exit status, standard
// output and standard error with fixed expectations. One daemon, started before the first test and
// held in a static pointer, serves the whole suite, so what one command changes in it is still
// there for the next. The table-driven tests feed rows of words to run(), which starts the tool in
// the daemon's directory. The shutdown test has to run after the others that need a live daemon.
const std::string kTool = std::string(KVT1_BINARY_DIR) + "/tools/kvt1tool";

class Kvt1tool : public ::testing::Test {
 protected:
  // The order matters: configuration, property and databases are put in place before start(). The
  // wait for the "Successfully saved file." trace then holds the first test back until the daemon
  // has got that far. Each failed step prints the daemon's trace, except the database step, which
  // has none yet.
  static void SetUpTestSuite() {
    d = new daemon_runner();
    for (const auto &kv : answers::conf_keys()) d->set_conf(kv.first, kv.second);
    d->set_property("UPDATE_STARTING", "1");
    ASSERT_TRUE(answers::write_databases(d->dir + "/db"));
    ASSERT_TRUE(d->start(20000)) << d->trace();
    ASSERT_TRUE(d->wait_trace("Successfully saved file.")) << d->trace();
  }
  // The shutdown test normally leaves the daemon stopped already, so stop() is called only while
  // it still runs. The pointer test covers a set-up that never created the runner.
  static void TearDownTestSuite() {
    if (d && d->running()) d->stop();
    delete d;
    d = nullptr;
  }
  program_result run(const std::vector<std::string> &args) {
    return kvt1test::run_program(kTool, args, std::string(), d->dir);
  }
  static daemon_runner *d;
};
daemon_runner *Kvt1tool::d = nullptr;

TEST_F(Kvt1tool, CommandsAndTheirAnswers) {
  const struct {
    const char *word;
    int status;
    const char *out;  // whole standard output, or a part of it
    bool whole;
    const char *err_tail;  // stderr ends with this ("" = empty stderr)
  } cases[] = {
      {"loglevel3", 0, "Change Log Level ... Success\n", true, ""},
      {"loglevel-1", 0, "Change Log Level ... Success\n", true, ""},
      {"loglevel4", 0, "Change Log Level ... Success\n", true, ""},
      {"logrotate", 0, "Rotate TraceLog File ... Success\nRotate ServiceLog File ... Success\n", true, ""},
      {"dlstop", 0, "Stop DB Download ... Success\n", true, ""},
      {"telemetry", 0, "Try to upload telemetry log ... Execute by background\n", true, ""},
      {"catverset-LATEST", 0, "Reserved a change of category versionset ... Success\n", true, ""},
      {"catverset-2021090101", 0, "Reserved a change of category versionset ... Success\n", true, ""},
      // The daemon judges the value: letters are sent and refused.
      {"catverset-abcdefghij", 8, "", true,
       "Error Failed reserve a change of category versionset ... KVT1_ERR_INVALIDPARAMETER\n"},
      {"status", 0, "L0Status=1\n", false, ""},
      {"status", 0, "L2_1Status=2\nL2_2Status=1\ncheck_connection_count=1\ndbmng_connection_count=0\n", false, ""},
      {"version", 0, ") \n", false, ""},
      // Refused or unknown words open no session.
      {"loglevel9", 7, "", true,
       "\n       command ... status | dlstop | logrotate | loglevel0-5 | loglevel-1 | "
       "version | catverset-[LATEST|YYYYMMDDNN]\n"},
      {"loglevel", 9, "", true, "catverset-[LATEST|YYYYMMDDNN]\n"},
      {"loglevel33", 9, "", true, "catverset-[LATEST|YYYYMMDDNN]\n"},
      {"catverset-20210901", 9, "", true, "catverset-[LATEST|YYYYMMDDNN]\n"},
  };
  // The rows run in order against the same daemon. SCOPED_TRACE adds the word to a failure
  // message, since all rows share the same assertions.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.word);
    program_result r = run({d->conf_path, c.word});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.whole)
      EXPECT_EQ(r.out, c.out);
    else
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    const std::string tail = c.err_tail;
    // The length is compared first because the subtraction is unsigned: an error text shorter than
    // the tail would otherwise wrap round to a huge offset and make compare throw.
    if (tail.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_TRUE(r.err.size() >= tail.size() && r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0)
          << r.err;
  }
  // Shows that the ten letters really reached the daemon and were refused there, not by the tool.
  // The eight-digit word in the table ends with status 9 instead of 8.
  EXPECT_TRUE(d->wait_trace("SDK will reserve a change of category versionset. next version = abcdefghij"));
  EXPECT_TRUE(d->running());
}

TEST_F(Kvt1tool, UnknownWordsAndArgumentCounts) {
  program_result r = run({d->conf_path, "unknown"});
  EXPECT_EQ(r.status, 9);
  EXPECT_NE(r.err.find("Failed unknown command . argv[2]=unknown\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error unknown command ... unknown \n\nUsage: kvt1tool [path] [command]\n"), std::string::npos)
      << r.err;
  // With only the path given, the tool counts its own name too, hence argc=2 in the expected text.
  // One argument too many ends with the same status 1.
  r = run({d->conf_path});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed invalid parameters. argc=2\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error invalid parameters.\n\nUsage: kvt1tool [path] [command]\n"), std::string::npos) << r.err;
  r = run({d->conf_path, "status", "extra"});
  EXPECT_EQ(r.status, 1);
}

TEST_F(Kvt1tool, DaemonNotThere) {
  const std::string conf = d->dir + "/nosock.conf";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before any tool process reads it. It names a socket in the daemon's directory that the running
  // daemon is not configured with.
  std::ofstream(conf) << "SOCKET_NAME=" << d->dir << "/nobody.sock\n";
  const struct {
    const char *word;
    int status;
    const char *err_head;
  } cases[] = {
      {"status", 2, "Error Failed output status  ... "},
      {"logrotate", 3, "Error Failed log rotate ... "},
      {"dlstop", 5, "Error Failed download stop ... "},
      {"loglevel2", 8, "Error Failed change log level ... "},
      {"telemetry", 9, "Error Failed telemetry log upload ... "},
      {"version", 9, "Error Failed to get version information ... "},
      {"shutdown", 10, "Error Failed shutdown daemon process ... "},
      {"catverset-LATEST", 8, "Error Failed reserve a change of category versionset ... "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.word);
    program_result r = run({conf, c.word});
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err_head), std::string::npos) << r.err;
    // The error text must name a real code; KVT1_ERR_END in it would mean that the failure was not
    // translated into one.
    EXPECT_EQ(r.err.find("KVT1_ERR_END"), std::string::npos) << r.err;
  }
}

// Last: the daemon is gone afterwards.
TEST_F(Kvt1tool, ZShutdownIsAnsweredThenTheDaemonStops) {
  // GoogleTest runs the tests of a suite in the order they are defined unless shuffling is on, so
  // this one finds the daemon still up. The answer is checked before wait_exit(), which proves
  // that the client got its reply and that the daemon then ended with status 0.
  program_result r = run({d->conf_path, "shutdown"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Begin Stoping Service ... Success\n");
  EXPECT_EQ(d->wait_exit(), 0) << d->trace();
}

}  // namespace
