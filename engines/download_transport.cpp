// Transport of the download client: the TLS library's start and finish,
// the process-default settings, connecting (directly or through an HTTP
// proxy, with a CONNECT tunnel for TLS; every address of the name in turn),
// TLS with server verification, timed reads and writes, and the buffered
// line primitives.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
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

#include <atomic>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "common/http_helpers.h"
#include "common/log/trace_log.h"
#include "engines/download_client.h"
#include "engines/download_texts.h"

using namespace dl_text;

// Number of users currently holding the TLS library, shared by download_initialize and the cloud
// client's download_openssl_acquire. It is read and changed only with the mutex below held; going
// from 0 to 1 starts the library, and falling back to 0 frees the lock table.
int download_openssl_proc_count = 0;
// Recursive because the first acquire calls dl_crypto_thread_setup while already holding it, and
// that function locks it again; a plain mutex would deadlock there.
std::recursive_mutex download_openssl_proc_count_mutex;

namespace {

// Tries of a random source port before the system is left to choose.
constexpr int kSourcePortTries = 32;
// A source port range must span more than this many ports.
constexpr long kSourceRangeMinSpan = 30;
constexpr long kPortMax = 65535;
// Bytes asked of the connection per refill of the line buffer.
constexpr size_t kLineRefill = 4096;

// Owned here and guarded by download_openssl_proc_count_mutex. Null means the table does not
// exist, which is what download_lock_table_exists reports.
std::mutex *mutex_buf = nullptr;

// The process-default settings; written and copied under one lock so that
// a client never sees half of a change.
std::mutex g_settings_mutex;
// Touched only under g_settings_mutex; callers get copies, never a reference into it.
dl_client_settings_t_ g_client_settings;

// Borrowed, not owned. It is atomic, so it can be replaced while another thread is loading it,
// without taking the settings lock.
std::atomic<const dl_versionset_source *> g_versionset_source{nullptr};

// The monotonic clock does not jump when the system time is set, so deadlines built on it hold.
// Only differences between two results mean anything.
long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reports the oldest error in this thread's OpenSSL queue and then empties the queue, so later
// entries are dropped and a second call in a row returns "none".
std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "none";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  ERR_clear_error();
  return buf;
}

// The length is tested first, so a text shorter than the prefix is a plain no.
bool starts_with_nocase(const std::string &text, const char *prefix) {
  size_t n = strlen(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// "[::1]" as URLs write an IPv6 literal, without its brackets.
std::string strip_brackets(const std::string &host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Tries IPv4 first, then IPv6; the buffer has the size of the larger address and so fits either.
// Brackets must be stripped beforehand, since inet_pton does not accept them.
bool is_ip_literal(const char *host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// Fits a time span into poll's int argument. A negative value must become 0, because poll takes a
// negative time-out as "wait for ever" and a deadline already passed would then hang.
int clamp_ms(long ms) { return ms > INT_MAX ? INT_MAX : (ms < 0 ? 0 : static_cast<int>(ms)); }

// Waits until the socket is readable (or writable); true when ready.
bool wait_socket(int fd, bool for_write, long timeout_ms) {
  struct pollfd p;
  p.fd = fd;
  p.events = for_write ? POLLOUT : POLLIN;
  p.revents = 0;
  // The deadline is fixed once, so a wait interrupted by signals and restarted does not grow
  // beyond timeout_ms.
  const long deadline = now_ms() + timeout_ms;
  for (;;) {
    int r = poll(&p, 1, clamp_ms(deadline - now_ms()));
    if (r < 0 && errno == EINTR) continue;
    // poll leaves errno alone when it times out; setting it here lets callers log a time-out and a
    // real failure the same way. A socket error or hang-up also makes poll return a positive
    // count, so "ready" only means that the next call on the socket will not block.
    if (r == 0) errno = ETIMEDOUT;
    return r > 0;
  }
}

// Numeric form of an address for trace lines; a family other than IPv4 or IPv6 comes out as "?".
std::string address_text(const dl_address_t_ &a) {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (a.family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&a.addr)->sin_addr, buf, sizeof(buf));
  } else if (a.family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&a.addr)->sin6_addr, buf, sizeof(buf));
  }
  return buf;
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
    // A SIGPIPE pending before the guard began belongs to someone else. Remembering it keeps the
    // destructor from swallowing it.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    // The previous mask goes to old_ and is put back as it was, so a thread that already blocked
    // SIGPIPE still does so afterwards.
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_only, &old_) == 0;
  }
  ~sigpipe_guard_t_() {
    // If the mask was never changed, old_ holds nothing usable and there is nothing to undo.
    if (!blocked_) return;
    if (!was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      struct timespec zero = {0, 0};
      // The zero time-out makes this a poll: it takes a pending SIGPIPE off and ends as soon as
      // none is left. It has to come before the mask is restored, or the signal would be delivered
      // at that moment.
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

// One row of the table that turns an OpenSSL verification code into its symbolic name for the log.
struct verify_name_t_ {
  long code;
  const char *name;
};

// Searched by code, not indexed, so gaps are allowed: 24 has no row and is reported as
// kVerifyUnknown. The array size is written out, so it must change together with the rows.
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
    // Compares only the tail of the name. For "api_key" and "key" it starts at offset 7 - 3 = 4
    // and matches, while "keyword" does not end in a listed word and stays visible.
    if (name.size() >= n && strcasecmp(name.c_str() + name.size() - n, s) == 0) return true;
  }
  return false;
}

// Makes the process's first user of the TLS library start it; the caller
// holds download_openssl_proc_count_mutex.
void openssl_acquire_locked(const char *function) {
  // Later users only raise the count; each must be paired with one release.
  if (download_openssl_proc_count != 0) {
    WriteLog(3, function, kAlreadyInitialized);
    ++download_openssl_proc_count;
    return;
  }
  WriteLog(3, function, kInitializing);
  // The count is set before the set-up steps, all of them under the caller's lock, so no other
  // thread can see a started count with a half-finished set-up.
  download_openssl_proc_count = 1;
  OPENSSL_init_ssl(0, nullptr);
  dl_crypto_thread_setup();
  // The generator seeds itself from the operating system; when it cannot,
  // TLS is refused at connection time rather than run on a weak seed.
  RAND_poll();
  // A missing seed is only logged here; dl_start_ssl_connection tests RAND_status again and is the
  // place that refuses the connection.
  if (RAND_status() != 1) WriteLog(1, function, kNotSeeded);
}

