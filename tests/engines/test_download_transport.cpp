// Transport of the download client against real peers on loopback: TLS
// servers with throw-away certificates, tinyproxy, and raw sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engines/download_client.h"
#include "support/log_capture.h"
#include "support/stand_in_download_server.h"
#include "support/test_certs.h"
#include "support/tinyproxy.h"
#include "support/wait.h"

using kvt1test::Fault;
using kvt1test::StandInDownloadServer;

namespace {

// Short limits so failure paths end in well under a second.
void use_short_timeouts() {
  // Starts from a fresh settings object, not from the current ones, so a limit that an earlier
  // test changed, such as a handshake limit of zero, is not carried over.
  dl_client_settings_t_ s;
  s.socket_timeout_ms = 400;
  s.tls_io_limit_ms = 400;
  s.tls_wait_ms = 200;
  s.handshake_limit_ms = 2000;
  download_set_client_settings(s);
}

// A real proxy (a separate process that drops privileges at start) can be
// slow on a loaded machine: paths through it get room, their failures are
// answers, not time-outs.
void use_proxy_timeouts() {
  // Call this from the test body: SetUp has installed the short limits by then and this replaces
  // them. The next test's SetUp puts the short ones back.
  dl_client_settings_t_ s;
  s.socket_timeout_ms = 10000;
  s.tls_io_limit_ms = 10000;
  s.tls_wait_ms = 5000;
  s.handshake_limit_ms = 20000;
  download_set_client_settings(s);
}

// Fixture for tests that open real connections. Proxy, source and limits are process-wide and are
// read by dl_init_ctx, so a test must change them first and initialise its context afterwards; a
// context that is already initialised has to be initialised again to see a change.
class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // OpenSSL takes its default CA file from this variable. It is set before the library is
    // started, so certificates issued by the test CA can be verified without touching the
    // machine's own store.
    setenv("SSL_CERT_FILE", kvt1test::SharedTestCerts().ca_cert.c_str(), 1);
    download_initialize();
  }
  static void TearDownTestSuite() { download_finalize(); }
  void SetUp() override {
    // Puts every process-wide setting back to a known state, so that no test depends on what ran
    // before it.
    use_short_timeouts();
    download_set_proxy("", "", "", "");
    download_set_source("", "");
    // Unset means that certificates are checked. A value inherited from the calling shell would
    // otherwise change the results of the certificate tests.
    unsetenv("KVT1_TLS_VERIFYCERT_ENABLE");
  }
  // A test may end with verification switched off; clearing the variable here also covers suites
  // that do not use this fixture.
  void TearDown() override { unsetenv("KVT1_TLS_VERIFYCERT_ENABLE"); }

  // Connects and starts TLS to a server holding the given certificate.
  int tls_result(const kvt1test::CertPair &pair, const std::string &host = "127.0.0.1") {
    // Each call runs its own server, which lives until the return, so certificates can be tried
    // one after another. The result is the handshake's return value, or -100 when not even the TCP
    // connect worked.
    StandInDownloadServer server;
    StandInDownloadServer::Options o;
    o.tls = true;
    o.cert_file = pair.cert;
    o.key_file = pair.key;
    std::string error;
    EXPECT_TRUE(server.Start(o, &error)) << error;
    dl_context_t_ ctx;
    // The second argument becomes ctx.ssl_enabled. The connect still only opens the TCP socket;
    // TLS is started by a separate call below.
    dl_init_ctx(&ctx, 1, download_get_client_settings());
    int rc = dl_connect_server(&ctx, host, server.port_text(), false);
    EXPECT_EQ(rc, 0);
    // The ASSERT macros return without a value and cannot be used in a function returning int, so
    // a failed connect has to leave by hand.
    if (rc != 0) return -100;
    rc = dl_start_ssl_connection(&ctx, host.c_str());
    // Only a successful start needs the close. After a failed one the handle must already be null,
    // which the next check confirms for both paths.
    if (rc == 0) dl_close_ssl_connection(&ctx);
    EXPECT_EQ(ctx.ssl_handle, nullptr);
    // Closing TLS leaves the descriptor open; it belongs to the caller and goes last, since the
    // TLS shutdown may still write to it.
    close(ctx.socket_fd);
    return rc;
  }
};

