// The IP matcher against a brute-force reference: random single and range
// rows of both families, random addresses with the range boundaries and
// their neighbours among them, and the same through parsed URLs (IPv4,
// IPv6 and IPv4-mapped IPv6).
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>

#include "common/url_components.h"
#include "database/cs_match_ipdb.h"
#include "kvt1.h"
#include "support/ip_db_writer.h"

using namespace testdb;

namespace {

// An IPv6 address held as one integer, so the same templates can plan rows and pick probes for
// both families. Arithmetic on it wraps at 2^128, as uint32_t does at 2^32.
typedef unsigned __int128 u128;

const long long kSet = 2021090101;
const long long kCtgm = 2022010100;
const int kGroups = 5;

// Folds the groups in from the most significant: 2001:db8 at the front gives 0x2001, then
// 0x20010db8, and so on through all eight. The shift binds tighter than the or.
u128 v6_number(const Ipv6 &a) {
  u128 n = 0;
  for (uint16_t g : a) n = n << 16 | g;
  return n;
}
// The inverse of v6_number: peels 16 bits at a time off the low end, so it must fill from the last
// group back to the first.
Ipv6 v6_address(u128 n) {
  Ipv6 a;
  for (int i = 7; i >= 0; --i) a[i] = (uint16_t)(n & 0xFFFF), n >>= 16;
  return a;
}

std::string lower(std::string s) {
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF.
  for (auto &c : s) c = (char)tolower((unsigned char)c);
  return s;
}

/* What the matcher should answer for one address. */
struct Expect {
  int rc = 0;
  bool hit = false;
  IpAnswer answer;
  // Kept apart from answer because a range hit takes its texts from the row's per-address list,
  // not from the answer's own country and location.
  std::string country, location;
};

struct Random {
  // The fixed seed makes every run build the same rows. The tests reseed their own generator so
  // their probes don't replay the sequence that made the rows.
  std::mt19937_64 rng{20240101};
  uint64_t below(uint64_t n) { return n ? rng() % n : 0; }
  std::string word(int max_len) {
    static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -_.,";
    int n = 1 + (int)below((uint64_t)max_len);
    std::string s;
    // The -1 leaves out the literal's terminating NUL, which would otherwise end up inside a word.
    for (int i = 0; i < n; ++i) s += chars[below(sizeof chars - 1)];
    return s;
  }
  IpAnswer answer() {
    IpAnswer a;
    a.category = (uint16_t)(1 + below(60000));
    // Zero in about two of three answers; otherwise any 16-bit value, which may be zero as well.
    a.category_2nd = (uint16_t)below(3) ? 0 : (uint16_t)below(65536);
    a.category_3rd = (uint16_t)below(65536);
    a.reputation = (uint8_t)below(256);
    a.age_rating = (uint8_t)below(256);
    a.volume_index = (uint8_t)below(256);
    static const char *countries[] = {"JP", "us", "De", "fr", "xx", ""};
    a.country = countries[below(6)];
    a.location = below(5) ? word(40) : "";
    for (auto &g : a.groups) g = (uint8_t)below(256);
    return a;
  }
  RangeTexts texts(uint64_t size) {
    RangeTexts t;
    // A quarter of the ranges get no texts. The rest get their size plus 0 to 2, capped at 6, so
    // the list can be longer or shorter than the range: a one-address range gets 1 to 3 texts, a
    // range of 4096 gets 6.
    uint64_t n = below(4) == 0 ? 0 : std::min<uint64_t>(size + below(3), 6);
    for (uint64_t i = 0; i < n; ++i) t.emplace_back(below(4) ? "jp" : "", word(12));
    return t;
  }
};

template <typename N>
N random_n(Random &r) {
  // The branch must be constexpr: for a 32-bit N the shift by 64 would be wider than the type, and
  // this way it isn't instantiated.
  if constexpr (sizeof(N) > 8)
    return (N)r.rng() << 64 | (N)r.rng();
  else
    return (N)r.rng();
}
template <typename N>
N random_below(Random &r, N n) {
  // The test for zero avoids a modulo by zero.
  return n ? random_n<N>(r) % n : 0;
}

/* Rows with the gaps, sizes and placements that matter: adjacent ranges,
 * one-address ranges, ranges at both ends of the address space, singles
 * inside ranges and on their boundaries. */
template <typename N>
struct Plan {
  struct R {
    N first, last;
  };
  std::vector<R> ranges;
  std::vector<N> singles;
};

template <typename N>
Plan<N> make_plan(Random &r, size_t n_ranges, size_t n_singles, N max, N max_gap, N max_size) {
  // Ranges are laid out by a cursor that only moves up and stands one past the previous range, so
  // they come out ascending and never overlap. The linear reference relies on this when it stops
  // at the first range that contains an address.
  Plan<N> p;
  N cursor = 0;
  for (size_t i = 0; i < n_ranges; ++i) {
    N gap = 0;
    switch (r.below(4)) {
      case 0: gap = 0; break;  // adjacent to the previous range
      case 1: gap = 1; break;
      // At least 2, so this case never repeats the gaps of 0 and 1 covered above.
      default: gap = random_below<N>(r, max_gap) + 2; break;
    }
    // With a row at 0, no address lies below the lowest range.
    if (i == 0) gap = 0;  // the first range starts at address 0
    N size;
    switch (r.below(4)) {
      case 0: size = 1; break;
      case 1: size = (N)(2 + r.below(8)); break;
      default: size = 1 + random_below<N>(r, max_size); break;
    }
    // Written as a subtraction so that nothing overflows near the top of the space. A range that
    // passes ends at max - 1 or lower, so the cursor set below can't wrap to 0.
    if (max - cursor < gap + size) break;
    N first = cursor + gap;
    // Both ends are inclusive: first 100 and size 1 gives {100, 100}.
    p.ranges.push_back({first, first + size - 1});
    cursor = first + size;
  }
  // The last range reaches the top of the address space.
  if (!p.ranges.empty() && max - p.ranges.back().last > 16) p.ranges.push_back({max - 15, max});
  // The set drops duplicates, so the loop draws until it has n_singles distinct addresses, and it
  // hands them over in ascending order. It needs at least one range to pick from.
  std::set<N> singles;
  while (singles.size() < n_singles) {
    N a;
    const auto &rg = p.ranges[r.below(p.ranges.size())];
    switch (r.below(4)) {
      case 0: a = rg.first; break;
      case 1: a = rg.last; break;
      case 2: a = rg.first + random_below<N>(r, (N)(rg.last - rg.first + 1)); break;
      // Any address at all, which also puts singles into the gaps between ranges.
      default: a = random_n<N>(r); break;
    }
    singles.insert(a);
  }
  p.singles.assign(singles.begin(), singles.end());
  return p;
}

class IpMatchReference : public ::testing::Test {
 protected:
  // Runs once for the suite, since building the image is costly. The tests share the matcher and
  // the rows; the writer outlives the build because its rows are the reference the answers are
  // checked against.
  static void SetUpTestSuite() {
    Random r;
    w_ = new IpDbWriter();
    auto p4 = make_plan<uint32_t>(r, 3000, 2000, 0xFFFFFFFFu, 1u << 20, 1u << 12);
    for (auto &g : p4.ranges) {
      Ipv4RangeRow row{IpDbWriter::v4_address(g.first), IpDbWriter::v4_address(g.last), r.answer(),
                       r.texts((uint64_t)(g.last - g.first) + 1)};
      w_->v4_range.push_back(row);
    }
    for (uint32_t a : p4.singles) w_->v4_single.push_back({IpDbWriter::v4_address(a), r.answer()});
    u128 max6 = ~(u128)0;
    auto p6 = make_plan<u128>(r, 2000, 1500, max6, (u128)1 << 100, (u128)1 << 70);
    for (auto &g : p6.ranges) {
      // This is the address count minus one. It is capped before the cast because a range may span
      // more than 64 bits can hold; texts() stops at 6 entries, so the cap loses nothing.
      u128 size = g.last - g.first;
      Ipv6RangeRow row{v6_address(g.first), v6_address(g.last), r.answer(),
                       r.texts(size > 100 ? 100 : (uint64_t)size + 1)};
      w_->v6_range.push_back(row);
    }
    for (u128 a : p6.singles) w_->v6_single.push_back({v6_address(a), r.answer()});
    VersionSetEntry_ set;
    memset(&set, 0, sizeof set);
    set.version = kSet;
    set.ctgm = kCtgm;
    w_->version_sets.push_back(set);
    std::vector<std::vector<int32_t>> groups(kGroups);
    // Group index g holds the keys 100 * (g + 1) to 100 * (g + 1) + 9, so index 2 holds 300 to
    // 309. The group map test depends on this numbering.
    for (int g = 0; g < kGroups; ++g)
      for (int i = 0; i < 10; ++i) groups[g].push_back(100 * (g + 1) + i);
    w_->add_ctgm(kCtgm, groups);
    w_->group_versions.push_back(kCtgm);
    std::string image;
    ASSERT_EQ(0, build_ip_image(*w_, "reference.now", &image));
    m_ = new CCsMatchIPDB();
    m_->SetCurrentCatVersionSet("LATEST");
    ASSERT_EQ(0, m_->url_dbattach(0, image.c_str(), nullptr));
  }
  static void TearDownTestSuite() {
    // The matcher is still null if building the image failed in the set-up.
    if (m_) m_->url_dbdetach();
    delete m_;
    delete w_;
    m_ = nullptr;
    w_ = nullptr;
  }