void openssl_release_locked(const char *function) {
  // The count stops at 0. One release too many reaches the clean-up again, which finds no table
  // and returns 0.
  if (download_openssl_proc_count > 0) --download_openssl_proc_count;
  if (download_openssl_proc_count == 0) {
    WriteLog(3, function, kFinalizing);
    dl_crypto_thread_cleanup();
  }
}

// One write of the whole buffer: plain sends may take less than asked.
int write_all(dl_context_t_ *ctx, const unsigned char *buf, unsigned long len) {
  unsigned long done = 0;
  while (done < len) {
    int w = dl_write_ctx(ctx, buf + done, len - done);
    // A failed write ends the loop with its own result, even if earlier parts of the buffer have
    // already gone out, so the caller cannot resume and has to treat the connection as broken.
    if (w <= 0) return w;
    done += static_cast<unsigned long>(w);
  }
  // The total is capped to fit the return type. A zero length returns 0 without writing, which is
  // why dl_send_requests skips empty lines before it calls this.
  return static_cast<int>(done > INT_MAX ? INT_MAX : done);
}

// Codes of the tunnel step, added to DL_CONNECT_TUNNEL_BASE.
enum { kStepOk = 0, kStepSendFail = 1, kStepReadFail = 2, kStepNoHeader = 3, kStepBadStatus = 4 };

// The local end of a socket before its connect. The source settings
// apply to IPv4; an IPv6 target binds the IPv6 any-address and lets the
// system choose the port. 0, or -1 with errno set.
int bind_local(const dl_context_t_ *ctx, int fd, int family) {
  const char *fn = kFnConnect;
  if (family == AF_INET) {
    struct sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    if (ctx->source_ip_v4) {
      local.sin_addr.s_addr = inet_addr(ctx->source_ip_v4->c_str());
      WriteLog(4, fn, kBindIp, fd, ctx->source_ip_v4->c_str());
    } else {
      local.sin_addr.s_addr = htonl(INADDR_ANY);
      WriteLog(4, fn, kBindIpNone, fd);
    }
    int local_port = 0;
    // Both ends of the range are needed; with either one absent the port stays 0 and the system
    // chooses.
    if (ctx->source_port_st && ctx->source_port_ed) {
      int st = static_cast<int>(strtol(ctx->source_port_st->c_str(), nullptr, 10));
      int ed = static_cast<int>(strtol(ctx->source_port_ed->c_str(), nullptr, 10));
      const char *address = ctx->source_ip_v4 ? ctx->source_ip_v4->c_str() : nullptr;
      // Each try draws a port from the range and keeps the first one reported as available. If all
      // 32 tries fail, local_port is still 0, so the bind goes ahead with a port chosen by the
      // system instead of failing the connection.
      for (int i = 0; i < kSourcePortTries; ++i) {
        int candidate = get_random_port(st, ed);
        WriteLog(4, fn, kBindRandom, ctx->source_port_st->c_str(), ctx->source_port_ed->c_str(), candidate);
        if (port_is_available(address, candidate) == 0) {
          local_port = candidate;
          break;
        }
      }
      WriteLog(4, fn, kBindPort, fd, local_port);
    } else {
      WriteLog(4, fn, kBindPortNone, fd);
    }
    local.sin_port = htons(static_cast<uint16_t>(local_port));
    return bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof(local));
  }
  if (family == AF_INET6) {
    struct sockaddr_in6 local;
    memset(&local, 0, sizeof(local));
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_any;
    WriteLog(4, fn, kBindIpNone, fd);
    WriteLog(4, fn, kBindPortNone, fd);
    return bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof(local));
  }
  // Other address families are refused with an errno the caller can log like a failed bind.
  errno = EAFNOSUPPORT;
  return -1;
}

// connect() bounded by timeout_ms: non-blocking, then a wait for the
// outcome; the socket is blocking again afterwards. 0, or -1 with errno.
int connect_within(int fd, const dl_address_t_ &a, long timeout_ms) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  int rc = connect(fd, reinterpret_cast<const struct sockaddr *>(&a.addr), a.addr_len);
  // EINTR is handled like EINPROGRESS: an interrupted connect carries on in the background, and
  // calling it a second time would not give its outcome.
  if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
    // The early returns from here on leave the socket non-blocking. That is acceptable only
    // because connect_one closes it on every failure.
    if (!wait_socket(fd, true, timeout_ms)) return -1;
    int err = 0;
    socklen_t len = sizeof(err);
    // Writable means the attempt has finished, not that it succeeded. SO_ERROR holds the real
    // outcome, which is moved to errno for the caller's log line.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    if (err != 0) {
      errno = err;
      return -1;
    }
    rc = 0;
  }
  if (rc != 0) return -1;
  // Puts the original flags back, so the later recv and send calls block and are bounded by the
  // socket time-outs set in connect_one.
  if (fcntl(fd, F_SETFL, flags) != 0) return -1;
  return 0;
}