// Counted relative to whatever other suites hold, so the case stands alone
// in any order; the release of the lock table shows when nobody else holds.
TEST(TlsLibraryCount, StartedOnceFinishedByTheLastUser) {
  // With base 0 the count runs 1, 2, 1 over the next calls, then 2 with the cloud client, 1, and
  // back to 0. With a base of 2 every value is two higher and the lock table stays to the end.
  const int base = download_openssl_proc_count;
  EXPECT_EQ(download_initialize(), 0);
  EXPECT_EQ(download_initialize(), 0);
  EXPECT_EQ(download_finalize(), 0);
  EXPECT_EQ(download_openssl_proc_count, base + 1);
  EXPECT_TRUE(download_lock_table_exists());
  // The cloud client counts among the same users.
  CloudMatching::init_connection();
  EXPECT_EQ(download_openssl_proc_count, base + 2);
  EXPECT_EQ(download_finalize(), 0);
  EXPECT_TRUE(download_lock_table_exists());
  CloudMatching::fini_connection();
  EXPECT_EQ(download_openssl_proc_count, base);
  EXPECT_EQ(download_lock_table_exists(), base > 0);
  if (base == 0) {
    // Checked only when nobody else holds the library: the table is already gone, and a cleanup
    // with nothing to release still returns 0.
    EXPECT_EQ(dl_crypto_thread_cleanup(), 0);
  }
  // The first user starts the library again.
  EXPECT_EQ(download_initialize(), 0);
  EXPECT_TRUE(download_lock_table_exists());
  EXPECT_EQ(download_finalize(), 0);
  EXPECT_EQ(download_openssl_proc_count, base);
}

TEST(ProcessSettings, ProxySettingsReachTheContext) {
  dl_context_t_ ctx;
  // The arguments are host, port, user and password. They reach a context only through the
  // dl_init_ctx call that follows.
  download_set_proxy("proxy.local", "", "u", "p");
  dl_init_ctx(&ctx, 0, download_get_client_settings());
  EXPECT_EQ(ctx.proxy_enabled, 1);
  // The fallback "x" tells an absent port from an empty one: only a port that is present and empty
  // compares equal to "".
  EXPECT_EQ(ctx.proxy_port.value_or("x"), "");  // an empty port stays empty
  EXPECT_EQ(ctx.proxy_auth_enabled, 1);
  EXPECT_EQ(ctx.proxy_password.value_or(""), "p");

  download_set_proxy("", "3128", "u", "p");  // no host: no proxy at all
  // The same context is initialised again on purpose: the host, user and password of the first
  // round must be gone, not merely left unused.
  dl_init_ctx(&ctx, 0, download_get_client_settings());
  EXPECT_EQ(ctx.proxy_enabled, 0);
  EXPECT_EQ(ctx.proxy_auth_enabled, 0);
  EXPECT_FALSE(ctx.proxy_host.has_value());

  download_set_proxy("proxy.local", "3128", "", "secret");  // no user: no password, no auth
  dl_init_ctx(&ctx, 1, download_get_client_settings());
  EXPECT_EQ(ctx.ssl_enabled, 1);
  EXPECT_EQ(ctx.proxy_port.value_or(""), "3128");
  EXPECT_EQ(ctx.proxy_auth_enabled, 0);
  EXPECT_FALSE(ctx.proxy_password.has_value());
  // These tests have no fixture to reset the process-wide proxy, so they do it themselves; a
  // leftover host would send later connections to a proxy.
  download_set_proxy("", "", "", "");
}

TEST(ProcessSettings, SourcePortRanges) {
  // The rows trace the rule. Empty pieces between hyphens are skipped, so "1000--2000" still gives
  // 1000 and 2000; exactly two pieces must remain; reversed bounds are swapped; and the bounds
  // must differ by more than 30, so 1000-1031 is taken and 1000-1030 is not. A bound of 70000 is
  // above the highest port and drops the range.
  struct Case {
    const char *range;
    const char *st;  // nullptr: none
    const char *ed;
  } cases[] = {
      {"1000-1030", nullptr, nullptr},  // bounds differ by 30 only
      {"1000-1031", "1000", "1031"},   {"2000-1000", "1000", "2000"},        {"3000-2000", "2000", "3000"},
      {"1000", nullptr, nullptr},      {"1000-2000-3000", nullptr, nullptr}, {"1000-70000", nullptr, nullptr},
      {"5-5", nullptr, nullptr},       {"-1000-2000", "1000", "2000"},       {"1000--2000", "1000", "2000"},
      {"", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.range);
    download_set_source("127.0.0.1", c.range);
    dl_context_t_ ctx;
    dl_init_ctx(&ctx, 0, download_get_client_settings());
    // A range that is turned down does not take the source address with it: the address is
    // expected for every row, also for the empty range.
    EXPECT_EQ(ctx.source_ip_v4.value_or(""), "127.0.0.1");
    EXPECT_EQ(ctx.source_port_st.has_value(), c.st != nullptr);
    EXPECT_EQ(ctx.source_port_ed.has_value(), c.ed != nullptr);
    if (c.st) {
      EXPECT_EQ(*ctx.source_port_st, c.st);
    }
    if (c.ed) {
      EXPECT_EQ(*ctx.source_port_ed, c.ed);
    }
  }
  download_set_source("", "");
  dl_context_t_ ctx;
  dl_init_ctx(&ctx, 0, download_get_client_settings());
  EXPECT_FALSE(ctx.source_ip_v4.has_value());
}

