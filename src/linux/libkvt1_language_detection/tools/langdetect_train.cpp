// Writes the language profile blob from training paragraphs.
//
// Input: lines "<language code>\t<paragraph>" ('#' lines are comments).
// Each paragraph goes through the detector's own text preparation; every
// n-gram its walk offers is counted per language. A key's probability in a
// language is its count divided by the count of all keys of the same length
// in that language, so per language and key length they sum to 1. Keys seen
// in one language only once are dropped (with the short training texts they
// are mostly noise), and probabilities are kept per language with their
// language index, rising. Records are written in key order.
//
// Usage: kvt1_langdetect_train TRAIN.tsv OUT.bin
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "code_sequence.h"
#include "ngram_storage.h"

namespace {

constexpr unsigned kMinCount = 2;

using Key = std::vector<uint32_t>;

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " TRAIN.tsv OUT.bin\n";
    return 2;
  }
  const langdetect::NgramStorage &storage = langdetect::NgramStorage::instance();
  const size_t langs = storage.langsize();
  std::map<Key, std::vector<unsigned>> counts;
  std::vector<std::vector<double>> totals(langs, std::vector<double>(4, 0.0));
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string line;
  size_t lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    const size_t lang = tab == std::string::npos ? langs : storage.langindex(line.substr(0, tab));
    if (lang >= langs) {
      std::cerr << argv[1] << ":" << lineno << ": unknown language\n";
      return 1;
    }
    const std::string text = line.substr(tab + 1);
    const langdetect::CodeSequence seq(text.data(), text.size());
    seq.each_ngram([&](const uint32_t *codes, size_t n) {
      std::vector<unsigned> &c = counts[Key(codes, codes + n)];
      if (c.empty()) c.assign(langs, 0);
      ++c[lang];
    });
  }
  // Totals over the kept keys, so each language's lengths sum to 1.
  for (const auto &kv : counts) {
    for (size_t l = 0; l < langs; ++l) {
      if (kv.second[l] >= kMinCount) totals[l][kv.first.size()] += kv.second[l];
    }
  }
  std::string blob;
  size_t records = 0;
  for (const auto &kv : counts) {
    std::string entries;
    unsigned count = 0;
    for (size_t l = 0; l < langs; ++l) {
      if (kv.second[l] < kMinCount) continue;
      const double p = kv.second[l] / totals[l][kv.first.size()];
      entries.push_back(static_cast<char>(l));
      entries.append(reinterpret_cast<const char *>(&p), sizeof p);
      ++count;
    }
    if (count == 0) continue;
    blob.push_back(static_cast<char>(4 * kv.first.size()));
    for (uint32_t c : kv.first) {
      for (int b = 0; b < 4; ++b) blob.push_back(static_cast<char>((c >> (8 * b)) & 0xFF));
    }
    blob.push_back(static_cast<char>(count));
    blob += entries;
    ++records;
  }
  const std::string tmp = std::string(argv[2]) + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
    if (!out.flush()) {
      std::cerr << "cannot write " << tmp << "\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) {
    std::perror("rename");
    return 1;
  }
  std::cerr << records << " records, " << blob.size() << " bytes\n";
  return 0;
}
