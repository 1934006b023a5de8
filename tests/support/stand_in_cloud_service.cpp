// The stand-in cloud look-up service: request checks, the answer table and
// its faults over the shared loopback server, several requests a connection.
#include "support/stand_in_cloud_service.h"

#include <stdio.h>

#include <picojson.h>

#include <sstream>

namespace kvt1test {

namespace {

// Plays the service's side of each connection: Serve reads a request, check_request notes what is
// wrong with it, NextFault picks the misbehaviour, AnswerBody builds the JSON, and Serve wraps
// that in an HTTP answer and loops for the next request. A wrong request is still answered; its
// problems are only recorded. Connection threads and the test share the item table, the fault
// plans and the request log, so these are touched under mutex_. The options are read without the
// lock, which is why Start stops the server before replacing them. Items and faults may be set
// before or while it runs.
constexpr size_t kMaxBody = 1 << 20;

// The comma goes before each element but the first, so {1, 2} gives "[1,2]" and an empty vector
// gives "[]".
std::string json_ints(const std::vector<int> &v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s + "]";
}

// The texts go between the quotes unescaped, so they must hold no quote, backslash or control
// character if the answer is to stay valid JSON.
std::string json_texts(const std::vector<std::string> &v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += std::string(i ? "," : "") + "\"" + v[i] + "\"";
  return s + "]";
}

// Goes on after a problem, so one bad request can list several; it returns early only where the
// later checks need a JSON object that is not there. It takes no lock, because r still belongs to
// the calling thread alone.
void check_request(CloudRequest &r, const StandInCloudService::Options &o, int port) {
  auto problem = [&r](const std::string &p) { r.problems.push_back(p); };
  std::string want_line =
      o.absolute_form ? "POST http://" + o.host + ":" + std::to_string(port) + "/ HTTP/1.1" : "POST / HTTP/1.1";
  if (r.request_line != want_line) problem("request line [" + r.request_line + "]");
  std::string ua = r.Header("User-Agent");
  // 14 is the length of the expected prefix. A missing or shorter header compares unequal and is
  // reported too.
  if (ua.compare(0, 14, "Quorvanta SDK/") != 0) problem("User-Agent [" + ua + "]");
  if (ua.find("/" + o.access) == std::string::npos) problem("User-Agent without the access value");
  if (!o.host.empty() && r.Header("Host") != o.host) problem("Host [" + r.Header("Host") + "]");
  if (r.Header("Accept") != "application/json") problem("Accept");
  if (r.Header("Content-Type") != "application/json") problem("Content-Type");
  if (r.Header("HV-Access") != o.access) problem("HV-Access [" + r.Header("HV-Access") + "]");
  // Compared as text, so a missing header or one with leading zeros is a problem even where the
  // number would fit.
  if (r.Header("Content-length") != std::to_string(r.body.size())) problem("Content-length");
  // The body has to end with two line ends, and these four bytes count in Content-length. The size
  // test comes first because size() - 4 would wrap round for a shorter body.
  if (r.body.size() < 4 || r.body.compare(r.body.size() - 4, 4, "\r\n\r\n") != 0) problem("body end");
  picojson::value v;
  std::string err = picojson::parse(v, r.body);
  if (!err.empty() || !v.is<picojson::object>()) {
    problem("body is not JSON: " + err);
    return;
  }
  const picojson::object &top = v.get<picojson::object>();
  // Both look-up helpers leave *out alone when the key is missing or has another type, so the
  // request field keeps its default.
  auto str = [](const picojson::object &o2, const char *k, std::string *out) {
    auto it = o2.find(k);
    if (it == o2.end() || !it->second.is<std::string>()) return false;
    *out = it->second.get<std::string>();
    return true;
  };
  // The value must be a bare JSON number: 5 is accepted, "5" in quotes is not.
  auto num = [](const picojson::object &o2, const char *k, long long *out) {
    auto it = o2.find(k);
    if (it == o2.end() || !it->second.is<double>()) return false;
    *out = static_cast<long long>(it->second.get<double>());
    return true;
  };
  if (!str(top, "Version", &r.version)) problem("no Version");
  auto req = top.find("Request");
  if (req == top.end() || !req->second.is<picojson::object>()) {
    problem("no Request");
    return;
  }
  const picojson::object &q = req->second.get<picojson::object>();
  if (!str(q, "Command", &r.command)) problem("no Command");
  if (!str(q, "Url", &r.url)) problem("no Url");
  if (!num(q, "Option", &r.option)) problem("no Option");
  // Looks at the URL after JSON decoding, so a properly escaped quote is reported as well.
  if (r.url.find_first_of("\"\\") != std::string::npos) problem("Url holds a quote or a backslash");
  // Each command goes with exactly one version. A new command needs its entry here, and AnswerBody
  // has to choose its answer fields.
  static const std::map<std::string, std::string> kVersions = {
      {"kvt1_check_url2", "3.0-001"}, {"kvt1_check_url2_extra", "3.0-002"}, {"kvt1_categorize_ip", "4.0-001"}};
  auto k = kVersions.find(r.command);
  if (k == kVersions.end() || k->second != r.version) problem("Command/Version [" + r.command + "/" + r.version + "]");
  if (r.command == "kvt1_categorize_ip") {
    if (!num(q, "Option2", &r.option2)) problem("no Option2");
    if (!num(q, "Category_group_version", &r.category_group_version)) problem("no Category_group_version");
  }
}

}  // namespace

std::string CloudRequest::Header(const std::string &name) const { return HeaderValue(headers, name); }

StandInCloudService::~StandInCloudService() { Stop(); }

// May be called again on a running service. The log and counters start afresh, while the items,
// queued faults and standing fault stay as they were set.
bool StandInCloudService::Start(const Options &options, std::string *error) {
  Stop();
  options_ = options;
  ClearRequests();
  LoopbackServer::Options o;
  o.tls = options.tls;
  o.cert_file = options.cert_file;
  o.key_file = options.key_file;
  o.port = options.port;
  o.io_timeout_s = 30;
  o.accept_delay_ms = options.accept_delay_ms;
  // The callback holds this, so the object must stay in place until Stop has returned.
  return server_.Start(
      o, [this](LoopbackConn &c, int connection) { Serve(c, connection); }, error);
}

void StandInCloudService::Stop() { server_.Stop(); }

// Replaces the whole list for the URL. An answer already being built works on its own copy and is
// not affected.
void StandInCloudService::SetItems(const std::string &url, const std::vector<CloudItem> &items) {
  std::lock_guard<std::mutex> lock(mutex_);
  items_[url] = items;
}

void StandInCloudService::QueueFaults(const std::vector<CloudFaultPlan> &plans) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const CloudFaultPlan &p : plans) queued_.push_back(p);
}

