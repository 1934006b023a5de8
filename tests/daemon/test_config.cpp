// kvt1.conf and properties.conf as kvt1d reads them at start: every range
// check, the messages naming the key, and what a refused start leaves.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/daemon_runner.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using kvt1test::daemon_runner;

// Picks the setter a row goes through, set_conf or set_property, and later which of the two ABORT
// lines its refusal must leave in the trace.
enum file_kind { CONF, PROP };

// One key set to one value, with the verdict expected of the daemon. A row changes a single
// setting, so a refusal can be put down to that key alone.
struct range_case {
  file_kind file;
  const char *key;
  const char *value;
  bool accepted;
  // Trace text a refusal must hold; empty: "Invalid value <key> = [<value>]".
  const char *message;
};

// Start-up exit status of a refused configuration.
constexpr int kStartFailed = 3;

// A null or empty message both lead to the default text, so {CONF, "PROXY_PORT", "65537", false,
// nullptr} gives "Invalid value PROXY_PORT = [65537]". The caller searches for it as a substring,
// which leaves room for a range printed after the bracket.
std::string refusal_text(const range_case &c) {
  if (c.message && *c.message) return c.message;
  return std::string("Invalid value ") + c.key + " = [" + c.value + "]";
}

// An accepted row must start and then stop with status 0. A refused row must exit with
// kStartFailed, leave nothing at the socket path and name both the value and the file reader in
// the trace.
TEST(Config, EveryRangeIsCheckedAtStart) {
  // Several keys sit on both sides of a limit: PROXY_PORT takes 65536 and refuses 65537,
  // TELEMETRY_INTERVAL takes 1440 and refuses 0 and 1441. SERVICE_LOG_MAX accepts 0 although 999
  // is refused, so zero is valid apart from the range that begins at 1000. Its 99999999999 does
  // not fit in 32 bits, so a reader that cut the number down could let it through. When a limit
  // changes, move the rows on both sides of it.
  const range_case cases[] = {
      {CONF, "SOCKET_NAME", "", false, nullptr},
      {CONF, "DB_PATH", "/nonexistent/db", false, nullptr},
      {CONF, "SERVICE_LOG_PATH", "/nonexistent/log", false, nullptr},
      {CONF, "SERVICE_LOG_MAX", "-1", false, nullptr},
      {CONF, "SERVICE_LOG_MAX", "999", false, nullptr},
      {CONF, "SERVICE_LOG_MAX", "99999999999", false, nullptr},
      {CONF, "SERVICE_LOG_MAX", "0", true, nullptr},
      {CONF, "SERVICE_LOG_MAX", "1000", true, nullptr},
      {CONF, "TRACE_LOG_MAX", "-5", false, nullptr},
      {CONF, "TRACE_LOG_MAX", "1", false, nullptr},
      {CONF, "TRACE_LOG_MAX", "1000", true, nullptr},
      {CONF, "TRACE_LOG_LEVEL", "9", false, nullptr},
      {CONF, "TRACE_LOG_LEVEL", "-2", false, nullptr},
      {CONF, "TRACE_LOG_LEVEL", "-1", true, nullptr},
      {CONF, "PROXY_PORT", "65536", true, nullptr},
      {CONF, "PROXY_PORT", "65537", false, nullptr},
      {CONF, "PROXY_PORT", "-1", false, nullptr},
      {CONF, "TELEMETRY_ENABLE", "3", false, nullptr},
      {CONF, "TELEMETRY_ENABLE", "2", true, nullptr},
      {CONF, "IGNORE_PROTOCOL_PORT_MATCHING", "2", false, nullptr},
      {CONF, "X_KEYWORDDB_ENABLE", "3", false, nullptr},
      {CONF, "HYBRID_ENABLE", "2", false, nullptr},
      {CONF, "HYBRID_CLOUD_PORT", "65537", false, nullptr},
      {CONF, "HYBRID_CACHE_MODE", "4", false, nullptr},
      {CONF, "HYBRID_CACHEDB_MAX", "1023", false, nullptr},
      {CONF, "HYBRID_CACHEDB_MAX", "1048576001", false, nullptr},
      {CONF, "HYBRID_CACHEDB_MAX", "1024", true, nullptr},
      {CONF, "HYBRID_SSL_ENABLE", "2", false, nullptr},
      {CONF, "HYBRID_KEEP_ALIVE_ENABLE", "-1", false, nullptr},
      {CONF, "HYBRID_KEEP_ALIVE_CONNECTION_MAX", "4", false, nullptr},
      {CONF, "HYBRID_KEEP_ALIVE_CONNECTION_MAX", "301", false, nullptr},
      {CONF, "HYBRID_KEEP_ALIVE_TIMEOUT", "999", false, nullptr},
      {CONF, "HYBRID_SERVER_CONNECT_TIMEOUT", "600001", false, nullptr},
      {CONF, "HYBRID_SND_RCV_TIMEOUT", "0", false, nullptr},
      {CONF, "CAT_VERSIONSET", "20210901", false, nullptr},
      {CONF, "CAT_VERSIONSET", "LATEST", true, nullptr},
      {CONF, "URLDB_ENABLE", "2", false, nullptr},
      {CONF, "IPDB_ENABLE", "-1", false, nullptr},
      {PROP, "WORKER_THREAD_COUNT", "0", false, nullptr},
      {PROP, "WORKER_THREAD_COUNT", "1001", false, nullptr},
      {PROP, "WORKER_THREAD_COUNT", "3", true, nullptr},
      {PROP, "UPDATE_STARTING", "2", false, nullptr},
      {PROP, "REMOVE_STOPPING", "-1", false, nullptr},
      {PROP, "WORKER_THREAD_QUEUE_MAX", "0", false, nullptr},
      {PROP, "WORKER_THREAD_QUEUE_MAX", "1000001", false, nullptr},
      {PROP, "CHECK_HANDLE_MAX", "10001", false, nullptr},
      {PROP, "DBMNG_HANDLE_MAX", "0", false, nullptr},
      {PROP, "LISTEN_QUEUE_MAX", "0", false, nullptr},
      {PROP, "LISTEN_QUEUE_MAX", "1001", false, nullptr},
      {PROP, "EXCEPT_CATEGORY_ID", "100000", false, nullptr},
      {PROP, "EXCEPT_CATEGORY_ID", "-1", false, nullptr},
      {PROP, "EXCEPT_CATEGORY_ID", "0", true, nullptr},
      {PROP, "UPDATE_AFTER_REMOVED", "2", false, nullptr},
      {PROP, "FCDB_DELTA_UPDATE", "2", false, nullptr},
      {PROP, "USRDB_MAX_COUNT", "1000000", true, nullptr},
      {PROP, "USRDB_MAX_COUNT", "1000001", false, nullptr},
      {PROP, "TELEMETRY_LOG_MAX", "999", false, nullptr},
      {PROP, "TELEMETRY_LOG_MAX", "1000", true, nullptr},
      {PROP, "TELEMETRY_INTERVAL", "0", false, nullptr},
      {PROP, "TELEMETRY_INTERVAL", "1440", true, nullptr},
      {PROP, "TELEMETRY_INTERVAL", "1441", false, nullptr},
      {PROP, "REMOVE_OLD_MMAP_FILES_AFTER_DB_RELOADING", "2", false, nullptr},
      {PROP, "REMAINING_MMAP_FILE_COUNT", "0", false, nullptr},
      {PROP, "REMAINING_MMAP_FILE_COUNT", "1001", false, nullptr},
  };
  for (const range_case &c : cases) {
    // Built inside the loop so that a setting from one row cannot carry over into the next.
    daemon_runner d;
    if (c.file == CONF)
      d.set_conf(c.key, c.value);
    else
      d.set_property(c.key, c.value);
    const std::string what = std::string(c.key) + "=" + c.value;
    // These are EXPECT checks, so one failing row does not hide the rows after it. The continue
    // keeps an accepted row away from the refusal checks below.
    if (c.accepted) {
      EXPECT_TRUE(d.start()) << what << "\n" << d.trace();
      EXPECT_EQ(d.stop(), 0) << what;
      continue;
    }
    // spawn and wait_exit are used here in place of start because the process is expected to end
    // by itself. Without a process there is no exit status to wait for, so a failed spawn ends the
    // whole test.
    ASSERT_TRUE(d.spawn());
    EXPECT_EQ(d.wait_exit(), kStartFailed) << what;
    struct stat st;
    // lstat does not follow links, so even a dangling symbolic link left at the path would count
    // as something left behind.
    EXPECT_NE(lstat(d.socket_path.c_str(), &st), 0) << what << ": no socket after a refused start";
    if (std::string(c.key) == "TRACE_LOG_PATH") continue;
    EXPECT_NE(d.trace().find(refusal_text(c)), std::string::npos) << what << "\n" << d.trace();
    // Ties the refusal to the reader of the file the key was put in. The texts are matched byte
    // for byte, spelling included.
    EXPECT_NE(
        d.trace().find(c.file == CONF ? "Fail read_deamon_conf_file ABORT" : "Fail read_deamon_property_file ABORT"),
        std::string::npos)
        << what;
  }
}

