// Request layer of the download client against the stand-in download
// server (plain and TLS) and tinyproxy, all on loopback.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log/trace_log.h"
#include "engines/download_client.h"
#include "support/stand_in_download_server.h"
#include "support/test_certs.h"
#include "support/tinyproxy.h"

using kvt1test::Fault;
using kvt1test::ReceivedRequest;
using kvt1test::Route;
using kvt1test::StandInDownloadServer;

namespace {

// Global because the progress callback takes only two numbers and no context. There is no lock, so
// tests with several threads pass no callback.
std::vector<std::pair<unsigned long, unsigned long>> g_progress;
int g_cancel_after = -1;  // cancel at this callback (counted from 1); -1 never

// Records the call before deciding, so the call that cancels is counted too: with g_cancel_after
// at 1 the list ends up with exactly one entry. A nonzero return asks the client to stop.
int record_progress(unsigned long done, unsigned long total) {
  g_progress.emplace_back(done, total);
  return g_cancel_after > 0 && static_cast<int>(g_progress.size()) >= g_cancel_after ? 1 : 0;
}

// Builds a repeatable binary body: 7, 138, 13 and so on. As 131 is odd, every run of 256 bytes
// holds each byte value once, including NUL, CR and LF, so code that treats a file body as text
// would damage it.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

// One plain and one TLS server serve the whole suite, which saves a start for each test. Routes,
// recorded requests, client settings and progress therefore outlive a test, and SetUp has to reset
// them all.
class RequestsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("SSL_CERT_FILE", kvt1test::SharedTestCerts().ca_cert.c_str(), 1);
    download_initialize();
    // Held by pointer so that their life can be fitted between download_initialize and
    // download_finalize; TearDownTestSuite deletes them before the client is shut down.
    plain_ = new StandInDownloadServer;
    tls_ = new StandInDownloadServer;
    ASSERT_TRUE(plain_->Start());
    StandInDownloadServer::Options o;
    o.tls = true;
    o.cert_file = kvt1test::SharedTestCerts().good.cert;
    o.key_file = kvt1test::SharedTestCerts().good.key;
    std::string error;
    ASSERT_TRUE(tls_->Start(o, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
    download_finalize();
  }
  // A real proxy (a separate process that drops privileges at start) can be
  // slow on a loaded machine: paths through it get room.
  static void UseProxyTimeouts() {
    // Starts from a fresh struct and replaces the settings as a whole, so the ports must be filled
    // in again. The proxy is part of the same settings, which is why callers set it after this
    // call. The next SetUp brings the short limits back.
    dl_client_settings_t_ s;
    s.socket_timeout_ms = 10000;
    s.tls_io_limit_ms = 10000;
    s.tls_wait_ms = 5000;
    s.handshake_limit_ms = 20000;
    s.http_port = plain_->port_text();
    s.https_port = tls_->port_text();
    download_set_client_settings(s);
  }
  void SetUp() override {
    dl_client_settings_t_ s;
    // Short limits keep the failing cases quick. The stalled and slow body tests depend on them: a
    // server that is silent for longer than 500 ms has to count as failed.
    s.socket_timeout_ms = 500;
    s.tls_io_limit_ms = 500;
    s.tls_wait_ms = 300;
    s.handshake_limit_ms = 3000;
    s.http_port = plain_->port_text();
    s.https_port = tls_->port_text();
    download_set_client_settings(s);
    download_set_proxy("", "", "", "");
    download_set_source("", "");
    plain_->ClearRoutes();
    plain_->ClearRequests();
    tls_->ClearRoutes();
    tls_->ClearRequests();
    g_progress.clear();
    g_cancel_after = -1;
    char tmpl[] = "/tmp/kvt1_dltest_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    out_ = dir_ + "/out.bin";
  }
  // rmdir removes only an empty directory. A test that writes anything besides out.bin and
  // post.bin must delete it itself. Unlinking a file that was never made does no harm, so the
  // results are not looked at.
  void TearDown() override {
    unlink(out_.c_str());
    unlink((dir_ + "/post.bin").c_str());
    rmdir(dir_.c_str());
  }
  StandInDownloadServer &server(bool tls) { return tls ? *tls_ : *plain_; }
  // Hides the choice of transport, so that one loop body can demand the same behaviour of plain
  // and TLS.
  int info(bool tls, const std::string &path, std::vector<std::string> &lines) {
    return tls ? download_get_info_by_ssl("127.0.0.1", path, lines)
               : download_get_info_by_plain("127.0.0.1", path, lines);
  }
  // The empty second argument leaves the port to the settings. Progress is recorded unless a
  // caller says otherwise, so tests that loop over both transports clear g_progress between the
  // rounds when they look at it.
  int file(bool tls, const std::string &path, dl_progress_callback_t cb = record_progress) {
    return tls ? download_get_file_by_ssl("127.0.0.1", "", path, out_, cb)
               : download_get_file_by_plain("127.0.0.1", "", path, out_, cb);
  }
  std::string out_bytes() {
    std::string b;
    kvt1test::ReadFileBytes(out_, &b);
    return b;
  }

  static StandInDownloadServer *plain_;
  static StandInDownloadServer *tls_;
  std::string dir_;
  std::string out_;
};

// Static members need a definition outside the class; the servers themselves are created in
// SetUpTestSuite.
StandInDownloadServer *RequestsTest::plain_ = nullptr;
StandInDownloadServer *RequestsTest::tls_ = nullptr;

TEST_F(RequestsTest, InformationGetSendsTheQueryAndReturnsTheLines) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    server(tls).SetInfoAnswer("/fcdb/get.cgi", 0, {"2024022101", "http://127.0.0.1/db.gz"});
    std::vector<std::string> lines;
    ASSERT_EQ(info(tls, "/fcdb/get.cgi?reqid=60&kvtver=v", lines), DL_RET_OK);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "2024022101\r\n");  // as read, line end kept
    EXPECT_EQ(lines[1], "http://127.0.0.1/db.gz\r\n");

    std::vector<ReceivedRequest> seen = server(tls).Requests();
    ASSERT_EQ(seen.size(), 1u);
    // The whole line is compared: the client appends its two keys after the caller's query, with
    // the version set present even when empty, and asks with HTTP/1.0, where closing the
    // connection can end an answer.
    EXPECT_EQ(seen[0].request_line,
              "GET /fcdb/get.cgi?reqid=60&kvtver=v&ipaddr=127.0.0.1&category_versionset= HTTP/1.0");
    ASSERT_EQ(seen[0].headers.size(), 1u);  // no other header than Host
    EXPECT_EQ(seen[0].Header("Host"), "127.0.0.1");
  }
}

