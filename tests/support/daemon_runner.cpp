/*
 * Writes a daemon's settings files, forks and executes the program, and follows the process until
 * it is reaped. Start builds on spawn and then polls the socket, while stop sends a signal and
 * leaves the rest to wait_exit. They share pid_, which is positive while a child is still to be
 * reaped, -1 when there is nothing to report, and below -1 when running() has reaped the child and
 * stored its exit status there. Settings must be changed before the start, because the files are
 * written just before the fork.
 */
#include "support/daemon_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace kvt1test {

namespace {
// Uses the monotonic clock so that a change of the system time cannot shorten or stretch a
// deadline.
long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Probes by really connecting and closing at once, so a daemon under test may see short
// connections that carry no data. A socket file left without a listener does not count as an
// answer.
bool socket_answers(const std::string &path) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bool ok = connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  close(s);
  return ok;
}

// Replaces the value of the first entry with this key and keeps its place in the file; a new key
// goes to the end.
void set_pair(std::vector<std::pair<std::string, std::string>> &v, const std::string &k, const std::string &val) {
  for (auto &p : v)
    if (p.first == k) {
      p.second = val;
      return;
    }
  v.emplace_back(k, val);
}
}  // namespace

std::string kvt1d_program() { return std::string(KVT1_BINARY_DIR) + "/src/linux/kvt1d/kvt1d"; }
std::string support_program(const std::string &name) { return std::string(KVT1_BINARY_DIR) + "/tests/" + name; }

daemon_runner::daemon_runner() {
  // Short: the socket path must fit 108 bytes.
  dir = files::make_temp_dir("kd_XXXXXX");
  conf_path = dir + "/kvt1.conf";
  properties_path = dir + "/properties.conf";
  socket_path = dir + "/kvt1.sock";
  pid_path = dir + "/kvt1d.pid";
  trace_path = dir + "/log/trace.log";
  stderr_path = dir + "/kvt1d.stderr";
  mkdir((dir + "/db").c_str(), 0755);
  mkdir((dir + "/log").c_str(), 0755);
  conf = {
      {"SOCKET_NAME", socket_path},
      {"DB_PATH", dir + "/db"},
      {"TRACE_LOG_PATH", dir + "/log"},
      {"TRACE_LOG_LEVEL", "4"},
      {"SERVICE_LOG_PATH", dir + "/log"},
      {"HYBRID_ENABLE", "0"},
      {"FC_DL_HOST", "127.0.0.1"},
      {"FC_DL_PATH", "/db"},
      {"FC_PROTOCOL", "0"},
      {"FC_PLACE", "test"},
  };
  properties = {{"WORKER_THREAD_COUNT", "5"}, {"TELEMETRY_LOG_PATH", dir + "/log"}};
}

daemon_runner::~daemon_runner() {
  // The child is killed and reaped before its directory is removed, so it can no longer write
  // files there during the removal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  files::remove_tree(dir);
}

void daemon_runner::set_conf(const std::string &k, const std::string &v) { set_pair(conf, k, v); }
void daemon_runner::set_property(const std::string &k, const std::string &v) { set_pair(properties, k, v); }

void daemon_runner::write_files() {
  auto write = [](const std::string &path, const std::vector<std::pair<std::string, std::string>> &kv,
                  const std::string &tail) {
    std::ofstream out(path);
    for (const auto &p : kv)
      if (p.second != "\x01") out << p.first << "=" << p.second << "\n";
    out << tail;
  };
  write(conf_path, conf, conf_tail);
  // When this is switched off the file is not touched, so one written by an earlier start stays in
  // place.
  if (write_properties) write(properties_path, properties, std::string());
}

bool daemon_runner::spawn() {
  write_files();
  std::vector<std::string> a = args.empty() ? std::vector<std::string>{dir, pid_path} : args;
  std::string prog = program.empty() ? kvt1d_program() : program;
  // The descriptor closes itself on exec, but the copy dup2 makes at 2 does not, so the daemon
  // keeps only its standard error. If the open fails, the output goes to the test's standard error
  // as usual.
  int err_fd = capture_stderr ? open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
  pid_ = fork();
  if (pid_ < 0) {
    if (err_fd >= 0) close(err_fd);
    return false;
  }
  if (pid_ == 0) {
    if (err_fd >= 0) dup2(err_fd, 2);
    if (open_files_limit > 0) {
      rlimit rl{static_cast<rlim_t>(open_files_limit), static_cast<rlim_t>(open_files_limit)};
      // The child leaves with _exit so that it does not run the test's exit handlers or flush its
      // copied stdio buffers. Status 126 means the limit could not be set, 127 that the program
      // could not be executed.
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(126);
    }
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(prog.c_str()));
    for (auto &s : a) argv.push_back(const_cast<char *>(s.c_str()));
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  if (err_fd >= 0) close(err_fd);
  return true;
}

bool daemon_runner::start(int timeout_ms) {
  if (!spawn()) return false;
  long long deadline = now_ms() + timeout_ms;
  while (now_ms() < deadline) {
    if (socket_answers(socket_path)) return true;
    // A daemon that dies early ends the wait at once instead of using up the time-out. On a
    // time-out the process is left running for stop or the destructor.
    if (!running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool daemon_runner::running() {
  if (pid_ <= 0) return false;
  int status;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // Reaped here: keep the status for wait_exit.
  if (r == pid_) {
    // Exit status 0 is stored as -2, 3 as -5 and a death by signal as -1002. All are below -1, so
    // they cannot be confused with "no process".
    pid_ = -(WIFEXITED(status) ? WEXITSTATUS(status) : 1000) - 2;
  }
  return false;
}

int daemon_runner::wait_exit(int timeout_ms) {
  // Decodes what running() stored: -5 gives 3, and -1002 gives 1000, reported as -1. The status is
  // handed out once; a second call returns -1.
  if (pid_ < -1) {
    int code = -pid_ - 2;
    pid_ = -1;
    return code == 1000 ? -1 : code;
  }
  if (pid_ <= 0) return -1;
  long long deadline = now_ms() + timeout_ms;
  for (;;) {
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (now_ms() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int daemon_runner::stop(int sig, int timeout_ms) {
  // The test for a positive pid matters: kill with -1 or a stored negative status would signal
  // many processes or a process group. A child already reaped still yields its status through
  // wait_exit.
  if (pid_ > 0) kill(pid_, sig);
  return wait_exit(timeout_ms);
}

std::string daemon_runner::trace() const { return files::read_file(trace_path); }

std::string daemon_runner::stderr_text() const { return files::read_file(stderr_path); }

bool daemon_runner::wait_trace(const std::string &needle, int timeout_ms) const {
  long long deadline = now_ms() + timeout_ms;
  // Looks at least once, even with a time-out of 0, and reads the whole file each time, so text
  // logged before the call counts too.
  do {
    if (trace().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (now_ms() < deadline);
  return false;
}

}  // namespace kvt1test