TEST(TraceMasking, CredentialsNeverShow) {
  // In the proxy header the name matches in either case, the scheme word stays and a trailing CR
  // LF is dropped. In a request line the values of dlkey, apikey and token are masked up to the
  // next "&", "#" or blank. Other parameters, such as signature, and other headers, such as Host,
  // pass unchanged even if they contain "dlkey=".
  struct Case {
    const char *line;
    const char *masked;
  } cases[] = {
      {"Proxy-Authorization: Basic dXNlcjpwYXNz", "Proxy-Authorization: Basic ****"},
      {"proxy-authorization: Basic dXNlcjpwYXNz\r\n", "proxy-authorization: Basic ****"},
      {"Proxy-Authorization: dXNlcjpwYXNz", "Proxy-Authorization: ****"},
      {"GET /x/get.cgi?reqid=70&dlkey=SECRET&kvtver=1 HTTP/1.0",
       "GET /x/get.cgi?reqid=70&dlkey=****&kvtver=1 HTTP/1.0"},
      {"GET /p?dlkey=SECRET HTTP/1.0", "GET /p?dlkey=**** HTTP/1.0"},
      {"GET http://h/p?a=1&APIKEY=s&token=t#f", "GET http://h/p?a=1&APIKEY=****&token=****#f"},
      {"GET /p?kvtver=1&signature=abc HTTP/1.0", "GET /p?kvtver=1&signature=abc HTTP/1.0"},
      {"Host: dlkey=x", "Host: dlkey=x"},
  };
  for (const Case &c : cases) EXPECT_EQ(download_mask_for_trace(c.line), c.masked) << c.line;
}

TEST(VerifyNames, TableAndUnknown) {
  EXPECT_STREQ(download_verify_result_name(18), "X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT");
  EXPECT_STREQ(download_verify_result_name(10), "X509_V_ERR_CERT_HAS_EXPIRED");
  EXPECT_STREQ(download_verify_result_name(79), "X509_V_ERR_INVALID_CA");
  EXPECT_STREQ(download_verify_result_name(24), "UNKNOWN");
  // Zero is OpenSSL's code for a good result. It has no entry in the table, so asking for its name
  // gives the same answer as an unknown code.
  EXPECT_STREQ(download_verify_result_name(0), "UNKNOWN");
}

// Line primitives over a socket pair: one end is the context's socket.
class LineReader : public ::testing::Test {
 protected:
  // The context gets a ready-connected socket in place of dl_connect_server, with TLS off, so the
  // read and send functions run on plain bytes that the test controls.
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    dl_init_ctx(&ctx_, 0, download_get_client_settings());
    ctx_.socket_fd = fds_[0];
  }
  void TearDown() override {
    close(fds_[0]);
    // A value of -1 means that the test has already closed the peer's end. Closing the old number
    // again could hit a descriptor opened since.
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void peer_sends(const std::string &bytes, bool then_close) {
    // The texts sent this way are short enough for the socket's buffer, so the write finishes
    // before anyone reads and no second thread is needed.
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (then_close) {
      close(fds_[1]);
      fds_[1] = -1;
    }
  }
  int fds_[2] = {-1, -1};
  dl_context_t_ ctx_;
};

TEST_F(LineReader, KeepsLineEndsDropsNulAndStopsAtTheLineFeed) {
  // The length is given because the string would otherwise end at the NUL: 5 bytes for the first
  // line, 7 for the second and 4 for "rest" make 16. The peer closes, otherwise reading "rest"
  // would wait for more.
  peer_sends(std::string("a\0b\r\nsecond\nrest", 16), true);
  std::string line;
  // The return value counts bytes taken from the socket, not characters stored: five were read,
  // four are in the line. Callers can therefore tell a line of dropped bytes from the end of the
  // stream, which gives 0.
  EXPECT_EQ(dl_read_response_line(&ctx_, line), 5);  // the NUL is counted
  EXPECT_EQ(line, "ab\r\n");
  EXPECT_EQ(dl_read_response_line(&ctx_, line), 7);
  EXPECT_EQ(line, "second\n");
  EXPECT_EQ(dl_read_response_line(&ctx_, line), 4);  // closed after some bytes
  EXPECT_EQ(line, "rest");
  EXPECT_EQ(dl_read_response_line(&ctx_, line), 0);  // closed before the first byte
}

