// The image file path both builders share: the file they leave (mode,
// symlinks, the target on failure), failures of the steps that make an
// image durable, injected into a real build with strace, and the clearing
// of temporaries that killed builds and inflates leave behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "database/cs_setshm.h"
#include "database/cs_setshm_ipdb.h"
#include "database/image_file.h"
#include "support/ip_db_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/url_db_writer.h"

using kvt1test::files::list_dir;
using kvt1test::files::make_temp_dir;
using kvt1test::files::read_file;
using kvt1test::files::remove_tree;
using kvt1test::files::write_file;

namespace {

// Set only for the child that strace starts, through its -E option. The test process itself never
// has it, so the constructor below returns at once there and the tests run as usual.
const char kChildEnv[] = "KVT1_TEST_IMAGE_BUILD";
// Not a valid descriptor, so closing it fails with EBADF and changes nothing, yet the call still
// shows in a trace as close(-1000), a text that no real close produces.
const int kMarkerFd = -1000;

// Runs one builder on a fresh object and hands back its result unchanged, 0 for success. The
// builder gets local copies of the paths, so the caller's strings stay const.
int build(bool ip, const std::string &db, const std::string &image) {
  std::string d = db, i = image;
  if (ip) {
    CCsSetshmIPDB b;
    return b.CreateNewShm(d, i);
  }
  CCsSetshm b;
  return b.CreateNewShm(d, i);
}

/* Under strace the test binary is started again with kChildEnv set to
 * "<url|ip> <db> <image>": it builds that one image and exits with the
 * builder's result, before any test runs. */
struct ChildBuild {
  // Runs while the globals are initialised, before main. Without the variable it does nothing.
  // With it the process never gets past this constructor: 100 reports a job that cannot be parsed,
  // any other status is the builder's result.
  ChildBuild() {
    const char *job = getenv(kChildEnv);
    if (job == nullptr) return;
    char kind[8], db[4096], image[4096];
    // Each width is one less than its buffer, which leaves room for the terminating null. The
    // fields are split at white space, so a path with a blank in it would not arrive whole.
    if (sscanf(job, "%7s %4095s %4095s", kind, db, image) != 3) _exit(100);
    /* A marker in the trace: failures are injected only into the calls
     * after it, not into those of the loader before. */
    close(kMarkerFd);
    // _exit skips main and the destructors of globals, and the parent reads the builder's result
    // with WEXITSTATUS, which carries only the low eight bits.
    _exit(build(std::string(kind) == "ip", db, image));
  }
} g_child_build;

// Tracing a trivial command covers both a strace that is not installed and one that is not
// permitted to trace.
bool strace_usable() { return system("strace -qq -o /dev/null true >/dev/null 2>&1") == 0; }

std::string self_exe() {
  char buf[4096];
  // readlink does not terminate what it writes, so one byte of the buffer is held back for the
  // null added below.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  return buf;
}

bool write_url_db(const std::string &path) {
  urldb::UrlDbWriter w;
  w.add_domain("a.example", 10);
  w.add_domain("b.example", 11);
  return w.write(path);
}

bool write_ip_db(const std::string &path) {
  testdb::IpDbWriter w;
  testdb::IpAnswer a;
  a.category = 11;
  w.v4_single.push_back({testdb::Ipv4{10, 0, 0, 1}, a});
  return w.write(path);
}

// The name serves twice: as the stem of the test's files and as the first word of the child's job,
// where "ip" selects the IP builder. It must therefore agree with the ip flag.
struct Builder {
  const char *name;
  bool ip;
  std::function<bool(const std::string &)> write_db;
};

const std::vector<Builder> &builders() {
  static const std::vector<Builder> b = {{"url", false, write_url_db}, {"ip", true, write_ip_db}};
  return b;
}

// Every test gets a directory of its own, which lets tests compare the complete listing with the
// names they expect.
class ImageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("kvt1_image_file_XXXXXX");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { remove_tree(dir_); }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(ImageFile, NewImageIsOwnerWritableOnlyWhateverTheUmask) {
  for (const Builder &b : builders()) {
    std::string db = path(std::string(b.name) + ".now"), image = db + ".map.temp";
    ASSERT_TRUE(b.write_db(db));
    // With a mask of 0 the mode seen is exactly what the builder asked for. Under 022 a file
    // created with 0666 would also come out as 0644 and hide the difference. The old mask is
    // restored before the first assertion, so a failure cannot leak it into later tests.
    mode_t old = umask(0);
    int rc = build(b.ip, db, image);
    umask(old);
    ASSERT_EQ(0, rc) << b.name;
    struct stat st;
    ASSERT_EQ(0, lstat(image.c_str(), &st)) << b.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << b.name;
    EXPECT_EQ(0644u, st.st_mode & 07777) << b.name;
    EXPECT_EQ(1, read_file(image)[0]) << b.name;  // READY
  }
}

TEST_F(ImageFile, SymlinkAtTheTargetIsReplacedNotFollowed) {
  for (const Builder &b : builders()) {
    std::string db = path(std::string(b.name) + ".now"), image = db + ".map.temp";
    std::string victim = path(std::string(b.name) + ".victim");
    ASSERT_TRUE(b.write_db(db));
    write_file(victim, "keep me");
    ASSERT_EQ(0, symlink(victim.c_str(), image.c_str()));
    ASSERT_EQ(0, build(b.ip, db, image)) << b.name;
    EXPECT_EQ("keep me", read_file(victim)) << b.name;
    struct stat st;
    // lstat reports on the link itself, where stat would follow it to the victim and see a regular
    // file in either case.
    ASSERT_EQ(0, lstat(image.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode)) << b.name;
  }
}

TEST_F(ImageFile, FailedBuildLeavesTheTargetAndNoTemporary) {
  // A body that runs past the end of the file fails the copy walk of
  // either builder: the old target stays as it was, nothing else is left.
  testdb::DbRecordSpec cut;
  cut.name = "category_info";
  cut.body = testdb::Bytes(16, 0);
  // The record declares 4096 bytes while only 16 are stored.
  cut.body_size2 = 4096;
  for (const Builder &b : builders()) {
    std::string db = path(std::string(b.name) + ".now"), image = path(std::string(b.name) + ".map.temp");
    testdb::DbFileSpec spec;
    spec.records.push_back(cut);
    ASSERT_TRUE(testdb::write_db_file(db, spec));
    write_file(image, "old image");
    EXPECT_NE(0, build(b.ip, db, image)) << b.name;
    EXPECT_EQ("old image", read_file(image)) << b.name;
    std::vector<std::string> names = list_dir(dir_);
    EXPECT_EQ((std::vector<std::string>{std::string(b.name) + ".map.temp", std::string(b.name) + ".now"}), names)
        << b.name;
    // Both files go before the next round, whose listing must hold only its own two names.
    unlink(image.c_str());
    unlink(db.c_str());
  }
}

/* The level 0 and 1 lines of a trace, without their time, process and
 * function columns. */
std::vector<std::string> fault_lines(const std::string &trace) {
  // The level is the fifth field separated by white space, and the message starts after the four
  // characters "] - ".
  std::vector<std::string> out;
  for (const std::string &line : kvt1test::logs::lines_of(trace)) {
    std::istringstream in(line);
    std::string date, time, pid, tid, level;
    in >> date >> time >> pid >> tid >> level;
    if (level != "0" && level != "1") continue;
    size_t text = line.find("] - ");
    // A line without the separator is kept whole, so an unexpected format shows up in the
    // comparison instead of vanishing.
    out.push_back(text == std::string::npos ? line : line.substr(text + 4));
  }
  return out;
}

TEST_F(ImageFile, EachFaultOfTheDatabaseFileIsLoggedOnce) {
  // The head: ten version characters, the head length, a second count.
  auto head = [](uint32_t head_length) {
    // Ten characters and two 32-bit numbers make a file of 18 bytes, so a head length of 4000 runs
    // far past its end.
    testdb::Bytes b = testdb::LeBytes().text("2026010100").u32(head_length).u32(0).take();
    return std::string(b.begin(), b.end());
  };
  testdb::DbRecordSpec cut;
  cut.name = "category_info";
  cut.body = testdb::Bytes(16, 0);
  cut.body_size2 = 4096;
  testdb::DbFileSpec cut_spec;
  cut_spec.records.push_back(cut);
  const struct Case {
    const char *what;
    bool ip;
    std::string bytes;  // empty: the file of cut_spec
    const char *line;   // %s: the database path
  } cases[] = {
      {"url, five bytes", false, "20260", "Cannot read URL data file (%s) 5"},
      {"ip, five bytes", true, "20260", "Cannot read IP data file (%s) 5"},
      {"url, head length below 8", false, head(4), "Cannot read URL data file (%s) 5"},
      {"url, head length past the end", false, head(4000), "Cannot read URL data file (%s) 5"},
      {"url, body past the end", false, "",
       "Failed reading Db file(4). The body of record \"category_info\" at offset 44 needs 4096 bytes, 16 remain."},
      {"ip, body past the end", true, "",
       "Failed reading Db file(4). The body of record \"category_info\" at offset 44 needs 4096 bytes, 16 remain."},
  };
  std::string log_dir = path("log");
  ASSERT_EQ(0, mkdir(log_dir.c_str(), 0700));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string db = path("db.now"), image = path("db.map");
    if (c.bytes.empty()) {
      ASSERT_TRUE(testdb::write_db_file(db, cut_spec));
    } else {
      write_file(db, c.bytes);
    }
    // Each case starts without a trace file, so the lines of an earlier case are not counted
    // again.
    unlink((log_dir + "/trace.log").c_str());
    int rc = 0;
    std::string trace = kvt1test::logs::traced_in(log_dir, [&] { rc = build(c.ip, db, image); });
    EXPECT_NE(0, rc);
    char want[512];
    // Lines of the table without a %s ignore the extra argument.
    snprintf(want, sizeof want, c.line, db.c_str());
    // Comparing with a list of one checks the text and also that no second fault line was written.
    EXPECT_EQ(std::vector<std::string>{want}, fault_lines(trace)) << trace;
    unlink(db.c_str());
  }
  trace_log_set_path("");
}