void StandInCloudService::SetStandingFault(const CloudFaultPlan &plan) {
  std::lock_guard<std::mutex> lock(mutex_);
  standing_ = plan;
}

std::vector<CloudRequest> StandInCloudService::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// N counts from 0 in the order the requests were recorded since the last clear. With
// options.record off there is nothing to report, whatever the clients sent.
std::vector<std::string> StandInCloudService::Problems() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (size_t i = 0; i < requests_.size(); ++i) {
    for (const std::string &p : requests_[i].problems) out.push_back("request " + std::to_string(i) + ": " + p);
  }
  return out;
}

// Leaves the items and the fault plans alone.
void StandInCloudService::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  server_.ResetConnectionCount();
  request_count_ = 0;
}

// The queue is shared by all connections, so a plan goes to whichever request asks next. A queued
// kNone lets one request through unharmed even when a standing fault is set.
CloudFaultPlan StandInCloudService::NextFault() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!queued_.empty()) {
    CloudFaultPlan p = queued_.front();
    queued_.pop_front();
    return p;
  }
  return standing_;
}

// Takes mutex_ itself, so the caller must not hold it. The first two faults return at once because
// their bodies need nothing from the table.
std::string StandInCloudService::AnswerBody(const CloudRequest &req, const CloudFaultPlan &plan) {
  if (plan.fault == CloudFault::kBadJson) return "{\"Status\": \"0\", \"Version\": ";
  if (plan.fault == CloudFault::kStatusNotZero) return "{\"Status\": \"" + plan.status_text + "\"}";
  std::vector<CloudItem> items;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = items_.find(req.url);
    // The items are copied so that the text is built without the lock. An unknown URL leaves the
    // list empty and is answered with "Count": 0 and empty arrays.
    if (it != items_.end()) items = it->second;
  }
  std::string version = plan.fault == CloudFault::kWrongVersion ? "9.9-999" : req.version;
  std::ostringstream s;
  s << "{\"Status\": \"0\", \"Version\": \"" << version << "\", \"Response\": {\"Command\": \"" << req.command
    << "\", \"Count\": " << items.size() << ", \"Categories\": [";
  for (size_t i = 0; i < items.size(); ++i) {
    const CloudItem &c = items[i];
    s << (i ? "," : "") << "[" << c.categories[0] << "," << c.categories[1] << "," << c.categories[2] << "]";
  }
  s << "]";
  // The answer is laid out by column: one array for each field, with position i in every array
  // belonging to item i. Two items with flags 1 and 0 give "Flag": [1,0].
  std::vector<int> flags, mi, ml, rep, age, vol, gcount;
  std::vector<std::string> cc, loc;
  for (const CloudItem &c : items) {
    flags.push_back(c.flag);
    mi.push_back(c.matched_index);
    ml.push_back(c.matched_length);
    rep.push_back(c.reputation);
    age.push_back(c.age_rating);
    vol.push_back(c.volume_index);
    gcount.push_back(static_cast<int>(c.category_group.size()));
    cc.push_back(c.country_code);
    loc.push_back(c.location);
  }
  s << ", \"Flag\": " << json_ints(flags);
  // The command decides which fields appear: matched positions are left out for
  // kvt1_categorize_ip, reputations and age ratings for kvt1_check_url2. An unknown command gets
  // both sets.
  if (req.command != "kvt1_categorize_ip")
    s << ", \"MatchedIndex\": " << json_ints(mi) << ", \"MatchedLength\": " << json_ints(ml);
  if (req.command != "kvt1_check_url2")
    s << ", \"Reputations\": " << json_ints(rep) << ", \"AgeRatings\": " << json_ints(age);
  if (req.command == "kvt1_categorize_ip") {
    s << ", \"Country_code\": " << json_texts(cc) << ", \"Location_string\": " << json_texts(loc)
      << ", \"Volume_index\": " << json_ints(vol) << ", \"Category_group_count\": " << json_ints(gcount)
      << ", \"Category_group\": [";
    // Groups {1, 2} and {} give the counts [2,0] above and [[1,2],[]] here.
    for (size_t i = 0; i < items.size(); ++i) s << (i ? "," : "") << json_ints(items[i].category_group);
    s << "]";
  }
  s << "}}\r\n";
  return s.str();
}

