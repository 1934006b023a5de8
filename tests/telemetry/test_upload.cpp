// The telemetry upload end to end: the telemetry log on real files, the
// download client over real TLS, and the stand-in telemetry service.
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/version_strings.h"
#include "engines/download_client.h"
#include "support/stand_in_telemetry_service.h"
#include "support/telemetry_files.h"
#include "support/test_certs.h"
#include "telemetry/telemetry_log.h"
#include "telemetry/telemetry_records.h"
#include "telemetry/telemetry_transport.h"
#include "telemetry/telemetry_upload.h"

using kvt1test::StandInTelemetryService;
using kvt1test::TelemetryAnswer;
using kvt1test::TelemetryFault;
using kvt1test::TelemetryRequest;
using kvt1test::files::read_file;
using kvt1test::telemetry::exists;
using kvt1test::telemetry::records_of;
using kvt1test::telemetry::ScratchLog;
using kvt1test::telemetry::wait_until;

namespace {

// The client skips the first line of an answer, so tests put a filler such as "OK" there and the
// keys that matter after it. An empty list gives an answer with no lines.
TelemetryAnswer answer(std::vector<std::string> lines, int status = 200) {
  TelemetryAnswer a;
  a.lines = std::move(lines);
  a.status = status;
  return a;
}

// stall_ms matters for kStall and stays 0 for the faults that cut or close the connection.
TelemetryAnswer fault(TelemetryFault f, int stall_ms = 0) {
  TelemetryAnswer a;
  a.fault = f;
  a.stall_ms = stall_ms;
  return a;
}

// The caller owns the result. EXPECT_TRUE is used because the fatal ASSERT macros need a function
// that returns void, so a service that failed to start is still returned.
StandInTelemetryService *StartService(const kvt1test::CertPair &pair) {
  auto *s = new StandInTelemetryService;
  std::string error;
  EXPECT_TRUE(s->Start(pair, &error)) << error;
  return s;
}

// A test pushes records into the log, sets how the service answers each script, runs an upload,
// and then looks at the requests received and at the files left on disk. One service is shared by
// the suite, while the log and the settings are renewed by Begin.
class UploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("SSL_CERT_FILE", kvt1test::SharedTestCerts().ca_cert.c_str(), 1);
    unsetenv("KVT1_TLS_VERIFYCERT_ENABLE");
    download_initialize();
    service_ = StartService(kvt1test::SharedTestCerts().good);
  }
  static void TearDownTestSuite() {
    delete service_;
    download_finalize();
  }
  // Tests that need another mode, or a fresh start for each case, call Begin again themselves.
  void SetUp() override { Begin(TELEMETRY_MODE_ALL); }
  void Begin(int mode) {
    // The old log goes first. A single reset(new ...) would build the new ScratchLog while the old
    // one still existed, and both work on the one process-wide telemetry log.
    log_.reset();
    log_.reset(new ScratchLog(mode));
    // Given in minutes but read back in seconds: 480 here is 480 * 60 = 28800 from
    // telemetry_log_get_interval. CompleteAnswerSetsTheInterval relies on this as the unchanged
    // value.
    telemetry_log_set_interval(480);
    telemetry_upload_set_job_queue(nullptr);
    telemetry_upload_settings_t_ settings;
    settings.host = "127.0.0.1";
    settings.place = "JP";
    telemetry_upload_set_settings(settings);
    // Begin points the client at the shared service, so a test that wants another port must call
    // UsePort after Begin.
    UsePort(service_->port_text());
    // Answers set by an earlier test or case are dropped here. A test therefore sets its own
    // answers after Begin, never before.
    service_->Reset();
    service_->ClearRequests();
  }
  void TearDown() override { log_.reset(); }
  // The limits are short so that failing steps end quickly. A stall of 300 ms stays below all of
  // them and succeeds, while one of 3000 ms outlasts the 700 ms I/O limit and fails.
  static void UsePort(const std::string &port) {
    dl_client_settings_t_ s;
    s.socket_timeout_ms = 1000;
    s.tls_io_limit_ms = 700;
    s.tls_wait_ms = 500;
    s.handshake_limit_ms = 3000;
    s.https_port = port;
    telemetry_transport_set_client_settings(s);
  }
  // Pushes records through the check version 2 writer and waits for the file.
  std::vector<std::string> Push(const std::string &tag, int n) {
    std::vector<std::string> texts;
    // The wait is relative to the current length, so Push also works on a log that already holds
    // records.
    const int64_t before = telemetry_log_get_length();
    unsigned int cats[] = {101};
    for (int i = 0; i < n; ++i) {
      std::string url = "http://" + tag + std::to_string(i) + ".example/";
      WriteTelemetryLog("kvt1_check_url2", 0, 0, cats, 1, url.c_str());
      // This is the text the record must have when it comes back out of the upload. Push("kept",
      // 3) returns three of them, for kept0, kept1 and kept2, in the order they must arrive.
      texts.push_back("name=kvt1_check_url2\toption=0x0\tresult=0x0\tcategories=101\tcategories_count=1\turl=" + url);
    }
    EXPECT_TRUE(wait_until([&] { return telemetry_log_get_length() == before + n; }));
    return texts;
  }
  // The last argument 0 means don't wait: the call returns 1 if another upload is running. A
  // return of 0 does not mean the data was delivered, since a failed confirm gives 0 too, so tests
  // check the requests and the files.
  static int Upload() { return telemetry_upload_run("TelemetryUpload_byThread", 0); }
  // Returns the first request for the script, or null if that step was not sent. The pointer leads
  // into the caller's vector, which is why callers keep Requests() in a local variable first.
  static const TelemetryRequest *Find(const std::vector<TelemetryRequest> &requests, const std::string &script) {
    for (const TelemetryRequest &r : requests) {
      if (r.script == script) return &r;
    }
    return nullptr;
  }
  // After a failed upload, with the service answering again: n new records
  // are pushed and the next upload sends the kept ones and them, in order.
  void ExpectKeptRecordsGoWithTheNext(std::vector<std::string> kept, const std::string &tag, int n) {
    // Reset ends the failure the test had set up, and clearing the requests makes Find return the
    // new upload step and not an earlier one.
    service_->Reset();
    service_->ClearRequests();
    std::vector<std::string> added = Push(tag, n);
    ASSERT_EQ(Upload(), 0);
    const std::vector<TelemetryRequest> received = service_->Requests();
    const TelemetryRequest *up = Find(received, "upload.cgi");
    ASSERT_NE(up, nullptr);
    ASSERT_TRUE(up->inflated_ok);
    // Kept records go before new ones. With three kept and two added, the upload must hold exactly
    // five, oldest first, with none lost or sent twice.
    kept.insert(kept.end(), added.begin(), added.end());
    EXPECT_EQ(records_of(up->inflated), kept);
  }
  // Length of the text part alone: each line plus its two-byte line end, so "PLACE=JP" counts 10.
  // A compressed payload comes on top and is added by the caller.
  static size_t BodyLength(const TelemetryRequest &r) {
    size_t n = 2;  // the closing empty line
    for (const std::string &l : r.lines) n += l.size() + 2;
    return n;
  }

  // Static because the suite's set-up creates it and the static helpers use it. It is deleted
  // once, in TearDownTestSuite.
  static StandInTelemetryService *service_;
  std::unique_ptr<ScratchLog> log_;
};

