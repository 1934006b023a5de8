/*
 * Builds four small test databases in memory, writes them to disk, and holds the questions and
 * answers that go with them. The builders fill writer objects through shared helpers,
 * write_databases saves these under fixed names, and conf_keys gives the settings that must match
 * the files. The rows of cases() rest on the numbers chosen in the builders, so a changed
 * category, rating or group there needs a change in the rows that ask for it. One version set,
 * kCatVersionSet, ties the tables of every database to the configuration.
 */
#include "support/answer_table.h"

#include "support/ip_db_writer.h"
#include "support/url_db_writer.h"

namespace answers {

namespace {

using urldb::CategoryRec;
using urldb::HostEntry;

// The four versions differ from each other, so a version read back from a database tells which
// file it came from.
const char kMainVersion[] = "2024010101";
const char kSmallVersion[] = "4010101005";
const char kIpVersion[] = "2024010100";
const char kUserVersion[] = "2024010102";

/* Hosts of the ten-item cut: six levels in the user and in the main
 * database, twelve hits for the deepest host. */
const char *const kTenLevels[] = {"ten.example",       "a.ten.example",       "b.a.ten.example",
                                  "c.b.a.ten.example", "d.c.b.a.ten.example", "e.d.c.b.a.ten.example"};

// Makes a host entry from plain ints. The casts narrow silently, so categories must fit a signed
// 16-bit value (negative ones are used by user_db) and ratings must stay within 0 to 255; 256
// would become 0. The second and third category come after both ratings, so a caller that sets
// them has to give the ratings too.
HostEntry host(const std::string &domain, int category, int reputation = 0, int age_rating = 0, int c2 = 0,
               int c3 = 0) {
  HostEntry h;
  h.domain = domain;
  h.rec.category = static_cast<int16_t>(category);
  h.rec.category2 = static_cast<int16_t>(c2);
  h.rec.category3 = static_cast<int16_t>(c3);
  h.rec.reputation = static_cast<uint8_t>(reputation);
  h.rec.age_rating = static_cast<uint8_t>(age_rating);
  return h;
}

// Adds the category tables under the one version set. With full false only the version row and the
// names are written; the mapping, rating and group tables go into the main database alone, which
// is where the derived values in cases() come from.
void add_category_tables(urldb::UrlDbWriter &w, bool full) {
  const long long s = kCatVersionSet;
  w.add_version_sets({urldb::version_row(s, {s, s, s, s, s, s, s, s, s, s, s})});
  // Tab-separated rows, each ended by a newline. Only a few categories have a name here; an id
  // without one, such as 28 of redirect.example, is still expected as an answer.
  w.add_category_table("CATI", s, "C\t20\tNews\nC\t21\tDeep\nC\t25\tMulti\n");
  if (!full) return;
  // 14 maps to 140 in this set and 140 to 150 (so an id mapped twice
  // shows); 13 maps to no id and is left out.
  w.add_category_table("CATM", s, "M\t140\t14\nM\t150\t140\nM\t-1\t13\n");
  // Each row gives a reputation and then the category it applies to. It is used where an entry has
  // no rating of its own: news.example (20) gets 4. With several categories the highest value
  // wins, so multi.example (25, 26, 27) has 10, 30 and 20 to choose from and is expected to give
  // 30.
  w.add_category_table("REPM", s, "RM\t4\t20\nRM\t10\t25\nRM\t30\t26\nRM\t20\t27\n");
  // Same layout for age ratings: multi.example has 12, 18 and 15 and gives 18. Category 20 has no
  // row, so the derived age rating of news.example is expected as 0.
  w.add_category_table("AGEM", s, "AM\t12\t25\nAM\t18\t26\nAM\t15\t27\n");
  w.add_category_table("CTGI", s, "G\t1\tOne\nG\t2\tTwo\nG\t3\tThree\n");
  // The position in the list is the group. multi.example has 25 and 26 in the second group and 27
  // in the third, hence the expected counts 0, 2, 1; news.example counts once in the first.
  w.add_category_groups(s, {{20, 21}, {25, 26}, {27}});
}

// The main URL database. Its category numbers are not shared with the small, user or IP database,
// so an expected category also shows which database and which entry answered. Keep new numbers
// distinct for the same reason.
urldb::UrlDbWriter main_db() {
  urldb::UrlDbWriter w;
  w.version = kMainVersion;
  // A rating of 255 means the entry gives none, so the value is derived from the category and the
  // item carries no kHasRep. The default 0 used by other hosts is a real rating and does set that
  // flag in version 3.
  w.add_host(host("news.example", 20, 255, 255));
  // Three nested hosts with 21, 22 and 23 from the shortest to the longest, so a cascade over
  // a.b.deep.example must return 23, 22, 21 and a longest-only look-up just 23.
  w.add_host(host("deep.example", 21));
  w.add_host(host("b.deep.example", 22));
  w.add_host(host("a.b.deep.example", 23));
  // A path entry with both ratings set. Asked for with the source attribute, version 2 gives
  // 0x1107 and 0x110c, that is 7 and 12 in the low byte, while derived values of news.example come
  // back as 0x1004 and 0x1000.
  CategoryRec dir;
  dir.category = 24;
  dir.reputation = 7;
  dir.age_rating = 12;
  // The path is stored in lower case; a request for /DIR/page finds it only because the URL is
  // lower-cased first.
  w.add_paths("paths.example", {{"dir/", dir}});
  // The ratings are 255 so that they are derived from all three categories, 25, 26 and 27.
  w.add_host(host("multi.example", 25, 255, 255, 26, 27));
  w.add_host(host("unmapped.example", 13));
  w.add_host(host("mapped.example", 14));
  w.add_host(host("redirect.example", 28));
  w.add_host(host("both.example", 29));
  // The small database holds this host as 30. Seeing 30 and no 31 shows that the small database
  // answers first and the main one adds nothing.
  w.add_host(host("small.example", 31));
  // The index follows the depth: ten.example is 60 and the deepest host 65. user_db uses 50 to 55
  // for the same hosts, so the order of the cut list can be read from the numbers.
  for (int i = 0; i < 6; ++i) w.add_host(host(kTenLevels[i], 60 + i));
  // Entries whose flag byte marks a match that may be coarser than the
  // URL (HASLEFT 0x08, HASRIGHT 0x10), and one without a category.
  HostEntry parent = host("parent.example", 32);
  parent.rec.flag = 0x08;
  w.add_host(parent);
  CategoryRec shallow;
  shallow.category = 33;
  shallow.flag = 0x10;
  w.add_paths("shallow.example", {{"dir/", shallow}});
  w.add_host(host("zeroed.example", 0));
  add_category_tables(w, true);
  return w;
}

// One host that the main database also has, under another category, to show which of the two is
// asked first.
urldb::UrlDbWriter small_db() {
  urldb::UrlDbWriter w;
  w.version = kSmallVersion;
  w.add_host(host("small.example", 30));
  add_category_tables(w, false);
  return w;
}

// The user database. Version 3 expects its items ahead of the main ones and categorise expects
// them after, which the shared hosts make visible: both.example gives 41, 29 in the first case and
// 29, 41 in the second.
urldb::UrlDbWriter user_db() {
  urldb::UrlDbWriter w;
  w.version = kUserVersion;
  w.add_host(host("user.example", 40));
  w.add_host(host("both.example", 41));
  // Negative categories refuse the request instead of giving an item: -1 leads to result 0x50001
  // and -2 on the next host to 0x50002.
  w.add_host(host("blocked.example", -1));
  w.add_host(host("npi.example", -2));
  // With six levels here and six in the main database there are twelve hits for ten places.
  // Version 3 keeps 55 to 50 and then 65 to 62; categorise keeps 65 to 60 and then 55 to 52.
  for (int i = 0; i < 6; ++i) w.add_host(host(kTenLevels[i], 50 + i));
  add_category_tables(w, false);
  return w;
}

// The IP database: one public IPv4 address, one private one and one IPv6 address, each as a
// single-address row.
testdb::IpDbWriter ip_db() {
  testdb::IpDbWriter w;
  testdb::Ipv4SingleRow v4;
  v4.address = {192, 0, 2, 1};
  // The age rating is left at its default; the matching row of cases() expects 0 with kHasAge set,
  // so it counts as given.
  v4.answer.category = 100;
  v4.answer.reputation = 7;
  v4.answer.country = "jp";
  v4.answer.location = "tokyo";
  v4.answer.volume_index = 5;
  // Counts per group, returned as stored: category 100 is only in the first group below, yet 1, 0,
  // 2 is expected.
  v4.answer.groups = {1, 0, 2};
  w.v4_single.push_back(v4);
  // A private address that the private-address answer hides.
  testdb::Ipv4SingleRow priv;
  // The private-address check, switched on in conf_keys, answers 20083 for this address with all
  // group counts 0. If 103 shows up, the ordinary look-up was not skipped.
  priv.address = {10, 1, 2, 3};
  priv.answer.category = 103;
  w.v4_single.push_back(priv);
  testdb::Ipv6SingleRow v6;
  // The eight 16-bit groups of 2001:db8::1, which cases() asks for in brackets inside a URL.
  v6.address = {0x2001, 0x0db8, 0, 0, 0, 0, 0, 1};
  v6.answer.category = 102;
  // As in the URL databases, 255 stands for no rating, so the expected flags have neither kHasRep
  // nor kHasAge.
  v6.answer.reputation = 255;
  v6.answer.age_rating = 255;
  v6.answer.country = "us";
  v6.answer.location = "boston";
  v6.answer.groups = {0, 3, 0};
  w.v6_single.push_back(v6);
  const long long v = kCatVersionSet;
  w.version_sets.push_back(urldb::version_row(v, {v, v, v, v, v, v, v, v, v, v, v}));
  // Three category groups; each address row carries its own group entry.
  w.add_ctgm(v, {{100}, {101}, {102}});
  w.group_versions.push_back(v);
  // Rows of this writer start with the table name, unlike the one-letter mark in the URL
  // databases. The text is handed over as bytes.
  const std::string cati = "CATI\t100\tIp\n";
  w.category_tables.push_back(
      testdb::category_table_record("CATI", kCatVersionSet, testdb::Bytes(cati.begin(), cati.end())));
  return w;
}

}  // namespace

// The writes are chained with &&, so the first failure stops the rest and files already written
// stay in db_dir. The URL writers carry their version inside; the IP writer takes it as an
// argument.
bool write_databases(const std::string &db_dir) {
  return main_db().write(db_dir + "/fcdb.now") && small_db().write(db_dir + "/fcdbsmall.now") &&
         user_db().write(db_dir + "/scdb.now") && ip_db().write(db_dir + "/ipdb.now", kIpVersion);
}

// The two path values are the file names from write_databases without the ".now" ending. The
// version set comes from the same constant as the tables, so the two cannot drift apart.
std::vector<std::pair<std::string, std::string>> conf_keys() {
  return {{"FC_DL_PATH_SMALLDB", "/fcdbsmall"},
          {"FC_DL_PATH_IPDB", "/ipdb"},
          {"CAT_VERSIONSET", std::to_string(kCatVersionSet)},
          {"URLDB_ENABLE", "1"},
          {"IPDB_ENABLE", "1"},
          {"X_IPDB_PRIVATE_IP_CHECK_ENABLE", "1"},
          {"X_KEYWORDDB_ENABLE", "0"}};
}

// A row reads: name, kind, URL, option, param2, variant, option2, then the expectation with the
// result first. Fields left off the end of an expectation are not compared, so a row checks only
// what it is about.
const std::vector<case_t> &cases() {
  using K = kind_t;
  // Both database bits of option2. A row with 0x10000 alone finds nothing for an IP address, so
  // 0x20000 is the bit that brings in the IP database.
  const int both = 0x30000;
  const int db_rep = kItem | kHasRep;  // a version-3 URL item whose reputation the database gives
  // Built once, on the first call, and kept until the program ends, so callers may hold on to the
  // returned reference.
  static const std::vector<case_t> table = {
      // ---- version 3 ----
      {"v3 main, reputation from its category", K::check3, "http://news.example/", 0, 2, 0, 0, {0, {20}, {kItem}, {4}}},
      {"v3 cascade gives every level, longest first",
       K::check3,
       "http://a.b.deep.example/",
       0,
       2,
       0,
       0,
       {0, {23, 22, 21}, {db_rep, db_rep, db_rep}}},
      {"v3 longest gives the longest level", K::check3, "http://a.b.deep.example/", 0x100, 2, 0, 0, {0, {23}}},
      {"v3 user database ahead of the main one",
       K::check3,
       "http://both.example/",
       0,
       2,
       0,
       0,
       {0, {41, 29}, {kItem | kUser, db_rep}}},
      {"v3 user database alone", K::check3, "http://www.user.example/", 0, 2, 0, 0, {0, {40}, {kItem | kUser}}},
      {"v3 refusing user entry", K::check3, "http://blocked.example/", 0, 2, 0, 0, {0x50001}},
      {"v3 refusing user entry, other kind", K::check3, "http://npi.example/", 0, 2, 0, 0, {0x50002}},
      {"v3 ten-item cut, user items first",
       K::check3,
       "http://e.d.c.b.a.ten.example/",
       0,
       2,
       0,
       0,
       {0, {55, 54, 53, 52, 51, 50, 65, 64, 63, 62}}},
      {"v3 unmapped category skipped", K::check3, "http://unmapped.example/", 0, 2, 0, 0, {0, {}}},
      {"v3 category mapped to the version set", K::check3, "http://mapped.example/", 0, 2, 0, 0, {0, {140}}},
      {"v3 embedded URL after the requested one",
       K::check3,
       "http://redirect.example/?u=http://news.example/",
       0x1,
       2,
       0,
       0,
       {0, {28, 20}, {db_rep, kItem | kEmbedded}}},
      {"v3 embedded URL not looked up without option 1",
       K::check3,
       "http://redirect.example/?u=http://news.example/",
       0,
       2,
       0,
       0,
       {0, {28}}},
      {"v3 small database answers before the main one", K::check3, "http://small.example/", 0, 2, 0, 0, {0, {30}}},
      {"v3 multi-category extra values",
       K::check3,
       "http://multi.example/",
       0x41000000,
       2,
       0,
       0,
       {0, {25}, {kItem}, {30}, {18}, {26}, {27}}},
      {"v3 path lower-cased, database values",
       K::check3,
       "http://paths.example/DIR/page",
       0x41000000,
       2,
       0,
       0,
       {0, {24}, {kItem | kHasRep | kHasAge}, {7}, {12}}},
      {"v3 variant 3 age rating without its flag",
       K::check3,
       "http://paths.example/dir/page",
       0,
       4,
       3,
       0,
       {0, {24}, {db_rep}, {7}, {12}}},
      {"v3 variant 1 age rating with its flag",
       K::check3,
       "http://paths.example/dir/page",
       0,
       4,
       1,
       0,
       {0, {24}, {db_rep | kHasAge}, {7}, {12}}},
      {"v3 nothing matches", K::check3, "http://nothing.example/", 0, 2, 0, 0, {0, {}}},
      // Domain only: the text itself is the matching URL (no parsing, no
      // lower-casing, no embedded URLs) and the user database is not asked.
      {"v3 domain only skips the user database",
       K::check3,
       "http://both.example/",
       0x800,
       2,
       0,
       0,
       {0, {29}, {db_rep}}},
      {"v3 domain only, every path entry of the host counts",
       K::check3,
       "http://paths.example/",
       0x800,
       2,
       0,
       0,
       {0, {24}, {db_rep}, {7}}},
      {"v3 domain only still walks the levels",
       K::check3,
       "http://a.b.deep.example/",
       0x800,
       2,
       0,
       0,
       {0, {23, 22, 21}}},
      {"v3 domain only looks up no embedded URL",
       K::check3,
       "http://redirect.example/?u=http://news.example/",
       0x801,
       2,
       0,
       0,
       {0, {28}}},
      {"v3 domain only with extra values",
       K::check3,
       "http://news.example/",
       0x41000800,
       2,
       0,
       0,
       {0, {20}, {kItem}, {4}, {0}}},
      {"v3 domain only, a bare host is no URL", K::check3, "news.example", 0x800, 2, 0, 0, {0x10012}},
      {"v3 domain only, the text is not normalised", K::check3, "HTTP://news.example/", 0x800, 2, 0, 0, {0x10012}},
      // Hybrid requests are refused while hybrid mode is off in kvt1.conf.
      {"v3 hybrid request with hybrid mode off", K::check3, "http://news.example/", 0x3000000, 2, 0, 0, {0x30001}},

      // ---- version 2 ----
      {"v2 main", K::check2, "http://news.example/", 0, 1, 0, 0, {0, {20}}},
      {"v2 derived reputation", K::check2, "http://news.example/", 0x41000000, 1, 0, 0, {0, {20}, {}, {4}, {0}}},
      {"v2 no derived reputation with option 0x10",
       K::check2,
       "http://news.example/",
       0x41000010,
       1,
       0,
       0,
       {0, {20}, {}, {255}, {255}}},
      {"v2 source attribute",
       K::check2,
       "http://paths.example/dir/page",
       0x41000800,
       1,
       0,
       0,
       {0, {24}, {}, {0x1107}, {0x110c}}},
      {"v2 derived value with the attribute",
       K::check2,
       "http://news.example/",
       0x41000800,
       1,
       0,
       0,
       {0, {20}, {}, {0x1004}, {0x1000}}},
      {"v2 user database ahead", K::check2, "http://both.example/", 0, 1, 0, 0, {0, {41, 29}}},
      {"v2 one item per database, the longest", K::check2, "http://e.d.c.b.a.ten.example/", 0, 1, 0, 0, {0, {55, 65}}},
      {"v2 embedded URL",
       K::check2,
       "http://redirect.example/?u=http://news.example/",
       0x1,
       1,
       0,
       0,
       {0, {28, 20}, {0, 0}}},
      {"v2 refusing user entry", K::check2, "http://blocked.example/", 0, 1, 0, 0, {0x50001}},
      {"v2 multi-category",
       K::check2,
       "http://multi.example/",
       0x41000000,
       1,
       0,
       0,
       {0, {25}, {}, {30}, {18}, {26}, {27}}},

      // ---- categorise ----
      {"categorise main, groups counted",
       K::categorize,
       "news.example",
       0,
       0,
       0,
       both,
       {0,
        {20},
        {kLocal | kItem | kUrlType},
        {4},
        {0},
        {0},
        {0},
        {kUrlType},
        {},
        {},
        3,
        {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
      {"categorise main before user",
       K::categorize,
       "http://both.example/",
       0,
       0,
       0,
       both,
       {0,
        {29, 41},
        {kLocal | kItem | kUrlType | kHasRep | kHasAge, kLocal | kUser | kItem | kUrlType | kHasRep | kHasAge}}},
      {"categorise multi-category groups",
       K::categorize,
       "http://multi.example/",
       0,
       0,
       0,
       both,
       {0,
        {25},
        {kLocal | kItem | kUrlType},
        {30},
        {18},
        {26},
        {27},
        {kUrlType},
        {},
        {},
        3,
        {0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
      {"categorise cascade by default", K::categorize, "http://a.b.deep.example/", 0, 0, 0, both, {0, {23, 22, 21}}},
      {"categorise longest", K::categorize, "http://a.b.deep.example/", 0x100, 0, 0, both, {0, {23}}},
      {"categorise ten-item cut, main items first",
       K::categorize,
       "http://e.d.c.b.a.ten.example/",
       0,
       0,
       0,
       both,
       {0, {65, 64, 63, 62, 61, 60, 55, 54, 53, 52}}},
      {"categorise IPv4 with country",
       K::categorize,
       "192.0.2.1",
       0,
       0,
       0,
       both,
       {0,
        {100},
        {kIpType | kItem | kLocal | kHasRep | kHasAge},
        {7},
        {0},
        {},
        {},
        {kIpType},
        {"jp"},
        {"tokyo"},
        3,
        {1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
      {"categorise IPv6 with country",
       K::categorize,
       "http://[2001:db8::1]/",
       0,
       0,
       0,
       both,
       {0,
        {102},
        {kIpType | kItem | kLocal},
        {},
        {},
        {},
        {},
        {kIpType},
        {"us"},
        {"boston"},
        3,
        {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
      {"categorise private address, ordinary look-up skipped",
       K::categorize,
       "10.1.2.3",
       0,
       0,
       0,
       both,
       {0,
        {20083},
        {kIpType | kItem | kLocal},
        {0},
        {0},
        {0},
        {0},
        {kIpType},
        {""},
        {""},
        3,
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
      {"categorise IP without the IP database", K::categorize, "192.0.2.1", 0, 0, 0, 0x10000, {0, {}}},
      {"categorise with no database chosen", K::categorize, "http://news.example/", 0, 0, 0, 0, {0, {}}},
      {"categorise refusing user entry", K::categorize, "http://blocked.example/", 0, 0, 0, both, {0x50001}},
      {"categorise unmapped skipped", K::categorize, "http://unmapped.example/", 0, 0, 0, both, {0, {}}},
      {"categorise domain only, a bare host completed",
       K::categorize,
       "news.example",
       0x800,
       0,
       0,
       both,
       {0, {20}, {kLocal | kItem | kUrlType}}},
      {"categorise domain only still asks the user database",
       K::categorize,
       "http://both.example/",
       0x800,
       0,
       0,
       both,
       {0, {29, 41}}},
      {"categorise hybrid with hybrid mode off", K::categorize, "http://news.example/", 0x1000, 0, 0, both, {0x30001}},
  };
  return table;
}

}  // namespace answers
