// URL normalisation: the authority is validated (and a dotted IPv4 authority
// rewritten without leading zeros), the rest loses doubled slashes, "/./"
// segments and the escapes of '-', '_' and '~'. The member form (used by
// CUrlComponents::set) and the C-linkage form share one implementation and
// differ only where the C form always did (see Variant).
#include "common/url_normalize.h"

#include <emmintrin.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "common/url_components.h"
#include "kvt1.h"

// Callers hand this code on as the public result.
static_assert(URL_NORM_TOO_LONG == KVT1_ERR_BUFFEROVERFLOW, "too long is the public overflow code");

namespace {

enum Variant { kMember, kCLinkage };

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool ends_authority(char c) { return c == '\0' || c == '#' || c == '/' || c == '?'; }

// Classes of the authority's characters for the scan below.
enum { kOrdinary = 0, kEnd, kAtSign, kDigit, kDot, kColon };
struct AuthorityTable {
  unsigned char cls[256];
  AuthorityTable() {
    memset(cls, kOrdinary, sizeof cls);
    cls[0] = cls[(unsigned char)'#'] = cls[(unsigned char)'/'] = cls[(unsigned char)'?'] = kEnd;
    cls[(unsigned char)'@'] = kAtSign;
    for (int c = '0'; c <= '9'; ++c) cls[c] = kDigit;
    cls[(unsigned char)'.'] = kDot;
    cls[(unsigned char)':'] = kColon;
  }
};
const AuthorityTable g_authority;

// Characters of the rest that may need a rewrite: '/', '%' and the end.
struct RestTable {
  unsigned char cls[256];
  RestTable() {
    memset(cls, 0, sizeof cls);
    cls[0] = cls[(unsigned char)'/'] = cls[(unsigned char)'%'] = 1;
  }
};
const RestTable g_rest;

// Text lengths are unknown to the C form: it scans byte by byte.
constexpr size_t kUnknownLength = SIZE_MAX;

inline unsigned eq16(__m128i v, char c) { return (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))); }

inline __m128i load16(const char *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

// Sixteen bytes of url from at; the bytes at and after len read as NUL.
inline __m128i load16_within(const char *url, size_t at, size_t len) {
  if (at + 16 <= len) return load16(url + at);
  alignas(16) char tail[16] = {0};
  if (at < len) memcpy(tail, url + at, len - at);
  return _mm_load_si128(reinterpret_cast<const __m128i *>(tail));
}

// The authority from a (len: the text's length) as most URLs have it: a
// name, that is some byte other than a digit or a dot, and neither '@' nor
// ':'. Sixteen bytes a step; end receives where the authority ends,
// double_dot whether two dots follow each other in it. False when the
// authority needs the full scan below.
bool scan_plain_name(const char *url, size_t a, size_t len, size_t *end, bool *double_dot) {
  unsigned name = 0, pairs = 0, last_dot = 0;
  for (size_t p = a;; p += 16) {
    const __m128i v = load16_within(url, p, len);
    const unsigned stop = eq16(v, '\0') | eq16(v, '#') | eq16(v, '/') | eq16(v, '?');
    const unsigned within = stop != 0 ? (stop & (0u - stop)) - 1 : 0xFFFFu;
    if (((eq16(v, '@') | eq16(v, ':')) & within) != 0) return false;
    const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    const unsigned digits = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d));
    const unsigned dots = eq16(v, '.') & within;
    name |= within & ~dots & ~digits;
    pairs |= (dots & (dots >> 1)) | (dots & last_dot);
    if (stop != 0) {
      *end = p + (size_t)__builtin_ctz(stop);
      break;
    }
    last_dot = dots >> 15;
  }
  *double_dot = pairs != 0;
  return name != 0;
}

