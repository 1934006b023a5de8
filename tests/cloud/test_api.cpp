// The look-up API: request lines and bodies as the service must receive
// them, and every parser outcome.
#include <gtest/gtest.h>
#include <picojson.h>

#include <string>
#include <vector>

#include "cloud/api_30.h"
#include "cloud/cloud_settings.h"
#include "common/http_helpers.h"
#include "common/version_strings.h"

namespace {

// Zeroes the handle, loads the default settings and then overwrites four of them. The order
// matters: loading the defaults last could undo the values a test asks for. snprintf keeps each
// field terminated and cuts a value that is too long.
handle_t_ MakeHandle(const char *proxy, const char *ssl, const char *user, const char *password) {
  handle_t_ h{};
  CloudMatching::set_default_cloud_conf(&h);
  snprintf(h.PROXY_HOST, sizeof h.PROXY_HOST, "%s", proxy);
  snprintf(h.HYBRID_SSL_ENABLE, sizeof h.HYBRID_SSL_ENABLE, "%s", ssl);
  snprintf(h.PROXY_USER, sizeof h.PROXY_USER, "%s", user);
  snprintf(h.PROXY_PASSWORD, sizeof h.PROXY_PASSWORD, "%s", password);
  return h;
}

// Fills in a header with fixed values. The length is the plain text "42", unrelated to any body,
// so a test can tell that it is passed through and not computed.
API_30::requqest_header_t Header(const std::string &access, const std::string &ua) {
  API_30::requqest_header_t h;
  h.user_agent = ua;
  h.host = "cloud.example";
  h.accept = API_CONSTANT::ACCEPT;
  h.content_type = API_CONSTANT::CONTENT_TYPE;
  h.access = access;
  h.content_length = "42";
  return h;
}

TEST(CloudApiHeader, RequestLineAndProxyAuthorisationFollowProxyAndTls) {
  struct Case {
    const char *proxy, *ssl, *user;
    const char *port;
    const char *request_line;
    bool proxy_auth;
  } cases[] = {
      {"", "0", "", "80", "POST / HTTP/1.1\r\n", false},
      {"", "1", "bob", "443", "POST / HTTP/1.1\r\n", false},                // no proxy: never a credential
      {"proxy.example", "1", "bob", "8443", "POST / HTTP/1.1\r\n", false},  // inside the tunnel
      {"proxy.example", "0", "", "80", "POST http://cloud.example/ HTTP/1.1\r\n", false},
      {"proxy.example", "0", "", "http", "POST http://cloud.example/ HTTP/1.1\r\n", false},
      {"proxy.example", "0", "", "8080", "POST http://cloud.example:8080/ HTTP/1.1\r\n", false},
      {"proxy.example", "0", "bob", "80", "POST http://cloud.example/ HTTP/1.1\r\n", true},
      {"proxy.example", "", "bob", "80", "POST / HTTP/1.1\r\n", false},  // an empty switch means TLS
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.proxy) + "/" + c.ssl + "/" + c.user);
    handle_t_ h = MakeHandle(c.proxy, c.ssl, c.user, "s3cret");
    // MakeHandle leaves the port at its default, so it is set here, before the handle is given to
    // API_30.
    snprintf(h.HYBRID_CLOUD_PORT, sizeof h.HYBRID_CLOUD_PORT, "%s", c.port);
    std::vector<std::string> lines;
    ASSERT_EQ(0, API_30(h).make_request_post_header(lines, Header("ACCESS", "")));
    // Seven header lines and the closing blank line make eight, the least a request can have.
    // Stopping here keeps the fixed indexes below within the vector.
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(c.request_line, lines[0]);
    EXPECT_EQ("Host: cloud.example\r\n", lines[2]);
    EXPECT_EQ("Accept: application/json\r\n", lines[3]);
    EXPECT_EQ("Content-Type: application/json\r\n", lines[4]);
    EXPECT_EQ("HV-Access: ACCESS\r\n", lines[5]);
    EXPECT_EQ("Content-length: 42\r\n", lines[6]);
    if (c.proxy_auth) {
      // The credential is the ninth line and goes in at index 7, before the blank line. Behind it,
      // it would be read as part of the body.
      ASSERT_EQ(9u, lines.size());
      EXPECT_EQ("Proxy-Authorization: Basic " + get_basic_auth("bob", "s3cret") + "\r\n", lines[7]);
    } else {
      EXPECT_EQ(8u, lines.size());
    }
    EXPECT_EQ("\r\n", lines.back());
  }
}