// One address: socket, bind, time-outs, connect. The socket, or -1 with
// the DL_CONNECT_* code in *code.
int connect_one(const dl_context_t_ *ctx, const dl_address_t_ &a, const std::string &target_host,
                const std::string &target_port, long timeout_ms, int *code) {
  const char *fn = kFnConnect;
  // SOCK_CLOEXEC keeps the socket from leaking into programs the process may start.
  int fd = socket(a.family, a.socktype | SOCK_CLOEXEC, a.protocol);
  if (fd < 0) {
    // errno is saved at once, here and in the branches below, because the logging and close calls
    // that follow may overwrite it.
    int e = errno;
    WriteLog(1, fn, kSocketFail, e, strerror(e));
    *code = DL_CONNECT_SOCKET_FAIL;
    return -1;
  }
  if (bind_local(ctx, fd, a.family) != 0) {
    int e = errno;
    WriteLog(1, fn, kBindFail, fd, e, strerror(e));
    close(fd);
    *code = DL_CONNECT_BIND_FAIL;
    return -1;
  }
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. A value of
  // 0 means no time-out at all to these socket options.
  const long io_ms = ctx->settings.socket_timeout_ms;
  struct timeval tv;
  tv.tv_sec = io_ms / 1000;
  tv.tv_usec = (io_ms % 1000) * 1000;
  // These limits bound each blocking receive and send after the connection is up; the connect
  // itself is bounded by timeout_ms. A failure here shares the code of a failed bind.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    int e = errno;
    WriteLog(1, fn, kSockoptFail, e, strerror(e));
    close(fd);
    *code = DL_CONNECT_BIND_FAIL;
    return -1;
  }
  if (connect_within(fd, a, timeout_ms) != 0) {
    int e = errno;
    WriteLog(1, fn, kConnectFail, target_host.c_str(), target_port.c_str(), e, strerror(e));
    close(fd);
    *code = DL_CONNECT_CONNECT_FAIL;
    return -1;
  }
  // The open socket now belongs to the caller; every failure path above has already closed it.
  return fd;
}

// A plain receive or a TLS read, with no buffer in between.
int raw_read(dl_context_t_ *ctx, unsigned char *buf, unsigned long len);

// Moves buffered bytes out first; 0 when none are buffered.
int take_buffered(dl_context_t_ *ctx, unsigned char *buf, unsigned long len) {
  // in_pos is the first unread byte of in_buf and never passes its end, so the difference cannot
  // wrap.
  size_t have = ctx->in_buf.size() - ctx->in_pos;
  if (have == 0) return 0;
  size_t n = have < len ? have : static_cast<size_t>(len);
  // Keeps the count within the int return type; whatever is left stays buffered for the next call.
  if (n > INT_MAX) n = INT_MAX;
  memcpy(buf, ctx->in_buf.data() + ctx->in_pos, n);
  ctx->in_pos += n;
  // Resetting both together once the buffer is drained keeps the rule that in_pos is at most
  // in_buf.size().
  if (ctx->in_pos == ctx->in_buf.size()) {
    ctx->in_buf.clear();
    ctx->in_pos = 0;
  }
  return static_cast<int>(n);
}

// Refills the empty line buffer; the read's result.
int refill(dl_context_t_ *ctx) {
  // Overwrites the buffer, so it may be called only when nothing unread is left in it.
  ctx->in_buf.resize(kLineRefill);
  ctx->in_pos = 0;
  int r = raw_read(ctx, ctx->in_buf.data(), kLineRefill);
  // Shrinks the buffer to what really arrived. After an end of stream or an error it is empty, so
  // stale bytes cannot be taken for data.
  ctx->in_buf.resize(r > 0 ? static_cast<size_t>(r) : 0);
  return r;
}

// What differs between the TLS read and write loops.
struct tls_io_texts_t_ {
  const char *fn;
  int want;  // the retried error
  const char *timeout;
  const char *wait_fail;
  const char *error;
  const char *retry;
  const char *syscall;
};

const tls_io_texts_t_ kTlsRead = {kFnRead,    SSL_ERROR_WANT_READ, kReadTimeout, kReadWaitFail,
                                  kReadError, kReadRetry,          kReadSyscall};
const tls_io_texts_t_ kTlsWrite = {kFnWrite,    SSL_ERROR_WANT_WRITE, kWriteTimeout, kWriteWaitFail,
                                   kWriteError, kWriteRetry,          kWriteSyscall};

// One TLS read or write, retried on want-read / want-write within the
// client's limit.
int tls_io(dl_context_t_ *ctx, bool write, unsigned char *buf, int n) {
  const tls_io_texts_t_ &t = write ? kTlsWrite : kTlsRead;
  const dl_client_settings_t_ &settings = ctx->settings;
  // Start of the limit for the whole call; each single wait inside has its own shorter limit,
  // tls_wait_ms.
  const long t0 = now_ms();
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so a leftover entry from an earlier
    // call could make a good result look like a failure.
    ERR_clear_error();
    errno = 0;
    int r;
    {
      sigpipe_guard_t_ guard;
      // Each retry passes the same buffer and length, as SSL_write requires after a "want" result.
      r = write ? SSL_write(ctx->ssl_handle, buf, n) : SSL_read(ctx->ssl_handle, buf, n);
    }
    if (r > 0) return r;
    int err = SSL_get_error(ctx->ssl_handle, r);
    // Only this case returns 0, so a reader can take 0 as a properly announced end of the data.
    if (!write && err == SSL_ERROR_ZERO_RETURN) return 0;  // the peer closed the TLS session
    if (err == t.want) {
      // The limit is tested before and after each wait. With a limit of 60000 and a wait of 10000,
      // a call that has to wait at 59000 and is ready at 65000 ends with a time-out at the second
      // test instead of trying again.
      if (now_ms() - t0 >= settings.tls_io_limit_ms) {
        WriteLog(4, t.fn, kIoTimeoutNote, err);
        WriteLog(1, t.fn, t.timeout);
        return -1;
      }
      WriteLog(4, t.fn, kIoContinue, err);
      // Waiting in the call's own direction is right because only that direction's "want" gets
      // here. A wait that runs out ends the call; it does not start another round.
      if (!wait_socket(ctx->socket_fd, write, settings.tls_wait_ms)) {
        int e = errno;
        WriteLog(1, t.fn, t.wait_fail, e, strerror(e));
        WriteLog(1, t.fn, t.error, err, openssl_error_text().c_str());
        // The result is forced below 0, since 0 would read as an orderly close.
        return r < 0 ? r : -1;
      }
      WriteLog(4, t.fn, t.retry);
      if (now_ms() - t0 >= settings.tls_io_limit_ms) {
        WriteLog(1, t.fn, t.timeout);
        return -1;
      }
      continue;
    }
    // Any other failure, an unannounced end of the TCP stream among them,
    // is an error, never a clean close: a cut body must not pass as whole.
    if (err == SSL_ERROR_SYSCALL) {
      int e = errno;
      WriteLog(1, t.fn, t.syscall, e ? strerror(e) : kUnexpectedEnd);
    } else {
      WriteLog(1, t.fn, t.error, err, openssl_error_text().c_str());
    }
    return r < 0 ? r : -1;
  }
}