// Validates the authority after "://" and rewrites it in place (only ever
// shortening it). Nothing is written unless the result is 0. text_len is
// the text's length when known.
int replace_domain(Variant variant, char *url, int *authority_start, int *authority_length, int *rest_start,
                   size_t text_len = kUnknownLength) {
  const char *mark = url;  // the first "://"; schemes are short, so a plain scan
  while (*mark != '\0' && !(mark[0] == ':' && mark[1] == '/' && mark[2] == '/')) ++mark;
  if (*mark == '\0') return URL_NORM_NO_AUTHORITY;
  size_t a = (size_t)(mark - url) + 3;
  if (url[a] == '\0' || url[a + 1] == '\0') return URL_NORM_TOO_SHORT;
  char first = url[a];
  if (variant == kMember && (first == '#' || first == '/' || first == ':' || first == '?')) return URL_NORM_BAD_START;
  if (first == '.') return URL_NORM_BAD_EDGE;

  if (variant == kMember && text_len != kUnknownLength && first != '[') {
    // A name: no address to rewrite and no port to check, so what the
    // scan below would decide is its end, a doubled dot and a last dot.
    size_t end = 0;
    bool double_dot = false;
    if (scan_plain_name(url, a, text_len, &end, &double_dot)) {
      if (double_dot) return URL_NORM_DOUBLE_DOT;
      size_t length = end - a;
      if (url[end - 1] == '.') --length;
      *authority_start = (int)a;
      *authority_length = (int)length;
      *rest_start = (int)end;
      return URL_NORM_OK;
    }
  }

  size_t i = a;
  if (variant == kMember && first == '[') {
    const char *close = strchr(url + a, ']');
    if (close == nullptr) return URL_NORM_BAD_BRACKET;
    i = (size_t)(close - url) + 1;  // the bracketed part is kept as written
  }
  // Only an authority of nothing but digits and dots (and, in the C form,
  // a port) is rewritten as an address. The count test alone is fooled when
  // a dropped last '.' stays counted, and an address made of empty groups
  // would be longer than the text it replaces.
  bool good_shape = i == a;

  bool port_mode = false;
  size_t port_start = 0;  // the port text is url[port_start, i) while in port mode
  char groups[4][4];
  memset(groups, 0, sizeof groups);
  int group = 0;
  int group_digits = 0;
  size_t counted = 0;

  for (;; ++i) {
    unsigned char cls = g_authority.cls[(unsigned char)url[i]];
    if (cls == kOrdinary || (cls == kDigit && !good_shape)) {
      // Letters and the like: no address. Once the shape is spoiled the
      // digits count for nothing either, so the run of both is skipped
      // (a host name mixes them at random, which would cost a mispredicted
      // branch at every change).
      good_shape = false;
      do ++i;
      while ((cls = g_authority.cls[(unsigned char)url[i]]) == kOrdinary || cls == kDigit);
    }
    char c = url[i];
    if (cls == kEnd) break;
    if (cls == kAtSign) {
      good_shape = false;
      if (variant == kMember) port_mode = false;  // a password leaves no port behind
    } else if (cls == kDigit) {
      if (port_mode) continue;
      ++counted;
      if (group_digits >= 3 || group > 3) {
        good_shape = false;
      } else {
        groups[group][group_digits++] = c;
      }
    } else if (cls == kDot) {
      if (url[i + 1] == '.') return URL_NORM_DOUBLE_DOT;
      // A fourth dot may still be the last character, which is dropped
      // below; only a fifth spoils the shape.
      ++group;
      if (group > 4) good_shape = false;
      ++counted;
      group_digits = 0;
    } else {  // ':'
      if (port_mode) return URL_NORM_BAD_PORT;
      char next = url[i + 1];
      if (!ends_authority(next)) {
        if (variant == kCLinkage && !is_digit(next)) return URL_NORM_BAD_BRACKET;
        port_mode = true;
        port_start = i + 1;
      }
    }
  }
  const size_t end = i;
  size_t port_len = port_mode ? end - port_start : 0;
  if (port_mode) {
    size_t longest = variant == kMember ? 5 : 6;
    char port[8];
    if (port_len > longest) return URL_NORM_BAD_PORT;
    memcpy(port, url + port_start, port_len);
    port[port_len] = '\0';
    if (CUrlComponents::check_port_no(port) != 0) return URL_NORM_BAD_PORT;
  }

  size_t length = end - a;
  if (length > 0 && (url[end - 1] == ':' || url[end - 1] == '.')) {
    if (length >= 2 && (url[end - 2] == ':' || url[end - 2] == '.')) return URL_NORM_BAD_EDGE;
    if (url[end - 1] == '.' && group == 4) {
      --counted;
      group = 3;
    }
    --length;
  }

  size_t host_length = length;
  if (variant == kCLinkage && port_mode) host_length = length - 1 - port_len;
  bool rewrite = (variant == kCLinkage || !port_mode) && counted >= 7 && counted <= 15 && counted == host_length &&
                 good_shape && group == 3;
  char address[24];
  if (rewrite) {
    CUrlComponents::ip_addr_format(groups, address);
    if (strlen(address) > host_length) rewrite = false;
  }
  if (rewrite) {
    size_t alen = strlen(address);
    if (variant == kCLinkage && port_mode) {
      // ':' and the port follow the new address; move them first, the
      // address is never longer than what it replaces.
      memmove(url + a + alen, url + a + host_length, 1 + port_len);
      alen += 1 + port_len;
    }
    memcpy(url + a, address, strlen(address));
    length = alen;
  }
  *authority_start = (int)a;
  *authority_length = (int)length;
  *rest_start = (int)end;
  return URL_NORM_OK;
}