StandInTelemetryService *UploadTest::service_ = nullptr;

TEST_F(UploadTest, AllModeSendsTheCompressedLog) {
  std::vector<std::string> texts = Push("all", 40);
  ASSERT_EQ(Upload(), 0);
  ASSERT_EQ(service_->Scripts(), (std::vector<std::string>{"confirm.cgi", "upload.cgi", "complete.cgi"}));
  std::vector<TelemetryRequest> r = service_->Requests();
  // The headers are compared by position, and their number is checked first. A missing, extra or
  // reordered header therefore fails the test.
  const std::vector<std::string> header_names = {"Host", "Connection", "Content-Length", "Content-Type", "User-Agent"};
  for (const TelemetryRequest &q : r) {
    SCOPED_TRACE(q.script);
    EXPECT_EQ(q.request_line, "POST /" + q.script + " HTTP/1.0");
    ASSERT_EQ(q.headers.size(), header_names.size());
    for (size_t i = 0; i < header_names.size(); ++i) {
      // Comparing one character more than the name takes in the colon, so a longer header name
      // with the same beginning does not match.
      EXPECT_EQ(q.headers[i].substr(0, header_names[i].size() + 1), header_names[i] + ":");
    }
    EXPECT_EQ(q.Header("Host"), "127.0.0.1");
    EXPECT_EQ(q.Header("Connection"), "Close");
    EXPECT_EQ(q.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(q.Header("User-Agent"), std::string("Quorvanta/") + version_get_number());
    ASSERT_GE(q.lines.size(), 2u);
    EXPECT_EQ(q.lines[0], "PLACE=JP");
    EXPECT_EQ(q.lines[1], std::string("VERSION=") + version_get_string());
    EXPECT_EQ(std::to_string(q.body.size()), q.Header("Content-Length"));
  }
  const TelemetryRequest &confirm = r[0];
  EXPECT_EQ(confirm.Value("TELEMETRY_ENABLE"), "ALL");
  // LENGTH counts records, here the 40 pushed. SIZE differs with the stored form, so it is only
  // required not to be zero.
  EXPECT_EQ(confirm.Value("TELEMETRY_LENGTH"), "40");
  EXPECT_NE(confirm.Value("TELEMETRY_SIZE"), "0");
  // The confirm consists of lines only. Any payload after them would make the body longer than
  // BodyLength.
  EXPECT_EQ(confirm.body.size(), BodyLength(confirm));

  const TelemetryRequest &up = r[1];
  EXPECT_EQ(up.Value("ENCODING"), "ZIP");
  EXPECT_EQ(up.Value("INDEX"), "0");
  EXPECT_NE(up.Value("SUMMARY").find("kvt1_check_url2="), std::string::npos);
  // SIZE is the length of the compressed bytes as sent, not of the log before compression. The
  // next check shows that the body is the lines plus these bytes and nothing more.
  EXPECT_EQ(up.Value("SIZE"), std::to_string(up.payload.size()));
  EXPECT_EQ(up.body.size(), BodyLength(up) + up.payload.size());
  ASSERT_TRUE(up.inflated_ok);
  EXPECT_EQ(records_of(up.inflated), texts);

  EXPECT_EQ(r[2].Value("RESULT"), "0");
  EXPECT_EQ(r[2].Value("MESSAGE"), "OK");
  // Sent: both copies are gone.
  EXPECT_FALSE(exists(log_->copy()));
  EXPECT_FALSE(exists(log_->compressed()));
}

TEST_F(UploadTest, SummaryModeSendsOnlyTheCounts) {
  // Replaces the ALL log that SetUp made.
  Begin(TELEMETRY_MODE_SUMMARY);
  Push("sum", 3);
  ASSERT_EQ(Upload(), 0);
  std::vector<TelemetryRequest> r = service_->Requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].Value("TELEMETRY_ENABLE"), "SUMMARY");
  const TelemetryRequest &up = r[1];
  // No records leave in this mode: the size is 0, the encoding is TEXT and the body ends with the
  // lines. The counts travel in the SUMMARY line.
  EXPECT_EQ(up.Value("SIZE"), "0");
  EXPECT_EQ(up.Value("ENCODING"), "TEXT");
  EXPECT_TRUE(up.payload.empty());
  EXPECT_EQ(up.Header("Content-Length"), std::to_string(BodyLength(up)));
  // Read after the upload, so the match also shows that sending did not clear the counts. The
  // string belongs to the caller and is released with free.
  char *summary = telemetry_log_summary();
  EXPECT_EQ(up.Value("SUMMARY"), summary);
  free(summary);
  EXPECT_FALSE(exists(log_->copy()));
}