int raw_read(dl_context_t_ *ctx, unsigned char *buf, unsigned long len) {
  int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
  // Until the handshake has created a handle, even a context marked for TLS reads the bare socket.
  if (ctx->ssl_enabled && ctx->ssl_handle != nullptr) return tls_io(ctx, false, buf, n);
  ssize_t r;
  do {
    r = recv(ctx->socket_fd, buf, static_cast<size_t>(n), 0);
  } while (r < 0 && errno == EINTR);
  // An expired receive time-out also ends up here as an error, whereas 0, the peer's orderly
  // close, passes through without a log line.
  if (r < 0) {
    int e = errno;
    WriteLog(1, kFnRead, kRecvFail, e, strerror(e));
  }
  return static_cast<int>(r);
}

}  // namespace

// ---- settings -------------------------------------------------------------

void dl_settings_set_proxy(dl_client_settings_t_ &settings, const std::string &host, const std::string &port,
                           const std::string &user, const std::string &password) {
  dl_proxy_settings_t_ &p = settings.proxy;
  p.host = host;
  // Without a host the port is dropped, and further down a password without a user is dropped, so
  // the stored settings never hold half of a pair. The password is the one value not written to
  // the log.
  p.port = host.empty() ? std::string() : port;
  p.user = user;
  p.password = user.empty() ? std::string() : password;
  WriteLog(4, kFnSetProxy, kProxyHost, p.host.c_str());
  WriteLog(4, kFnSetProxy, kProxyPort, p.port.c_str());
  WriteLog(4, kFnSetProxy, kProxyUser, p.user.c_str());
}

// The address is stored as given, while the port range is stored only if it passes all the checks.
// A rejected range leaves both ends empty, which later means that the system chooses the port.
void dl_settings_set_source(dl_client_settings_t_ &settings, const std::string &ip_v4, const std::string &port_range) {
  dl_source_settings_t_ &s = settings.source;
  s.ip_v4 = ip_v4;
  s.port_st.clear();
  s.port_ed.clear();
  if (!port_range.empty()) {
    std::vector<std::string> parts = split_text(port_range.c_str(), "-");
    if (parts.size() == 2) {
      long a = strtol(parts[0].c_str(), nullptr, 10);
      long b = strtol(parts[1].c_str(), nullptr, 10);
      bool in_range = a >= 0 && a <= kPortMax && b >= 0 && b <= kPortMax;
      // The ends may come in either order. "40100-40000" is stored as 40000 and 40100, while
      // "40000-40030" spans exactly 30, which is not more than the minimum, and is dropped.
      long lo = a < b ? a : b;
      long hi = a < b ? b : a;
      if (in_range && a != b && hi - lo > kSourceRangeMinSpan) {
        s.port_st = a < b ? parts[0] : parts[1];
        s.port_ed = a < b ? parts[1] : parts[0];
      }
    }
  }
  WriteLog(4, kFnSetSource, kSourceIp, s.ip_v4.c_str());
  WriteLog(4, kFnSetSource, kSourcePortSt, s.port_st.c_str());
  WriteLog(4, kFnSetSource, kSourcePortEd, s.port_ed.c_str());
}

// Replaces all the settings at once. Contexts already set up keep the copy they were given.
void download_set_client_settings(const dl_client_settings_t_ &settings) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_client_settings = settings;
}

// Returns a copy made under the lock, so the caller can use it at leisure while another thread
// changes the defaults.
dl_client_settings_t_ download_get_client_settings() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  return g_client_settings;
}

long download_set_proxy(std::string host, std::string port, std::string user, std::string password) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  // Changes only the proxy part in place; the other defaults keep their values. The lock is held
  // throughout, so no reader sees a new host with an old port.
  dl_settings_set_proxy(g_client_settings, host, port, user, password);
  return 0;
}

long download_set_source(std::string ip_v4, std::string port_range) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  dl_settings_set_source(g_client_settings, ip_v4, port_range);
  return 0;
}

// The caller keeps ownership and has to keep the object alive for as long as it is set or a call
// through it may still be running. Null switches the source off.
void download_set_versionset_source(const dl_versionset_source *source) { g_versionset_source = source; }

// Read by the information GET (download_requests.cpp).
std::string dl_current_cat_versionset() {
  // Loaded once into a local, so the null test and the call use the same pointer even if it is
  // replaced in between.
  const dl_versionset_source *source = g_versionset_source.load();
  return source ? source->cat_versionset() : std::string();
}

// ---- TLS library ----------------------------------------------------------

long download_initialize() {
  // Each initialize needs one finalize later; the count decides which calls do real work.
  std::lock_guard<std::recursive_mutex> lock(download_openssl_proc_count_mutex);
  openssl_acquire_locked(kFnInitialize);
  return 0;
}