// The access key follows the version, and the agent is added with a slash only if it is not empty:
// "ACC" and "agent" give "ACC/agent", "ACC" alone gives no trailing slash. With both empty, the
// slash that ends the base text remains.
TEST(CloudApiHeader, UserAgentCarriesVersionAccessAndAgent) {
  handle_t_ h = MakeHandle("", "1", "", "");
  const std::string base = std::string("User-Agent: Quorvanta SDK/") + version_get_sdk_and_revision() + "/";
  struct Case {
    const char *access, *ua, *want;
  } cases[] = {{"ACC", "agent", "ACC/agent"}, {"ACC", "", "ACC"}, {"", "", ""}};
  for (const Case &c : cases) {
    std::vector<std::string> lines;
    API_30(h).make_request_post_header(lines, Header(c.access, c.ua));
    EXPECT_EQ(base + c.want + "\r\n", lines[1]);
  }
}

TEST(CloudApiBody, UrlBodyIsExactAndAlwaysValidJson) {
  handle_t_ h = MakeHandle("", "1", "", "");
  struct Case {
    std::string url, sent;
  } cases[] = {
      {"http://a.example/x", "http://a.example/x"},
      {"http://a.example/\"q\\", "http://a.example/;q;"},
      {std::string("http://a.example/\x01\n\x1f"), "http://a.example/\\u0001\\u000a\\u001f"},
      {"http://a.example/\xc3\xa9", "http://a.example/\xc3\xa9"},
  };
  for (const Case &c : cases) {
    // The option is held as text but written without quotes, so "256" arrives as the JSON number
    // 256. Anything but a number in this field would break the JSON.
    API_30::requqest_body_t b{"3.0-001", "kvt1_check_url2", c.url, "256"};
    std::vector<std::string> lines;
    ASSERT_EQ(0, API_30(h).make_request_post_body(lines, b));
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("{\"Version\": \"3.0-001\",\"Request\": {\"Command\": \"kvt1_check_url2\",\"Url\": \"" + c.sent +
                  "\",\"Option\": 256}}\r\n\r\n",
              lines[0]);
    // The exact comparison above fixes the bytes; parsing them back also proves that a JSON reader
    // accepts them, including the line ends behind the closing brace.
    picojson::value v;
    ASSERT_EQ("", picojson::parse(v, lines[0]));
    std::string got = v.get("Request").get("Url").get<std::string>();
    EXPECT_EQ(std::string::npos, got.find_first_of("\"\\"));
  }
}

TEST(CloudApiBody, IpBodyAddsOptionsUnquoted) {
  handle_t_ h = MakeHandle("", "1", "", "");
  // The three options have different values, 0, 7 and 3, so that two swapped fields would show up
  // in the expected text.
  API_30::requqest_body_ip_t b{"4.0-001", "kvt1_categorize_ip", "10.1.2.3", "0", "7", "3"};
  std::vector<std::string> lines;
  API_30(h).make_request_post_ip_body(lines, b);
  EXPECT_EQ(
      "{\"Version\": \"4.0-001\",\"Request\": {\"Command\": \"kvt1_categorize_ip\",\"Url\": \"10.1.2.3\","
      "\"Option\": 0,\"Option2\": 7,\"Category_group_version\": 3}}\r\n\r\n",
      lines[0]);
}

