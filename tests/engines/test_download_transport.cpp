// Transport of the download client against real peers on loopback: TLS
// servers with throw-away certificates, tinyproxy, and raw sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engines/download_client.h"
#include "support/stand_in_download_server.h"
#include "support/test_certs.h"
#include "support/tinyproxy.h"

using kvt1test::Fault;
using kvt1test::StandInDownloadServer;

namespace {

// Short limits so failure paths end in well under a second.
void use_short_timeouts() {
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
  dl_client_settings_t_ s;
  s.socket_timeout_ms = 10000;
  s.tls_io_limit_ms = 10000;
  s.tls_wait_ms = 5000;
  s.handshake_limit_ms = 20000;
  download_set_client_settings(s);
}

class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("SSL_CERT_FILE", kvt1test::SharedTestCerts().ca_cert.c_str(), 1);
    download_initialize();
  }
  static void TearDownTestSuite() { download_finalize(); }
  void SetUp() override {
    use_short_timeouts();
    download_set_proxy("", "", "", "");
    download_set_source("", "");
    unsetenv("KVT1_TLS_VERIFYCERT_ENABLE");
  }
  void TearDown() override { unsetenv("KVT1_TLS_VERIFYCERT_ENABLE"); }

  // Connects and starts TLS to a server holding the given certificate.
  int tls_result(const kvt1test::CertPair &pair, const std::string &host = "127.0.0.1") {
    StandInDownloadServer server;
    StandInDownloadServer::Options o;
    o.tls = true;
    o.cert_file = pair.cert;
    o.key_file = pair.key;
    std::string error;
    EXPECT_TRUE(server.Start(o, &error)) << error;
    dl_context_t_ ctx;
    init_ctx(&ctx, 1);
    int rc = connect_server(&ctx, host, server.port_text(), false);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return -100;
    rc = start_ssl_connection(&ctx, host.c_str());
    if (rc == 0) close_ssl_connection(&ctx);
    EXPECT_EQ(ctx.ssl_handle, nullptr);
    close(ctx.socket_fd);
    return rc;
  }
};

TEST(TlsLibraryCount, StartedOnceFinishedByTheLastUser) {
  ASSERT_EQ(download_openssl_proc_count, 0);
  EXPECT_EQ(download_initialize(), 0);
  EXPECT_EQ(download_initialize(), 0);
  EXPECT_EQ(download_finalize(), 0);
  EXPECT_EQ(download_openssl_proc_count, 1);
  EXPECT_TRUE(download_lock_table_exists());
  // The cloud client counts among the same users.
  CloudMatching::init_connection();
  EXPECT_EQ(download_openssl_proc_count, 2);
  EXPECT_EQ(download_finalize(), 0);
  EXPECT_TRUE(download_lock_table_exists());
  CloudMatching::fini_connection();
  EXPECT_EQ(download_openssl_proc_count, 0);
  EXPECT_FALSE(download_lock_table_exists());
  EXPECT_EQ(CRYPTO_THREAD_cleanup(), 0);
}

TEST(ProcessSettings, ProxySettingsReachTheContext) {
  dl_context_t_ ctx;
  download_set_proxy("proxy.local", "", "u", "p");
  init_ctx(&ctx, 0);
  EXPECT_EQ(ctx.proxy_enabled, 1);
  EXPECT_EQ(ctx.proxy_port.value_or("x"), "");  // an empty port stays empty
  EXPECT_EQ(ctx.proxy_auth_enabled, 1);
  EXPECT_EQ(ctx.proxy_password.value_or(""), "p");

  download_set_proxy("", "3128", "u", "p");  // no host: no proxy at all
  init_ctx(&ctx, 0);
  EXPECT_EQ(ctx.proxy_enabled, 0);
  EXPECT_EQ(ctx.proxy_auth_enabled, 0);
  EXPECT_FALSE(ctx.proxy_host.has_value());

  download_set_proxy("proxy.local", "3128", "", "secret");  // no user: no password, no auth
  init_ctx(&ctx, 1);
  EXPECT_EQ(ctx.ssl_enabled, 1);
  EXPECT_EQ(ctx.proxy_port.value_or(""), "3128");
  EXPECT_EQ(ctx.proxy_auth_enabled, 0);
  EXPECT_FALSE(ctx.proxy_password.has_value());
  download_set_proxy("", "", "", "");
}