  /* Linear reference over the rows as written: singles first, then the
   * ranges; a miss answers KVT1_ERR_DATANOTFOUND below the last searched
   * table's first row, else KVT1_ERR_INVALIDPARAMETER. */
  static Expect expect_v4(uint32_t a) {
    Expect e;
    // Singles are searched first, so a single lying inside a range or on its boundary hides that
    // range's answer.
    for (auto &s : w_->v4_single)
      if (IpDbWriter::v4_number(s.address) == a) {
        e.hit = true;
        e.answer = s.answer;
        e.country = lower(s.answer.country);
        e.location = lower(s.answer.location);
        return e;
      }
    // Only a miss uses this, and by then the loop has seen every range, so it holds the true
    // minimum.
    uint32_t lowest = 0xFFFFFFFFu;
    for (auto &g : w_->v4_range) {
      uint32_t f = IpDbWriter::v4_number(g.first), l = IpDbWriter::v4_number(g.last);
      lowest = std::min(lowest, f);
      if (f <= a && a <= l) {
        e.hit = true;
        e.answer = g.answer;
        uint64_t h = a - f;
        if (h < g.texts.size()) {
          e.country = lower(g.texts[h].first);
          e.location = lower(g.texts[h].second);
        }
        return e;
      }
    }
    e.rc = a < lowest ? KVT1_ERR_DATANOTFOUND : KVT1_ERR_INVALIDPARAMETER;
    return e;
  }
  static Expect expect_v6(u128 a) {
    Expect e;
    for (auto &s : w_->v6_single)
      if (v6_number(s.address) == a) {
        e.hit = true;
        e.answer = s.answer;
        e.country = lower(s.answer.country);
        e.location = lower(s.answer.location);
        return e;
      }
    u128 lowest = ~(u128)0;
    for (auto &g : w_->v6_range) {
      u128 f = v6_number(g.first), l = v6_number(g.last);
      lowest = std::min(lowest, f);
      if (f <= a && a <= l) {
        e.hit = true;
        e.answer = g.answer;
        u128 h = a - f;
        // Compared at full width before the cast: an offset of 2^64 cut down to size_t first would
        // become 0 and pick the first text.
        if (h < g.texts.size()) {
          e.country = lower(g.texts[(size_t)h].first);
          e.location = lower(g.texts[(size_t)h].second);
        }
        return e;
      }
    }
    e.rc = a < lowest ? KVT1_ERR_DATANOTFOUND : KVT1_ERR_INVALIDPARAMETER;
    return e;
  }