TEST_F(LineReader, HeaderBlockEndsAtTheEmptyLineAndLeavesTheBody) {
  peer_sends("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n0\r\n", false);
  std::vector<std::string> headers;
  ASSERT_EQ(dl_read_response_headers(&ctx_, headers), 0);
  // The status line comes first and the empty line is kept as the last element, so a block with
  // one header field has three entries.
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[2], "\r\n");
  std::string line;
  EXPECT_EQ(dl_read_response_line(&ctx_, line), 3);
  EXPECT_EQ(line, "0\r\n");
  // Bytes that came with the header block go to the next reader first.
  peer_sends("body", true);
  unsigned char buf[16];
  std::string body;
  // The loop ends with the 0 that follows the peer's close. A negative result would end it too and
  // show up as a body that is too short.
  for (int r; (r = dl_read_ctx(&ctx_, buf, sizeof(buf))) > 0;) body.append(reinterpret_cast<char *>(buf), r);
  EXPECT_EQ(body, "body");
}

TEST_F(LineReader, LineLimitEndsALineEarly) {
  peer_sends("abcdef\nrest", true);
  std::string line;
  // The limit cuts the line after four bytes without losing anything: the next read goes on in the
  // middle of the line and gets "ef" with its line feed, three bytes.
  EXPECT_EQ(dl_read_response_line(&ctx_, line, 4), 4);
  EXPECT_EQ(line, "abcd");
  EXPECT_EQ(dl_read_response_line(&ctx_, line), 3);
  EXPECT_EQ(line, "ef\n");
}

TEST_F(LineReader, EndlessLineIsAFailure) {
  std::string big(DL_MAX_LINE_LENGTH + 10, 'a');
  // So many bytes may not fit in the socket's buffer. Written from the test's own thread, they
  // could block it before the reading starts, so a second thread writes while this one reads.
  std::thread writer([&] { (void)!write(fds_[1], big.data(), big.size()); });
  std::string line;
  // Reaching the built-in maximum is an error, unlike the limit passed by the caller in the test
  // before, where the part read so far is returned.
  EXPECT_LT(dl_read_response_line(&ctx_, line), 0);
  // The thread uses big and the peer's descriptor, so it must end before the test returns and
  // TearDown closes the socket.
  writer.join();
}

TEST_F(LineReader, SendRequestsWritesEveryLine) {
  ASSERT_EQ(dl_send_requests(&ctx_, {"GET / HTTP/1.0\r\n", "Host: h\r\n", "\r\n"}), 0);
  char buf[64] = {0};
  // One read is enough: all three lines, 27 bytes together, were written before it, and they fit
  // in the buffer.
  ssize_t n = read(fds_[1], buf, sizeof(buf) - 1);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "GET / HTTP/1.0\r\nHost: h\r\n\r\n");
  EXPECT_EQ(dl_send_requests(&ctx_, {}), 0);
  close(fds_[1]);
  fds_[1] = -1;
  // The peer is gone: the send fails (no SIGPIPE).
  int rc = 0;
  // Allows for a first send that is accepted before the close is noticed; the loop stops at the
  // first failure.
  for (int i = 0; i < 3 && rc == 0; ++i) rc = dl_send_requests(&ctx_, {"x\r\n"});
  EXPECT_LT(rc, 0);
}

TEST_F(TransportTest, ConnectFailuresAreTold) {
  dl_context_t_ ctx;
  dl_init_ctx(&ctx, 0, download_get_client_settings());
  // The port is passed as text and resolved like a service name, so an unknown name fails before
  // any connect is tried.
  EXPECT_EQ(dl_connect_server(&ctx, "127.0.0.1", "no-such-service-name", false), DL_CONNECT_RESOLVE_FAIL);
  int closed_port = kvt1test::FreeLoopbackPort();
  EXPECT_EQ(dl_connect_server(&ctx, "127.0.0.1", std::to_string(closed_port), false), DL_CONNECT_CONNECT_FAIL);
  // After a failed connect the context holds no descriptor, so there is nothing for the caller to
  // close.
  EXPECT_EQ(ctx.socket_fd, -1);
  // A source address that is not this machine's cannot be bound.
  download_set_source("192.0.2.77", "");
  dl_init_ctx(&ctx, 0, download_get_client_settings());
  // The target port is still the closed one. Getting the bind result and not the connect result
  // shows that binding comes first and that its failure ends the attempt.
  EXPECT_EQ(dl_connect_server(&ctx, "127.0.0.1", std::to_string(closed_port), false), DL_CONNECT_BIND_FAIL);
}

