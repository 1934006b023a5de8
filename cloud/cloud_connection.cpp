// One cloud connection: resolve through the DNS cache, connect within the
// connect time-out, tunnel and TLS when asked, one exchange at a time.
#include "cloud/cloud_connection.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "cloud/cloud_settings.h"
#include "cloud/cloud_texts.h"
#include "cloud/dns_cache.h"
#include "common/http_helpers.h"
#include "common/log/trace_log.h"
#include "kvt1.h"

using namespace cloud_text;

namespace CloudMatching {

namespace {

// Bytes asked per body read.
constexpr int kBodyRead = 1023;

int64_t now_sec() { return static_cast<int64_t>(time(nullptr)); }

// Splits milliseconds: 1500 becomes 1 s and 500000 us. As a socket time-out, a zero timeval means
// no limit.
struct timeval to_timeval(int ms) {
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

bool set_nonblocking(int fd, int on) { return ioctl(fd, FIONBIO, &on) == 0; }

// Waits for the socket to become writable: 1 ready, 0 ran out (or a
// signal came), -1 failed.
int wait_writable(int fd, int timeout_ms) {
  // A negative time-out would make poll wait without end, so it is taken as 0.
  struct pollfd p = {fd, POLLOUT, 0};
  int r = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  // Also reached when the connection failed, as poll reports errors too; the caller has to read
  // SO_ERROR to tell the two apart.
  if (r > 0) return 1;
  if (r == 0) {
    // poll leaves errno alone when the time runs out; setting it gives the caller's log line a
    // fitting text.
    errno = ETIMEDOUT;
    return 0;
  }
  return errno == EINTR ? 0 : -1;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char may hold.
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// True when some header named name (any case) has a value containing token.
bool header_has(const std::vector<std::string> &lines, const char *name, const char *token) {
  size_t n = strlen(name);
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string &l = lines[i];
    // The colon must follow directly, so "Connection" does not match a header whose name merely
    // begins with it. The size test comes first and keeps l[n] inside the string.
    if (l.size() > n && strncasecmp(l.c_str(), name, n) == 0 && l[n] == ':') {
      if (lower(l.substr(n + 1)).find(token) != std::string::npos) return true;
    }
  }
  return false;
}

// Tells a header that is there with an empty value from one that is absent, which a look-up of the
// value alone could not.
bool header_present(const std::vector<std::string> &lines, const char *name) {
  size_t n = strlen(name);
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string &l = lines[i];
    if (l.size() > n && strncasecmp(l.c_str(), name, n) == 0 && l[n] == ':') return true;
  }
  return false;
}

}  // namespace

// Takes the settings once and opens nothing; connect() does that. The account is read only when a
// proxy is set, and the password only when there is an account.
CConnection::CConnection() {
  last_used = now_sec();
  context.ssl_enabled = isHybridSSLEnable() ? 1 : 0;
  std::string proxy = getProxyHost();
  if (!proxy.empty()) {
    context.proxy_enabled = 1;
    context.proxy_host = proxy;
    context.proxy_port = getProxyPort();
    std::string account = getProxyAccount();
    if (!account.empty()) {
      context.proxy_auth_enabled = 1;
      context.proxy_user = account;
      context.proxy_password = getProxyPassword();
    }
  }
  keepalive_timeout = getKeepAliveTimeout();
  connect_timeout = getServerConnectTimeout();
  sndrcv_timeout = getSndRcvTimeout();
}

CConnection::~CConnection() = default;

// Compares whole seconds, while the setting is in milliseconds. With 15000 and a last use at
// second 100, the limit is reached from second 116 on. Zero or less means a connection is always
// past its limit.
bool CConnection::is_keepalive_limit() const {
  if (keepalive_timeout <= 0) return true;
  return last_used + keepalive_timeout / 1000 < now_sec();
}

// Looks without waiting. Bytes already buffered count, and so does a peer that has closed, since
// poll reports the end of the stream as readable. True therefore does not prove that data has
// come.
bool CConnection::has_pending_input() const {
  if (context.socket_fd < 0) return false;
  if (context.in_pos < context.in_buf.size()) return true;
  struct pollfd p = {context.socket_fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// For failures after the socket was stored in the context. Clearing the number matters: the system
// may give it to another file, which a later disconnect() would then close.
int CConnection::fail_socket(int fd, int code) {
  close(fd);
  context.socket_fd = -1;
  return code;
}

// Expects no open socket in the context, as the new one overwrites it; reconnect() disconnects
// first for that reason. Until the socket is stored, each failure path closes fd itself.
int CConnection::connect() {
  const char *fn = "connect";
  last_used = now_sec();
  reusable_ = false;
  // With a proxy the TCP connection goes to the proxy, and the service's own name is used only for
  // the tunnel and TLS further down.
  std::string host = context.proxy_enabled ? context.proxy_host.value_or("") : getHost();
  std::string port = context.proxy_enabled ? context.proxy_port.value_or("") : getPort();
  WriteLog(4, fn, context.proxy_enabled ? kTryConnectProxy : kTryConnect, host.c_str(), port.c_str());

  std::string addr = DnsCache::instance()->get_host_addr(host);
  if (addr == kUnresolved) {
    WriteLog(2, fn, kResolvFail, host.c_str());
    return -1;
  }
  WriteLog(4, fn, kTryResolv, addr.c_str(), port.c_str());
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  struct addrinfo *res = nullptr;
  int gai = getaddrinfo(addr.c_str(), port.c_str(), &hints, &res);
  if (gai != 0 || res == nullptr) {
    WriteLog(1, fn, kNoServerIp, addr.c_str(), port.c_str(), gai_strerror(gai));
    if (res) freeaddrinfo(res);
    return -1;
  }

  WriteLog(4, fn, kTryCreateSocket);
  // Uses only the first address found. SOCK_CLOEXEC keeps the socket from passing to programs
  // started with exec.
  int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    WriteLog(1, fn, kSocketFail, get_last_error_message().c_str());
    freeaddrinfo(res);
    return KVT1_ERR_SOCKETFAIL;
  }
  struct timeval tv = to_timeval(getSndRcvTimeout());
  int keep = tcp_keepalive;
  // For TCP_NODELAY, which sends small writes at once and does not hold them back for earlier ones
  // to be acknowledged.
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keep, sizeof(keep)) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
    errno = EOPNOTSUPP;
    WriteLog(1, fn, kSockoptFail, get_last_error_message().c_str());
    freeaddrinfo(res);
    close(fd);
    return KVT1_ERR_SOCKETFAIL;
  }
  WriteLog(4, fn, kTryNonBlocking);
  // A blocking connect could last far longer than the setting allows. Without blocking it returns
  // at once, and wait_writable bounds the wait.
  if (!set_nonblocking(fd, 1)) {
    WriteLog(1, fn, kNonBlockingFail, get_last_error_message().c_str());
    freeaddrinfo(res);
    close(fd);
    return KVT1_ERR_SOCKETFAIL;
  }
  WriteLog(4, fn, kTryConnectServer);
  // The leading colons pick the system call; without them the name would mean this method.
  int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (rc != 0) {
    if (errno == EINPROGRESS || errno == EAGAIN) {
      int w = wait_writable(fd, connect_timeout);
      if (w == 0) {
        WriteLog(1, fn, kConnectTimeout, addr.c_str(), port.c_str(), get_last_error_message().c_str());
        close(fd);
        return KVT1_ERR_CONNECTTIMEOUT;
      }
      // Writable does not mean connected. A refused connection also ends the wait, with
      // ECONNREFUSED in SO_ERROR; that is copied to errno so the log names the real cause.
      int err = 0;
      socklen_t len = sizeof(err);
      if (w < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        if (err != 0) errno = err;
        WriteLog(1, fn, kConnectFail, addr.c_str(), port.c_str(), get_last_error_message().c_str());
        close(fd);
        return KVT1_ERR_CONNECTFAIL;
      }
    } else {
      WriteLog(1, fn, kConnectFail, addr.c_str(), port.c_str(), get_last_error_message().c_str());
      close(fd);
      return KVT1_ERR_CONNECTFAIL;
    }
  }
  WriteLog(4, fn, kTryBlocking);
  // Back to blocking, so that the send and receive time-outs set above apply to the exchange.
  if (!set_nonblocking(fd, 0)) {
    WriteLog(1, fn, kBlockingFail, get_last_error_message().c_str());
    close(fd);
    return KVT1_ERR_SOCKETFAIL;
  }
  // Bytes left from an earlier connection would otherwise be read as the start of the next answer.
  context.in_buf.clear();
  context.in_pos = 0;
  context.socket_fd = fd;
  apply_timing(&context, connect_timeout, getSndRcvTimeout());

