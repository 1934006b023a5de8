// Telemetry in the running daemon: kvt1d (its test host, which only adds
// the upload's port and pushes records) on a temporary directory, the
// stand-in telemetry service over real TLS with the test CA, tinyproxy for
// the configured proxy. Start and stop order, the upload at shut-down and
// on a worker, and the files left behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/daemon_runner.h"
#include "support/stand_in_telemetry_service.h"
#include "support/telemetry_files.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/tinyproxy.h"
#include "support/wait.h"

namespace {

using kvt1test::daemon_runner;
using kvt1test::StandInTelemetryService;
using kvt1test::TelemetryAnswer;
using kvt1test::TelemetryRequest;
using kvt1test::files::read_file;
using kvt1test::telemetry::exists;
using kvt1test::telemetry::records_of;

// The record texts the test host pushes.
std::vector<std::string> pushed(const std::string &tag, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back("name=kvt1_check_url2\toption=0x0\tresult=0x0\tcategories=101\tcategories_count=1\turl=http://" +
                  tag + std::to_string(i) + ".example/");
  }
  return out;
}

const TelemetryRequest *find(const std::vector<TelemetryRequest> &requests, const std::string &script) {
  for (const TelemetryRequest &r : requests) {
    if (r.script == script) return &r;
  }
  return nullptr;
}

// Each needle found after the one before it.
void expect_in_order(const std::string &text, const std::vector<std::string> &needles) {
  size_t at = 0;
  for (const std::string &n : needles) {
    size_t next = text.find(n, at);
    ASSERT_NE(next, std::string::npos) << "missing, or out of order: " << n;
    at = next + n.size();
  }
}

class TelemetryWiring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Inherited by the daemon: the test CA is the one trusted root.
    setenv("SSL_CERT_FILE", kvt1test::SharedTestCerts().ca_cert.c_str(), 1);
    unsetenv("KVT1_TLS_VERIFYCERT_ENABLE");
  }
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(service_.Start(kvt1test::SharedTestCerts().good, &error)) << error;
    telemetry_dir_ = d_.dir + "/telemetry";
    mkdir(telemetry_dir_.c_str(), 0755);
    d_.program = kvt1test::support_program("kvt1d_test_host");
    d_.set_property("TELEMETRY_HOST", "127.0.0.1");
    d_.set_property("TELEMETRY_LOG_PATH", telemetry_dir_);
    // No timed upload during a test.
    d_.set_property("TELEMETRY_INTERVAL", "1440");
  }
  // The host's options: the service's port and n records tagged tag.
  void Push(int n, const std::string &tag = "pushed", bool upload = false) {
    d_.args = {d_.dir,
               d_.pid_path,
               "telemetry_port=" + service_.port_text(),
               "push=" + std::to_string(n),
               "socket=" + d_.socket_path,
               "tag=" + tag};
    if (upload) d_.args.push_back("upload=1");
  }
  std::string current() const { return telemetry_dir_ + "/telemetry.log"; }
  std::string copy() const { return telemetry_dir_ + "/telemetry.log.tmp"; }
  std::string compressed() const { return copy() + ".gz"; }
  // Waits until the current log holds n records.
  bool WaitRecords(size_t n) {
    return kvt1test::eventually([&] { return records_of(read_file(current())).size() >= n; });
  }

  StandInTelemetryService service_;
  daemon_runner d_;
  std::string telemetry_dir_;
};

