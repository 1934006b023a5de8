/* Debian's HTML documentation as real test pages: which installed
 * package holds the pages of which language, where, and by what file name
 * suffix (scripts/packages.txt installs them; none of them trains the
 * language profile). Header-only. */
#ifndef KVT1_TEST_DOC_PAGES_H
#define KVT1_TEST_DOC_PAGES_H

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kvt1test {
namespace doc_pages {

struct page_set_t {
  const char *lang; /* the detector's code */
  const char *package;
  const char *dir;
  const char *suffix;
};

inline const std::vector<page_set_t> &sets() {
  static const std::vector<page_set_t> all = {
      {"zh-cn", "debian-reference-zh-cn", "/usr/share/debian-reference", ".zh-cn.html"},
      {"zh-cn", "debian-faq-zh-cn", "/usr/share/doc/debian/FAQ/zh-cn", ".zh-cn.html"},
      {"zh-cn", "maint-guide-zh-cn", "/usr/share/doc/maint-guide-zh-cn/html", ".zh-cn.html"},
      {"zh-tw", "debian-reference-zh-tw", "/usr/share/debian-reference", ".zh-tw.html"},
      {"zh-tw", "maint-guide-zh-tw", "/usr/share/doc/maint-guide-zh-tw/html", ".zh-tw.html"},
      {"ja", "debian-reference-ja", "/usr/share/debian-reference", ".ja.html"},
      {"ja", "debian-faq-ja", "/usr/share/doc/debian/FAQ/ja", ".ja.html"},
      {"ja", "maint-guide-ja", "/usr/share/doc/maint-guide-ja/html", ".ja.html"},
      {"en", "debian-reference-en", "/usr/share/debian-reference", ".en.html"},
      {"en", "debian-faq", "/usr/share/doc/debian/FAQ", ".en.html"},
      {"en", "maint-guide", "/usr/share/doc/maint-guide/html", ".en.html"},
      {"de", "debian-reference-de", "/usr/share/debian-reference", ".de.html"},
      {"de", "debian-faq-de", "/usr/share/doc/debian/FAQ/de", ".de.html"},
      {"de", "maint-guide-de", "/usr/share/doc/maint-guide-de/html", ".de.html"},
      {"fr", "debian-reference-fr", "/usr/share/debian-reference", ".fr.html"},
      {"fr", "debian-faq-fr", "/usr/share/doc/debian/FAQ/fr", ".fr.html"},
      {"fr", "maint-guide-fr", "/usr/share/doc/maint-guide-fr/html", ".fr.html"},
      {"es", "debian-reference-es", "/usr/share/debian-reference", ".es.html"},
      {"es", "maint-guide-es", "/usr/share/doc/maint-guide-es/html", ".es.html"},
      {"ru", "debian-faq-ru", "/usr/share/doc/debian/FAQ/ru", ".ru.html"},
      {"ru", "maint-guide-ru", "/usr/share/doc/maint-guide-ru/html", ".ru.html"},
  };
  return all;
}

/* The set's page paths, sorted; empty when its package is not installed. */
inline std::vector<std::string> pages_of(const page_set_t &set) {
  std::vector<std::string> out;
  const std::string suffix = set.suffix;
  for (const std::string &name : files::list_dir(set.dir)) {
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(std::string(set.dir) + "/" + name);
    }
  }
  return out;
}

}  // namespace doc_pages
}  // namespace kvt1test

#endif