// A listening socket of our own, to see the client's local end.
struct RawListener {
  RawListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The port in the address is zero, so the system picks a free one; getsockname below reads
    // back which.
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    // With a backlog the system completes connections before accept is called. A test can thus
    // connect first and accept afterwards in the same thread.
    listen(fd, 4);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~RawListener() { close(fd); }
  // Returns the port that the client connected from, in host byte order. It waits for a connection
  // if there is none, so call it after the connect.
  int accept_peer_port() {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    int c = accept(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(c);
    return ntohs(a.sin_port);
  }
  int fd;
  int port;
};

// A run of 32 free ports, each held by a bound socket until released.
// Searched below the system's ephemeral range first: connections of other
// tests on this machine leave their ports there in TIME_WAIT, where a
// run of 32 free ones may not exist.
std::vector<int> hold_port_run(int *first) {
  // The step of 97 is larger than a run of 32, so no two candidate runs overlap: 20000 to 20031,
  // then 20097 to 20128, and so on.
  for (int base = 20000; base < 60000; base += 97) {
    std::vector<int> held;
    for (int p = base; p < base + 32; ++p) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(p));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, 1) != 0) {
        close(fd);
        break;
      }
      held.push_back(fd);
    }
    // Fewer than 32 means that the inner loop broke off at a taken port. The output is written
    // only for a full run, and the caller then owns the descriptors.
    if (held.size() == 32) {
      *first = base;
      return held;
    }
    // Gives back the part of the run that was bound, so failed candidates do not pile up open
    // sockets.
    for (int fd : held) close(fd);
  }
  return {};
}

TEST_F(TransportTest, SourcePortComesFromTheRangeOrFromTheSystem) {
  RawListener listener;
  int first = 0;
  std::vector<int> held = hold_port_run(&first);
  ASSERT_EQ(held.size(), 32u);
  // 32 ports make bounds that differ by 31, the smallest difference the client accepts as a range;
  // with 31 ports it would be ignored and the second half would test nothing.
  std::string range = std::to_string(first) + "-" + std::to_string(first + 31);

  // Every port of the range taken: the system picks one, the connect goes ahead.
  download_set_source("127.0.0.1", range);
  dl_context_t_ ctx;
  dl_init_ctx(&ctx, 0, download_get_client_settings());
  ASSERT_EQ(dl_connect_server(&ctx, "127.0.0.1", std::to_string(listener.port), false), 0);
  int port = listener.accept_peer_port();
  close(ctx.socket_fd);
  EXPECT_TRUE(port < first || port > first + 31) << port;

  // No connection was ever made on these sockets, so closing them leaves nothing in TIME_WAIT and
  // the ports can be bound at once.
  for (int fd : held) close(fd);
  // The range is still set for the process; only the context is renewed before the second connect.
  dl_init_ctx(&ctx, 0, download_get_client_settings());
  ASSERT_EQ(dl_connect_server(&ctx, "127.0.0.1", std::to_string(listener.port), false), 0);
  port = listener.accept_peer_port();
  close(ctx.socket_fd);
  EXPECT_GE(port, first);
  EXPECT_LE(port, first + 31);
}