// Only code 3 has results of its own, and they differ between information and file. The other
// nonzero codes, known or not like 55, come back as one server error; the text for a code is
// looked up separately.
TEST_F(RequestsTest, ServerResultCodes) {
  struct Case {
    int code;
    int info_result;
    int file_result;
  } cases[] = {
      {3, DL_RET_INFO_EXPIRED, DL_RET_FILE_EXPIRED},   {100, DL_RET_SERVER_ERROR, DL_RET_SERVER_ERROR},
      {101, DL_RET_SERVER_ERROR, DL_RET_SERVER_ERROR}, {102, DL_RET_SERVER_ERROR, DL_RET_SERVER_ERROR},
      {55, DL_RET_SERVER_ERROR, DL_RET_SERVER_ERROR},
  };
  EXPECT_STREQ(dl_result_code_string(0), "Success");
  EXPECT_STREQ(dl_result_code_string(100), "Invalid parameter.");
  EXPECT_STREQ(dl_result_code_string(55), "Unknown Error");
  for (bool tls : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.code) + (tls ? " tls" : " plain"));
      // The failing answer still carries two proper lines. They are there to show that nothing
      // reaches the caller once the result code is not zero.
      server(tls).SetInfoAnswer("/i", c.code, {"2024022101", "http://127.0.0.1/x"});
      server(tls).SetFile("/f", "bytes", c.code);
      std::vector<std::string> lines;
      EXPECT_EQ(info(tls, "/i?reqid=60", lines), c.info_result);
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(file(tls, "/f"), c.file_result);
    }
  }
}

// At this level an answer with code 0 and no lines is a success. That lines are missing is noticed
// later by dl_protocol_parse_answer, which reports too few.
TEST_F(RequestsTest, ResultLineZeroWithoutLines) {
  server(false).SetInfoAnswer("/i", 0, {});
  std::vector<std::string> lines;
  EXPECT_EQ(info(false, "/i?reqid=60", lines), DL_RET_OK);
  EXPECT_TRUE(lines.empty());
}

// Malformed or cut answers, each for the information and the file GET,
// plain and over TLS.
TEST_F(RequestsTest, BrokenAnswersFail) {
  // A row applies to both kinds of request, with a result for each, because the same fault can
  // show up at different stages: a body cut short is a text failure for information and a body
  // failure for a file.
  struct Case {
    const char *name;
    Fault fault;
    int status;
    int info_result;
    int file_result;
  } cases[] = {
      {"404", Fault::kNone, 404, DL_RET_BAD_STATUS, DL_RET_BAD_STATUS},
      {"500", Fault::kNone, 500, DL_RET_BAD_STATUS, DL_RET_BAD_STATUS},
      {"result line no number", Fault::kWrongResultLine, 200, DL_RET_RESULT_LINE_FAIL, DL_RET_RESULT_LINE_FAIL},
      {"hex content length", Fault::kOddContentLength, 200, DL_RET_HEADER_READ_FAIL, DL_RET_HEADER_READ_FAIL},
      {"body cut short", Fault::kShortBody, 200, DL_RET_TEXT_READ_FAIL, DL_RET_BODY_READ_FAIL},
      {"closed after headers", Fault::kCloseAfterHeaders, 200, DL_RET_RESULT_LINE_FAIL, DL_RET_RESULT_LINE_FAIL},
      {"closed without answer", Fault::kCloseWithoutAnswer, 200, DL_RET_NO_HEADER, DL_RET_NO_HEADER},
      {"stalled", Fault::kStallHandshake, 200, DL_RET_HEADER_READ_FAIL, DL_RET_HEADER_READ_FAIL},
  };
  const std::string text = "2024022101\r\nhttp://127.0.0.1/a-rather-long-url-for-the-file-of-the-database\r\n";
  const std::string bytes = pattern(10000);
  for (bool tls : {false, true}) {
    for (const Case &c : cases) {
      if (tls && c.fault == Fault::kStallHandshake) continue;  // covered by the TLS handshake tests
      SCOPED_TRACE(std::string(c.name) + (tls ? " tls" : " plain"));
      Route info_route;
      info_route.status = c.status;
      info_route.body = text;
      info_route.fault = c.fault;
      // Copied after status and fault are set, so both routes fail alike and differ only in the
      // body.
      Route file_route = info_route;
      file_route.body = bytes;
      server(tls).SetRoute("/i", c.fault == Fault::kStallHandshake ? Route() : info_route);
      server(tls).SetRoute("/f", c.fault == Fault::kStallHandshake ? Route() : file_route);
      // A stall is a fault of the whole server, not of a route, so in that case the routes stay at
      // their defaults and the fault is set here.
      server(tls).SetGlobalFault(c.fault == Fault::kStallHandshake ? Fault::kStallHandshake : Fault::kNone);
      // Over TLS a close without close_notify is a failed read, never an end.
      bool unclean_tls_close = tls && c.fault == Fault::kCloseWithoutAnswer;
      std::vector<std::string> lines;
      // For a plain connection the same close is a normal end of data and gives "no header"; over
      // TLS it surfaces as a read error while the header is awaited.
      EXPECT_EQ(info(tls, "/i?reqid=60", lines), unclean_tls_close ? DL_RET_HEADER_READ_FAIL : c.info_result);
      EXPECT_EQ(file(tls, "/f"), unclean_tls_close ? DL_RET_HEADER_READ_FAIL : c.file_result);
      // The servers are shared, so a fault left on would spoil the next case and the tests after
      // it.
      server(tls).SetGlobalFault(Fault::kNone);
    }
  }
}

