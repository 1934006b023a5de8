// Starts tinyproxy in the foreground with a configuration of its own in a
// temporary directory; only loopback clients are allowed and it listens on
// loopback only.
#include "support/tinyproxy.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

extern char **environ;

namespace kvt1test {

namespace {

const char kTinyproxy[] = "/usr/bin/tinyproxy";

bool can_connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

void remove_tree(const std::string &dir) {
  if (dir.empty()) return;
  for (const char *f : {"tinyproxy.conf", "tinyproxy.log", "tinyproxy.pid"}) unlink((dir + "/" + f).c_str());
  rmdir(dir.c_str());
}

}  // namespace

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

TinyProxy::~TinyProxy() { Stop(); }

bool TinyProxy::Start(const std::string &user, const std::string &password, std::string *error) {
  Stop();
  char tmpl[] = "/tmp/kvt1_tinyproxy_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    if (error) *error = std::string("mkdtemp: ") + strerror(errno);
    return false;
  }
  dir_ = tmpl;
  // A port picked just before the start can be taken meanwhile: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    std::ostringstream conf;
    conf << "Port " << port_ << "\n"
         << "Listen 127.0.0.1\n"
         << "Timeout 30\n"
         << "LogFile \"" << dir_ << "/tinyproxy.log\"\n"
         << "LogLevel Info\n"
         << "MaxClients 20\n"
         << "Allow 127.0.0.1\n"
         << "DisableViaHeader Yes\n";
    // No ConnectPort line: CONNECT is allowed to any port (the test
    // servers listen on ephemeral ones).
    if (getuid() == 0) conf << "User nobody\nGroup nogroup\n";
    if (!user.empty()) conf << "BasicAuth " << user << " " << password << "\n";
    std::string conf_path = dir_ + "/tinyproxy.conf";
    {
      std::ofstream f(conf_path, std::ios::trunc);
      f << conf.str();
    }
    // The log file must be writable by the user tinyproxy switches to.
    std::string log_path = dir_ + "/tinyproxy.log";
    int lfd = open(log_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0666);
    if (lfd >= 0) {
      fchmod(lfd, 0666);
      close(lfd);
    }
    chmod(dir_.c_str(), 0755);

    std::vector<char *> args = {const_cast<char *>(kTinyproxy), const_cast<char *>("-d"), const_cast<char *>("-c"),
                                const_cast<char *>(conf_path.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, kTinyproxy, &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      if (error) *error = std::string("cannot start tinyproxy: ") + strerror(rc);
      remove_tree(dir_);
      dir_.clear();
      return false;
    }
    // Start-up takes a few milliseconds, but seconds on a loaded machine.
    for (int i = 0; i < 3000; ++i) {
      // A connect alone could reach another process that took the port
      // meanwhile: wait for tinyproxy's own word that it listens.
      if (ReadLog().find("Starting main loop") != std::string::npos && can_connect(port_)) return true;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      struct timespec ts = {0, 10 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
    if (pid_ > 0) {
      if (error) *error = "tinyproxy did not accept connections: " + ReadLog();
      Stop();
      return false;
    }
  }
  if (error) *error = "tinyproxy exited at start: " + ReadLog();
  remove_tree(dir_);
  dir_.clear();
  return false;
}

void TinyProxy::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      struct timespec ts = {0, 10 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  remove_tree(dir_);
  dir_.clear();
  port_ = 0;
}

std::string TinyProxy::ReadLog() const {
  std::ifstream f(dir_ + "/tinyproxy.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace kvt1test
