// Transport of the download client: the TLS library's start and finish,
// the process-wide proxy and source settings, connecting (directly or
// through an HTTP proxy, with a CONNECT tunnel for TLS), TLS with server
// verification, timed reads and writes, and the line primitives.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "common/http_helpers.h"
#include "common/log/trace_log.h"
#include "engines/download_client.h"

int download_openssl_proc_count = 0;
std::recursive_mutex download_openssl_proc_count_mutex;

namespace {

std::mutex *mutex_buf = nullptr;

// The process-wide settings; written and copied under one lock so that a
// context never sees half of a change.
std::mutex g_settings_mutex;
std::string g_proxy_host;
std::string g_proxy_port;
std::string g_proxy_user;
std::string g_proxy_password;
std::string g_source_ip_v4;
std::string g_source_port_st;
std::string g_source_port_ed;
dl_client_settings_t_ g_client_settings;

long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "none";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  ERR_clear_error();
  return buf;
}

bool starts_with_nocase(const std::string &text, const char *prefix) {
  size_t n = strlen(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// "[::1]" as URLs write an IPv6 literal, without its brackets.
std::string strip_brackets(const std::string &host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool is_ip_literal(const char *host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// Waits until the socket is readable (or writable); true when ready.
bool wait_socket(int fd, bool for_write, long timeout_ms) {
  struct pollfd p;
  p.fd = fd;
  p.events = for_write ? POLLOUT : POLLIN;
  p.revents = 0;
  int timeout = timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms);
  for (;;) {
    int r = poll(&p, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) errno = ETIMEDOUT;
    return r > 0;
  }
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE when the
// peer has gone; the signal would end the whole process. It is blocked on
// this thread for the duration of a TLS call and a SIGPIPE the call caused
// is taken off the thread again.
class sigpipe_guard_t_ {
 public:
  sigpipe_guard_t_() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_only, &old_) == 0;
  }
  ~sigpipe_guard_t_() {
    if (!blocked_) return;
    if (!was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      struct timespec zero = {0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool was_pending_ = false;
  bool blocked_ = false;
};

struct verify_name_t_ {
  long code;
  const char *name;
};

const verify_name_t_ kVerifyNames[32] = {
    {2, "X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT"},
    {3, "X509_V_ERR_UNABLE_TO_GET_CRL"},
    {4, "X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE"},
    {5, "X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE"},
    {6, "X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY"},
    {7, "X509_V_ERR_CERT_SIGNATURE_FAILURE"},
    {8, "X509_V_ERR_CRL_SIGNATURE_FAILURE"},
    {9, "X509_V_ERR_CERT_NOT_YET_VALID"},
    {10, "X509_V_ERR_CERT_HAS_EXPIRED"},
    {11, "X509_V_ERR_CRL_NOT_YET_VALID"},
    {12, "X509_V_ERR_CRL_HAS_EXPIRED"},
    {13, "X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD"},
    {14, "X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD"},
    {15, "X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD"},
    {16, "X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD"},
    {17, "X509_V_ERR_OUT_OF_MEM"},
    {18, "X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT"},
    {19, "X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN"},
    {20, "X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY"},
    {21, "X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE"},
    {22, "X509_V_ERR_CERT_CHAIN_TOO_LONG"},
    {23, "X509_V_ERR_CERT_REVOKED"},
    {25, "X509_V_ERR_PATH_LENGTH_EXCEEDED"},
    {26, "X509_V_ERR_INVALID_PURPOSE"},
    {27, "X509_V_ERR_CERT_UNTRUSTED"},
    {28, "X509_V_ERR_CERT_REJECTED"},
    {29, "X509_V_ERR_SUBJECT_ISSUER_MISMATCH"},
    {30, "X509_V_ERR_AKID_SKID_MISMATCH"},
    {31, "X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH"},
    {32, "X509_V_ERR_KEYUSAGE_NO_CERTSIGN"},
    {50, "X509_V_ERR_APPLICATION_VERIFICATION"},
    {79, "X509_V_ERR_INVALID_CA"},
};

// Query keys whose values are secrets: a name that ends in one of these
// (any case) is masked in trace lines.
bool is_secret_query_key(const std::string &name) {
  static const char *const kSuffixes[] = {"key", "token", "password", "passwd", "secret"};
  for (const char *s : kSuffixes) {
    size_t n = strlen(s);
    if (name.size() >= n && strcasecmp(name.c_str() + name.size() - n, s) == 0) return true;
  }
  return false;
}

// Makes the process's first user of the TLS library start it; the caller
// holds download_openssl_proc_count_mutex.
void openssl_acquire_locked(const char *function) {
  if (download_openssl_proc_count != 0) {
    WriteLog(3, function, "Already initialized Openssl library.");
    ++download_openssl_proc_count;
    return;
  }
  WriteLog(3, function, "Initializing Openssl library.");
  download_openssl_proc_count = 1;
  OPENSSL_init_ssl(0, nullptr);
  CRYPTO_THREAD_setup();
  // The generator seeds itself from the operating system; when it cannot,
  // TLS is refused at connection time rather than run on a weak seed.
  RAND_poll();
  if (RAND_status() != 1) {
    WriteLog(1, function, "The random generator could not be seeded from the system. TLS connections will fail.");
  }
}

void openssl_release_locked(const char *function) {
  if (download_openssl_proc_count > 0) --download_openssl_proc_count;
  if (download_openssl_proc_count == 0) {
    WriteLog(3, function, "Finalizing Openssl library.");
    CRYPTO_THREAD_cleanup();
  }
}

// One write of the whole buffer: plain sends may take less than asked.
int write_all(dl_context_t_ *ctx, const unsigned char *buf, unsigned long len) {
  unsigned long done = 0;
  while (done < len) {
    int w = write_ctx(ctx, buf + done, len - done);
    if (w <= 0) return w;
    done += static_cast<unsigned long>(w);
  }
  return static_cast<int>(done > INT_MAX ? INT_MAX : done);
}

// The tunnel through the proxy: CONNECT, then the proxy's header block.
int ready_proxy_by_connect(dl_context_t_ *ctx, const std::string &host, const std::string &port) {
  const char *fn = "ready_proxy_by_connect";
  WriteLog(3, fn, "Send proxy connect requests to server.");
  std::string p = get_port_number(port);
  std::vector<std::string> lines;
  lines.push_back("CONNECT " + host + ":" + p + " HTTP/1.0\r\n");
  lines.push_back("Host: " + host + ":" + p + "\r\n");
  lines.push_back("Proxy-Connection: Close\r\n");
  if (ctx->proxy_auth_enabled) {
    WriteLog(3, fn, "Using proxy authorized.");
    lines.push_back("Proxy-Authorization: Basic " +
                    get_basic_auth(ctx->proxy_user.value_or(""), ctx->proxy_password.value_or("")) + "\r\n");
  }
  lines.push_back("\r\n");

  dl_context_t_ plain;
  plain.socket_fd = ctx->socket_fd;
  if (send_requests(&plain, lines) != 0) {
    WriteLog(1, fn, "Failed send HTTP requests.(Proxy)");
    return 1;
  }
  std::vector<std::string> headers;
  if (read_response_headers(&plain, headers) != 0) {
    WriteLog(1, fn, "Failed read HTTP headers.(Proxy)");
    return 2;
  }
  for (size_t i = 0; i < headers.size(); ++i) {
    WriteLog(3, fn, "Read HTTP response headers[%i] = [%s]", static_cast<int>(i), trim(headers[i]).c_str());
  }
  if (headers.empty()) {
    WriteLog(1, fn, "Failed No HTTP headers.(Proxy)");
    return 3;
  }
  int status = get_http_status(headers[0]);
  if (status < 200 || status > 299) {
    WriteLog(1, fn, "Invalid HTTP Status.(Proxy) value = %d", status);
    return 4;
  }
  WriteLog(3, fn, "Established proxy connection.");
  return 0;
}

}  // namespace

// ---- settings -------------------------------------------------------------

void download_set_client_settings(const dl_client_settings_t_ &settings) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_client_settings = settings;
}

dl_client_settings_t_ download_get_client_settings() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  return g_client_settings;
}

// ---- TLS library ----------------------------------------------------------

long download_initialize() {
  std::lock_guard<std::recursive_mutex> lock(download_openssl_proc_count_mutex);
  openssl_acquire_locked("download_initialize");
  return 0;
}

long download_finalize() {
  std::lock_guard<std::recursive_mutex> lock(download_openssl_proc_count_mutex);
  openssl_release_locked("download_finalize");
  return 0;
}

// The cloud client's side of the same count (it lives here until the
// cloud connection layer takes it over).
void download_openssl_acquire(const char *function) {
  std::lock_guard<std::recursive_mutex> lock(download_openssl_proc_count_mutex);
  openssl_acquire_locked(function);
}

void download_openssl_release(const char *function) {
  std::lock_guard<std::recursive_mutex> lock(download_openssl_proc_count_mutex);
  openssl_release_locked(function);
}

int CRYPTO_THREAD_setup() {
  std::lock_guard<std::recursive_mutex> lock(download_openssl_proc_count_mutex);
  if (mutex_buf == nullptr) mutex_buf = new std::mutex[1];
  WriteLog(3, "CRYPTO_THREAD_setup", "CRYPTO_THREAD_setup complete.");
  return 1;
}

int CRYPTO_THREAD_cleanup() {
  std::lock_guard<std::recursive_mutex> lock(download_openssl_proc_count_mutex);
  if (mutex_buf == nullptr) return 0;
  delete[] mutex_buf;
  mutex_buf = nullptr;
  WriteLog(3, "CRYPTO_THREAD_cleanup", "CRYPTO_THREAD_cleanup complete.");
  return 1;
}

bool download_lock_table_exists() {
  std::lock_guard<std::recursive_mutex> lock(download_openssl_proc_count_mutex);
  return mutex_buf != nullptr;
}

// ---- proxy and source -----------------------------------------------------

long download_set_proxy(std::string host, std::string port, std::string user, std::string password) {
  const char *fn = "download_set_proxy";
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_proxy_host = host;
  g_proxy_port = host.empty() ? std::string() : port;
  g_proxy_user = user;
  g_proxy_password = user.empty() ? std::string() : password;
  WriteLog(4, fn, "proxy_host = %s", g_proxy_host.c_str());
  WriteLog(4, fn, "proxy_port = %s", g_proxy_port.c_str());
  WriteLog(4, fn, "proxy_user = %s", g_proxy_user.c_str());
  return 0;
}

long download_set_source(std::string ip_v4, std::string port_range) {
  const char *fn = "download_set_source";
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_source_ip_v4 = ip_v4;
  g_source_port_st.clear();
  g_source_port_ed.clear();
  if (!port_range.empty()) {
    std::vector<std::string> parts = split_text(port_range.c_str(), "-");
    if (parts.size() == 2) {
      long a = strtol(parts[0].c_str(), nullptr, 10);
      long b = strtol(parts[1].c_str(), nullptr, 10);
      bool in_range = a >= 0 && a <= 65535 && b >= 0 && b <= 65535;
      long lo = a < b ? a : b;
      long hi = a < b ? b : a;
      if (in_range && a != b && hi - lo > 30) {
        g_source_port_st = a < b ? parts[0] : parts[1];
        g_source_port_ed = a < b ? parts[1] : parts[0];
      }
    }
  }
  WriteLog(4, fn, "source_ip_v4 = %s", g_source_ip_v4.c_str());
  WriteLog(4, fn, "source_port_st = %s", g_source_port_st.c_str());
  WriteLog(4, fn, "source_port_ed = %s", g_source_port_ed.c_str());
  return 0;
}

void init_ctx(dl_context_t_ *ctx, int ssl) {
  *ctx = dl_context_t_();
  ctx->ssl_enabled = ssl;
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  if (!g_proxy_host.empty()) {
    ctx->proxy_enabled = 1;
    ctx->proxy_host = g_proxy_host;
    ctx->proxy_port = g_proxy_port;
    if (!g_proxy_user.empty()) {
      ctx->proxy_auth_enabled = 1;
      ctx->proxy_user = g_proxy_user;
      ctx->proxy_password = g_proxy_password;
    }
  }
  if (!g_source_ip_v4.empty()) ctx->source_ip_v4 = g_source_ip_v4;
  if (!g_source_port_st.empty()) ctx->source_port_st = g_source_port_st;
  if (!g_source_port_ed.empty()) ctx->source_port_ed = g_source_port_ed;
}

// ---- connecting -----------------------------------------------------------

int connect_server(dl_context_t_ *ctx, std::string host, std::string port, bool quiet) {
  const char *fn = "connect_server";
  const int level = quiet ? 4 : 3;
  std::string target_host = host;
  std::string target_port = port;
  if (ctx->proxy_enabled) {
    target_host = ctx->proxy_host.value_or("");
    target_port = ctx->proxy_port.value_or("");
    WriteLog(level, fn, "Try connect proxy server. [%s:%s]", target_host.c_str(), target_port.c_str());
  } else {
    WriteLog(level, fn, "Try connect server. [%s:%s]", target_host.c_str(), target_port.c_str());
  }

  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  struct addrinfo *res = nullptr;
  int gai = getaddrinfo(strip_brackets(target_host).c_str(), target_port.c_str(), &hints, &res);
  if (gai != 0 || res == nullptr) {
    WriteLog(1, fn, "Cannot obtain server IP address [%s:%s] , errno = %d , strerror = %s", target_host.c_str(),
             target_port.c_str(), gai, gai_strerror(gai));
    if (res) freeaddrinfo(res);
    return DL_CONNECT_RESOLVE_FAIL;
  }

  int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    int e = errno;
    WriteLog(1, fn, "Cannot create socket. errno = %d ,sterror = %s", e, strerror(e));
    freeaddrinfo(res);
    return DL_CONNECT_SOCKET_FAIL;
  }

  // Local end: the source settings apply to IPv4; an IPv6 target binds the
  // IPv6 any-address and lets the system choose the port.
  int bind_rc;
  if (res->ai_family == AF_INET) {
    struct sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    if (ctx->source_ip_v4) {
      local.sin_addr.s_addr = inet_addr(ctx->source_ip_v4->c_str());
      WriteLog(4, fn, "bind socket[%d] SOURCE_IP_V4[%s]", fd, ctx->source_ip_v4->c_str());
    } else {
      local.sin_addr.s_addr = htonl(INADDR_ANY);
      WriteLog(4, fn, "bind socket[%d] SOURCE_IP_V4[-]", fd);
    }
    int local_port = 0;
    if (ctx->source_port_st && ctx->source_port_ed) {
      int st = static_cast<int>(strtol(ctx->source_port_st->c_str(), nullptr, 10));
      int ed = static_cast<int>(strtol(ctx->source_port_ed->c_str(), nullptr, 10));
      const char *address = ctx->source_ip_v4 ? ctx->source_ip_v4->c_str() : nullptr;
      for (int i = 0; i < 32; ++i) {
        int candidate = get_random_port(st, ed);
        WriteLog(4, fn, "bind source_port_st[%s] source_port_ed[%s] random[%d]", ctx->source_port_st->c_str(),
                 ctx->source_port_ed->c_str(), candidate);
        if (port_is_available(address, candidate) == 0) {
          local_port = candidate;
          break;
        }
      }
      WriteLog(4, fn, "bind socket[%d] SOURCE_PORT[%d]", fd, local_port);
    } else {
      WriteLog(4, fn, "bind socket[%d] SOURCE_PORT[-]", fd);
    }
    local.sin_port = htons(static_cast<uint16_t>(local_port));
    bind_rc = bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof(local));
  } else if (res->ai_family == AF_INET6) {
    struct sockaddr_in6 local;
    memset(&local, 0, sizeof(local));
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_any;
    WriteLog(4, fn, "bind socket[%d] SOURCE_IP_V4[-]", fd);
    WriteLog(4, fn, "bind socket[%d] SOURCE_PORT[-]", fd);
    bind_rc = bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof(local));
  } else {
    errno = EAFNOSUPPORT;
    bind_rc = -1;
  }
  if (bind_rc != 0) {
    int e = errno;
    WriteLog(1, fn, "Failed bind socket[%d] . errno = %d , errstr = %s", fd, e, strerror(e));
    close(fd);
    freeaddrinfo(res);
    return DL_CONNECT_BIND_FAIL;
  }

  long timeout_ms = download_get_client_settings().socket_timeout_ms;
  struct timeval tv;
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    int e = errno;
    WriteLog(1, fn, "Cannot set sockopt. errno = %d ,sterror = %s", e, strerror(e));
    close(fd);
    freeaddrinfo(res);
    return DL_CONNECT_BIND_FAIL;
  }

  int crc;
  do {
    crc = connect(fd, res->ai_addr, res->ai_addrlen);
  } while (crc != 0 && errno == EINTR);
  freeaddrinfo(res);
  if (crc != 0) {
    int e = errno;
    WriteLog(1, fn, "Cannot connect server [%s:%s]. errno = %d ,sterror = %s", target_host.c_str(),
             target_port.c_str(), e, strerror(e));
    close(fd);
    return DL_CONNECT_CONNECT_FAIL;
  }
  ctx->socket_fd = fd;

  if (ctx->ssl_enabled && ctx->proxy_enabled) {
    int t = ready_proxy_by_connect(ctx, host, port);
    if (t != 0) {
      close(fd);
      ctx->socket_fd = -1;
      return 100 + t;
    }
  }
  return DL_CONNECT_OK;
}