TEST_F(RequestsTest, AnswersWithoutContentLengthEndWithTheClose) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Route r;
    r.body = "v1\r\nv2\r\n";
    // With no length announced, the end of the connection is the only sign that the body is
    // complete.
    r.fault = Fault::kNoContentLength;
    server(tls).SetRoute("/i", r);
    std::vector<std::string> lines;
    ASSERT_EQ(info(tls, "/i?reqid=60", lines), DL_RET_OK);
    EXPECT_EQ(lines, (std::vector<std::string>{"v1\r\n", "v2\r\n"}));

    r.body = pattern(9000);
    server(tls).SetRoute("/f", r);
    ASSERT_EQ(file(tls, "/f"), DL_RET_OK);
    EXPECT_EQ(out_bytes(), r.body);
    ASSERT_FALSE(g_progress.empty());
    // The count covers the body alone; the result line in front of it is not part of the file.
    EXPECT_EQ(g_progress.back().first, 9000u);
    EXPECT_EQ(g_progress.back().second, 0u);  // no expected size given
    // Keeps the entries of the plain round from satisfying the checks of the TLS round.
    g_progress.clear();
  }
}

// Checks the progress reports as well as the file: the first number is a running total that must
// grow with each call, and the second is the full size, the same in every call.
TEST_F(RequestsTest, FileGetWritesTheBodyWithProgress) {
  const std::string bytes = pattern(20000);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    server(tls).SetFile("/db.gz", bytes);
    g_progress.clear();
    ASSERT_EQ(file(tls, "/db.gz"), DL_RET_OK);
    EXPECT_EQ(out_bytes(), bytes);
    // 20000 divided by 4096 is a little under 4.9, so at least five calls are needed. Reads may
    // return less, so there is no upper bound.
    ASSERT_GE(g_progress.size(), 5u);  // chunks of at most 4096 bytes
    unsigned long last = 0;
    for (auto &p : g_progress) {
      EXPECT_GT(p.first, last);
      EXPECT_LE(p.first - last, 4096u);
      EXPECT_EQ(p.second, 20000u);  // content length minus the result line
      last = p.first;
    }
    // The last report must equal the full size, or a caller showing progress would never reach the
    // end.
    EXPECT_EQ(last, 20000u);
  }
}

// The announced length is the limit: the surplus must not land in the file, and the client must
// return without taking it for an error.
TEST_F(RequestsTest, FileGetStopsAtTheExpectedSize) {
  const std::string bytes = pattern(5000);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Route r;
    r.body = bytes;
    r.fault = Fault::kExtraBytes;  // more bytes follow the announced body later
    server(tls).SetRoute("/f", r);
    ASSERT_EQ(file(tls, "/f"), DL_RET_OK);
    EXPECT_EQ(out_bytes(), bytes);
  }
}

TEST_F(RequestsTest, CancelAndEmptyBodyDiffer) {
  const std::string bytes = pattern(50000);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    server(tls).SetFile("/f", bytes);
    g_progress.clear();
    // Cancels at the first report, when most of the 50000 bytes are still to come.
    g_cancel_after = 1;
    EXPECT_EQ(file(tls, "/f"), DL_RET_CANCELLED);
    ASSERT_EQ(g_progress.size(), 1u);
    // The file holds exactly what was reported: a chunk is written before the callback hears of
    // it, and the partial file is left in place after a cancel.
    EXPECT_EQ(out_bytes(), bytes.substr(0, g_progress[0].first));
    // The downloads below use the same callback, and so does the TLS round; without the reset they
    // could be cancelled as well.
    g_cancel_after = -1;

    // Nothing after the result line is an error, not a cancel; with and
    // without a content length.
    Route r;
    r.body = bytes;
    r.fault = Fault::kEmptyBody;
    server(tls).SetRoute("/e", r);
    EXPECT_EQ(file(tls, "/e"), DL_RET_BODY_READ_FAIL);
    Route r2;
    // The body is left empty too, so here only the close tells the client that nothing is coming.
    r2.fault = Fault::kNoContentLength;
    server(tls).SetRoute("/e2", r2);
    EXPECT_EQ(file(tls, "/e2"), DL_RET_BODY_READ_FAIL);
  }
}