TEST(Config, RefusedTraceSettingsFallBackToTheirDefaults) {
  // Level 9 is refused; the trace log then runs at level 3, so level-4
  // lines after the refusal are not written, the refusal itself is.
  daemon_runner d;
  d.set_conf("TRACE_LOG_LEVEL", "9");
  ASSERT_TRUE(d.spawn());
  EXPECT_EQ(d.wait_exit(), kStartFailed);
  // Taken after the process has exited, so both searches below see the same finished text.
  const std::string t = d.trace();
  EXPECT_NE(t.find("Invalid value TRACE_LOG_LEVEL = [9]"), std::string::npos) << t;
  // An empty trace would pass this check too; the search for the refusal just above is what shows
  // that the trace was being written.
  EXPECT_EQ(t.find("L1 Status [0] -> [7]"), std::string::npos) << "a level-4 line written at level 3";
}

// Covers faults that no single value range describes. Some are found while the files are read, but
// the long socket path gets as far as bind: 110 characters after the directory exceed the 108
// bytes Linux has for a socket address path.
TEST(Config, FileAndLineFaultsRefuseTheStart) {
  struct row {
    const char *what;
    // A plain function pointer, so the lambdas cannot capture; whatever a row needs has to come
    // from the runner passed in.
    void (*prepare)(daemon_runner &);
    const char *message;
  } rows[] = {
      {"no properties.conf", [](daemon_runner &d) { d.write_properties = false; },
       "Fail read_deamon_property_file ABORT"},
      {"both databases off",
       [](daemon_runner &d) {
         d.set_conf("URLDB_ENABLE", "0");
         d.set_conf("IPDB_ENABLE", "0");
       },
       "Both urldb and ipdb are disable."},
      {"DB_PATH of 512 characters",
       [](daemon_runner &d) {
         // Last, so the trace path is read before the read stops.
         d.set_conf("DB_PATH", "\x01");
         // The slash and 511 letters make the 512 characters that the expected message reports.
         d.conf_tail = "DB_PATH=/" + std::string(511, 'd') + "\n";
       },
       "Invalid length DB_PATH = 512"},
      {"key of 129 bytes", [](daemon_runner &d) { d.set_conf(std::string(129, 'K'), "1"); }, "Invalid length. "},
      {"socket path too long for the address",
       [](daemon_runner &d) { d.set_conf("SOCKET_NAME", d.dir + "/" + std::string(110, 's')); }, "Failed bind socket"},
      {"engine keys missing", [](daemon_runner &d) { d.set_conf("FC_DL_HOST", "\x01"); }, "Invalid value FC_DL_HOST"},
  };
  for (const row &r : rows) {
    daemon_runner d;
    // Has to come before spawn, since the daemon reads its files and arguments as it starts.
    r.prepare(d);
    ASSERT_TRUE(d.spawn());
    EXPECT_EQ(d.wait_exit(), kStartFailed) << r.what;
    EXPECT_NE(d.trace().find(r.message), std::string::npos) << r.what << "\n" << d.trace();
  }
}

