// The database download protocol: queries, answer parsing, transport
// choice, and a whole delta update against the stand-in server with real
// xdelta3 deltas.
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delta/kvt1_xdelta.h"
#include "engines/download_protocol.h"
#include "support/stand_in_download_server.h"
#include "support/test_certs.h"

using kvt1test::StandInDownloadServer;

namespace {

// One request struct is reused with all its fields filled, so each expected string shows which of
// them a request id lets through and in what order. Id 60 leaves out dbversion and dlkey, 61 puts
// dbversion before signature, 70 starts with dlkey and drops signature, and 80 sends kvtver alone.
// The whole string is compared, so a reordered key fails too.
TEST(DownloadQuery, KeysInOrderPerRequest) {
  dl_info_request_t_ r;
  r.path = "/fcdb/get.cgi";
  r.kvtver = "KV";
  r.signature = "SIG";
  r.dbversion = "2024010101";
  r.dlkey = "K";
  r.reqid = DL_REQID_DBINFO;
  EXPECT_EQ(dl_protocol_make_query(r), "/fcdb/get.cgi?reqid=60&kvtver=KV&signature=SIG");
  r.reqid = DL_REQID_DELTALIST;
  EXPECT_EQ(dl_protocol_make_query(r), "/fcdb/get.cgi?reqid=61&kvtver=KV&dbversion=2024010101&signature=SIG");
  r.reqid = DL_REQID_EXTRAINFO;
  r.path = dl_protocol_extra_path("/extra/", "ja");
  EXPECT_EQ(r.path, "/extra/ja/get.cgi");
  EXPECT_EQ(dl_protocol_make_query(r), "/extra/ja/get.cgi?reqid=70&dlkey=K&kvtver=KV");
  r.reqid = DL_REQID_KEYWORDINFO;
  // The base given here has no trailing slash while the "/extra/" base above has one; both must
  // end up with exactly one slash before the next part.
  r.path = dl_protocol_keyword_path("/kw");
  EXPECT_EQ(dl_protocol_make_query(r), "/kw/get.cgi?reqid=80&kvtver=KV");
}

TEST(DownloadQuery, IdentityFromTheBuild) {
  dl_info_request_t_ r;
  r.reqid = DL_REQID_DBINFO;
  dl_protocol_fill_identity(r);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The part
  // after the last colon is left open, and the signature below is held to its length, not its
  // value.
  EXPECT_EQ(r.kvtver.rfind("03.04.2.31:3.1.0:", 0), 0u) << r.kvtver;
  EXPECT_EQ(r.signature.size(), 32u);
  // A second, fresh struct is needed: r already carries a signature, so reusing it could not show
  // that a keyword request gets none.
  dl_info_request_t_ k;
  k.reqid = DL_REQID_KEYWORDINFO;
  dl_protocol_fill_identity(k);
  EXPECT_TRUE(k.signature.empty());
}

// Table of raw answer lines against the parse result. Rows that fail also expect an empty version
// and url, so a caller never finds half an answer in the struct after an error.
TEST(DownloadAnswer, Parsing) {
  // Mixed case on purpose: the exact comparison at the end of the test shows that the digest is
  // returned as received, not folded to one case.
  const std::string md5 = "0123456789ABCDEF0123456789abcdef";
  struct Case {
    const char *name;
    int reqid;
    // With this set the version line carries three more characters in front: "2402024022101" has
    // to yield "2024022101".
    bool smalldb;
    std::vector<std::string> lines;
    int result;
    const char *version;
    const char *url;
  } cases[] = {
      {"database",
       60,
       false,
       {"2024022101\r\n", " http://h/db.gz \r\n", "ignored"},
       DL_PARSE_OK,
       "2024022101",
       "http://h/db.gz"},
      {"version longer",
       60,
       false,
       {"2024022101xyz\n", "https://h:8443/db.gz\n"},
       DL_PARSE_OK,
       "2024022101",
       "https://h:8443/db.gz"},
      {"small database",
       60,
       true,
       {"2402024022101\r\n", "http://h/s.gz\r\n"},
       DL_PARSE_OK,
       "2024022101",
       "http://h/s.gz"},
      {"one line", 60, false, {"2024022101\r\n"}, DL_PARSE_TOO_FEW_LINES, "", ""},
      {"short version", 70, false, {"20240\r\n", "http://h/x.tgz\r\n"}, DL_PARSE_BAD_VERSION, "", ""},
      {"path in version", 80, false, {"../../etc/\r\n", "http://h/x.tgz\r\n"}, DL_PARSE_BAD_VERSION, "", ""},
      {"blank in url", 60, false, {"2024022101\r\n", "http://h/a b\r\n"}, DL_PARSE_BAD_URL, "", ""},
      {"control in url", 60, false, {"2024022101\r\n", "http://h/a\x01"}, DL_PARSE_BAD_URL, "", ""},
      {"other scheme", 60, false, {"2024022101\r\n", "file:///etc/passwd\r\n"}, DL_PARSE_BAD_URL, "", ""},
      {"no host", 60, false, {"2024022101\r\n", "http:///x\r\n"}, DL_PARSE_BAD_URL, "", ""},
      {"delta list",
       61,
       false,
       {"2024022102 " + md5 + "\r\n", "http://h/d0\r\n", "http://h/d1\r\n"},
       DL_PARSE_OK,
       "2024022102",
       "http://h/d0"},
      {"delta bad digest", 61, false, {"2024022102 0123\r\n", "http://h/d0\r\n"}, DL_PARSE_BAD_VERSION, "", ""},
      {"delta no url", 61, false, {"2024022102 " + md5 + "\r\n"}, DL_PARSE_TOO_FEW_LINES, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new answer for each row, otherwise values from an earlier good row would hide or fake the
    // empty fields expected on failure.
    dl_info_answer_t_ a;
    EXPECT_EQ(dl_protocol_parse_answer(c.reqid, c.smalldb, c.lines, a), c.result);
    EXPECT_EQ(a.version, c.version);
    EXPECT_EQ(a.url, c.url);
  }
  dl_info_answer_t_ a;
  // Index 10 is the "delta list" row; a row inserted above it moves the index. It is parsed again
  // because the table has no columns for the digest and the URL list.
  ASSERT_EQ(dl_protocol_parse_answer(61, false, cases[10].lines, a), DL_PARSE_OK);
  EXPECT_EQ(a.md5, md5);
  // The url field repeats the first delta, while delta_urls keeps all of them in the order of the
  // answer, which is the order they must be applied in.
  EXPECT_EQ(a.delta_urls, (std::vector<std::string>{"http://h/d0", "http://h/d1"}));
}

TEST(DownloadAnswer, DigestsCompareWithoutCase) {
  EXPECT_TRUE(dl_protocol_md5_equal("0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(dl_protocol_md5_equal("0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcde0"));
  // Equal strings are not enough: two empty values, and below two identical ones with non-hex
  // letters, count as different. A missing or garbled digest therefore cannot pass as a match.
  EXPECT_FALSE(dl_protocol_md5_equal("", ""));
  EXPECT_FALSE(dl_protocol_md5_equal("zz23456789abcdef0123456789abcdef", "zz23456789abcdef0123456789abcdef"));
}

// Runs the protocol functions against one plain and one TLS server per test. The client's settings
// are process-wide, so SetUp writes them anew each time to point at the ports of the current pair.
class ProtocolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // OpenSSL takes its default CA file from this variable. It is set before the client is
    // initialised so that the test CA is in place whenever the certificates get loaded.
    setenv("SSL_CERT_FILE", kvt1test::SharedTestCerts().ca_cert.c_str(), 1);
    download_initialize();
  }
  static void TearDownTestSuite() { download_finalize(); }
  void SetUp() override {
    ASSERT_TRUE(plain_.Start());
    StandInDownloadServer::Options o;
    o.tls = true;
    o.cert_file = kvt1test::SharedTestCerts().good.cert;
    o.key_file = kvt1test::SharedTestCerts().good.key;
    ASSERT_TRUE(tls_.Start(o));
    dl_client_settings_t_ s;
    s.socket_timeout_ms = 2000;
    s.tls_io_limit_ms = 2000;
    s.tls_wait_ms = 1000;
    s.http_port = plain_.port_text();
    s.https_port = tls_.port_text();
    download_set_client_settings(s);
    download_set_proxy("", "", "", "");
    // mkdtemp replaces the X characters in place, hence a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/kvt1_proto_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { kvt1test::RunProgram({"rm", "-rf", dir_}); }
  StandInDownloadServer plain_;
  StandInDownloadServer tls_;
  std::string dir_;
};

// The second server setting picks the transport: "0" plain, "1" TLS, while "2" and an empty value
// are refused. Both servers answer the same paths with different versions and bytes, so the
// content tells which one was asked.
TEST_F(ProtocolTest, TransportFollowsFcProtocol) {
  plain_.SetInfoAnswer("/fcdb/get.cgi", 0, {"2024022101", plain_.BaseUrl() + "/db.gz"}, 60);
  tls_.SetInfoAnswer("/fcdb/get.cgi", 0, {"2024022109", tls_.BaseUrl() + "/db.gz"}, 60);
  plain_.SetFile("/db.gz", "plain");
  tls_.SetFile("/db.gz", "tls");
  // reqid is left at its default, which has to agree with the answers registered for 60 above.
  dl_info_request_t_ req;
  req.path = "/fcdb/get.cgi";
  dl_protocol_fill_identity(req);
  std::vector<std::string> lines;
  dl_info_answer_t_ answer;

  ASSERT_EQ(dl_protocol_get_info({"127.0.0.1", "0"}, req, lines), DL_RET_OK);
  ASSERT_EQ(dl_protocol_parse_answer(req.reqid, false, lines, answer), DL_PARSE_OK);
  EXPECT_EQ(answer.version, "2024022101");
  std::vector<kvt1test::ReceivedRequest> seen = plain_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The query builder ends at signature; ipaddr and category_versionset are added further down,
  // when the request is sent.
  EXPECT_EQ(seen[0].QueryKeys(),
            (std::vector<std::string>{"reqid", "kvtver", "signature", "ipaddr", "category_versionset"}));
  EXPECT_EQ(seen[0].QueryValue("category_versionset"), "");

  // The parser takes the version and URL from the first lines, so lines of the plain answer must
  // not remain in front of the new ones.
  lines.clear();
  ASSERT_EQ(dl_protocol_get_info({"127.0.0.1", "1"}, req, lines), DL_RET_OK);
  ASSERT_EQ(dl_protocol_parse_answer(req.reqid, false, lines, answer), DL_PARSE_OK);
  EXPECT_EQ(answer.version, "2024022109");
  EXPECT_EQ(dl_protocol_get_info({"127.0.0.1", "2"}, req, lines), DL_RET_BAD_PROTOCOL);

  const std::string out = dir_ + "/db.tmp";
  // Plain configuration: even an https URL is fetched plain.
  EXPECT_EQ(dl_protocol_get_file({"127.0.0.1", "0"}, "https://127.0.0.1/db.gz", out, nullptr), DL_RET_OK);
  std::string bytes;
  ASSERT_TRUE(kvt1test::ReadFileBytes(out, &bytes));
  EXPECT_EQ(bytes, "plain");
  // TLS configuration: the https URL over TLS, a plain URL refused.
  EXPECT_EQ(dl_protocol_get_file({"127.0.0.1", "1"}, tls_.BaseUrl() + "/db.gz", out, nullptr), DL_RET_OK);
  ASSERT_TRUE(kvt1test::ReadFileBytes(out, &bytes));
  EXPECT_EQ(bytes, "tls");
  // Empties the record of earlier plain requests, so the check below proves that the refusal came
  // before anything was sent.
  plain_.ClearRequests();
  EXPECT_EQ(dl_protocol_get_file({"127.0.0.1", "1"}, plain_.BaseUrl() + "/db.gz", out, nullptr), DL_RET_URL_REFUSED);
  EXPECT_TRUE(plain_.Requests().empty());
  EXPECT_EQ(dl_protocol_get_file({"127.0.0.1", ""}, tls_.BaseUrl() + "/db.gz", out, nullptr), DL_RET_BAD_PROTOCOL);
}

// The server's result code 3 becomes two different results, one for the information request and
// one for the file, so a caller can tell an expired list from an expired delta.
TEST_F(ProtocolTest, ExpiredDeltasAnswerThree) {
  plain_.SetInfoAnswer("/fcdb/get.cgi", 3, {}, 61);
  dl_info_request_t_ req;
  req.reqid = DL_REQID_DELTALIST;
  req.path = "/fcdb/get.cgi";
  std::vector<std::string> lines;
  EXPECT_EQ(dl_protocol_get_info({"127.0.0.1", "0"}, req, lines), DL_RET_INFO_EXPIRED);
  plain_.SetFile("/d0", "x", 3);
  EXPECT_EQ(dl_protocol_get_file({"127.0.0.1", "0"}, plain_.BaseUrl() + "/d0", dir_ + "/d", nullptr),
            DL_RET_FILE_EXPIRED);
}

// What the engines will do: information, delta list, each delta fetched,
// inflated and applied in turn, the result checked against the digest.
TEST_F(ProtocolTest, DeltaUpdateEndToEnd) {
  std::string v1(200000, 'a'), v2, v3;
  // 7 and 26 share no factor, so the letters run through the whole alphabet before repeating. v2
  // then changes 50 bytes without changing the length, and v3 adds 16 bytes and alters one more,
  // so the deltas cover both replacement and growth.
  for (size_t i = 0; i < v1.size(); ++i) v1[i] = static_cast<char>('a' + (i * 7) % 26);
  v2 = v1;
  v2.replace(1000, 50, std::string(50, '#'));
  v3 = v2 + "appended records";
  v3[150000] = '!';
  std::string error;
  ASSERT_TRUE(plain_.ServeDeltaList("/fcdb/get.cgi", "2024022103", {v1, v2, v3}, "/delta/", &error)) << error;
  // Shares its path with the delta list; the request id decides which of the two answers is sent.
  plain_.ServeDatabase("/fcdb/get.cgi", "2024022103", "/full.gz", v3);

  dl_server_settings_t_ server = {"127.0.0.1", "0"};
  dl_info_request_t_ req;
  req.reqid = DL_REQID_DELTALIST;
  req.path = "/fcdb/get.cgi";
  req.dbversion = "2024022101";
  dl_protocol_fill_identity(req);
  std::vector<std::string> lines;
  ASSERT_EQ(dl_protocol_get_info(server, req, lines), DL_RET_OK);
  dl_info_answer_t_ answer;
  ASSERT_EQ(dl_protocol_parse_answer(req.reqid, false, lines, answer), DL_PARSE_OK);
  // Three versions make two steps, v1 to v2 and v2 to v3.
  ASSERT_EQ(answer.delta_urls.size(), 2u);
  EXPECT_EQ(plain_.Requests().back().QueryValue("dbversion"), "2024022101");

  std::string current = dir_ + "/fcdb.now";
  ASSERT_TRUE(kvt1test::WriteFileBytes(current, v1));
  // Each delta is made against the result of the one before, so the list must be worked through in
  // order and without gaps.
  for (const std::string &url : answer.delta_urls) {
    const std::string packed = dir_ + "/fcdb.delta.gz", delta = dir_ + "/fcdb.delta", out = dir_ + "/fcdb.tmp";
    ASSERT_EQ(dl_protocol_get_file(server, url, packed, nullptr), DL_RET_OK);
    std::string compressed, inflated;
    ASSERT_TRUE(kvt1test::ReadFileBytes(packed, &compressed));
    ASSERT_TRUE(kvt1test::ZlibDecompress(compressed, &inflated));
    ASSERT_TRUE(kvt1test::WriteFileBytes(delta, inflated));
    // In xdelta3 terms: decode, overwrite the output if present, and use the current file as the
    // source the delta refers to.
    std::vector<std::string> args = {"xdelta3", "-d", "-fs", current, delta, out};
    std::vector<char *> argv;
    // The pointers lead into the strings of args, so args must not change or go away until the
    // call returns.
    for (std::string &a : args) argv.push_back(&a[0]);
    ASSERT_EQ(kvt1_xdelta_cmdline_exec(static_cast<int>(argv.size()), argv.data()), 0);
    // The rebuilt file becomes the source for the next round. Both names are in one directory, so
    // the rename replaces the old file in a single step.
    ASSERT_EQ(rename(out.c_str(), current.c_str()), 0);
  }
  std::string result;
  ASSERT_TRUE(kvt1test::ReadFileBytes(current, &result));
  EXPECT_EQ(result, v3);
  // The digest in the list covers the finished, unpacked database, not a delta or a compressed
  // file.
  EXPECT_TRUE(dl_protocol_md5_equal(kvt1test::Md5Hex(result), answer.md5));

  // And the whole database from the 60 answer.
  lines.clear();
  req.reqid = DL_REQID_DBINFO;
  ASSERT_EQ(dl_protocol_get_info(server, req, lines), DL_RET_OK);
  ASSERT_EQ(dl_protocol_parse_answer(req.reqid, false, lines, answer), DL_PARSE_OK);
  ASSERT_EQ(dl_protocol_get_file(server, answer.url, dir_ + "/full.gz", nullptr), DL_RET_OK);
  std::string compressed, inflated;
  ASSERT_TRUE(kvt1test::ReadFileBytes(dir_ + "/full.gz", &compressed));
  ASSERT_TRUE(kvt1test::ZlibDecompress(compressed, &inflated));
  // The full download must give the same bytes as the chain of deltas.
  EXPECT_EQ(inflated, v3);
}

}  // namespace
