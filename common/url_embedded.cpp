// URLs embedded in a URL: carrier query parameters, search-engine cache-page
// queries and addresses written into the path.
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "common/url_components.h"
#include "common/url_helpers.h"

namespace {

// Parameters whose value carries a URL; compared exactly.
const char *const kCarrierNames[] = {
    "u",      "url",    "URL",     "r",         "y",
    "du",     "g_url",  "wb_url",  "wl_url",    "fdm_u",
    "_ucb_u", "srcUrl", "origUrl", "translate", "web_translate_url",
};

bool is_carrier_name(const char *name, size_t n) {
  for (const char *c : kCarrierNames)
    if (strlen(c) == n && memcmp(c, name, n) == 0) return true;
  return false;
}

bool is_carrier(const std::string &name) { return is_carrier_name(name.data(), name.size()); }

// UrlDecode of a text into a string; the result ends at the first decoded
// NUL. Small texts are decoded on the stack.
std::string decode(const std::string &text) { return UrlDecodeString(text); }

}  // namespace

void CUrlComponents::add_embedded(const std::string &text) {
  CUrlComponents *found = new CUrlComponents();
  found->m_embedded_depth = m_embedded_depth + 1;
  bool search = found->m_embedded_depth < kMaxEmbeddedDepth;
  if (found->set(text, true, search, false, true) == 0) {
    m_embedded_urls.push_back(found);
  } else {
    delete found;
  }
}

std::string CUrlComponents::make_url(std::string text) {
  if (text.compare(0, 7, "http://") == 0 || text.compare(0, 8, "https://") == 0 || text.compare(0, 6, "ftp://") == 0)
    return text;
  if (text.find(':') == 12) text.erase(0, 13);
  return "http://" + text;
}

int CUrlComponents::check_embedded_google_cache(std::string &value) {
  if (value.compare(0, 5, "cache") != 0) return 0;
  if (value.find(':') != 5) {
    value = UrlDecodeString(value);
    if (value.find(':') != 5) return 0;
  }
  size_t colon = value.find(':', 6);
  size_t from = colon == std::string::npos ? 6 : colon + 1;
  size_t end = value.find_first_of("+ ", from);
  if (end == std::string::npos) end = value.size();
  std::string address = value.substr(6, end - 6);
  add_embedded(make_url(address));
  return 0;
}

int CUrlComponents::check_embedded_param() {
  size_t q = query().find('?');
  if (q == std::string::npos) return 0;
  std::map<std::string, std::vector<std::string>> params;
  const std::string &s = query();
  size_t pos = q + 1;
  const size_t n = s.size();
  while (pos <= n) {
    size_t amp = s.find('&', pos);
    size_t piece_end = amp == std::string::npos ? n : amp;
    size_t eq = s.find('=', pos);
    if (eq == std::string::npos || eq >= piece_end) break;  // ends the reading
    // Only carrier names and cache-page values can yield a URL; the others
    // are not kept, which leaves the order of the finds as it is.
    bool carrier = is_carrier_name(s.data() + pos, eq - pos);
    if (carrier || s.compare(eq + 1, 5, "cache") == 0)
      params[s.substr(pos, eq - pos)].push_back(s.substr(eq + 1, piece_end - eq - 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  for (auto &entry : params) {
    if (is_carrier(entry.first)) {
      for (const std::string &value : entry.second) add_embedded(decode(value));
    }
    for (std::string &value : entry.second) check_embedded_google_cache(value);
  }
  return 0;
}

int CUrlComponents::check_embedded_path() {
  // Without a '%' decoding only turns '+' into ' ', which no scheme mark
  // holds: most paths are passed over without decoding them.
  if (path().find('%') == std::string::npos && path().find("http://") == std::string::npos &&
      path().find("https://") == std::string::npos)
    return 0;
  std::string decoded = decode(path());
  size_t plain = decoded.find("http://");
  size_t secure = decoded.find("https://");
  if (plain == std::string::npos && secure == std::string::npos) return 0;
  size_t start = plain < secure ? plain : secure;
  add_embedded(decoded.substr(start));
  return 0;
}

int CUrlComponents::check_embedded() {
  check_embedded_param();
  check_embedded_path();
  return 0;
}
