// The kvt1d process: command line, pid file, listening socket, stop order.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "kvt1.h"
#include "support/daemon_runner.h"
#include "support/packet_client.h"
#include "support/temp_dir.h"

namespace {

using kvt1test::daemon_runner;
using kvt1test::packet_client;
using kvt1test::packet_reply;
using kvt1test::read_status;
using kvt1test::files::read_file;

// lstat looks at the name itself, so a dangling symlink counts as existing. Any failure, a missing
// parent directory included, counts as absent.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Something that answers requests: any reply means the loop is serving.
bool answers(const std::string &socket_path) {
  packet_client c;
  if (!c.connect(socket_path) || !c.send_request(6, 0, 0)) return false;
  packet_reply r;
  // 255 is the command of a reply. The result in param1 is not looked at, so a refusal counts as
  // an answer too.
  return c.read_reply(r) == read_status::reply && r.command == 255;
}

// A socket file that nothing listens on any more.
void make_stale_socket(const std::string &path) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // bind is what creates the file. A failed ASSERT leaves only this helper, and the calling test
  // goes on.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  // Closing the descriptor does not remove the name bind made, so the file stays with no listener
  // behind it.
  close(s);
}

TEST(Process, StartsWritesPidAndListensOwnerAndGroupOnly) {
  daemon_runner d;
  ASSERT_TRUE(d.start()) << d.trace();
  // The whole file is compared: the decimal pid and one newline, nothing before or after.
  EXPECT_EQ(read_file(d.pid_path), std::to_string(d.pid()) + "\n");
  struct stat st;
  ASSERT_EQ(lstat(d.pid_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(lstat(d.socket_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits. On Linux, connecting to a socket file needs write
  // permission on it, so 0660 keeps out users who are neither the owner nor in the group.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_TRUE(answers(d.socket_path));
  EXPECT_EQ(d.stop(SIGTERM), 0);
}

TEST(Process, StopsInOrderOnSigtermAndSigint) {
  // A stopped daemon cannot be reused, so each signal gets a new runner with its own trace.
  for (int sig : {SIGTERM, SIGINT}) {
    daemon_runner d;
    ASSERT_TRUE(d.start()) << d.trace();
    // This connection never sends a request. It is held open across the signal to show that
    // stopping closes idle clients too.
    packet_client idle;
    ASSERT_TRUE(idle.connect(d.socket_path));
    ASSERT_TRUE(answers(d.socket_path));
    // The signal wakes the waiting loop at once, not after its 60 s
    // time-out (the margin is for a loaded machine).
    EXPECT_EQ(d.stop(sig, 30000), 0) << sig;
    EXPECT_FALSE(exists(d.socket_path)) << sig;
    EXPECT_TRUE(idle.wait_closed()) << sig;
    const std::string t = d.trace();
    const char *order[] = {"L1 Status [5] -> [6]",
                           "Unlink socket file = ",
                           "Thread working end",
                           "L1 Status [6] -> [7]",
                           "Stop Event Loop.",
                           "Stop Service Log.",
                           "Exit "};
    // Each search starts where the previous step was found, so a step traced too early fails even
    // though its text is present. Other lines may stand between the steps.
    size_t at = t.find("SIGNAL catched signum = " + std::to_string(sig));
    ASSERT_NE(at, std::string::npos) << sig;
    for (const char *step : order) {
      size_t next = t.find(step, at);
      ASSERT_NE(next, std::string::npos) << sig << " " << step;
      at = next;
    }
    EXPECT_TRUE(exists(d.pid_path)) << "the pid file is left in place";
  }
}

TEST(Process, SecondDaemonOnTheSamePathIsRefused) {
  daemon_runner first;
  ASSERT_TRUE(first.start()) << first.trace();
  daemon_runner second;
  // Only the socket path is shared, so the refusal must come from that path and not from the pid
  // file.
  second.set_conf("SOCKET_NAME", first.socket_path);
  ASSERT_TRUE(second.spawn());
  EXPECT_NE(second.wait_exit(), 0);
  EXPECT_NE(second.trace().find("another daemon is listening on " + first.socket_path), std::string::npos)
      << second.trace();
  EXPECT_TRUE(answers(first.socket_path)) << "the first daemon keeps its socket";
  EXPECT_EQ(first.stop(), 0);
}

TEST(Process, StaleSocketIsReplacedOtherFilesAreNot) {
  {
    daemon_runner d;
    // The stale file has to exist before the daemon starts, since the test is about what start-up
    // does with a name already taken.
    make_stale_socket(d.socket_path);
    ASSERT_TRUE(d.start()) << d.trace();
    EXPECT_TRUE(answers(d.socket_path));
    EXPECT_NE(d.trace().find("Unlink stale socket file"), std::string::npos);
    EXPECT_EQ(d.stop(), 0);
  }
  {
    daemon_runner d;
    // The same path now holds a regular file. Its content is compared after the exit, to show that
    // it was neither removed nor rewritten.
    kvt1test::files::write_file(d.socket_path, "keep me");
    ASSERT_TRUE(d.spawn());
    EXPECT_NE(d.wait_exit(), 0);
    EXPECT_EQ(read_file(d.socket_path), "keep me");
    EXPECT_NE(d.trace().find("exists and is not a socket"), std::string::npos) << d.trace();
  }
}

TEST(Process, PidFileSymlinkIsNotFollowed) {
  daemon_runner d;
  const std::string target = d.dir + "/target";
  kvt1test::files::write_file(target, "untouched");
  ASSERT_EQ(symlink(target.c_str(), d.pid_path.c_str()), 0);
  ASSERT_TRUE(d.spawn());
  // Status 2 is also what CommandLineFailures expects when the pid file cannot be created. The
  // unchanged target below shows that the link was not opened for writing or truncated.
  EXPECT_EQ(d.wait_exit(), 2);
  EXPECT_EQ(read_file(target), "untouched");
  EXPECT_FALSE(exists(d.socket_path));
}

// kvt1d with exactly these arguments; its exit status.
int run_kvt1d(const std::vector<std::string> &args) {
  std::string prog = kvt1test::kvt1d_program();
  pid_t p = fork();
  if (p == 0) {
    std::vector<char *> argv{const_cast<char *>(prog.c_str())};
    // The pointers refer to strings owned by args and prog, which stay alive until execv. Its
    // signature wants non-const pointers, hence the casts.
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, and 127 matches no status in the table below.
    _exit(127);
  }
  int status = 0;
  waitpid(p, &status, 0);
  // A child ended by a signal gives -1, which no row expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Process, CommandLineFailures) {
  struct row {
    const char *what;
    std::vector<std::string> args;  // "$" stands for the runner's directory
    int status;
  } rows[] = {
      {"no argument", {}, 1},
      {"configuration only", {"$"}, 1},
      {"pid file in a missing directory", {"$", "$/missing/kvt1d.pid"}, 2},
  };
  for (const row &r : rows) {
    daemon_runner d;
    // Only the files are written here; run_kvt1d starts the program, so the row alone decides its
    // arguments.
    d.write_files();
    std::vector<std::string> args;
    // With a directory of /tmp/x, "$" becomes /tmp/x and "$/missing/kvt1d.pid" becomes
    // /tmp/x/missing/kvt1d.pid.
    for (std::string a : r.args) args.push_back(a[0] == '$' ? d.dir + a.substr(1) : a);
    EXPECT_EQ(run_kvt1d(args), r.status) << r.what;
    EXPECT_FALSE(exists(d.pid_path)) << r.what;
    EXPECT_FALSE(exists(d.socket_path)) << r.what;
  }
}

TEST(Process, SecondStopSignalIsHarmlessAndUsr2KeepsRunning) {
  daemon_runner d;
  ASSERT_TRUE(d.start()) << d.trace();
  kill(d.pid(), SIGUSR2);
  ASSERT_TRUE(d.wait_trace("Signal[12] recved."));
  EXPECT_TRUE(answers(d.socket_path));
  kill(d.pid(), SIGINT);
  // The second signal may arrive while the first is still being handled; the exit status must stay
  // 0 and the socket must still be removed.
  kill(d.pid(), SIGINT);
  EXPECT_EQ(d.wait_exit(), 0);
  EXPECT_FALSE(exists(d.socket_path));
}

}  // namespace