// ---- TLS ------------------------------------------------------------------

const char *download_verify_result_name(long code) {
  for (const verify_name_t_ &row : kVerifyNames) {
    if (row.code == code) return row.name;
  }
  return "UNKNOWN";
}

int start_ssl_connection(dl_context_t_ *ctx, const char *host) {
  const char *fn = "start_ssl_connection";
  const dl_client_settings_t_ settings = download_get_client_settings();
  auto fail = [ctx](int code) {
    if (ctx->ssl_handle) SSL_free(ctx->ssl_handle);
    if (ctx->ssl_context) SSL_CTX_free(ctx->ssl_context);
    ctx->ssl_handle = nullptr;
    ctx->ssl_context = nullptr;
    return code;
  };

  if (RAND_status() != 1) {
    WriteLog(1, fn, "Cannot create CTX object. err=%s", "the random generator is not seeded");
    return DL_TLS_CTX_FAIL;
  }
  ctx->ssl_context = SSL_CTX_new(TLS_client_method());
  if (ctx->ssl_context == nullptr) {
    WriteLog(1, fn, "Cannot create CTX object. err=%s", openssl_error_text().c_str());
    return fail(DL_TLS_CTX_FAIL);
  }
  SSL_CTX_set_options(ctx->ssl_context, SSL_OP_NO_SSLv3);
  // Older protocol versions are not negotiated at all.
  SSL_CTX_set_min_proto_version(ctx->ssl_context, TLS1_2_VERSION);
  SSL_CTX_set_quiet_shutdown(ctx->ssl_context, 1);
  SSL_CTX_clear_mode(ctx->ssl_context, SSL_MODE_AUTO_RETRY);
  // The standard trust settings (SSL_CERT_FILE / SSL_CERT_DIR or the
  // system store) decide which roots are trusted.
  SSL_CTX_set_default_verify_paths(ctx->ssl_context);

  ctx->ssl_handle = SSL_new(ctx->ssl_context);
  if (ctx->ssl_handle == nullptr) {
    WriteLog(1, fn, "Cannot create SSL object. err=%s", openssl_error_text().c_str());
    return fail(DL_TLS_SSL_FAIL);
  }
  const std::string host_name = strip_brackets(host ? host : "");
  const char *name = host_name.c_str();
  // Server name indication carries host names only, never address literals.
  if (!is_ip_literal(name)) SSL_set_tlsext_host_name(ctx->ssl_handle, name);
  // An address literal is matched against the certificate's addresses.
  if (SSL_set1_host(ctx->ssl_handle, name) != 1) {
    WriteLog(1, fn, "Cannot create SSL object. err=%s", openssl_error_text().c_str());
    return fail(DL_TLS_SSL_FAIL);
  }
  if (SSL_set_fd(ctx->ssl_handle, ctx->socket_fd) != 1) {
    WriteLog(1, fn, "Cannot connect to SSL file descriptor. err=%s", openssl_error_text().c_str());
    return fail(DL_TLS_FD_FAIL);
  }

  const long t0 = now_ms();
  for (;;) {
    ERR_clear_error();
    int r;
    {
      sigpipe_guard_t_ guard;
      r = SSL_connect(ctx->ssl_handle);
    }
    if (r == 1) break;
    int err = SSL_get_error(ctx->ssl_handle, r);
    if (err == SSL_ERROR_SYSCALL) {
      int e = errno;
      WriteLog(1, fn, "Cannot perform SSL handshake. SSL_ERROR_SYSCALL,strerror=%s", strerror(e));
      return fail(DL_TLS_HANDSHAKE_FAIL);
    }
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      WriteLog(1, fn, "Cannot perform SSL handshake. SSL_get_error=%d , ERR_get_error=%s", err,
               openssl_error_text().c_str());
      return fail(DL_TLS_HANDSHAKE_FAIL);
    }
    if (now_ms() - t0 >= settings.handshake_limit_ms) {
      WriteLog(4, fn, "SSL_get_error = %d : timeout. (start_ssl_connection)", err);
      WriteLog(1, fn, "Failed SSL connect. timeout");
      return fail(DL_TLS_HANDSHAKE_TIMEOUT);
    }
    WriteLog(4, fn, "SSL_get_error = %d : continue. (start_ssl_connection)", err);
    if (!wait_socket(ctx->socket_fd, err == SSL_ERROR_WANT_WRITE, settings.tls_wait_ms)) {
      int e = errno;
      WriteLog(1, fn, "Cannot perform SSL handshake. Failed select socket. errno = %d , strerror = %s", e,
               strerror(e));
      return fail(DL_TLS_HANDSHAKE_FAIL);
    }
    WriteLog(3, fn, "Retry : SSL connect. (start_ssl_connection)");
    if (now_ms() - t0 >= settings.handshake_limit_ms) {
      WriteLog(1, fn, "Failed SSL connect. timeout");
      return fail(DL_TLS_HANDSHAKE_TIMEOUT);
    }
  }

  const char *env = getenv("KVT1_TLS_VERIFYCERT_ENABLE");
  if (env != nullptr && strcmp(env, "0") == 0) {
    WriteLog(2, fn,
             "Server certificate verification is turned off (KVT1_TLS_VERIFYCERT_ENABLE=0); the server [%s] is not "
             "authenticated.",
             name);
    WriteLog(3, fn, "Success start SSL connection.");
    return DL_TLS_OK;
  }
  WriteLog(3, fn, "Verify SSL connection.");
  // A handshake without a server certificate leaves nothing verified.
  X509 *peer = SSL_get1_peer_certificate(ctx->ssl_handle);
  long vr = peer ? SSL_get_verify_result(ctx->ssl_handle) : X509_V_ERR_APPLICATION_VERIFICATION;
  if (peer) X509_free(peer);
  if (vr == X509_V_OK) {
    WriteLog(4, "verify_ssl_connection", "SSL_get_verify_result == X509_V_OK");
    WriteLog(3, fn, "Success start SSL connection.");
    return DL_TLS_OK;
  }
  WriteLog(1, "verify_ssl_connection", "SSL_get_verify_result = [%d]:[%s]", static_cast<int>(vr),
           download_verify_result_name(vr));
  WriteLog(1, fn, "Failed to verify_ssl_connection.");
  return fail(DL_TLS_HANDSHAKE_FAIL);
}

