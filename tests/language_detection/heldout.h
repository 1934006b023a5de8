// Held-out text per language (paragraphs of documents kept out of the
// profile's training), cut into texts of a given number of characters;
// shared by the accuracy test, the benchmark and the peer comparison.
#ifndef KVT1_TESTS_LANGDETECT_HELDOUT_H
#define KVT1_TESTS_LANGDETECT_HELDOUT_H

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace langdetect_heldout {

inline std::string default_path() {
  return std::string(KVT1_SOURCE_DIR) + "/tests/language_detection/data/heldout.tsv";
}

// language code -> its held-out paragraphs joined by single spaces, in the
// order of the file (the language list's order).
inline std::vector<std::pair<std::string, std::string>> load(const std::string &path) {
  std::vector<std::pair<std::string, std::string>> out;
  std::map<std::string, size_t> at;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string code = line.substr(0, tab);
    auto it = at.find(code);
    if (it == at.end()) {
      it = at.emplace(code, out.size()).first;
      out.emplace_back(code, std::string());
    }
    std::string &text = out[it->second].second;
    if (!text.empty()) text += ' ';
    text += line.substr(tab + 1);
  }
  return out;
}

// Consecutive cuts of `chars` UTF-8 characters; a text shorter than that
// gives itself as its one cut.
inline std::vector<std::string> cuts(const std::string &text, size_t chars) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  std::vector<std::string> out;
  for (size_t c = 0; c + chars <= starts.size(); c += chars) {
    const size_t end = c + chars < starts.size() ? starts[c + chars] : text.size();
    out.push_back(text.substr(starts[c], end - starts[c]));
  }
  if (out.empty() && !text.empty()) out.push_back(text);
  return out;
}

}  // namespace langdetect_heldout

#endif