long download_finalize() {
  std::lock_guard<std::recursive_mutex> lock(download_openssl_proc_count_mutex);
  openssl_release_locked(kFnFinalize);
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

// Creates the table only if it is missing, so repeated calls neither leak nor replace it; the
// result is 1 either way.
int dl_crypto_thread_setup() {
  std::lock_guard<std::recursive_mutex> lock(download_openssl_proc_count_mutex);
  if (mutex_buf == nullptr) mutex_buf = new std::mutex[1];
  WriteLog(3, kFnThreadSetup, kThreadSetupDone);
  return 1;
}

int dl_crypto_thread_cleanup() {
  std::lock_guard<std::recursive_mutex> lock(download_openssl_proc_count_mutex);
  // Returns 0 when there was nothing to free, 1 when this call freed the table. Setting the
  // pointer to null afterwards is what makes a repeated call harmless.
  if (mutex_buf == nullptr) return 0;
  delete[] mutex_buf;
  mutex_buf = nullptr;
  WriteLog(3, kFnThreadCleanup, kThreadCleanupDone);
  return 1;
}

bool download_lock_table_exists() {
  std::lock_guard<std::recursive_mutex> lock(download_openssl_proc_count_mutex);
  return mutex_buf != nullptr;
}

// ---- context --------------------------------------------------------------

void dl_init_ctx(dl_context_t_ *ctx, int ssl, const dl_client_settings_t_ &settings) {
  *ctx = dl_context_t_();
  ctx->ssl_enabled = ssl;
  // The context keeps its own copy, so a later change of the process defaults cannot alter a
  // transfer already under way.
  ctx->settings = settings;
  const dl_proxy_settings_t_ &p = settings.proxy;
  // The host alone switches the proxy on, and credentials count only with a proxy: a user stored
  // without a host is ignored.
  if (!p.host.empty()) {
    ctx->proxy_enabled = 1;
    ctx->proxy_host = p.host;
    ctx->proxy_port = p.port;
    if (!p.user.empty()) {
      ctx->proxy_auth_enabled = 1;
      ctx->proxy_user = p.user;
      ctx->proxy_password = p.password;
    }
  }
  const dl_source_settings_t_ &s = settings.source;
  // Empty settings leave these values unset. bind_local tests for presence, not for empty text, so
  // storing an empty string would be taken for a real setting.
  if (!s.ip_v4.empty()) ctx->source_ip_v4 = s.ip_v4;
  if (!s.port_st.empty()) ctx->source_port_st = s.port_st;
  if (!s.port_ed.empty()) ctx->source_port_ed = s.port_ed;
}

// ---- connecting -----------------------------------------------------------

int dl_resolve_system(const std::string &host, const std::string &port, std::vector<dl_address_t_> &out) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  // Asks for IPv4 and IPv6 alike; the order in which the resolver returns them is the order in
  // which dl_connect_server tries them.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  struct addrinfo *res = nullptr;
  int gai = getaddrinfo(strip_brackets(host).c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return gai;
  for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    // An address that would not fit the storage is skipped so that the copy below cannot run past
    // it.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    dl_address_t_ a;
    a.family = ai->ai_family;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.addr_len = ai->ai_addrlen;
    out.push_back(a);
  }
  freeaddrinfo(res);
  // If every result was skipped, the name counts as unknown. A return of 0 therefore means at
  // least one address in out.
  return out.empty() ? EAI_NONAME : 0;
}

// The tunnel through the proxy: CONNECT, then the proxy's header block.
int dl_ready_proxy_by_connect(dl_context_t_ *ctx, const std::string &host, const std::string &port) {
  const char *fn = kFnTunnel;
  WriteLog(3, fn, kTunnelSend);
  std::string p = get_port_number(port);
  std::vector<std::string> lines;
  lines.push_back(kConnect + host + ":" + p + kHttp10End);
  lines.push_back(kHostHeader + host + ":" + p + kCrLf);
  lines.push_back(kProxyConnectionClose);
  // The credentials go to the proxy in this step only, ahead of the TLS session with the server.
  if (ctx->proxy_auth_enabled) {
    WriteLog(3, fn, kProxyAuthorized);
    lines.push_back(kProxyAuthBasic + get_basic_auth(ctx->proxy_user.value_or(""), ctx->proxy_password.value_or("")) +
                    kCrLf);
  }
  lines.push_back(kCrLf);

  // A plain context on the same socket: its buffer ends with this step.
  dl_context_t_ plain;
  // Shares the socket number only; ctx remains the one whose socket the caller closes if this step
  // fails.
  plain.socket_fd = ctx->socket_fd;
  plain.settings = ctx->settings;
  if (dl_send_requests(&plain, lines) != 0) {
    WriteLog(1, fn, kTunnelSendFail);
    return kStepSendFail;
  }
  std::vector<std::string> headers;
  if (dl_read_response_headers(&plain, headers) != 0) {
    WriteLog(1, fn, kTunnelReadFail);
    return kStepReadFail;
  }
  for (size_t i = 0; i < headers.size(); ++i) {
    WriteLog(3, fn, kTunnelHeaderLine, static_cast<int>(i), trim(headers[i]).c_str());
  }
  // Reached when the proxy closes the connection without sending anything: the header reader
  // treats an end of stream as success and returns an empty list.
  if (headers.empty()) {
    WriteLog(1, fn, kTunnelNoHeader);
    return kStepNoHeader;
  }
  int status = get_http_status(headers[0]);
  if (status < DL_HTTP_STATUS_MIN || status > DL_HTTP_STATUS_MAX) {
    WriteLog(1, fn, kTunnelBadStatus, status);
    return kStepBadStatus;
  }
  // The server speaks only after the client's hello: bytes already here
  // would be lost to TLS, so the tunnel is unusable.
  if (plain.in_pos < plain.in_buf.size()) {
    WriteLog(1, fn, kTunnelExtraBytes, static_cast<int>(plain.in_buf.size() - plain.in_pos));
    return kStepReadFail;
  }
  WriteLog(3, fn, kTunnelEstablished);
  return kStepOk;
}