  static void compare(const Expect &e, int rc, const ip_match_r_ &r, const std::string &what) {
    SCOPED_TRACE(what);
    // A failed ASSERT leaves only this function, so each caller checks HasFatalFailure() to stop
    // its own loop.
    ASSERT_EQ(e.rc, rc);
    if (!e.hit) {
      EXPECT_EQ(0, r.count);
      return;
    }
    ASSERT_EQ(1, r.count);
    EXPECT_EQ(e.answer.category, r.category[0]);
    EXPECT_EQ(e.answer.category_2nd, r.category_2nd[0]);
    EXPECT_EQ(e.answer.category_3rd, r.category_3rd[0]);
    EXPECT_EQ(e.answer.reputation, r.reputation[0]);
    EXPECT_EQ(e.answer.age_rating, r.age_rating[0]);
    EXPECT_EQ(e.answer.volume_index, r.volume_index[0]);
    EXPECT_EQ(0, r.flag[0]);
    EXPECT_EQ(e.country, std::string(r.country_code[0]));
    EXPECT_EQ((int)e.country.size(), r.country_code_length[0]);
    EXPECT_EQ(e.location, std::string(r.location_string[0]));
    EXPECT_EQ((int)e.location.size(), r.location_string_length[0]);
    // Must be fatal, because the loop below indexes by the expected number of groups.
    ASSERT_EQ(kGroups, r.category_group_count[0]);
    for (int g = 0; g < kGroups; ++g) EXPECT_EQ(e.answer.groups[g], r.category_group[0][g]) << g;
  }

