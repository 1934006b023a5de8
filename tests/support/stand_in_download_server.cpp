// The stand-in download server: an accept thread and one thread per
// connection; every wait also watches a stop pipe so Stop() never hangs on
// a stalled or slow connection.
#include "support/stand_in_download_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

#include "support/test_certs.h"

namespace kvt1test {

namespace {

std::string route_key(const std::string &path, int reqid) {
  return reqid < 0 ? path : path + "#reqid=" + std::to_string(reqid);
}

const char *reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// One accepted connection, plain or TLS.
struct Conn {
  int fd = -1;
  SSL *ssl = nullptr;

  bool send_all(const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
      int n;
      if (ssl) {
        n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
      } else {
        ssize_t s = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (s < 0 && errno == EINTR) continue;
        n = static_cast<int>(s);
      }
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  int recv_some(char *buf, int len) {
    if (ssl) return SSL_read(ssl, buf, len);
    for (;;) {
      ssize_t n = recv(fd, buf, static_cast<size_t>(len), 0);
      if (n < 0 && errno == EINTR) continue;
      return static_cast<int>(n);
    }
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
  // Ends the TCP stream without a TLS close_notify: a cut connection.
  void close_abrupt() {
    if (ssl) {
      SSL_set_quiet_shutdown(ssl, 1);
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

bool parse_request(const std::string &head, ReceivedRequest *req) {
  std::istringstream in(head);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      req->request_line = line;
      first = false;
      continue;
    }
    if (line.empty()) break;
    req->headers.push_back(line);
  }
  size_t sp1 = req->request_line.find(' ');
  size_t sp2 = req->request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req->method = req->request_line.substr(0, sp1);
  req->target = req->request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string t = req->target;
  // Absolute form (from a client talking to a proxy): drop scheme and authority.
  size_t scheme = t.find("://");
  if (scheme != std::string::npos && scheme < t.find('/')) {
    size_t slash = t.find('/', scheme + 3);
    t = slash == std::string::npos ? "/" : t.substr(slash);
  }
  size_t q = t.find('?');
  req->path = t.substr(0, q);
  req->query = q == std::string::npos ? "" : t.substr(q + 1);
  return true;
}

}  // namespace

int StandInDownloadServer::ListenLoopback(int family, int port, int *bound_port, std::string *why, int *err) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (err) *err = errno;
    *why = strerror(errno);
    return -1;
  }
  int one = 1;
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
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&ss), len) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) {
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

std::string ReceivedRequest::QueryValue(const std::string &key) const {
  std::istringstream in(query);
  std::string part;
  while (std::getline(in, part, '&')) {
    size_t eq = part.find('=');
    if (part.substr(0, eq) == key) return eq == std::string::npos ? "" : part.substr(eq + 1);
  }
  return "";
}

std::vector<std::string> ReceivedRequest::QueryKeys() const {
  std::vector<std::string> keys;
  std::istringstream in(query);
  std::string part;
  while (std::getline(in, part, '&')) keys.push_back(part.substr(0, part.find('=')));
  return keys;
}

std::string ReceivedRequest::Header(const std::string &name) const {
  for (const std::string &h : headers) {
    size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    if (strcasecmp(h.substr(0, colon).c_str(), name.c_str()) == 0) {
      size_t v = colon + 1;
      while (v < h.size() && (h[v] == ' ' || h[v] == '\t')) ++v;
      return h.substr(v);
    }
  }
  return "";
}

StandInDownloadServer::~StandInDownloadServer() { Stop(); }

bool StandInDownloadServer::Start(const Options &options, std::string *error) {
  Stop();
  options_ = options;
  stopping_ = false;
  if (options_.tls) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, options_.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (error) *error = "cannot load the server certificate " + options_.cert_file;
      if (ctx) SSL_CTX_free(ctx);
      return false;
    }
    ssl_ctx_ = ctx;
  }
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    if (error) *error = strerror(errno);
    return false;
  }
  // 127.0.0.1 and, where the machine has it, ::1 on the same port, so a
  // client that connects by name reaches the server whichever address the
  // name gives first. A free IPv4 port may be taken on IPv6: try again.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::string why;
    int port = 0;
    listen_fd_ = ListenLoopback(AF_INET, options_.port, &port, &why);
    if (listen_fd_ < 0) {
      if (error) *error = "cannot listen: " + why;
      Stop();
      return false;
    }
    int v6_error = 0;
    listen_fd6_ = ListenLoopback(AF_INET6, port, nullptr, &why, &v6_error);
    if (listen_fd6_ >= 0 || v6_error != EADDRINUSE || options_.port != 0) {
      port_ = port;
      break;
    }
    close(listen_fd_);
    listen_fd_ = -1;
  }
  if (listen_fd_ < 0) {
    if (error) *error = "cannot listen on one port of both loopback addresses";
    Stop();
    return false;
  }
  accept_thread_ = std::thread(&StandInDownloadServer::AcceptLoop, this);
  return true;
}