TEST(ProcessSettings, SourcePortRanges) {
  struct Case {
    const char *range;
    const char *st;  // nullptr: none
    const char *ed;
  } cases[] = {
      {"1000-1030", nullptr, nullptr},  // bounds differ by 30 only
      {"1000-1031", "1000", "1031"},
      {"2000-1000", "1000", "2000"},
      {"3000-2000", "2000", "3000"},
      {"1000", nullptr, nullptr},
      {"1000-2000-3000", nullptr, nullptr},
      {"1000-70000", nullptr, nullptr},
      {"5-5", nullptr, nullptr},
      {"-1000-2000", "1000", "2000"},
      {"1000--2000", "1000", "2000"},
      {"", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.range);
    download_set_source("127.0.0.1", c.range);
    dl_context_t_ ctx;
    init_ctx(&ctx, 0);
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
  init_ctx(&ctx, 0);
  EXPECT_FALSE(ctx.source_ip_v4.has_value());
}

TEST(TraceMasking, CredentialsNeverShow) {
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
  EXPECT_STREQ(download_verify_result_name(0), "UNKNOWN");
}

// Line primitives over a socket pair: one end is the context's socket.
class LineReader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    init_ctx(&ctx_, 0);
    ctx_.socket_fd = fds_[0];
  }
  void TearDown() override {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void peer_sends(const std::string &bytes, bool then_close) {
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
  peer_sends(std::string("a\0b\r\nsecond\nrest", 16), true);
  std::string line;
  EXPECT_EQ(read_response_line(&ctx_, line), 5);  // the NUL is counted
  EXPECT_EQ(line, "ab\r\n");
  EXPECT_EQ(read_response_line(&ctx_, line), 7);
  EXPECT_EQ(line, "second\n");
  EXPECT_EQ(read_response_line(&ctx_, line), 4);  // closed after some bytes
  EXPECT_EQ(line, "rest");
  EXPECT_EQ(read_response_line(&ctx_, line), 0);  // closed before the first byte
}

TEST_F(LineReader, HeaderBlockEndsAtTheEmptyLineAndLeavesTheBody) {
  peer_sends("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n0\r\n", false);
  std::vector<std::string> headers;
  ASSERT_EQ(read_response_headers(&ctx_, headers), 0);
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[2], "\r\n");
  std::string line;
  EXPECT_EQ(read_response_line(&ctx_, line), 3);
  EXPECT_EQ(line, "0\r\n");
}

TEST_F(LineReader, EndlessLineIsAFailure) {
  std::string big(DL_MAX_LINE_LENGTH + 10, 'a');
  std::thread writer([&] { (void)!write(fds_[1], big.data(), big.size()); });
  std::string line;
  EXPECT_LT(read_response_line(&ctx_, line), 0);
  writer.join();
}

TEST_F(LineReader, SendRequestsWritesEveryLine) {
  ASSERT_EQ(send_requests(&ctx_, {"GET / HTTP/1.0\r\n", "Host: h\r\n", "\r\n"}), 0);
  char buf[64] = {0};
  ssize_t n = read(fds_[1], buf, sizeof(buf) - 1);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "GET / HTTP/1.0\r\nHost: h\r\n\r\n");
  EXPECT_EQ(send_requests(&ctx_, {}), 0);
  close(fds_[1]);
  fds_[1] = -1;
  // The peer is gone: the send fails (no SIGPIPE).
  int rc = 0;
  for (int i = 0; i < 3 && rc == 0; ++i) rc = send_requests(&ctx_, {"x\r\n"});
  EXPECT_LT(rc, 0);
}