TEST_F(RequestsTest, SlowBodyWithinAndBeyondTheTimeLimit) {
  StandInDownloadServer slow;
  StandInDownloadServer::Options o;
  // 1000 bytes in pieces of 100 make ten pieces, 20 ms apart, so each wait stays far below the 500
  // ms limit.
  o.slow_delay_ms = 20;
  o.slow_piece = 100;
  ASSERT_TRUE(slow.Start(o));
  Route r;
  r.body = pattern(1000);
  r.fault = Fault::kSlowBody;
  slow.SetRoute("/f", r);
  ASSERT_EQ(download_get_file_by_plain("127.0.0.1", slow.port_text(), "/f", out_, record_progress), DL_RET_OK);
  EXPECT_EQ(out_bytes(), r.body);
  // Fewer than the ten pieces sent, because several may have arrived by the time of one read.
  EXPECT_GE(g_progress.size(), 5u);

  StandInDownloadServer slower;
  o.slow_delay_ms = 1500;  // beyond the 500 ms receive limit of the test settings
  ASSERT_TRUE(slower.Start(o));
  slower.SetRoute("/f", r);
  // The first long pause already exceeds the limit. The result is the same as for a cut body, so a
  // caller can't tell a timeout from a lost connection here.
  EXPECT_EQ(download_get_file_by_plain("127.0.0.1", slower.port_text(), "/f", out_, nullptr), DL_RET_BODY_READ_FAIL);
}

TEST_F(RequestsTest, OutputFileNotOpened) {
  // The file is really served, so the failure can come only from the output path.
  server(false).SetFile("/f", "abc");
  EXPECT_EQ(download_get_file_by_plain("127.0.0.1", "", "/f", dir_ + "/no/such/dir/x", nullptr), DL_RET_FILE_OPEN_FAIL);
}

TEST_F(RequestsTest, ConnectAndTlsFailuresOfOperations) {
  std::vector<std::string> lines;
  // A port that nothing listens on, so the connection is refused at once and no timeout has to run
  // out.
  EXPECT_EQ(download_get_file_by_plain("127.0.0.1", std::to_string(kvt1test::FreeLoopbackPort()), "/f", out_, nullptr),
            DL_RET_CONNECT_FAIL);
  // TLS spoken to a plain server.
  EXPECT_EQ(download_get_file_by_ssl("127.0.0.1", plain_->port_text(), "/f", out_, nullptr), DL_RET_TLS_FAIL);
  // A certificate for another name.
  StandInDownloadServer wrong;
  StandInDownloadServer::Options o;
  o.tls = true;
  o.cert_file = kvt1test::SharedTestCerts().wrong_host.cert;
  o.key_file = kvt1test::SharedTestCerts().wrong_host.key;
  ASSERT_TRUE(wrong.Start(o));
  // Served so that the download would work if the certificate were accepted; the name mismatch is
  // then the only reason to fail.
  wrong.SetFile("/f", "abc");
  EXPECT_EQ(download_get_file_by_ssl("127.0.0.1", wrong.port_text(), "/f", out_, nullptr), DL_RET_TLS_FAIL);
  EXPECT_TRUE(wrong.Requests().empty());  // nothing was sent to it
}

// The same path holds different bytes on each server, so the content shows which transport a URL
// led to.
TEST_F(RequestsTest, FetchByUrl) {
  server(false).SetFile("/p/db.gz", "plain bytes");
  server(true).SetFile("/p/db.gz", "tls bytes");
  EXPECT_EQ(download_get_file(plain_->BaseUrl() + "/p/db.gz", out_, nullptr), DL_RET_OK);
  EXPECT_EQ(out_bytes(), "plain bytes");
  EXPECT_EQ(download_get_file(tls_->BaseUrl() + "/p/db.gz", out_, nullptr), DL_RET_OK);
  EXPECT_EQ(out_bytes(), "tls bytes");
  // Without a port: the "https" service (here the TLS stand-in).
  EXPECT_EQ(download_get_file("https://127.0.0.1/p/db.gz", out_, nullptr), DL_RET_OK);
  EXPECT_EQ(out_bytes(), "tls bytes");

  EXPECT_EQ(download_get_file("ftp://127.0.0.1/p/db.gz", out_, nullptr), DL_RET_URL_REFUSED);
  // A blank would end the request target early and a line break would start a header of its own.
  // Tab and DEL are refused as control characters, and the last URL has no host to connect to. The
  // forced plain call must apply the same checks.
  const char *refused[] = {"http://127.0.0.1/p/db.gz HTTP/1.0\r\nX: y", "http://127.0.0.1/a b", "http://127.0.0.1/a\tb",
                           "http://127.0.0.1/a\x7f", "http:///nohost"};
  for (const char *url : refused) {
    EXPECT_EQ(download_get_file(url, out_, nullptr), DL_RET_URL_REFUSED) << url;
    EXPECT_EQ(download_get_file_force_http(url, out_, nullptr), DL_RET_URL_REFUSED) << url;
  }
  // The one request is the first download of this test, so none of the refused URLs reached the
  // server.
  EXPECT_EQ(plain_->Requests().size(), 1u);

  // Forced plain: an https URL without a port goes to the "http" service.
  plain_->ClearRequests();
  EXPECT_EQ(download_get_file_force_http("https://127.0.0.1/p/db.gz", out_, nullptr), DL_RET_OK);
  EXPECT_EQ(out_bytes(), "plain bytes");
  // A port written in the URL is kept when plain is forced; only the scheme is disregarded.
  EXPECT_EQ(download_get_file_force_http("https://127.0.0.1:" + plain_->port_text() + "/p/db.gz", out_, nullptr),
            DL_RET_OK);
  EXPECT_EQ(plain_->Requests().size(), 2u);
}

