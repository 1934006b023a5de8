// The parse of CUrlComponents against a plain reading of the URL rules on
// random texts, and the parse of a reused object (which keeps its strings'
// memory from one URL to the next, and may be handed its own strings)
// against that of a fresh one.
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/url_components.h"

// Heap allocations of this program, counted while counting is on. Not
// under the address sanitizer, whose allocator must see every call (a
// library of the program frees at exit what it got before main).
#if defined(__SANITIZE_ADDRESS__)
#define KVT1_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVT1_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef KVT1_COUNT_ALLOCATIONS
#define KVT1_COUNT_ALLOCATIONS 1
#endif

static std::atomic<bool> g_counting{false};
static std::atomic<long> g_allocations{0};

#if KVT1_COUNT_ALLOCATIONS
#if defined(__GNUC__) && !defined(__clang__)
// These operators are the program's allocator: free pairs with their malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void *operator new(std::size_t n) {
  if (g_counting) ++g_allocations;
  if (void *p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void *operator new[](std::size_t n) { return operator new(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

// Texts made of the characters the parse decides on, with a usual start
// most of the time so that most of them get past the scheme.
std::vector<std::string> random_texts(size_t count, unsigned seed) {
  static const char alphabet[] = "aB3.:/@?#[]%-_~+=&x";
  static const char *const starts[] = {"http://", "https://", "ftp://", "HTTP://", "x://", "http:/", "", "http://u:p@"};
  static const char *const pieces[] = {"www.example.com",
                                       "a.b.c.jp",
                                       "10.0.0.1",
                                       "[2001:db8::1]",
                                       ":8080",
                                       "/dir/file.html",
                                       "?q=1&url=http%3A%2F%2Fe.example%2F",
                                       "#frag",
                                       "/./a//b",
                                       "%2d%5F%7e",
                                       "Upper.Example",
                                       "..",
                                       "/http://in.example/"};
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (size_t i = 0; i < count; i++) {
    std::string t = starts[rng() % 8];
    const int n = 1 + (int)(rng() % 6);
    for (int k = 0; k < n; k++) {
      if (rng() % 3 == 0) {
        for (int c = (int)(rng() % 5); c >= 0; c--) t += alphabet[rng() % (sizeof alphabet - 1)];
      } else {
        t += pieces[rng() % 13];
      }
    }
    out.push_back(t);
  }
  return out;
}

struct Split {
  bool ok = false;
  std::string scheme, user, password, host, port, path, file, query, fragment;
};

// The URL rules read plainly: scheme before the first ':' and "//"; the
// authority up to the first '/', '?' or '#', with userinfo before an '@'
// in it; the path from a '/', the query from a '?', the fragment from a
// '#'; the port after the last ':' of the authority with no ']' after it.
Split plain_split(const std::string &t) {
  Split s;
  const size_t colon = t.find(':');
  if (colon == std::string::npos || colon == 0 || t.compare(colon, 3, "://") != 0) return s;
  s.ok = true;
  s.scheme = t.substr(0, colon);
  std::string rest = t.substr(colon + 3);
  const size_t auth_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string auth = rest.substr(0, auth_end);
  rest = rest.substr(auth_end);
  const size_t at = auth.find('@');
  if (at != std::string::npos) {
    const std::string info = auth.substr(0, at);
    auth = auth.substr(at + 1);
    const size_t c = info.find(':');
    s.user = info.substr(0, c);
    if (c != std::string::npos) s.password = info.substr(c + 1);
  }
  const size_t pc = auth.rfind(':');
  if (pc != std::string::npos && auth.find(']', pc) == std::string::npos) {
    s.host = auth.substr(0, pc);
    s.port = auth.substr(pc + 1);
  } else {
    s.host = auth;
  }
  if (!rest.empty() && rest[0] == '/') {
    const size_t e = std::min(rest.find_first_of("?#"), rest.size());
    s.path = rest.substr(0, e);
    rest = rest.substr(e);
  }
  if (!rest.empty() && rest[0] == '?') {
    const size_t e = std::min(rest.find('#'), rest.size());
    s.query = rest.substr(0, e);
    rest = rest.substr(e);
  }
  s.fragment = rest;
  const size_t slash = s.path.rfind('/');
  if (slash != std::string::npos) s.file = s.path.substr(slash + 1);
  return s;
}

std::string lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c + 32);
  return s;
}

// Normalised texts are read from the text the normaliser left (get()).
TEST(UrlSplit, PartsAsThePlainReadingGivesThem) {
  for (int mode = 0; mode < 4; mode++) {
    const bool lowercase = (mode & 1) != 0, normalize = (mode & 2) != 0;
    CUrlComponents reused;
    for (const std::string &t : random_texts(20000, (unsigned)mode + 1)) {
      const int rc = reused.set(t, normalize, false, false, lowercase);
      if (normalize && rc != 0) continue;
      const Split want = plain_split(normalize ? reused.get() : t);
      ASSERT_EQ(want.ok ? 0 : -1, rc) << t;
      if (!want.ok) continue;
      EXPECT_EQ(want.scheme, reused.scheme()) << t;
      EXPECT_EQ(want.user, reused.user()) << t;
      EXPECT_EQ(want.password, reused.password()) << t;
      EXPECT_EQ(want.host, reused.host()) << t;
      EXPECT_EQ(want.port, reused.port()) << t;
      EXPECT_EQ(want.path, reused.path()) << t;
      EXPECT_EQ(want.file, reused.file()) << t;
      EXPECT_EQ(want.query, reused.query()) << t;
      EXPECT_EQ(want.fragment, reused.fragment()) << t;
      const std::string mpath = want.path + want.query + want.fragment;
      EXPECT_EQ(lowercase ? lower(mpath) : mpath, reused.matching_path()) << t;
      EXPECT_EQ(reused.matching_path().substr(0, want.path.size()), reused.matching_file()) << t;
      if (!reused.is_ipv4format() && !reused.is_ipv6format()) {
        EXPECT_EQ(lowercase ? lower(want.host) : want.host, reused.matching_domain()) << t;
        EXPECT_EQ(want.scheme + "://" + reused.matching_domain() + (want.port.empty() ? "" : ":" + want.port) +
                      reused.matching_path(),
                  reused.matching_url())
            << t;
      }
      EXPECT_EQ(t, reused.get_original_url()) << t;
    }
  }
}

// Every accessor of two objects, embedded URLs included.
void expect_same(CUrlComponents &a, CUrlComponents &b, const std::string &t) {
  EXPECT_EQ(a.get(), b.get()) << t;
  EXPECT_EQ(a.get_original_url(), b.get_original_url()) << t;
  EXPECT_EQ(a.scheme(), b.scheme()) << t;
  EXPECT_EQ(a.user(), b.user()) << t;
  EXPECT_EQ(a.password(), b.password()) << t;
  EXPECT_EQ(a.host(), b.host()) << t;
  EXPECT_EQ(a.port(), b.port()) << t;
  EXPECT_EQ(a.path(), b.path()) << t;
  EXPECT_EQ(a.file(), b.file()) << t;
  EXPECT_EQ(a.query(), b.query()) << t;
  EXPECT_EQ(a.fragment(), b.fragment()) << t;
  EXPECT_EQ(a.matching_url(), b.matching_url()) << t;
  EXPECT_EQ(a.matching_domain(), b.matching_domain()) << t;
  EXPECT_EQ(a.matching_path(), b.matching_path()) << t;
  EXPECT_EQ(a.matching_file(), b.matching_file()) << t;
  EXPECT_EQ(a.matching_port(), b.matching_port()) << t;
  EXPECT_EQ(a.matching_scheme(), b.matching_scheme()) << t;
  EXPECT_EQ(a.is_ipv4format(), b.is_ipv4format()) << t;
  EXPECT_EQ(a.is_ipv6format(), b.is_ipv6format()) << t;
  ASSERT_EQ(a.matching_domain_tree_count(), b.matching_domain_tree_count()) << t;
  for (int i = 0; i < a.matching_domain_tree_count(); i++)
    EXPECT_EQ(a.matching_domain_tree(i), b.matching_domain_tree(i)) << t;
  std::vector<CUrlComponents *> ea, eb;
  a.get_embedded_url(ea);
  b.get_embedded_url(eb);
  ASSERT_EQ(ea.size(), eb.size()) << t;
  for (size_t i = 1; i < ea.size(); i++) EXPECT_EQ(ea[i]->matching_url(), eb[i]->matching_url()) << t;
}

TEST(UrlSplit, ReusedObjectParsesAsAFreshOne) {
  struct Mode {
    bool normalize, embedded, matching_only, lowercase;
  };
  const Mode modes[] = {
      {true, true, false, true}, {true, false, false, false}, {false, true, false, true}, {false, false, true, false}};
  for (const Mode &m : modes) {
    CUrlComponents reused;
    for (const std::string &t : random_texts(5000, 3)) {
      CUrlComponents fresh;
      const int want = fresh.set(t, m.normalize, m.embedded, m.matching_only, m.lowercase);
      ASSERT_EQ(want, reused.set(t, m.normalize, m.embedded, m.matching_only, m.lowercase)) << t;
      expect_same(fresh, reused, t);
    }
  }
}

// An object handed one of its own strings parses the text it held.
TEST(UrlSplit, OwnStringsAsInput) {
  using Getter = const std::string &(CUrlComponents::*)() const;
  const Getter getters[] = {&CUrlComponents::get, &CUrlComponents::get_original_url, &CUrlComponents::matching_url,
                            &CUrlComponents::host};
  for (Getter g : getters) {
    for (bool matching_only : {false, true}) {
      for (const std::string &t : random_texts(2000, 4)) {
        CUrlComponents self;
        self.set(t, true, false, false, true);
        const std::string copy = (self.*g)();
        CUrlComponents fresh;
        const int want = fresh.set(copy, true, true, matching_only, true);
        ASSERT_EQ(want, self.set((self.*g)(), true, true, matching_only, true)) << t;
        if (matching_only) {
          EXPECT_EQ(fresh.matching_url(), self.matching_url()) << t;
          EXPECT_EQ(fresh.get_original_url(), self.get_original_url()) << t;
        } else {
          expect_same(fresh, self, t);
        }
      }
    }
  }
}

// A reused object takes no heap memory for a URL whose parts fit the
// memory its strings kept from an earlier, longer one.
TEST(UrlSplit, ReusedObjectTakesNoHeapMemory) {
  if (!KVT1_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under the address sanitizer";
  // Every part at least as long as any part of the texts below, each asked
  // for once so that its string holds that much.
  const std::string part(300, 'a');
  const std::string longest =
      part + "://" + part + ":" + part + "@" + part + ":" + part + "/" + part + "/" + part + "?" + part + "#" + part;
  CUrlComponents u;
  ASSERT_EQ(0, u.set(longest, false, false, false, true));
  for (auto get : {&CUrlComponents::scheme, &CUrlComponents::user, &CUrlComponents::password, &CUrlComponents::host,
                   &CUrlComponents::port, &CUrlComponents::path, &CUrlComponents::file, &CUrlComponents::query,
                   &CUrlComponents::fragment, &CUrlComponents::matching_domain, &CUrlComponents::matching_path,
                   &CUrlComponents::matching_file, &CUrlComponents::get_original_url})
    (u.*get)();
  const std::vector<std::string> texts = random_texts(3000, 5);
  g_allocations = 0;
  g_counting = true;
  for (const std::string &t : texts) {
    u.set(t, true, false, false, true);
    u.host();
    u.get_original_url();
  }
  g_counting = false;
  EXPECT_EQ(0, g_allocations.load());
}

// The parse writes the text and the matching URL only: a fresh object
// takes two blocks for a usual URL longer than a string holds in place,
// and one more for each part it is asked for.
TEST(UrlSplit, ParseCopiesNoPartUntilAskedFor) {
  if (!KVT1_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under the address sanitizer";
  const std::string texts[] = {"http://www.Example-Long-Host.com/a/long/path/index.html?q=1#frag",
                               "https://user:pw@Host.Example:8443/some/long/path/file.cgi",
                               "http://010.001.002.003/a/./b//c/d/e/f/g/h.html"};
  for (const std::string &t : texts) {
    CUrlComponents u;
    g_allocations = 0;
    g_counting = true;
    const int rc = u.set(t, true, false, false, true);
    const long parse = g_allocations.load();
    const std::string &path = u.matching_path();
    const long asked = g_allocations.load();
    g_counting = false;
    ASSERT_EQ(0, rc) << t;
    // The given text is a copy of its own only where the normaliser changed it.
    EXPECT_EQ(u.get().compare(0, t.size(), t) == 0 ? 2 : 3, parse) << t;
    EXPECT_EQ(parse + 1, asked) << t;
    EXPECT_EQ(t, u.get_original_url());
    EXPECT_NE(std::string::npos, u.matching_url().find(path)) << t;
  }
}

// Leading zeros make an address text of any length; around the length
// the parse keeps on the stack, it reads as the short form does.
TEST(UrlSplit, LongAddressTextsReadAsShortOnes) {
  unsigned short want[8];
  ASSERT_EQ(0, CUrlComponents::parse_ip6string("[2001:db8::ff:1]", want));
  for (size_t zeros : {0, 100, 115, 116, 117, 118, 130, 400}) {
    const std::string text = "[2001:" + std::string(zeros, '0') + "db8::ff:1]";
    unsigned short got[8] = {0};
    ASSERT_EQ(0, CUrlComponents::parse_ip6string(text, got)) << zeros;
    for (int i = 0; i < 8; i++) EXPECT_EQ(want[i], got[i]) << zeros;
    const std::string edge = "[::" + std::string(zeros, '0') + "1:]";
    ASSERT_EQ(0, CUrlComponents::parse_ip6string(edge, got)) << zeros;
    EXPECT_EQ(1, got[6]) << zeros;
    EXPECT_EQ(0, got[7]) << zeros;
    EXPECT_EQ(-1, CUrlComponents::parse_ip6string(text.substr(0, text.size() - 1) + "g]", got)) << zeros;
  }
}

}  // namespace