TEST_F(ImageFile, FailureToMakeTheImageDurableFailsTheBuild) {
  if (!strace_usable()) GTEST_SKIP() << "strace cannot trace here";
  const std::string exe = self_exe();
  ASSERT_FALSE(exe.empty());
  for (const char *call : {"msync", "fsync", "close"}) {
    for (const Builder &b : builders()) {
      std::string db = path(std::string(b.name) + ".now"), image = path(std::string(b.name) + ".map.temp");
      ASSERT_TRUE(b.write_db(db));
      // The single quotes keep the three words of the job together as one value when the shell
      // splits the command.
      const std::string env =
          std::string(" -E ") + kChildEnv + "='" + b.name + " " + db + " " + image + "' '" + exe + "'";
      // Count the calls before the marker (this run builds the image
      // unharmed), then fail every one after it.
      const std::string trace = path("trace.txt");
      // close is traced along with every call under test because the marker is a close. Without it
      // the end of the loader's calls could not be found.
      std::string count_cmd = std::string("strace -f -qq -o '") + trace + "' -e trace=close," + call + env;
      int counted = system(count_cmd.c_str());
      // The run without faults has to succeed, otherwise the failure expected later would prove
      // nothing about the injected error.
      ASSERT_TRUE(WIFEXITED(counted) && WEXITSTATUS(counted) == 0) << call << " " << b.name;
      ASSERT_EQ(1, read_file(image)[0]) << call << " " << b.name;
      int before = 0;
      {
        std::istringstream lines(read_file(trace));
        std::string line;
        // Reading stops at the marker, so only calls made before it are counted.
        while (std::getline(lines, line) && line.find("close(" + std::to_string(kMarkerFd)) == std::string::npos)
          if (line.find(std::string(call) + "(") != std::string::npos) ++before;
        // The loop stops before counting the marker, but strace will count it. With five closes
        // before it, before becomes 6 and injection starts at the seventh close, the first one
        // after the marker.
        if (std::string(call) == "close") ++before;  // the marker itself
      }
      unlink(trace.c_str());
      // Replaces the good image of the counting run, so the check below can tell an untouched
      // target from a rebuilt one.
      write_file(image, "old image");
      // The form when=N+ fails the Nth call and all later ones. If no msync came before the
      // marker, the option reads when=1+.
      std::string cmd = std::string("strace -f -qq -o /dev/null -e trace=") + call + " -e inject=" + call +
                        ":error=EIO:when=" + std::to_string(before + 1) + "+" + env;
      int status = system(cmd.c_str());
      ASSERT_TRUE(WIFEXITED(status)) << call << " " << b.name;
      // strace exits with the status of the program it traced, so this is the result the builder
      // gave in the child.
      EXPECT_EQ(SETSHM_ERR_SYNC, WEXITSTATUS(status)) << call << " " << b.name;
      EXPECT_EQ("old image", read_file(image)) << call << " " << b.name;
      EXPECT_EQ((std::vector<std::string>{std::string(b.name) + ".map.temp", std::string(b.name) + ".now"}),
                list_dir(dir_))
          << call << " " << b.name;
      unlink(image.c_str());
      unlink(db.c_str());
    }
  }
}

