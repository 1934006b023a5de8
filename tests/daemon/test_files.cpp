// The files of a real kvt1d: links planted at the log names, the logs'
// modes and the bound on rotated files, an image truncated while in use.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "support/daemon_runner.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/url_db_writer.h"
#include "support/wait.h"

namespace {

using kvt1test::daemon_runner;
using kvt1test::files::list_dir;
using kvt1test::files::read_file;
using kvt1test::files::write_file;

const std::string kControl = std::string(KVT1_BINARY_DIR) + "/tools/kvt1tool";
const std::string kCheck = std::string(KVT1_BINARY_DIR) + "/tools/kvt1check";

ino_t inode_of(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

using kvt1test::eventually;

// Links at trace.log, service.log and telemetry.log, to a file of someone
// else's and to a name that does not exist: the daemon starts and serves,
// every open fails with a line naming the file, and nothing is written
// through a link.
TEST(DaemonFiles, LinksAtTheLogNamesAreNotFollowed) {
  daemon_runner d;
  d.capture_stderr = true;
  const std::string log = d.dir + "/log";
  const std::string precious = d.dir + "/precious";
  write_file(precious, "precious\n");
  const std::string created = d.dir + "/created";
  ASSERT_EQ(symlink(precious.c_str(), (log + "/trace.log").c_str()), 0);
  ASSERT_EQ(symlink(created.c_str(), (log + "/service.log").c_str()), 0);
  ASSERT_EQ(symlink(precious.c_str(), (log + "/telemetry.log").c_str()), 0);
  ASSERT_TRUE(d.start()) << d.stderr_text();
  ASSERT_EQ(d.stop(), 0);
  const std::string err = d.stderr_text();
  const std::string eloop = " , errno = " + std::to_string(ELOOP);
  // The trace log says so on standard error and writes its lines there,
  // the lines of the service and telemetry logs among them.
  EXPECT_NE(err.find("Failed open file [" + log + "/trace.log]" + eloop), std::string::npos) << err;
  EXPECT_NE(err.find("Failed open file [" + log + "/service.log]" + eloop), std::string::npos) << err;
  EXPECT_NE(err.find("Failed open file [" + log + "/telemetry.log]" + eloop), std::string::npos) << err;
  EXPECT_EQ(read_file(precious), "precious\n");
  struct stat st;
  EXPECT_NE(lstat(created.c_str(), &st), 0);
  for (const char *name : {"trace.log", "service.log", "telemetry.log"}) {
    ASSERT_EQ(lstat((log + "/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
  }
}

// The logs record every checked URL: they are created closed to others.
// Rotations keep the newest rotated files of each log only.
TEST(DaemonFiles, LogsAreClosedToOthersAndTheirRotatedFilesBounded) {
  daemon_runner d;
  const std::string log = d.dir + "/log";
  const mode_t old_mask = umask(022);
  ASSERT_TRUE(d.start()) << d.trace();
  umask(old_mask);
  ASSERT_TRUE(eventually([&] { return inode_of(log + "/service.log") != 0 && inode_of(log + "/telemetry.log") != 0; }));
  constexpr int kRotations = 13;
  for (int i = 0; i < kRotations; ++i) {
    SCOPED_TRACE(i);
    const ino_t trace = inode_of(log + "/trace.log"), service = inode_of(log + "/service.log");
    kvt1test::program_result r = kvt1test::run_program(kControl, {d.conf_path, "logrotate"}, "", d.dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Rotated: each name is a new file.
    ASSERT_TRUE(eventually([&] {
      return inode_of(log + "/trace.log") != trace && inode_of(log + "/service.log") != service &&
             inode_of(log + "/trace.log") != 0 && inode_of(log + "/service.log") != 0;
    }));
  }
  ASSERT_EQ(d.stop(), 0);
  const std::regex trace_rotated("^trace\\d{14}(_\\d+)?\\.log$"), service_rotated("^service\\d{14}(_\\d+)?\\.log$");
  int traces = 0, services = 0;
  for (const std::string &n : list_dir(log)) {
    struct stat st;
    ASSERT_EQ(lstat((log + "/" + n).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << n;
    traces += std::regex_match(n, trace_rotated);
    services += std::regex_match(n, service_rotated);
  }
  EXPECT_EQ(traces, 10);
  EXPECT_EQ(services, 10);
}

// An image in use truncated under the daemon: the next check that reads
// it raises SIGBUS, and the daemon says why in one line on standard error
// and in its trace before it ends with status 6.
TEST(DaemonFiles, TruncatedImageEndsTheDaemonWithALine) {
  daemon_runner d;
  d.capture_stderr = true;
  d.set_conf("IPDB_ENABLE", "0");
  d.set_property("UPDATE_STARTING", "1");
  urldb::UrlDbWriter w;
  w.version = "2024010101";
  w.add_domain("example.com", 10);
  testdb::Bytes bytes = w.build();
  write_file(d.dir + "/db/fcdb.now", std::string(bytes.begin(), bytes.end()));
  ASSERT_TRUE(d.start()) << d.trace();
  ASSERT_TRUE(d.wait_trace("Successfully saved file.")) << d.trace();
  auto check = [&] {
    return kvt1test::run_program(kCheck, {d.conf_path, "check2"}, "http://www.example.com/\n", d.dir);
  };
  kvt1test::program_result r = check();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_NE(r.out.find("\t10"), std::string::npos) << r.out;

  const std::string image = d.dir + "/db/fcdb.now.2024010101.001.map";
  ASSERT_EQ(truncate(image.c_str(), 0), 0);
  check();
  EXPECT_EQ(d.wait_exit(), 6);
  const std::string want = "kvt1d: SIGBUS at address 0x";
  const std::string cause =
      ": a mapped database image was truncated or could not be read from its disk; exiting with status 6\n";
  const std::string err = d.stderr_text();
  EXPECT_EQ(err.find(want), 0u) << err;
  EXPECT_NE(err.find(cause), std::string::npos) << err;
  EXPECT_NE(d.trace().find(want), std::string::npos);
}

}  // namespace
