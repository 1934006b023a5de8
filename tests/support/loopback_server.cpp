// The loopback server under the stand-ins. Every wait of the accept thread
// also watches a stop pipe, and Stop() shuts every open socket down, so no
// stalled or slow connection keeps it waiting.
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kvt1test {

namespace {

// Checked before another read, and only while no empty line has been found, so the buffer can pass
// this by up to one 16384-byte read and a head completed by that read is still accepted.
constexpr size_t kMaxHead = 65536;

// A listening socket on the family's loopback address; -1 with the reason
// in why (and errno in err) on failure.
int listen_loopback(int family, int port, int *bound_port, std::string *why, int *err = nullptr) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (err) *err = errno;
    *why = strerror(errno);
    return -1;
  }
  int one = 1;
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  socklen_t len;
  if (family == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    struct sockaddr_in6 *a = reinterpret_cast<struct sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(*a);
  } else {
    struct sockaddr_in *a = reinterpret_cast<struct sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(*a);
  }
  // getsockname() overwrites ss with the bound address; with port 0 that is how the port picked by
  // the kernel becomes known.
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&ss), len) != 0 || listen(fd, 256) != 0 ||
      getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) {
    // errno is taken before close(), which may change it; Start() compares this value with
    // EADDRINUSE.
    if (err) *err = errno;
    *why = strerror(errno);
    close(fd);
    return -1;
  }
  if (bound_port) {
    *bound_port = ntohs(family == AF_INET6 ? reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port
                                           : reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port);
  }
  return fd;
}

}  // namespace

