// The stand-in cloud look-up service: an accept thread and one thread per
// connection. Stop() shuts every open socket down, so no wait outlives it.
#include "support/stand_in_cloud_service.h"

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

#include <picojson.h>

#include <sstream>

namespace kvt1test {

namespace {

constexpr size_t kMaxHead = 65536;
constexpr size_t kMaxBody = 1 << 20;

struct Conn {
  std::mutex *fds_mutex = nullptr;
  std::set<int> *open_fds = nullptr;
  int fd = -1;
  SSL *ssl = nullptr;
  std::string in;  // bytes read and not yet used

  int read_some(char *buf, int n) {
    if (ssl) return SSL_read(ssl, buf, n);
    ssize_t r;
    do {
      r = recv(fd, buf, static_cast<size_t>(n), 0);
    } while (r < 0 && errno == EINTR);
    return static_cast<int>(r);
  }
  bool send_all(const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
      int n;
      if (ssl) {
        n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
      } else {
        ssize_t r = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        n = r < 0 && errno == EINTR ? 0 : static_cast<int>(r);
        if (n == 0) continue;
      }
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until in holds at least n bytes; false at the end of the stream.
  bool fill_to(size_t n, size_t cap) {
    char buf[16384];
    while (in.size() < n) {
      if (in.size() > cap) return false;
      int r = read_some(buf, sizeof buf);
      if (r <= 0) return false;
      in.append(buf, static_cast<size_t>(r));
    }
    return true;
  }
  bool read_head(std::string *head) {
    char buf[16384];
    for (;;) {
      size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        *head = in.substr(0, end + 2);
        in.erase(0, end + 4);
        return true;
      }
      if (in.size() > kMaxHead) return false;
      int r = read_some(buf, sizeof buf);
      if (r <= 0) return false;
      in.append(buf, static_cast<size_t>(r));
    }
  }
  void close_now() {
    if (ssl) {
      SSL_set_quiet_shutdown(ssl, 1);
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) {
      {
        std::lock_guard<std::mutex> lock(*fds_mutex);
        open_fds->erase(fd);
      }
      close(fd);
    }
    fd = -1;
  }
};

int listen_on(int family, int port, int *out_port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  } else {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  if (rc != 0 || listen(fd, 256) != 0) {
    close(fd);
    return -1;
  }
  if (out_port) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    *out_port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
  }
  return fd;
}

std::vector<std::string> split_lines(const std::string &head) {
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

std::string json_ints(const std::vector<int> &v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s + "]";
}

std::string json_texts(const std::vector<std::string> &v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += std::string(i ? "," : "") + "\"" + v[i] + "\"";
  return s + "]";
}

void check_request(CloudRequest &r, const StandInCloudService::Options &o, int port) {
  auto problem = [&r](const std::string &p) { r.problems.push_back(p); };
  std::string want_line =
      o.absolute_form ? "POST http://" + o.host + ":" + std::to_string(port) + "/ HTTP/1.1" : "POST / HTTP/1.1";
  if (r.request_line != want_line) problem("request line [" + r.request_line + "]");
  std::string ua = r.Header("User-Agent");
  if (ua.compare(0, 14, "Quorvanta SDK/") != 0) problem("User-Agent [" + ua + "]");
  if (ua.find("/" + o.access) == std::string::npos) problem("User-Agent without the access value");
  if (!o.host.empty() && r.Header("Host") != o.host) problem("Host [" + r.Header("Host") + "]");
  if (r.Header("Accept") != "application/json") problem("Accept");
  if (r.Header("Content-Type") != "application/json") problem("Content-Type");
  if (r.Header("HV-Access") != o.access) problem("HV-Access [" + r.Header("HV-Access") + "]");
  if (r.Header("Content-length") != std::to_string(r.body.size())) problem("Content-length");
  if (r.body.size() < 4 || r.body.compare(r.body.size() - 4, 4, "\r\n\r\n") != 0) problem("body end");
  picojson::value v;
  std::string err = picojson::parse(v, r.body);
  if (!err.empty() || !v.is<picojson::object>()) {
    problem("body is not JSON: " + err);
    return;
  }
  const picojson::object &top = v.get<picojson::object>();
  auto str = [](const picojson::object &o2, const char *k, std::string *out) {
    auto it = o2.find(k);
    if (it == o2.end() || !it->second.is<std::string>()) return false;
    *out = it->second.get<std::string>();
    return true;
  };
  auto num = [](const picojson::object &o2, const char *k, long long *out) {
    auto it = o2.find(k);
    if (it == o2.end() || !it->second.is<double>()) return false;
    *out = static_cast<long long>(it->second.get<double>());
    return true;
  };
  if (!str(top, "Version", &r.version)) problem("no Version");
  auto req = top.find("Request");
  if (req == top.end() || !req->second.is<picojson::object>()) {
    problem("no Request");
    return;
  }
  const picojson::object &q = req->second.get<picojson::object>();
  if (!str(q, "Command", &r.command)) problem("no Command");
  if (!str(q, "Url", &r.url)) problem("no Url");
  if (!num(q, "Option", &r.option)) problem("no Option");
  if (r.url.find_first_of("\"\\") != std::string::npos) problem("Url holds a quote or a backslash");
  static const std::map<std::string, std::string> kVersions = {
      {"kvt1_check_url2", "3.0-001"}, {"kvt1_check_url2_extra", "3.0-002"}, {"kvt1_categorize_ip", "4.0-001"}};
  auto k = kVersions.find(r.command);
  if (k == kVersions.end() || k->second != r.version) problem("Command/Version [" + r.command + "/" + r.version + "]");
  if (r.command == "kvt1_categorize_ip") {
    if (!num(q, "Option2", &r.option2)) problem("no Option2");
    if (!num(q, "Category_group_version", &r.category_group_version)) problem("no Category_group_version");
  }
}

}  // namespace

std::string CloudRequest::Header(const std::string &name) const {
  for (const std::string &h : headers) {
    size_t colon = h.find(':');
    if (colon == std::string::npos || strcasecmp(h.substr(0, colon).c_str(), name.c_str()) != 0) continue;
    size_t v = colon + 1;
    while (v < h.size() && h[v] == ' ') ++v;
    return h.substr(v);
  }
  return "";
}

StandInCloudService::~StandInCloudService() { Stop(); }

bool StandInCloudService::Start(const Options &options, std::string *error) {
  auto fail = [error](const std::string &why) {
    if (error) *error = why;
    return false;
  };
  options_ = options;
  stopping_ = false;
  ClearRequests();
  if (options.tls) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, options.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx) SSL_CTX_free(ctx);
      return fail("certificate or key not loaded");
    }
    ssl_ctx_ = ctx;
  }
  listen_fds_[0] = listen_on(AF_INET, options.port, &port_);
  if (listen_fds_[0] < 0) return fail(std::string("listen: ") + strerror(errno));
  // Same port on ::1, so "localhost" works whichever address comes first.
  listen_fds_[1] = listen_on(AF_INET6, port_, nullptr);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) return fail("pipe");
  accept_thread_ = std::thread(&StandInCloudService::AcceptLoop, this);
  return true;
}