int read_ctx(dl_context_t_ *ctx, unsigned char *buf, unsigned long len) {
  int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
  if (!ctx->ssl_enabled || ctx->ssl_handle == nullptr) {
    ssize_t r;
    do {
      r = recv(ctx->socket_fd, buf, static_cast<size_t>(n), 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      int e = errno;
      WriteLog(1, "read_ctx", "Failed recv socket. errno = %d , strerror = %s", e, strerror(e));
    }
    return static_cast<int>(r);
  }
  const char *fn = "read_ctx";
  const dl_client_settings_t_ settings = download_get_client_settings();
  const long t0 = now_ms();
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r;
    {
      sigpipe_guard_t_ guard;
      r = SSL_read(ctx->ssl_handle, buf, n);
    }
    if (r > 0) return r;
    int err = SSL_get_error(ctx->ssl_handle, r);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;  // the peer closed the TLS session
    if (err == SSL_ERROR_WANT_READ) {
      if (now_ms() - t0 >= settings.tls_io_limit_ms) {
        WriteLog(4, fn, "SSL_get_error = %d : timeout.", err);
        WriteLog(1, fn, "Failed SSL_read. timeout");
        return -1;
      }
      WriteLog(4, fn, "SSL_get_error = %d : continue.", err);
      if (!wait_socket(ctx->socket_fd, false, settings.tls_wait_ms)) {
        int e = errno;
        WriteLog(1, fn, "Cannot perform SSL read. Failed select socket. errno = %d , strerror = %s", e, strerror(e));
        WriteLog(1, fn, "Failed SSL_read. SSL_get_error=%d , ERR_get_error=%s", err, openssl_error_text().c_str());
        return r < 0 ? r : -1;
      }
      WriteLog(4, fn, "Retry : SSL read. (start_ssl_connection)");
      if (now_ms() - t0 >= settings.tls_io_limit_ms) {
        WriteLog(1, fn, "Failed SSL_read. timeout");
        return -1;
      }
      continue;
    }
    // Any other failure, an unannounced end of the TCP stream among them,
    // is an error, never a clean close: a cut body must not pass as whole.
    if (err == SSL_ERROR_SYSCALL) {
      int e = errno;
      WriteLog(1, fn, "Failed SSL_read. SSL_ERROR_SYSCALL,strerror=%s", e ? strerror(e) : "unexpected end of stream");
    } else {
      WriteLog(1, fn, "Failed SSL_read. SSL_get_error=%d , ERR_get_error=%s", err, openssl_error_text().c_str());
    }
    return r < 0 ? r : -1;
  }
}

