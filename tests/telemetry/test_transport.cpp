// The upload's own download client: an upload and a database download run
// at the same time, each through its own proxy (or none), over real
// tinyproxy processes, the stand-in telemetry service (TLS) and the
// stand-in download server.
#include <stdlib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engines/download_client.h"
#include "support/stand_in_download_server.h"
#include "support/stand_in_telemetry_service.h"
#include "support/telemetry_files.h"
#include "support/test_certs.h"
#include "support/tinyproxy.h"
#include "telemetry/telemetry_log.h"
#include "telemetry/telemetry_records.h"
#include "telemetry/telemetry_transport.h"
#include "telemetry/telemetry_upload.h"

using kvt1test::StandInDownloadServer;
using kvt1test::StandInTelemetryService;
using kvt1test::TelemetryAnswer;
using kvt1test::TelemetryFault;
using kvt1test::TinyProxy;
using kvt1test::telemetry::ScratchLog;
using kvt1test::telemetry::wait_until;

namespace {

// Lines of a tinyproxy log, from byte from on, that name a request it
// relayed.
std::vector<std::string> relayed(const TinyProxy &proxy, size_t from) {
  // The proxies run for a whole test and their logs only grow, so callers take the log size before
  // a case and pass it as from. Lines of earlier cases then can't satisfy or break a later check.
  std::vector<std::string> out;
  const std::string log = proxy.ReadLog();
  size_t start = from;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    // A last line without a newline still counts: end becomes the log size, and start then passes
    // it and ends the loop.
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find("Request (file descriptor") != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// The needle may sit anywhere in a relayed request line, so a bare host:port and a longer
// host:port/path both work. Port numbers tell the targets apart, as everything here listens on
// 127.0.0.1.
bool relayed_any(const TinyProxy &proxy, size_t from, const std::string &needle) {
  for (const std::string &line : relayed(proxy, from)) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Fixture with its own service, download server and two proxies for each test. The client settings
// it changes are process-wide, so SetUp saves the download default and TearDown puts it back.
class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The test CA has to be the trusted one before the client is initialised, or the service's
    // certificate would not verify. The next line removes any override, so checking stays on.
    setenv("SSL_CERT_FILE", kvt1test::SharedTestCerts().ca_cert.c_str(), 1);
    unsetenv("KVT1_TLS_VERIFYCERT_ENABLE");
    download_initialize();
  }
  static void TearDownTestSuite() { download_finalize(); }

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(service_.Start(kvt1test::SharedTestCerts().good, &error)) << error;
    ASSERT_TRUE(server_.Start(StandInDownloadServer::Options(), &error)) << error;
    // The answer is registered under the bare path. The test asks for it with ?reqid=60 added, and
    // the server reports the path without the query.
    server_.SetInfoAnswer("/fcdb/get.cgi", 0, {"2024022101"});
    ASSERT_TRUE(upload_proxy_.Start("", "", &error)) << error;
    ASSERT_TRUE(download_proxy_.Start("", "", &error)) << error;
    // Taken before a test touches the default, so that TearDown restores what was there at the
    // start and not a test's own ports.
    saved_default_ = download_get_client_settings();
    log_.reset(new ScratchLog(TELEMETRY_MODE_ALL));
    telemetry_upload_set_job_queue(nullptr);
  }
  void TearDown() override {
    log_.reset();
    download_set_client_settings(saved_default_);
    // Default-constructed settings remove this test's port, limits, host and proxy from the upload
    // side, which would otherwise carry over into the next test.
    telemetry_transport_set_client_settings(dl_client_settings_t_());
    telemetry_upload_set_settings(telemetry_upload_settings_t_());
  }

  // The upload's client: the service's port, short limits.
  void UseTelemetryClient() {
    dl_client_settings_t_ s;
    // The test stalls a confirm for 1500 ms. That is below each of the four limits here (2000,
    // 3000, 3000 and 5000), so the stalled step still succeeds on its first try and no second
    // confirm shows up.
    s.socket_timeout_ms = 2000;
    s.tls_io_limit_ms = 3000;
    s.tls_wait_ms = 3000;
    s.handshake_limit_ms = 5000;
    s.https_port = service_.port_text();
    telemetry_transport_set_client_settings(s);
  }
  // The process default that downloads use: the download server's port for
  // plain HTTP, a port nobody listens on for TLS (so an upload that took
  // this port would fail).
  void UseDownloadDefault() {
    dl_client_settings_t_ s;
    s.socket_timeout_ms = 2000;
    s.http_port = server_.port_text();
    s.https_port = std::to_string(kvt1test::FreeLoopbackPort());
    download_set_client_settings(s);
  }

  StandInTelemetryService service_;
  StandInDownloadServer server_;
  TinyProxy upload_proxy_, download_proxy_;
  dl_client_settings_t_ saved_default_;
  std::unique_ptr<ScratchLog> log_;
};

