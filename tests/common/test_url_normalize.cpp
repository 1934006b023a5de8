/*
 * Checks the two URL normalisers, the member of CUrlComponents and the free function, which
 * rewrite a text in its buffer and report a code and two offsets. One table gives the expected
 * result of both, since they differ on some inputs. run() supplies the buffer and watches the
 * bytes behind it. Random texts then compare the member with a second implementation, with the
 * forms of CUrlComponents that know the text's length, and with itself on a second run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/url_components.h"
#include "common/url_normalize.h"

namespace {

// Runs a normaliser on a copy with the room its contract asks for, plus
// guard bytes that must stay untouched.
struct Result {
  int code;
  std::string text;
  // They start at -1, which is no valid offset, so a value the normaliser did not set can be told
  // apart.
  int authority_start, rest_position;
};

const char kGuard = '\x5a';

template <typename F>
Result run(const std::string &in, F normalise) {
  std::vector<char> buf(in.size() + 2 + 64, kGuard);
  // Copies by length, so an input with a NUL inside arrives whole, although the normaliser and
  // r.text stop at that NUL.
  memcpy(buf.data(), in.c_str(), in.size() + 1);
  buf[in.size() + 1] = '\0';
  Result r{0, "", -1, -1};
  r.code = normalise(buf.data(), &r.authority_start, &r.rest_position);
  r.text = buf.data();
  for (size_t k = in.size() + 2; k < buf.size(); ++k) EXPECT_EQ(kGuard, buf[k]) << in;
  return r;
}

Result member(const std::string &in) {
  CUrlComponents u;
  return run(in, [&](char *b, int *a, int *w) { return u.url_normalization(b, a, w); });
}

Result clinkage(const std::string &in) {
  return run(in, [](char *b, int *a, int *w) { return url_normalization(b, a, w); });
}

// Expected results of one input for both forms. A null text stands for a failure, after which the
// buffer must still hold the input.
struct Case {
  const char *in;
  int member_code;
  const char *member_out;  // the text after a successful run
  int c_code;
  const char *c_out;
};

const Case kCases[] = {
    {"http://a.example", 0, "http://a.example/", 0, "http://a.example/"},
    {"http://a.example?x", 0, "http://a.example?x", 0, "http://a.example?x"},
    {"http://a.example?", 0, "http://a.example?", 0, "http://a.example?"},
    {"http://010.001.002.003/x", 0, "http://10.1.2.3/x", 0, "http://10.1.2.3/x"},
    {"http://1.2.3.4./", 0, "http://1.2.3.4/", 0, "http://1.2.3.4/"},
    {"http://01.010.1.0./x", 0, "http://1.10.1.0/x", 0, "http://1.10.1.0/x"},
    {"http://1.2.3.4.5./", 0, "http://1.2.3.4.5/", 0, "http://1.2.3.4.5/"},
    {"http://1.2.3.4444./", 0, "http://1.2.3.4444/", 0, "http://1.2.3.4444/"},
    {"http://11.22.33./", 0, "http://11.22.33/", 0, "http://11.22.33/"},
    {"http://000.000.000.000", 0, "http://0.0.0.0/", 0, "http://0.0.0.0/"},
    {"http://1.2.3.4.5/", 0, "http://1.2.3.4.5/", 0, "http://1.2.3.4.5/"},
    {"http://010.1.2.3:8080/", 0, "http://010.1.2.3:8080/", 0, "http://10.1.2.3:8080/"},
    {"http://a.example:/p", 0, "http://a.example/p", 0, "http://a.example/p"},
    {"http://a.example.:/p", 6, nullptr, 6, nullptr},
    {"http://a.example::/p", 5, nullptr, 4, nullptr},
    {"http://a..example/", 3, nullptr, 3, nullptr},
    {"http://.a.example/", 6, nullptr, 6, nullptr},
    {"http://a.example:99999/", 5, nullptr, 5, nullptr},
    {"http://a.example:65535/", 0, "http://a.example:65535/", 0, "http://a.example:65535/"},
    {"http://a.example:123456/", 5, nullptr, 5, nullptr},
    {"http://a.example:065535/", 5, nullptr, 0, "http://a.example:065535/"},
    {"http://a.example:8a/", 5, nullptr, 5, nullptr},
    {"http://a:b:c/", 5, nullptr, 4, nullptr},
    {"http://a:1:2/", 5, nullptr, 5, nullptr},
    {"http://u:pw@host/", 0, "http://u:pw@host/", 4, nullptr},
    {"http://u:1@host:80/", 0, "http://u:1@host:80/", 5, nullptr},
    {"http://[::1]:8080/", 0, "http://[::1]:8080/", 4, nullptr},
    {"http://[::1/", 4, nullptr, 4, nullptr},
    {"http://a", 2, nullptr, 2, nullptr},
    {"http://", 2, nullptr, 2, nullptr},
    {"http://a/", 0, "http://a/", 0, "http://a/"},
    {"a.example/x", 1, nullptr, 1, nullptr},
    {"", 1, nullptr, 1, nullptr},
    {"http:///x", 7, nullptr, 0, "http:///x"},
    {"http://?x", 7, nullptr, 0, "http://?x"},
    {"http://:80/", 7, nullptr, 0, "http://:80/"},
    {"http://h//a//b/./c/../d%2d%5F%7e", 0, "http://h/a/b/c/../d-_~", 0, "http://h/a/b/c/../d-_~"},
    {"http://h/r?u=http://x//y", 0, "http://h/r?u=http://x/y", 0, "http://h/r?u=http://x/y"},
    {"http://h/././x/.", 0, "http://h/x/.", 0, "http://h/x/."},
    {"http://h/a//", 0, "http://h/a/", 0, "http://h/a/"},
    {"http://h/%2F%41%2", 0, "http://h/%2F%41%2", 0, "http://h/%2F%41%2"},
    {"http://h/x?a=ftp:///y", 0, "http://h/x?a=ftp:///y", 0, "http://h/x?a=ftp:///y"},
    // A dropped last '.' must not let a name pass for an address (the
    // rewrite would also be longer than the name).
    {"http://110.a.1./x", 0, "http://110.a.1/x", 0, "http://110.a.1/x"},
    // Digits after a letter: no address, but dots and the port still count.
    {"http://x1.02.3.4/", 0, "http://x1.02.3.4/", 0, "http://x1.02.3.4/"},
    {"http://x1..2/", 3, nullptr, 3, nullptr},
    {"http://x12:0808/", 0, "http://x12:0808/", 0, "http://x12:0808/"},
    {"http://x12:80a/", 5, nullptr, 5, nullptr},
    {"http://1.@.1./x", 0, "http://1.@.1/x", 0, "http://1.@.1/x"},
    {"x://110.\x12.1.", 0, "x://110.\x12.1/", 0, "x://110.\x12.1/"},
    {"http://1.2.3.4:/", 0, "http://1.2.3.4/", 0, "http://1.2.3.4/"},
    {"http://H.Example/A", 0, "http://H.Example/A", 0, "http://H.Example/A"},
};

TEST(UrlNormalize, MemberAndCLinkageTable) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.in);
    Result m = member(c.in);
    EXPECT_EQ(c.member_code, m.code);
    EXPECT_EQ(c.member_out ? c.member_out : c.in, m.text);  // unchanged on failure
    Result l = clinkage(c.in);
    EXPECT_EQ(c.c_code, l.code);
    EXPECT_EQ(c.c_out ? c.c_out : c.in, l.text);
  }
}

TEST(UrlNormalize, Offsets) {
  Result r = member("http://010.001.002.003/x");
  EXPECT_EQ(7, r.authority_start);
  EXPECT_EQ(15, r.rest_position);
  CUrlComponents u;
  char text[64] = "http://a.example.:8/p";
  int a = 0, len = 0, rest = 0;
  EXPECT_EQ(0, u.get_replace_domain(text, &a, &len, &rest));
  EXPECT_EQ(7, a);
  // The length covers the port as well: "a.example.:8" is 12 characters, and 7 + 12 = 19 is where
  // "/p" starts.
  EXPECT_EQ(12, len);
  EXPECT_EQ(19, rest);
}

// check_port_no() returns 1 for a character that is no digit and 2 for a value above 65535.
// Leading zeros do not count against a port here, though the member normaliser rejects ":065535"
// with 5. The 23-digit number exceeds 64 bits, so a sum that wrapped around could pass for a small
// port.
TEST(UrlNormalize, PortAndAddressHelpers) {
  EXPECT_EQ(0, CUrlComponents::check_port_no("0"));
  EXPECT_EQ(0, CUrlComponents::check_port_no("65535"));
  EXPECT_EQ(0, CUrlComponents::check_port_no("000000000080"));
  EXPECT_EQ(2, CUrlComponents::check_port_no("65536"));
  EXPECT_EQ(2, CUrlComponents::check_port_no("99999999999999999999999"));
  EXPECT_EQ(1, CUrlComponents::check_port_no("8a"));
  EXPECT_EQ(1, CUrlComponents::check_port_no("-1"));
  const char groups[4][4] = {"010", "0", "255", "007"};
  char out[16];
  EXPECT_EQ(0, CUrlComponents::ip_addr_format(groups, out));
  EXPECT_STREQ("10.0.255.7", out);
}

TEST(UrlNormalize, SetRejectsEveryCode) {
  for (const Case &c : kCases) {
    CUrlComponents u;
    int r = u.set(c.in, true, false, false, true);
    if (c.member_code != 0) {
      // set() folds the normaliser's codes into -1; url_normalize() is the call that returns the
      // code itself.
      EXPECT_EQ(-1, r) << c.in;
    } else {
      ASSERT_EQ(0, r) << c.in;
      EXPECT_EQ(c.member_out, u.get()) << c.in;
    }
  }
}

// Long texts are handled in full by both forms: no fixed work area cuts
// the authority or the rest.
TEST(UrlNormalize, LongTextsInFull) {
  std::string host;
  while (host.size() < 5000) host += "label.";
  // The name must not end in '.', as the normaliser would drop that dot and the host would no
  // longer match.
  host += "example";
  std::string rest;
  // Each piece shrinks from 8 characters to the 4 of "/seg": the "//", the "/./" and the slash
  // that opens the next piece melt into one.
  for (int k = 0; k < 3000; ++k) rest += "/seg//./";
  rest += "end";
  std::string want_rest;
  for (int k = 0; k < 3000; ++k) want_rest += "/seg";
  want_rest += "/end";
  std::string in = "http://" + host + rest;
  Result m = member(in);
  ASSERT_EQ(0, m.code);
  EXPECT_EQ("http://" + host + want_rest, m.text);
  Result l = clinkage(in);
  ASSERT_EQ(0, l.code);
  EXPECT_EQ("http://" + host + want_rest, l.text);
  CUrlComponents u;
  ASSERT_EQ(0, u.set(in, true, false, false, true));
  EXPECT_EQ(host, u.host());
  EXPECT_EQ(want_rest, u.path());
}

// The rest rewrite against a plain second implementation (string-based,
// written from the rules) on random texts over the characters that matter.
std::string reference_rest(const std::string &s) {
  std::string out;
  bool after_scheme = false;
  size_t i = 0;
  // Reads past the end give NUL, so the look-ahead below needs no bounds checks.
  auto at = [&](size_t k) { return k < s.size() ? s[k] : '\0'; };
  while (i < s.size()) {
    if (s[i] == '/') {
      if (after_scheme) {
        out += '/';
        ++i;
      } else if (at(i + 1) == '/') {
        // Drops this slash and judges the next one, so the last of a run remains.
        ++i;
      } else if (at(i + 1) == '.' && at(i + 2) == '/') {
        // Skips "/." and stops on the slash after it, which is then judged in its turn: "/././x"
        // ends up as "/x".
        i += 2;
      } else {
        out += '/';
        ++i;
      }
      continue;
    }
    after_scheme = false;
    // Near the end this is shorter than three characters, so a cut-off "%2" matches no escape and
    // is copied as it is.
    std::string three = s.substr(i, 3);
    if (three == "%2D" || three == "%2d") {
      out += '-';
      i += 3;
      continue;
    }
    if (three == "%5F" || three == "%5f") {
      out += '_';
      i += 3;
      continue;
    }
    if (three == "%7E" || three == "%7e") {
      out += '~';
      i += 3;
      continue;
    }
    // Taken as one unit before its slashes are looked at, or they would shrink to one.
    if (three == "://") {
      out += three;
      i += 3;
      after_scheme = true;
      continue;
    }
    out += s[i++];
  }
  return out;
}

TEST(UrlNormalize, RestAgreesWithSecondImplementation) {
  std::mt19937 rng(7);
  const char alphabet[] = "//////...:%%2D5F7Edfe?#ax";
  for (int iter = 0; iter < 100000; ++iter) {
    std::string rest = "/";
    int len = (int)(rng() % 24);
    // The alphabet repeats '/', '.' and '%' to make runs, "/./" and escapes frequent; sizeof minus
    // 1 leaves out its NUL.
    for (int k = 0; k < len; ++k) rest.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
    if (rest.size() == 1) continue;  // a one-character rest is copied as it is
    std::string in = "http://h.example" + rest;
    Result m = member(in);
    // The host is fixed and valid, so whatever the rest holds, the code must be 0.
    ASSERT_EQ(0, m.code) << in;
    ASSERT_EQ("http://h.example" + reference_rest(rest), m.text) << in;
  }
}

// set() and url_normalize() know the text's length and scan sixteen bytes
// a step; the buffer form scans byte by byte. Both must agree on every
// code and text, whatever falls on a step's edge: authorities and rests of
// up to 40 bytes over the characters that matter, a NUL now and then.
TEST(UrlNormalize, LengthAwareScanAgreesWithBufferForm) {
  std::mt19937 rng(13);
  const char authority[] = "abZ0919.....:@[]%\xC3";
  const char rest[] = "////...%%2dax?#:";
  for (int iter = 0; iter < 200000; ++iter) {
    std::string in = "http://";
    // Lengths from 0 to 40 span more than two steps of sixteen bytes, which puts the deciding
    // characters on either side of a step's edge.
    const int al = (int)(rng() % 41), rl = (int)(rng() % 41);
    for (int k = 0; k < al; ++k) in.push_back(authority[rng() % (sizeof authority - 1)]);
    for (int k = 0; k < rl; ++k) in.push_back(rest[rng() % (sizeof rest - 1)]);
    if (rng() % 50 == 0) in[7 + rng() % (in.size() - 6)] = '\0';
    const Result want = member(in);  // stops at a NUL, as the text's C string
    CUrlComponents u;
    const int rc = u.set(in, true, false, false, true);
    ASSERT_EQ(want.code == 0 ? 0 : -1, rc) << in;
    if (rc == 0) ASSERT_EQ(want.text, u.get()) << in;
    // Stores the text without normalising it, so that url_normalize() below does that work and its
    // code can be compared directly.
    u.set(in, false, false, false, false);
    ASSERT_EQ(want.code, u.url_normalize()) << in;
    // On failure the comparison is with the whole input, including what follows a NUL inside it.
    ASSERT_EQ(want.code == 0 ? want.text : in, u.get()) << in;
  }
}

// The normal form is a fixed point: normalising it again changes nothing.
TEST(UrlNormalize, NormalFormIsStable) {
  std::mt19937 rng(11);
  const char authority[] = "0000111222559....:::a@[]";
  const char rest[] = "////..%%2D5f:?#ax";
  int normalised = 0;
  for (int iter = 0; iter < 200000; ++iter) {
    std::string in = "http://";
    int al = 1 + (int)(rng() % 18), rl = (int)(rng() % 12);
    for (int k = 0; k < al; ++k) in.push_back(authority[rng() % (sizeof authority - 1)]);
    for (int k = 0; k < rl; ++k) in.push_back(rest[rng() % (sizeof rest - 1)]);
    Result once = member(in);
    // A rejected text has no normal form to test.
    if (once.code != 0) continue;
    ++normalised;
    Result twice = member(once.text);
    ASSERT_EQ(0, twice.code) << in;
    ASSERT_EQ(once.text, twice.text) << in;
  }
  // Shows that the loop did compare texts and did not skip nearly all of them as rejected.
  EXPECT_GT(normalised, 1000);
}

}  // namespace