// Plain requests through a proxy use the absolute form; seen here by a
// stand-in playing the proxy, which answers from its own routes.
TEST_F(RequestsTest, AbsoluteFormThroughAProxy) {
  // The origin's name need not resolve: the client connects to the proxy and only passes the name
  // on, in the request line and the Host header.
  StandInDownloadServer proxy;
  ASSERT_TRUE(proxy.Start());
  proxy.SetFile("/p/db.gz", "via proxy");
  download_set_proxy("127.0.0.1", proxy.port_text(), "", "");
  EXPECT_EQ(download_get_file_by_plain("origin.example", "", "/p/db.gz", out_, nullptr), DL_RET_OK);
  // A port given by the caller becomes part of the absolute URL, as in the second request line
  // below; an empty one leaves it out, as in the first.
  EXPECT_EQ(download_get_file_by_plain("origin.example", "8080", "/p/db.gz", out_, nullptr), DL_RET_OK);
  // Credentials are set only for the third request, so the first one's header list also shows that
  // no authorization header is sent without them.
  download_set_proxy("127.0.0.1", proxy.port_text(), "user", "pw");
  EXPECT_EQ(download_get_file_force_http("http://origin.example/p/db.gz", out_, nullptr), DL_RET_OK);
  EXPECT_EQ(out_bytes(), "via proxy");

  std::vector<ReceivedRequest> seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].request_line, "GET http://origin.example/p/db.gz HTTP/1.0");
  EXPECT_EQ(seen[0].headers, (std::vector<std::string>{"Host: origin.example", "Proxy-Connection: Close"}));
  EXPECT_EQ(seen[1].request_line, "GET http://origin.example:8080/p/db.gz HTTP/1.0");
  // The lists are compared whole, so the order of the headers and the absence of others are
  // checked too.
  EXPECT_EQ(seen[2].headers,
            (std::vector<std::string>{"Host: origin.example",
                                      "Proxy-Authorization: Basic dXNlcjpwdw==", "Proxy-Connection: Close"}));
}

// Uses a separate proxy process for both ways through a proxy: the plain download is forwarded,
// the TLS one passes through a tunnel, so the client still checks the origin's certificate itself.
TEST_F(RequestsTest, RealProxyBothPaths) {
  UseProxyTimeouts();
  server(false).SetFile("/p/db.gz", "plain via tinyproxy");
  server(true).SetFile("/p/db.gz", "tls via tinyproxy");
  server(false).SetInfoAnswer("/i", 0, {"2024022101", "x"});
  for (bool with_auth : {false, true}) {
    SCOPED_TRACE(with_auth ? "auth" : "open");
    kvt1test::TinyProxy proxy;
    std::string error;
    // A new proxy for each round, as the credentials it demands are fixed when it starts. Its log
    // is added to failure messages below, since the cause may lie on that side.
    ASSERT_TRUE(with_auth ? proxy.Start("u", "pw", &error) : proxy.Start("", "", &error)) << error;
    download_set_proxy("127.0.0.1", proxy.port_text(), with_auth ? "u" : "", with_auth ? "pw" : "");
    EXPECT_EQ(download_get_file(plain_->BaseUrl() + "/p/db.gz", out_, nullptr), DL_RET_OK) << proxy.ReadLog();
    EXPECT_EQ(out_bytes(), "plain via tinyproxy");
    EXPECT_EQ(download_get_file(tls_->BaseUrl() + "/p/db.gz", out_, nullptr), DL_RET_OK) << proxy.ReadLog();
    EXPECT_EQ(out_bytes(), "tls via tinyproxy");
    std::vector<std::string> lines;
    EXPECT_EQ(download_get_info_by_plain("127.0.0.1", "/i?reqid=60", lines), DL_RET_OK);
    EXPECT_EQ(lines.size(), 2u);
    if (with_auth) {
      // Refused by the proxy: 407 for the plain GET, a failed tunnel for TLS.
      download_set_proxy("127.0.0.1", proxy.port_text(), "u", "bad");
      EXPECT_EQ(download_get_file(plain_->BaseUrl() + "/p/db.gz", out_, nullptr), DL_RET_BAD_STATUS);
      EXPECT_EQ(download_get_file(tls_->BaseUrl() + "/p/db.gz", out_, nullptr), DL_RET_CONNECT_FAIL);
    }
  }
}

