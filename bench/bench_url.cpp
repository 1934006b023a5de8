// URL model throughput over a fixed-seed mix of web URLs: set with
// normalisation, matching forms, embedded URLs and the matched span.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "common/url_components.h"

namespace {

std::vector<std::string> make_mix(size_t count, bool with_embedded) {
  std::mt19937 rng(12345);
  const char *tlds[] = {"com", "net", "org", "co.jp", "example", "de", "io"};
  const char *words[] = {"news", "shop",   "mail",  "img", "static", "cdn",   "www",    "api",
                         "blog", "search", "video", "a",   "b2",     "login", "support"};
  const char *files[] = {"index.html", "a.php", "view", "img.png", "main.js", "", "article-1234"};
  auto word = [&]() { return std::string(words[rng() % 15]); };
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string scheme = rng() % 4 == 0 ? "https" : "http";
    std::string host;
    unsigned kind = rng() % 20;
    if (kind == 0) {
      host = std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." +
             std::to_string(rng() % 256);
    } else if (kind == 1) {
      char b[64];
      snprintf(b, sizeof b, "[2001:db8:%x::%x]", (unsigned)(rng() % 65536), (unsigned)(rng() % 65536));
      host = b;
    } else {
      int labels = 1 + (int)(rng() % 3);
      for (int k = 0; k < labels; ++k) host += word() + ".";
      host += tlds[rng() % 7];
      if (rng() % 8 == 0) host[0] = (char)toupper((unsigned char)host[0]);
    }
    std::string url = scheme + "://" + host;
    if (rng() % 16 == 0) url += ":" + std::to_string(8000 + rng() % 100);
    int depth = (int)(rng() % 6);
    if (rng() % 10 == 0) depth += 10;  // long paths
    for (int k = 0; k < depth; ++k) url += "/" + word();
    url += "/";
    url += files[rng() % 7];
    if (rng() % 3 == 0) {
      url += "?id=" + std::to_string(rng() % 100000) + "&q=" + word();
      if (rng() % 4 == 0) url += "&utm_source=" + word() + "&utm_medium=" + word();
    }
    if (with_embedded && rng() % 5 == 0)
      url += (url.find('?') == std::string::npos ? "?" : "&") + std::string("url=http%3A%2F%2F") + word() +
             ".example%2F" + word();
    if (rng() % 20 == 0) url += "#" + word();
    out.push_back(url);
  }
  return out;
}

const std::vector<std::string> &mix() {
  static const std::vector<std::string> m = make_mix(4096, false);
  return m;
}
const std::vector<std::string> &mix_embedded() {
  static const std::vector<std::string> m = make_mix(4096, true);
  return m;
}

// Calibration: copying each URL once and lowering it byte by byte, the
// least any parse must do. Figures of the others read best against it on a
// shared or throttled machine.
void BM_BaselineCopyLower(benchmark::State &state) {
  const auto &urls = mix();
  std::string s;
  size_t i = 0;
  for (auto _ : state) {
    s = urls[i];
    for (char &c : s) c = (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c;
    benchmark::DoNotOptimize(s.data());
    if (++i == urls.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineCopyLower);

// One object set again and again, as a worker thread reusing its own.
void BM_SetNormalize(benchmark::State &state) {
  const auto &urls = mix();
  CUrlComponents u;
  size_t i = 0;
  for (auto _ : state) {
    int r = u.set(urls[i], true, false, false, true);
    benchmark::DoNotOptimize(r);
    if (++i == urls.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetNormalize);

// A fresh object per request, as the request handlers do.
void BM_SetNormalizeFresh(benchmark::State &state) {
  const auto &urls = mix();
  size_t i = 0;
  for (auto _ : state) {
    CUrlComponents u;
    int r = u.set(urls[i], true, false, false, true);
    benchmark::DoNotOptimize(r);
    if (++i == urls.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetNormalizeFresh);

// Set with embedded-URL extraction, then read the matching forms the
// matchers read and build the domain tree.
void BM_SetEmbeddedAndMatchingForms(benchmark::State &state) {
  const auto &urls = mix_embedded();
  size_t i = 0;
  size_t sum = 0;
  for (auto _ : state) {
    CUrlComponents u;
    if (u.set(urls[i], true, true, false, true) == 0) {
      std::vector<CUrlComponents *> list;
      u.get_embedded_url(list);
      for (CUrlComponents *e : list) {
        sum += e->matching_url().size() + e->matching_domain().size() + e->matching_path().size();
        sum += (size_t)e->matching_domain_tree_count();
      }
    }
    if (++i == urls.size()) i = 0;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetEmbeddedAndMatchingForms);

void BM_MatchedIndex(benchmark::State &state) {
  const auto &urls = mix();
  std::vector<std::string> keys;
  for (const std::string &s : urls) {
    CUrlComponents u;
    u.set(s, true, false, false, true);
    keys.push_back(u.matching_url());
  }
  size_t i = 0;
  for (auto _ : state) {
    int index, length;
    int r = CUrlComponents::get_matched_index(urls[i].c_str(), keys[i].c_str(), &index, &length);
    benchmark::DoNotOptimize(r);
    if (++i == urls.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchedIndex);

}  // namespace