void StandInCloudService::Stop() {
  if (!accept_thread_.joinable()) return;
  stopping_ = true;
  if (write(stop_pipe_[1], "x", 1) < 0) {
  }
  accept_thread_.join();
  {
    std::lock_guard<std::mutex> lock(fds_mutex_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  for (Worker &w : workers) w.thread.join();
  for (int &fd : listen_fds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
  stop_pipe_[0] = stop_pipe_[1] = -1;
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX *>(ssl_ctx_));
  ssl_ctx_ = nullptr;
}

void StandInCloudService::SetItems(const std::string &url, const std::vector<CloudItem> &items) {
  std::lock_guard<std::mutex> lock(mutex_);
  items_[url] = items;
}

void StandInCloudService::QueueFaults(const std::vector<CloudFaultPlan> &plans) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const CloudFaultPlan &p : plans) queued_.push_back(p);
}

void StandInCloudService::SetStandingFault(const CloudFaultPlan &plan) {
  std::lock_guard<std::mutex> lock(mutex_);
  standing_ = plan;
}

std::vector<CloudRequest> StandInCloudService::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<std::string> StandInCloudService::Problems() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (size_t i = 0; i < requests_.size(); ++i) {
    for (const std::string &p : requests_[i].problems) out.push_back("request " + std::to_string(i) + ": " + p);
  }
  return out;
}