// Every start that fails says so in one line on standard error, naming
// the file, key or path and the reason: also where no trace file is open
// yet (kvt1.conf missing or unreadable as a configuration).
TEST(Config, EveryFailedStartWritesOneLineOnStandardError) {
  struct row {
    const char *what;
    void (*prepare)(daemon_runner &);
    int status;
    // A function and not a fixed string, because the expected line holds paths under the runner's
    // own directory, which are known only once the runner exists.
    std::string (*line)(const daemon_runner &);  // the whole line, without its end
  } rows[] = {
      {"a value out of range", [](daemon_runner &d) { d.set_conf("TRACE_LOG_LEVEL", "9"); }, kStartFailed,
       [](const daemon_runner &d) {
         return "kvt1d: cannot start: " + d.conf_path + ": Invalid value TRACE_LOG_LEVEL = [9]";
       }},
      {"a key missing", [](daemon_runner &d) { d.set_conf("SOCKET_NAME", "\x01"); }, kStartFailed,
       [](const daemon_runner &d) {
         // The brackets are empty because the key has no value to show; the FC_DL_HOST row below
         // expects the same form.
         return "kvt1d: cannot start: " + d.conf_path + ": Invalid value SOCKET_NAME = []";
       }},
      {"an engine key missing", [](daemon_runner &d) { d.set_conf("FC_DL_HOST", "\x01"); }, kStartFailed,
       [](const daemon_runner &d) {
         return "kvt1d: cannot start: " + d.conf_path + ": Invalid value FC_DL_HOST = []";
       }},
      {"a property out of range", [](daemon_runner &d) { d.set_property("WORKER_THREAD_COUNT", "0"); }, kStartFailed,
       [](const daemon_runner &d) {
         // Unlike the rows above, this line also prints the permitted range. It agrees with the
         // range table, where 0 and 1001 are refused.
         return "kvt1d: cannot start: " + d.properties_path +
                ": Invalid value WORKER_THREAD_COUNT = [0] , 0 < value <= 1000";
       }},
      {"kvt1.conf missing",
       [](daemon_runner &d) {
         // Replaces just the configuration path and keeps the usual pid file, so the missing file
         // is the sole fault.
         d.args = {d.dir + "/absent.conf", d.pid_path};
       },
       kStartFailed,
       [](const daemon_runner &d) {
         return "kvt1d: cannot start: " + d.dir + "/absent.conf: Fail open file . file = " + d.dir +
                "/absent.conf , errno = 2, strerror = No such file or directory";
       }},
      {"kvt1.conf of binary bytes",
       [](daemon_runner &d) {
         std::string bytes;
         unsigned x = 12345;
         // A fixed seed and wrapping unsigned arithmetic give the same 4096 bytes on every run, so
         // the expected line stays stable. The top byte of the 32-bit state is kept, which can be
         // any value from 0 to 255.
         for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>((x = x * 1103515245u + 12345u) >> 24));
         // The unnamed stream is destroyed at the end of this statement, which flushes and closes
         // the file before the daemon is spawned.
         std::ofstream(d.dir + "/garbage.conf", std::ios::binary) << bytes;
         d.args = {d.dir + "/garbage.conf", d.pid_path};
       },
       kStartFailed,
       [](const daemon_runner &d) {
         // No SOCKET_NAME is found among the bytes, so the outcome matches that of a configuration
         // without the key.
         return "kvt1d: cannot start: " + d.dir + "/garbage.conf: Invalid value SOCKET_NAME = []";
       }},
      {"a pid file that cannot be made",
       [](daemon_runner &d) {
         // The first argument is a directory and not a configuration file, yet the expected line
         // speaks of the pid file alone and the status is 2, not kStartFailed.
         d.args = {d.dir, d.dir + "/none/kvt1d.pid"};
       },
       2,
       [](const daemon_runner &d) {
         return "kvt1d: cannot start: " + d.dir + "/none/kvt1d.pid: Failed open file . file = " + d.dir +
                "/none/kvt1d.pid , errno = 2 , strerror = No such file or directory";
       }},
      {"a socket that cannot be made", [](daemon_runner &d) { d.set_conf("SOCKET_NAME", d.dir + "/none/kvt1.sock"); },
       kStartFailed,
       [](const daemon_runner &d) {
         return "kvt1d: cannot start: " + d.dir +
                "/none/kvt1.sock: Failed bind socket[6] . errno = 2 , errstr = No such file or directory";
       }},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    daemon_runner d;
    // Set before spawn so that the output is captured from the first byte.
    d.capture_stderr = true;
    r.prepare(d);
    ASSERT_TRUE(d.spawn());
    EXPECT_EQ(d.wait_exit(), r.status);
    const std::string err = d.stderr_text();
    // The comparison is for equality, line end included, so a second line or stray output on
    // standard error fails the row.
    std::string want = r.line(d) + "\n";
    // The descriptor number of the socket is the process's own business.
    if (want.find("Failed bind socket[") != std::string::npos) {
      // If the text is absent, at is npos, and a search for the bracket from there gives npos as
      // well.
      const size_t at = err.find("Failed bind socket["), close = err.find(']', at);
      EXPECT_NE(at, std::string::npos) << err;
      // Guards substr, which throws when its start is npos. An actual "Failed bind socket[12] .
      // errno = 2" is rewritten with 6 in the brackets, and the rest must still match exactly.
      if (at != std::string::npos && close != std::string::npos)
        EXPECT_EQ(err.substr(0, at) + "Failed bind socket[6" + err.substr(close), want);
    } else {
      EXPECT_EQ(err, want);
    }
  }
  // Without its two arguments the daemon prints how to call it.
  const std::string scratch = kvt1test::files::make_temp_dir("kvt1_usage_XXXXXX");
  // Tries no argument and then one; both must give status 1 and the same usage line. The checks
  // are EXPECT, so the scratch directory is removed even when one fails.
  for (const std::vector<std::string> &args : {std::vector<std::string>{}, std::vector<std::string>{"/tmp"}}) {
    kvt1test::program_result r = kvt1test::run_program(kvt1test::kvt1d_program(), args, "", scratch);
    EXPECT_EQ(r.status, 1) << args.size();
    EXPECT_EQ(r.err, "Usage: kvt1d <configuration path> <pid file>\n") << args.size();
  }
  kvt1test::files::remove_tree(scratch);
}

