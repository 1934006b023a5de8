// Writes the language profile blob from training text.
//
// Input: lines "<language code>\t<paragraph>" ('#' lines are comments), the
// lines of one language together. Each paragraph goes through the
// detector's own text preparation; every n-gram its walk offers is counted
// for the paragraph's language.
//
// What is kept, per language and n-gram length n (1 to 3): the n-grams seen
// at least kMinCount times, and of those at most kKeep[n] of the most
// frequent (ties by key order). A key's probability in a language is its
// count divided by the count of all kept keys of the same length in that
// language, so per language and length they sum to 1. Records are written in
// key order, with the languages that kept the key, by rising index.
//
// Usage: kvt1_langdetect_train TRAIN.tsv OUT.bin
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "code_sequence.h"
#include "ngram_storage.h"

namespace {

constexpr unsigned kMinCount = 2;
// Per language: alphabets have fewer n-grams than this seen twice, so they
// keep all of them but their rarest 3-grams; Chinese and Japanese keep
// their thousands of ideographs and the most frequent of their pairs and
// triples. About 170,000 records in all.
constexpr size_t kKeep[4] = {0, 5000, 4500, 7000};

using Key = std::array<uint32_t, 3>;  // unused code points 0
struct KeyHash {
  size_t operator()(const Key &k) const {
    uint64_t h = (static_cast<uint64_t>(k[0]) << 32 | k[1]) * 0x9E3779B97F4A7C15ull;
    h ^= k[2] * 0xFF51AFD7ED558CCDull;
    return static_cast<size_t>(h ^ (h >> 31));
  }
};

size_t length_of(const Key &k) { return k[2] ? 3 : k[1] ? 2 : 1; }

// Keys are never 0 in a used position: the walk offers no NUL (it becomes a
// space), so a zero marks the end of a shorter key.
Key key_of(const uint32_t *codes, size_t n) { return Key{codes[0], n > 1 ? codes[1] : 0, n > 2 ? codes[2] : 0}; }

struct Kept {
  // key -> (language, count), languages rising
  std::map<Key, std::vector<std::pair<uint8_t, uint64_t>>> keys;
  std::vector<std::array<uint64_t, 4>> totals;  // per language and length
  std::vector<std::array<size_t, 4>> seen;      // distinct keys per language and length
};

void keep_language(size_t lang, std::unordered_map<Key, uint64_t, KeyHash> &counts, Kept &kept) {
  std::array<std::vector<std::pair<uint64_t, Key>>, 4> by_length;
  for (const auto &kv : counts) {
    if (kv.second >= kMinCount) by_length[length_of(kv.first)].emplace_back(kv.second, kv.first);
  }
  for (size_t n = 1; n <= 3; ++n) {
    auto &v = by_length[n];
    kept.seen[lang][n] = v.size();
    std::sort(v.begin(), v.end(), [](const auto &a, const auto &b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    if (v.size() > kKeep[n]) v.resize(kKeep[n]);
    for (const auto &e : v) {
      kept.keys[e.second].emplace_back(static_cast<uint8_t>(lang), e.first);
      kept.totals[lang][n] += e.first;
    }
  }
  counts.clear();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " TRAIN.tsv OUT.bin\n";
    return 2;
  }
  const langdetect::NgramStorage &storage = langdetect::NgramStorage::instance();
  const size_t langs = storage.langsize();
  Kept kept;
  kept.totals.assign(langs, {0, 0, 0, 0});
  kept.seen.assign(langs, {0, 0, 0, 0});
  std::vector<bool> done(langs, false);
  std::unordered_map<Key, uint64_t, KeyHash> counts;
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string line;
  size_t lineno = 0, current = langs;
  while (std::getline(in, line)) {
    ++lineno;
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    const size_t lang = tab == std::string::npos ? langs : storage.langindex(line.substr(0, tab));
    if (lang >= langs) {
      std::cerr << argv[1] << ":" << lineno << ": unknown language\n";
      return 1;
    }
    if (lang != current) {
      if (current < langs) keep_language(current, counts, kept);
      if (done[lang]) {
        std::cerr << argv[1] << ":" << lineno << ": lines of " << storage.lang_fromindex(lang) << " not together\n";
        return 1;
      }
      done[lang] = true;
      current = lang;
    }
    const langdetect::CodeSequence seq(line.data() + tab + 1, line.size() - tab - 1);
    seq.each_ngram([&](const uint32_t *codes, size_t n) { ++counts[key_of(codes, n)]; });
  }
  if (current < langs) keep_language(current, counts, kept);
  for (size_t l = 0; l < langs; ++l) {
    if (!done[l]) std::cerr << "warning: no text for " << storage.lang_fromindex(l) << "\n";
  }

  std::string blob;
  size_t records[4] = {0, 0, 0, 0};
  for (const auto &kv : kept.keys) {
    const size_t n = length_of(kv.first);
    blob.push_back(static_cast<char>(4 * n));
    for (size_t i = 0; i < n; ++i) {
      for (int b = 0; b < 4; ++b) blob.push_back(static_cast<char>((kv.first[i] >> (8 * b)) & 0xFF));
    }
    blob.push_back(static_cast<char>(kv.second.size()));
    for (const auto &e : kv.second) {
      const double p = static_cast<double>(e.second) / static_cast<double>(kept.totals[e.first][n]);
      blob.push_back(static_cast<char>(e.first));
      blob.append(reinterpret_cast<const char *>(&p), sizeof p);
    }
    ++records[n];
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
  // The profile's shape, for the source table.
  std::printf("records %zu (1-grams %zu, 2-grams %zu, 3-grams %zu), %zu bytes\n", records[1] + records[2] + records[3],
              records[1], records[2], records[3], blob.size());
  std::printf("language  kept 1/2/3-grams (of those seen %u times or more)\n", kMinCount);
  for (size_t l = 0; l < langs; ++l) {
    std::printf("%-6s", storage.lang_fromindex(l).c_str());
    for (size_t n = 1; n <= 3; ++n) {
      std::printf(" %zu/%zu", std::min(kept.seen[l][n], kKeep[n]), kept.seen[l][n]);
    }
    std::printf("\n");
  }
  return 0;
}