  /* Addresses worth asking: boundaries of ranges and their neighbours,
   * singles and their neighbours, the ends of the space, random ones. */
  template <typename N, typename Rows, typename Singles, typename Num>
  static std::vector<N> probes(Random &r, const Rows &ranges, const Singles &singles, Num num, size_t n) {
    // The list opens with 22 fixed probes: these 4, 12 from the range rows and 6 from the singles.
    // Random picks fill it up to n, and repeats are allowed. num turns a row's address into N.
    std::vector<N> out = {(N)0, (N)1, ~(N)0, (N)(~(N)0 - 1)};
    // The first and last rows of both tables and their neighbours.
    for (const auto *g : {&ranges.front(), &ranges.back()})
      for (N d : {(N)0, (N)1, (N)-1}) out.push_back(num(g->first) + d), out.push_back(num(g->last) + d);
    // Adding (N)-1 steps down by one through unsigned wrap-around; from address 0 it lands on the
    // top of the space, which is a valid probe too.
    for (const auto *s : {&singles.front(), &singles.back()})
      for (N d : {(N)0, (N)1, (N)-1}) out.push_back(num(s->address) + d);
    while (out.size() < n) {
      switch (r.below(4)) {
        case 0: {
          const auto &g = ranges[r.below(ranges.size())];
          N f = num(g.first), l = num(g.last);
          // The neighbours may wrap at either end of the space. For adjacent ranges they fall into
          // the next row, and otherwise often into a gap.
          N c[4] = {f, l, (N)(f - 1), (N)(l + 1)};
          out.push_back(c[r.below(4)]);
          break;
        }
        case 1: {
          N s = num(singles[r.below(singles.size())].address);
          N c[3] = {s, (N)(s - 1), (N)(s + 1)};
          out.push_back(c[r.below(3)]);
          break;
        }
        case 2: {
          const auto &g = ranges[r.below(ranges.size())];
          N f = num(g.first);
          // Offsets 0 to 7 cross the end of a text list, which has at most 6 entries, and run past
          // the end of short ranges.
          out.push_back(f + (N)r.below(8));
          break;
        }
        default: out.push_back(random_n<N>(r)); break;
      }
    }
    return out;
  }