void StandInDownloadServer::Stop() {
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
  if (listen_fd6_ >= 0) close(listen_fd6_);
  listen_fd6_ = -1;
  for (int &fd : stop_pipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX *>(ssl_ctx_));
  ssl_ctx_ = nullptr;
  port_ = 0;
}

std::string StandInDownloadServer::BaseUrl() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void StandInDownloadServer::SetRoute(const std::string &path, const Route &route, int reqid) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[route_key(path, reqid)] = route;
}

void StandInDownloadServer::SetInfoAnswer(const std::string &path, int result_code,
                                          const std::vector<std::string> &lines, int reqid) {
  Route r;
  r.result_code = result_code;
  for (const std::string &l : lines) r.body += l + "\r\n";
  SetRoute(path, r, reqid);
}

void StandInDownloadServer::SetFile(const std::string &path, const std::string &bytes, int result_code) {
  Route r;
  r.result_code = result_code;
  r.body = bytes;
  SetRoute(path, r);
}

void StandInDownloadServer::SetFault(const std::string &path, Fault fault, int reqid) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[route_key(path, reqid)].fault = fault;
}

void StandInDownloadServer::SetGlobalFault(Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  global_fault_ = fault;
}

void StandInDownloadServer::ClearRoutes() {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_.clear();
  global_fault_ = Fault::kNone;
}

void StandInDownloadServer::ServeDatabase(const std::string &info_path, const std::string &version,
                                          const std::string &file_path, const std::string &database) {
  SetInfoAnswer(info_path, 0, {version, BaseUrl() + file_path}, 60);
  SetFile(file_path, ZlibCompress(database));
}

bool StandInDownloadServer::ServeDeltaList(const std::string &info_path, const std::string &target_version,
                                           const std::vector<std::string> &chain,
                                           const std::string &delta_path_prefix, std::string *error) {
  if (chain.size() < 2) {
    if (error) *error = "a delta chain needs two databases at least";
    return false;
  }
  char tmpl[] = "/tmp/kvt1_delta_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    if (error) *error = strerror(errno);
    return false;
  }
  std::string dir = tmpl;
  std::vector<std::string> lines = {target_version + " " + Md5Hex(chain.back())};
  bool ok = true;
  for (size_t i = 0; ok && i + 1 < chain.size(); ++i) {
    std::string src = dir + "/src", dst = dir + "/dst", delta = dir + "/delta";
    std::string bytes;
    ok = WriteFileBytes(src, chain[i]) && WriteFileBytes(dst, chain[i + 1]) && MakeXdelta(src, dst, delta, error) &&
         ReadFileBytes(delta, &bytes);
    if (ok) {
      std::string path = delta_path_prefix + std::to_string(i);
      SetFile(path, ZlibCompress(bytes));
      lines.push_back(BaseUrl() + path);
    }
    unlink(src.c_str());
    unlink(dst.c_str());
    unlink(delta.c_str());
  }
  rmdir(dir.c_str());
  if (ok) SetInfoAnswer(info_path, 0, lines, 61);
  return ok;
}

std::vector<ReceivedRequest> StandInDownloadServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void StandInDownloadServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

bool StandInDownloadServer::WaitStop(int ms) const {
  struct pollfd p = {stop_pipe_[0], POLLIN, 0};
  int r = poll(&p, 1, ms);
  return r > 0 || stopping_;
}

void StandInDownloadServer::AcceptLoop() {
  for (;;) {
    struct pollfd p[3] = {{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}, {listen_fd6_, POLLIN, 0}};
    int r = poll(p, listen_fd6_ >= 0 ? 3 : 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[0].revents & POLLIN) || stopping_) return;
    for (int i = 1; i < 3; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & POLLIN)) continue;
      int fd = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.emplace_back(&StandInDownloadServer::Serve, this, fd);
    }
  }
}

bool StandInDownloadServer::FindRoute(const ReceivedRequest &request, Route *route) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string reqid = request.QueryValue("reqid");
  if (!reqid.empty()) {
    auto it = routes_.find(request.path + "#reqid=" + reqid);
    if (it != routes_.end()) {
      *route = it->second;
      return true;
    }
  }
  auto it = routes_.find(request.path);
  if (it == routes_.end()) return false;
  *route = it->second;
  return true;
}