void StandInCloudService::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  connections_ = 0;
  request_count_ = 0;
}

void StandInCloudService::DropConnections() {
  std::lock_guard<std::mutex> lock(fds_mutex_);
  for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
}

CloudFaultPlan StandInCloudService::NextFault() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!queued_.empty()) {
    CloudFaultPlan p = queued_.front();
    queued_.pop_front();
    return p;
  }
  return standing_;
}

bool StandInCloudService::WaitStop(int ms) const {
  struct pollfd p = {stop_pipe_[0], POLLIN, 0};
  return poll(&p, 1, ms) > 0 || stopping_;
}

void StandInCloudService::AcceptLoop() {
  for (;;) {
    struct pollfd p[3] = {{stop_pipe_[0], POLLIN, 0}, {listen_fds_[0], POLLIN, 0}, {listen_fds_[1], POLLIN, 0}};
    int r = poll(p, listen_fds_[1] >= 0 ? 3 : 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[0].revents & POLLIN) || stopping_) return;
    for (int i = 1; i < 3; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      if (options_.accept_delay_ms > 0 && WaitStop(options_.accept_delay_ms)) return;
      int fd = accept4(listen_fds_[i - 1], nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> lock(fds_mutex_);
        open_fds_.insert(fd);
      }
      int n = ++connections_;
      std::lock_guard<std::mutex> lock(mutex_);
      // Threads of closed connections are joined as new ones come.
      for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done) {
          it->thread.join();
          it = workers_.erase(it);
        } else {
          ++it;
        }
      }
      workers_.emplace_back();
      Worker *w = &workers_.back();
      w->thread = std::thread(&StandInCloudService::Serve, this, fd, n, w);
    }
  }
}

std::string StandInCloudService::AnswerBody(const CloudRequest &req, const CloudFaultPlan &plan) {
  if (plan.fault == CloudFault::kBadJson) return "{\"Status\": \"0\", \"Version\": ";
  if (plan.fault == CloudFault::kStatusNotZero) return "{\"Status\": \"" + plan.status_text + "\"}";
  std::vector<CloudItem> items;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = items_.find(req.url);
    if (it != items_.end()) items = it->second;
  }
  std::string version = plan.fault == CloudFault::kWrongVersion ? "9.9-999" : req.version;
  std::ostringstream s;
  s << "{\"Status\": \"0\", \"Version\": \"" << version << "\", \"Response\": {\"Command\": \"" << req.command
    << "\", \"Count\": " << items.size() << ", \"Categories\": [";
  for (size_t i = 0; i < items.size(); ++i) {
    const CloudItem &c = items[i];
    s << (i ? "," : "") << "[" << c.categories[0] << "," << c.categories[1] << "," << c.categories[2] << "]";
  }
  s << "]";
  std::vector<int> flags, mi, ml, rep, age, vol, gcount;
  std::vector<std::string> cc, loc;
  for (const CloudItem &c : items) {
    flags.push_back(c.flag);
    mi.push_back(c.matched_index);
    ml.push_back(c.matched_length);
    rep.push_back(c.reputation);
    age.push_back(c.age_rating);
    vol.push_back(c.volume_index);
    gcount.push_back(static_cast<int>(c.category_group.size()));
    cc.push_back(c.country_code);
    loc.push_back(c.location);
  }
  s << ", \"Flag\": " << json_ints(flags);
  if (req.command != "kvt1_categorize_ip") s << ", \"MatchedIndex\": " << json_ints(mi) << ", \"MatchedLength\": " << json_ints(ml);
  if (req.command != "kvt1_check_url2") s << ", \"Reputations\": " << json_ints(rep) << ", \"AgeRatings\": " << json_ints(age);
  if (req.command == "kvt1_categorize_ip") {
    s << ", \"Country_code\": " << json_texts(cc) << ", \"Location_string\": " << json_texts(loc)
      << ", \"Volume_index\": " << json_ints(vol) << ", \"Category_group_count\": " << json_ints(gcount)
      << ", \"Category_group\": [";
    for (size_t i = 0; i < items.size(); ++i) s << (i ? "," : "") << json_ints(items[i].category_group);
    s << "]";
  }
  s << "}}\r\n";
  return s.str();
}