int write_ctx(dl_context_t_ *ctx, const unsigned char *buf, unsigned long len) {
  int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
  if (!ctx->ssl_enabled || ctx->ssl_handle == nullptr) {
    ssize_t r;
    do {
      r = send(ctx->socket_fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
      int e = errno;
      WriteLog(1, "write_ctx", "Failed send socket. errno = %d , strerror = %s", e, strerror(e));
    }
    return static_cast<int>(r);
  }
  const char *fn = "write_ctx";
  const dl_client_settings_t_ settings = download_get_client_settings();
  const long t0 = now_ms();
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r;
    {
      sigpipe_guard_t_ guard;
      r = SSL_write(ctx->ssl_handle, buf, n);
    }
    if (r > 0) return r;
    int err = SSL_get_error(ctx->ssl_handle, r);
    if (err == SSL_ERROR_WANT_WRITE) {
      if (now_ms() - t0 >= settings.tls_io_limit_ms) {
        WriteLog(4, fn, "SSL_get_error = %d : timeout.", err);
        WriteLog(1, fn, "Failed SSL_write. timeout");
        return -1;
      }
      WriteLog(4, fn, "SSL_get_error = %d : continue.", err);
      if (!wait_socket(ctx->socket_fd, true, settings.tls_wait_ms)) {
        int e = errno;
        WriteLog(1, fn, "Cannot perform SSL write. Failed select socket. errno = %d , strerror = %s", e,
                 strerror(e));
        WriteLog(1, fn, "Failed SSL_write. SSL_get_error=%d , ERR_get_error=%s", err, openssl_error_text().c_str());
        return r;
      }
      WriteLog(4, fn, "Retry : SSL write. (start_ssl_connection)");
      if (now_ms() - t0 >= settings.tls_io_limit_ms) {
        WriteLog(1, fn, "Failed SSL_write. timeout");
        return -1;
      }
      continue;
    }
    if (err == SSL_ERROR_SYSCALL) {
      int e = errno;
      WriteLog(1, fn, "Failed SSL_write. SSL_ERROR_SYSCALL,strerror=%s", strerror(e));
    } else {
      WriteLog(1, fn, "Failed SSL_write. SSL_get_error=%d , ERR_get_error=%s", err, openssl_error_text().c_str());
    }
    return r;
  }
}

