// The stand-in download server: routes, faults and the download protocol's
// answers over the shared loopback server.
#include "support/stand_in_download_server.h"

#include <errno.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

#include "support/test_certs.h"

namespace kvt1test {

namespace {

// Answers one request per connection: Serve reads and records it, FindRoute looks up a route by
// path and reqid, and the route's fault, or the global one, decides how the answer is bent before
// the connection closes. Routes are keyed by path alone or, with a reqid, as in "/info#reqid=60".
// The test fills the routes while connection threads read them, so routes, log and global fault
// are guarded by mutex_. ServeDatabase and ServeDeltaList build whole download scenarios from
// plain routes; as they embed BaseUrl, the server must be started first when the port is picked
// freely.
std::string route_key(const std::string &path, int reqid) {
  return reqid < 0 ? path : path + "#reqid=" + std::to_string(reqid);
}

// Any other status gets the filler phrase "Status"; the number is what counts.
const char *reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// "GET /a?x=1 HTTP/1.0" gives method "GET", path "/a" and query "x=1". Returns false when there is
// no line or the request line lacks two separate spaces; Serve then closes without an answer or a
// record.
bool parse_request(const std::string &head, ReceivedRequest *req) {
  std::vector<std::string> lines = SplitHeadLines(head);
  if (lines.empty()) return false;
  req->request_line = lines[0];
  req->headers.assign(lines.begin() + 1, lines.end());
  size_t sp1 = req->request_line.find(' ');
  // Searching from the end keeps a target that itself holds spaces in one piece.
  size_t sp2 = req->request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req->method = req->request_line.substr(0, sp1);
  req->target = req->request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string t = req->target;
  // Absolute form (from a client talking to a proxy): drop scheme and authority.
  size_t scheme = t.find("://");
  if (scheme != std::string::npos && scheme < t.find('/')) {
    size_t slash = t.find('/', scheme + 3);
    t = slash == std::string::npos ? "/" : t.substr(slash);
  }
  size_t q = t.find('?');
  req->path = t.substr(0, q);
  req->query = q == std::string::npos ? "" : t.substr(q + 1);
  return true;
}

}  // namespace

// The first match wins, and nothing is percent-decoded. The split is at the first '=', so "u=a=b"
// gives "a=b" for u. A key without '=' looks the same as an absent one; QueryKeys tells them
// apart.
std::string ReceivedRequest::QueryValue(const std::string &key) const {
  std::istringstream in(query);
  std::string part;
  while (std::getline(in, part, '&')) {
    size_t eq = part.find('=');
    if (part.substr(0, eq) == key) return eq == std::string::npos ? "" : part.substr(eq + 1);
  }
  return "";
}

// Repeated keys are kept, and "a&&b" gives an empty key in the middle.
std::vector<std::string> ReceivedRequest::QueryKeys() const {
  std::vector<std::string> keys;
  std::istringstream in(query);
  std::string part;
  while (std::getline(in, part, '&')) keys.push_back(part.substr(0, part.find('=')));
  return keys;
}

std::string ReceivedRequest::Header(const std::string &name) const { return HeaderValue(headers, name); }

StandInDownloadServer::~StandInDownloadServer() { Stop(); }

// Stopping first means no connection thread reads options_ while it is replaced. Routes and
// recorded requests carry over to the new run.
bool StandInDownloadServer::Start(const Options &options, std::string *error) {
  Stop();
  options_ = options;
  LoopbackServer::Options o;
  o.tls = options.tls;
  o.cert_file = options.cert_file;
  o.key_file = options.key_file;
  o.port = options.port;
  return server_.Start(
      o, [this](LoopbackConn &c, int) { Serve(c); }, error);
}

void StandInDownloadServer::Stop() { server_.Stop(); }

std::string StandInDownloadServer::BaseUrl() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

// Replaces the whole route, its fault included, so SetFault has to come after this and after the
// calls built on it.
void StandInDownloadServer::SetRoute(const std::string &path, const Route &route, int reqid) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[route_key(path, reqid)] = route;
}

void StandInDownloadServer::SetInfoAnswer(const std::string &path, int result_code,
                                          const std::vector<std::string> &lines, int reqid) {
  Route r;
  r.result_code = result_code;
  // The last line gets its line end too.
  for (const std::string &l : lines) r.body += l + "\r\n";
  SetRoute(path, r, reqid);
}

void StandInDownloadServer::SetFile(const std::string &path, const std::string &bytes, int result_code) {
  Route r;
  r.result_code = result_code;
  r.body = bytes;
  SetRoute(path, r);
}

void StandInDownloadServer::SetFault(const std::string &path, Fault fault, int reqid) {
  std::lock_guard<std::mutex> lock(mutex_);
  // If no route exists yet, this creates one with the defaults: status 200, result code 0 and no
  // further body.
  routes_[route_key(path, reqid)].fault = fault;
}