void StandInCloudService::Serve(int fd, int connection, Worker *self) {
  // Writes to a client that has gone must not raise SIGPIPE here.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  Conn c;
  c.fds_mutex = &fds_mutex_;
  c.open_fds = &open_fds_;
  c.fd = fd;
  struct timeval tv = {30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (ssl_ctx_) {
    c.ssl = SSL_new(static_cast<SSL_CTX *>(ssl_ctx_));
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) {
      ERR_clear_error();
      c.close_now();
      self->done = true;
      return;
    }
  }
  while (!stopping_) {
    std::string head;
    if (!c.read_head(&head)) break;
    CloudRequest req;
    req.connection = connection;
    std::vector<std::string> lines = split_lines(head);
    if (!lines.empty()) {
      req.request_line = lines[0];
      req.headers.assign(lines.begin() + 1, lines.end());
    }
    std::string length_text = req.Header("Content-length");
    size_t length = 0;
    if (length_text.empty() || length_text.find_first_not_of("0123456789") != std::string::npos ||
        length_text.size() > 8 || (length = std::stoul(length_text)) > kMaxBody) {
      req.problems.push_back("Content-length [" + length_text + "]");
      length = 0;
    }
    if (!c.fill_to(length, kMaxBody)) break;
    req.body = c.in.substr(0, length);
    c.in.erase(0, length);
    check_request(req, options_, port_);
    ++request_count_;
    CloudFaultPlan plan = NextFault();
    if (options_.record) {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(req);
    }
    if (plan.fault == CloudFault::kEarlyClose) break;
    if (plan.fault == CloudFault::kStall && WaitStop(plan.stall_ms)) break;
    std::string body = AnswerBody(req, plan);
    std::string out;
    bool close_after = false;
    switch (plan.fault) {
      case CloudFault::kNoContent:
        out = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
        break;
      case CloudFault::kMoved:
        out = "HTTP/1.1 301 Moved Permanently\r\nLocation: http://elsewhere.invalid/\r\nContent-Length: 0\r\n\r\n";
        break;
      case CloudFault::kServerError:
        out = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\nerror";
        break;
      case CloudFault::kNoContentLength:
        out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body;
        close_after = true;
        break;
      case CloudFault::kOddContentLength: {
        char hex[32];
        snprintf(hex, sizeof hex, "0x%zx", body.size());
        out = std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + hex + "\r\n\r\n" + body;
        break;
      }
      case CloudFault::kExtraBytes:
        out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
              "{\"Status\": \"0\"}";
        break;
      case CloudFault::kShortBody:
        out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body.substr(0, body.size() / 2);
        close_after = true;
        break;
      case CloudFault::kCloseAfter:
        out = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body;
        close_after = true;
        break;
      case CloudFault::kChunked: {
        char size[32];
        snprintf(size, sizeof size, "%zx", body.size());
        out = std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + size + "\r\n" + body +
              "\r\n0\r\n\r\n";
        break;
      }
      default:
        out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
        break;
    }
    if (!c.send_all(out) || close_after) break;
  }
  c.close_now();
  self->done = true;
}

}  // namespace kvt1test
