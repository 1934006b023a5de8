/*
 * Runs one background thread that accepts clients in turn on a Unix socket, reads a 20-byte header
 * and its body, records the request and sends back the bytes the script returns. The destructor
 * writes one byte to a pipe that both polls also watch, so a waiting thread wakes and can be
 * joined before the descriptors are closed. The list of requests is shared between that thread and
 * the test, under the mutex.
 */
#include "support/fake_daemon.h"

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

namespace kvt1test {

namespace {

// Exactly n bytes, or false when the peer closed or the daemon stops.
bool read_all(int fd, int stop, char *buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) return false;
    // The stop byte is never read from the pipe, so it stays readable and the next poll in serve()
    // sees it too.
    if (p[1].revents) return false;
    ssize_t r = recv(fd, buf + have, n - have, 0);
    if (r <= 0) return false;
    have += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

fake_daemon::fake_daemon(const std::string &dir, script_t script) : script_(std::move(script)) {
  socket_path = dir + "/fake.sock";
  conf_path = dir + "/kvt1.conf";
  std::ofstream(conf_path) << "SOCKET_NAME=" << socket_path << "\n";
  unlink(socket_path.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listen_fd_, 16) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
  }
  if (pipe(stop_pipe_) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
  // Started last, because serve() reads the socket and the pipe without a lock.
  thread_ = std::thread([this] { serve(); });
}

fake_daemon::~fake_daemon() {
  if (stop_pipe_[1] >= 0) (void)!write(stop_pipe_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : stop_pipe_)
    if (fd >= 0) close(fd);
  unlink(socket_path.c_str());
}

std::vector<fake_request> fake_daemon::requests() {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

std::string fake_daemon::reply(int32_t param1, int32_t param2, const std::string &body, int32_t body_size,
                               uint32_t command) {
  std::string h(20, '\0');
  h[0] = 20;
  memcpy(&h[1], "KVT", 3);
  // Only -1 stands for the body's real length. Another negative such as -2 goes into the header
  // unchanged, which lets a script send a size that does not fit the body.
  int32_t size = body_size >= 0 || body_size < -1 ? body_size : static_cast<int32_t>(body.size());
  memcpy(&h[4], &command, 4);
  memcpy(&h[8], &param1, 4);
  memcpy(&h[12], &param2, 4);
  memcpy(&h[16], &size, 4);
  return h + body;
}

std::string fake_daemon::body(uint32_t size) {
  std::string b(size, '\0');
  if (size >= 4) memcpy(&b[0], &size, 4);
  return b;
}

void fake_daemon::put_i32(std::string &b, size_t off, int32_t v) { memcpy(&b[off], &v, 4); }

void fake_daemon::put_text(std::string &b, size_t off, const std::string &text) {
  memcpy(&b[off], text.data(), text.size());
}

void fake_daemon::serve() {
  // One client at a time is all the cases need.
  while (listen_fd_ >= 0) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 || p[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_client(fd);
    close(fd);
  }
}

void fake_daemon::serve_client(int fd) {
  for (;;) {
    char h[20];
    if (!read_all(fd, stop_pipe_[0], h, sizeof h)) return;
    fake_request req;
    int32_t body_size;
    memcpy(&req.command, h + 4, 4);
    memcpy(&req.param1, h + 8, 4);
    memcpy(&req.param2, h + 12, 4);
    memcpy(&body_size, h + 16, 4);
    if (body_size > 0) {
      req.body.resize(static_cast<size_t>(body_size));
      if (!read_all(fd, stop_pipe_[0], &req.body[0], req.body.size())) return;
    }
    {
      // Recorded before the script runs and before the answer is sent, so a test that has its
      // reply also finds the request in requests().
      std::lock_guard<std::mutex> g(mu_);
      requests_.push_back(req);
    }
    fake_answer a;
    a.take = false;
    if (script_) a = script_(req);
    // The default is a bare header with param1 0 and size 0, and the connection stays open for the
    // next request.
    if (!a.take) a = fake_answer{reply(0), false, true};
    if (!a.bytes.empty() && send(fd, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL) < 0) return;
    if (a.close) return;
  }
}

}  // namespace kvt1test