// An answer that is valid but uneven on purpose: the count has a fraction, and the middle category
// has two numbers where three are wanted. The parser must cope with both without failing.
const char kUrlAnswer[] =
    "{\"Status\": \"0\", \"Version\": \"3.0-001\", \"Response\": {\"Command\": \"kvt1_check_url2\", \"Count\": 3.9,"
    " \"Categories\": [[1,2,3],[4,5],[7,8,9]], \"Flag\": [8,8], \"MatchedIndex\": [0,7], \"MatchedLength\": [5,12]}}";

// Skipping the short element moves the later ones up, so [7,8,9], third in the answer, is found at
// index 1. The count stays 3 although only two categories were kept, so code using the record must
// not take `count` as the size of `categories`.
TEST(CloudApiParse, UrlAnswerIsReadIntoTheRecord) {
  handle_t_ h = MakeHandle("", "1", "", "");
  API_30::response_body_t r;
  ASSERT_EQ(0, API_30(h).parse_response(kUrlAnswer, r));
  EXPECT_EQ("0", r.status);
  EXPECT_EQ("3.0-001", r.version);
  EXPECT_EQ("kvt1_check_url2", r.command);
  EXPECT_EQ(3, r.count);               // fraction dropped
  ASSERT_EQ(2u, r.categories.size());  // the two-number element is skipped
  EXPECT_EQ((API_30::triple_t{7, 8, 9}), r.categories[1]);
  EXPECT_EQ((std::vector<int>{0, 7}), r.matched_index);
  EXPECT_EQ((std::vector<int>{5, 12}), r.matched_length);
}

// An empty inner group list is kept as an empty entry, where a short category element is dropped.
// This keeps each group list at the position it had in the answer.
TEST(CloudApiParse, IpAnswerIsReadIntoTheRecord) {
  handle_t_ h = MakeHandle("", "1", "", "");
  const char text[] =
      "{\"Status\": \"0\", \"Version\": \"4.0-001\", \"Response\": {\"Command\": \"kvt1_categorize_ip\", \"Count\": 1,"
      " \"Categories\": [[1,2,3]], \"Flag\": [8], \"Reputations\": [4], \"AgeRatings\": [18],"
      " \"Country_code\": [\"JP\"], \"Location_string\": [\"Tokyo\"], \"Volume_index\": [2],"
      " \"Category_group_count\": [2], \"Category_group\": [[5,6],[]]}}";
  API_30::response_ip_body_t r;
  ASSERT_EQ(0, API_30(h).parse_response_ip(text, r));
  EXPECT_EQ((std::vector<std::string>{"JP"}), r.country_codes);
  EXPECT_EQ((std::vector<std::string>{"Tokyo"}), r.location_strings);
  ASSERT_EQ(2u, r.category_groups.size());
  EXPECT_EQ((std::vector<int>{5, 6}), r.category_groups[0]);
  EXPECT_TRUE(r.category_groups[1].empty());
  EXPECT_EQ((std::vector<int>{18}), r.age_ratings);
}