// Runs on the connection's thread until the server stops, a read or send fails, or a fault calls
// for a close.
void StandInCloudService::Serve(LoopbackConn &c, int connection) {
  if (!c.Handshake()) {
    c.CloseAbrupt();
    return;
  }
  while (!server_.stopping()) {
    std::string head;
    if (!c.ReadHead(&head)) break;
    CloudRequest req;
    req.connection = connection;
    std::vector<std::string> lines = SplitHeadLines(head);
    if (!lines.empty()) {
      req.request_line = lines[0];
      req.headers.assign(lines.begin() + 1, lines.end());
    }
    std::string length_text = req.Header("Content-length");
    size_t length = 0;
    // The order matters: only digits, at most 8 of them, reach stoul, so it cannot throw.
    // "2000000" passes those tests but exceeds 1048576, so it is noted as a problem and the body
    // is taken as empty.
    if (length_text.empty() || length_text.find_first_not_of("0123456789") != std::string::npos ||
        length_text.size() > 8 || (length = std::stoul(length_text)) > kMaxBody) {
      req.problems.push_back("Content-length [" + length_text + "]");
      length = 0;
    }
    if (!c.FillTo(length)) break;
    // Only this request's bytes are taken; anything after them stays pending as the start of the
    // next request.
    req.body = c.pending().substr(0, length);
    c.pending().erase(0, length);
    check_request(req, options_, port());
    ++request_count_;
    CloudFaultPlan plan = NextFault();
    // Recorded before any answer goes out, so a client that has its answer can count on finding
    // its request in the log.
    if (options_.record) {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(req);
    }
    if (plan.fault == CloudFault::kEarlyClose) break;
    // When the wait ends without a stop, the plan falls to the default case below and the normal
    // answer is sent late.
    if (plan.fault == CloudFault::kStall && server_.WaitStop(plan.stall_ms)) break;
    std::string body = AnswerBody(req, plan);
    std::string out;
    bool close_after = false;
    switch (plan.fault) {
      case CloudFault::kNoContent: out = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"; break;
      case CloudFault::kMoved:
        out = "HTTP/1.1 301 Moved Permanently\r\nLocation: http://elsewhere.invalid/\r\nContent-Length: 0\r\n\r\n";
        break;
      case CloudFault::kServerError:
        out = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\nerror";
        break;
      case CloudFault::kNoContentLength:
        out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body;
        close_after = true;
        break;
      // A body of 31 bytes is announced as "0x1f", and the connection stays open.
      case CloudFault::kOddContentLength: {
        char hex[32];
        snprintf(hex, sizeof hex, "0x%zx", body.size());
        out = std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + hex + "\r\n\r\n" + body;
        break;
      }
      // The length covers the body alone, so the client finds the extra bytes where its next
      // answer should begin.
      case CloudFault::kExtraBytes:
        out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
              "{\"Status\": \"0\"}";
        break;
      // A body of 101 bytes is announced as 101, but 50 are sent before the close.
      case CloudFault::kShortBody:
        out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body.substr(0, body.size() / 2);
        close_after = true;
        break;
      case CloudFault::kCloseAfter:
        out = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body;
        close_after = true;
        break;
      // The whole body is one chunk: its size in hexadecimal without a prefix (26 bytes give
      // "1a"), the data, then the zero chunk that ends the coding.
      case CloudFault::kChunked: {
        char size[32];
        snprintf(size, sizeof size, "%zx", body.size());
        out = std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + size + "\r\n" + body +
              "\r\n0\r\n\r\n";
        break;
      }
      // Also serves the faults that are already in the body, such as kWrongVersion, and kStall
      // once its wait is over.
      default:
        out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body;
        break;
    }
    if (!c.SendAll(out) || close_after) break;
  }
  c.CloseAbrupt();
}

}  // namespace kvt1test