TEST_F(TelemetryWiring, ShutDownUploadsTheRecordsOfTheRunInTheStopOrder) {
  Push(25);
  ASSERT_TRUE(d_.start()) << d_.trace();
  ASSERT_TRUE(WaitRecords(25)) << d_.trace();
  EXPECT_TRUE(service_.Requests().empty());
  ASSERT_EQ(d_.stop(SIGTERM), 0) << d_.trace();

  std::vector<TelemetryRequest> r = service_.Requests();
  ASSERT_EQ(service_.Scripts(), (std::vector<std::string>{"confirm.cgi", "upload.cgi", "complete.cgi"}));
  for (const TelemetryRequest &q : r) {
    SCOPED_TRACE(q.script);
    EXPECT_EQ(q.Header("Host"), "127.0.0.1");
    ASSERT_FALSE(q.lines.empty());
    EXPECT_EQ(q.lines[0], "PLACE=test");  // FC_PLACE of kvt1.conf
  }
  EXPECT_EQ(r[0].Value("TELEMETRY_ENABLE"), "ALL");
  EXPECT_EQ(r[0].Value("TELEMETRY_LENGTH"), "25");
  EXPECT_EQ(r[1].Value("ENCODING"), "ZIP");
  EXPECT_NE(r[1].Value("SUMMARY").find("kvt1_check_url2=25,"), std::string::npos);
  ASSERT_TRUE(r[1].inflated_ok);
  EXPECT_EQ(records_of(r[1].inflated), pushed("pushed", 25));
  EXPECT_EQ(r[2].Value("RESULT"), "0");

  // Sent: no upload copy is left; the current log stays, fresh and empty.
  EXPECT_FALSE(exists(copy()));
  EXPECT_FALSE(exists(compressed()));
  ASSERT_TRUE(exists(current()));
  EXPECT_EQ(read_file(current()), "");

  const std::string t = d_.trace();
  expect_in_order(t, {"Start Telemetry Log", "Start Service Log.", "] -> [6]",
                      "Unlink socket file = ", "Start telemetry log upload.", "Succeed to send telemetry complete.",
                      "End telemetry log upload.", "Thread working end", "L1 Status [6] -> [7]", "Stop Event Loop.",
                      "Stop Telemetry Log", "Stop Service Log.", "Exit "});
}

TEST_F(TelemetryWiring, ConfigurationDecidesWhatIsSent) {
  struct Case {
    const char *what;
    const char *conf_key;
    const char *conf_value;
    const char *property_key;
    const char *property_value;
    const char *mode_sent;  // null: nothing is sent
  };
  const Case cases[] = {
      {"default: everything", nullptr, nullptr, nullptr, nullptr, "ALL"},
      {"summary only", "TELEMETRY_ENABLE", "2", nullptr, nullptr, "SUMMARY"},
      {"switched off", "TELEMETRY_ENABLE", "0", nullptr, nullptr, nullptr},
      {"switch-off code inside other text", "X_LIBRARY_INVALID_TELEMETRY", "abQm7vKe3wcd", nullptr, nullptr, nullptr},
      {"no telemetry directory", nullptr, nullptr, "TELEMETRY_LOG_PATH", "", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    service_.ClearRequests();
    kvt1test::files::remove_tree(telemetry_dir_);
    mkdir(telemetry_dir_.c_str(), 0755);
    daemon_runner d;
    d.program = d_.program;
    d.properties = d_.properties;
    if (c.property_key) d.set_property(c.property_key, c.property_value);
    if (c.conf_key) d.set_conf(c.conf_key, c.conf_value);
    d.args = {d.dir, d.pid_path, "telemetry_port=" + service_.port_text(), "push=4", "socket=" + d.socket_path};
    ASSERT_TRUE(d.start()) << d.trace();
    if (c.mode_sent) {
      ASSERT_TRUE(WaitRecords(4)) << d.trace();
    }
    ASSERT_EQ(d.stop(SIGTERM), 0) << d.trace();

    if (!c.mode_sent) {
      EXPECT_TRUE(service_.Requests().empty());
      // Nothing was written either.
      EXPECT_TRUE(records_of(read_file(current())).empty());
      EXPECT_NE(d.trace().find("End telemetry log upload."), std::string::npos);
      continue;
    }
    std::vector<TelemetryRequest> r = service_.Requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].Value("TELEMETRY_ENABLE"), c.mode_sent);
    const TelemetryRequest *up = find(r, "upload.cgi");
    ASSERT_NE(up, nullptr);
    EXPECT_NE(up->Value("SUMMARY").find("kvt1_check_url2=4,"), std::string::npos);
    if (std::string(c.mode_sent) == "SUMMARY") {
      EXPECT_EQ(up->Value("ENCODING"), "TEXT");
      EXPECT_TRUE(up->payload.empty());
    } else {
      ASSERT_TRUE(up->inflated_ok);
      EXPECT_EQ(records_of(up->inflated), pushed("pushed", 4));
    }
  }
}

