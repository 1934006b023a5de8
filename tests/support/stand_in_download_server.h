/* A stand-in for the database download server, for tests and sample runs:
 * plain HTTP/1.0 or TLS on a loopback port, one thread per connection.
 * It answers GET (and POST) requests by path, as the download protocol
 * lays them out: a result-code line, then text lines or the bytes of a
 * (zlib-compressed) file, and it misbehaves on demand. */
#ifndef KVT1_STAND_IN_DOWNLOAD_SERVER_H
#define KVT1_STAND_IN_DOWNLOAD_SERVER_H

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace kvt1test {

enum class Fault {
  kNone,
  kWrongResultLine,    /* the result-code line is "OK", no number */
  kNoContentLength,    /* no Content-Length; the body ends with the close */
  kOddContentLength,   /* Content-Length written as hexadecimal ("0x1f") */
  kShortBody,          /* the whole length announced, half the body sent, then close */
  kCloseAfterHeaders,  /* close right after the header block */
  kCloseWithoutAnswer, /* read the request, close without a byte */
  kSlowBody,           /* body in small pieces with a pause before each but the first */
  kStallHandshake,     /* accept the connection and never say anything (TLS: no handshake) */
  kEmptyBody,          /* the result-code line and nothing after it */
  kExtraBytes,         /* the announced body, a pause, then bytes beyond it */
  kLowContentLength,   /* Content-Length 5 less than the body, which is sent whole */
};

/* The answer to one path. */
struct Route {
  int status = 200;    /* HTTP status */
  int result_code = 0; /* first body line */
  std::string body;    /* after the result-code line: text lines or file bytes */
  Fault fault = Fault::kNone;
};

/* One request as received. */
struct ReceivedRequest {
  std::string request_line; /* "GET /path?query HTTP/1.0" without line end */
  std::string method;
  std::string target;               /* as sent (origin or absolute form) */
  std::string path;                 /* target without scheme, authority and query */
  std::string query;                /* after '?', empty without one */
  std::vector<std::string> headers; /* header lines without line ends */
  std::string body;                 /* request body (by its Content-Length) */

  /* Value of a query key, empty when absent. */
  std::string QueryValue(const std::string &key) const;
  /* Query keys in the order sent. */
  std::vector<std::string> QueryKeys() const;
  /* Value of a header (name in any case), empty when absent. */
  std::string Header(const std::string &name) const;
};

class StandInDownloadServer {
 public:
  struct Options {
    bool tls = false;
    std::string cert_file;  /* PEM server certificate (TLS) */
    std::string key_file;   /* PEM key (TLS) */
    int port = 0;           /* 0: any free port */
    int slow_delay_ms = 50; /* pause before each piece of a slow body */
    int slow_piece = 64;    /* bytes per piece of a slow body */
  };

  StandInDownloadServer() = default;
  ~StandInDownloadServer();
  StandInDownloadServer(const StandInDownloadServer &) = delete;
  StandInDownloadServer &operator=(const StandInDownloadServer &) = delete;

  /* Listens on 127.0.0.1 and, when the machine has it, on ::1 with the
   * same port. False, with the reason in error, on failure. */
  bool Start(const Options &options, std::string *error = nullptr);
  bool Start() { return Start(Options()); }
  void Stop();

  int port() const { return server_.port(); }
  /* True when ::1 listens too. */
  bool listens_on_ipv6() const { return server_.listens_on_ipv6(); }
  std::string port_text() const { return std::to_string(port()); }
  std::string host() const { return "127.0.0.1"; }
  /* "http://127.0.0.1:<port>" (or https); paths are appended to it. */
  std::string BaseUrl() const;

  /* Answers for a path; with reqid >= 0 only to requests whose query key
   * reqid has that value (checked before the path-only route). */
  void SetRoute(const std::string &path, const Route &route, int reqid = -1);
  /* A text answer: result-code line, then the lines joined with "\r\n". */
  void SetInfoAnswer(const std::string &path, int result_code, const std::vector<std::string> &lines, int reqid = -1);
  /* A file answer: result-code line, then the bytes as given. */
  void SetFile(const std::string &path, const std::string &bytes, int result_code = 0);
  /* Changes the fault of an existing route (kNone mends it). */
  void SetFault(const std::string &path, Fault fault, int reqid = -1);
  /* A fault for every connection, before any routing (e.g. kStallHandshake). */
  void SetGlobalFault(Fault fault);
  void ClearRoutes();

  /* Database download, as the protocol lays it out: request 60 on
   * info_path answers version and the URL of file_path, which serves the
   * zlib-compressed database. */
  void ServeDatabase(const std::string &info_path, const std::string &version, const std::string &file_path,
                     const std::string &database);
  /* Request 61 on info_path answers the target version, the MD5 of
   * target_database and the URLs of the delta files. Each delta is made
   * with xdelta3 from the consecutive databases in chain (chain[0] the
   * client's current file, chain.back() the target), compressed with zlib
   * and served under delta_path_prefix + index. False when xdelta3 fails. */
  bool ServeDeltaList(const std::string &info_path, const std::string &target_version,
                      const std::vector<std::string> &chain, const std::string &delta_path_prefix,
                      std::string *error = nullptr);

  std::vector<ReceivedRequest> Requests() const;
  void ClearRequests();
  int ConnectionCount() const { return server_.ConnectionCount(); }

 private:
  void Serve(LoopbackConn &c);
  bool FindRoute(const ReceivedRequest &request, Route *route) const;

  Options options_;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<ReceivedRequest> requests_;
  Fault global_fault_ = Fault::kNone;
  /* Last, so it stops (and joins the connection threads) before the
   * tables they read go. */
  LoopbackServer server_;
};

/* zlib stream of data (compress2, best compression). */
std::string ZlibCompress(const std::string &data);
/* Inflates a zlib stream; false when it is not one. */
bool ZlibDecompress(const std::string &data, std::string *out);
/* Runs "xdelta3 -e -f -s source target delta"; false with the reason in error. */
bool MakeXdelta(const std::string &source_file, const std::string &target_file, const std::string &delta_file,
                std::string *error = nullptr);
/* MD5 of data as 32 lower-case hexadecimal digits. */
std::string Md5Hex(const std::string &data);
bool WriteFileBytes(const std::string &path, const std::string &bytes);
bool ReadFileBytes(const std::string &path, std::string *bytes);

}  // namespace kvt1test

#endif
