// Fuzzes the URL text helpers on their own, embedded NUL bytes included,
// and checks what callers rely on: every part cut out of a URL is a piece
// of it at its place, the escapes undo each other, and a too-small buffer
// gives -1 and an empty text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/tools.h"
#include "common/url_helpers.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

bool ends_with(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void parts(const std::string &url) {
  const std::string scheme = get_scheme_from_url(url);
  const size_t colon = url.find(':');
  check(colon == std::string::npos ? scheme.empty() : scheme == url.substr(0, colon));

  const bool has_authority = colon != std::string::npos && url.compare(colon + 1, 2, "//") == 0;
  const std::string host = get_host_from_url(url);
  const std::string port = get_port_from_url(url);
  const std::string path = get_path_from_url(url);
  if (!has_authority) {
    check(host.empty() && port.empty() && path == "/");
  } else {
    const std::string authority_on = url.substr(colon + 3);
    check(contains(authority_on, host));
    if (!port.empty()) check(contains(authority_on, host + ":" + port));
    check(host.find_first_of("/?#") == std::string::npos);
    check(port.find_first_of("/?#") == std::string::npos);
    // The path is the tail of the URL, with a '/' put in front of a query
    // or fragment.
    check(!path.empty() && path[0] == '/');
    check(ends_with(url, path) ||
          (ends_with(url, path.substr(1)) && (path.size() == 1 || path[1] == '?' || path[1] == '#')));
  }

  const std::string file = get_file_from_path(path);
  check(file.find_first_of("?#") == std::string::npos);
  check(contains(path, file));
  const std::string param = get_param_from_path(path);
  check(param.empty() || (param[0] == '?' && ends_with(path, param)));
  const std::string ext = get_extention_from_file(file);
  check(ext.empty() || (ext[0] == '.' && ends_with(file, ext) && ext.find('.', 1) == std::string::npos));
}

void escapes(const std::string &text) {
  // The C helpers see the text up to its first NUL.
  const std::string c = text.c_str();

  std::vector<char> dec(c.size() + 1, 'x');
  const int d = UrlDecode(c.c_str(), dec.data());
  check(d >= 0 && d <= (int)c.size() && dec[d] == '\0');
  check(UrlDecodeString(c) == std::string(dec.data()));

  const std::string enc = UrlEncodeString(c);
  check(enc.size() <= 3 * c.size());
  check(enc.find_first_of(" \t\r\n") == std::string::npos);
  check(UrlDecodeString(enc) == c);
  // Exactly the room it needs works; one byte less gives -1, out empty.
  std::vector<char> exact(enc.size() + 1, 'x');
  check(UrlEncode(c.c_str(), exact.data(), (unsigned)exact.size()) == (int)enc.size());
  check(enc == exact.data());
  if (!enc.empty()) {
    std::vector<char> short_buf(enc.size(), 'x');
    check(UrlEncode(c.c_str(), short_buf.data(), (unsigned)short_buf.size()) == -1 && short_buf[0] == '\0');
  }
  char none = 'x';
  check(UrlEncode(c.c_str(), &none, 0) == -1 && none == 'x');

  std::vector<char> pct(3 * c.size() + 1, 'x');
  const int p = url_prcnt_enc(c.c_str(), pct.data());
  check(p >= (int)c.size() && p <= 3 * (int)c.size() && pct[p] == '\0');
  // '+' is encoded, so decoding gives the text back.
  check(UrlDecodeString(pct.data()) == c);
  // The sized encoder gives the same text when it fits, else -1 and "".
  std::vector<char> sized(p + 1, 'x');
  check(tools_url_prcnt_enc(c.c_str(), sized.data(), sized.size()) == p && strcmp(sized.data(), pct.data()) == 0);
  if (p > 0) {
    std::vector<char> small(p, 'x');
    check(tools_url_prcnt_enc(c.c_str(), small.data(), small.size()) == -1 && small[0] == '\0');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  parts(text);
  escapes(text);
  return 0;
}
