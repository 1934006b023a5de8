/* What the stand-in servers share: listening on 127.0.0.1 and, where the
 * machine has it, ::1 on the same port; an accept thread and one thread
 * per connection; TLS with a PEM certificate and key; reading a request
 * head and body; a stop that no stalled connection outlives. */
#ifndef KVT1_LOOPBACK_SERVER_H
#define KVT1_LOOPBACK_SERVER_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kvt1test {

class LoopbackServer;

/* One accepted connection, plain or TLS, with the bytes read ahead. */
class LoopbackConn {
 public:
  LoopbackConn(LoopbackServer *server, int fd, void *ssl_ctx);
  ~LoopbackConn();
  LoopbackConn(const LoopbackConn &) = delete;
  LoopbackConn &operator=(const LoopbackConn &) = delete;

  /* The TLS handshake when the server speaks TLS; true at once when not. */
  bool Handshake();
  int ReadSome(char *buf, int len);
  bool SendAll(const std::string &data);
  /* Reads up to the empty line that ends a request head. head gets the
   * lines before it, each with its CR LF; what follows stays in pending().
   * False at the end of the stream, on an error, or past 64 KiB. */
  bool ReadHead(std::string *head);
  /* Reads until pending() holds at least n bytes; false when the stream
   * ends first. */
  bool FillTo(size_t n);
  std::string &pending() { return in_; }
  /* Ends the connection with a TLS close_notify. */
  void CloseClean();
  /* Ends the TCP stream without a TLS close_notify: a cut connection. */
  void CloseAbrupt();

 private:
  void Release(bool notify);

  LoopbackServer *server_;
  int fd_;
  void *ssl_ctx_;       /* SSL_CTX, null for plain */
  void *ssl_ = nullptr; /* SSL */
  std::string in_;
};

/* Head lines (without line ends) of a head as ReadHead gives it; the
 * first is the request line. */
std::vector<std::string> SplitHeadLines(const std::string &head);
/* Value of the first header named name (any case), blanks after the colon
 * dropped; empty when absent. */
std::string HeaderValue(const std::vector<std::string> &headers, const std::string &name);

class LoopbackServer {
 public:
  struct Options {
    bool tls = false;
    std::string cert_file;   /* PEM server certificate (TLS) */
    std::string key_file;    /* PEM key (TLS) */
    int port = 0;            /* 0: any free port */
    int io_timeout_s = 5;    /* receive and send limit of each connection */
    int accept_delay_ms = 0; /* wait before each accept */
  };
  /* Runs on the connection's own thread; connection counts from 1. */
  using Handler = std::function<void(LoopbackConn &conn, int connection)>;

  LoopbackServer() = default;
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer &) = delete;
  LoopbackServer &operator=(const LoopbackServer &) = delete;

  /* False, with the reason in error, on failure. */
  bool Start(const Options &options, Handler handler, std::string *error = nullptr);
  /* Shuts every open connection down and joins every thread. */
  void Stop();

  int port() const { return port_; }
  bool listens_on_ipv6() const { return listen_fds_[1] >= 0; }
  bool stopping() const { return stopping_; }
  /* Waits up to ms; true when the server is stopping. */
  bool WaitStop(int ms) const;
  /* Shuts every open client connection down, as a server that drops its
   * idle connections does. */
  void DropConnections();
  int ConnectionCount() const { return connections_.load(); }
  void ResetConnectionCount() { connections_ = 0; }
  /* Connections accepted and not yet closed. */
  int OpenConnectionCount() const;
  /* Waits until exactly n connections are open, at most ms; true when
   * they are. */
  bool WaitOpenConnections(int n, int ms) const;

 private:
  friend class LoopbackConn;
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void AcceptLoop();
  void Serve(int fd, int connection, Worker *self);
  void Forget(int fd);

  Options options_;
  Handler handler_;
  int listen_fds_[2] = {-1, -1};
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  void *ssl_ctx_ = nullptr; /* SSL_CTX */
  std::thread accept_thread_;
  std::mutex workers_mutex_;
  std::list<Worker> workers_;
  mutable std::mutex fds_mutex_;
  mutable std::condition_variable fds_changed_;
  std::set<int> open_fds_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace kvt1test

#endif
