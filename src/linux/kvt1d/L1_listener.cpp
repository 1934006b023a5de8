// The listening socket: made at SOCKET_NAME (a stale socket of a dead
// daemon is replaced, anything else is left alone), connections accepted,
// accepts paused briefly when descriptors run out, and closed at the stop.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/kv_config.h"
#include "common/log/trace_log.h"
#include "src/linux/kvt1d/L1_impl.h"
#include "src/linux/kvt1d/L1_internal.h"
#include "src/linux/kvt1d/deamon_conf.h"
#include "src/linux/kvt1d/deamon_frame.h"

namespace {

// Out of descriptors: accepts pause this long so the loop does not spin.
constexpr long kAcceptPauseMs = 100;

bool g_accept_paused = false;
long long g_accept_resume_ms = 0;

// A descriptor held back for a privileged peer: when descriptors run out
// it is given up to accept one more connection.
int g_spare_fd = -1;

void keep_spare() {
  if (g_spare_fd < 0) g_spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

struct peer_t {
  int uid = -1;
  int pid = 0;
  bool privileged = false;
};

peer_t peer_of(int fd) {
  peer_t p;
  ucred cred{};
  socklen_t cl = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0) {
    p.uid = static_cast<int>(cred.uid);
    p.pid = static_cast<int>(cred.pid);
    p.privileged = cred.uid == 0 || cred.uid == geteuid();
  }
  return p;
}

// Out of descriptors: the connection of an unprivileged peer that has sent
// nothing for the longest time is closed, so room comes back.
bool closing(l1_conn_t_ *c) {
  std::lock_guard<std::mutex> g(c->m);
  return c->eof || c->close_posted;
}

void close_idle_longest() {
  l1_conn_t_ *pick = nullptr;
  for (l1_conn_t_ *c : g_l1_conns)
    if (c && !c->privileged && !closing(c) &&
        (!pick ||
         c->last_input_ms.load(std::memory_order_relaxed) < pick->last_input_ms.load(std::memory_order_relaxed)))
      pick = c;
  if (!pick) return;
  WriteLog(1, "WaitFDListL1",
           "Out of descriptors: closed the connection idle longest of an unprivileged peer . fd = %d , uid = %d , "
           "pid = %d , idle = %lld ms",
           pick->fd, static_cast<int>(pick->uid), static_cast<int>(pick->pid),
           l1_now_ms() - pick->last_input_ms.load(std::memory_order_relaxed));
  // Its loop ends it; the descriptor stays main's to close.
  shutdown(pick->fd, SHUT_RDWR);
  l1_loop_post(pick->loop, L1_LOOP_CLOSE, pick);
}

// Descriptors ran out: one connection is still taken with the spare, kept
// only for a privileged peer. The accepted socket, or -1.
int accept_with_spare() {
  if (g_spare_fd < 0) return -1;
  close(g_spare_fd);
  g_spare_fd = -1;
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  int c = accept4(g_server_fd, reinterpret_cast<sockaddr *>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  close_idle_longest();
  if (c < 0) {
    keep_spare();
    return -1;
  }
  const peer_t p = peer_of(c);
  if (!p.privileged) {
    WriteLog(1, "WaitFDListL1", "Out of descriptors: refused a connection . uid = %d , pid = %d", p.uid, p.pid);
    close(c);
    keep_spare();
    return -1;
  }
  WriteLog(2, "WaitFDListL1", "Out of descriptors: accepted a privileged peer . fd = %d , uid = %d , pid = %d", c,
           p.uid, p.pid);
  return c;
}

void pause_accepts() {
  if (g_accept_paused || g_server_fd < 0) return;
  epoll_ctl(g_epoll_fd, EPOLL_CTL_DEL, g_server_fd, nullptr);
  g_accept_paused = true;
  g_accept_resume_ms = l1_now_ms() + kAcceptPauseMs;
}

// The socket takes the group of its directory when the directory is
// set-group-id (as a file made there would): an operator opens check
// sessions to a group with `install -d -m 2770 -g GROUP`, no setting
// needed. Management stays with root and the daemon's own user.
void take_directory_group(const char *path) {
  static const char *fn = "L1E003_S2";
  std::string dir(path);
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : dir.substr(0, slash);
  struct stat ds, ss;
  if (stat(dir.c_str(), &ds) != 0 || (ds.st_mode & S_ISGID) == 0 || lstat(path, &ss) != 0) return;
  if (ss.st_gid != ds.st_gid && lchown(path, static_cast<uid_t>(-1), ds.st_gid) != 0) {
    int err = errno;
    WriteLog(1, fn, "Failed chown socket file [%s] to group %u . errno = %d , errstr = %s", path,
             static_cast<unsigned>(ds.st_gid), err, strerror(err));
    return;
  }
  WriteLog(3, fn, "Socket file [%s] takes group %u of its directory.", path, static_cast<unsigned>(ds.st_gid));
}

}  // namespace

int l1_make_server_socket(void) {
  static const char *fn = "L1E003_S2";
  const char *path = g_deamon_handle->SOCKET_NAME;
  WriteLog(4, fn, "Create socket PF_UNIX,SOCK_STREAM");
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    int err = errno;
    WriteLog(1, fn, "Failed create socket . errno = %d , errstr = %s", err, strerror(err));
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) {
    WriteLog(1, fn, "Failed bind socket[%d] . errno = %d , errstr = %s", s, ENAMETOOLONG, strerror(ENAMETOOLONG));
    close(s);
    return -1;
  }
  strcpy(addr.sun_path, path);