void StandInDownloadServer::Serve(int fd) {
  // TLS writes to a client that has gone would raise SIGPIPE; connection
  // threads never take it (the signal stays pending on this thread only).
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  Conn c;
  c.fd = fd;
  struct timeval tv = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

  Fault global;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    global = global_fault_;
  }
  if (global == Fault::kStallHandshake) {
    WaitStop(30000);
    c.close_abrupt();
    return;
  }
  if (ssl_ctx_) {
    c.ssl = SSL_new(static_cast<SSL_CTX *>(ssl_ctx_));
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) {
      ERR_clear_error();
      c.close_abrupt();
      return;
    }
  }

  // The request head, then a body by its Content-Length.
  std::string data;
  char buf[4096];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > 65536) {
      c.close_abrupt();
      return;
    }
    int n = c.recv_some(buf, sizeof(buf));
    if (n <= 0) {
      c.close_abrupt();
      return;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ReceivedRequest req;
  if (!parse_request(data.substr(0, head_end + 4), &req)) {
    c.close_abrupt();
    return;
  }
  req.body = data.substr(head_end + 4);
  unsigned long want = strtoul(req.Header("Content-Length").c_str(), nullptr, 10);
  while (req.body.size() < want && want < (64UL << 20)) {
    int n = c.recv_some(buf, sizeof(buf));
    if (n <= 0) break;
    req.body.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(req);
  }

  Route route;
  if (!FindRoute(req, &route)) {
    route.status = 404;
    route.result_code = 0;
    route.body.clear();
  }
  if (global != Fault::kNone) route.fault = global;
  if (route.fault == Fault::kCloseWithoutAnswer) {
    c.close_abrupt();
    return;
  }
  std::string body;
  if (route.status == 200) {
    body = route.fault == Fault::kWrongResultLine ? std::string("OK\r\n")
                                                  : std::to_string(route.result_code) + "\r\n";
    if (route.fault != Fault::kEmptyBody) body += route.body;
  }
  std::string head = "HTTP/1.0 " + std::to_string(route.status) + " " + reason_of(route.status) + "\r\n";
  head += "Content-Type: application/octet-stream\r\n";
  if (route.fault == Fault::kOddContentLength) {
    char hex[32];
    snprintf(hex, sizeof(hex), "0x%zx", body.size());
    head += std::string("Content-Length: ") + hex + "\r\n";
  } else if (route.fault == Fault::kLowContentLength) {
    head += "Content-Length: " + std::to_string(body.size() >= 5 ? body.size() - 5 : 0) + "\r\n";
  } else if (route.fault != Fault::kNoContentLength) {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  head += "\r\n";
  if (!c.send_all(head)) {
    c.close_abrupt();
    return;
  }
  switch (route.fault) {
    case Fault::kCloseAfterHeaders:
      c.close_abrupt();
      return;
    case Fault::kShortBody:
      c.send_all(body.substr(0, body.size() / 2));
      c.close_abrupt();
      return;
    case Fault::kSlowBody: {
      size_t piece = options_.slow_piece > 0 ? static_cast<size_t>(options_.slow_piece) : 64;
      for (size_t off = 0; off < body.size(); off += piece) {
        // The first piece (with the result-code line) goes at once.
        if ((off > 0 && WaitStop(options_.slow_delay_ms)) || !c.send_all(body.substr(off, piece))) {
          c.close_abrupt();
          return;
        }
      }
      break;
    }
    case Fault::kExtraBytes:
      if (!c.send_all(body) || WaitStop(50) || !c.send_all(std::string(1000, 'X'))) {
        c.close_abrupt();
        return;
      }
      break;
    default:
      if (!c.send_all(body)) {
        c.close_abrupt();
        return;
      }
  }
  c.close_clean();
}

std::string ZlibCompress(const std::string &data) {
  uLongf len = compressBound(static_cast<uLong>(data.size()));
  std::string out(len, '\0');
  if (compress2(reinterpret_cast<Bytef *>(&out[0]), &len, reinterpret_cast<const Bytef *>(data.data()),
                static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK) {
    return std::string();
  }
  out.resize(len);
  return out;
}

bool ZlibDecompress(const std::string &data, std::string *out) {
  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  out->clear();
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef *>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out->append(buf, sizeof(buf) - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return rc == Z_STREAM_END;
}

bool MakeXdelta(const std::string &source_file, const std::string &target_file, const std::string &delta_file,
                std::string *error) {
  std::string out;
  int rc = RunProgram({"xdelta3", "-e", "-f", "-s", source_file, target_file, delta_file}, &out);
  if (rc != 0 && error) *error = "xdelta3 -e failed (" + std::to_string(rc) + "): " + out;
  return rc == 0;
}

std::string Md5Hex(const std::string &data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

bool WriteFileBytes(const std::string &path, const std::string &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

bool ReadFileBytes(const std::string &path, std::string *bytes) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  *bytes = ss.str();
  return true;
}

}  // namespace kvt1test