// Bits of the sixteen bytes at p (the two after them readable) that
// start something the rest rewrite changes: a '%', "//" or "/./".
inline unsigned rewrite_starts(const char *p) {
  const __m128i v0 = load16(p), v1 = load16(p + 1), v2 = load16(p + 2);
  const unsigned slash = eq16(v0, '/');
  return eq16(v0, '%') | (slash & eq16(v1, '/')) | (slash & eq16(v1, '.') & eq16(v2, '/'));
}

// The NUL that ends the rest r of n bytes (its NUL at n at the latest)
// when the rest holds nothing to rewrite; null when it does. Sixteen bytes
// a step, the last ones from a zeroed copy.
const char *plain_rest_end(const char *r, size_t n) {
  size_t k = 0;
  for (; k + 18 <= n; k += 16) {
    const unsigned nul = eq16(load16(r + k), '\0');
    const unsigned within = nul != 0 ? (nul & (0u - nul)) - 1 : 0xFFFFu;
    if ((rewrite_starts(r + k) & within) != 0) return nullptr;
    if (nul != 0) return r + k + __builtin_ctz(nul);
  }
  char tail[48] = {0};
  memcpy(tail, r + k, n - k);
  for (size_t t = 0;; t += 16) {
    const unsigned nul = eq16(load16(tail + t), '\0');
    const unsigned within = nul != 0 ? (nul & (0u - nul)) - 1 : 0xFFFFu;
    if ((rewrite_starts(tail + t) & within) != 0) return nullptr;
    if (nul != 0) return r + k + t + __builtin_ctz(nul);
  }
}

// Rewrites the rest from rest_start to write_position (never after it).
// Writing runs behind reading, so the rewrite is done in place. Returns
// where the text now ends (its NUL). text_len is the text's length when
// known.
char *replace_path(char *url, int rest_start, int write_position, size_t text_len = kUnknownLength) {
  const char *r = url + rest_start;
  char *w = url + write_position;
  // Most rests hold nothing to rewrite: no doubled slash, no "/./" and no
  // '%'. Those are only moved behind the authority.
  const char *e = r;
  bool plain = true;
  if (text_len != kUnknownLength) {
    e = plain_rest_end(r, text_len - (size_t)rest_start);
    plain = e != nullptr;
  } else {
    for (;; ++e) {
      while (g_rest.cls[(unsigned char)*e] == 0) ++e;
      if (*e == '\0') break;
      if (*e == '%' || e[1] == '/' || (e[1] == '.' && e[2] == '/')) {
        plain = false;
        break;
      }
    }
  }
  if (plain) {
    if (w != r) memmove(w, r, (size_t)(e - r) + 1);
    return w + (e - r);
  }
  bool after_scheme = false;
  while (*r != '\0') {
    char c = *r;
    if (c == '/') {
      if (after_scheme) {
        *w++ = *r++;
      } else if (r[1] == '/') {
        ++r;  // a run of slashes keeps its last one
      } else if (r[1] == '.' && r[2] == '/') {
        r += 2;  // "/./" -> "/", and again on the '/' that follows
      } else {
        *w++ = *r++;
      }
      continue;
    }
    after_scheme = false;
    if (c == '%' && r[1] != '\0' && r[2] != '\0') {
      char h = r[1], l = r[2];
      char decoded = '\0';
      if (h == '2' && (l == 'D' || l == 'd'))
        decoded = '-';
      else if (h == '5' && (l == 'F' || l == 'f'))
        decoded = '_';
      else if (h == '7' && (l == 'E' || l == 'e'))
        decoded = '~';
      if (decoded != '\0') {
        *w++ = decoded;
        r += 3;
        continue;
      }
    }
    if (c == ':' && r[1] == '/' && r[2] == '/') {
      w[0] = ':';
      w[1] = '/';
      w[2] = '/';
      w += 3;
      r += 3;
      after_scheme = true;
      continue;
    }
    *w++ = *r++;
  }
  *w = '\0';
  return w;
}