void close_ssl_connection(dl_context_t_ *ctx) {
  const char *fn = "close_ssl_connection";
  if (ctx->ssl_handle != nullptr) {
    ERR_clear_error();
    sigpipe_guard_t_ guard;
    int r = SSL_shutdown(ctx->ssl_handle);
    if (r < 0) {
      WriteLog(1, fn, "Cannot shutdown SSL connection (1). err=%s", openssl_error_text().c_str());
    } else if (r == 0) {
      int r2 = SSL_shutdown(ctx->ssl_handle);
      if (r2 < 0) {
        int err = SSL_get_error(ctx->ssl_handle, r2);
        if (err == SSL_ERROR_SYSCALL) {
          int e = errno;
          WriteLog(4, fn, "Cannot shutdown SSL connection (2). SSL_ERROR_SYSCALL,strerror=%s", strerror(e));
        } else {
          WriteLog(1, fn, "Cannot shutdown SSL connection (2).. SSL_get_error=%d , ERR_get_error=%s", err,
                   openssl_error_text().c_str());
        }
      }
    }
    SSL_free(ctx->ssl_handle);
    ctx->ssl_handle = nullptr;
  }
  if (ctx->ssl_context != nullptr) {
    SSL_CTX_free(ctx->ssl_context);
    ctx->ssl_context = nullptr;
  }
}