  if (context.ssl_enabled) {
    if (context.proxy_enabled) {
      // The tunnel has to stand before the handshake, because the TLS peer is the service behind
      // the proxy.
      if (ready_proxy_by_connect(&context, getHost(), getPort()) != 0) {
        WriteLog(1, fn, kProxyFail, addr.c_str(), port.c_str());
        return fail_socket(fd, KVT1_ERR_CONNECTFAIL);
      }
    }
    WriteLog(4, fn, kStartSsl);
    // The handshake falls under the connect time-out. The exchange time-out is put back before the
    // result is looked at, so both outcomes leave it in place.
    use_handshake_wait(&context, connect_timeout);
    std::string service = getHost();
    int t = dl_start_ssl_connection(&context, service.c_str());
    use_io_wait(&context, sndrcv_timeout);
    if (t != DL_TLS_OK) {
      WriteLog(1, fn, kStartSslFail, addr.c_str(), port.c_str());
      return fail_socket(fd, KVT1_ERR_CONNECTFAIL);
    }
  }
  WriteLog(4, fn, kConnected);
  connected_flag = 1;
  closed_flag = 0;
  return 0;
}

// May be called on a closed connection; it then only resets the state. TLS is ended before the
// socket is closed, since its closing message still needs the socket.
int CConnection::disconnect() {
  const char *fn = "disconnect";
  if (context.socket_fd < 0) {
    WriteLog(4, fn, kSocketClosed);
  } else {
    if (context.ssl_enabled) {
      WriteLog(4, fn, kTryCloseSsl);
      close_ssl_connection(&context);
      WriteLog(4, fn, kClosedSsl);
    }
    WriteLog(4, fn, kTryCloseSocket);
    close(context.socket_fd);
    WriteLog(4, fn, kClosedSocket);
    context.socket_fd = -1;
  }
  context.in_buf.clear();
  context.in_pos = 0;
  reusable_ = false;
  connected_flag = 0;
  closed_flag = 1;
  return 0;
}