TEST_F(TransportTest, ConnectFailuresAreTold) {
  dl_context_t_ ctx;
  init_ctx(&ctx, 0);
  EXPECT_EQ(connect_server(&ctx, "127.0.0.1", "no-such-service-name", false), DL_CONNECT_RESOLVE_FAIL);
  int closed_port = kvt1test::FreeLoopbackPort();
  EXPECT_EQ(connect_server(&ctx, "127.0.0.1", std::to_string(closed_port), false), DL_CONNECT_CONNECT_FAIL);
  EXPECT_EQ(ctx.socket_fd, -1);
  // A source address that is not this machine's cannot be bound.
  download_set_source("192.0.2.77", "");
  init_ctx(&ctx, 0);
  EXPECT_EQ(connect_server(&ctx, "127.0.0.1", std::to_string(closed_port), false), DL_CONNECT_BIND_FAIL);
}

// A listening socket of our own, to see the client's local end.
struct RawListener {
  RawListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    listen(fd, 4);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~RawListener() { close(fd); }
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
std::vector<int> hold_port_run(int *first) {
  for (int base = 41000; base < 60000; base += 97) {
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
    if (held.size() == 32) {
      *first = base;
      return held;
    }
    for (int fd : held) close(fd);
  }
  return {};
}

TEST_F(TransportTest, SourcePortComesFromTheRangeOrFromTheSystem) {
  RawListener listener;
  int first = 0;
  std::vector<int> held = hold_port_run(&first);
  ASSERT_EQ(held.size(), 32u);
  std::string range = std::to_string(first) + "-" + std::to_string(first + 31);

  // Every port of the range taken: the system picks one, the connect goes ahead.
  download_set_source("127.0.0.1", range);
  dl_context_t_ ctx;
  init_ctx(&ctx, 0);
  ASSERT_EQ(connect_server(&ctx, "127.0.0.1", std::to_string(listener.port), false), 0);
  int port = listener.accept_peer_port();
  close(ctx.socket_fd);
  EXPECT_TRUE(port < first || port > first + 31) << port;

  for (int fd : held) close(fd);
  init_ctx(&ctx, 0);
  ASSERT_EQ(connect_server(&ctx, "127.0.0.1", std::to_string(listener.port), false), 0);
  port = listener.accept_peer_port();
  close(ctx.socket_fd);
  EXPECT_GE(port, first);
  EXPECT_LE(port, first + 31);
}

TEST_F(TransportTest, CertificateChecks) {
  const kvt1test::TestCerts &certs = kvt1test::SharedTestCerts();
  EXPECT_EQ(tls_result(certs.good), 0);
  EXPECT_EQ(tls_result(certs.good, "localhost"), 0);
  EXPECT_EQ(tls_result(certs.expired), DL_TLS_HANDSHAKE_FAIL);
  EXPECT_EQ(tls_result(certs.wrong_host), DL_TLS_HANDSHAKE_FAIL);
  EXPECT_EQ(tls_result(certs.self_signed), DL_TLS_HANDSHAKE_FAIL);
  EXPECT_EQ(tls_result(certs.unknown_ca), DL_TLS_HANDSHAKE_FAIL);
}

TEST_F(TransportTest, VerificationSwitchIsExactlyZero) {
  const kvt1test::TestCerts &certs = kvt1test::SharedTestCerts();
  for (const char *value : {"00", "0 ", "false", "", "1"}) {
    setenv("KVT1_TLS_VERIFYCERT_ENABLE", value, 1);
    EXPECT_EQ(tls_result(certs.self_signed), DL_TLS_HANDSHAKE_FAIL) << "[" << value << "]";
  }
  setenv("KVT1_TLS_VERIFYCERT_ENABLE", "0", 1);
  EXPECT_EQ(tls_result(certs.self_signed), 0);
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
  init_ctx(&ctx, 1);
  ASSERT_EQ(connect_server(&ctx, "127.0.0.1", server.port_text(), false), 0);
  EXPECT_EQ(start_ssl_connection(&ctx, "127.0.0.1"), DL_TLS_HANDSHAKE_FAIL);
  EXPECT_EQ(ctx.ssl_handle, nullptr);
  EXPECT_EQ(ctx.ssl_context, nullptr);
  close(ctx.socket_fd);

  // With no time left for the handshake the result is the time-out.
  dl_client_settings_t_ s = download_get_client_settings();
  s.handshake_limit_ms = 0;
  download_set_client_settings(s);
  init_ctx(&ctx, 1);
  ASSERT_EQ(connect_server(&ctx, "127.0.0.1", server.port_text(), false), 0);
  EXPECT_EQ(start_ssl_connection(&ctx, "127.0.0.1"), DL_TLS_HANDSHAKE_TIMEOUT);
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
    init_ctx(&ctx, 1);
    ASSERT_EQ(connect_server(&ctx, "127.0.0.1", server.port_text(), false), 0) << proxy.ReadLog();
    ASSERT_EQ(start_ssl_connection(&ctx, "127.0.0.1"), 0);
    ASSERT_EQ(send_requests(&ctx, {"GET /info HTTP/1.0\r\n", "Host: 127.0.0.1\r\n", "\r\n"}), 0);
    std::vector<std::string> headers;
    ASSERT_EQ(read_response_headers(&ctx, headers), 0);
    ASSERT_FALSE(headers.empty());
    EXPECT_EQ(headers[0], "HTTP/1.0 200 OK\r\n");
    std::string line;
    EXPECT_EQ(read_response_line(&ctx, line), 3);
    EXPECT_EQ(read_response_line(&ctx, line), 7);
    EXPECT_EQ(line, "hello\r\n");
    EXPECT_EQ(read_response_line(&ctx, line), 0);  // close_notify, then the end
    close_ssl_connection(&ctx);
    close(ctx.socket_fd);
  }
}