// Fixed answers of a name, in order: a resolver for the address loop.
dl_address_t_ loopback_address(int family, int port) {
  dl_address_t_ a;
  a.family = family;
  a.protocol = IPPROTO_TCP;
  if (family == AF_INET6) {
    sockaddr_in6 *in6 = reinterpret_cast<sockaddr_in6 *>(&a.addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    // The length has to match the family written, since the two address structures differ in size.
    a.addr_len = sizeof(*in6);
  } else {
    sockaddr_in *in4 = reinterpret_cast<sockaddr_in *>(&a.addr);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in4->sin_port = htons(static_cast<uint16_t>(port));
    a.addr_len = sizeof(*in4);
  }
  return a;
}

// A name whose addresses refuse or answer: every address is tried in
// order, each failure is logged, and the connect limit covers them all.
TEST_F(TransportTest, EveryAddressOfANameIsTried) {
  StandInDownloadServer server;
  ASSERT_TRUE(server.Start());
  const int closed = kvt1test::FreeLoopbackPort();
  const int open = server.port();
  struct Case {
    const char *name;
    std::vector<int> ports;
    // A limit of zero leaves no time for any attempt: the last case has an open port, yet neither
    // a connection nor a refusal line is expected.
    long connect_limit_ms;
    int result;
    int connections;  // reaching the server
    int refusals;     // "Cannot connect server" lines
  } cases[] = {
      {"first refuses, second answers", {closed, open}, 5000, DL_CONNECT_OK, 1, 1},
      {"first answers", {open, closed}, 5000, DL_CONNECT_OK, 1, 0},
      {"all refuse", {closed, closed, closed}, 5000, DL_CONNECT_CONNECT_FAIL, 0, 3},
      {"no time left", {open}, 0, DL_CONNECT_CONNECT_FAIL, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // This is a copy, handed straight to dl_init_ctx and never installed for the process, so the
    // resolver ends with the case.
    dl_client_settings_t_ s = download_get_client_settings();
    s.connect_limit_ms = c.connect_limit_ms;
    std::vector<int> ports = c.ports;
    // The ports are captured by value, so the callable does not depend on a local variable. The
    // service text is ignored: the "80" passed to the connect appears in the log line, while the
    // port really used comes from these addresses.
    s.resolver = [ports](const std::string &host, const std::string &, std::vector<dl_address_t_> &out) {
      EXPECT_EQ(host, "dual.test");
      for (int p : ports) out.push_back(loopback_address(AF_INET, p));
      return 0;
    };
    // All cases share one server whose count keeps growing, so each case compares against the
    // count at its own start.
    const int before = server.ConnectionCount();
    const std::string dir = kvt1test::files::make_temp_dir("kvt1_dladdr_XXXXXX");
    ASSERT_FALSE(dir.empty());
    dl_context_t_ ctx;
    int rc = -1;
    std::string trace = kvt1test::logs::traced_in(dir, [&] {
      dl_init_ctx(&ctx, 0, s);
      rc = dl_connect_server(&ctx, "dual.test", "80", false);
    });
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(ctx.socket_fd >= 0, c.result == DL_CONNECT_OK);
    if (ctx.socket_fd >= 0) close(ctx.socket_fd);
    // The client's connect can finish before the server has counted the connection, so this waits.
    // The exact comparison after it also catches one connection too many.
    kvt1test::eventually([&] { return server.ConnectionCount() - before >= c.connections; });
    EXPECT_EQ(server.ConnectionCount() - before, c.connections);
    size_t refusals = 0;
    for (size_t at = trace.find("Cannot connect server [dual.test:80]. errno"); at != std::string::npos;
         at = trace.find("Cannot connect server [dual.test:80]. errno", at + 1)) {
      ++refusals;
    }
    EXPECT_EQ(static_cast<int>(refusals), c.refusals) << trace;
    kvt1test::files::remove_tree(dir);
  }
}

// By name the server is reached whichever loopback address the name gives
// first: the stand-in listens on both, the client tries both.
TEST_F(TransportTest, BothLoopbackFamiliesByName) {
  StandInDownloadServer server;
  ASSERT_TRUE(server.Start());
  // Without IPv6 on the machine only the IPv4 order can succeed. With it, both orders and each
  // family alone are tried.
  std::vector<std::vector<int>> orders = {{AF_INET}};
  if (server.listens_on_ipv6()) orders = {{AF_INET6, AF_INET}, {AF_INET, AF_INET6}, {AF_INET6}, {AF_INET}};
  for (const std::vector<int> &order : orders) {
    dl_client_settings_t_ s = download_get_client_settings();
    const int port = server.port();
    s.resolver = [order, port](const std::string &, const std::string &, std::vector<dl_address_t_> &out) {
      for (int family : order) out.push_back(loopback_address(family, port));
      return 0;
    };
    dl_context_t_ ctx;
    dl_init_ctx(&ctx, 0, s);
    EXPECT_EQ(dl_connect_server(&ctx, "localhost", server.port_text(), false), DL_CONNECT_OK) << order.front();
    if (ctx.socket_fd >= 0) close(ctx.socket_fd);
  }
  // And through the system's resolver, as /etc/hosts has it.
  dl_context_t_ ctx;
  // The resolvers above were set on copies, so the process settings used here still have none of
  // them.
  dl_init_ctx(&ctx, 0, download_get_client_settings());
  EXPECT_EQ(dl_connect_server(&ctx, "localhost", server.port_text(), false), DL_CONNECT_OK);
  if (ctx.socket_fd >= 0) close(ctx.socket_fd);
}

TEST_F(TransportTest, CertificateChecks) {
  const kvt1test::TestCerts &certs = kvt1test::SharedTestCerts();
  EXPECT_EQ(tls_result(certs.good), 0);
  // The good certificate has to cover both the address and the name, since the host passed to the
  // handshake is what it is checked against.
  EXPECT_EQ(tls_result(certs.good, "localhost"), 0);
  // All four refusals give the same code; the return value does not tell which check failed.
  EXPECT_EQ(tls_result(certs.expired), DL_TLS_HANDSHAKE_FAIL);
  EXPECT_EQ(tls_result(certs.wrong_host), DL_TLS_HANDSHAKE_FAIL);
  EXPECT_EQ(tls_result(certs.self_signed), DL_TLS_HANDSHAKE_FAIL);
  EXPECT_EQ(tls_result(certs.unknown_ca), DL_TLS_HANDSHAKE_FAIL);
}

TEST_F(TransportTest, VerificationSwitchIsExactlyZero) {
  const kvt1test::TestCerts &certs = kvt1test::SharedTestCerts();
  // Each of these values leaves verification on, including the empty one and a zero with a blank
  // behind it.
  for (const char *value : {"00", "0 ", "false", "", "1"}) {
    setenv("KVT1_TLS_VERIFYCERT_ENABLE", value, 1);
    EXPECT_EQ(tls_result(certs.self_signed), DL_TLS_HANDSHAKE_FAIL) << "[" << value << "]";
  }
  setenv("KVT1_TLS_VERIFYCERT_ENABLE", "0", 1);
  EXPECT_EQ(tls_result(certs.self_signed), 0);
  // Switching verification off drops the host name check together with the check of the issuer.
  EXPECT_EQ(tls_result(certs.wrong_host), 0);
}

TEST_F(TransportTest, SilentServerEndsTheHandshake) {
  const kvt1test::TestCerts &certs = kvt1test::SharedTestCerts();
  StandInDownloadServer server;
  StandInDownloadServer::Options o;
  o.tls = true;
  o.cert_file = certs.good.cert;
  o.key_file = certs.good.key;
  ASSERT_TRUE(server.Start(o));
  server.SetGlobalFault(Fault::kStallHandshake);

  dl_context_t_ ctx;
  dl_init_ctx(&ctx, 1, download_get_client_settings());
  ASSERT_EQ(dl_connect_server(&ctx, "127.0.0.1", server.port_text(), false), 0);
  // The shorter waits of 200 and 400 ms run out well before the handshake limit of 2000 ms, so
  // this is reported as a failure and not as the time-out seen further down.
  EXPECT_EQ(dl_start_ssl_connection(&ctx, "127.0.0.1"), DL_TLS_HANDSHAKE_FAIL);
  EXPECT_EQ(ctx.ssl_handle, nullptr);
  EXPECT_EQ(ctx.ssl_context, nullptr);
  close(ctx.socket_fd);

  // With no time left for the handshake the result is the time-out.
  dl_client_settings_t_ s = download_get_client_settings();
  s.handshake_limit_ms = 0;
  download_set_client_settings(s);
  dl_init_ctx(&ctx, 1, download_get_client_settings());
  ASSERT_EQ(dl_connect_server(&ctx, "127.0.0.1", server.port_text(), false), 0);
  EXPECT_EQ(dl_start_ssl_connection(&ctx, "127.0.0.1"), DL_TLS_HANDSHAKE_TIMEOUT);
  close(ctx.socket_fd);
}

TEST_F(TransportTest, TlsReadAndWriteThroughTheTunnel) {
  use_proxy_timeouts();
  const kvt1test::TestCerts &certs = kvt1test::SharedTestCerts();
  StandInDownloadServer server;
  StandInDownloadServer::Options o;
  o.tls = true;
  o.cert_file = certs.good.cert;
  o.key_file = certs.good.key;
  ASSERT_TRUE(server.Start(o));
  server.SetInfoAnswer("/info", 0, {"hello"});

  for (bool with_auth : {false, true}) {
    SCOPED_TRACE(with_auth ? "auth" : "open");
    kvt1test::TinyProxy proxy;
    std::string error;
    ASSERT_TRUE(with_auth ? proxy.Start("puser", "s3cret-pw", &error) : proxy.Start("", "", &error)) << error;
    download_set_proxy("127.0.0.1", proxy.port_text(), with_auth ? "puser" : "", with_auth ? "s3cret-pw" : "");
    dl_context_t_ ctx;
    dl_init_ctx(&ctx, 1, download_get_client_settings());
    // The host and port are those of the target. With a proxy set and TLS on, this call also sends
    // the CONNECT request, so a proxy's refusal shows up here.
    ASSERT_EQ(dl_connect_server(&ctx, "127.0.0.1", server.port_text(), false), 0) << proxy.ReadLog();
    ASSERT_EQ(dl_start_ssl_connection(&ctx, "127.0.0.1"), 0);
    ASSERT_EQ(dl_send_requests(&ctx, {"GET /info HTTP/1.0\r\n", "Host: 127.0.0.1\r\n", "\r\n"}), 0);
    std::vector<std::string> headers;
    ASSERT_EQ(dl_read_response_headers(&ctx, headers), 0);
    ASSERT_FALSE(headers.empty());
    EXPECT_EQ(headers[0], "HTTP/1.0 200 OK\r\n");
    std::string line;
    // The body starts with the 0 given to SetInfoAnswer on a line of its own, three bytes with its
    // line end; "hello" follows with seven.
    EXPECT_EQ(dl_read_response_line(&ctx, line), 3);
    EXPECT_EQ(dl_read_response_line(&ctx, line), 7);
    EXPECT_EQ(line, "hello\r\n");
    EXPECT_EQ(dl_read_response_line(&ctx, line), 0);  // close_notify, then the end
    dl_close_ssl_connection(&ctx);
    close(ctx.socket_fd);
  }
}

TEST_F(TransportTest, TunnelFailures) {
  use_proxy_timeouts();
  kvt1test::TinyProxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.Start("puser", "right", &error)) << error;
  StandInDownloadServer target;
  // The target is up and reachable, so the bad status below can only come from the proxy's answer
  // about the credentials.
  ASSERT_TRUE(target.Start());

  // Wrong credentials: tinyproxy answers 407.
  download_set_proxy("127.0.0.1", proxy.port_text(), "puser", "wrong");
  dl_context_t_ ctx;
  dl_init_ctx(&ctx, 1, download_get_client_settings());
  EXPECT_EQ(dl_connect_server(&ctx, "127.0.0.1", target.port_text(), false), DL_CONNECT_TUNNEL_BAD_STATUS);
  EXPECT_EQ(ctx.socket_fd, -1);
  // No credentials at all.
  download_set_proxy("127.0.0.1", proxy.port_text(), "", "");
  dl_init_ctx(&ctx, 1, download_get_client_settings());
  EXPECT_EQ(dl_connect_server(&ctx, "127.0.0.1", target.port_text(), false), DL_CONNECT_TUNNEL_BAD_STATUS);

  // A "proxy" that closes without a word, and one that never answers.
  StandInDownloadServer fake;
  ASSERT_TRUE(fake.Start());
  fake.SetGlobalFault(Fault::kCloseWithoutAnswer);
  download_set_proxy("127.0.0.1", fake.port_text(), "puser", "right");
  dl_init_ctx(&ctx, 1, download_get_client_settings());
  EXPECT_EQ(dl_connect_server(&ctx, "127.0.0.1", "443", false), DL_CONNECT_TUNNEL_NO_HEADER);
  // The fake proxy records the request before it closes, so the exact text of the CONNECT can be
  // checked. The port appears in both the request line and the Host field.
  std::vector<kvt1test::ReceivedRequest> seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "CONNECT 127.0.0.1:443 HTTP/1.0");
  EXPECT_EQ(seen[0].Header("Host"), "127.0.0.1:443");
  EXPECT_EQ(seen[0].Header("Proxy-Connection"), "Close");
  EXPECT_EQ(seen[0].Header("Proxy-Authorization"), "Basic cHVzZXI6cmlnaHQ=");

  // No answer ever comes, so this case ends only when a limit runs out; with the proxy limits set
  // above that takes seconds.
  fake.SetGlobalFault(Fault::kStallHandshake);
  dl_init_ctx(&ctx, 1, download_get_client_settings());
  EXPECT_EQ(dl_connect_server(&ctx, "127.0.0.1", "https", false), DL_CONNECT_TUNNEL_READ_FAIL);
}