TEST_F(UploadTest, TransportFailuresAreRetriedUpToSixAttempts) {
  Push("retry", 2);
  // Five queued faults use up five attempts, and the sixth gets the normal answer. That makes six
  // confirms in the list, followed by the other two steps.
  service_->QueueAnswers("confirm.cgi", std::vector<TelemetryAnswer>(5, fault(TelemetryFault::kCloseWithoutAnswer)));
  ASSERT_EQ(Upload(), 0);
  EXPECT_EQ(service_->Scripts(),
            (std::vector<std::string>{"confirm.cgi", "confirm.cgi", "confirm.cgi", "confirm.cgi", "confirm.cgi",
                                      "confirm.cgi", "upload.cgi", "complete.cgi"}));
  EXPECT_FALSE(exists(log_->copy()));

  // Six failures: the confirm gives up, nothing else is sent.
  service_->ClearRequests();
  Push("retry-more", 2);
  // SetAnswer holds for every later confirm, unlike the queue above, so the sixth attempt fails as
  // well.
  service_->SetAnswer("confirm.cgi", fault(TelemetryFault::kCloseWithoutAnswer));
  ASSERT_EQ(Upload(), 0);
  EXPECT_EQ(service_->Scripts(), std::vector<std::string>(6, "confirm.cgi"));
  EXPECT_TRUE(exists(log_->copy()));
}