TEST(Config, LineSyntaxAndAcceptedEdges) {
  daemon_runner d;
  // A comment, a blank before '#' (an unknown key), blanks around key and
  // value, a line without '=', the switch-off code inside longer text, and
  // a later line that overrides an earlier one.
  d.conf.insert(d.conf.begin(), {"# SOCKET_NAME", "/nowhere"});
  // The range table shows that a DB_PATH which does not exist is refused, so the successful start
  // below already proves that the later line in conf_tail wins.
  d.set_conf("DB_PATH", d.dir + "/missing");
  d.conf_tail =
      " #DB_PATH=/nowhere\n  TRACE_LOG_LEVEL  =  4  \na line without an equals sign\n"
      "X_LIBRARY_INVALID_TELEMETRY=xxQm7vKe3wyy\nDB_PATH=" +
      d.dir + "/db\n";
  // An empty properties.conf: every default applies.
  d.properties.clear();
  ASSERT_TRUE(d.start()) << d.trace();
  const std::string t = d.trace();
  EXPECT_NE(t.find("set telemetry enable = 0. because X_LIBRARY_INVALID_TELEMETRY is valid"), std::string::npos);
  EXPECT_NE(t.find("DB_PATH = [" + d.dir + "/db]"), std::string::npos);
  // With the properties cleared, 5 is the default. The g_thread_count check further down shows
  // that it is used unchanged, being above the four at which the next test sees 32.
  EXPECT_NE(t.find("WORKER_THREAD_COUNT = [5]"), std::string::npos);
  // Unset, the service log is bounded all the same.
  EXPECT_NE(t.find("SERVICE_LOG_MAX = [102400]"), std::string::npos);
  EXPECT_NE(t.find("g_thread_count=5"), std::string::npos);
  EXPECT_EQ(d.stop(), 0);
}

TEST(Config, FourOrFewerWorkerThreadsGiveThirtyTwo) {
  daemon_runner d;
  // Four is the highest count that is replaced: here it becomes 32, while the default of 5 in the
  // test above is kept.
  d.set_property("WORKER_THREAD_COUNT", "4");
  ASSERT_TRUE(d.start()) << d.trace();
  EXPECT_TRUE(d.wait_trace("g_thread_count=32"));
  EXPECT_EQ(d.stop(), 0);
}

TEST(Config, SecretsAreNotLogged) {
  daemon_runner d;
  // Distinctive values, so a match in the trace could hardly come from anything but the setting
  // itself.
  d.set_conf("PROXY_PASSWORD", "pw-secret-1");
  d.set_conf("HYBRID_HV_ACCESS", "hv-secret-2");
  ASSERT_TRUE(d.start()) << d.trace();
  // Stopped before the trace is read, so lines written during the stop are searched as well.
  EXPECT_EQ(d.stop(), 0);
  const std::string t = d.trace();
  EXPECT_EQ(t.find("pw-secret-1"), std::string::npos);
  EXPECT_EQ(t.find("hv-secret-2"), std::string::npos);
}

}  // namespace