// The server speaks first only after the client's hello: bytes a proxy
// sends behind its tunnel answer would be lost, so the tunnel is refused.
TEST_F(TransportTest, BytesBehindTheTunnelAnswerAreRefused) {
  RawListener proxy;
  // The peer needs its own thread because dl_connect_server does not return until the tunnel
  // answer has arrived.
  std::thread peer([&] {
    int c = accept(proxy.fd, nullptr, nullptr);
    if (c < 0) return;
    std::string got;
    char buf[1024];
    // The request may come in pieces, so it is collected up to the empty line that ends it;
    // answering earlier could mix up the order.
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    // The three bytes after the empty line go out in the same send as the answer, so the client
    // finds them right behind the headers. The size less one leaves out the closing NUL.
    static const char answer[] = "HTTP/1.0 200 Connection established\r\n\r\n\x16\x03\x01";
    (void)!send(c, answer, sizeof(answer) - 1, MSG_NOSIGNAL);
    (void)!recv(c, buf, sizeof(buf), 0);  // until the client gives up
    close(c);
  });
  download_set_proxy("127.0.0.1", std::to_string(proxy.port), "", "");
  dl_context_t_ ctx;
  dl_init_ctx(&ctx, 1, download_get_client_settings());
  // The status line alone would be a success; the extra bytes turn it into a read failure.
  EXPECT_EQ(dl_connect_server(&ctx, "127.0.0.1", "443", false), DL_CONNECT_TUNNEL_READ_FAIL);
  EXPECT_EQ(ctx.socket_fd, -1);
  // The client has closed its socket by now, which ends the peer's last recv, so the join does not
  // hang.
  peer.join();
}

}  // namespace