// ---- lines ----------------------------------------------------------------

std::string download_mask_for_trace(const std::string &line) {
  static const char *const kAuthHeaders[] = {"Proxy-Authorization:", "Authorization:"};
  for (const char *h : kAuthHeaders) {
    if (starts_with_nocase(line, h)) {
      // Keep the scheme word ("Basic"), drop the credential.
      size_t pos = strlen(h);
      while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
      size_t end = pos;
      while (end < line.size() && !isspace(static_cast<unsigned char>(line[end]))) ++end;
      std::string out = line.substr(0, strlen(h)) + " ";
      if (end > pos && end < line.size()) out += line.substr(pos, end - pos) + " ";
      out += "****";
      return out;
    }
  }
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  bool in_query = false;
  while (i < line.size()) {
    char c = line[i];
    out += c;
    ++i;
    if (c == '?') in_query = true;
    if (c == ' ' || c == '#') in_query = false;
    if (!in_query || (c != '?' && c != '&')) continue;
    size_t eq = i;
    while (eq < line.size() && line[eq] != '=' && line[eq] != '&' && line[eq] != ' ' && line[eq] != '#') ++eq;
    if (eq >= line.size() || line[eq] != '=') continue;
    std::string name = line.substr(i, eq - i);
    if (!is_secret_query_key(name)) continue;
    size_t vend = eq + 1;
    while (vend < line.size() && line[vend] != '&' && line[vend] != ' ' && line[vend] != '#' && line[vend] != '\r' &&
           line[vend] != '\n')
      ++vend;
    out += name + "=****";
    i = vend;
  }
  return out;
}

