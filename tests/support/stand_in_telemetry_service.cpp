// The stand-in telemetry service: an accept thread and one thread per
// connection; waits also watch a stop pipe, so Stop() never hangs on a
// stalled answer.
#include "support/stand_in_telemetry_service.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/stand_in_download_server.h"

namespace kvt1test {

namespace {

constexpr size_t kMaxHead = 65536;
constexpr unsigned long kMaxBody = 64UL << 20;

struct TlsConn {
  int fd = -1;
  SSL *ssl = nullptr;
  bool send_all(const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
      int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Ends the stream without a TLS close_notify: a cut connection.
  void close_abrupt() {
    if (ssl) {
      SSL_set_quiet_shutdown(ssl, 1);
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) close(fd);
    fd = -1;
  }
  void close_clean() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

const char *reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

void split_body(TelemetryRequest *req) {
  size_t pos = 0;
  while (pos < req->body.size()) {
    size_t end = req->body.find("\r\n", pos);
    if (end == std::string::npos) break;
    std::string line = req->body.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) {
      req->payload = req->body.substr(pos);
      break;
    }
    req->lines.push_back(line);
  }
  if (!req->payload.empty()) req->inflated_ok = ZlibDecompress(req->payload, &req->inflated);
}

}  // namespace

std::string TelemetryRequest::Value(const std::string &key) const {
  for (const std::string &l : lines) {
    if (l.compare(0, key.size() + 1, key + "=") == 0) return l.substr(key.size() + 1);
  }
  return "";
}

std::string TelemetryRequest::Header(const std::string &name) const {
  for (const std::string &h : headers) {
    size_t colon = h.find(':');
    if (colon == std::string::npos || strcasecmp(h.substr(0, colon).c_str(), name.c_str()) != 0) continue;
    size_t v = colon + 1;
    while (v < h.size() && h[v] == ' ') ++v;
    return h.substr(v);
  }
  return "";
}

StandInTelemetryService::~StandInTelemetryService() { Stop(); }

bool StandInTelemetryService::Start(const Options &options, std::string *error) {
  Stop();
  stopping_ = false;
  Reset();
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, options.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (error) *error = "cannot load the server certificate " + options.cert_file;
    if (ctx) SSL_CTX_free(ctx);
    return false;
  }
  ssl_ctx_ = ctx;
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    if (error) *error = strerror(errno);
    Stop();
    return false;
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  struct sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(options.port));
  socklen_t len = sizeof(a);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0 ||
      listen(listen_fd_, 64) != 0 || getsockname(listen_fd_, reinterpret_cast<struct sockaddr *>(&a), &len) != 0) {
    if (error) *error = std::string("cannot listen: ") + strerror(errno);
    Stop();
    return false;
  }
  port_ = ntohs(a.sin_port);
  accept_thread_ = std::thread(&StandInTelemetryService::AcceptLoop, this);
  return true;
}

void StandInTelemetryService::Stop() {
  stopping_ = true;
  if (stop_pipe_[1] >= 0) {
    char c = 'x';
    ssize_t ignored = write(stop_pipe_[1], &c, 1);
    (void)ignored;
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  for (std::thread &t : workers) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  for (int &fd : stop_pipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX *>(ssl_ctx_));
  ssl_ctx_ = nullptr;
  port_ = 0;
}

void StandInTelemetryService::SetAnswer(const std::string &script, const TelemetryAnswer &answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  standing_[script] = answer;
}

void StandInTelemetryService::QueueAnswers(const std::string &script, const std::vector<TelemetryAnswer> &answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const TelemetryAnswer &a : answers) queued_[script].push_back(a);
}

void StandInTelemetryService::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  standing_.clear();
  queued_.clear();
  for (const char *s : {"confirm.cgi", "upload.cgi", "complete.cgi"}) standing_[s] = TelemetryAnswer();
}

std::vector<TelemetryRequest> StandInTelemetryService::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<std::string> StandInTelemetryService::Scripts() const {
  std::vector<std::string> out;
  for (const TelemetryRequest &r : Requests()) out.push_back(r.script);
  return out;
}

void StandInTelemetryService::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  connections_ = 0;
}

TelemetryAnswer StandInTelemetryService::NextAnswer(const std::string &script) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto q = queued_.find(script);
  if (q != queued_.end() && !q->second.empty()) {
    TelemetryAnswer a = q->second.front();
    q->second.pop_front();
    return a;
  }
  auto s = standing_.find(script);
  if (s != standing_.end()) return s->second;
  TelemetryAnswer missing;
  missing.status = 404;
  missing.lines.clear();
  return missing;
}

bool StandInTelemetryService::WaitStop(int ms) const {
  struct pollfd p = {stop_pipe_[0], POLLIN, 0};
  return poll(&p, 1, ms) > 0 || stopping_;
}

void StandInTelemetryService::AcceptLoop() {
  for (;;) {
    struct pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN) || stopping_) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back(&StandInTelemetryService::Serve, this, fd);
  }
}

void StandInTelemetryService::Serve(int fd) {
  // Writes to a client that has gone must not raise SIGPIPE here.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  TlsConn c;
  c.fd = fd;
  struct timeval tv = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  c.ssl = SSL_new(static_cast<SSL_CTX *>(ssl_ctx_));
  SSL_set_fd(c.ssl, fd);
  if (SSL_accept(c.ssl) != 1) {
    ERR_clear_error();
    c.close_abrupt();
    return;
  }
  std::string data;
  char buf[4096];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    int n = data.size() > kMaxHead ? 0 : SSL_read(c.ssl, buf, sizeof buf);
    if (n <= 0) {
      c.close_abrupt();
      return;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  TelemetryRequest req;
  size_t pos = 0;
  while (pos < head_end) {
    size_t end = data.find("\r\n", pos);
    std::string line = data.substr(pos, end - pos);
    if (req.request_line.empty())
      req.request_line = line;
    else
      req.headers.push_back(line);
    pos = end + 2;
  }
  {
    size_t sp1 = req.request_line.find(' ');
    size_t sp2 = req.request_line.rfind(' ');
    std::string target = sp1 != std::string::npos && sp2 > sp1 ? req.request_line.substr(sp1 + 1, sp2 - sp1 - 1) : "";
    req.script = target.empty() ? target : target.substr(1);
  }
  req.body = data.substr(head_end + 4);
  unsigned long want = strtoul(req.Header("Content-Length").c_str(), nullptr, 10);
  while (req.body.size() < want && want < kMaxBody) {
    int n = SSL_read(c.ssl, buf, sizeof buf);
    if (n <= 0) break;
    req.body.append(buf, static_cast<size_t>(n));
  }
  split_body(&req);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(req);
  }
  TelemetryAnswer answer = NextAnswer(req.script);
  if (answer.fault == TelemetryFault::kCloseWithoutAnswer) {
    c.close_abrupt();
    return;
  }
  if (answer.fault == TelemetryFault::kStall && WaitStop(answer.stall_ms)) {
    c.close_abrupt();
    return;
  }
  std::string body;
  for (const std::string &l : answer.lines) body += l + "\r\n";
  std::string head = "HTTP/1.0 " + std::to_string(answer.status) + " " + reason_of(answer.status) + "\r\n";
  head += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (answer.fault == TelemetryFault::kCutAnswer) {
    c.send_all(head + body.substr(0, body.size() / 2));
    c.close_abrupt();
    return;
  }
  if (!c.send_all(head + body)) {
    c.close_abrupt();
    return;
  }
  c.close_clean();
}

}  // namespace kvt1test
