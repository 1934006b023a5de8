// Our half of the side-by-side with another URL filter (bench/peer_squidguard.sh):
// the listed domains and the URLs come from files that the script writes
// from one seed, KVT1_PEER_DIR/domains and KVT1_PEER_URLS or
// KVT1_PEER_DIR/urls. One iteration is one pass over every URL; the
// counter hits is the number of URLs that got a category, for the script
// to hold against the other side's count. Without KVT1_PEER_DIR the
// benchmarks are skipped.
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/url_components.h"
#include "database/cs_match.h"
#include "database/url_match_result.h"
#include "support/url_image_fixture.h"

namespace {

struct Peer {
  std::unique_ptr<CCsMatch> matcher;
  std::vector<std::string> urls;
  std::vector<std::string> matching;  // parsed beforehand, for the match alone
  std::string error;
};

std::vector<std::string> read_lines(const std::string &path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

Peer *load() {
  Peer *p = new Peer();
  const char *dir = getenv("KVT1_PEER_DIR");
  if (dir == nullptr) {
    p->error = "KVT1_PEER_DIR is not set (bench/peer_squidguard.sh sets it)";
    return p;
  }
  const std::vector<std::string> domains = read_lines(std::string(dir) + "/domains");
  p->urls = read_lines(std::string(dir) + "/urls");
  if (domains.empty() || p->urls.empty()) {
    p->error = "no domains or no URLs in KVT1_PEER_DIR";
    return p;
  }
  urldb::UrlDbWriter w;
  for (const std::string &d : domains) w.add_domain(d, 2);
  std::string image;
  const int rc = urldb::build_image(w, "bench_url_peer", &image);
  int attach = -1;
  // A domain list knows no scheme or port: the records answer for any.
  urldb::MatcherOptions o;
  o.ignore_protocol_port = true;
  if (rc == 0) p->matcher = urldb::attach_matcher(image, o, &attach);
  if (rc != 0 || attach != 0 || !p->matcher) {
    p->error = "image build or attach failed";
    return p;
  }
  CUrlComponents u;
  for (const std::string &s : p->urls) {
    u.set(s, true, false, false, true);
    p->matching.push_back(u.matching_url());
  }
  return p;
}

Peer &peer() {
  static Peer *p = load();
  return *p;
}

// What a filter does per request: parse the URL text, then match it.
void BM_PeerParseAndMatch3(benchmark::State &state) {
  Peer &p = peer();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  CUrlComponents u;
  url_match3_r_ r;
  int64_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const std::string &s : p.urls) {
      if (u.set(s, true, false, false, true) != 0) continue;
      r.count = 0;
      hits += p.matcher->url_match3(u.matching_url().c_str(), 0, &r, u) > 0;
    }
  }
  state.counters["hits"] = (double)hits;
  state.SetItemsProcessed(state.iterations() * (int64_t)p.urls.size());
}
BENCHMARK(BM_PeerParseAndMatch3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The match alone, on URLs parsed beforehand.
void BM_PeerMatch3(benchmark::State &state) {
  Peer &p = peer();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  CUrlComponents any;
  any.set("http://any.example/", true, false, false, true);
  url_match3_r_ r;
  int64_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const std::string &s : p.matching) {
      r.count = 0;
      hits += p.matcher->url_match3(s.c_str(), 0, &r, any) > 0;
    }
  }
  state.counters["hits"] = (double)hits;
  state.SetItemsProcessed(state.iterations() * (int64_t)p.matching.size());
}
BENCHMARK(BM_PeerMatch3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