int send_requests(dl_context_t_ *ctx, std::vector<std::string> lines) {
  for (const std::string &line : lines) {
    WriteLog(4, "send_requests", "Send HTTP requests = [%s]", download_mask_for_trace(trim(line)).c_str());
    size_t n = strnlen(line.c_str(), line.size());
    if (n == 0) continue;
    int w = write_all(ctx, reinterpret_cast<const unsigned char *>(line.data()), n);
    if (w <= 0) return w < 0 ? w : -1;
  }
  return 0;
}

long read_response_line(dl_context_t_ *ctx, std::string &line) {
  line.clear();
  long count = 0;
  for (;;) {
    unsigned char c;
    int r = read_ctx(ctx, &c, 1);
    if (r < 0) return r;
    if (r == 0) return count;
    ++count;
    if (c != '\0') line += static_cast<char>(c);
    if (c == '\n') return count;
    if (count >= DL_MAX_LINE_LENGTH) {
      WriteLog(1, "read_response_line", "Too long line. length >= %d", DL_MAX_LINE_LENGTH);
      return -1;
    }
  }
}

int read_response_headers(dl_context_t_ *ctx, std::vector<std::string> &headers) {
  size_t read_here = 0;
  for (;;) {
    std::string line;
    long r = read_response_line(ctx, line);
    if (r < 0) return static_cast<int>(r);
    if (r == 0) return 0;
    WriteLog(4, "read_response_headers", "Read header[%d] = [%s]", static_cast<int>(headers.size()),
             download_mask_for_trace(trim(line)).c_str());
    headers.push_back(line);
    if (line == "\r\n" || line == "\n") return 0;
    if (++read_here >= DL_MAX_HEADER_LINES) {
      WriteLog(1, "read_response_headers", "Too many header lines. count >= %d", DL_MAX_HEADER_LINES);
      return -1;
    }
  }
}