TEST_F(TelemetryWiring, FailedShutDownUploadIsSentByTheNextRun) {
  TelemetryAnswer down;
  down.status = 500;
  service_.SetAnswer("confirm.cgi", down);
  Push(10, "first");
  ASSERT_TRUE(d_.start()) << d_.trace();
  ASSERT_TRUE(WaitRecords(10)) << d_.trace();
  ASSERT_EQ(d_.stop(SIGTERM, 60000), 0) << d_.trace();
  // Six attempts at the confirm, nothing after it, and the data kept.
  EXPECT_EQ(service_.Scripts(), std::vector<std::string>(6, "confirm.cgi"));
  EXPECT_EQ(records_of(read_file(copy())), pushed("first", 10));
  EXPECT_FALSE(exists(compressed()));

  service_.Reset();
  service_.ClearRequests();
  Push(5, "second");
  ASSERT_TRUE(d_.start()) << d_.trace();
  ASSERT_TRUE(WaitRecords(5)) << d_.trace();
  ASSERT_EQ(d_.stop(SIGTERM), 0) << d_.trace();
  std::vector<TelemetryRequest> r = service_.Requests();
  const TelemetryRequest *up = find(r, "upload.cgi");
  ASSERT_NE(up, nullptr);
  ASSERT_TRUE(up->inflated_ok);
  std::vector<std::string> both = pushed("first", 10);
  for (const std::string &s : pushed("second", 5)) both.push_back(s);
  EXPECT_EQ(records_of(up->inflated), both);
  EXPECT_FALSE(exists(copy()));
}

TEST_F(TelemetryWiring, TimedUploadRunsOnAWorkerWhileTheDaemonServes) {
  Push(3, "timed", true);
  ASSERT_TRUE(d_.start()) << d_.trace();
  kvt1test::eventually([&] { return service_.Scripts().size() >= 3; });
  ASSERT_EQ(service_.Scripts().size(), 3u) << d_.trace();
  // The service holds the complete request before it answers: the upload
  // has ended (and removed its copy) only once the daemon says so.
  ASSERT_TRUE(d_.wait_trace("End telemetry log upload.")) << d_.trace();
  EXPECT_TRUE(d_.running());
  const std::vector<TelemetryRequest> first = service_.Requests();
  const TelemetryRequest *up = find(first, "upload.cgi");
  ASSERT_NE(up, nullptr);
  ASSERT_TRUE(up->inflated_ok);
  EXPECT_EQ(records_of(up->inflated), pushed("timed", 3));
  // The worker's last line (waited for above) comes after it removed the copy.
  EXPECT_FALSE(exists(copy()));

  ASSERT_EQ(d_.stop(SIGTERM), 0) << d_.trace();
  // The shut-down upload follows, with nothing new to send.
  std::vector<TelemetryRequest> r = service_.Requests();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[3].Value("TELEMETRY_LENGTH"), "0");
  expect_in_order(d_.trace(), {"Try to telemetry log upload", "Start telemetry log upload.",
                               "End telemetry log upload.", "] -> [6]", "Start telemetry log upload."});
}

TEST_F(TelemetryWiring, ConfiguredProxyCarriesTheUpload) {
  kvt1test::TinyProxy proxy;
  std::string error;
  ASSERT_TRUE(proxy.Start("", "", &error)) << error;
  d_.set_conf("PROXY_HOST", "127.0.0.1");
  d_.set_conf("PROXY_PORT", proxy.port_text());
  Push(2);
  ASSERT_TRUE(d_.start()) << d_.trace();
  ASSERT_TRUE(WaitRecords(2)) << d_.trace();
  ASSERT_EQ(d_.stop(SIGTERM), 0) << d_.trace();
  EXPECT_EQ(service_.Scripts().size(), 3u);
  EXPECT_NE(proxy.ReadLog().find("CONNECT 127.0.0.1:" + service_.port_text()), std::string::npos) << proxy.ReadLog();
}

}  // namespace