TEST_F(RequestsTest, TextAndFilePosts) {
  Route r;
  r.body = "ok line\r\nsecond\r\n";
  tls_->SetRoute("/upload", r);
  plain_->SetRoute("/upload", r);
  // The caller supplies the complete header, including the blank line that ends it and the right
  // length: "a=1&b=22\n" is 9 bytes. The length is the third entry, which is why header[2] is
  // rewritten further down.
  std::vector<std::string> header = {"POST /upload HTTP/1.0\r\n", "Host: 127.0.0.1\r\n", "Content-Length: 9\r\n",
                                     "\r\n"};
  std::vector<std::string> body = {"a=1&b=22\n"};
  std::vector<std::string> answer;
  ASSERT_EQ(download_post_text_by_ssl("127.0.0.1", "ignored", header, body, answer), DL_RET_OK);
  // Every answer line goes to the caller, the result code line among them.
  EXPECT_EQ(answer, (std::vector<std::string>{"0\r\n", "ok line\r\n", "second\r\n"}));
  ASSERT_EQ(tls_->Requests().size(), 1u);
  EXPECT_EQ(tls_->Requests()[0].body, "a=1&b=22\n");

  // Cleared before each use, so the line counts below refer to one answer only.
  answer.clear();
  ASSERT_EQ(download_post_text_by_plain("127.0.0.1", plain_->port_text(), "unused", header, body, answer, true),
            DL_RET_OK);
  EXPECT_EQ(answer.size(), 3u);

  const std::string payload = pattern(10000);
  const std::string post_file = dir_ + "/post.bin";
  ASSERT_TRUE(kvt1test::WriteFileBytes(post_file, payload));
  // The announced length must cover the text and the file together, here 9 + 10000 = 10009.
  header[2] = "Content-Length: " + std::to_string(9 + payload.size()) + "\r\n";
  answer.clear();
  tls_->ClearRequests();
  ASSERT_EQ(download_post_file_by_ssl("127.0.0.1", "", header, body, post_file, answer), DL_RET_OK);
  ASSERT_EQ(tls_->Requests().size(), 1u);
  // The file follows the text part directly, with nothing in between.
  EXPECT_EQ(tls_->Requests()[0].body, "a=1&b=22\n" + payload);

  // An empty file is valid: only the 9 bytes of text are sent, and the length has to say so again.
  ASSERT_TRUE(kvt1test::WriteFileBytes(post_file, ""));
  header[2] = "Content-Length: 9\r\n";
  answer.clear();
  EXPECT_EQ(download_post_file_by_ssl("127.0.0.1", "", header, body, post_file, answer), DL_RET_OK);
  EXPECT_EQ(answer.size(), 3u);
  // A file that can't be opened is reported as a send failure, not as the file open failure used
  // for download output.
  EXPECT_EQ(download_post_file_by_ssl("127.0.0.1", "", header, body, dir_ + "/missing", answer), DL_RET_SEND_FAIL);

  // A cut answer to a POST is a failure too.
  r.fault = Fault::kShortBody;
  tls_->SetRoute("/upload", r);
  answer.clear();
  EXPECT_EQ(download_post_text_by_ssl("127.0.0.1", "", header, body, answer), DL_RET_TEXT_READ_FAIL);
}

TEST_F(RequestsTest, InformationAnswerLongerThanItsContentLength) {
  // The content length ends inside the second line: TLS cuts the line
  // there, plain reads the line whole; neither reads a further line.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Route r;
    r.body = "2024022101\r\nhttp://127.0.0.1/x\r\nthird\r\n";
    // "third\r\n" has 7 bytes, so 5 fewer leave only "th" inside the announced length. The TLS
    // path hands over just that, while the plain path finishes the line it has begun.
    r.fault = Fault::kLowContentLength;  // announces 5 bytes less: "ird\r\n" is beyond it
    server(tls).SetRoute("/i", r);
    std::vector<std::string> lines;
    ASSERT_EQ(info(tls, "/i?reqid=60", lines), DL_RET_OK);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], tls ? "th" : "third\r\n");
  }
}

// The trace as the real writer leaves it: credentials and keys masked,
// the verification switch and result named.
TEST_F(RequestsTest, TraceLinesHideCredentials) {
  // Tracing starts before the first download and goes to the test's own directory, so the log
  // holds only what happens here.
  trace_log_begin("");
  trace_log_set_path(dir_.c_str());
  trace_log_set_level(4);

  StandInDownloadServer proxy;  // sees the absolute form
  ASSERT_TRUE(proxy.Start());
  proxy.SetFile("/p/get.cgi", "x");
  download_set_proxy("127.0.0.1", proxy.port_text(), "traceuser", "Pw-Secret-1");
  // Puts a key in the query and the proxy credentials in a header of the same request, so one
  // traced request carries both kinds of secret.
  EXPECT_EQ(download_get_file_by_plain("origin.example", "", "/p/get.cgi?reqid=70&dlkey=KEY-SECRET-2&kvtver=1", out_,
                                       nullptr),
            DL_RET_OK);
  UseProxyTimeouts();
  kvt1test::TinyProxy tiny;
  std::string error;
  ASSERT_TRUE(tiny.Start("traceuser", "Pw-Secret-1", &error)) << error;
  download_set_proxy("127.0.0.1", tiny.port_text(), "traceuser", "Pw-Secret-1");
  tls_->SetInfoAnswer("/i", 0, {"2024022101", "x"});
  std::vector<std::string> lines;
  EXPECT_EQ(download_get_info_by_ssl("127.0.0.1", "/i?reqid=70&dlkey=KEY-SECRET-2", lines), DL_RET_OK);
  // The requests to the self-signed server below must go direct.
  download_set_proxy("", "", "", "");

  StandInDownloadServer self_signed;
  StandInDownloadServer::Options o;
  o.tls = true;
  o.cert_file = kvt1test::SharedTestCerts().self_signed.cert;
  o.key_file = kvt1test::SharedTestCerts().self_signed.key;
  ASSERT_TRUE(self_signed.Start(o));
  self_signed.SetFile("/f", "x");
  EXPECT_EQ(download_get_file_by_ssl("127.0.0.1", self_signed.port_text(), "/f", out_, nullptr), DL_RET_TLS_FAIL);
  // Takes effect on the next operation without initialising the client again: the same server is
  // refused before this line and accepted after it.
  setenv("KVT1_TLS_VERIFYCERT_ENABLE", "0", 1);
  EXPECT_EQ(download_get_file_by_ssl("127.0.0.1", self_signed.port_text(), "/f", out_, nullptr), DL_RET_OK);
  // The environment belongs to the process, so leaving the switch set would make later certificate
  // tests pass for the wrong reason.
  unsetenv("KVT1_TLS_VERIFYCERT_ENABLE");
  // Closed before reading, so that everything traced is in the file.
  trace_log_end();

  std::string trace;
  ASSERT_TRUE(kvt1test::ReadFileBytes(dir_ + "/trace.log", &trace));
  // Has to go before TearDown, where rmdir would fail on a directory that still holds the log.
  unlink((dir_ + "/trace.log").c_str());
  ASSERT_FALSE(trace.empty());
  // The encoded form can be turned back into the password by anyone, so it has to be absent just
  // as the password is.
  const std::string basic = "dHOmQ6K0z0SrBjN5MVKyL8HvtH8d";  // traceuser:Pw-Secret-1
  EXPECT_EQ(trace.find("Pw-Secret-1"), std::string::npos);
  EXPECT_EQ(trace.find(basic), std::string::npos);
  EXPECT_EQ(trace.find("KEY-SECRET-2"), std::string::npos);
  // The masked forms must be present. Without these checks the test would also pass if the lines
  // had not been written at all.
  EXPECT_NE(trace.find("Proxy-Authorization: Basic ****"), std::string::npos);
  EXPECT_NE(trace.find("dlkey=****"), std::string::npos);
  EXPECT_NE(trace.find("proxy_user = traceuser"), std::string::npos);
  EXPECT_NE(trace.find("X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT"), std::string::npos);
  EXPECT_NE(trace.find("KVT1_TLS_VERIFYCERT_ENABLE=0"), std::string::npos);
  // Both credential paths ran: the absolute form and the tunnel.
  EXPECT_EQ(proxy.Requests().at(0).Header("Proxy-Authorization"), "Basic " + basic);
  EXPECT_NE(trace.find("Established proxy connection."), std::string::npos);
}

