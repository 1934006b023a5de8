// Escapes of URL texts and the parts of a URL cut out of a text.
#include "common/url_helpers.h"

#include <string.h>

#include <vector>

namespace {

// The -1 for a non-digit lets UrlDecode tell a bad escape from the valid value 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char kHexUpper[] = "0123456789ABCDEF";

// Bytes that UrlEncode keeps: letters and digits (ASCII only: the C
// library's isalnum in the C locale) and -_.!~*'().
struct EncodeTables {
  bool url_encode_keep[256];
  bool prcnt_keep[128];
  EncodeTables() {
    memset(url_encode_keep, 0, sizeof url_encode_keep);
    memset(prcnt_keep, 0, sizeof prcnt_keep);
    // Bytes from 128 up stay false in url_encode_keep and so are always escaped; prcnt_keep has no
    // entries for them at all.
    for (int c = 0; c < 128; ++c) {
      bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      // strchr also matches the terminating NUL of its string, so without the c != 0 test byte 0
      // would count as kept.
      url_encode_keep[c] = alnum || (c != 0 && strchr("-_.!~*'()", c) != nullptr);
      prcnt_keep[c] = alnum || (c != 0 && strchr("!'()*-._~", c) != nullptr);
    }
  }
};
const EncodeTables g_tables;

// Offset of the authority when the first ':' is followed by "//", else npos.
size_t authority_offset(const std::string &url) {
  size_t colon = url.find(':');
  // A ':' at the very end is fine here: compare accepts a start equal to the size and finds the
  // empty rest unequal.
  if (colon == std::string::npos || url.compare(colon + 1, 2, "//") != 0) return std::string::npos;
  return colon + 3;
}

// The authority's host and port: userinfo (up to the first '@') skipped, a
// bracketed IPv6 literal kept whole with its brackets.
void split_authority(const std::string &url, std::string *host, std::string *port) {
  size_t a = authority_offset(url);
  if (a == std::string::npos) return;
  size_t end = url.find_first_of("/?#", a);
  if (end == std::string::npos) end = url.size();
  size_t at = url.find('@', a);
  // An '@' at or past end belongs to the path, query or fragment and must not move the host start.
  if (at != std::string::npos && at < end) a = at + 1;
  size_t host_end;
  if (a < end && url[a] == '[') {
    size_t close = url.find(']', a);
    // Without a ']' inside the authority everything up to end is taken as the host, and no port is
    // reported.
    host_end = (close != std::string::npos && close < end) ? close + 1 : end;
  } else {
    host_end = url.find(':', a);
    if (host_end == std::string::npos || host_end > end) host_end = end;
  }
  if (host != nullptr) host->assign(url, a, host_end - a);
  if (port != nullptr && host_end < end && url[host_end] == ':') port->assign(url, host_end + 1, end - host_end - 1);
}

// A text buffer of `need` bytes, on the stack when that is small.
class ScratchText {
 public:
  explicit ScratchText(size_t need) {
    if (need > sizeof small_) {
      large_.resize(need);
      data_ = large_.data();
    }
  }
  // data_ may point into the object's own small_, so a member-wise copy would point into the
  // source object.
  ScratchText(const ScratchText &) = delete;
  ScratchText &operator=(const ScratchText &) = delete;
  char *data() { return data_; }

 private:
  char small_[64];
  std::vector<char> large_;
  char *data_ = small_;
};

}  // namespace

// Writing never overtakes reading, so out may be the same buffer as in.
int UrlDecode(const char *in, char *out) {
  char *w = out;
  for (const char *r = in; *r != '\0';) {
    char c = *r;
    if (c == '+') {
      *w++ = ' ';
      ++r;
    } else if (c == '%') {
      // r[2] is read only after r[1] proved to be a digit, so a '%' at the end of the text never
      // leads past the NUL. "%41" gives 4 * 16 + 1 = 65, 'A'.
      int h = r[1] != '\0' ? hex_value(r[1]) : -1;
      int l = (h >= 0 && r[2] != '\0') ? hex_value(r[2]) : -1;
      if (h >= 0 && l >= 0) {
        *w++ = (char)(h * 16 + l);
        r += 3;
      } else {
        *w++ = '?';
        // Only the '%' is consumed; what follows is decoded on its own, so "%4G" becomes "?4G".
        ++r;
      }
    } else {
      *w++ = c;
      ++r;
    }
  }
  *w = '\0';
  return (int)(w - out);
}