// Each connection reads this once at its start, so one already being served keeps the fault it
// saw.
void StandInDownloadServer::SetGlobalFault(Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  global_fault_ = fault;
}

void StandInDownloadServer::ClearRoutes() {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_.clear();
  global_fault_ = Fault::kNone;
}

// The file route has no reqid and so answers any request for its path, while the info route
// answers only reqid 60.
void StandInDownloadServer::ServeDatabase(const std::string &info_path, const std::string &version,
                                          const std::string &file_path, const std::string &database) {
  SetInfoAnswer(info_path, 0, {version, BaseUrl() + file_path}, 60);
  SetFile(file_path, ZlibCompress(database));
}

// A chain of n databases gives n - 1 deltas. With three databases and the prefix "/d/", "/d/0"
// leads from the first to the second and "/d/1" from the second to the third; the info answer is
// the version with the MD5, then those two URLs in order.
bool StandInDownloadServer::ServeDeltaList(const std::string &info_path, const std::string &target_version,
                                           const std::vector<std::string> &chain, const std::string &delta_path_prefix,
                                           std::string *error) {
  if (chain.size() < 2) {
    if (error) *error = "a delta chain needs two databases at least";
    return false;
  }
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/kvt1_delta_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    if (error) *error = strerror(errno);
    return false;
  }
  std::string dir = tmpl;
  std::vector<std::string> lines = {target_version + " " + Md5Hex(chain.back())};
  bool ok = true;
  for (size_t i = 0; ok && i + 1 < chain.size(); ++i) {
    std::string src = dir + "/src", dst = dir + "/dst", delta = dir + "/delta";
    std::string bytes;
    // The steps depend on each other in this order, and the first failure skips the rest and ends
    // the loop.
    ok = WriteFileBytes(src, chain[i]) && WriteFileBytes(dst, chain[i + 1]) && MakeXdelta(src, dst, delta, error) &&
         ReadFileBytes(delta, &bytes);
    if (ok) {
      std::string path = delta_path_prefix + std::to_string(i);
      SetFile(path, ZlibCompress(bytes));
      lines.push_back(BaseUrl() + path);
    }
    // Removed in every round, failed ones too, because rmdir below only removes an empty
    // directory.
    unlink(src.c_str());
    unlink(dst.c_str());
    unlink(delta.c_str());
  }
  rmdir(dir.c_str());
  // Set last, so a client never gets a list whose delta files are not yet served. After a failure,
  // deltas made so far keep their routes but no new list is announced.
  if (ok) SetInfoAnswer(info_path, 0, lines, 61);
  return ok;
}

std::vector<ReceivedRequest> StandInDownloadServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void StandInDownloadServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// The reqid is matched as text, so "060" does not find a route set for 60 and falls back to the
// path-only one. The route is copied out so that the lock is not held during a slow send.
bool StandInDownloadServer::FindRoute(const ReceivedRequest &request, Route *route) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string reqid = request.QueryValue("reqid");
  if (!reqid.empty()) {
    auto it = routes_.find(request.path + "#reqid=" + reqid);
    if (it != routes_.end()) {
      *route = it->second;
      return true;
    }
  }
  auto it = routes_.find(request.path);
  if (it == routes_.end()) return false;
  *route = it->second;
  return true;
}