TEST_F(TransportTest, TunnelFailures) {
  use_proxy_timeouts();
  kvt1test::TinyProxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.Start("puser", "right", &error)) << error;
  StandInDownloadServer target;
  ASSERT_TRUE(target.Start());

  // Wrong credentials: tinyproxy answers 407.
  download_set_proxy("127.0.0.1", proxy.port_text(), "puser", "wrong");
  dl_context_t_ ctx;
  init_ctx(&ctx, 1);
  EXPECT_EQ(connect_server(&ctx, "127.0.0.1", target.port_text(), false), DL_CONNECT_TUNNEL_BAD_STATUS);
  EXPECT_EQ(ctx.socket_fd, -1);
  // No credentials at all.
  download_set_proxy("127.0.0.1", proxy.port_text(), "", "");
  init_ctx(&ctx, 1);
  EXPECT_EQ(connect_server(&ctx, "127.0.0.1", target.port_text(), false), DL_CONNECT_TUNNEL_BAD_STATUS);

  // A "proxy" that closes without a word, and one that never answers.
  StandInDownloadServer fake;
  ASSERT_TRUE(fake.Start());
  fake.SetGlobalFault(Fault::kCloseWithoutAnswer);
  download_set_proxy("127.0.0.1", fake.port_text(), "puser", "right");
  init_ctx(&ctx, 1);
  EXPECT_EQ(connect_server(&ctx, "127.0.0.1", "443", false), DL_CONNECT_TUNNEL_NO_HEADER);
  std::vector<kvt1test::ReceivedRequest> seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "CONNECT 127.0.0.1:443 HTTP/1.0");
  EXPECT_EQ(seen[0].Header("Host"), "127.0.0.1:443");
  EXPECT_EQ(seen[0].Header("Proxy-Connection"), "Close");
  EXPECT_EQ(seen[0].Header("Proxy-Authorization"), "Basic cHVzZXI6cmlnaHQ=");

  fake.SetGlobalFault(Fault::kStallHandshake);
  init_ctx(&ctx, 1);
  EXPECT_EQ(connect_server(&ctx, "127.0.0.1", "https", false), DL_CONNECT_TUNNEL_READ_FAIL);
}

}  // namespace
