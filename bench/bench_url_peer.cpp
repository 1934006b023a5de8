// Our half of the side-by-side with another URL filter (bench/peer_squidguard.sh):
// the listed domains and the URLs come from files that the script writes
// from one seed, KVT1_PEER_DIR/domains and KVT1_PEER_DIR/urls. One
// iteration is one pass over every URL.
//
// The check-3 front-end rows are what a filter does per request: the URL
// text parsed, checked by the engine (begun from meta.json as the daemon
// begins it), and one answer line written to a file of KVT1_PEER_DIR
// (frontend.out, frontend_many.out: "OK" and the category for a URL with
// an item, "ERR" for one without), the same kind of sink as the other
// side's; the script counts the hits from those files afterwards. The other rows take the front-end apart: parse +
// url_match3, and url_match3 alone on URLs parsed beforehand; their
// counter hits is the number of URLs that got a category. Without
// KVT1_PEER_DIR the benchmarks are skipped.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_engine.h"
#include "common/url_components.h"
#include "database/cs_match.h"
#include "database/url_match_result.h"
#include "engines/cts_engine_check.h"
#include "support/url_image_fixture.h"

namespace {

struct Peer {
  std::unique_ptr<CCsMatch> matcher;
  handle_t_ *handle = nullptr;
  std::vector<std::string> urls;
  std::vector<std::string> matching;  // parsed beforehand, for the match alone
  std::string dir;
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
  p->dir = dir;
  if (domains.empty() || p->urls.empty()) {
    p->error = "no domains or no URLs in KVT1_PEER_DIR";
    return p;
  }
  urldb::UrlDbWriter w;
  w.version = "2024010101";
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
  p->handle = kvt1bench::begin_url_engine("bench_url_peer.map", "", [](handle_t_ *h) {
    snprintf(h->IGNORE_PROTOCOL_PORT_MATCHING, sizeof h->IGNORE_PROTOCOL_PORT_MATCHING, "1");
  });
  if (p->handle == nullptr) {
    p->error = "engine begin failed";
    return p;
  }
  // One untimed pass through both mappings of the image, so that no row
  // pays for the first touch of its pages.
  CUrlComponents u;
  url_match3_r_ r;
  for (const std::string &s : p->urls) {
    u.set(s, true, false, false, true);
    p->matching.push_back(u.matching_url());
    r.count = 0;
    p->matcher->url_match3(u.matching_url().c_str(), 0, &r, u);
    check3_result items;
    fc_engine_check_url3(p->handle, u.matching_url().c_str(), 0, &items, u, 3);
  }
  return p;
}

Peer &peer() {
  static Peer *p = load();
  return *p;
}

// The answer line of one check; the deepest item names the category.
// Written without printf, as a filter would, to a buffered file.
void answer(FILE *out, int code, const check3_result &r) {
  if (code != 0 || r.items.empty()) {
    fwrite_unlocked("ERR\n", 1, 4, out);
    return;
  }
  char line[24] = "OK ";
  char *end = line + sizeof line;
  char *d = end;
  *--d = '\n';
  const int category = r.items.rbegin()->category;
  unsigned v = category < 0 ? 0u - (unsigned)category : (unsigned)category;
  do *--d = (char)('0' + v % 10);
  while ((v /= 10) != 0);
  if (category < 0) *--d = '-';
  memmove(line + 3, d, (size_t)(end - d));
  fwrite_unlocked(line, 1, 3 + (size_t)(end - d), out);
}

// One URL at a time: parse, fc_engine_check_url3, answer.
void BM_PeerCheck3FrontEnd(benchmark::State &state) {
  Peer &p = peer();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  CUrlComponents u;
  for (auto _ : state) {
    FILE *out = fopen((p.dir + "/frontend.out").c_str(), "w");
    if (out == nullptr) {
      state.SkipWithError("answer file not writable");
      return;
    }
    for (const std::string &s : p.urls) {
      check3_result r;
      int code = KVT1_ERR_INVALIDURL;
      if (u.set(s, true, false, false, true) == 0)
        code = fc_engine_check_url3(p.handle, u.matching_url().c_str(), 0, &r, u, 3);
      answer(out, code, r);
    }
    fclose(out);
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)p.urls.size());
}
BENCHMARK(BM_PeerCheck3FrontEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same kBatch URLs at a time, as a worker with several queued
// requests runs them: each parsed, then fc_engine_check_url3_many.
void BM_PeerCheck3FrontEndMany(benchmark::State &state) {
  Peer &p = peer();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  constexpr size_t kBatch = 16;
  CUrlComponents urls[kBatch];
  fc_engine_check3_request batch[kBatch];
  for (auto _ : state) {
    FILE *out = fopen((p.dir + "/frontend_many.out").c_str(), "w");
    if (out == nullptr) {
      state.SkipWithError("answer file not writable");
      return;
    }
    for (size_t g = 0; g < p.urls.size(); g += kBatch) {
      const size_t n = p.urls.size() - g < kBatch ? p.urls.size() - g : kBatch;
      check3_result results[kBatch];
      int parsed[kBatch];
      size_t asked = 0;
      for (size_t i = 0; i < n; i++) {
        parsed[i] = urls[asked].set(p.urls[g + i], true, false, false, true);
        if (parsed[i] == 0) {
          batch[asked] = {&urls[asked], 0, &results[asked], 0};
          asked++;
        }
      }
      fc_engine_check_url3_many(p.handle, batch, asked, 3);
      for (size_t i = 0, k = 0; i < n; i++) {
        if (parsed[i] != 0) {
          fwrite_unlocked("ERR\n", 1, 4, out);
          continue;
        }
        answer(out, batch[k].code, results[k]);
        k++;
      }
    }
    fclose(out);
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)p.urls.size());
}
BENCHMARK(BM_PeerCheck3FrontEndMany)->Unit(benchmark::kMillisecond)->UseRealTime();

// Parse and match, one URL at a time, without the front-end.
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
