/*
 * Checks the HTTP helper functions one group at a time: Base64 and Basic credentials, text
 * splitting, status and header parsing, and port and address queries. Base64 output is compared
 * with fixed vectors and with OpenSSL's encoder as an independent reference. The socket tests use
 * real loopback sockets on ports picked by the system, so they need no fixed port and no outside
 * network. Much of the rest pins down what comes back for empty, null or malformed input.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/http_helpers.h"

namespace {

std::string b64(const std::string &in) {
  // Four characters for every started group of three bytes, plus one: 4 bytes need 6 / 3 * 4 + 1 =
  // 9. encbase64 writes no terminator, so the zero fill supplies it.
  std::vector<char> out((in.size() + 2) / 3 * 4 + 1, '\0');
  encbase64(reinterpret_cast<const unsigned char *>(in.c_str()), out.data());
  return out.data();
}

std::string reference_b64(const std::string &in) {
  std::vector<unsigned char> out((in.size() + 2) / 3 * 4 + 1, 0);
  // EVP_EncodeBlock writes a terminator, hence the extra byte, but leaves it out of the length it
  // returns.
  int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char *>(in.data()), (int)in.size());
  return std::string(reinterpret_cast<char *>(out.data()), (size_t)n);
}

/* A listening IPv4 socket on 127.0.0.1 and an ephemeral port. */
int listen_loopback(int *port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port stays 0 and bind() picks a free one.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 || listen(s, 4) != 0) {
    close(s);
    return -1;
  }
  socklen_t len = sizeof(sin);
  // The chosen port can only be read back after bind(). The caller owns the returned socket and
  // must close it.
  getsockname(s, reinterpret_cast<sockaddr *>(&sin), &len);
  *port = ntohs(sin.sin_port);
  return s;
}

}  // namespace

TEST(Base64, Rfc4648VectorsAndPadding) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"abc", "YWJj"},
      {"ab", "YWI="},
      {"a", "YQ=="},
      {"\xff\xfe\xfd", "//79"},
      {"\xfb\xff", "+/8="},
  };
  // The inputs cover each padding length and bytes above 0x7f. "\xfb\xff" splits into the six-bit
  // values 62, 63 and 60, which become '+', '/' and '8', followed by one '='.
  for (const auto &c : cases) EXPECT_EQ(c.out, b64(c.in)) << c.in;
}

TEST(Base64, EncbaseWritesNoTerminatorAndMatchesReferenceOnRandomText) {
  char out[8];
  memset(out, 'X', sizeof(out));
  encbase64(reinterpret_cast<const unsigned char *>("ab"), out);
  // The four characters after the output must still be X, which shows that nothing is written past
  // the last group.
  EXPECT_EQ(0, memcmp(out, "YWI=XXXX", 8));

  // A fixed seed makes a failure repeatable, and the lengths 0 to 199 cover every remainder modulo
  // 3.
  std::mt19937 rng(4648);
  for (size_t n = 0; n < 200; ++n) {
    std::string s(n, '\0');
    for (char &c : s) c = (char)(1 + rng() % 255);  // no NUL: the encoder reads a C text
    ASSERT_EQ(reference_b64(s), b64(s)) << n;
  }
}

TEST(BasicAuth, EncodesUserColonPassword) {
  EXPECT_EQ("QWxhZGRpbjpvcGVuIHNlc2FtZQ==", get_basic_auth("Aladdin", "open sesame"));
  // The colon stays even when a part is empty, and "Og==" below is the colon alone.
  EXPECT_EQ(b64("user:"), get_basic_auth("user", ""));
  EXPECT_EQ("Og==", get_basic_auth("", ""));
  // Credentials beyond any fixed area are encoded whole.
  std::string user(1500, 'u'), password(900, 'p');
  EXPECT_EQ(reference_b64(user + ":" + password), get_basic_auth(user, password));
}

TEST(Trim, CutsIsspaceAtBothEnds) {
  EXPECT_EQ("a b", trim("  a b\t\n"));
  EXPECT_EQ("", trim(" \t\r\n\v\f"));
  EXPECT_EQ("", trim(""));
  EXPECT_EQ("x", trim("x"));
  EXPECT_EQ("\xe9t\xe9", trim(" \xe9t\xe9 "));  // bytes from 0x80 are not space
}

TEST(SplitText, RunsOfDelimitersCountAsOne) {
  using V = std::vector<std::string>;
  EXPECT_EQ((V{"a", "b"}), split_text("a--b-", "-"));
  // Each character of the second argument is a delimiter by itself, so "\r\n" and single blanks
  // all separate tokens.
  EXPECT_EQ((V{"HTTP/1.0", "200", "OK", "X:", "1"}), split_text("HTTP/1.0 200 OK\r\nX: 1\r\n", "\r\n \t"));
  EXPECT_EQ(V{}, split_text("----", "-"));
  EXPECT_EQ(V{}, split_text("", "-"));
  // A null text gives an empty list like an empty text, while an empty delimiter set leaves the
  // text in one piece.
  EXPECT_EQ(V{}, split_text(nullptr, "-"));
  EXPECT_EQ(V{"abc"}, split_text("abc", ""));
}