// Runs the same overlap three times with a different choice of proxies. Each case checks both
// directions: the traffic that should pass a proxy does, and the other side's traffic never
// appears in its log.
TEST_F(TransportTest, UploadAndDownloadEachKeepTheirOwnProxy) {
  struct Case {
    const char *what;
    bool upload_via_proxy;
    bool download_via_proxy;
  };
  for (const Case &c :
       {Case{"upload through a proxy, download direct", true, false},
        Case{"upload direct, download through a proxy", false, true}, Case{"each through its own proxy", true, true}}) {
    SCOPED_TRACE(c.what);
    UseTelemetryClient();
    UseDownloadDefault();
    // This comes after UseDownloadDefault because the settings installed there have proxy fields
    // of their own. Set earlier, the proxy could be overwritten.
    if (c.download_via_proxy) download_set_proxy("127.0.0.1", download_proxy_.port_text(), "", "");
    // Read after the proxy is set, so the comparison at the end of the case covers the proxy as
    // well as the ports.
    const dl_client_settings_t_ download_before = download_get_client_settings();
    const size_t upload_log_from = upload_proxy_.ReadLog().size();
    const size_t download_log_from = download_proxy_.ReadLog().size();

    telemetry_upload_settings_t_ t;
    t.host = "127.0.0.1";
    t.place = "JP";
    // With both proxy fields left at their defaults the upload connects directly.
    if (c.upload_via_proxy) {
      t.proxy_host = "127.0.0.1";
      t.proxy_port = upload_proxy_.port_text();
    }
    telemetry_upload_set_settings(t);

    service_.Reset();
    service_.ClearRequests();
    server_.ClearRequests();
    unsigned int cats[] = {101};
    WriteTelemetryLog("kvt1_check_url2", 0, 0, cats, 1, "http://proxy-case.example/");
    // The upload must not start before the log counts the record, or it could find nothing to
    // send.
    ASSERT_TRUE(wait_until([] { return telemetry_log_get_length() >= 1; }));

    // The confirm stalls, so the download runs while the upload is under way.
    TelemetryAnswer stall;
    stall.fault = TelemetryFault::kStall;
    stall.stall_ms = 1500;
    // A queued answer serves one request. Only this confirm stalls, and the upload and complete
    // steps are answered at once.
    service_.QueueAnswers("confirm.cgi", {stall});
    // The count is read before the thread starts, so a rise can only come from this upload.
    // Waiting for the rise puts the download inside the 1500 ms stall.
    const int connections = service_.ConnectionCount();
    std::thread upload([] { telemetry_upload_run("TelemetryUpload_byThread", 0); });
    ASSERT_TRUE(wait_until([&] { return service_.ConnectionCount() > connections; }));
    std::vector<std::string> lines;
    const int download = download_get_info_by_plain("127.0.0.1", "/fcdb/get.cgi?reqid=60", lines);
    // The upload is joined before the recorded requests and proxy logs are examined, so that they
    // hold all three of its steps.
    upload.join();

    EXPECT_EQ(download, 0);
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(server_.Requests()[0].path, "/fcdb/get.cgi") << server_.Requests()[0].request_line;
    EXPECT_EQ(service_.Scripts(), (std::vector<std::string>{"confirm.cgi", "upload.cgi", "complete.cgi"}));

    // TLS goes through a proxy as a CONNECT, which names only host and port. A plain HTTP request
    // carries the whole URL, so the download's target can include the path.
    const std::string service_target = "127.0.0.1:" + service_.port_text();
    const std::string download_target = "127.0.0.1:" + server_.port_text() + "/fcdb/get.cgi";
    // Comparing with the case's flag also tests the direct case: with upload_via_proxy false, a
    // single relayed line for the service fails it.
    EXPECT_EQ(relayed_any(upload_proxy_, upload_log_from, service_target), c.upload_via_proxy)
        << upload_proxy_.ReadLog();
    EXPECT_FALSE(relayed_any(upload_proxy_, upload_log_from, download_target)) << upload_proxy_.ReadLog();
    EXPECT_EQ(relayed_any(download_proxy_, download_log_from, download_target), c.download_via_proxy)
        << download_proxy_.ReadLog();
    EXPECT_FALSE(relayed_any(download_proxy_, download_log_from, service_target)) << download_proxy_.ReadLog();

    // The upload left the downloads' settings as they were.
    const dl_client_settings_t_ download_after = download_get_client_settings();
    EXPECT_EQ(download_after.proxy.host, download_before.proxy.host);
    EXPECT_EQ(download_after.proxy.port, download_before.proxy.port);
    EXPECT_EQ(download_after.source.ip_v4, download_before.source.ip_v4);
    EXPECT_EQ(download_after.https_port, download_before.https_port);
  }
}

}  // namespace