// A body is never taken beyond the client's cap: with a Content-Length
// above it the answer is refused at once, without one the reading stops
// at the cap.
TEST_F(RequestsTest, BodiesAreCapped) {
  const std::string bytes = pattern(5000);
  struct Case {
    const char *name;
    Fault fault;
    // Counts the whole body including the result line: 5000 bytes plus the 3 of "0\r\n" make 5003,
    // which just fits.
    unsigned long long cap;
    int file_result;
    int info_result;
  } cases[] = {
      {"no length, over the cap", Fault::kNoContentLength, 1000, DL_RET_BODY_READ_FAIL, DL_RET_TEXT_READ_FAIL},
      {"length over the cap", Fault::kNone, 1000, DL_RET_HEADER_READ_FAIL, DL_RET_HEADER_READ_FAIL},
      {"no length, at the cap", Fault::kNoContentLength, 5003, DL_RET_OK, DL_RET_OK},
      {"length at the cap", Fault::kNone, 5003, DL_RET_OK, DL_RET_OK},
  };
  for (bool tls : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " tls" : " plain"));
      Route file_route;
      file_route.body = bytes;  // with the result line "0\r\n": 5003 bytes
      file_route.fault = c.fault;
      server(tls).SetRoute("/f", file_route);
      Route info_route = file_route;
      info_route.body.clear();
      // Adds numbered lines until 5000 bytes are reached, cuts the text to 4998 and closes it with
      // a line end. The body is then exactly as long as the file's, and one cap suits both.
      for (int i = 0; info_route.body.size() < bytes.size(); ++i) {
        info_route.body += "line " + std::to_string(i) + "\r\n";
      }
      info_route.body.resize(bytes.size() - 2);
      info_route.body += "\r\n";
      server(tls).SetRoute("/i", info_route);

      // Begins with a copy of the current default, which brings the ports and time limits along,
      // and changes only the cap. The default itself stays as it was for other tests.
      dl_client_settings_t_ s = download_get_client_settings();
      s.body_cap_bytes = c.cap;
      dl_client client(s);
      EXPECT_EQ(tls ? client.get_file_by_ssl("127.0.0.1", "", "/f", out_, nullptr)
                    : client.get_file_by_plain("127.0.0.1", "", "/f", out_, nullptr),
                c.file_result);
      std::string got = out_bytes();
      // Holds for failures too: the file may contain what was read up to the cap, but not more.
      // Reaching the cap early is an error, so a shortened file is not passed off as complete.
      EXPECT_LE(got.size(), c.cap);
      if (c.file_result == DL_RET_OK) {
        EXPECT_EQ(got, bytes);
      }
      std::vector<std::string> lines;
      EXPECT_EQ(tls ? client.get_info_by_ssl("127.0.0.1", "/i?reqid=60", lines)
                    : client.get_info_by_plain("127.0.0.1", "/i?reqid=60", lines),
                c.info_result);
      size_t text = 0;
      for (const std::string &l : lines) text += l.size();
      // The lines handed to the caller are bound by the same cap, whatever the result.
      EXPECT_LE(text, c.cap);
    }
  }
}

