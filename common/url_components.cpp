// The URL model: reset, parse, address forms, matching forms, domain tree.
#include "common/url_components.h"

#include <emmintrin.h>
#include <limits.h>
#include <string.h>

#include "common/ascii_case.h"

namespace {

// Case changes are ASCII only: matching forms must not depend on the
// process locale.

// Longest text set() takes: offsets and work buffers are int-sized.
const size_t kMaxUrlText = (INT_MAX - 16) / 2;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads hexadecimal digits; -1 when a character is no digit or the value
// exceeds 0xFFFF (however many leading zeros it has).
long read_hex_group(const char *s, size_t len) {
  long v = 0;
  for (size_t i = 0; i < len; ++i) {
    int d = hex_value(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
    if (v > 0xFFFF) return -1;
  }
  return v;
}

// Reads decimal digits of a dotted part; empty reads as 0; -1 when a
// character is no decimal digit or the value exceeds 255.
long read_dec_byte(const char *s, size_t len) {
  long v = 0;
  for (size_t i = 0; i < len; ++i) {
    if (!is_digit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
    if (v > 255) return -1;
  }
  return v;
}

// Decimal value as strtol base 10 reads it: leading digits only, 0 without.
int port_value(std::string_view port) {
  size_t i = 0;
  while (i < port.size() && (port[i] == ' ' || (port[i] >= '\t' && port[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < port.size() && (port[i] == '+' || port[i] == '-')) {
    neg = port[i] == '-';
    ++i;
  }
  long long v = 0;
  for (; i < port.size() && is_digit(port[i]); ++i) {
    v = v * 10 + (port[i] - '0');
    if (v > INT_MAX) v = INT_MAX;  // saturate as a long would, then clamp to int
  }
  return (int)(neg ? -v : v);
}

// ASCII lower case of [p, p + n), stopping at the first NUL as to_lower does.
void lower_range(char *p, size_t n, bool nul_free = false) {
  if (!nul_free) {
    const void *nul = memchr(p, '\0', n);
    if (nul != nullptr) n = (size_t)((const char *)nul - p);
  }
  ascii::copy_lower(p, p, n);
}

using ascii::copy_lower;

inline bool equals(std::string_view s, const char *lit, size_t n) {
  return s.size() == n && memcmp(s.data(), lit, n) == 0;
}

// "%d.%d.%d.%d" without the cost of printf.
size_t format_ipv4(const unsigned char b[4], char *out) {
  char *w = out;
  for (int k = 0; k < 4; ++k) {
    unsigned v = b[k];
    if (k > 0) *w++ = '.';
    if (v >= 100) *w++ = (char)('0' + v / 100);
    if (v >= 10) *w++ = (char)('0' + v / 10 % 10);
    *w++ = (char)('0' + v % 10);
  }
  return (size_t)(w - out);
}

// Characters that end the parts of a URL.
enum { kAt = 1, kSlash = 2, kQuery = 4, kHash = 8 };
struct ScanTable {
  unsigned char cls[256];
  ScanTable() {
    memset(cls, 0, sizeof cls);
    cls[(unsigned char)'@'] = kAt;
    cls[(unsigned char)'/'] = kSlash;
    cls[(unsigned char)'?'] = kQuery;
    cls[(unsigned char)'#'] = kHash;
  }
};
const ScanTable g_scan;

inline size_t scan_until(const char *s, size_t i, size_t n, unsigned mask) {
  while (i < n && !(g_scan.cls[(unsigned char)s[i]] & mask)) ++i;
  return i;
}

// The first '@', '/', '?' or '#' of [i, n), or n: sixteen bytes a step
// while they lie inside the text (the authority is where a URL's parse
// spends its scanning).
inline size_t scan_authority(const char *s, size_t i, size_t n) {
  const __m128i at = _mm_set1_epi8('@'), slash = _mm_set1_epi8('/'), query = _mm_set1_epi8('?'),
                hash = _mm_set1_epi8('#');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, at), _mm_cmpeq_epi8(v, slash)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, query), _mm_cmpeq_epi8(v, hash)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + (size_t)__builtin_ctz((unsigned)mask);
  }
  return scan_until(s, i, n, kAt | kSlash | kQuery | kHash);
}

// Dotted decimal with exactly four groups (see parse_ip4string).
int parse_ip4(std::string_view text, unsigned char out[4]) {
  unsigned char bytes[4] = {0, 0, 0, 0};
  int dots = 0;
  int digits = 0;
  int value = 0;
  for (size_t i = 0, n = text.size(); i < n; ++i) {
    char c = text[i];
    if (is_digit(c)) {
      if (++digits >= 127) return -1;
      if (value <= 255) value = value * 10 + (c - '0');  // saturates above 255
    } else if (c == '.') {
      if (value > 255) return -1;
      if (dots >= 3) return -1;
      bytes[dots++] = (unsigned char)value;
      value = 0;
      digits = 0;
    } else {
      return -1;
    }
  }
  if (dots != 3 || value > 255) return -1;
  bytes[3] = (unsigned char)value;
  memcpy(out, bytes, 4);
  return 0;
}

int parse_ip6(std::string_view text, unsigned short out[8]) {
  if (text.size() <= 3 || text.front() != '[' || text.back() != ']') return -1;
  // Without brackets; a leading or trailing ':' is completed with a 0.
  // Groups may carry any number of leading zeros, so the text has no
  // bound; the usual one is worked on the stack.
  char small[128];
  std::string large;
  char *t = small;
  if (text.size() + 1 > sizeof small) {
    large.resize(text.size() + 1);
    t = &large[0];
  }
  size_t n = 0;
  if (text[1] == ':') t[n++] = '0';
  memcpy(t + n, text.data() + 1, text.size() - 2);
  n += text.size() - 2;
  if (text[text.size() - 2] == ':') t[n++] = '0';
  t[n] = '\0';
  const char *s = t;
  const char *dc = strstr(s, "::");
  if (memchr(s, '\0', n) != nullptr) return -1;
  if (dc != nullptr && strstr(dc + 1, "::") != nullptr) return -1;  // more than one "::"

  unsigned short back[8];  // groups found from the end, last group first
  int nback = 0;
  int tail[4];  // dotted values, last first
  int ntail = 0;
  bool dotted_open = false;
  size_t end = n;  // end of the current group
  size_t i = n;
  bool compressed = false;
  while (i > 0) {
    char c = s[i - 1];
    if (c == '.') {
      if (!(nback == 0 && (dotted_open || ntail == 0))) return -1;
      long v = read_dec_byte(s + i, end - i);
      if (v < 0 || ntail >= 4) return -1;
      tail[ntail++] = (int)v;
      dotted_open = true;
      end = i - 1;
    } else if (c == ':') {
      bool empty = (end == i);
      if (dotted_open) {
        long v = read_dec_byte(s + i, end - i);
        if (v < 0 || ntail >= 4) return -1;
        tail[ntail++] = (int)v;
        if (ntail != 4) return -1;
        if (nback + 2 > 8) return -1;
        back[nback++] = (unsigned short)(tail[1] * 256 + tail[0]);
        back[nback++] = (unsigned short)(tail[3] * 256 + tail[2]);
        dotted_open = false;
        end = i - 1;
      } else if (!empty) {
        long v = read_hex_group(s + i, end - i);
        if (v < 0 || nback >= 8) return -1;
        back[nback++] = (unsigned short)v;
        end = i - 1;
      } else {
        // The "::": this ':' is its first character in text order.
        compressed = true;
        i -= 1;
        break;
      }
    } else if (hex_value(c) < 0) {
      return -1;
    }
    --i;
  }

  unsigned short front[8];
  int nfront = 0;
  if (compressed) {
    // i is the offset of the "::"; read the groups before it from the front.
    if (s + i != dc) return -1;
    size_t start = 0;
    while (start < i) {
      size_t j = start;
      while (j < i && s[j] != ':') ++j;
      long v = read_hex_group(s + start, j - start);
      if (j == start || v < 0 || nfront >= 8) return -1;
      front[nfront++] = (unsigned short)v;
      start = j + 1;
    }
    if (nfront + nback > 8) return -1;
  } else {
    if (dotted_open) return -1;
    long v = read_hex_group(s, end);
    if (end == 0 || v < 0 || nback >= 8) return -1;
    back[nback++] = (unsigned short)v;
    if (nback != 8) return -1;
  }

  unsigned short words[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int k = 0; k < nfront; ++k) words[k] = front[k];
  for (int k = 0; k < nback; ++k) words[7 - k] = back[k];
  memcpy(out, words, sizeof words);
  return 0;
}

}  // namespace

CUrlComponents::CUrlComponents()
    : m_matching_port(0),
      m_matching_scheme(0),
      m_ipv4format(false),
      m_ipv6format(false),
      m_ipv4_address{0, 0, 0, 0},
      m_ipv6_address{0, 0, 0, 0, 0, 0, 0, 0},
      m_lowercase(false),
      m_component_bounds{{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}},
      m_refcount(0),
      m_embedded_depth(0),
      m_host_end(std::string::npos),
      m_part{},
      m_filled(0) {}

CUrlComponents::~CUrlComponents() { clear_embedded(); }

void CUrlComponents::clear_embedded() {
  for (CUrlComponents *e : m_embedded_urls) delete e;
  m_embedded_urls.clear();
}

void CUrlComponents::clear_parts() {
  memset(m_part, 0, sizeof m_part);
  m_filled = 0;
}

const std::string &CUrlComponents::part(int k) const {
  std::string &text = m_part_text[k];
  if ((m_filled & (1u << k)) == 0) {
    const std::string &from = k >= kPartMatchingDomain && k <= kPartMatchingFile ? m_matching_url : m_url;
    if (m_part[k].len == 0)
      text.clear();
    else
      text.assign(from.data() + m_part[k].at, m_part[k].len);
    m_filled |= 1u << k;
  }
  return text;
}

void CUrlComponents::fill_parts() const {
  for (int k = 0; k < kPartCount; ++k) part(k);
}

void CUrlComponents::reset_state() {
  clear_parts();
  m_matching_port = 0;
  m_matching_scheme = 0;
  m_ipv4format = false;
  m_ipv6format = false;
  memset(m_ipv4_address, 0, sizeof m_ipv4_address);
  memset(m_ipv6_address, 0, sizeof m_ipv6_address);
  memset(m_component_bounds, 0, sizeof m_component_bounds);
  m_lowercase = false;
}

void CUrlComponents::init() {
  reset_state();
  m_url.clear();
  m_matching_url.clear();
  clear_embedded();
  m_domain_tree.clear();
}

int CUrlComponents::set(const std::string &url, bool normalize, bool extract_embedded, bool matching_url_only,
                        bool lowercase) {
  if (matching_url_only) {
    // Every other part keeps what it held, so what is still a span of the
    // matching URL or the text is copied out before they change.
    fill_parts();
    m_matching_url = url;
    m_part_text[kPartOriginal] = m_matching_url;
    return 0;
  }
  // The text and the matching URL are written before url has been read
  // in full; a text handed in from one of them is copied first.
  if (&url == &m_url || &url == &m_matching_url) {
    const std::string copy(url);
    return set(copy, normalize, extract_embedded, false, lowercase);
  }
  const size_t n = url.size();
  const char *in = url.data();
  if (n > kMaxUrlText) {
    init();
    return -1;
  }
  // No string that url may be (a part, a level of the domain tree, a part
  // of an embedded URL) changes until url has been read.
  reset_state();
  // The strings keep their capacity from the last URL: a reused object
  // takes no heap memory for a URL no longer than one it has held.
  // The normaliser reads the text as a C string: a text with a NUL in it
  // is normalised up to the NUL, as the text before it alone would be.
  bool parsed;
  bool nul_free = normalize;
  if (normalize) {
    parsed = normalize_copy(in, n) == 0;
  } else {
    m_url.assign(in, n);
    nul_free = memchr(in, '\0', n) == nullptr;
    parsed = true;
  }
  if (parsed) {
    // The given text: where the normaliser left its start as it was, a
    // span of the text, else a copy of its own.
    if (m_url.size() >= n && memcmp(m_url.data(), in, n) == 0) {
      set_part(kPartOriginal, 0, n);
    } else {
      m_part_text[kPartOriginal].assign(in, n);
      m_filled |= 1u << kPartOriginal;
    }
  }
  clear_embedded();
  m_domain_tree.clear();
  if (parsed) {
    m_lowercase = lowercase;
    parsed = check_scheme(nul_free) == 0;
  }
  if (!parsed) {
    m_matching_url.clear();
    clear_parts();
    return -1;
  }
  if (extract_embedded) check_embedded();
  return 0;
}

// Authority scanning steps. pos is the offset being scanned; n the length.
void CUrlComponents::check_userinfo(size_t &pos, size_t n) {
  size_t i = scan_authority(m_url.data(), pos, n);
  if (i < n && m_url[i] == '@') {
    m_component_bounds[1][0] = (int)pos;
    m_component_bounds[1][1] = (int)i;
    pos = i + 1;
  } else {
    m_component_bounds[1][0] = m_component_bounds[1][1] = (int)pos;
    m_host_end = i;  // the same scan found the end of the host part
  }
}

void CUrlComponents::check_hostname(size_t &pos, size_t n) {
  size_t i = m_host_end != std::string::npos ? m_host_end : scan_until(m_url.data(), pos, n, kSlash | kQuery | kHash);
  m_component_bounds[2][0] = (int)pos;
  m_component_bounds[2][1] = (int)i;
  pos = i;
}

void CUrlComponents::check_path(size_t &pos, size_t n) {
  size_t i = pos;
  if (i < n && m_url[i] == '/') {
    // Paths are the long part: the first '?' or '#', sixteen bytes a step.
    const unsigned char *b = reinterpret_cast<const unsigned char *>(m_url.data());
    for (; i + 16 <= n; i += 16) {
      const unsigned mask = ascii::mask16(b + i, '?') | ascii::mask16(b + i, '#');
      if (mask != 0) {
        i += (size_t)__builtin_ctz(mask);
        break;
      }
    }
    if (i + 16 > n)
      while (i < n && b[i] != '?' && b[i] != '#') ++i;
  }
  m_component_bounds[3][0] = (int)pos;
  m_component_bounds[3][1] = (int)i;
  pos = i;
}

void CUrlComponents::check_query(size_t &pos, size_t n) {
  size_t i = pos;
  if (i < n && m_url[i] == '?') {
    const void *h = memchr(m_url.data() + i, '#', n - i);
    i = h != nullptr ? (size_t)((const char *)h - m_url.data()) : n;
  }
  m_component_bounds[4][0] = (int)pos;
  m_component_bounds[4][1] = (int)i;
  pos = i;
}

void CUrlComponents::check_fragment(size_t pos, size_t n) {
  m_component_bounds[5][0] = (int)pos;
  m_component_bounds[5][1] = (int)n;
}

int CUrlComponents::check_scheme(bool nul_free_text) {
  const size_t n = m_url.size();
  const char *s = m_url.data();
  size_t colon = 0;  // schemes are short: a plain scan beats a call
  while (colon < n && s[colon] != ':') ++colon;
  if (colon == n || colon == 0) return -1;
  if (colon + 2 >= n || s[colon + 1] != '/' || s[colon + 2] != '/') return -1;
  m_component_bounds[0][0] = 0;
  m_component_bounds[0][1] = (int)colon;
  size_t pos = colon + 3;
  m_host_end = std::string::npos;
  for (int k = 1; k < 6; ++k) m_component_bounds[k][0] = m_component_bounds[k][1] = (int)n;
  if (pos < n) {
    check_userinfo(pos, n);
    if (pos < n) {
      check_hostname(pos, n);
      check_path(pos, n);
      check_query(pos, n);
      check_fragment(pos, n);
    } else {
      // An '@' that ends the text: empty host and nothing after it.
      for (int k = 2; k < 6; ++k) m_component_bounds[k][0] = m_component_bounds[k][1] = (int)n;
    }
  }
  // Fragment starts only at a '#'.
  if (m_component_bounds[5][0] < (int)n && s[m_component_bounds[5][0]] != '#')
    m_component_bounds[5][0] = m_component_bounds[5][1] = (int)n;
  const bool nul_free = nul_free_text || memchr(s, '\0', n) == nullptr;

  // The parts as spans of the text; their strings are made when asked for.
  auto bound = [&](int k, int part) {
    set_part(part, (size_t)m_component_bounds[k][0], (size_t)(m_component_bounds[k][1] - m_component_bounds[k][0]));
  };
  bound(0, kPartScheme);
  bound(3, kPartPath);
  bound(4, kPartQuery);
  bound(5, kPartFragment);
  {
    // user:password before the '@'; the password after the first ':'.
    const size_t u = (size_t)m_component_bounds[1][0];
    const size_t len = (size_t)(m_component_bounds[1][1] - m_component_bounds[1][0]);
    const char *c = len > 0 ? (const char *)memchr(s + u, ':', len) : nullptr;
    const size_t user_len = c == nullptr ? len : (size_t)(c - (s + u));
    set_part(kPartUser, u, user_len);
    if (c != nullptr) set_part(kPartPassword, u + user_len + 1, len - user_len - 1);
  }
  {
    // The port ':' is the last ':' with no ']' after it.
    const size_t h = (size_t)m_component_bounds[2][0];
    const size_t len = (size_t)(m_component_bounds[2][1] - m_component_bounds[2][0]);
    const char *c = len > 0 ? (const char *)memrchr(s + h, ':', len) : nullptr;
    if (c != nullptr && memchr(c + 1, ']', len - (size_t)(c + 1 - (s + h))) == nullptr) {
      const size_t host_len = (size_t)(c - (s + h));
      set_part(kPartHost, h, host_len);
      set_part(kPartPort, h + host_len + 1, len - host_len - 1);
    } else {
      set_part(kPartHost, h, len);
    }
  }
  {
    // The file follows the path's last '/'.
    const size_t p = m_part[kPartPath].at, len = m_part[kPartPath].len;
    const char *slash = len > 0 ? (const char *)memrchr(s + p, '/', len) : nullptr;
    if (slash != nullptr) {
      const size_t d = (size_t)(slash - (s + p)) + 1;
      set_part(kPartFile, p + d, len - d);
    }
  }
  const std::string_view host = part_view(kPartHost);
  const std::string_view port = part_view(kPartPort);

  // An address host has its own matching domain.
  char address[41];
  size_t address_len = 0;
  // (An address begins with a digit, a dot or '['; a name is refused by
  // its first byte without the calls.)
  const char lead = host.empty() ? '\0' : host[0];
  if ((is_digit(lead) || lead == '.') && parse_ip4(host, m_ipv4_address) == 0) {
    m_ipv4format = true;
    address_len = format_ipv4(m_ipv4_address, address);
  } else if (lead == '[' && parse_ip6(host, m_ipv6_address) == 0) {
    m_ipv6format = true;
    // "[%04x:...:%04x]", lower-case hexadecimal, four digits a group.
    static const char hex[] = "0123456789abcdef";
    const unsigned short *w = m_ipv6_address;
    char *o = address;
    *o++ = '[';
    for (int k = 0; k < 8; ++k) {
      if (k > 0) *o++ = ':';
      for (int shift = 12; shift >= 0; shift -= 4) *o++ = hex[(w[k] >> shift) & 15];
    }
    *o++ = ']';
    address_len = (size_t)(o - address);
    if (w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0xFFFF) {
      m_ipv4format = true;
      m_ipv4_address[0] = (unsigned char)(w[6] >> 8);
      m_ipv4_address[1] = (unsigned char)(w[6] & 0xFF);
      m_ipv4_address[2] = (unsigned char)(w[7] >> 8);
      m_ipv4_address[3] = (unsigned char)(w[7] & 0xFF);
    }
  }
  set_matching_scheme_and_port();

  // The usual URL: no userinfo, a host that is no address, and host, port,
  // path, query and fragment back to back up to the end of the text. Its
  // matching URL is then the text itself with everything after "://"
  // lowered (a port without capitals lowers to itself), and the other
  // matching forms are pieces of it.
  const size_t host_start = (size_t)m_component_bounds[2][0];
  const size_t path_start = (size_t)m_component_bounds[3][0];
  const size_t path_len = m_part[kPartPath].len;
  bool port_lowers_to_itself = true;
  for (char c : port) port_lowers_to_itself &= !(c >= 'A' && c <= 'Z');
  const bool address_host = m_ipv4format || m_ipv6format;
  const bool one_piece = !address_host && nul_free && host_start == (size_t)m_component_bounds[0][1] + 3 &&
                         path_start == (size_t)m_component_bounds[2][1] &&
                         m_component_bounds[4][0] == m_component_bounds[3][1] &&
                         m_component_bounds[5][0] == m_component_bounds[4][1] &&
                         (size_t)m_component_bounds[5][1] == n && (port_lowers_to_itself || !m_lowercase) &&
                         // an empty port drops its ':' from the matching URL
                         (!port.empty() || host_start + host.size() == path_start);
  if (one_piece) {
    // (clear and append: a resize would first fill what it adds, an assign
    // allows for overlap.)
    m_matching_url.clear();
    m_matching_url.append(s, n);
    if (m_lowercase) copy_lower(&m_matching_url[host_start], s + host_start, n - host_start);
    set_part(kPartMatchingDomain, host_start, host.size());
    set_part(kPartMatchingPath, path_start, n - path_start);
    set_part(kPartMatchingFile, path_start, path_len);
    return 0;
  }

  // scheme "://" domain [":" port] path query fragment, the domain and the
  // path, query and fragment lowered each on their own (up to a NUL).
  const std::string_view scheme = part_view(kPartScheme);
  const size_t domain_len = address_host ? address_len : host.size();
  size_t mpath_len = 0;
  for (int k = 3; k < 6; ++k) mpath_len += (size_t)(m_component_bounds[k][1] - m_component_bounds[k][0]);
  const size_t total = scheme.size() + 3 + domain_len + (port.empty() ? 0 : 1 + port.size()) + mpath_len;
  m_matching_url.resize(total);
  char *o = &m_matching_url[0];
  memcpy(o, scheme.data(), scheme.size());
  o += scheme.size();
  memcpy(o, "://", 3);
  o += 3;
  const size_t domain_at = (size_t)(o - m_matching_url.data());
  memcpy(o, address_host ? address : host.data(), domain_len);
  if (!address_host && m_lowercase) lower_range(o, domain_len, nul_free);
  o += domain_len;
  if (!port.empty()) {
    *o++ = ':';
    memcpy(o, port.data(), port.size());
    o += port.size();
  }
  const size_t mpath_at = (size_t)(o - m_matching_url.data());
  for (int k = 3; k < 6; ++k) {
    const size_t len = (size_t)(m_component_bounds[k][1] - m_component_bounds[k][0]);
    memcpy(o, s + m_component_bounds[k][0], len);
    o += len;
  }
  if (m_lowercase) lower_range(&m_matching_url[mpath_at], mpath_len, nul_free);
  set_part(kPartMatchingDomain, domain_at, domain_len);
  set_part(kPartMatchingPath, mpath_at, mpath_len);
  // The path is the start of the matching path, lowered the same way.
  set_part(kPartMatchingFile, mpath_at, path_len);
  return 0;
}

void CUrlComponents::set_matching_scheme_and_port() {
  const std::string_view scheme = part_view(kPartScheme);
  if (equals(scheme, "http", 4))
    m_matching_scheme = SCHEME_HTTP;
  else if (equals(scheme, "https", 5))
    m_matching_scheme = SCHEME_HTTPS;
  else if (equals(scheme, "ftp", 3))
    m_matching_scheme = SCHEME_FTP;
  else
    m_matching_scheme = SCHEME_OTHER;
  const std::string_view port = part_view(kPartPort);
  if (!port.empty()) {
    m_matching_port = port_value(port);
    return;
  }
  switch (m_matching_scheme) {
    case SCHEME_HTTP: m_matching_port = 80; break;
    case SCHEME_HTTPS: m_matching_port = 443; break;
    case SCHEME_FTP: m_matching_port = 21; break;
    default: m_matching_port = -1; break;
  }
}

int CUrlComponents::parse_ip4string(const std::string &text, unsigned char out[4]) { return parse_ip4(text, out); }

bool CUrlComponents::is_ipv6digit(char c) { return hex_value(c) >= 0; }

int CUrlComponents::parse_ip6string(const std::string &text, unsigned short out[8]) { return parse_ip6(text, out); }

void CUrlComponents::to_lower(std::string &text) {
  if (!text.empty()) lower_range(&text[0], text.size());
}

void CUrlComponents::to_upper(std::string &text) {
  for (size_t i = 0, n = text.size(); i < n && text[i] != '\0'; ++i)
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = (char)(text[i] - 32);
}

const std::string &CUrlComponents::get() const { return m_url; }
const std::string &CUrlComponents::scheme() const { return part(kPartScheme); }
const std::string &CUrlComponents::user() const { return part(kPartUser); }
const std::string &CUrlComponents::password() const { return part(kPartPassword); }
const std::string &CUrlComponents::port() const { return part(kPartPort); }
const std::string &CUrlComponents::host() const { return part(kPartHost); }
const std::string &CUrlComponents::path() const { return part(kPartPath); }
const std::string &CUrlComponents::file() const { return part(kPartFile); }
const std::string &CUrlComponents::query() const { return part(kPartQuery); }
const std::string &CUrlComponents::fragment() const { return part(kPartFragment); }
const std::string &CUrlComponents::matching_domain() const { return part(kPartMatchingDomain); }
std::string_view CUrlComponents::matching_domain_view() const { return part_view(kPartMatchingDomain); }
const std::string &CUrlComponents::matching_path() const { return part(kPartMatchingPath); }
const std::string &CUrlComponents::matching_url() const { return m_matching_url; }
const std::string &CUrlComponents::matching_file() const { return part(kPartMatchingFile); }
int CUrlComponents::matching_port() const { return m_matching_port; }
int CUrlComponents::matching_scheme() const { return m_matching_scheme; }
bool CUrlComponents::is_ipv4format() const { return m_ipv4format; }
bool CUrlComponents::is_ipv6format() const { return m_ipv6format; }
const unsigned char *CUrlComponents::ipv4() const { return m_ipv4_address; }
const unsigned short *CUrlComponents::ipv6() const { return m_ipv6_address; }
const std::string &CUrlComponents::get_original_url() const { return part(kPartOriginal); }

const std::string &CUrlComponents::matching_domain_tree(int level) const {
  static const std::string empty;
  if (level < 0 || (size_t)level >= m_domain_tree.size()) return empty;
  return m_domain_tree[(size_t)level];
}

int CUrlComponents::matching_domain_tree_count() {
  if (!m_domain_tree.empty()) return (int)m_domain_tree.size();
  if (m_ipv4format || m_ipv6format) {
    m_domain_tree.push_back(matching_domain());
    return 1;
  }
  size_t off = 0;
  const std::string &d = matching_domain();
  while ((int)m_domain_tree.size() < kMaxDomainLevels) {
    m_domain_tree.emplace_back(d, off, std::string::npos);
    size_t dot = d.find('.', off);
    if (dot == std::string::npos || dot + 1 == d.size()) break;
    off = dot + 1;
  }
  return (int)m_domain_tree.size();
}

const std::string &CUrlComponents::default_port() {
  std::string &port = const_cast<std::string &>(part(kPartPort));
  if (port.empty()) {
    const std::string_view scheme = part_view(kPartScheme);
    if (scheme == "http")
      port = "80";
    else if (scheme == "https")
      port = "443";
    else if (scheme == "ftp")
      port = "21";
  }
  return port;
}

int CUrlComponents::get_embedded_url(std::vector<CUrlComponents *> &out) {
  out.push_back(this);
  out.insert(out.end(), m_embedded_urls.begin(), m_embedded_urls.end());
  return 0;
}

long CUrlComponents::AddRef() { return (long)++m_refcount; }

int CUrlComponents::Release() {
  int64_t n = --m_refcount;
  if (n == 0) delete this;
  return (int)n;
}
