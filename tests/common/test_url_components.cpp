/*
 * Checks how CUrlComponents splits a URL, how it derives the matching forms beside the parts as
 * written, and how it parses IPv4 and IPv6 hosts. Most cases are tables: a row goes through set()
 * or a static parser, and the getters are compared with the row. Random texts from fixed seeds are
 * compared with inet_ntop and inet_pton, or with a byte-by-byte lowering. Other cases depend on
 * call order, since they reuse one object to see what a later set() clears or keeps. The last test
 * drives ascii::copy_lower directly.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/ascii_case.h"
#include "common/url_components.h"

namespace {

// One row holds the two switches passed to set(), then the expected parts as written, then the
// expected matching forms (m_*). The row is filled by position, so a new field must go in at the
// same place in every row.
struct ParseCase {
  const char *url;
  bool normalize;
  bool lowercase;
  const char *text, *scheme, *user, *password, *host, *port, *path, *file, *query, *fragment;
  const char *m_domain, *m_path, *m_file, *m_url;
  // The port is a number here and text above: "080" is expected as 80, "abc" as 0. An "HTTPS"
  // scheme in capitals gives -1 for both fields, while "https" gives 443 and 0x100B, so the scheme
  // is compared with its case.
  int m_port, m_scheme;
};

const ParseCase kParse[] = {
    {"http://a.example", true, true, "http://a.example/", "http", "", "", "a.example", "", "/", "", "", "", "a.example",
     "/", "/", "http://a.example/", 80, 3},
    {"http://u:p@Host:8080/a/b.cgi?x=1#frag", true, true, "http://u:p@Host:8080/a/b.cgi?x=1#frag", "http", "u", "p",
     "Host", "8080", "/a/b.cgi", "b.cgi", "?x=1", "#frag", "host", "/a/b.cgi?x=1#frag", "/a/b.cgi",
     "http://host:8080/a/b.cgi?x=1#frag", 8080, 3},
    {"http://u:p@Host:8080/a/B.cgi?X=1#frag", true, false, "http://u:p@Host:8080/a/B.cgi?X=1#frag", "http", "u", "p",
     "Host", "8080", "/a/B.cgi", "B.cgi", "?X=1", "#frag", "Host", "/a/B.cgi?X=1#frag", "/a/B.cgi",
     "http://Host:8080/a/B.cgi?X=1#frag", 8080, 3},
    {"HTTPS://a.example/", true, true, "HTTPS://a.example/", "HTTPS", "", "", "a.example", "", "/", "", "", "",
     "a.example", "/", "/", "HTTPS://a.example/", -1, -1},
    {"https://a.example:443/", true, true, "https://a.example:443/", "https", "", "", "a.example", "443", "/", "", "",
     "", "a.example", "/", "/", "https://a.example:443/", 443, 0x100B},
    {"ftp://a.example/x", true, true, "ftp://a.example/x", "ftp", "", "", "a.example", "", "/x", "x", "", "",
     "a.example", "/x", "/x", "ftp://a.example/x", 21, 1},
    {"http://010.001.002.003/x", true, true, "http://10.1.2.3/x", "http", "", "", "10.1.2.3", "", "/x", "x", "", "",
     "10.1.2.3", "/x", "/x", "http://10.1.2.3/x", 80, 3},
    {"http://010.1.2.3:080/x", true, true, "http://010.1.2.3:080/x", "http", "", "", "010.1.2.3", "080", "/x", "x", "",
     "", "10.1.2.3", "/x", "/x", "http://10.1.2.3:080/x", 80, 3},
    {"http://h.example?q#f", true, true, "http://h.example?q#f", "http", "", "", "h.example", "", "", "", "?q", "#f",
     "h.example", "?q#f", "", "http://h.example?q#f", 80, 3},
    {"http://h.example#f", true, true, "http://h.example#f", "http", "", "", "h.example", "", "", "", "", "#f",
     "h.example", "#f", "", "http://h.example#f", 80, 3},
    {"http://a.example/b@c", true, true, "http://a.example/b@c", "http", "", "", "a.example", "", "/b@c", "b@c", "", "",
     "a.example", "/b@c", "/b@c", "http://a.example/b@c", 80, 3},
    {"http://", false, true, "http://", "http", "", "", "", "", "", "", "", "", "", "", "", "http://", 80, 3},
    {"http://u@", false, true, "http://u@", "http", "u", "", "", "", "", "", "", "", "", "", "", "http://", 80, 3},
    {"x-y://h:abc/p", false, true, "x-y://h:abc/p", "x-y", "", "", "h", "abc", "/p", "p", "", "", "h", "/p", "/p",
     "x-y://h:abc/p", 0, -1},
    {"http://[::ffff:192.168.0.1]:8080/", true, true, "http://[::ffff:192.168.0.1]:8080/", "http", "", "",
     "[::ffff:192.168.0.1]", "8080", "/", "", "", "", "[0000:0000:0000:0000:0000:ffff:c0a8:0001]", "/", "/",
     "http://[0000:0000:0000:0000:0000:ffff:c0a8:0001]:8080/", 8080, 3},
    {"http://[FF:FF:FF:EE:DD:CC:BB:AA]/", true, false, "http://[FF:FF:FF:EE:DD:CC:BB:AA]/", "http", "", "",
     "[FF:FF:FF:EE:DD:CC:BB:AA]", "", "/", "", "", "", "[00ff:00ff:00ff:00ee:00dd:00cc:00bb:00aa]", "/", "/",
     "http://[00ff:00ff:00ff:00ee:00dd:00cc:00bb:00aa]/", 80, 3},
    {"http://[aa:bb]/", true, true, "http://[aa:bb]/", "http", "", "", "[aa:bb]", "", "/", "", "", "", "[aa:bb]", "/",
     "/", "http://[aa:bb]/", 80, 3},
    {"http://a.example/%41b/C", false, true, "http://a.example/%41b/C", "http", "", "", "a.example", "", "/%41b/C", "C",
     "", "", "a.example", "/%41b/c", "/%41b/c", "http://a.example/%41b/c", 80, 3},
};

TEST(UrlComponents, ParseTable) {
  for (const ParseCase &c : kParse) {
    SCOPED_TRACE(c.url);
    // A new object for every row, so a value left by one URL cannot satisfy the next.
    CUrlComponents u;
    ASSERT_EQ(0, u.set(c.url, c.normalize, false, false, c.lowercase));
    EXPECT_EQ(c.text, u.get());
    EXPECT_EQ(c.url, u.get_original_url());
    EXPECT_EQ(c.scheme, u.scheme());
    EXPECT_EQ(c.user, u.user());
    EXPECT_EQ(c.password, u.password());
    EXPECT_EQ(c.host, u.host());
    EXPECT_EQ(c.port, u.port());
    EXPECT_EQ(c.path, u.path());
    EXPECT_EQ(c.file, u.file());
    EXPECT_EQ(c.query, u.query());
    EXPECT_EQ(c.fragment, u.fragment());
    EXPECT_EQ(c.m_domain, u.matching_domain());
    EXPECT_EQ(c.m_path, u.matching_path());
    EXPECT_EQ(c.m_file, u.matching_file());
    EXPECT_EQ(c.m_url, u.matching_url());
    EXPECT_EQ(c.m_port, u.matching_port());
    EXPECT_EQ(c.m_scheme, u.matching_scheme());
    // directory + file is the path.
    size_t slash = u.path().rfind('/');
    std::string dir = slash == std::string::npos ? u.path() : u.path().substr(0, slash + 1);
    EXPECT_EQ(u.path(), dir + u.file());
  }
}

TEST(UrlComponents, RejectedTexts) {
  const struct {
    const char *url;
    bool normalize;
  } cases[] = {{"mailto:x", false},    {"http:/x", false},
               {":x", false},          {"", false},
               {"http:", false},       {"http://", true},
               {"http://a", true},     {"http:///x", true},
               {"http://a..b/", true}, {"http://a.example:99999/", true},
               {"http://[::1/", true}, {"mailto:x", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    CUrlComponents u;
    // The third argument asks for embedded URLs, so the single list entry below shows that a
    // refused text adds none.
    EXPECT_EQ(-1, u.set(c.url, c.normalize, true, false, true));
    EXPECT_TRUE(u.matching_url().empty());
    std::vector<CUrlComponents *> list;
    u.get_embedded_url(list);
    EXPECT_EQ(1u, list.size());
  }
}

// With the fourth argument set, set() takes even a text that is no URL and returns 0. The parts
// still describe the earlier URL afterwards, so a caller using this mode may rely on the matching
// and original URL only.
TEST(UrlComponents, MatchingUrlOnlyStoresTheText) {
  CUrlComponents u;
  ASSERT_EQ(0, u.set("http://a.example/x", true, false, false, true));
  ASSERT_EQ(0, u.set("not a url", true, true, true, true));
  EXPECT_EQ("not a url", u.matching_url());
  EXPECT_EQ("not a url", u.get_original_url());
  EXPECT_EQ("a.example", u.matching_domain());  // nothing reset
}

TEST(UrlComponents, Ipv4Hosts) {
  const struct {
    const char *host;
    bool address;
    const char *domain;
  } cases[] = {
      {"1.2.3.4", true, "1.2.3.4"},
      {"010.1.2.3", true, "10.1.2.3"},
      {"1.2..3", true, "1.2.0.3"},
      {"255.255.255.255", true, "255.255.255.255"},
      {"1.2.3", false, "1.2.3"},
      {"1.2.3.4.5", false, "1.2.3.4.5"},
      {"1.2.3.4a", false, "1.2.3.4a"},
      {"256.1.1.1", false, "256.1.1.1"},
      {"19200.168.0.1", false, "19200.168.0.1"},
      {"a.1.1.1", false, "a.1.1.1"},
      {"1.1.1b.1", false, "1.1.1b.1"},
      {"0.0.0.0a", false, "0.0.0.0a"},
      {"0x7f.0.0.1", false, "0x7f.0.0.1"},
      {"2130706433", false, "2130706433"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host);
    CUrlComponents u;
    // Normalising is off so the host reaches the address check as written.
    ASSERT_EQ(0, u.set(std::string("http://") + c.host + "/", false, false, false, true));
    EXPECT_EQ(c.address, u.is_ipv4format());
    EXPECT_FALSE(u.is_ipv6format());
    EXPECT_EQ(c.domain, u.matching_domain());
  }
  CUrlComponents u;
  ASSERT_EQ(0, u.set("http://010.001.002.003/x", true, false, false, true));
  const unsigned char *b = u.ipv4();
  EXPECT_EQ(10, b[0]);
  EXPECT_EQ(1, b[1]);
  EXPECT_EQ(2, b[2]);
  EXPECT_EQ(3, b[3]);
  // An address is one level; cut at its dots like a name it would give four.
  ASSERT_EQ(1, u.matching_domain_tree_count());
  EXPECT_EQ("10.1.2.3", u.matching_domain_tree(0));
  // A digit group of 127 digits is refused, 126 leading zeros are not.
  unsigned char out[4];
  // 125 zeros and the 1 make a group of 126 digits with the value 1. The second call has one zero
  // more, 127 digits, and fails although the value is the same.
  EXPECT_EQ(0, CUrlComponents::parse_ip4string(std::string(125, '0') + "1.2.3.4", out));
  EXPECT_EQ(1, out[0]);
  EXPECT_EQ(-1, CUrlComponents::parse_ip4string(std::string(126, '0') + "1.2.3.4", out));
}

// A mapped address is reported as both kinds: the words c0a8 and 0001 after ffff are the bytes
// 192, 168, 0 and 1. Code that tests only one of the flags must expect the other to be set too.
TEST(UrlComponents, MappedIpv6SetsBothFlags) {
  CUrlComponents u;
  ASSERT_EQ(0, u.set("http://[::ffff:192.168.0.1]:8080/", true, false, false, true));
  EXPECT_TRUE(u.is_ipv4format());
  EXPECT_TRUE(u.is_ipv6format());
  const unsigned char *b = u.ipv4();
  EXPECT_EQ(192, b[0]);
  EXPECT_EQ(168, b[1]);
  EXPECT_EQ(0, b[2]);
  EXPECT_EQ(1, b[3]);
  EXPECT_EQ(0xFFFF, u.ipv6()[5]);
}

// An initializer_list only refers to a temporary array, so the values are copied into a vector
// that the table can keep.
std::vector<unsigned short> words(std::initializer_list<unsigned short> l) { return l; }

// The brackets are part of the input, so a bare "::1" fails. A dotted tail fills two words:
// 192.168 is 0xc0a8 and 0.1 is 1. A group is limited by value, not by digits: 00001 passes, 10000
// needs more than 16 bits. A single leading colon stands for one zero word, provided seven groups
// follow.
TEST(UrlComponents, Ipv6Table) {
  const struct {
    const char *text;
    bool ok;
    std::vector<unsigned short> w;
  } cases[] = {
      {"[::]", true, words({0, 0, 0, 0, 0, 0, 0, 0})},
      {"[::1]", true, words({0, 0, 0, 0, 0, 0, 0, 1})},
      {"[aa::]", true, words({0xaa, 0, 0, 0, 0, 0, 0, 0})},
      {"[::ffff:192.168.0.1]", true, words({0, 0, 0, 0, 0, 0xffff, 0xc0a8, 1})},
      {"[1:2:3:4:5:6:7:8]", true, words({1, 2, 3, 4, 5, 6, 7, 8})},
      {"[:ff:ff:bb:cc:dd:ee:ff]", true, words({0, 0xff, 0xff, 0xbb, 0xcc, 0xdd, 0xee, 0xff})},
      {"[1:2:3:4:5:6:1.2.3.4]", true, words({1, 2, 3, 4, 5, 6, 0x0102, 0x0304})},
      {"[1::2:3]", true, words({1, 0, 0, 0, 0, 0, 2, 3})},
      {"[00001::]", true, words({1, 0, 0, 0, 0, 0, 0, 0})},
      {"[aa:bb]", false, {}},
      {"[192.168.1.1]", false, {}},
      {"[1::2::3]", false, {}},
      {"[1:::2]", false, {}},
      {"[10000::]", false, {}},
      {"[1:2:3:4:5:6:7:8:9]", false, {}},
      {"[::1.2.3]", false, {}},
      {"[::1.2.3.4.5]", false, {}},
      {"[::256.1.1.1]", false, {}},
      {"[::1.2.3.4:5]", false, {}},
      {"[::g]", false, {}},
      {"::1", false, {}},
      {"[]", false, {}},
      {"[:]", false, {}},
      {"[::1%eth0]", false, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    unsigned short out[8] = {0};
    int r = CUrlComponents::parse_ip6string(c.text, out);
    ASSERT_EQ(c.ok ? 0 : -1, r);
    // The words are compared only on success; what a failed parse leaves in the array is not part
    // of the contract tested here.
    if (c.ok) {
      EXPECT_EQ(c.w, std::vector<unsigned short>(out, out + 8));
    }
  }
}

// Eight groups of four digits, seven colons and two brackets are 41 characters, 42 with the
// terminator, so the buffer suffices. The digits are lower case, as in the matching domain.
std::string canonical(const unsigned short *w) {
  char buf[48];
  snprintf(buf, sizeof buf, "[%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x]", w[0], w[1], w[2], w[3], w[4], w[5], w[6],
           w[7]);
  return buf;
}

// The system's own IPv6 parser and printer are the oracle: every address
// they print, compressed or not, must parse to the same words.
TEST(UrlComponents, Ipv6AgreesWithInetPton) {
  // A fixed seed yields the same addresses on every run, so a failure can be repeated.
  std::mt19937 rng(20261221);
  for (int iter = 0; iter < 20000; ++iter) {
    unsigned char bytes[16];
    for (int k = 0; k < 16; ++k) bytes[k] = (unsigned char)rng();
    // Runs of zero words make the printer compress.
    int zstart = (int)(rng() % 8), zlen = (int)(rng() % 9);
    // The run may start at any word and have length 0 to 8; the k < 8 test cuts it at the end.
    // Start 6 with length 5 clears only words 6 and 7.
    for (int k = zstart; k < zstart + zlen && k < 8; ++k) bytes[2 * k] = bytes[2 * k + 1] = 0;
    if (rng() % 4 == 0) {  // IPv4-mapped
      // Ten zero bytes and two of 0xff make the mapped prefix; the last four bytes keep their
      // values and are printed as a dotted tail.
      memset(bytes, 0, 10);
      bytes[10] = bytes[11] = 0xff;
    }
    char text[INET6_ADDRSTRLEN];
    ASSERT_NE(nullptr, inet_ntop(AF_INET6, bytes, text, sizeof text));
    std::string s = text;
    // About half the texts are put in capitals, since hex digits must parse alike in both cases.
    if (rng() % 2) {
      for (char &ch : s) ch = (char)toupper((unsigned char)ch);
    }
    unsigned short out[8];
    ASSERT_EQ(0, CUrlComponents::parse_ip6string("[" + s + "]", out)) << s;
    // The bytes are in network order: c0 and a8 join to 0xc0a8.
    for (int k = 0; k < 8; ++k) ASSERT_EQ((bytes[2 * k] << 8) | bytes[2 * k + 1], out[k]) << s;
    CUrlComponents u;
    ASSERT_EQ(0, u.set("http://[" + s + "]/", true, false, false, true)) << s;
    EXPECT_EQ(canonical(out), u.matching_domain());
    unsigned char back[16];
    // Eight groups of four and seven colons are 39 characters; the brackets are left out because
    // inet_pton does not take them.
    std::string full = u.matching_domain().substr(1, 39);
    ASSERT_EQ(1, inet_pton(AF_INET6, full.c_str(), back));
    ASSERT_EQ(0, memcmp(bytes, back, 16)) << s;
  }
  // Random texts over the address alphabet: whatever inet_pton accepts is
  // accepted with the same value.
  const char alphabet[] = "0123456789abcdefABCDEF:::::....";
  int accepted = 0;
  for (int iter = 0; iter < 200000; ++iter) {
    std::string s;
    int len = 2 + (int)(rng() % 40);
    // The - 1 leaves out the terminating NUL of the alphabet. Colons and dots are repeated in it
    // so that they are drawn more often.
    for (int k = 0; k < len; ++k) s.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
    unsigned char ref[16];
    unsigned short out[8];
    int ours = CUrlComponents::parse_ip6string("[" + s + "]", out);
    // The check runs one way only. The parser accepts more than inet_pton does, such as the single
    // leading colon in Ipv6Table, so a text refused by inet_pton proves nothing.
    if (inet_pton(AF_INET6, s.c_str(), ref) == 1) {
      ++accepted;
      ASSERT_EQ(0, ours) << s;
      for (int k = 0; k < 8; ++k) ASSERT_EQ((ref[2 * k] << 8) | ref[2 * k + 1], out[k]) << s;
    }
  }
  // Without this the loop could pass while comparing nothing.
  EXPECT_GT(accepted, 0);
}

// Level 0 is the whole matching domain, and each next level drops the leftmost label. A trailing
// dot stays on every level and adds no empty one: "a.b." gives "a.b." and "b.". An index of -1
// yields an empty string.
TEST(UrlComponents, DomainTree) {
  const struct {
    const char *url;
    std::vector<std::string> levels;
  } cases[] = {
      {"http://a.b.example/", {"a.b.example", "b.example", "example"}},
      {"http://a.b./", {"a.b.", "b."}},
      {"http://example/", {"example"}},
      {"http://W.Example.COM/", {"w.example.com", "example.com", "com"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    CUrlComponents u;
    ASSERT_EQ(0, u.set(c.url, false, false, false, true));
    ASSERT_EQ((int)c.levels.size(), u.matching_domain_tree_count());
    ASSERT_EQ((int)c.levels.size(), u.matching_domain_tree_count());  // built once
    for (size_t k = 0; k < c.levels.size(); ++k) EXPECT_EQ(c.levels[k], u.matching_domain_tree((int)k));
    EXPECT_EQ("", u.matching_domain_tree(-1));
  }
  // A crafted host of many labels keeps the tree bounded.
  std::string host;
  // This host has 20001 labels, so the count has to stop at the limit while level 0 still holds
  // the full name.
  for (int k = 0; k < 20000; ++k) host += "a.";
  host += "example";
  CUrlComponents u;
  ASSERT_EQ(0, u.set("http://" + host + "/", true, false, false, true));
  EXPECT_EQ(CUrlComponents::kMaxDomainLevels, u.matching_domain_tree_count());
  EXPECT_EQ(host, u.matching_domain_tree(0));
}

// The first URL fills user, password, port, query, fragment, domain tree and the embedded list;
// the second has none of these, so any leftover shows. The tree is read before the second set() so
// that an already built one has to be replaced.
TEST(UrlComponents, SecondSetLeavesNoTrace) {
  CUrlComponents u;
  ASSERT_EQ(0, u.set("http://u:p@a.b.example:81/x?url=http://c.example/#f", true, true, false, true));
  ASSERT_EQ(3, u.matching_domain_tree_count());
  std::vector<CUrlComponents *> list;
  u.get_embedded_url(list);
  ASSERT_EQ(2u, list.size());
  ASSERT_EQ(0, u.set("ftp://[::1]/", true, false, false, true));
  EXPECT_EQ("", u.user());
  EXPECT_EQ("", u.password());
  EXPECT_EQ("", u.port());
  EXPECT_EQ("", u.query());
  EXPECT_EQ("", u.fragment());
  EXPECT_TRUE(u.is_ipv6format());
  EXPECT_FALSE(u.is_ipv4format());
  EXPECT_EQ(1, u.matching_domain_tree_count());
  EXPECT_EQ("ftp://[0000:0000:0000:0000:0000:0000:0000:0001]/", u.matching_url());
  // Emptied first, so the count below comes from this call alone.
  list.clear();
  u.get_embedded_url(list);
  EXPECT_EQ(1u, list.size());
  ASSERT_EQ(0, u.set("http://a.example/", true, false, false, true));
  EXPECT_FALSE(u.is_ipv6format());
}

TEST(UrlComponents, DefaultPort) {
  const struct {
    const char *url, *port;
  } cases[] = {{"http://a/", "80"}, {"https://a/", "443"}, {"ftp://a/", "21"},
               {"HTTP://a/", ""},   {"gopher://a/", ""},   {"http://a:8080/", "8080"}};
  for (const auto &c : cases) {
    CUrlComponents u;
    ASSERT_EQ(0, u.set(c.url, false, false, false, true));
    EXPECT_EQ(c.port, u.default_port()) << c.url;
    EXPECT_EQ(c.port, u.port()) << c.url;
  }
}

// Reports its own destruction through a flag owned by the test, which must outlive the object.
struct Counted : CUrlComponents {
  explicit Counted(bool *gone) : gone_(gone) {}
  ~Counted() override { *gone_ = true; }
  bool *gone_;
};

// A new object starts at a count of 0, so the first AddRef gives 1. The Release that returns to 0
// deletes the object; it must therefore come from new, and the pointer is not to be used after
// that.
TEST(UrlComponents, ReleaseDeletesAtZero) {
  bool gone = false;
  CUrlComponents *u = new Counted(&gone);
  EXPECT_EQ(1, u->AddRef());
  EXPECT_EQ(2, u->AddRef());
  EXPECT_EQ(1, u->Release());
  EXPECT_FALSE(gone);
  EXPECT_EQ(0, u->Release());
  EXPECT_TRUE(gone);
}

TEST(UrlComponents, LongAndBinaryTexts) {
  // Any length is handled in full; nothing is cut.
  std::string path(1 << 20, 'p');
  CUrlComponents u;
  ASSERT_EQ(0, u.set("http://a.example/" + path + "?q=1", true, true, false, true));
  // The extra one is the leading slash: 1048576 + 1.
  EXPECT_EQ(path.size() + 1, u.path().size());
  EXPECT_EQ("?q=1", u.query());
  // Without normalisation a NUL is an ordinary byte of the text.
  std::string bin("http://a.example/\0x", 19);
  // The length is given when the string is built, as a plain literal would end at the NUL: 17
  // bytes of URL, the NUL and the x make 19.
  ASSERT_EQ(0, u.set(bin, false, false, false, true));
  EXPECT_EQ(bin, u.get());
  EXPECT_EQ(std::string("/\0x", 3), u.path());
  // The normaliser reads the text as a C string.
  ASSERT_EQ(0, u.set(bin, true, false, false, true));
  EXPECT_EQ("http://a.example/", u.get());
  EXPECT_EQ(bin, u.get_original_url());
  // Refused before the NUL: the text stays as given, nothing else is set.
  const std::string cut("http://a\0.example/", 19);
  ASSERT_EQ(-1, u.set(cut, true, false, false, true));
  EXPECT_EQ(cut, u.get());
  EXPECT_EQ("", u.get_original_url());
  EXPECT_EQ("", u.host());
}

// The string's size counts the bytes after the NUL, yet they keep their case. Only ASCII letters
// change, so 0xC4 stays as it is.
TEST(UrlComponents, CaseFunctionsStopAtNul) {
  std::string s("AbC\0DE", 6);
  CUrlComponents::to_lower(s);
  EXPECT_EQ(std::string("abc\0DE", 6), s);
  s = "aBc\xC4";
  CUrlComponents::to_upper(s);
  EXPECT_EQ("ABC\xC4", s);
}

// The word-at-a-time lowering against a byte-by-byte one, over every byte
// value, alignment and a NUL anywhere.
TEST(UrlComponents, LowerCaseAgreesWithBytewise) {
  std::mt19937 rng(5);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s;
    int len = (int)(rng() % 40);
    for (int k = 0; k < len; ++k) s.push_back((char)(rng() % 256));
    // Three rounds in four have their NULs replaced, so the whole text gets lowered; the rest keep
    // any NUL drawn and test the early stop.
    if (rng() % 4 != 0) {
      for (char &c : s)
        if (c == '\0') c = 'Q';
    }
    std::string want = s;
    for (size_t k = 0; k < want.size() && want[k] != '\0'; ++k)
      if (want[k] >= 'A' && want[k] <= 'Z') want[k] = (char)(want[k] + 32);
    std::string got = s;
    CUrlComponents::to_lower(got);
    ASSERT_EQ(want, got);
    CUrlComponents u;
    // The text is cut at the first NUL, or used whole if find() returns npos. A random '?' or '#'
    // does no harm, because matching_path() keeps query and fragment, as in the row
    // "/a/b.cgi?x=1#frag".
    ASSERT_EQ(0, u.set("http://h/" + s.substr(0, s.find('\0')), false, false, false, true));
    ASSERT_EQ("/" + want.substr(0, want.find('\0')), u.matching_path());
  }
}

// The lowering of whole words and overlapping last steps gives what one
// byte at a time gives, at every length around the step sizes, every byte
// value included, in place and into another buffer.
TEST(AsciiLower, WordStepsAgreeWithBytes) {
  std::mt19937 rng(5);
  for (size_t n = 0; n <= 40; ++n) {
    for (int round = 0; round < 50; ++round) {
      std::string in(n, '\0');
      for (char &c : in) c = (char)(rng() % 256);
      std::string want = in;
      // The cast to unsigned char keeps bytes above 127 from being passed as negative values.
      for (char &c : want) c = (char)ascii::lower((unsigned char)c);
      // One guard byte lies on each side of the n output bytes, so a step that writes too far
      // changes a '#'. For n = 0 the two guards are all there is.
      std::string out(n + 2, '#');
      ascii::copy_lower(&out[1], in.data(), n);
      ASSERT_EQ(want, out.substr(1, n)) << n;
      ASSERT_EQ('#', out[0]);
      ASSERT_EQ('#', out[n + 1]);
      std::string same = in;
      // Source and destination are the same here, so a step that overlaps the one before reads
      // bytes already lowered and must leave them unchanged.
      ascii::copy_lower(&same[0], same.data(), n);
      ASSERT_EQ(want, same) << n;
    }
  }
}

}  // namespace
