// Where a matched database key lies in the URL text the client sent: the
// key was matched against the normalised URL, so the span allows for the
// case, doubled slashes, "./" segments and '-', '_', '~' escapes that the
// normalisation removed.
#include <string.h>

#include "common/url_components.h"

namespace {

// Size of every buffer in get_matched_index. The host and path pieces are cut from texts of at
// most 255 characters, so the unbounded strcpy and memcpy in the splitters always fit, terminator
// included.
const int kArea = 256;  // each text is measured on its first 255 characters

// Lowers ASCII letters only and changes no length, so an offset found in the copy is also the
// offset in the caller's text.
void copy_lower(char *dst, const char *src) {
  size_t n = strnlen(src, kArea - 1);
  for (size_t i = 0; i < n; ++i) {
    char c = src[i];
    dst[i] = (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c;
  }
  dst[n] = '\0';
}

inline bool is_path_start(char c) { return c == '/' || c == '?' || c == '#'; }

}  // namespace

int CUrlComponents::split_url(char *text, char *host, char *path, int *host_position, int *path_position) {
  char *mark = strstr(text, "//");
  if (mark == nullptr) return -1;
  char *part = mark + 2;
  *host_position = (int)(part - text);
  char *p = part;
  while (*p != '\0' && !is_path_start(*p)) ++p;
  size_t part_len = (size_t)(p - part);
  if (*p != '\0') {
    strcpy(path, p);
    *path_position = (int)(p - text);
  } else {
    path[0] = '\0';
    *path_position = -1;
  }
  // The host ends at the port mark: the first ':' after the userinfo's '@',
  // or the first ':' of the host part. The userinfo itself stays in front.
  const char *at = (const char *)memchr(part, '@', part_len);
  const char *search = at != nullptr ? at + 1 : part;
  const char *colon = (const char *)memchr(search, ':', part_len - (size_t)(search - part));
  size_t host_len = colon != nullptr ? (size_t)(colon - part) : part_len;
  memcpy(host, part, host_len);
  host[host_len] = '\0';
  return 0;
}

// The same cut for the key, without positions and without looking for userinfo: the host ends at
// its first ':'.
int CUrlComponents::split_turl(char *text, char *host, char *path) {
  char *mark = strstr(text, "//");
  if (mark == nullptr) return -1;
  char *part = mark + 2;
  char *p = part;
  while (*p != '\0' && !is_path_start(*p)) ++p;
  strcpy(path, p);
  size_t part_len = (size_t)(p - part);
  const char *colon = (const char *)memchr(part, ':', part_len);
  size_t host_len = colon != nullptr ? (size_t)(colon - part) : part_len;
  memcpy(host, part, host_len);
  host[host_len] = '\0';
  return 0;
}

// Compares one tail of the URL's host with the whole key host, 0 when they agree. Surplus dots in
// the URL are tolerated, surplus dots in the key are not: "a..com" and "a.com." both match
// "a.com".
int CUrlComponents::hostcmp(char *host_suffix, char *matched_host) {
  const char *s = host_suffix;
  const char *m = matched_host;
  if (s[0] == '\0') return -1;
  size_t pos = 0;
  size_t i = 0;
  if (s[0] == '.') {
    if (m[0] != '.') return -1;
    if (s[1] == '\0') return 0;
    if (s[1] == '.') {
      pos = m[1] == '.' ? 2 : 1;
    } else {
      if (s[1] != m[1]) return -1;
      pos = 2;
    }
    i = 2;
  }
  for (;; ++i) {
    char c = s[i];
    if (c == '.') {
      if (m[pos] == '.') ++pos;  // otherwise the suffix's '.' is passed over
      continue;
    }
    if (c != m[pos]) return -1;
    if (c == '\0') return 0;  // both terminators met
    ++pos;
  }
}

// Matches a single key character at url_path and adds to *consumed the URL characters it covers,
// which can be several. A mismatch returns -1 but still counts one character.
int CUrlComponents::pathcmp(char *url_path, char *matched_path_char, int *consumed) {
  const char *u = url_path;
  char k = *matched_path_char;
  if (k == '-' || k == '_' || k == '~') {
    if (u[0] == '-' || u[0] == '_' || u[0] == '~') {
      *consumed += 1;
      return 0;
    }
    // The hex digits are compared in lower case only, which relies on copy_lower having run over
    // the URL.
    if (u[0] == '%' && ((u[1] == '2' && u[2] == 'd') || (u[1] == '5' && u[2] == 'f') || (u[1] == '7' && u[2] == 'e'))) {
      *consumed += 3;
      return 0;
    }
    *consumed += 1;
    return -1;
  }
  *consumed += 1;
  if (k == '/') {
    if (u[0] != '/') return -1;
    const char *p = u + 1;
    // One '/' of the key takes the whole run that normalises to it: "/.//x" counts 4 and leaves
    // "x".
    for (;;) {
      if (p[0] == '/') {
        *consumed += 1;
        p += 1;
      } else if (p[0] == '.' && p[1] == '/') {
        *consumed += 2;
        p += 2;
      } else {
        break;
      }
    }
    return 0;
  }
  return u[0] == k ? 0 : -1;
}

int CUrlComponents::parse_ip4string2(char *text, unsigned char *out) { return parse_ip4string(std::string(text), out); }

// Only the return code matters here; the parsed bytes are dropped.
bool CUrlComponents::is_ipv4format2(char *text) {
  unsigned char out[4];
  return parse_ip4string2(text, out) == 0;
}

// Both outputs are set to -1 first and get real values only on success. The host must match or the
// call fails; a path that stops matching only ends the span.
int CUrlComponents::get_matched_index(const char *url, const char *matched_url, int *index, int *length) {
  if (index != nullptr) *index = -1;
  if (length != nullptr) *length = -1;
  if (url == nullptr || matched_url == nullptr || index == nullptr || length == nullptr) return -1;
  char u[kArea], m[kArea];
  char uhost[kArea], upath[kArea], mhost[kArea], mpath[kArea];
  copy_lower(u, url);
  copy_lower(m, matched_url);
  int host_position = 0, path_position = 0;
  if (split_url(u, uhost, upath, &host_position, &path_position) != 0) return -1;
  if (split_turl(m, mhost, mpath) != 0) return -1;

  int start;
  if (is_ipv4format2(mhost)) {
    start = host_position;
  } else {
    size_t hlen = strlen(uhost);
    size_t off = 0;
    // Tails are tried from the longest down, which also steps over any userinfo still in front of
    // the host.
    for (; off < hlen; ++off)
      if (hostcmp(uhost + off, mhost) == 0) break;
    if (off == hlen) return -1;
    start = host_position + (int)off;
  }

  int len;
  if (path_position == -1) {
    len = (int)strlen(u) - start;
  } else if (mpath[0] == '\0') {
    len = path_position - start + (upath[0] == '/' ? 1 : 0);
  } else {
    int consumed = 0;
    const char *k = mpath;
    if (upath[0] != '/') ++k;
    size_t upath_len = strlen(upath);
    for (; *k != '\0'; ++k) {
      // A mismatch may count one character past the end; never read there.
      if ((size_t)consumed > upath_len) break;
      if (pathcmp(upath + consumed, (char *)k, &consumed) != 0) break;
    }
    len = consumed + path_position - start;
  }
  *index = start;
  *length = len;
  return 0;
}