// The category version set goes into every information request line: a
// value that would break the line (a line break adds a header) is never
// sent.
TEST_F(RequestsTest, VersionSetThatWouldBreakTheRequestIsNotSent) {
  // The client asks the source for the value with each request, so changing text between the
  // rounds is enough and nothing has to be registered again.
  struct FixedSet : dl_versionset_source {
    std::string text;
    std::string cat_versionset() const override { return text; }
  } source;
  download_set_versionset_source(&source);
  server(false).SetInfoAnswer("/i", 0, {"2024022101", "http://127.0.0.1/x"});
  // The two good values are a date-like number and a word. The bad ones would add a header, end
  // the request target early, or break the line with a lone newline.
  struct Case {
    const char *set;
    int result;
  } cases[] = {
      {"2024010101", DL_RET_OK},
      {"LATEST", DL_RET_OK},
      {"2024010101\r\nX-Injected: 1", DL_RET_SEND_FAIL},
      {"2024010101 HTTP/1.0", DL_RET_SEND_FAIL},
      {"2024\n", DL_RET_SEND_FAIL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.set);
    source.text = c.set;
    plain_->ClearRequests();
    std::vector<std::string> lines;
    EXPECT_EQ(download_get_info_by_plain("127.0.0.1", "/i?reqid=60", lines), c.result);
    std::vector<ReceivedRequest> seen = plain_->Requests();
    if (c.result == DL_RET_OK) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].QueryValue("category_versionset"), c.set);
    } else {
      // The send failure must come before any byte leaves; a half-sent request would show up here.
      EXPECT_TRUE(seen.empty());
    }
  }
  // The client was given the address of a local object, so it must be taken back before the
  // function returns.
  download_set_versionset_source(nullptr);
}

// Clients with settings of their own run beside each other and beside
// changes of the process default: a telemetry-like client through a proxy,
// one straight to the server, while the default keeps being replaced.
TEST_F(RequestsTest, ClientsKeepTheirOwnSettings) {
  StandInDownloadServer proxy;  // answers the absolute form from its routes
  ASSERT_TRUE(proxy.Start());
  proxy.SetFile("/c", "via proxy");
  plain_->SetFile("/c", "direct");

  dl_client_settings_t_ via = download_get_client_settings();
  // Only this copy gets the proxy; direct is copied from the default, which has none at this
  // point.
  dl_settings_set_proxy(via, "127.0.0.1", proxy.port_text(), "", "");
  dl_client_settings_t_ direct = download_get_client_settings();
  // Declared const and used by two threads each without a lock: a download must not change the
  // client it runs on.
  const dl_client proxied(via);
  const dl_client straight(direct);

  std::atomic<bool> done{false};
  // Nothing listens here. If a worker picked up the default proxy in place of its own settings,
  // its download would fail and the count at the end would fall short.
  const int dead_port = kvt1test::FreeLoopbackPort();
  std::thread flipper([&] {
    while (!done) {
      download_set_proxy("127.0.0.1", std::to_string(dead_port), "", "");
      download_set_proxy("", "", "", "");
    }
  });
  std::atomic<int> good{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      // Odd threads use the proxy and even ones go straight. Each has its own output file, so they
      // can't overwrite each other's bytes.
      const dl_client &client = (t % 2) ? proxied : straight;
      const char *want = (t % 2) ? "via proxy" : "direct";
      std::string out = dir_ + "/k" + std::to_string(t);
      for (int i = 0; i < 5; ++i) {
        // Through the proxy the origin's name is the proxy's to resolve.
        int rc = (t % 2) ? client.get_file_by_plain("origin.example.invalid", "", "/c", out, nullptr)
                         : client.get_file_by_plain("127.0.0.1", "", "/c", out, nullptr);
        std::string got;
        kvt1test::ReadFileBytes(out, &got);
        // Workers only count successes, and the main thread checks the total once they have
        // finished. The bytes are compared as well, since a wrong route could still return
        // success.
        if (rc == DL_RET_OK && got == want) ++good;
      }
      unlink(out.c_str());
    });
  }
  for (std::thread &w : workers) w.join();
  // Set only after the workers have joined, so the default keeps changing for as long as downloads
  // run.
  done = true;
  flipper.join();
  // Four threads with five downloads each.
  EXPECT_EQ(good.load(), 20);
  download_set_proxy("", "", "", "");
}

// Operations on several threads at once, each with its own context, while
// another thread keeps replacing the process-wide settings.
TEST_F(RequestsTest, ConcurrentOperations) {
  const std::string bytes = pattern(30000);
  tls_->SetFile("/c", bytes);
  plain_->SetFile("/c", bytes);
  std::atomic<bool> done{false};
  // Writes the same empty values again and again, so no result may change. What is put under
  // strain is replacing the settings while other threads read them.
  std::thread flipper([&] {
    while (!done) {
      download_set_source("", "");
      download_set_proxy("", "", "", "");
    }
  });
  std::vector<std::thread> workers;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        // The thread's own name for the file, reused in each round and removed after it, which
        // leaves the directory empty for TearDown.
        std::string out = dir_ + "/c" + std::to_string(t);
        // Odd threads use TLS and even ones plain, so both paths run at the same time against the
        // shared servers.
        int rc = (t % 2) ? download_get_file_by_ssl("127.0.0.1", "", "/c", out, nullptr)
                         : download_get_file_by_plain("127.0.0.1", "", "/c", out, nullptr);
        std::string got;
        kvt1test::ReadFileBytes(out, &got);
        if (rc == DL_RET_OK && got == bytes) ++good;
        unlink(out.c_str());
      }
    });
  }
  for (std::thread &w : workers) w.join();
  done = true;
  flipper.join();
  // Six threads with four downloads each; a single failed or damaged one makes the count too low.
  EXPECT_EQ(good.load(), 24);
}

}  // namespace