// Code 1 means the text cannot be parsed, 2 a wrong version and 3 a missing or mistyped member. A
// non-zero status is returned as it is, so "1" gives the same 1 as a parse failure. Status is
// judged first: with "503" the bad Version no longer matters. Success needs the exact text "0", so
// "00" gives 3.
TEST(CloudApiParse, FaultsGiveTheirCodes) {
  handle_t_ h = MakeHandle("", "1", "", "");
  // Left open on purpose: each case adds its own lists and the two closing braces, so that only
  // the part under test differs.
  const std::string ok_head =
      "{\"Status\": \"0\", \"Version\": \"3.0-001\", \"Response\": {\"Command\": \"c\", \"Count\": 1";
  // Stops short of MatchedLength, which the cases then omit, give the wrong type or fill. The
  // filled one holds 1e300, beyond any int but still a finite double, and is accepted; 1e999
  // overflows a double and counts as unparsable. Line ends behind the answer are accepted too,
  // other trailing text is not.
  const std::string lists = ", \"Categories\": [], \"Flag\": [], \"MatchedIndex\": []";
  struct Case {
    std::string text;
    int want;
  } cases[] = {
      {"", 1},
      {"{\"Status\": ", 1},
      {std::string(kUrlAnswer) + " trailing", 1},
      {std::string(100000, '['), 1},  // too deep to parse
      {"{\"Status\": \"0\", \"Version\": \"3.0-001\", \"Response\": {\"Count\": 1e999}}", 1},
      {"[1,2]", 3},
      {"{\"Status\": 0}", 3},  // a number, not a text
      {"{\"Status\": \"1\"}", 1},
      {"{\"Status\": \"503\", \"Version\": 7}", 503},
      {"{\"Status\": \"-7\"}", -7},
      {"{\"Status\": \"busy\"}", 3},  // no number: never success
      {"{\"Status\": \"00\"}", 3},
      {"{\"Status\": \"0\", \"Version\": \"3.0-002\", \"Response\": {}}", 2},
      {"{\"Status\": \"0\"}", 3},
      {"{\"Status\": \"0\", \"Version\": \"3.0-001\"}", 3},
      {ok_head + lists + "}}", 3},  // no MatchedLength
      {ok_head + lists + ", \"MatchedLength\": {}}}", 3},
      {ok_head + ", \"Categories\": [[1,\"2\",3]], \"Flag\": [], \"MatchedIndex\": [], \"MatchedLength\": []}}", 3},
      {ok_head + ", \"Categories\": [5], \"Flag\": [], \"MatchedIndex\": [], \"MatchedLength\": []}}", 3},
      {ok_head + ", \"Categories\": [], \"Flag\": [\"x\"], \"MatchedIndex\": [], \"MatchedLength\": []}}", 3},
      {ok_head + lists + ", \"MatchedLength\": [1e300]}}\r\n", 0},
  };
  for (const Case &c : cases) {
    // Cut to 120 characters, because one case is 100000 brackets long and would flood the failure
    // message.
    SCOPED_TRACE(c.text.substr(0, 120));
    // A fresh record for each case, so nothing read from an earlier answer can hide a fault.
    API_30::response_body_t r;
    EXPECT_EQ(c.want, API_30(h).parse_response(c.text, r));
  }
}

// The plain, extra and IP parsers want 3.0-001, 3.0-002 and 4.0-001 in turn. The version is
// checked before the keys: the IP parser reports 2 for this answer, although it also lacks the IP
// lists, which alone would give 3.
TEST(CloudApiParse, EachParserWantsItsOwnVersionAndKeys) {
  handle_t_ h = MakeHandle("", "1", "", "");
  const std::string extra =
      "{\"Status\": \"0\", \"Version\": \"3.0-002\", \"Response\": {\"Command\": \"c\", \"Count\": 0,"
      " \"Categories\": [], \"Flag\": [], \"MatchedIndex\": [], \"MatchedLength\": [], \"Reputations\": [],"
      " \"AgeRatings\": []}}";
  API_30 api(h);
  API_30::response_body_t r1, r2, r3;
  API_30::response_ip_body_t r4;
  EXPECT_EQ(2, api.parse_response(extra, r1));
  EXPECT_EQ(0, api.parse_response_extra(extra, r2));
  std::string url_as_extra = kUrlAnswer;
  // Changing only the version gets the plain answer past the version check, so the 3 below comes
  // from the missing lists and not from the version.
  url_as_extra.replace(url_as_extra.find("3.0-001"), 7, "3.0-002");
  EXPECT_EQ(3, api.parse_response_extra(url_as_extra, r3));  // no Reputations
  EXPECT_EQ(2, api.parse_response_ip(extra, r4));
}

}  // namespace
