/*
 * Builds 20-byte packet headers and bodies, sends them over a Unix stream socket and reads replies
 * back with poll-based time limits. A connection is opened first, then requests go out whole or as
 * raw bytes, and replies are read as a header followed by the body length it announces. The one
 * shared state is the descriptor, -1 while unconnected. Numbers are copied in the host's byte
 * order, so both ends must share it.
 */
#include "support/packet_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvt1test {

namespace {
long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

packet_client::~packet_client() { close(); }

bool packet_client::connect(const std::string &path) {
  close();
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too: with Linux's 108-byte sun_path, the longest path is 107
  // characters.
  if (path.size() >= sizeof addr.sun_path) {
    close();
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    // Saved because close() may overwrite errno, which the caller reads for the cause.
    int err = errno;
    close();
    errno = err;
    return false;
  }
  return true;
}

void packet_client::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a repeated close harmless, which connect() and the destructor rely on.
  fd_ = -1;
}

std::string packet_client::header(uint32_t command, int32_t param1, int32_t param2, int32_t body_size,
                                  uint8_t header_length, const char *magic) {
  char h[20];
  h[0] = static_cast<char>(header_length);
  memcpy(h + 1, magic, 3);
  memcpy(h + 4, &command, 4);
  memcpy(h + 8, &param1, 4);
  memcpy(h + 12, &param2, 4);
  memcpy(h + 16, &body_size, 4);
  return std::string(h, sizeof h);
}

std::string packet_client::body(uint32_t size) {
  std::string b(size, '\0');
  // body(16) is the number 16 in four bytes, then 12 zeros; a size below 4 has no room for the
  // field and stays all zero.
  if (size >= 4) memcpy(&b[0], &size, 4);
  return b;
}

bool packet_client::send_raw(const std::string &bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the process.
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool packet_client::send_request(uint32_t command, int32_t param1, int32_t param2, const std::string &b) {
  return send_raw(header(command, param1, param2, static_cast<int32_t>(b.size())) + b);
}

int packet_client::read_exact(char *buf, size_t n, int timeout_ms) {
  // One deadline covers all rounds, so bytes trickling in can't extend the wait.
  long long deadline = now_ms() + timeout_ms;
  size_t got = 0;
  while (got < n) {
    long long left = deadline - now_ms();
    if (left < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r == 0 ? -1 : -2;
    ssize_t k = recv(fd_, buf + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    // A reset counts as closed, since a peer that closes with unread input can cause one.
    if (k == 0 || (k < 0 && (errno == ECONNRESET || errno == EPIPE))) return 0;
    if (k < 0) return -2;
    got += static_cast<size_t>(k);
  }
  return 1;
}

read_status packet_client::read_reply(packet_reply &out, int timeout_ms) {
  char h[20];
  int r = read_exact(h, sizeof h, timeout_ms);
  if (r == 0) return read_status::closed;
  if (r < 0) return read_status::timeout;
  out.header_length = static_cast<uint8_t>(h[0]);
  out.magic.assign(h + 1, 3);
  memcpy(&out.command, h + 4, 4);
  memcpy(&out.param1, h + 8, 4);
  memcpy(&out.param2, h + 12, 4);
  memcpy(&out.body_size, h + 16, 4);
  out.body.clear();
  // Checked before the resize, so a bogus length can't trigger a huge allocation; 16 MiB is the
  // largest accepted.
  if (out.header_length != 20 || out.magic != "KVT" || out.body_size < 0 || out.body_size > (1 << 24))
    return read_status::broken;
  out.body.resize(static_cast<size_t>(out.body_size));
  if (out.body_size > 0) {
    r = read_exact(&out.body[0], out.body.size(), timeout_ms);
    if (r == 0) return read_status::closed;
    if (r < 0) return read_status::timeout;
  }
  return read_status::reply;
}

bool packet_client::wait_closed(int timeout_ms) {
  long long deadline = now_ms() + timeout_ms;
  char buf[4096];
  for (;;) {
    long long left = deadline - now_ms();
    if (left < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t k = recv(fd_, buf, sizeof buf, 0);
    if (k == 0 || (k < 0 && (errno == ECONNRESET || errno == EPIPE))) return true;
    if (k < 0 && errno != EINTR) return false;
  }
}

bool packet_client::quiet_for(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  int r = poll(&p, 1, timeout_ms);
  // End of stream also wakes poll, so a closed connection gives false, as arriving data does.
  return r == 0;
}

}  // namespace kvt1test
