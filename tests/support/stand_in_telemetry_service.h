/* A stand-in for the telemetry service, for tests and sample runs: TLS on
 * a loopback port, one thread per connection. It records each POST
 * (headers, KEY=value body lines, the bytes after them and, for a zlib
 * stream, its inflated text) and answers as a test scripts it, faults
 * included. */
#ifndef KVT1_STAND_IN_TELEMETRY_SERVICE_H
#define KVT1_STAND_IN_TELEMETRY_SERVICE_H

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "support/test_certs.h"

namespace kvt1test {

enum class TelemetryFault {
  kNone,
  kCloseWithoutAnswer, /* read the request, close without a byte */
  kCutAnswer,          /* announce the whole body, send half of it, close */
  kStall,              /* read the request, wait stall_ms, then answer */
};

struct TelemetryAnswer {
  int status = 200;
  /* Body lines, each sent with CR LF; the first is never read by clients. */
  std::vector<std::string> lines = {"OK", "RESULT=0"};
  TelemetryFault fault = TelemetryFault::kNone;
  int stall_ms = 0;
};

struct TelemetryRequest {
  std::string script; /* "confirm.cgi", "upload.cgi", "complete.cgi" */
  std::string request_line;
  std::vector<std::string> headers; /* in the order sent, without line ends */
  std::string body;                 /* everything after the header block */
  std::vector<std::string> lines;   /* body lines before the empty line, without CR LF */
  std::string payload;              /* bytes after the empty line */
  bool inflated_ok = false;         /* payload was a whole zlib stream */
  std::string inflated;

  /* Value of a body key (exact name), empty when absent. */
  std::string Value(const std::string &key) const;
  std::string Header(const std::string &name) const;
};

class StandInTelemetryService {
 public:
  struct Options {
    std::string cert_file; /* PEM server certificate */
    std::string key_file;
    int port = 0; /* 0: any free port */
  };

  StandInTelemetryService() = default;
  ~StandInTelemetryService();
  StandInTelemetryService(const StandInTelemetryService &) = delete;
  StandInTelemetryService &operator=(const StandInTelemetryService &) = delete;

  bool Start(const Options &options, std::string *error = nullptr);
  /* Any free port, with that certificate and key. */
  bool Start(const CertPair &pair, std::string *error = nullptr);
  void Stop();
  int port() const { return server_.port(); }
  std::string port_text() const { return std::to_string(port()); }

  /* The answer to a script once the queued ones are used up. */
  void SetAnswer(const std::string &script, const TelemetryAnswer &answer);
  /* Answers used one per request, in order, before the standing one. */
  void QueueAnswers(const std::string &script, const std::vector<TelemetryAnswer> &answers);
  /* Standing answers RESULT=0 for all three scripts, queues emptied. */
  void Reset();

  std::vector<TelemetryRequest> Requests() const;
  /* The scripts of the requests received, in order. */
  std::vector<std::string> Scripts() const;
  void ClearRequests();
  int ConnectionCount() const { return server_.ConnectionCount(); }

 private:
  void Serve(LoopbackConn &c);
  TelemetryAnswer NextAnswer(const std::string &script);

  mutable std::mutex mutex_;
  std::map<std::string, TelemetryAnswer> standing_;
  std::map<std::string, std::deque<TelemetryAnswer>> queued_;
  std::vector<TelemetryRequest> requests_;
  /* Last, so it stops (and joins the connection threads) before the
   * tables they read go. */
  LoopbackServer server_;
};

}  // namespace kvt1test

#endif