TEST(HttpStatus, ReadsSecondToken) {
  EXPECT_EQ(404, get_http_status("HTTP/1.0 404 Not Found\r\nServer: x\r\n\r\n"));
  EXPECT_EQ(200, get_http_status("HTTP/1.1 200 OK"));
  // A second token that is not a number gives 0, while a missing one gives -1, so callers can tell
  // the two apart.
  EXPECT_EQ(0, get_http_status("HTTP/1.0 abc"));
  EXPECT_EQ(-1, get_http_status("HTTP/1.0"));
  EXPECT_EQ(-1, get_http_status(""));
}

TEST(HttpHeaderValue, FirstMatchingLineWithAValue) {
  using V = std::vector<std::string>;
  // Names match regardless of case, and the first line that fits wins: 12, not 99.
  EXPECT_EQ("12", get_http_header_value(V{"HTTP/1.0 200 OK", "Content-Length: 12", "content-length: 99"},
                                        "CONTENT-LENGTH", "d"));
  // A matching line with an empty value is passed over, and the search goes on to the next one.
  EXPECT_EQ("/x", get_http_header_value(V{"HTTP/1.0 302 Found", "Location:", "location: /x"}, "Location", "d"));
  EXPECT_EQ("d", get_http_header_value(V{"HTTP/1.0 200 OK"}, "Location", "d"));
  EXPECT_EQ("d", get_http_header_value(V{}, "Location", "d"));
  // The status line is never a header, a line without ':' is passed over.
  EXPECT_EQ("d", get_http_header_value(V{"Location: /status", "no colon here"}, "Location", "d"));
  // The value keeps its own colons; the name must match whole.
  EXPECT_EQ("http://h:8/p",
            get_http_header_value(V{"S", "Location-X: no", "Location:  http://h:8/p \t"}, "Location", "d"));
}

TEST(PortNumber, ServiceNamesAndFallbacks) {
  EXPECT_EQ("http", get_default_http_port());
  EXPECT_EQ("https", get_default_ssl_port());
  EXPECT_EQ("8080", get_port_number("8080"));
  // A name that cannot be resolved comes back unchanged, and so does a plain number.
  EXPECT_EQ("kvt1-no-such-service", get_port_number("kvt1-no-such-service"));
  EXPECT_EQ("", get_port_number(""));
  // Without a service database "https" also comes back as it is, so the numeric checks below could
  // not hold.
  if (get_port_number("https") == "https") GTEST_SKIP() << "no service database on this machine";
  EXPECT_EQ("443", get_port_number(get_default_ssl_port()));
  EXPECT_EQ("80", get_port_number(get_default_http_port()));
}

TEST(PortNumber, ConcurrentLookupsAgree) {
  // Reference answers are taken before any thread starts.
  const std::string http = get_port_number("http"), https = get_port_number("https");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // At the same i, threads with odd and even t ask for different names. If the look-ups
        // shared one static result, a thread could get the other name's port.
        bool odd = ((i + t) & 1) != 0;
        if (get_port_number(odd ? "http" : "https") != (odd ? http : https)) ++wrong;
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(0, wrong.load());
}

TEST(LocalIp, ConnectedSocketAndBadSocket) {
  int port = 0;
  int server = listen_loopback(&port);
  ASSERT_GE(server, 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons((uint16_t)port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The server never calls accept(). The listen queue is enough for the connect to complete.
  ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)));
  EXPECT_EQ("127.0.0.1", get_local_ip(client));
  close(client);
  close(server);

  EXPECT_EQ("0.0.0.0", get_local_ip(-1));
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  EXPECT_EQ("0.0.0.0", get_local_ip(fds[0]));  // not a socket
  close(fds[0]);
  close(fds[1]);

  int v6 = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_loopback;
  // Being bound is enough for a socket to have a local address. On a machine without IPv6 this
  // part is skipped and does not fail.
  if (v6 >= 0 && bind(v6, reinterpret_cast<sockaddr *>(&sin6), sizeof(sin6)) == 0) {
    EXPECT_EQ("::1", get_local_ip(v6));
  }
  if (v6 >= 0) close(v6);
}

TEST(RandomPort, StaysInRange) {
  // Both ends belong to the range, so equal bounds leave one possible result.
  EXPECT_EQ(5, get_random_port(5, 5));
  for (int i = 0; i < 1000; ++i) {
    int p = get_random_port(40000, 40009);
    ASSERT_GE(p, 40000);
    ASSERT_LE(p, 40009);
  }
  // With the upper bound below the lower one, the first argument is returned.
  EXPECT_EQ(9, get_random_port(9, 3));  // empty range: no division by zero
  EXPECT_EQ(10, get_random_port(10, 9));
}

TEST(PortAvailable, FreeTakenAndBadAddress) {
  int port = 0;
  int server = listen_loopback(&port);
  ASSERT_GE(server, 0);
  // 2 means the port cannot be bound and 0 that it is free. The same port is tried again once the
  // listener is closed.
  EXPECT_EQ(2, port_is_available("127.0.0.1", port));
  close(server);
  EXPECT_EQ(0, port_is_available("127.0.0.1", port));
  // A null address is accepted and does not count as a bad one.
  EXPECT_EQ(0, port_is_available(nullptr, port));
  EXPECT_EQ(2, port_is_available("192.0.2.1", port));  // not a local address
}
