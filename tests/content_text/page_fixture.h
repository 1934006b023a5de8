/* The real pages under pages/ and their checked-in word lists. */
#ifndef KVT1_TEST_CONTENT_TEXT_PAGE_FIXTURE_H
#define KVT1_TEST_CONTENT_TEXT_PAGE_FIXTURE_H

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline std::string page_path(const std::string &name) {
  return std::string(KVT1_SOURCE_DIR) + "/tests/content_text/pages/" + name;
}

inline std::string read_page(const std::string &name) {
  std::ifstream in(page_path(name), std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

/* One word a line. With KVT1_WRITE_REFERENCE=1 in the environment the
 * list is written instead of read: that is how the references were made. */
inline std::vector<std::string> reference_words(const std::string &name, const std::vector<std::string> &now) {
  const char *write = std::getenv("KVT1_WRITE_REFERENCE");
  if (write && std::string(write) == "1") {
    std::ofstream out(page_path(name), std::ios::binary | std::ios::trunc);
    for (auto &w : now) out << w << '\n';
    return now;
  }
  std::vector<std::string> words;
  std::ifstream in(page_path(name), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) words.push_back(line);
  return words;
}

#endif
