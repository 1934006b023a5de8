// The cloud-need test and the domain/path split, over given texts.
#include <gtest/gtest.h>

#include <string>

#include "cloud/hybrid_lookup.h"
#include "common/url_components.h"

namespace {

TEST(CloudNeed, DomainAndPathSplit) {
  struct row_t {
    const char *text, *domain, *path;
  };
  const row_t rows[] = {
      {"s://h/dir/page?x=1", "h", "/dir/page?x=1"},
      {"s://h", "h", ""},
      {"s://h?x", "h", "?x"},
      {"s://h#f/x", "h", "#f/x"},
      {"no-scheme/path", "", ""},
      {"s://", "", ""},
  };
  for (const row_t &r : rows) {
    // Both outputs start non-empty, so the rows that expect "" prove that the call clears them.
    std::string d = "old", p = "old";
    EXPECT_EQ(CloudMatching::get_domain_and_path(r.text, d, p), 0);
    EXPECT_EQ(d, r.domain) << r.text;
    EXPECT_EQ(p, r.path) << r.text;
  }
}

TEST(CloudNeed, TooCoarseDecision) {
  struct row_t {
    const char *name;
    std::string text;
    int category, flag, index, length;
    bool cloud;
  };
  const std::string u = "http://w.h/a/b";  // w.h/a/b starts at 7
  // The columns are category, flag, index and length, with -1 for an unknown position. HASLEFT
  // asks for the cloud when the match starts after the host's start, HASRIGHT when it ends before
  // the text does. With u, 14 characters long, 7 + 5 = 12 leaves "/b" over, so true; 7 + 7 = 14
  // leaves nothing, so false.
  const row_t rows[] = {
      {"category 0 whatever else", u, 0, 0, 7, 7, true},
      {"unknown span, HASMORE only", u, 5, 0x04, -1, -1, false},
      {"unknown span, HASLEFT", u, 5, 0x08, -1, 3, true},
      {"unknown span, HASRIGHT", u, 5, 0x10, 7, -1, true},
      {"unknown span, GENERIC ignored", u, 5, 0x20, -1, -1, false},
      {"HASLEFT, match right after ://", u, 5, 0x08, 7, 7, false},
      {"HASLEFT, match on the parent domain", u, 5, 0x08, 9, 5, true},
      {"HASRIGHT, shorter path", u, 5, 0x10, 7, 5, true},
      {"HASRIGHT, whole path", u, 5, 0x10, 7, 7, false},
      {"HASRIGHT, host only", u, 5, 0x10, 7, 3, true},
      {"both, rebuilds the whole text", u, 5, 0x18, 7, 7, false},
      {"both, shorter", u, 5, 0x18, 7, 5, true},
      {"length runs past the end", u, 5, 0x18, 7, 100, false},
      {"neither flag", u, 5, 0, 9, 1, false},
      {"query right after the host", "http://h?x", 5, 0x10, 7, 3, false},
  };
  for (const row_t &r : rows) {
    CUrlComponents url;
    ASSERT_EQ(url.set(r.text, true, false, false, true), 0) << r.text;
    EXPECT_EQ(CloudMatching::is_cloud_check(r.category, r.flag, r.index, r.length, url), r.cloud) << r.name;
  }
}

}  // namespace