// Transport problems and bad statuses are tried six times. A complete answer whose RESULT isn't 0
// is final after one request. Either way the log copy stays on disk and the next upload sends it.
TEST_F(UploadTest, FailedConfirmKeepsTheDataForTheNextUpload) {
  struct Case {
    const char *what;
    TelemetryAnswer confirm;
    int confirm_requests;
  };
  // The key is matched in any letter case, and a RESULT that is no number counts as a refusal and
  // not as 0.
  const std::vector<Case> cases = {
      {"status 500", answer({"ERROR"}, 500), 6},
      {"RESULT other than 0", answer({"NG", "RESULT=5", "MESSAGE=busy"}), 1},
      {"RESULT key in another case", answer({"NG", "result=5"}), 1},
      {"RESULT that is no number", answer({"NG", "RESULT=zero"}), 1},
      {"cut answer", fault(TelemetryFault::kCutAnswer), 6},
      {"no answer", fault(TelemetryFault::kCloseWithoutAnswer), 6},
      {"stalled answer", fault(TelemetryFault::kStall, 3000), 6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Begin(TELEMETRY_MODE_ALL);
    std::vector<std::string> first = Push("kept", 3);
    // Must follow Begin, which resets the service's answers.
    service_->SetAnswer("confirm.cgi", c.confirm);
    ASSERT_EQ(Upload(), 0);
    EXPECT_EQ(service_->Scripts(), std::vector<std::string>(c.confirm_requests, "confirm.cgi"));
    EXPECT_TRUE(exists(log_->copy()));
    // Only the plain copy is kept. The next upload compresses it again together with the new
    // records.
    EXPECT_FALSE(exists(log_->compressed()));

    // The service is back: the kept records and the new ones go together.
    ExpectKeptRecordsGoWithTheNext(first, "new", 2);
    EXPECT_FALSE(exists(log_->copy()));
  }
}

TEST_F(UploadTest, FailedUploadStepIsReportedByTheComplete) {
  std::vector<std::string> first = Push("up", 2);
  service_->SetAnswer("upload.cgi", answer({"ERROR"}, 500));
  ASSERT_EQ(Upload(), 0);
  std::vector<TelemetryRequest> r = service_->Requests();
  ASSERT_EQ(r.size(), 8u);  // confirm, six uploads, complete
  EXPECT_EQ(r.back().script, "complete.cgi");
  // The complete is sent even though the upload step gave up, and carries that step's error code.
  // MESSAGE stays "OK" in spite of it.
  EXPECT_EQ(r.back().Value("RESULT"), std::to_string(DL_RET_BAD_STATUS));
  EXPECT_EQ(r.back().Value("MESSAGE"), "OK");
  EXPECT_TRUE(exists(log_->copy()));

  ExpectKeptRecordsGoWithTheNext(first, "up2", 1);
}

// The confirm's TELEMETRY_ENABLE word can take the mode down for good but not up. Words match in
// exact case only, so "summary" leaves ALL as it was.
TEST_F(UploadTest, ServiceMayLowerTheModeButNeverRaiseIt) {
  struct Case {
    const char *what;
    int configured;
    const char *answered;
    int mode_after;
    const char *encoding;  // of the upload step; null when none is sent
  };
  const std::vector<Case> cases = {
      {"ALL lowered to SUMMARY", TELEMETRY_MODE_ALL, "SUMMARY", TELEMETRY_MODE_SUMMARY, "TEXT"},
      {"SUMMARY raised to ALL is refused", TELEMETRY_MODE_SUMMARY, "ALL", TELEMETRY_MODE_SUMMARY, "TEXT"},
      {"lower case changes nothing", TELEMETRY_MODE_ALL, "summary", TELEMETRY_MODE_ALL, "ZIP"},
      {"unknown word changes nothing", TELEMETRY_MODE_SUMMARY, "MORE", TELEMETRY_MODE_SUMMARY, "TEXT"},
      {"ALL kept", TELEMETRY_MODE_ALL, "ALL", TELEMETRY_MODE_ALL, "ZIP"},
      {"DISABLE switches off", TELEMETRY_MODE_ALL, "DISABLE", TELEMETRY_MODE_DISABLE, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Begin(c.configured);
    Push("mode", 1);
    // "OK" fills the first line, which is not read. The mode word has to be on a later one.
    service_->SetAnswer("confirm.cgi", answer({"OK", std::string("TELEMETRY_ENABLE=") + c.answered}));
    ASSERT_EQ(Upload(), 0);
    EXPECT_EQ(telemetry_log_get_enabled(), c.mode_after);
    std::vector<TelemetryRequest> r = service_->Requests();
    const TelemetryRequest *up = Find(r, "upload.cgi");
    if (c.encoding == nullptr) {
      EXPECT_EQ(up, nullptr);
      // The two requests are the confirm and a complete that reports the skipped upload with
      // RESULT 1.
      ASSERT_EQ(r.size(), 2u);
      EXPECT_EQ(r[1].Value("RESULT"), "1");
      EXPECT_EQ(r[1].Value("MESSAGE"), "Skip telemetry log upload . setting is disabled.");
      // Later jobs send nothing at all.
      service_->ClearRequests();
      ASSERT_EQ(Upload(), 0);
      EXPECT_TRUE(service_->Requests().empty());
    } else {
      ASSERT_NE(up, nullptr);
      EXPECT_EQ(up->Value("ENCODING"), c.encoding);
    }
  }
}

TEST_F(UploadTest, CompleteAnswerSetsTheInterval) {
  struct Case {
    std::vector<std::string> lines;
    int64_t interval;
  };
  // NEXT is in minutes and is stored as seconds: 15 gives 900 and 2 gives 120. A word such as
  // "soon" counts as 0, while an empty value or no NEXT at all leaves the 28800 set by Begin.
  const std::vector<Case> cases = {
      {{"OK", "NEXT=15"}, 900}, {{"OK", "next=2"}, 120},     {{"OK", "NEXT=0"}, 0},
      {{"OK", "NEXT=soon"}, 0}, {{"OK", "NEXT="}, 480 * 60}, {{"NEXT=15"}, 480 * 60},  // the first line is never read
      {{"OK"}, 480 * 60},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lines.back());
    Begin(TELEMETRY_MODE_ALL);
    Push("next", 1);
    service_->SetAnswer("complete.cgi", answer(c.lines));
    ASSERT_EQ(Upload(), 0);
    EXPECT_EQ(telemetry_log_get_interval(), c.interval);
  }
}

TEST_F(UploadTest, AnswerWithOnlyItsFirstLineIsSuccess) {
  Push("first", 1);
  // The same RESULT=5 on a second line would stop the upload, as
  // FailedConfirmKeepsTheDataForTheNextUpload shows. On the first line it is skipped.
  service_->SetAnswer("confirm.cgi", answer({"RESULT=5"}));
  service_->SetAnswer("upload.cgi", answer({}));
  ASSERT_EQ(Upload(), 0);
  EXPECT_EQ(service_->Scripts(), (std::vector<std::string>{"confirm.cgi", "upload.cgi", "complete.cgi"}));
  EXPECT_FALSE(exists(log_->copy()));
}

TEST_F(UploadTest, TwoUploadsNeverRunAtOnce) {
  Push("twice", 2);
  // The first upload's confirm is held by the service for a while.
  TelemetryAnswer slow = answer({"OK", "RESULT=0"});
  slow.fault = TelemetryFault::kStall;
  slow.stall_ms = 300;
  service_->QueueAnswers("confirm.cgi", {slow});
  // Both threads add their return value. A refused call adds 1 and a completed one 0, so a total
  // of 1 means one upload ran and one was turned away.
  std::atomic<int> refused{0};
  std::thread first([&] { refused += Upload(); });
  ASSERT_TRUE(wait_until([] { return service_->ConnectionCount() >= 1; }));
  refused += Upload();
  first.join();
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(service_->Scripts(), (std::vector<std::string>{"confirm.cgi", "upload.cgi", "complete.cgi"}));

  // A waiting upload (shut-down, handle end) runs after the other one.
  service_->ClearRequests();
  service_->QueueAnswers("confirm.cgi", {slow});
  Push("again", 1);
  std::thread other([] { Upload(); });
  ASSERT_TRUE(wait_until([] { return service_->ConnectionCount() >= 1; }));
  // With 1 as the last argument the call waits its turn and returns 0. The six scripts then appear
  // as two full rounds, not interleaved, and the second round is sent even if the first already
  // took the record.
  EXPECT_EQ(telemetry_upload_run("TelemetryUpload_byThread", 1), 0);
  other.join();
  EXPECT_EQ(service_->Scripts(), (std::vector<std::string>{"confirm.cgi", "upload.cgi", "complete.cgi", "confirm.cgi",
                                                           "upload.cgi", "complete.cgi"}));
}

TEST_F(UploadTest, CertificateProblemsAreRefused) {
  struct Case {
    const char *what;
    const kvt1test::CertPair *pair;
  };
  const kvt1test::TestCerts &certs = kvt1test::SharedTestCerts();
  // Each bad certificate is served by a service of its own, which lives for one pass of the loop.
  for (const Case &c : {Case{"wrong host", &certs.wrong_host}, Case{"expired", &certs.expired},
                        Case{"unknown CA", &certs.unknown_ca}}) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<StandInTelemetryService> bad(StartService(*c.pair));
    Begin(TELEMETRY_MODE_ALL);
    // After Begin, which has just set the port of the shared service.
    UsePort(bad->port_text());
    Push("cert", 1);
    ASSERT_EQ(Upload(), 0);
    // The six attempts each reach the service and fail in the handshake, so connections are
    // counted but no request is received.
    EXPECT_EQ(bad->ConnectionCount(), 6);
    EXPECT_TRUE(bad->Requests().empty());
    EXPECT_TRUE(exists(log_->copy()));

    // KVT1_TLS_VERIFYCERT_ENABLE=0 keeps its meaning: no check at all.
    setenv("KVT1_TLS_VERIFYCERT_ENABLE", "0", 1);
    ASSERT_EQ(Upload(), 0);
    // Removed before the next case, whose certificate would otherwise be accepted.
    unsetenv("KVT1_TLS_VERIFYCERT_ENABLE");
    EXPECT_EQ(bad->Scripts(), (std::vector<std::string>{"confirm.cgi", "upload.cgi", "complete.cgi"}));
  }
}

std::atomic<int> g_jobs{0};
telemetry_job_t g_last_job = nullptr;
// Acts as the worker queue: it keeps the job without running it, so the test can look at the state
// between queuing and running. Returning 0 reports the job as taken.
int remember_job(telemetry_job_t job) {
  g_last_job = job;
  ++g_jobs;
  return 0;
}

TEST_F(UploadTest, TimerAndToolHandTheUploadToTheWorkerQueue) {
  Push("queued", 1);
  telemetry_upload_set_job_queue(remember_job);
  g_jobs = 0;
  // With a queue set, the call hands over one job and returns at once. The service has seen
  // nothing until the job is called by hand below.
  EXPECT_EQ(TelemetryUpload(1, 0), 0);
  EXPECT_EQ(g_jobs.load(), 1);
  EXPECT_TRUE(service_->Requests().empty());
  ASSERT_NE(g_last_job, nullptr);
  EXPECT_EQ(g_last_job(0, -1, nullptr), 0);  // as a worker runs it
  EXPECT_EQ(service_->Scripts().size(), 3u);
  // Later uploads in this process should not go to a queue that never runs its jobs.
  telemetry_upload_set_job_queue(nullptr);
}

}  // namespace