// Every early way out closes abruptly; only an answer sent to its end reaches CloseClean.
void StandInDownloadServer::Serve(LoopbackConn &c) {
  Fault global;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    global = global_fault_;
  }
  // Has to come before Handshake, since a TLS client is meant to wait for it in vain. The wait is
  // cut short when the server stops, so Stop need not sit out the 30 seconds.
  if (global == Fault::kStallHandshake) {
    server_.WaitStop(30000);
    c.CloseAbrupt();
    return;
  }
  if (!c.Handshake()) {
    c.CloseAbrupt();
    return;
  }

  // The request head, then a body by its Content-Length.
  std::string request_head;
  if (!c.ReadHead(&request_head)) {
    c.CloseAbrupt();
    return;
  }
  ReceivedRequest req;
  if (!parse_request(request_head, &req)) {
    c.CloseAbrupt();
    return;
  }
  // A short body is kept as it came: the answer still goes out.
  unsigned long want = strtoul(req.Header("Content-Length").c_str(), nullptr, 10);
  // A missing Content-Length reads as 0. From 64 MiB (67108864 bytes) up nothing more is awaited,
  // and the body is whatever came along with the head.
  if (want < (64UL << 20)) c.FillTo(want);
  req.body = std::move(c.pending());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before routing and faults, so requests that get a 404 or no answer at all show up
    // in Requests too.
    requests_.push_back(req);
  }

  Route route;
  if (!FindRoute(req, &route)) {
    route.status = 404;
    route.result_code = 0;
    route.body.clear();
  }
  // The global fault overrides the route's own and applies to 404 answers as well.
  if (global != Fault::kNone) route.fault = global;
  if (route.fault == Fault::kCloseWithoutAnswer) {
    c.CloseAbrupt();
    return;
  }
  std::string body;
  // Any other status goes out with an empty body, even if the route has one. Result code 0 puts
  // "0" and a line end before the route's bytes.
  if (route.status == 200) {
    body = route.fault == Fault::kWrongResultLine ? std::string("OK\r\n") : std::to_string(route.result_code) + "\r\n";
    if (route.fault != Fault::kEmptyBody) body += route.body;
  }
  std::string head = "HTTP/1.0 " + std::to_string(route.status) + " " + reason_of(route.status) + "\r\n";
  head += "Content-Type: application/octet-stream\r\n";
  // The length is counted with the result-code line. For 100 bytes the head says "0x64" here, 95
  // for kLowContentLength and 100 otherwise; kNoContentLength writes no such header.
  if (route.fault == Fault::kOddContentLength) {
    char hex[32];
    snprintf(hex, sizeof(hex), "0x%zx", body.size());
    head += std::string("Content-Length: ") + hex + "\r\n";
  } else if (route.fault == Fault::kLowContentLength) {
    head += "Content-Length: " + std::to_string(body.size() >= 5 ? body.size() - 5 : 0) + "\r\n";
  } else if (route.fault != Fault::kNoContentLength) {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  head += "\r\n";
  if (!c.SendAll(head)) {
    c.CloseAbrupt();
    return;
  }
  switch (route.fault) {
    case Fault::kCloseAfterHeaders: c.CloseAbrupt(); return;
    case Fault::kShortBody:
      c.SendAll(body.substr(0, body.size() / 2));
      c.CloseAbrupt();
      return;
    case Fault::kSlowBody: {
      // A piece size of 0 or less falls back to 64, as the loop would not advance otherwise. A
      // body of 150 bytes goes out as 64, 64 and 22.
      size_t piece = options_.slow_piece > 0 ? static_cast<size_t>(options_.slow_piece) : 64;
      for (size_t off = 0; off < body.size(); off += piece) {
        // The first piece (with the result-code line) goes at once.
        if ((off > 0 && server_.WaitStop(options_.slow_delay_ms)) || !c.SendAll(body.substr(off, piece))) {
          c.CloseAbrupt();
          return;
        }
      }
      break;
    }
    case Fault::kExtraBytes:
      // The pause lets the client take in the announced body before the surplus arrives.
      if (!c.SendAll(body) || server_.WaitStop(50) || !c.SendAll(std::string(1000, 'X'))) {
        c.CloseAbrupt();
        return;
      }
      break;
    // Covers plain answers and the faults already worked into the head or body above.
    default:
      if (!c.SendAll(body)) {
        c.CloseAbrupt();
        return;
      }
  }
  // Without a Content-Length this close is what tells the client that the body is complete.
  c.CloseClean();
}

// len goes in as the worst-case size and comes back as the real one, hence the resize. An empty
// result means failure, since even empty input compresses to a few bytes.
std::string ZlibCompress(const std::string &data) {
  uLongf len = compressBound(static_cast<uLong>(data.size()));
  std::string out(len, '\0');
  if (compress2(reinterpret_cast<Bytef *>(&out[0]), &len, reinterpret_cast<const Bytef *>(data.data()),
                static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK) {
    return std::string();
  }
  out.resize(len);
  return out;
}

// Inflates in pieces of up to 16 KiB until the stream's end mark. Cut-off input makes inflate
// report an error once it can get no further, so the loop ends and the result is false; out may
// then hold the part already inflated. Bytes after the end mark are ignored.
bool ZlibDecompress(const std::string &data, std::string *out) {
  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  out->clear();
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef *>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out->append(buf, sizeof(buf) - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return rc == Z_STREAM_END;
}

// -f lets xdelta3 overwrite an existing delta file. What the program printed goes into the error
// text.
bool MakeXdelta(const std::string &source_file, const std::string &target_file, const std::string &delta_file,
                std::string *error) {
  std::string out;
  int rc = RunProgram({"xdelta3", "-e", "-f", "-s", source_file, target_file, delta_file}, &out);
  if (rc != 0 && error) *error = "xdelta3 -e failed (" + std::to_string(rc) + "): " + out;
  return rc == 0;
}

std::string Md5Hex(const std::string &data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xa5 becomes "a5", and MD5's 16 bytes become 32 digits.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

bool WriteFileBytes(const std::string &path, const std::string &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open shows here too, because writing to a failed stream does nothing and leaves it
  // failed.
  return static_cast<bool>(f);
}

// Only a file that cannot be opened gives false, and *bytes is then untouched; an empty file gives
// true and an empty string.
bool ReadFileBytes(const std::string &path, std::string *bytes) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  *bytes = ss.str();
  return true;
}

}  // namespace kvt1test