int CConnection::reconnect() {
  WriteLog(4, "reconnect", kTryReconnect);
  disconnect();
  return connect();
}

int CConnection::send_request(const std::vector<std::string> &lines) {
  if (context.socket_fd < 0) {
    WriteLog(1, "send_request", kSendClosed);
    return KVT1_ERR_SENDFAIL;
  }
  last_used = now_sec();
  // Stays false until a whole answer has been read, so a failed send or a broken read leaves the
  // connection marked as not reusable.
  reusable_ = false;
  return send_requests(&context, lines);
}

// Returns 0, or -1 for unreadable headers, -2 for none, -3 for a status outside 200 to 299 and -4
// for a bad length or body. The body is appended to text, which may hold a part of it after -4.
// *exact starts false, so each early return leaves it so.
int recv_answer(connection_context_t *ctx, std::string &text, bool *exact) {
  const char *fn = "recv_response";
  *exact = false;
  std::vector<std::string> lines;
  if (read_response_headers(ctx, lines) != 0) {
    WriteLog(1, fn, kReadHeadersFail);
    return -1;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    WriteLog(4, fn, kHeaderLine, static_cast<int>(i), trim(lines[i]).c_str());
  }
  if (lines.empty()) {
    WriteLog(1, fn, kNoHeaders);
    return -2;
  }
  int status = get_http_status(lines[0]);
  if (status < 200 || status > 299) {
    WriteLog(1, fn, kBadStatus, status);
    return -3;
  }
  const bool has_length = header_present(lines, "Content-Length");
  // Without the header the length is 0 and no body is read; has_length still remembers the
  // difference for the reuse test below.
  std::string value = has_length ? get_http_header_value(lines, "Content-Length", "") : std::string("0");
  unsigned long length = 0;
  if (!dl_parse_content_length(value, length)) {
    WriteLog(1, fn, kBadContentLength, value.c_str());
    return -4;
  }
  if (length > kMaxAnswerBody) {
    WriteLog(1, fn, kOverCap, length, kMaxAnswerBody);
    return -4;
  }
  WriteLog(4, fn, kStartBody, static_cast<int>(length));
  unsigned long got = 0;
  char buf[kBodyRead];
  while (got < length) {
    // Never asks for more than the rest of the body: 2500 bytes are asked for as 1023, 1023 and
    // 454 when each read is filled. Anything beyond the body stays in the buffer, where the test
    // for *exact sees it.
    unsigned long want = length - got;
    int n = read_ctx(ctx, buf, want < sizeof(buf) ? static_cast<int>(want) : kBodyRead);
    if (n < 0) {
      WriteLog(1, fn, kBodyFail);
      return -4;
    }
    // The peer ended the stream; the length test after the loop decides whether that was too
    // early.
    if (n == 0) break;
    std::string piece(buf, static_cast<size_t>(n));
    WriteLog(4, fn, kBodyLine, trim(piece).c_str());
    text += piece;
    got += static_cast<unsigned long>(n);
  }
  if (got < length) {
    // A cut answer would parse as bad JSON at best, as a shorter list at
    // worst: it is a failed read.
    WriteLog(1, fn, kBodyShort, static_cast<int>(got), static_cast<int>(length));
    return -4;
  }
  // The connection can serve again only if the end of this answer is certain: HTTP/1.1, a stated
  // length or status 204, nothing left in the buffer, no transfer encoding and no wish to close.
  const bool http11 = lines[0].compare(0, 9, "HTTP/1.1 ") == 0;
  *exact = http11 && (has_length || status == 204) && ctx->in_pos >= ctx->in_buf.size() &&
           !header_present(lines, "Transfer-Encoding") && !header_has(lines, "Connection", "close");
  if (!*exact) WriteLog(4, fn, kNotReusable);
  return 0;
}

int CConnection::recv_response(std::string &text) {
  reusable_ = false;
  return recv_answer(&context, text, &reusable_);
}

}  // namespace CloudMatching
