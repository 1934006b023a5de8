// The stand-in telemetry service: scripted answers to the three upload
// scripts over the shared loopback server (always TLS).
#include "support/stand_in_telemetry_service.h"

#include <stdlib.h>

#include "support/stand_in_download_server.h"

namespace kvt1test {

namespace {

// Plays a TLS upload server whose replies a test scripts beforehand. Serve handles each
// connection: it reads one request, splits its body, records it, then asks NextAnswer for the
// reply or the fault to act out. NextAnswer takes queued answers first, then the standing one,
// then a 404. The test's thread and the connection threads share the tables and the request list,
// so both are touched under mutex_. Starting stops the old server and resets the answers, so
// scripting must come after Start; recorded requests stay until ClearRequests.
constexpr unsigned long kMaxBody = 64UL << 20;

const char *reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Cuts the body at CR LF until an empty line; what follows that is the payload. "A=1\r\n\r\nxyz"
// gives the line "A=1" and the payload "xyz". A last piece without CR LF stays in body alone.
void split_body(TelemetryRequest *req) {
  size_t pos = 0;
  while (pos < req->body.size()) {
    size_t end = req->body.find("\r\n", pos);
    if (end == std::string::npos) break;
    std::string line = req->body.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) {
      req->payload = req->body.substr(pos);
      break;
    }
    req->lines.push_back(line);
  }
  // Without a payload inflated_ok keeps its false, so false means either no payload or one that
  // did not inflate.
  if (!req->payload.empty()) req->inflated_ok = ZlibDecompress(req->payload, &req->inflated);
}

}  // namespace

std::string TelemetryRequest::Value(const std::string &key) const {
  for (const std::string &l : lines) {
    // The "=" is part of the comparison, so "RES" does not match "RESULT=0". The first of
    // duplicate keys wins.
    if (l.compare(0, key.size() + 1, key + "=") == 0) return l.substr(key.size() + 1);
  }
  return "";
}

std::string TelemetryRequest::Header(const std::string &name) const { return HeaderValue(headers, name); }

StandInTelemetryService::~StandInTelemetryService() { Stop(); }

bool StandInTelemetryService::Start(const Options &options, std::string *error) {
  Stop();
  Reset();
  LoopbackServer::Options o;
  o.tls = true;
  o.cert_file = options.cert_file;
  o.key_file = options.key_file;
  o.port = options.port;
  return server_.Start(
      o, [this](LoopbackConn &c, int) { Serve(c); }, error);
}

bool StandInTelemetryService::Start(const CertPair &pair, std::string *error) {
  Options o;
  o.cert_file = pair.cert;
  o.key_file = pair.key;
  return Start(o, error);
}

void StandInTelemetryService::Stop() { server_.Stop(); }

void StandInTelemetryService::SetAnswer(const std::string &script, const TelemetryAnswer &answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  standing_[script] = answer;
}

void StandInTelemetryService::QueueAnswers(const std::string &script, const std::vector<TelemetryAnswer> &answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const TelemetryAnswer &a : answers) queued_[script].push_back(a);
}

void StandInTelemetryService::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  standing_.clear();
  queued_.clear();
  for (const char *s : {"confirm.cgi", "upload.cgi", "complete.cgi"}) standing_[s] = TelemetryAnswer();
}

std::vector<TelemetryRequest> StandInTelemetryService::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<std::string> StandInTelemetryService::Scripts() const {
  std::vector<std::string> out;
  for (const TelemetryRequest &r : Requests()) out.push_back(r.script);
  return out;
}

void StandInTelemetryService::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  server_.ResetConnectionCount();
}

TelemetryAnswer StandInTelemetryService::NextAnswer(const std::string &script) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto q = queued_.find(script);
  // A used-up queue stays in the map, so finding the script is not enough: front() needs a
  // non-empty queue.
  if (q != queued_.end() && !q->second.empty()) {
    TelemetryAnswer a = q->second.front();
    q->second.pop_front();
    return a;
  }
  auto s = standing_.find(script);
  if (s != standing_.end()) return s->second;
  TelemetryAnswer missing;
  missing.status = 404;
  // A default answer carries "OK" and "RESULT=0", which a 404 must not send.
  missing.lines.clear();
  return missing;
}

void StandInTelemetryService::Serve(LoopbackConn &c) {
  std::string request_head;
  if (!c.Handshake() || !c.ReadHead(&request_head)) {
    c.CloseAbrupt();
    return;
  }
  TelemetryRequest req;
  std::vector<std::string> lines = SplitHeadLines(request_head);
  if (!lines.empty()) {
    req.request_line = lines[0];
    req.headers.assign(lines.begin() + 1, lines.end());
  }
  {
    size_t sp1 = req.request_line.find(' ');
    size_t sp2 = req.request_line.rfind(' ');
    // For "POST /upload.cgi HTTP/1.0" the spaces are at 4 and 16, so the target is the 11
    // characters "/upload.cgi". With fewer than two spaces it is empty, which also guards the
    // substr(1) below.
    std::string target = sp1 != std::string::npos && sp2 > sp1 ? req.request_line.substr(sp1 + 1, sp2 - sp1 - 1) : "";
    req.script = target.empty() ? target : target.substr(1);
  }
  // A short body is kept as it came: the answer still goes out.
  unsigned long want = strtoul(req.Header("Content-Length").c_str(), nullptr, 10);
  if (want < kMaxBody) c.FillTo(want);
  req.body = std::move(c.pending());
  split_body(&req);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the answer is chosen, so a request met with a fault is still listed, and a
    // client holding its answer can count on its request being there.
    requests_.push_back(req);
  }
  TelemetryAnswer answer = NextAnswer(req.script);
  if (answer.fault == TelemetryFault::kCloseWithoutAnswer) {
    c.CloseAbrupt();
    return;
  }
  // A true return from the wait ends the connection unanswered; otherwise a stalled request goes
  // on to the normal answer.
  if (answer.fault == TelemetryFault::kStall && server_.WaitStop(answer.stall_ms)) {
    c.CloseAbrupt();
    return;
  }
  std::string body;
  for (const std::string &l : answer.lines) body += l + "\r\n";
  std::string head = "HTTP/1.0 " + std::to_string(answer.status) + " " + reason_of(answer.status) + "\r\n";
  head += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (answer.fault == TelemetryFault::kCutAnswer) {
    // The default body is 14 bytes, so the head announces 14 and 7 follow.
    c.SendAll(head + body.substr(0, body.size() / 2));
    c.CloseAbrupt();
    return;
  }
  if (!c.SendAll(head + body)) {
    c.CloseAbrupt();
    return;
  }
  c.CloseClean();
}

}  // namespace kvt1test