  static IpDbWriter *w_;
  static CCsMatchIPDB *m_;
};

IpDbWriter *IpMatchReference::w_ = nullptr;
CCsMatchIPDB *IpMatchReference::m_ = nullptr;

TEST_F(IpMatchReference, Ipv4AgreesWithLinearSearch) {
  Random r;
  r.rng.seed(7);
  auto addrs = probes<uint32_t>(
      r, w_->v4_range, w_->v4_single, [](const Ipv4 &a) { return IpDbWriter::v4_number(a); }, 20000);
  for (uint32_t a : addrs) {
    Ipv4 b = IpDbWriter::v4_address(a);
    ip_match_r_ res;
    // Cleared for each address so that a result left by the previous one can't pass for this one.
    memset(&res, 0, sizeof res);
    int rc = m_->check_categorize_ipv4(b.data(), nullptr, &res);
    char text[32];
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    compare(expect_v4(a), rc, res, text);
    // Stops at the first address with a wrong code or count, rather than repeating the failure for
    // thousands more. Plain EXPECT mismatches let the loop go on.
    if (HasFatalFailure()) return;
  }
}

TEST_F(IpMatchReference, Ipv6AgreesWithLinearSearch) {
  Random r;
  r.rng.seed(8);
  auto addrs = probes<u128>(r, w_->v6_range, w_->v6_single, v6_number, 10000);
  for (u128 a : addrs) {
    Ipv6 b = v6_address(a);
    ip_match_r_ res;
    memset(&res, 0, sizeof res);
    int rc = m_->check_categorize_ipv6(b.data(), nullptr, &res);
    char text[64];
    snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x:%x:%x", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    compare(expect_v6(a), rc, res, text);
    if (HasFatalFailure()) return;
  }
}

TEST_F(IpMatchReference, ParsedUrlsTakeTheirFamilysTables) {
  Random r;
  r.rng.seed(9);
  auto v4 = probes<uint32_t>(
      r, w_->v4_range, w_->v4_single, [](const Ipv4 &a) { return IpDbWriter::v4_number(a); }, 300);
  auto v6 = probes<u128>(r, w_->v6_range, w_->v6_single, v6_number, 300);
  for (uint32_t a : v4) {
    Ipv4 b = IpDbWriter::v4_address(a);
    char plain[64], mapped[96];
    snprintf(plain, sizeof plain, "http://%u.%u.%u.%u/", b[0], b[1], b[2], b[3]);
    // The same address written as IPv4-mapped IPv6, with a port and a path. Both spellings are
    // held to the one IPv4 expectation.
    snprintf(mapped, sizeof mapped, "http://[::ffff:%u.%u.%u.%u]:8080/x", b[0], b[1], b[2], b[3]);
    for (const char *text : {plain, mapped}) {
      CUrlComponents url;
      ASSERT_EQ(0, url.set(text, true, false, false, true)) << text;
      ip_match_r_ res;
      memset(&res, 0, sizeof res);
      int rc = m_->check_categorize(url, nullptr, 0, 0, &res);
      compare(expect_v4(a), rc, res, text);
      if (HasFatalFailure()) return;
    }
  }
  for (u128 a : v6) {
    Ipv6 b = v6_address(a);
    char text[96];
    snprintf(text, sizeof text, "https://[%x:%x:%x:%x:%x:%x:%x:%x]/", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    CUrlComponents url;
    ASSERT_EQ(0, url.set(text, true, false, false, true)) << text;
    if (url.is_ipv4format()) continue;  // an IPv4-mapped address goes to the IPv4 tables
    ip_match_r_ res;
    memset(&res, 0, sizeof res);
    int rc = m_->check_categorize(url, nullptr, 0, 0, &res);
    compare(expect_v6(a), rc, res, text);
    if (HasFatalFailure()) return;
  }
  // Neither family: 0 and no item.
  CUrlComponents host;
  ASSERT_EQ(0, host.set("http://example.com/", true, false, false, true));
  ip_match_r_ res;
  memset(&res, 0, sizeof res);
  EXPECT_EQ(0, m_->check_categorize(host, nullptr, 0, 0, &res));
  EXPECT_EQ(0, res.count);
}

TEST_F(IpMatchReference, RequestedGroupVersionAndGroupMap) {
  // A stored single is a certain hit, so all three calls below must return 0.
  const auto &s = w_->v4_single[0];
  Ipv4 b = s.address;
  ip_match_r_ plain, same, other;
  // All three results start from zeroed memory because they are compared with memcmp, which also
  // sees padding and unused slots.
  memset(&plain, 0, sizeof plain);
  memset(&same, 0, sizeof same);
  memset(&other, 0, sizeof other);
  ASSERT_EQ(0, m_->check_categorize_ipv4(b.data(), nullptr, &plain));
  ASSERT_EQ(0, m_->check_categorize_ipv4(b.data(), "2022010100", &same));
  // A version the image does not hold: the set's own table still answers.
  ASSERT_EQ(0, m_->check_categorize_ipv4(b.data(), "1999010100", &other));
  EXPECT_EQ(0, memcmp(&plain, &same, sizeof plain));
  EXPECT_EQ(0, memcmp(&plain, &other, sizeof plain));

  long version = 0;
  ASSERT_EQ(0, m_->get_category_group_version(version));
  EXPECT_EQ(kCtgm, version);
  // Starts at a value that can't be right, so a call that leaves it unset fails the check.
  int count = -1;
  ASSERT_EQ(0, m_->get_category_group_count(nullptr, count));
  EXPECT_EQ(kGroups, count);
  MapInfo mi;
  ASSERT_EQ(0, m_->get_category_group_map(nullptr, 305, mi));
  EXPECT_EQ("GM", mi.text);
  EXPECT_EQ(305, mi.key);
  // Values count from 1: 305 was stored under group index 2, so it maps to 3.
  EXPECT_EQ(3, mi.value);
  MapInfo untouched;
  untouched.text = "keep";
  EXPECT_EQ(1, m_->get_category_group_map(nullptr, 0, untouched));
  // 150 lies between the first two groups, which hold 100 to 109 and 200 to 209. A key in no group
  // returns 1 and must leave the caller's MapInfo as it was, which the "keep" text shows.
  EXPECT_EQ(1, m_->get_category_group_map(nullptr, 150, untouched));
  EXPECT_EQ("keep", untouched.text);
}

}  // namespace