// length (when given) receives the length of the rewritten text.
// text_len is the text's length when known: the scans then take sixteen
// bytes a step.
int normalization(Variant variant, char *url, int *authority_start, int *rest_position, size_t *length = nullptr,
                  size_t text_len = kUnknownLength) {
  int a = 0, alen = 0, rest = 0;
  int code = replace_domain(variant, url, &a, &alen, &rest, text_len);
  if (code != URL_NORM_OK) return code;
  int w = a + alen;
  const char *r = url + rest;
  size_t end = (size_t)w + 1;
  if (r[0] == '\0') {
    url[w] = '/';
    url[w + 1] = '\0';
  } else if (r[1] == '\0' && (r[0] == '#' || r[0] == '/' || r[0] == '?')) {
    url[w] = r[0];
    url[w + 1] = '\0';
  } else {
    end = (size_t)(replace_path(url, rest, w, text_len) - url);
  }
  if (authority_start != nullptr) *authority_start = a;
  if (rest_position != nullptr) *rest_position = w;
  if (length != nullptr) *length = end;
  return URL_NORM_OK;
}

}  // namespace

int CUrlComponents::check_port_no(const char *text) {
  long value = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (!is_digit(*p)) return 1;
  }
  for (const char *p = text; *p != '\0'; ++p) {
    value = value * 10 + (*p - '0');
    if (value >= 65536) return 2;
  }
  return 0;
}

int CUrlComponents::ip_addr_format(const char groups[4][4], char *out) {
  char *w = out;
  for (int g = 0; g < 4; ++g) {
    int value = 0;
    for (int k = 0; k < 3 && groups[g][k] != '\0'; ++k) value = value * 10 + (groups[g][k] - '0');
    if (g > 0) *w++ = '.';
    if (value >= 100) *w++ = (char)('0' + value / 100);
    if (value >= 10) *w++ = (char)('0' + value / 10 % 10);
    *w++ = (char)('0' + value % 10);
  }
  *w = '\0';
  return 0;
}

int CUrlComponents::get_replace_domain(char *url, int *authority_start, int *authority_length, int *rest_start) {
  return replace_domain(kMember, url, authority_start, authority_length, rest_start);
}

int CUrlComponents::get_replace_path(char *url, int *rest_start, int write_position) {
  replace_path(url, *rest_start, write_position);
  return 0;
}

int CUrlComponents::url_normalization(char *url, int *authority_start, int *rest_position) {
  return normalization(kMember, url, authority_start, rest_position);
}

int CUrlComponents::url_normalize() {
  // The parts read from the text keep what they were.
  fill_parts();
  return normalize_text();
}

int CUrlComponents::normalize_copy(const char *text, size_t n) {
  if (n > (size_t)(INT_MAX - 16) / 2) {
    m_url.assign(text, n);
    return URL_NORM_TOO_LONG;
  }
  // The text, a NUL, and the string's own terminator: room for the '/'
  // the normaliser may append. Nothing is written on failure.
  // (clear and append: a resize would first fill what it adds, an assign
  // allows for overlap.)
  if (m_url.capacity() < n + 1) m_url.reserve(n + 1);  // one block for both
  m_url.clear();
  m_url.append(text, n);
  m_url.push_back('\0');
  char *t = &m_url[0];
  int a = 0, w = 0;
  size_t length = n;
  const int code = normalization(kMember, t, &a, &w, &length, n);
  m_url.resize(code == URL_NORM_OK ? length : n);
  return code;
}

int CUrlComponents::normalize_text() {
  // The normaliser works on the text as a C string.
  size_t n = strnlen(m_url.c_str(), m_url.size());
  if (n > (size_t)(INT_MAX - 16) / 2) return URL_NORM_TOO_LONG;
  if (n == m_url.size()) {
    // In place: the string's own terminator and one NUL more give the room
    // for a '/' to be appended. Nothing is written on failure.
    m_url.push_back('\0');
    int a = 0, w = 0;
    size_t length = n;
    int code = normalization(kMember, &m_url[0], &a, &w, &length, n);
    m_url.resize(code == URL_NORM_OK ? length : n);
    return code;
  }
  // Room for the text, its NUL and the '/' that may be appended.
  char small[512];
  std::vector<char> large;
  char *buf = small;
  if (n + 2 > sizeof small) {
    large.resize(n + 2);
    buf = large.data();
  }
  memcpy(buf, m_url.data(), n);
  buf[n] = '\0';
  buf[n + 1] = '\0';
  int a = 0, w = 0;
  size_t length = n;
  int code = normalization(kMember, buf, &a, &w, &length, n);
  if (code != URL_NORM_OK) return code;
  m_url.assign(buf, length);
  return 0;
}

extern "C" int url_normalization(char *url, int *authority_start, int *rest_position) {
  if (url == nullptr) return URL_NORM_NO_AUTHORITY;
  if (strlen(url) > (size_t)(INT_MAX - 16)) return URL_NORM_TOO_LONG;
  return normalization(kCLinkage, url, authority_start, rest_position);
}
