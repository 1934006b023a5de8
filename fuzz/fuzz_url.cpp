// Fuzzes the URL model: set() with every flag combination, the C-linkage
// normaliser, the matched span and the text helpers, and checks the
// invariants that callers rely on.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/url_components.h"
#include "common/url_helpers.h"
#include "common/url_normalize.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void exercise(CUrlComponents &u) {
  check(u.host().size() <= u.get().size());
  std::string form = u.scheme() + "://" + u.matching_domain();
  if (!u.port().empty()) form += ":" + u.port();
  check(form + u.matching_path() == u.matching_url());
  check(u.matching_path().compare(0, u.matching_file().size(), u.matching_file()) == 0);
  int levels = u.matching_domain_tree_count();
  check(levels >= 1 && levels <= CUrlComponents::kMaxDomainLevels);
  for (int k = 0; k < levels; ++k) (void)u.matching_domain_tree(k).size();
  check(u.matching_domain_tree(-1).empty());
  std::vector<CUrlComponents *> list;
  u.get_embedded_url(list);
  check(!list.empty() && list[0] == &u);
  for (size_t k = 1; k < list.size(); ++k) check(!list[k]->matching_url().empty());
  int index = 0, length = 0;
  if (CUrlComponents::get_matched_index(u.get_original_url().c_str(), u.matching_url().c_str(), &index, &length) != 0)
    check(index == -1 && length == -1);
  (void)u.default_port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  unsigned flags = data[0];
  std::string text((const char *)data + 1, size - 1);

  CUrlComponents u;
  bool normalize = flags & 1, extract = flags & 2, lowercase = flags & 4;
  if (u.set(text, normalize, extract, false, lowercase) == 0) {
    check(u.get_original_url() == text);
    exercise(u);
    if (normalize) {
      // The normalised text is its own normal form.
      CUrlComponents again;
      check(again.set(u.get(), true, false, false, lowercase) == 0);
      check(again.get() == u.get());
      check(again.matching_url() == u.matching_url());
    }
    // Setting the same object again leaves no trace of the first text.
    if (u.set(text, true, true, false, true) == 0) exercise(u);
  }

  // The C-linkage normaliser, in place, with exactly the room it asks for.
  std::string c = text.substr(0, strnlen(text.c_str(), text.size()));
  std::vector<char> buf(c.size() + 2, '\0');
  memcpy(buf.data(), c.data(), c.size());
  int a = 0, w = 0;
  if (url_normalization(buf.data(), &a, &w) == 0) check(strlen(buf.data()) <= c.size() + 1);

  // Helpers over the same bytes.
  std::vector<char> dec(c.size() + 1);
  check(UrlDecode(c.c_str(), dec.data()) <= (int)c.size());
  std::string enc = UrlEncodeString(c);
  check(UrlDecodeString(enc) == c);
  char small[16];
  int r = UrlEncode(c.c_str(), small, sizeof small);
  check(r == -1 || (r >= 0 && r < (int)sizeof small));
  std::vector<char> pct(3 * c.size() + 1);
  check(url_prcnt_enc(c.c_str(), pct.data()) <= (int)(3 * c.size()));
  (void)get_host_from_url(text);
  (void)get_port_from_url(text);
  (void)get_path_from_url(text);
  (void)get_file_from_path(text);
  return 0;
}