/* ---- Leftover temporaries ---- */

TEST_F(ImageFile, StaleImageTemporariesAreRemoved) {
  const std::vector<std::string> stale = {"ipdb.now.2024010101.003.map.temp", "ipdb.now.2024010101.003.map.temp.Ab12Xy",
                                          "fcdb.now.2024010101.001.map.temp.000000"};
  // These miss the pattern narrowly: "x.map.tempo" goes on without a dot, "map.temp" has nothing
  // before it, and "fcdb.now.part.1.0" has the form of an inflate temporary.
  const std::vector<std::string> kept = {
      "fcdb.now", "ipdb.now.2024010101.003.map", "meta.json",         "x.map.tempo",
      "map.temp", "fcdb.now.part.1.0",           "link.map.temp.abc", "sub.map.temp"};
  for (const std::string &n : stale) write_file(path(n), "x");
  for (const std::string &n : kept) {
    // This name and the next are created further down, as a symlink and a directory, so no plain
    // file may take their place.
    if (n == "link.map.temp.abc") continue;
    if (n == "sub.map.temp") continue;
    write_file(path(n), "x");
  }
  // A symlink and a directory of the pattern are left, and what the link
  // points at is untouched.
  ASSERT_EQ(0, symlink(path("meta.json").c_str(), path("link.map.temp.abc").c_str()));
  ASSERT_EQ(0, mkdir(path("sub.map.temp").c_str(), 0700));
  EXPECT_EQ((int)stale.size(), image_remove_stale_temporaries(dir_.c_str()));
  std::vector<std::string> want = kept;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, list_dir(dir_));
  EXPECT_EQ("x", read_file(path("meta.json")));
  // A second sweep finds nothing and returns 0, which is distinct from the -1 for a refused
  // directory.
  EXPECT_EQ(0, image_remove_stale_temporaries(dir_.c_str()));
}

