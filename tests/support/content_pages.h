/* The checked-in pages under tests/content_text/pages as the content
 * tests and benchmarks read them: raw, in another encoding, or without
 * their declared charset. Header-only. */
#ifndef KVT1_TEST_CONTENT_PAGES_H
#define KVT1_TEST_CONTENT_PAGES_H

#include <iconv.h>

#include <string>

#include "support/temp_dir.h"

namespace kvt1test {
namespace pages {

inline std::string dir() { return std::string(KVT1_SOURCE_DIR) + "/tests/content_text/pages/"; }

/* The bytes of a page by its file name ("apa.ja.html"); empty where it
 * cannot be read. */
inline std::string read(const std::string &file) { return files::read_file(dir() + file); }

/* A UTF-8 text in another encoding by the C library's iconv; what it
 * cannot hold is dropped. Empty where iconv does not know the encoding. */
inline std::string encode(const std::string &text, const char *to) {
  const std::string target = std::string(to) + "//IGNORE";
  iconv_t cd = iconv_open(target.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "";
  std::string out(text.size() * 2 + 16, '\0');
  char *ip = const_cast<char *>(text.data()), *op = &out[0];
  size_t in_left = text.size(), out_left = out.size();
  iconv(cd, &ip, &in_left, &op, &out_left);
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

/* A page without its "; charset=UTF-8" declaration, so the check has to
 * find the encoding itself. */
inline std::string undeclared(std::string page) {
  const std::string charset = "; charset=UTF-8";
  const size_t at = page.find(charset);
  if (at != std::string::npos) page.erase(at, charset.size());
  return page;
}

}  // namespace pages
}  // namespace kvt1test

#endif