std::string UrlDecodeString(const std::string &in) {
  // Sized from the text as the decoder always was: length, two bytes per
  // '%', and 10 more; decoding never needs more than length + 1.
  size_t n = in.size();
  size_t need = n + 10;
  for (char c : in)
    if (c == '%') need += 2;
  ScratchText scratch(need);
  char *buf = scratch.data();
  UrlDecode(in.c_str(), buf);
  return std::string(buf);
}

int UrlEncode(const char *in, char *out, unsigned out_size) {
  size_t w = 0;
  for (const unsigned char *r = (const unsigned char *)in; *r != '\0'; ++r) {
    unsigned char c = *r;
    size_t need = (c == ' ' || g_tables.url_encode_keep[c]) ? 1 : 3;
    // The extra 1 reserves the NUL before each write, which keeps the final terminator in bounds.
    // "ab" fits in 3 bytes; with 2, the 'b' needs 1 + 1 + 1 and the call fails.
    if (w + need + 1 > out_size) {
      if (out_size > 0) out[0] = '\0';
      return -1;
    }
    if (c == ' ') {
      out[w++] = '+';
    } else if (need == 1) {
      out[w++] = (char)c;
    } else {
      out[w++] = '%';
      out[w++] = kHexUpper[c >> 4];
      out[w++] = kHexUpper[c & 15];
    }
  }
  // Only an empty text gets here with out_size 0, as any byte would have failed in the loop.
  if (out_size == 0) return -1;
  out[w] = '\0';
  return (int)w;
}

std::string UrlEncodeString(const std::string &in) {
  size_t need = 3 * in.size() + 3;
  ScratchText scratch(need);
  char *buf = scratch.data();
  // The size is clamped because a plain cast to unsigned would wrap to a small number. A failed
  // encoding yields an empty string, the same as an empty input.
  if (UrlEncode(in.c_str(), buf, (unsigned)(need > 0xFFFFFFFFu ? 0xFFFFFFFFu : need)) < 0) return std::string();
  return std::string(buf);
}

extern "C" int url_prcnt_enc(const char *in, char *out) {
  char *w = out;
  for (const unsigned char *r = (const unsigned char *)in; *r != '\0'; ++r) {
    unsigned char c = *r;
    // The range test must come first, since prcnt_keep has just 128 entries. A space is escaped
    // here, so "a b" gives "a%20b" where UrlEncode gives "a+b".
    if (c < 128 && g_tables.prcnt_keep[c]) {
      *w++ = (char)c;
    } else {
      *w++ = '%';
      *w++ = kHexUpper[c >> 4];
      *w++ = kHexUpper[c & 15];
    }
  }
  *w = '\0';
  return (int)(w - out);
}

// No "//" is required, so "mailto:x" gives "mailto" although the host and port functions return
// nothing for it.
std::string get_scheme_from_url(std::string url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos) return std::string();
  return url.substr(0, colon);
}

std::string get_host_from_url(std::string url) {
  std::string host;
  split_authority(url, &host, nullptr);
  return host;
}

std::string get_port_from_url(std::string url) {
  std::string port;
  split_authority(url, nullptr, &port);
  return port;
}

std::string get_path_from_url(std::string url) {
  size_t a = authority_offset(url);
  if (a == std::string::npos) return "/";
  size_t p = url.find_first_of("/?#", a);
  if (p == std::string::npos) return "/";
  if (url[p] == '/') return url.substr(p);
  return "/" + url.substr(p);
}

std::string get_file_from_path(std::string path) {
  // The query is cut before the search for '/', so a slash inside it does not count: "/a/b?x=/c"
  // gives "/b".
  size_t end = path.find_first_of("?#");
  if (end != std::string::npos) path.resize(end);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return path;
  return path.substr(slash);
}

// A fragment after the query stays in the result: "/a?x#y" gives "?x#y".
std::string get_param_from_path(std::string path) {
  size_t q = path.find('?');
  if (q == std::string::npos) return std::string();
  return path.substr(q);
}

// The whole text is searched, directories included: "/x.tar.gz" gives ".gz", but "/a.b/c" gives
// ".b/c", so pass in the result of get_file_from_path.
std::string get_extention_from_file(std::string file) {
  size_t dot = file.rfind('.');
  if (dot == std::string::npos) return std::string();
  return file.substr(dot);
}