TEST_F(ImageFile, StaleInflateTemporariesOfGoneProcessesAreRemoved) {
  // A pid that is certainly gone: a child that has exited and been reaped.
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  // _exit keeps the child from flushing output buffers copied from the parent and from running the
  // rest of the tests.
  if (gone == 0) _exit(0);
  // Until it is reaped, an exited child remains as a zombie and its pid still counts as existing.
  waitpid(gone, nullptr, 0);
  const std::string g = std::to_string((long)gone), self = std::to_string((long)getpid());
  const std::vector<std::string> stale = {"fcdb.new.part." + g + ".0", "ipdb.new.part." + g + ".17"};
  // In order: a live pid, a pid that is no number, no counter after the pid, nothing before
  // ".part.", no temporary suffix at all, and a name that belongs to the image sweep.
  const std::vector<std::string> kept = {"fcdb.new.part." + self + ".0",  // this process: still running
                                         "fcdb.new.part.x.0",
                                         "fcdb.new.part." + g,
                                         ".part." + g + ".0",
                                         "fcdb.new",
                                         "a.map.temp"};
  for (const std::string &n : stale) write_file(path(n), "x");
  for (const std::string &n : kept) write_file(path(n), "x");
  EXPECT_EQ((int)stale.size(), inflate_remove_stale_temporaries(dir_.c_str()));
  std::vector<std::string> want = kept;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, list_dir(dir_));
}

TEST_F(ImageFile, RefusedDirectories) {
  write_file(path("a.map.temp"), "x");
  // This leads back to the same directory, as /tmp/x/../x does to /tmp/x, so the ".." in the path
  // is the only ground for refusing it.
  const std::string up = dir_ + "/../" + dir_.substr(dir_.rfind('/') + 1);
  // An empty path, one with "..", one that does not exist and one that names a regular file.
  for (const std::string &d : {std::string(), up, path("missing"), path("a.map.temp")}) {
    EXPECT_EQ(-1, image_remove_stale_temporaries(d.c_str())) << d;
    EXPECT_EQ(-1, inflate_remove_stale_temporaries(d.c_str())) << d;
  }
  EXPECT_EQ(-1, image_remove_stale_temporaries(nullptr));
  // The name fits the image pattern, so a sweep that had accepted the ".." path would have deleted
  // it.
  EXPECT_EQ("x", read_file(path("a.map.temp")));
}

}  // namespace
