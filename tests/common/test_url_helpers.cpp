/*
 * Checks the free functions that decode and encode URL text and those that cut a URL or a path
 * into parts. Fixed tables pin the edge cases, and the coders are also compared with ref_decode()
 * and ref_encode() on random bytes from a fixed seed. The coders that write to a caller's buffer
 * are tested for the length they return and, in the case of UrlEncode, for staying inside the size
 * given.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/url_helpers.h"

namespace {

std::string decode(const std::string &in) {
  // Decoding never lengthens a text, as one output byte comes from one or three input bytes, so
  // the input size plus the NUL is enough. The filler is not zero, so a missing terminator shows
  // up in the strlen check.
  std::vector<char> out(in.size() + 1, '\x5a');
  int n = UrlDecode(in.c_str(), out.data());
  EXPECT_EQ((int)strlen(out.data()), n);
  return std::string(out.data(), (size_t)n);
}

// A '%' without two hex digits after it turns into '?' and the characters behind it are read
// afresh: "%%41" gives '?' for the first '%', then 'A' for "%41".
TEST(UrlHelpers, DecodeTable) {
  const struct {
    const char *in, *out;
  } cases[] = {{"a+b%41%4a", "a bAJ"}, {"100%", "100?"}, {"%zz1", "?zz1"}, {"%4", "?4"},     {"%", "?"},
               {"%%41", "?A"},         {"%4g", "?4g"},   {"", ""},         {"%2F%2f", "//"}, {"%c3%A9", "\xc3\xa9"}};
  for (const auto &c : cases) EXPECT_EQ(c.out, decode(c.in)) << c.in;
  EXPECT_EQ("a", UrlDecodeString("a%00b"));
  EXPECT_EQ(std::string(100, ' '), UrlDecodeString(std::string(100, '+')));
  std::string many;
  for (int k = 0; k < 1000; ++k) many += "%41";
  EXPECT_EQ(std::string(1000, 'A'), UrlDecodeString(many));
}

TEST(UrlHelpers, EncodeTable) {
  char out[64];
  // The length leaves out the NUL: "a+b%26c~" is 8 characters.
  EXPECT_EQ(8, UrlEncode("a b&c~", out, sizeof out));
  EXPECT_STREQ("a+b%26c~", out);
  EXPECT_EQ("-_.!~*'()", UrlEncodeString("-_.!~*'()"));
  EXPECT_EQ("%2F%3A%C3%A9%7F", UrlEncodeString("/:\xc3\xa9\x7f"));
  EXPECT_EQ(std::string(300, 'x'), UrlEncodeString(std::string(300, 'x')));
  // This coder writes a space as %20 where UrlEncode writes '+', and it takes no buffer size, so
  // the caller must provide up to three bytes per character plus the NUL.
  EXPECT_EQ(9, url_prcnt_enc("a b/c", out));
  EXPECT_STREQ("a%20b%2Fc", out);
  url_prcnt_enc("~*'()!-._", out);
  EXPECT_STREQ("~*'()!-._", out);
  url_prcnt_enc("\xe3\x81\x82+", out);
  EXPECT_STREQ("%E3%81%82%2B", out);
}

// UrlEncode never writes past the size it is given: an encoding that does
// not fit leaves an empty text and -1.
TEST(UrlHelpers, EncodeHonoursTheBufferSize) {
  const char *in = "a b/c";  // encodes to a+b%2Fc: 7 characters
  for (unsigned size = 0; size <= 10; ++size) {
    char buf[16];
    memset(buf, '\x5a', sizeof buf);
    int r = UrlEncode(in, buf, size);
    // Seven characters and the NUL need 8 bytes; a size of 7 must already fail.
    if (size >= 8) {
      EXPECT_EQ(7, r);
      EXPECT_STREQ("a+b%2Fc", buf);
    } else {
      EXPECT_EQ(-1, r) << size;
      // With size 0 there is no room even for the empty text, and the loop below expects the whole
      // buffer untouched.
      if (size > 0) {
        EXPECT_EQ('\0', buf[0]);
      }
    }
    for (unsigned k = size; k < sizeof buf; ++k) {
      if (!(size >= 8 && k < 8)) {
        EXPECT_EQ('\x5a', buf[k]) << size << " " << k;
      }
    }
  }
}

// Second implementations written from the rules, compared on random bytes.
// Decodes as UrlDecodeString: the input ends at its NUL, the result at
// the first decoded NUL.
std::string ref_decode(const std::string &text) {
  std::string s = text.substr(0, strnlen(text.c_str(), text.size()));
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && isxdigit((unsigned char)s[i + 1]) &&
               isxdigit((unsigned char)s[i + 2])) {
      // "%c3" reads as 195 and becomes the byte 0xC3.
      char c = (char)std::stoi(s.substr(i + 1, 2), nullptr, 16);
      if (c == '\0') break;
      out += c;
      // Together with the loop's own step this passes the three characters of the escape.
      i += 2;
    } else if (s[i] == '%') {
      out += '?';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string ref_encode(const std::string &s, bool plus_for_space, const char *keep) {
  std::string out;
  // Bytes are taken as unsigned, so that 0xC3 prints as "%C3" and is not sign-extended.
  for (unsigned char c : s) {
    if (c == 0) break;
    if (plus_for_space && c == ' ') {
      out += '+';
    } else if ((c < 128 && isalnum(c)) || (c != 0 && strchr(keep, c) != nullptr)) {
      out += (char)c;
    } else {
      char b[4];
      snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

TEST(UrlHelpers, CodingAgreesWithSecondImplementation) {
  std::mt19937 rng(42);
  const char pool[] = "%%%%+ 0123456789abcdefABCDEFgxyz/?#&=~\x80\xff\x01";
  for (int iter = 0; iter < 50000; ++iter) {
    std::string s;
    int len = (int)(rng() % 20);
    for (int k = 0; k < len; ++k) {
      // A quarter of the characters are arbitrary bytes from 1 to 255, the others come from the
      // pool, where '%' is repeated to make escapes, whole and broken, frequent. NUL is left out
      // because it would end the text.
      s.push_back(rng() % 4 == 0 ? (char)(1 + rng() % 255) : pool[rng() % (sizeof pool - 1)]);
    }
    ASSERT_EQ(ref_decode(s), UrlDecodeString(s)) << s;
    ASSERT_EQ(ref_encode(s, true, "-_.!~*'()"), UrlEncodeString(s)) << s;
    // Room for the worst case, where every byte becomes a three-character escape, plus the NUL.
    std::vector<char> out(3 * s.size() + 1);
    int n = url_prcnt_enc(s.c_str(), out.data());
    std::string want = ref_encode(s, false, "!'()*-._~");
    ASSERT_EQ(want, std::string(out.data())) << s;
    ASSERT_EQ((int)want.size(), n);
    // Encoding then decoding gives the text back.
    ASSERT_EQ(s, UrlDecodeString(UrlEncodeString(s))) << s;
  }
}

TEST(UrlHelpers, UrlParts) {
  const struct {
    const char *url, *scheme, *host, *port, *path;
  } cases[] = {
      {"http://h.example/a/b?c#d", "http", "h.example", "", "/a/b?c#d"},
      {"http://h.example?x", "http", "h.example", "", "/?x"},
      {"http://h.example#x", "http", "h.example", "", "/#x"},
      {"http://h.example", "http", "h.example", "", "/"},
      {"h.example/x", "", "", "", "/"},
      {"http://h.example:8080/p", "http", "h.example", "8080", "/p"},
      {"http://h.example/p:1", "http", "h.example", "", "/p:1"},
      {"http://user:pw@host/", "http", "host", "", "/"},
      {"http://user:pw@host:81/x", "http", "host", "81", "/x"},
      {"https://user@host:8443", "https", "host", "8443", "/"},
      {"http://[::1]:8080/p", "http", "[::1]", "8080", "/p"},
      {"http://[2001:db8::5]/p", "http", "[2001:db8::5]", "", "/p"},
      {"http://u:p@[::1]:81?q", "http", "[::1]", "81", "/?q"},
      {"http://[::1", "http", "[::1", "", "/"},
      {"http://h/a@b:9", "http", "h", "", "/a@b:9"},
      {"http://h:/", "http", "h", "", "/"},
      {"mailto:x", "mailto", "", "", "/"},
      {"", "", "", "", "/"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.scheme, get_scheme_from_url(c.url));
    EXPECT_EQ(c.host, get_host_from_url(c.url));
    EXPECT_EQ(c.port, get_port_from_url(c.url));
    EXPECT_EQ(c.path, get_path_from_url(c.url));
  }
}

// The query and fragment are cut off before the last '/' is looked for, so "/c#x/y" gives "/c".
// The file keeps its leading '/', the extension its '.'.
TEST(UrlHelpers, PathParts) {
  EXPECT_EQ("/c.html", get_file_from_path("/a/b/c.html?x=1"));
  EXPECT_EQ("c.html", get_file_from_path("c.html"));
  EXPECT_EQ("/", get_file_from_path("/a/b/"));
  EXPECT_EQ("/c", get_file_from_path("/c#x/y"));
  EXPECT_EQ("?b=1#c", get_param_from_path("/a?b=1#c"));
  EXPECT_EQ("", get_param_from_path("/a#c"));
  EXPECT_EQ(".gz", get_extention_from_file("c.tar.gz"));
  EXPECT_EQ(".profile", get_extention_from_file(".profile"));
  EXPECT_EQ("", get_extention_from_file("README"));
}

}  // namespace
