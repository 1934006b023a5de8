// Request writer and answer parser of the cloud look-up service.
#include "cloud/api_30.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <picojson.h>

#include "cloud/cloud_settings.h"
#include "cloud/cloud_texts.h"
#include "common/http_helpers.h"
#include "common/version_strings.h"

using namespace cloud_text;

namespace {

// Deepest nesting accepted in an answer: the parser recurses once per
// level, and the answers nest three deep.
constexpr int kMaxDepth = 32;

// Counts open brackets without parsing, so the depth is known before the recursive parser sees the
// text. It does not pair up the kinds of bracket; wrong syntax is left to the parser.
bool too_deep(const std::string &text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so that \" does not end the string and brackets after it
      // are not counted by mistake.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{') {
      // 32 open levels pass; the 33rd opening bracket is refused.
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// JSON numbers to int, fraction dropped; out-of-range values saturate.
int to_int(double d) {
  // NaN is the one value that differs from itself; it becomes 0. Casting a double outside the int
  // range is undefined, hence the two limits before the cast: 3e9 gives INT_MAX, while 7.9 gives 7
  // and -7.9 gives -7.
  if (!(d == d)) return 0;
  if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(d);
}

// Thrown by member() and as() for a missing key or a wrong type. parse_head and parse_answer turn
// it into API_PARSE_BAD_FIELD, so it must not be thrown outside their try blocks.
struct failed_field {};

// The reference points into the parsed tree and is good only while that tree lives.
const picojson::value &member(const picojson::object &o, const char *key) {
  auto it = o.find(key);
  if (it == o.end()) throw failed_field();
  return it->second;
}

// Tests the type before get, so a mismatch takes the failed_field path and not picojson's own
// error handling.
template <typename T>
const T &as(const picojson::value &v) {
  if (!v.is<T>()) throw failed_field();
  return v.get<T>();
}

// Appends to out as it goes. When a later element is no number, the earlier ones stay in the
// record, so a record is meaningful only with result 0.
void int_list(const picojson::object &o, const char *key, std::vector<int> &out) {
  for (const picojson::value &e : as<picojson::array>(member(o, key))) out.push_back(to_int(as<double>(e)));
}

void text_list(const picojson::object &o, const char *key, std::vector<std::string> &out) {
  for (const picojson::value &e : as<picojson::array>(member(o, key))) out.push_back(as<std::string>(e));
}

// An entry that is an array of another length is passed over, but one that is no array, or holds a
// non-number, fails the answer. [[1,2,3],[4,5]] yields the single triple 1,2,3.
void triples(const picojson::object &o, std::vector<API_30::triple_t> &out) {
  for (const picojson::value &e : as<picojson::array>(member(o, "Categories"))) {
    const picojson::array &a = as<picojson::array>(e);
    if (a.size() != 3) continue;
    API_30::triple_t t = {to_int(as<double>(a[0])), to_int(as<double>(a[1])), to_int(as<double>(a[2]))};
    out.push_back(t);
  }
}

// An empty inner list is kept as an empty vector, so the positions of the outer list are
// preserved.
void int_lists(const picojson::object &o, const char *key, std::vector<std::vector<int>> &out) {
  for (const picojson::value &e : as<picojson::array>(member(o, key))) {
    std::vector<int> one;
    for (const picojson::value &n : as<picojson::array>(e)) one.push_back(to_int(as<double>(n)));
    out.push_back(std::move(one));
  }
}

// Steps common to the three parsers; the "Response" object in *response
// when the result is 0.
template <typename Record>
int parse_head(const std::string &text, const char *expected_version, Record &record, picojson::value &root,
               const picojson::object **response) {
  // Has to come before the parse, whose recursion it bounds.
  if (too_deep(text)) return API_PARSE_BAD_JSON;
  std::string err;
  try {
    auto end = picojson::parse(root, text.begin(), text.end(), &err);
    if (!err.empty()) return API_PARSE_BAD_JSON;
    // Only blanks may follow the one value.
    for (; end != text.end(); ++end) {
      if (*end != ' ' && *end != '\t' && *end != '\r' && *end != '\n') return API_PARSE_BAD_JSON;
    }
  } catch (...) {
    return API_PARSE_BAD_JSON;
  }
  try {
    const picojson::object &top = as<picojson::object>(root);
    const std::string &status = as<std::string>(member(top, "Status"));
    // Only the exact text "0" is success. Any other number is returned before Version and Response
    // are looked at, so an error answer need not carry them.
    if (status != "0") {
      // A status that is no number must not read as 0, success.
      char *stop = nullptr;
      long v = strtol(status.c_str(), &stop, 10);
      // "12" is returned as 12. "12x" stops at the x, "00" reads as 0 and "99999999999" does not
      // fit an int, so these become a bad field.
      if (status.empty() || *stop != '\0' || v == 0 || v > INT_MAX || v < INT_MIN) return API_PARSE_BAD_FIELD;
      return static_cast<int>(v);
    }
    record.status = status;
    const std::string &version = as<std::string>(member(top, "Version"));
    if (version != expected_version) return API_PARSE_BAD_VERSION;
    record.version = version;
    const picojson::object &r = as<picojson::object>(member(top, "Response"));
    record.command = as<std::string>(member(r, "Command"));
    record.count = to_int(as<double>(member(r, "Count")));
    *response = &r;
    return API_PARSE_OK;
  } catch (const failed_field &) {
    return API_PARSE_BAD_FIELD;
  }
}

// A whole parser: the common head, then the answer's own lists read by
// fields from the "Response" object.
template <typename Record, typename Fields>
int parse_answer(const std::string &text, const char *expected_version, Record &record, Fields fields) {
  // Owns the tree that r points into, so it has to outlive the call of fields.
  picojson::value root;
  const picojson::object *r = nullptr;
  int head = parse_head(text, expected_version, record, root, &r);
  // Passed on unchanged, whether a parse code or the service's status; r is set only when it is 0.
  if (head != 0) return head;
  try {
    fields(*r);
  } catch (const failed_field &) {
    return API_PARSE_BAD_FIELD;
  }
  return API_PARSE_OK;
}

}  // namespace

constexpr char API_30::API_VERSION_30001[];
constexpr char API_30::API_VERSION_30002[];
constexpr char API_30::API_VERSION_40001[];

std::string API_30::escape(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  // Taken as unsigned, so the bytes of UTF-8 sequences, 0x80 and up, do not compare as negative
  // and below 0x20; they are copied unchanged.
  for (unsigned char c : text) {
    if (c == '\\' || c == '"') {
      out += ';';
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// The request body up to "Option"; extra is written right after it.
std::string request_body(const std::string &version, const std::string &command, const std::string &url,
                         const std::string &option, const std::string &extra) {
  // Only url is escaped. version and command go between quotes as they are, and option is written
  // without quotes, so it must already be a JSON value. extra must be empty or begin with a comma,
  // as it directly follows that value.
  std::string s = "{";
  s += "\"Version\": \"" + version + "\",";
  s += "\"Request\": {";
  s += "\"Command\": \"" + command + "\",";
  s += "\"Url\": \"" + API_30::escape(url) + "\",";
  s += "\"Option\": " + option;
  s += extra;
  s += "}";
  // The two line ends after the closing brace belong to the string, so a length taken from it
  // includes those four bytes.
  s += "}\r\n";
  s += "\r\n";
  return s;
}

}  // namespace

int API_30::make_request_post_body(std::vector<std::string> &lines, const requqest_body_t &b) const {
  lines.push_back(request_body(b.version, b.command, b.url, b.option, ""));
  return 0;
}

// option2 and category_group_version are also written without quotes and have to be JSON values
// themselves.
int API_30::make_request_post_ip_body(std::vector<std::string> &lines, const requqest_body_ip_t &b) const {
  lines.push_back(
      request_body(b.version, b.command, b.url, b.option,
                   ",\"Option2\": " + b.option2 + ",\"Category_group_version\": " + b.category_group_version));
  return 0;
}

int API_30::make_request_post_header(std::vector<std::string> &lines, const requqest_header_t &h) const {
  // A proxy needs the full address only for plain HTTP. With TLS the request travels inside a
  // tunnel and reaches the service itself, so the direct form is used.
  const bool absolute = conf_handle.PROXY_HOST[0] != '\0' && !CloudMatching::conf_ssl_enabled(conf_handle);
  // The proxy learns the service's port only from this line: a port other
  // than HTTP's own is written, or the proxy would go to port 80.
  std::string authority = h.host;
  const std::string port = get_port_number(conf_handle.HYBRID_CLOUD_PORT);
  // With host cloud.example and port 8080 the request line names cloud.example:8080; with port 80
  // or an empty port it names the host alone.
  if (!port.empty() && port != "80") authority += ":" + port;
  lines.push_back(absolute ? std::string(kPostAbsolute) + authority + kPostAbsoluteEnd : std::string(kPostDirect));
  std::string ua = std::string(kUserAgentPrefix) + version_get_sdk_and_revision() + "/" + h.access;
  if (!h.user_agent.empty()) ua += "/" + h.user_agent;
  lines.push_back(ua + "\r\n");
  lines.push_back("Host: " + h.host + "\r\n");
  lines.push_back("Accept: " + h.accept + "\r\n");
  lines.push_back("Content-Type: " + h.content_type + "\r\n");
  lines.push_back("HV-Access: " + h.access + "\r\n");
  lines.push_back("Content-length: " + h.content_length + "\r\n");
  // Sent only when the proxy itself reads this request. Inside a tunnel the header would hand the
  // proxy's credentials to the service.
  if (absolute && conf_handle.PROXY_USER[0] != '\0') {
    lines.push_back("Proxy-Authorization: Basic " + get_basic_auth(conf_handle.PROXY_USER, conf_handle.PROXY_PASSWORD) +
                    "\r\n");
  }
  // The empty line ends the headers, so nothing but the body may follow it.
  lines.push_back("\r\n");
  return 0;
}

// Each list is required, even if empty: a missing key ends the parse with API_PARSE_BAD_FIELD.
int API_30::parse_response(const std::string &text, response_body_t &rec) const {
  return parse_answer(text, API_VERSION_30001, rec, [&rec](const picojson::object &r) {
    triples(r, rec.categories);
    int_list(r, "Flag", rec.flags);
    int_list(r, "MatchedIndex", rec.matched_index);
    int_list(r, "MatchedLength", rec.matched_length);
  });
}

int API_30::parse_response_extra(const std::string &text, response_body_t &rec) const {
  return parse_answer(text, API_VERSION_30002, rec, [&rec](const picojson::object &r) {
    triples(r, rec.categories);
    int_list(r, "Flag", rec.flags);
    int_list(r, "MatchedIndex", rec.matched_index);
    int_list(r, "MatchedLength", rec.matched_length);
    int_list(r, "Reputations", rec.reputations);
    int_list(r, "AgeRatings", rec.age_ratings);
  });
}

// This answer has no match positions, so MatchedIndex and MatchedLength are not asked for;
// requiring them would fail it.
int API_30::parse_response_ip(const std::string &text, response_ip_body_t &rec) const {
  return parse_answer(text, API_VERSION_40001, rec, [&rec](const picojson::object &r) {
    triples(r, rec.categories);
    int_list(r, "Flag", rec.flags);
    int_list(r, "Reputations", rec.reputations);
    int_list(r, "AgeRatings", rec.age_ratings);
    text_list(r, "Country_code", rec.country_codes);
    text_list(r, "Location_string", rec.location_strings);
    int_list(r, "Volume_index", rec.volume_indexes);
    int_list(r, "Category_group_count", rec.category_group_counts);
    int_lists(r, "Category_group", rec.category_groups);
  });
}
