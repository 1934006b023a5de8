// IP look-ups per second on one core: an image of 1,000,000 rows (half
// single addresses, half ranges) per address family, random addresses
// (about a third single hits, a third range hits, a third random). Beside
// them the memory floor of this machine: one random read that misses
// every cache (and the page table cache), alone and eight at a time, the
// unit a look-up's cost is counted in.
#include <benchmark/benchmark.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "common/url_components.h"
#include "database/cs_match_ipdb.h"
#include "support/ip_db_writer.h"

using namespace testdb;

namespace {

const size_t kRows = 1000000;
const size_t kProbes = 1 << 16;

IpAnswer answer_of(std::mt19937_64 &rng) {
  static const char *countries[] = {"jp", "us", "de", "fr", "gb", "cn", "br", "in"};
  IpAnswer a;
  a.category = (uint16_t)(1 + rng() % 500);
  a.reputation = (uint8_t)(rng() % 5);
  a.age_rating = (uint8_t)(rng() % 4);
  a.volume_index = 1;
  a.country = countries[rng() % 8];
  a.location = "city" + std::to_string(rng() % 2000);
  a.groups[0] = (uint8_t)(rng() % 4);
  return a;
}

struct Image {
  std::string path;
  std::unique_ptr<CCsMatchIPDB> matcher;
  std::vector<std::array<uint8_t, 4>> v4;
  std::vector<std::array<uint16_t, 8>> v6;
  std::vector<std::unique_ptr<CUrlComponents>> urls;
};

void set_up_tables(IpDbWriter &w) {
  VersionSetEntry_ set;
  memset(&set, 0, sizeof set);
  set.version = 2021090101;
  set.ctgm = 2021090100;
  w.version_sets.push_back(set);
  w.add_ctgm(2021090100, {{1, 2, 3}, {4, 5}, {6}});
  w.group_versions.push_back(2021090100);
}

Image &v4_image() {
  static Image img;
  if (img.matcher) return img;
  std::mt19937_64 rng(1);
  IpDbWriter w;
  set_up_tables(w);
  // Ranges back to back with random gaps and sizes over the whole space.
  uint64_t cursor = 1;
  for (size_t i = 0; i < kRows / 2; ++i) {
    uint64_t gap = rng() % 4096, size = 1 + rng() % 4096;
    uint64_t first = cursor + gap, last = first + size - 1;
    if (last > 0xFFFFFFFFull) break;
    RangeTexts t;
    for (uint64_t h = 0; h < std::min<uint64_t>(size, rng() % 3); ++h) t.emplace_back("jp", "osaka");
    w.v4_range.push_back(
        {IpDbWriter::v4_address((uint32_t)first), IpDbWriter::v4_address((uint32_t)last), answer_of(rng), t});
    cursor = last + 1;
  }
  std::set<uint32_t> singles;
  while (singles.size() < kRows / 2) singles.insert((uint32_t)rng());
  for (uint32_t a : singles) w.v4_single.push_back({IpDbWriter::v4_address(a), answer_of(rng)});
  std::string &path = img.path;
  if (build_ip_image(w, "bench_v4.now", &path) != 0) abort();
  img.matcher.reset(new CCsMatchIPDB());
  img.matcher->SetCurrentCatVersionSet("LATEST");
  if (img.matcher->url_dbattach(1, path.c_str(), nullptr) != 0) abort();
  for (size_t i = 0; i < kProbes; ++i) {
    uint32_t a;
    switch (i % 3) {
      case 0: a = IpDbWriter::v4_number(w.v4_single[rng() % w.v4_single.size()].address); break;
      case 1: {
        const auto &r = w.v4_range[rng() % w.v4_range.size()];
        uint32_t f = IpDbWriter::v4_number(r.first), l = IpDbWriter::v4_number(r.last);
        a = f + (uint32_t)(rng() % ((uint64_t)l - f + 1));
        break;
      }
      default: a = (uint32_t)rng(); break;
    }
    img.v4.push_back(IpDbWriter::v4_address(a));
  }
  for (size_t i = 0; i < 4096; ++i) {
    const auto &b = img.v4[i];
    char text[48];
    snprintf(text, sizeof text, "http://%u.%u.%u.%u/", b[0], b[1], b[2], b[3]);
    img.urls.emplace_back(new CUrlComponents());
    img.urls.back()->set(text, true, false, false, true);
  }
  return img;
}

Image &v6_image() {
  static Image img;
  if (img.matcher) return img;
  std::mt19937_64 rng(2);
  IpDbWriter w;
  set_up_tables(w);
  typedef unsigned __int128 u128;
  auto to_v6 = [](u128 n) {
    Ipv6 a;
    for (int i = 7; i >= 0; --i) a[i] = (uint16_t)(n & 0xFFFF), n >>= 16;
    return a;
  };
  auto num = [](const Ipv6 &a) {
    u128 n = 0;
    for (uint16_t g : a) n = n << 16 | g;
    return n;
  };
  u128 cursor = (u128)0x20010db8 << 96;
  for (size_t i = 0; i < kRows / 2; ++i) {
    u128 gap = ((u128)(rng() % 65536) << 64) | rng(), size = 1 + ((u128)(rng() % 65536) << 48);
    u128 first = cursor + gap, last = first + size - 1;
    w.v6_range.push_back({to_v6(first), to_v6(last), answer_of(rng), RangeTexts{{"jp", "kyoto"}}});
    cursor = last + 1;
  }
  u128 span = cursor - ((u128)0x20010db8 << 96);
  std::set<u128> singles;
  while (singles.size() < kRows / 2) singles.insert(((u128)0x20010db8 << 96) + ((((u128)rng() << 64) | rng()) % span));
  for (u128 a : singles) w.v6_single.push_back({to_v6(a), answer_of(rng)});
  std::string &path = img.path;
  if (build_ip_image(w, "bench_v6.now", &path) != 0) abort();
  img.matcher.reset(new CCsMatchIPDB());
  img.matcher->SetCurrentCatVersionSet("LATEST");
  if (img.matcher->url_dbattach(1, path.c_str(), nullptr) != 0) abort();
  for (size_t i = 0; i < kProbes; ++i) {
    u128 a;
    switch (i % 3) {
      case 0: a = num(w.v6_single[rng() % w.v6_single.size()].address); break;
      case 1: a = num(w.v6_range[rng() % w.v6_range.size()].first) + rng() % 1000; break;
      default: a = ((u128)0x20010db8 << 96) + ((((u128)rng() << 64) | rng()) % span); break;
    }
    img.v6.push_back(to_v6(a));
  }
  return img;
}

void BM_IpMatchV4(benchmark::State &state) {
  Image &img = v4_image();
  ip_match_r_ *r = new ip_match_r_();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    r->count = 0;
    img.matcher->check_categorize_ipv4(img.v4[i++ & (kProbes - 1)].data(), nullptr, r);
    hits += (size_t)r->count;
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed((int64_t)state.iterations());
  state.counters["hit_ratio"] = state.iterations() ? (double)hits / (double)state.iterations() : 0;
  delete r;
}
BENCHMARK(BM_IpMatchV4);

void BM_IpMatchV6(benchmark::State &state) {
  Image &img = v6_image();
  ip_match_r_ *r = new ip_match_r_();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    r->count = 0;
    img.matcher->check_categorize_ipv6(img.v6[i++ & (kProbes - 1)].data(), nullptr, r);
    hits += (size_t)r->count;
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed((int64_t)state.iterations());
  state.counters["hit_ratio"] = state.iterations() ? (double)hits / (double)state.iterations() : 0;
  delete r;
}
BENCHMARK(BM_IpMatchV6);

// The same over 64 addresses, whose rows stay in cache: the cost of the
// look-up itself without memory stalls.
void BM_IpMatchV4Cached(benchmark::State &state) {
  Image &img = v4_image();
  ip_match_r_ *r = new ip_match_r_();
  size_t i = 0;
  for (auto _ : state) {
    r->count = 0;
    img.matcher->check_categorize_ipv4(img.v4[i++ & 63].data(), nullptr, r);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed((int64_t)state.iterations());
  delete r;
}
BENCHMARK(BM_IpMatchV4Cached);

// The same through parsed address objects, as the engine calls it.
void BM_IpMatchV4Url(benchmark::State &state) {
  Image &img = v4_image();
  ip_match_r_ *r = new ip_match_r_();
  size_t i = 0;
  for (auto _ : state) {
    r->count = 0;
    img.matcher->check_categorize(*img.urls[i++ & 4095], nullptr, 0, 0, r);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed((int64_t)state.iterations());
  delete r;
}
BENCHMARK(BM_IpMatchV4Url);

// Attaching the image of both families (its pages already in the page
// cache) and detaching it: the cost of what is built beside an image when
// it becomes current.
void BM_IpAttach(benchmark::State &state) {
  const std::string paths[] = {v4_image().path, v6_image().path};
  for (auto _ : state) {
    CCsMatchIPDB m;
    m.SetCurrentCatVersionSet("LATEST");
    for (const std::string &p : paths)
      if (m.url_dbattach(1, p.c_str(), nullptr) != 0 || m.url_dbdetach() != 0) abort();
  }
  state.SetItemsProcessed((int64_t)state.iterations() * 2);
}
BENCHMARK(BM_IpAttach)->Unit(benchmark::kMillisecond);

// A cycle through the 64-byte lines of 64 MiB of 4 KiB pages in random
// order: each step is one read that misses every cache, and its page
// misses the translation caches, as a look-up's image reads do.
struct LineCycle {
  static const size_t kBytes = 64u << 20, kLines = kBytes / 64;
  uint64_t *mem = nullptr;
  LineCycle() {
    void *p = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) abort();
    madvise(p, kBytes, MADV_NOHUGEPAGE);
    mem = static_cast<uint64_t *>(p);
    std::vector<uint32_t> order(kLines);
    for (size_t i = 0; i < kLines; ++i) order[i] = (uint32_t)i;
    std::mt19937_64 rng(3);
    for (size_t i = kLines - 1; i > 0; --i) std::swap(order[i], order[rng() % i]);  // one cycle
    for (size_t i = 0; i < kLines; ++i) mem[(size_t)order[i] * 8] = (uint64_t)order[(i + 1) % kLines] * 8;
  }
};

LineCycle &line_cycle() {
  static LineCycle c;
  return c;
}

// Reads one after the other: each waits for the one before.
void BM_MemoryFloorDependent(benchmark::State &state) {
  LineCycle &c = line_cycle();
  uint64_t at = 0;
  for (auto _ : state) {
    at = c.mem[at];
    benchmark::DoNotOptimize(at);
  }
  state.SetItemsProcessed((int64_t)state.iterations());
}
BENCHMARK(BM_MemoryFloorDependent);

// Eight chains side by side: how many misses one core keeps in flight.
void BM_MemoryFloorEightInFlight(benchmark::State &state) {
  LineCycle &c = line_cycle();
  uint64_t at[8];
  for (int k = 0; k < 8; ++k) at[k] = (uint64_t)k * (LineCycle::kLines / 8) * 8;
  for (auto _ : state) {
    for (int k = 0; k < 8; ++k) at[k] = c.mem[at[k]];
    benchmark::DoNotOptimize(at);
  }
  state.SetItemsProcessed((int64_t)state.iterations() * 8);
}
BENCHMARK(BM_MemoryFloorEightInFlight);

}  // namespace