// Leaves an open socket in ctx, with the tunnel ready where one is needed. It does not start TLS;
// dl_start_ssl_connection does that on the connected socket.
int dl_connect_server(dl_context_t_ *ctx, const std::string &host, const std::string &port, bool quiet) {
  const char *fn = kFnConnect;
  const int level = quiet ? 4 : 3;
  std::string target_host = host;
  std::string target_port = port;
  // With a proxy the socket goes to the proxy's address, and the real host and port are used only
  // for the CONNECT request below.
  if (ctx->proxy_enabled) {
    target_host = ctx->proxy_host.value_or("");
    target_port = ctx->proxy_port.value_or("");
    WriteLog(level, fn, kTryConnectProxy, target_host.c_str(), target_port.c_str());
  } else {
    WriteLog(level, fn, kTryConnect, target_host.c_str(), target_port.c_str());
  }

  std::vector<dl_address_t_> addresses;
  // A resolver in the settings takes the place of the system lookup; an empty result from it
  // counts as an unknown name.
  const dl_resolver_t_ &resolver = ctx->settings.resolver;
  int gai =
      resolver ? resolver(target_host, target_port, addresses) : dl_resolve_system(target_host, target_port, addresses);
  if (gai == 0 && addresses.empty()) gai = EAI_NONAME;
  if (gai != 0) {
    WriteLog(1, fn, kResolveFail, target_host.c_str(), target_port.c_str(), gai, gai_strerror(gai));
    return DL_CONNECT_RESOLVE_FAIL;
  }

  // A dual-stack name may refuse on its first address and answer on the
  // next: each gets the connect time-out, all of them together the
  // connect limit.
  const long deadline = now_ms() + ctx->settings.connect_limit_ms;
  const int count = static_cast<int>(addresses.size());
  int code = DL_CONNECT_CONNECT_FAIL;
  int fd = -1;
  for (int i = 0; i < count && fd < 0; ++i) {
    // Recomputed for each address. With a socket time-out of 10000, a limit of 25000 and three
    // addresses that do not answer, the tries get 10000, 10000 and about 5000.
    long remaining = deadline - now_ms();
    if (remaining <= 0) {
      WriteLog(1, fn, kConnectLimitReached, target_host.c_str(), target_port.c_str(), i + 1, count);
      code = DL_CONNECT_CONNECT_FAIL;
      break;
    }
    long per_address = ctx->settings.socket_timeout_ms < remaining ? ctx->settings.socket_timeout_ms : remaining;
    WriteLog(4, fn, kTryAddress, address_text(addresses[i]).c_str(), i + 1, count);
    // code is overwritten by every failed try, so the caller learns the reason of the last one.
    fd = connect_one(ctx, addresses[i], target_host, target_port, per_address, &code);
  }
  if (fd < 0) return code;
  ctx->socket_fd = fd;

  // Only TLS needs the tunnel; plain HTTP through a proxy uses the connection to the proxy as it
  // is.
  if (ctx->ssl_enabled && ctx->proxy_enabled) {
    int t = dl_ready_proxy_by_connect(ctx, host, port);
    if (t != kStepOk) {
      close(fd);
      // Clearing the number after close matters: the system may reuse it, and a second close would
      // hit some other file.
      ctx->socket_fd = -1;
      // The step code is added to the base, so the caller can tell a failed send, a failed read, a
      // missing header and a bad status apart.
      return DL_CONNECT_TUNNEL_BASE + t;
    }
  }
  return DL_CONNECT_OK;
}

// ---- TLS ------------------------------------------------------------------

const char *download_verify_result_name(long code) {
  for (const verify_name_t_ &row : kVerifyNames) {
    if (row.code == code) return row.name;
  }
  return kVerifyUnknown;
}

// Expects ctx->socket_fd to be connected. On success the handle and context stay in ctx until
// dl_close_ssl_connection; on failure both are freed, and the socket is left open for the caller
// to close.
int dl_start_ssl_connection(dl_context_t_ *ctx, const char *host) {
  const char *fn = kFnStartTls;
  const dl_client_settings_t_ &settings = ctx->settings;
  // Common exit for failures: frees whatever exists so far and sets both pointers to null, so that
  // raw_read, dl_write_ctx and the close function do not use freed objects.
  auto fail = [ctx](int code) {
    if (ctx->ssl_handle) SSL_free(ctx->ssl_handle);
    if (ctx->ssl_context) SSL_CTX_free(ctx->ssl_context);
    ctx->ssl_handle = nullptr;
    ctx->ssl_context = nullptr;
    return code;
  };

  if (RAND_status() != 1) {
    WriteLog(1, fn, kCtxFail, kNotSeededShort);
    return DL_TLS_CTX_FAIL;
  }
  ctx->ssl_context = SSL_CTX_new(TLS_client_method());
  if (ctx->ssl_context == nullptr) {
    WriteLog(1, fn, kCtxFail, openssl_error_text().c_str());
    return fail(DL_TLS_CTX_FAIL);
  }
  SSL_CTX_set_options(ctx->ssl_context, SSL_OP_NO_SSLv3);
  // Older protocol versions are not negotiated at all.
  SSL_CTX_set_min_proto_version(ctx->ssl_context, TLS1_2_VERSION);
  // With quiet shutdown, SSL_shutdown sends no closing alert, so ending a session does not wait
  // for the peer.
  SSL_CTX_set_quiet_shutdown(ctx->ssl_context, 1);
  // With auto-retry on, a read could keep blocking inside OpenSSL after a record that carries no
  // application data. Off, it returns to tls_io, which checks its time limit.
  SSL_CTX_clear_mode(ctx->ssl_context, SSL_MODE_AUTO_RETRY);
  // The standard trust settings (SSL_CERT_FILE / SSL_CERT_DIR or the
  // system store) decide which roots are trusted.
  SSL_CTX_set_default_verify_paths(ctx->ssl_context);

  ctx->ssl_handle = SSL_new(ctx->ssl_context);
  if (ctx->ssl_handle == nullptr) {
    WriteLog(1, fn, kSslFail, openssl_error_text().c_str());
    return fail(DL_TLS_SSL_FAIL);
  }
  // Kept in a local string because name points into it until the function ends.
  const std::string host_name = strip_brackets(host ? host : "");
  const char *name = host_name.c_str();
  // Server name indication carries host names only, never address literals.
  if (!is_ip_literal(name)) SSL_set_tlsext_host_name(ctx->ssl_handle, name);
  // An address literal is matched against the certificate's addresses.
  if (SSL_set1_host(ctx->ssl_handle, name) != 1) {
    WriteLog(1, fn, kSslFail, openssl_error_text().c_str());
    return fail(DL_TLS_SSL_FAIL);
  }
  // The descriptor stays the property of ctx: freeing the handle does not close it.
  if (SSL_set_fd(ctx->ssl_handle, ctx->socket_fd) != 1) {
    WriteLog(1, fn, kSslFdFail, openssl_error_text().c_str());
    return fail(DL_TLS_FD_FAIL);
  }

  // The handshake follows the same pattern as tls_io, with a total limit tested before and after
  // each wait, but it accepts both "want" results because a handshake both sends and receives.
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
      WriteLog(1, fn, kHandshakeSyscall, strerror(e));
      return fail(DL_TLS_HANDSHAKE_FAIL);
    }
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      WriteLog(1, fn, kHandshakeError, err, openssl_error_text().c_str());
      return fail(DL_TLS_HANDSHAKE_FAIL);
    }
    if (now_ms() - t0 >= settings.handshake_limit_ms) {
      WriteLog(4, fn, kHandshakeTimeoutNote, err);
      WriteLog(1, fn, kHandshakeTimeout);
      return fail(DL_TLS_HANDSHAKE_TIMEOUT);
    }
    WriteLog(4, fn, kHandshakeContinue, err);
    // Here the direction follows the error OpenSSL reported, since it can change from one round to
    // the next.
    if (!wait_socket(ctx->socket_fd, err == SSL_ERROR_WANT_WRITE, settings.tls_wait_ms)) {
      int e = errno;
      WriteLog(1, fn, kHandshakeWaitFail, e, strerror(e));
      return fail(DL_TLS_HANDSHAKE_FAIL);
    }
    WriteLog(3, fn, kHandshakeRetry);
    if (now_ms() - t0 >= settings.handshake_limit_ms) {
      WriteLog(1, fn, kHandshakeTimeout);
      return fail(DL_TLS_HANDSHAKE_TIMEOUT);
    }
  }

  if (settings.tls_verify == DL_TLS_VERIFY_UNLESS_SWITCHED_OFF) {
    const char *env = getenv(kVerifySwitchVariable);
    // Only the exact value "0" skips the check; an unset variable, an empty one or "00" leaves it
    // on. In every other tls_verify mode the variable is not read at all.
    if (env != nullptr && strcmp(env, "0") == 0) {
      WriteLog(2, fn, kVerifyOff, name);
      WriteLog(3, fn, kTlsStarted);
      return DL_TLS_OK;
    }
  }
  WriteLog(3, fn, kVerifying);
  // A handshake without a server certificate leaves nothing verified.
  X509 *peer = SSL_get1_peer_certificate(ctx->ssl_handle);
  // OpenSSL reports X509_V_OK when the peer sent no certificate, so that case is given an error
  // code of its own. The result also covers the host name set before the handshake.
  long vr = peer ? SSL_get_verify_result(ctx->ssl_handle) : X509_V_ERR_APPLICATION_VERIFICATION;
  // The certificate was obtained with its own reference, which has to be given back.
  if (peer) X509_free(peer);
  if (vr == X509_V_OK) {
    WriteLog(4, kFnVerify, kVerifyOk);
    WriteLog(3, fn, kTlsStarted);
    return DL_TLS_OK;
  }
  WriteLog(1, kFnVerify, kVerifyResult, static_cast<int>(vr), download_verify_result_name(vr));
  WriteLog(1, fn, kVerifyFail);
  // The session was set up but is thrown away; the caller sees the same code as for a failed
  // handshake, and the log holds the precise reason.
  return fail(DL_TLS_HANDSHAKE_FAIL);
}