// A trailing CR LF adds no empty entry: "GET /\r\nHost: a\r\n" gives two lines, since pos then
// equals the size. A last line without CR LF is kept too.
std::vector<std::string> SplitHeadLines(const std::string &head) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    out.push_back(head.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

// Lines without a colon are skipped. The name must match right up to the colon, and blanks at the
// end of the value are kept.
std::string HeaderValue(const std::vector<std::string> &headers, const std::string &name) {
  for (const std::string &h : headers) {
    size_t colon = h.find(':');
    if (colon == std::string::npos || strcasecmp(h.substr(0, colon).c_str(), name.c_str()) != 0) continue;
    size_t v = colon + 1;
    while (v < h.size() && (h[v] == ' ' || h[v] == '\t')) ++v;
    return h.substr(v);
  }
  return "";
}

// Takes over fd, which Release() closes, but only borrows server and ssl_ctx; both must outlive
// the connection. Stop() ensures this by joining the connection threads before it frees the
// context.
LoopbackConn::LoopbackConn(LoopbackServer *server, int fd, void *ssl_ctx)
    : server_(server), fd_(fd), ssl_ctx_(ssl_ctx) {}

LoopbackConn::~LoopbackConn() { CloseAbrupt(); }

bool LoopbackConn::Handshake() {
  if (ssl_ctx_ == nullptr) return true;
  SSL *ssl = SSL_new(static_cast<SSL_CTX *>(ssl_ctx_));
  // Stored before the handshake is tried, so that Release() frees the object after a failure too.
  ssl_ = ssl;
  if (ssl == nullptr || SSL_set_fd(ssl, fd_) != 1 || SSL_accept(ssl) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

// Reads past the buffer in in_: after ReadHead() or FillTo(), a caller must take what pending()
// holds first or it gets bytes out of order. Zero or less means end, error or timeout.
int LoopbackConn::ReadSome(char *buf, int len) {
  if (ssl_) return SSL_read(static_cast<SSL *>(ssl_), buf, len);
  for (;;) {
    ssize_t n = recv(fd_, buf, static_cast<size_t>(len), 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<int>(n);
  }
}

bool LoopbackConn::SendAll(const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    int n;
    if (ssl_) {
      n = SSL_write(static_cast<SSL *>(ssl_), data.data() + done, static_cast<int>(data.size() - done));
    } else {
      // A short send is normal, so the loop goes on from done. MSG_NOSIGNAL turns a vanished
      // client into an error return instead of SIGPIPE.
      ssize_t s = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (s < 0 && errno == EINTR) continue;
      n = static_cast<int>(s);
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Looks in in_ before reading, so a request that arrived together with the previous one needs no
// further read. With "GET /\r\nHost: a\r\n\r\nxy" buffered, end is 14: head gets the first 16
// bytes, 18 are erased and "xy" stays.
bool LoopbackConn::ReadHead(std::string *head) {
  char buf[16384];
  for (;;) {
    size_t end = in_.find("\r\n\r\n");
    if (end != std::string::npos) {
      *head = in_.substr(0, end + 2);
      in_.erase(0, end + 4);
      return true;
    }
    if (in_.size() > kMaxHead) return false;
    int n = ReadSome(buf, sizeof buf);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
  }
}

// n is the total wanted in in_, including bytes already there, not the number to add. More than n
// may be held afterwards.
bool LoopbackConn::FillTo(size_t n) {
  char buf[16384];
  while (in_.size() < n) {
    int r = ReadSome(buf, sizeof buf);
    if (r <= 0) return false;
    in_.append(buf, static_cast<size_t>(r));
  }
  return true;
}

void LoopbackConn::CloseClean() { Release(true); }

void LoopbackConn::CloseAbrupt() { Release(false); }

// Can be called repeatedly: ssl_ and fd_ are reset, so the destructor does nothing after
// CloseClean(). The SSL object goes first, while its socket is still open.
void LoopbackConn::Release(bool notify) {
  if (ssl_) {
    SSL *ssl = static_cast<SSL *>(ssl_);
    if (notify) {
      // Sends close_notify without waiting for the client's own.
      SSL_shutdown(ssl);
    } else {
      SSL_set_quiet_shutdown(ssl, 1);
    }
    SSL_free(ssl);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    // Out of the open set before the close, so Stop() never shuts down a
    // number that has been handed out again.
    server_->Forget(fd_);
    close(fd_);
  }
  fd_ = -1;
}

LoopbackServer::~LoopbackServer() { Stop(); }

bool LoopbackServer::Start(const Options &options, Handler handler, std::string *error) {
  // Ends a previous run. Stop() leaves stopping_ true, hence the reset below, before any thread
  // looks at it.
  Stop();
  options_ = options;
  handler_ = std::move(handler);
  stopping_ = false;
  if (options_.tls) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, options_.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (error) *error = "cannot load the server certificate " + options_.cert_file;
      if (ctx) SSL_CTX_free(ctx);
      ERR_clear_error();
      return false;
    }
    ssl_ctx_ = ctx;
  }
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    if (error) *error = strerror(errno);
    Stop();
    return false;
  }
  // 127.0.0.1 and, where the machine has it, ::1 on the same port, so a
  // client that connects by name reaches the server whichever address the
  // name gives first. A free IPv4 port may be taken on IPv6: try again.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::string why;
    int port = 0;
    listen_fds_[0] = listen_loopback(AF_INET, options_.port, &port, &why);
    if (listen_fds_[0] < 0) {
      if (error) *error = "cannot listen: " + why;
      Stop();
      return false;
    }
    int v6_error = 0;
    listen_fds_[1] = listen_loopback(AF_INET6, port, nullptr, &why, &v6_error);
    // Only a port the kernel chose is worth another try. With a fixed port, or an IPv6 error other
    // than EADDRINUSE, the server settles for IPv4 alone.
    if (listen_fds_[1] >= 0 || v6_error != EADDRINUSE || options_.port != 0) {
      port_ = port;
      break;
    }
    close(listen_fds_[0]);
    listen_fds_[0] = -1;
  }
  if (listen_fds_[0] < 0) {
    if (error) *error = "cannot listen on one port of both loopback addresses";
    Stop();
    return false;
  }
  // Started last: the thread reads the listening sockets, the pipe and the options without a lock.
  accept_thread_ = std::thread(&LoopbackServer::AcceptLoop, this);
  return true;
}

// The order matters. Joining the accept thread first means no connection can be added after the
// shutdown; the shutdown then wakes blocked connection threads so they can be joined; only then
// are the descriptors and the TLS context they use released. A handler must not call this, as it
// would join its own thread.
void LoopbackServer::Stop() {
  stopping_ = true;
  if (stop_pipe_[1] >= 0) {
    char c = 'x';
    // Nobody reads this byte, so the pipe stays readable and wakes all waiters, present and later.
    ssize_t ignored = write(stop_pipe_[1], &c, 1);
    (void)ignored;
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  DropConnections();
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(workers_mutex_);
    // Swapping a list keeps its nodes in place, so the Worker pointers held by running threads
    // stay valid.
    workers.swap(workers_);
  }
  for (Worker &w : workers) w.thread.join();
  for (int &fd : listen_fds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  for (int &fd : stop_pipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX *>(ssl_ctx_));
  ssl_ctx_ = nullptr;
  port_ = 0;
}

bool LoopbackServer::WaitStop(int ms) const {
  struct pollfd p = {stop_pipe_[0], POLLIN, 0};
  return poll(&p, 1, ms) > 0 || stopping_;
}

void LoopbackServer::DropConnections() {
  std::lock_guard<std::mutex> lock(fds_mutex_);
  // Shut down, not closed: the LoopbackConn still owns the number, and the socket counts as open
  // until Release().
  for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
}

void LoopbackServer::Forget(int fd) {
  std::lock_guard<std::mutex> lock(fds_mutex_);
  open_fds_.erase(fd);
  fds_changed_.notify_all();
}

int LoopbackServer::OpenConnectionCount() const {
  std::lock_guard<std::mutex> lock(fds_mutex_);
  return static_cast<int>(open_fds_.size());
}

bool LoopbackServer::WaitOpenConnections(int n, int ms) const {
  std::unique_lock<std::mutex> lock(fds_mutex_);
  return fds_changed_.wait_for(lock, std::chrono::milliseconds(ms),
                               [&] { return static_cast<int>(open_fds_.size()) == n; });
}

void LoopbackServer::AcceptLoop() {
  for (;;) {
    struct pollfd p[3] = {{stop_pipe_[0], POLLIN, 0}, {listen_fds_[0], POLLIN, 0}, {listen_fds_[1], POLLIN, 0}};
    // Without an IPv6 listener the third entry is left out and its revents stays 0.
    int r = poll(p, listen_fds_[1] >= 0 ? 3 : 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[0].revents & POLLIN) || stopping_) return;
    for (int i = 1; i < 3; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & POLLIN)) continue;
      // The client's connect can already have succeeded, as the kernel queues it; the delay holds
      // back only the serving.
      if (options_.accept_delay_ms > 0 && WaitStop(options_.accept_delay_ms)) return;
      int fd = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> lock(fds_mutex_);
        // Registered before its thread exists, so DropConnections() also reaches a connection
        // whose handler has not begun.
        open_fds_.insert(fd);
        fds_changed_.notify_all();
      }
      int n = ++connections_;
      std::lock_guard<std::mutex> lock(workers_mutex_);
      // Threads of closed connections are joined as new ones come.
      for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done) {
          it->thread.join();
          it = workers_.erase(it);
        } else {
          ++it;
        }
      }
      // Built in place because a Worker cannot be moved, and in a list because its address must
      // survive later insertions and removals.
      workers_.emplace_back();
      Worker *w = &workers_.back();
      w->thread = std::thread(&LoopbackServer::Serve, this, fd, n, w);
    }
  }
}

void LoopbackServer::Serve(int fd, int connection, Worker *self) {
  // Writes (TLS ones above all) to a client that has gone would raise
  // SIGPIPE; connection threads never take it (the signal stays pending on
  // this thread only).
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  // A stalled read or write fails after this many seconds; 0 would mean no limit.
  struct timeval tv = {options_.io_timeout_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  {
    // The inner scope closes the connection before done is set, so a worker marked done has left
    // the open set and can be joined with hardly any wait. The handler itself must call
    // Handshake().
    LoopbackConn conn(this, fd, ssl_ctx_);
    handler_(conn, connection);
  }
  self->done = true;
}

}  // namespace kvt1test
