/* A stand-in for the cloud look-up service, for tests, benchmarks and
 * sample runs: HTTP/1.1 with keep-alive, plain or TLS, on loopback (IPv4
 * and, where there is one, IPv6 on the same port). It checks each request
 * (request line, headers, JSON body) and records what it found wrong,
 * answers from a table of URLs the test gives, and plays faults on demand. */
#ifndef KVT1_STAND_IN_CLOUD_SERVICE_H
#define KVT1_STAND_IN_CLOUD_SERVICE_H

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace kvt1test {

/* One answer item. */
struct CloudItem {
  std::array<int, 3> categories = {0, 0, 0};
  int flag = 0;
  int matched_index = 0;
  int matched_length = 0;
  int reputation = 0;
  int age_rating = 0;
  std::string country_code;
  std::string location;
  int volume_index = 0;
  std::vector<int> category_group;
};

enum class CloudFault {
  kNone,
  kNoContent,        /* 204, no body */
  kMoved,            /* 301 */
  kServerError,      /* 500 */
  kBadJson,          /* 200 with a body that is no JSON */
  kWrongVersion,     /* the answer names another version */
  kStatusNotZero,    /* "Status" is status_text */
  kNoContentLength,  /* body sent, no Content-Length, connection closed after */
  kOddContentLength, /* Content-Length: 0x<hex> */
  kExtraBytes,       /* the body, then bytes no one asked for */
  kEarlyClose,       /* read the request, close without a byte */
  kShortBody,        /* announce the body, send half, close */
  kStall,            /* wait stall_ms before answering */
  kCloseAfter,       /* answer whole, with "Connection: close", then close */
  kChunked,          /* the body in chunked coding, no Content-Length */
};

struct CloudFaultPlan {
  CloudFault fault = CloudFault::kNone;
  int stall_ms = 0;
  std::string status_text = "1";
};

/* A request as received and checked. */
struct CloudRequest {
  int connection = 0; /* which accepted connection (from 1) */
  std::string request_line;
  std::vector<std::string> headers; /* without line ends */
  std::string body;
  std::string version, command, url;
  long long option = 0, option2 = 0, category_group_version = 0;
  std::vector<std::string> problems; /* empty when the request was right */
  std::string Header(const std::string &name) const;
};

class StandInCloudService {
 public:
  struct Options {
    bool tls = false;
    std::string cert_file;
    std::string key_file;
    int port = 0;            /* 0: a free port */
    int accept_delay_ms = 0; /* wait before each accept */
    /* What the requests must carry. */
    std::string host;           /* Host header; empty: not checked */
    std::string access;         /* HV-Access value */
    bool absolute_form = false; /* "POST http://host:port/ HTTP/1.1" expected */
    bool record = true;         /* keep every request (off for benchmarks) */
  };

  StandInCloudService() = default;
  ~StandInCloudService();
  StandInCloudService(const StandInCloudService &) = delete;
  StandInCloudService &operator=(const StandInCloudService &) = delete;

  bool Start(const Options &options, std::string *error = nullptr);
  void Stop();
  int port() const { return server_.port(); }
  std::string port_text() const { return std::to_string(port()); }

  /* The items answered for a URL; other URLs get none. */
  void SetItems(const std::string &url, const std::vector<CloudItem> &items);
  /* Faults used one per request, in order; then the standing one. */
  void QueueFaults(const std::vector<CloudFaultPlan> &plans);
  void SetStandingFault(const CloudFaultPlan &plan);

  std::vector<CloudRequest> Requests() const;
  /* Every problem of every request, "request N: problem". */
  std::vector<std::string> Problems() const;
  void ClearRequests();
  /* Shuts every open client connection down, as a service that drops its
   * idle kept-alive connections does. */
  void DropConnections() { server_.DropConnections(); }
  int ConnectionCount() const { return server_.ConnectionCount(); }
  /* Connections open now; waits until exactly n are, at most ms. */
  int OpenConnectionCount() const { return server_.OpenConnectionCount(); }
  bool WaitOpenConnections(int n, int ms) const { return server_.WaitOpenConnections(n, ms); }
  long RequestCount() const { return request_count_.load(); }

 private:
  void Serve(LoopbackConn &c, int connection);
  CloudFaultPlan NextFault();
  std::string AnswerBody(const CloudRequest &req, const CloudFaultPlan &plan);

  Options options_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<CloudItem>> items_;
  std::deque<CloudFaultPlan> queued_;
  CloudFaultPlan standing_;
  std::vector<CloudRequest> requests_;
  std::atomic<long> request_count_{0};
  /* Last, so it stops (and joins the connection threads) before the
   * tables they read go. */
  LoopbackServer server_;
};

}  // namespace kvt1test

#endif