int dl_read_ctx(dl_context_t_ *ctx, unsigned char *buf, unsigned long len) {
  // Answered before any read, because 0 otherwise stands for the end of the stream.
  if (len == 0) return 0;
  // Reading header lines may have pulled the start of the body into the buffer, so those bytes
  // must go out before the connection is read again. The two sources are not mixed in one call, so
  // a result shorter than len is normal.
  int n = take_buffered(ctx, buf, len);
  if (n > 0) return n;
  return raw_read(ctx, buf, len);
}

int dl_write_ctx(dl_context_t_ *ctx, const unsigned char *buf, unsigned long len) {
  int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
  if (ctx->ssl_enabled && ctx->ssl_handle != nullptr) {
    // tls_io takes one buffer type for both directions; on the write path the bytes are only read,
    // so dropping const is harmless.
    return tls_io(ctx, true, const_cast<unsigned char *>(buf), n);
  }
  ssize_t r;
  do {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error for this one call, so the plain path
    // needs no signal guard. The result may be less than len; write_all loops over the rest.
    r = send(ctx->socket_fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) {
    int e = errno;
    WriteLog(1, kFnWrite, kSendFail, e, strerror(e));
  }
  return static_cast<int>(r);
}

// Ends the TLS layer only: the socket stays open and remains the caller's to close. Both pointers
// are set to null, so a second call does nothing.
void dl_close_ssl_connection(dl_context_t_ *ctx) {
  const char *fn = kFnCloseTls;
  if (ctx->ssl_handle != nullptr) {
    ERR_clear_error();
    // Lives until the end of this block, so it covers both shutdown calls and the freeing of the
    // handle.
    sigpipe_guard_t_ guard;
    int r = SSL_shutdown(ctx->ssl_handle);
    if (r < 0) {
      WriteLog(1, fn, kShutdown1, openssl_error_text().c_str());
    } else if (r == 0) {
      int r2 = SSL_shutdown(ctx->ssl_handle);
      if (r2 < 0) {
        int err = SSL_get_error(ctx->ssl_handle, r2);
        if (err == SSL_ERROR_SYSCALL) {
          int e = errno;
          WriteLog(4, fn, kShutdown2Syscall, strerror(e));
        } else {
          WriteLog(1, fn, kShutdown2Error, err, openssl_error_text().c_str());
        }
      }
    }
    SSL_free(ctx->ssl_handle);
    ctx->ssl_handle = nullptr;
  }
  // Tested separately from the handle, so a context without a handle is freed too.
  if (ctx->ssl_context != nullptr) {
    SSL_CTX_free(ctx->ssl_context);
    ctx->ssl_context = nullptr;
  }
}

// ---- lines ----------------------------------------------------------------

std::string download_mask_for_trace(const std::string &line) {
  // Both header names are compared from the start of the line, in any letter case.
  static const char *const kAuthHeaders[] = {"Proxy-Authorization:", "Authorization:"};
  for (const char *h : kAuthHeaders) {
    if (starts_with_nocase(line, h)) {
      // Keep the scheme word ("Basic"), drop the credential.
      size_t pos = strlen(h);
      while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
      size_t end = pos;
      while (end < line.size() && !isspace(static_cast<unsigned char>(line[end]))) ++end;
      std::string out = line.substr(0, strlen(h)) + " ";
      // The first word is kept only if something follows it: "Authorization: Basic abc" becomes
      // "Authorization: Basic ****". A lone word may itself be the credential, so "Authorization:
      // abc" becomes "Authorization: ****".
      if (end > pos && end < line.size()) out += line.substr(pos, end - pos) + " ";
      out += "****";
      return out;
    }
  }
  // Other lines are copied character by character with secret query values replaced: "GET
  // /a?id=5&token=xyz HTTP/1.0" becomes "GET /a?id=5&token=**** HTTP/1.0".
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
    // A key can start only right after "?" or "&" inside a query; elsewhere the character has
    // simply been copied.
    if (!in_query || (c != '?' && c != '&')) continue;
    size_t eq = i;
    while (eq < line.size() && line[eq] != '=' && line[eq] != '&' && line[eq] != ' ' && line[eq] != '#') ++eq;
    // A key without "=" has no value to hide and is copied by the following rounds.
    if (eq >= line.size() || line[eq] != '=') continue;
    std::string name = line.substr(i, eq - i);
    if (!is_secret_query_key(name)) continue;
    size_t vend = eq + 1;
    while (vend < line.size() && line[vend] != '&' && line[vend] != ' ' && line[vend] != '#' && line[vend] != '\r' &&
           line[vend] != '\n')
      ++vend;
    out += name + "=****";
    // Continues at the character that ended the value. If that is "&", the next round copies it
    // and examines the key after it.
    i = vend;
  }
  return out;
}