  // Only a stale socket is removed: a live daemon keeps its path, and a
  // file that is not a socket is never unlinked.
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      WriteLog(1, fn, "Failed bind socket[%d] . %s exists and is not a socket", s, path);
      close(s);
      return -1;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int cr = probe >= 0 ? connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) : -1;
    int cerr = errno;
    if (probe >= 0) close(probe);
    if (cr == 0 || (probe >= 0 && cerr == EAGAIN)) {
      WriteLog(1, fn, "Failed bind socket[%d] . another daemon is listening on %s", s, path);
      close(s);
      return -1;
    }
    if (probe >= 0 && cerr != ECONNREFUSED && cerr != ENOENT) {
      WriteLog(1, fn, "Failed bind socket[%d] . cannot tell whether %s is in use . errno = %d , errstr = %s", s, path,
               cerr, strerror(cerr));
      close(s);
      return -1;
    }
    WriteLog(3, fn, "Unlink stale socket file = %s", path);
    unlink(path);
  }

  WriteLog(4, fn, "bind socket[%d] AF_UNIX,%s", s, path);
  // Owner and group only, from the moment the path exists.
  mode_t old_mask = umask(0117);
  int br = bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  int berr = errno;
  umask(old_mask);
  if (br != 0) {
    WriteLog(1, fn, "Failed bind socket[%d] . errno = %d , errstr = %s", s, berr, strerror(berr));
    close(s);
    return -1;
  }
  if (chmod(path, 0660) != 0) {
    int err = errno;
    WriteLog(1, fn, "Failed chmod socket file [%s] . errno = %d , errstr = %s", path, err, strerror(err));
    close(s);
    unlink(path);
    return -1;
  }
  take_directory_group(path);
  int backlog = static_cast<int>(kv_config_number(g_deamon_property.LISTEN_QUEUE_MAX));
  WriteLog(4, fn, "listen socket[%d] backlog=%d", s, backlog);
  if (listen(s, backlog) != 0) {
    int err = errno;
    WriteLog(1, fn, "Failed listen socket[%d] . errno = %d , errstr = %s", s, err, strerror(err));
    close(s);
    unlink(path);
    return -1;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = s;
  if (epoll_ctl(g_epoll_fd, EPOLL_CTL_ADD, s, &ev) != 0) {
    int err = errno;
    WriteLog(1, fn, "Failed epoll_ctl EPOLL_CTL_ADD . errno = %d , strerror = %s", err, strerror(err));
    close(s);
    unlink(path);
    return -1;
  }
  keep_spare();
  return s;
}

int l1_resume_accepts_if_due(void) {
  if (!g_accept_paused) return -1;
  const long long left = g_accept_resume_ms - l1_now_ms();
  if (left > 0) return static_cast<int>(left);
  g_accept_paused = false;
  if (g_server_fd < 0) return -1;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = g_server_fd;
  if (epoll_ctl(g_epoll_fd, EPOLL_CTL_ADD, g_server_fd, &ev) != 0) {
    int err = errno;
    WriteLog(1, "WaitFDListL1", "Failed epoll_ctl EPOLL_CTL_ADD . errno = %d , strerror = %s", err, strerror(err));
  }
  return -1;
}

// A failed accept never ends the loop: it is logged, and when descriptors
// ran out accepting pauses briefly.
int l1_accept_clients(void) {
  static const char *fn = "WaitFDListL1";
  int posted = 0;
  WriteLog(4, fn, "Accept g_server_fd = %d", g_server_fd);
  keep_spare();
  for (int i = 0; i < 64; ++i) {
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    int c = accept4(g_server_fd, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR) continue;
      WriteLog(1, fn, "Failed accept socket . socket = %d , errno = %d , errstr = %s", g_server_fd, err, strerror(err));
      if (err == EMFILE || err == ENFILE) c = accept_with_spare();
      if (c < 0) {
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) pause_accepts();
        if (err == ECONNABORTED || err == EPROTO) continue;
        break;
      }
    }
    WriteLog(4, fn, "Accept client_fd = %d", c);
    if (g_client_fd_count > g_ulimit_n_check) {
      // The descriptors above the limit are kept for root and the
      // daemon's own user, so management and status always get in.
      const peer_t p = peer_of(c);
      if (!p.privileged) {
        close(c);
        WriteLog(1, fn, "Failed to accept. g_client_fd_count is over _SC_OPEN_MAX. close fd = %d", c);
        continue;
      }
      WriteLog(2, fn, "Accepted over the client limit for a privileged peer . fd = %d , uid = %d , pid = %d", c, p.uid,
               p.pid);
    }
    PostEvent(L1_EV_ACCEPTED, c);
    ++posted;
  }
  return posted;
}

void close_server_socket(void) {
  static const char *fn = "close_server_socket";
  if (g_server_fd >= 0 && !g_accept_paused && epoll_ctl(g_epoll_fd, EPOLL_CTL_DEL, g_server_fd, nullptr) != 0) {
    int err = errno;
    WriteLog(1, fn, "Failed epoll_ctl EPOLL_CTL_DEL. errno = %d ,strerror = %s", err, strerror(err));
  }
  g_accept_paused = false;
  if (g_spare_fd >= 0) close(g_spare_fd);
  g_spare_fd = -1;
  if (g_server_fd > 0) {
    WriteLog(4, fn, "Close socket g_server_fd = %d", g_server_fd);
    close(g_server_fd);
    g_server_fd = -1;
    const char *path = g_deamon_handle ? g_deamon_handle->SOCKET_NAME : "";
    WriteLog(4, fn, "Unlink socket file = %s", path);
    if (unlink(path) != 0) {
      int err = errno;
      WriteLog(1, fn, "Failed unlink socket file = %s . errno = %d , strerror = %s", path, err, strerror(err));
    }
  }
}