int dl_send_requests(dl_context_t_ *ctx, const std::vector<std::string> &lines) {
  for (const std::string &line : lines) {
    // Masking and trimming affect only the trace; the line itself is sent as it stands.
    WriteLog(4, kFnSend, kSendLine, download_mask_for_trace(trim(line)).c_str());
    // Sends up to the first zero byte, if there is one. A line with nothing before it is skipped,
    // as write_all would return 0 for it and look like a failure.
    size_t n = strnlen(line.c_str(), line.size());
    if (n == 0) continue;
    int w = write_all(ctx, reinterpret_cast<const unsigned char *>(line.data()), n);
    // Turns a result of 0 into -1, so 0 from this function always means that every line was sent.
    if (w <= 0) return w < 0 ? w : -1;
  }
  return 0;
}

// Returns the number of bytes consumed, line feed included, so "OK" with CR LF gives 4 and the
// line keeps its ending. 0 means the stream ended before any byte, below 0 an error. A limit of 0
// means no limit.
long dl_read_response_line(dl_context_t_ *ctx, std::string &line, unsigned long limit) {
  line.clear();
  long count = 0;
  for (;;) {
    if (ctx->in_pos >= ctx->in_buf.size()) {
      int r = refill(ctx);
      if (r < 0) return r;
      // The stream ended inside a line: what has been collected is handed over as a last line
      // without a line feed.
      if (r == 0) return count;
    }
    // Cut the line from the buffer up to its line feed, the limit or the
    // longest line, whichever comes first.
    const unsigned char *begin = ctx->in_buf.data() + ctx->in_pos;
    size_t avail = ctx->in_buf.size() - ctx->in_pos;
    size_t room = static_cast<size_t>(DL_MAX_LINE_LENGTH - count);
    // count is still below the limit here, as reaching it returns further down, so the subtraction
    // cannot wrap. With a limit of 10 and 4 bytes already taken, room is 6.
    if (limit > 0 && limit - static_cast<unsigned long>(count) < room) {
      room = static_cast<size_t>(limit - static_cast<unsigned long>(count));
    }
    size_t take = avail < room ? avail : room;
    const void *lf = memchr(begin, '\n', take);
    if (lf != nullptr) take = static_cast<size_t>(static_cast<const unsigned char *>(lf) - begin) + 1;
    for (size_t i = 0; i < take; ++i) {
      // Zero bytes are left out of the text but still counted as consumed, so the result can be
      // larger than line.size().
      if (begin[i] != '\0') line += static_cast<char>(begin[i]);
    }
    ctx->in_pos += take;
    count += static_cast<long>(take);
    // Tested before the length checks, so a line whose line feed is exactly the last byte allowed
    // is still accepted.
    if (lf != nullptr) return count;
    // Stopping at the limit is not an error: the rest of the line stays buffered for the next
    // read.
    if (limit > 0 && static_cast<unsigned long>(count) >= limit) return count;
    if (count >= DL_MAX_LINE_LENGTH) {
      WriteLog(1, kFnReadLine, kLineTooLong, DL_MAX_LINE_LENGTH);
      return -1;
    }
  }
}

int dl_read_response_headers(dl_context_t_ *ctx, std::vector<std::string> &headers) {
  // Counts the lines of this call only, so a vector that already holds earlier lines does not use
  // up the allowance.
  size_t read_here = 0;
  for (;;) {
    std::string line;
    long r = dl_read_response_line(ctx, line);
    if (r < 0) return static_cast<int>(r);
    // An end of stream also counts as success, so the caller has to look at headers to tell an
    // empty or cut block from a complete one.
    if (r == 0) return 0;
    WriteLog(4, kFnReadHeaders, kHeaderLine, static_cast<int>(headers.size()),
             download_mask_for_trace(trim(line)).c_str());
    // Appended before the test for the blank line, so a complete block ends with that blank line
    // as its last element.
    headers.push_back(line);
    if (line == "\r\n" || line == "\n") return 0;
    // The blank line returns before this test, so a block may hold at most DL_MAX_HEADER_LINES - 1
    // lines ahead of it. This keeps a peer that never ends its headers from filling memory.
    if (++read_here >= DL_MAX_HEADER_LINES) {
      WriteLog(1, kFnReadHeaders, kTooManyHeaders, DL_MAX_HEADER_LINES);
      return -1;
    }
  }
}
