// Keyword database: files made by the real `openssl enc`, decryption
// failures, JSON shape errors, the table rules and the keyword step.
#include <regex.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/url_components.h"
#include "database/cs_match.h"
#include "database/keyword_db.h"
#include "kvt1.h"
#include "support/url_image_fixture.h"

namespace {

const char kPhrase[] = "Kw-Test-0042";  // 12 characters, as the publisher's

std::string g_dir;

class KeywordDirEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/kvt1_keyword_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_dir = tmpl;
  }
  void TearDown() override {
    if (!g_dir.empty()) std::system(("rm -rf '" + g_dir + "'").c_str());
  }
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new KeywordDirEnv);

std::string path_in_dir(const std::string &name) { return g_dir + "/" + name; }

void write_file(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), (std::streamsize)data.size());
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Encrypts json into `name` with the openssl command line, as the
// publisher does (salted, MD5 key derivation, one round).
std::string make_keyword_file(const std::string &name, const std::string &json, const std::string &phrase = kPhrase) {
  const std::string plain = path_in_dir(name + ".json");
  const std::string pass = path_in_dir(name + ".pass");
  const std::string out = path_in_dir(name);
  write_file(plain, json);
  write_file(pass, phrase + "\n");
  chmod(pass.c_str(), 0600);
  const std::string cmd = "openssl enc -aes-256-cbc -md md5 -salt -pass file:'" + pass + "' -in '" + plain +
                          "' -out '" + out + "' 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  unlink(plain.c_str());
  unlink(pass.c_str());
  return out;
}

const char kDocument[] = R"({
  "version": "2024052001",
  "100": {
    "default_category": "3.12",
    "content_rating": "2", "non_standard": "1", "illegal_content": "0", "brand_safe": "7",
    "sub_categories": [
      { "category": "5", "keywords": ["sport"],
        "sub_categories": [ { "category": "7", "keywords": ["foot ball", "rugby"] } ] },
      { "category": "6", "keywords": ["news.example"] },
      { "keywords": ["ignored"] }
    ]
  },
  "200": {
    "default_category": "9",
    "sub_categories": [ { "category": "1", "keywords": [], "default_category": "4" } ]
  },
  "300": {
    "sub_categories": [ { "category": "2", "keywords": ["zzqq"], "default_category": "8" } ]
  },
  "400": { "content_rating": null }
})";

url_match3_r_ items(const std::vector<int> &categories) {
  url_match3_r_ r;
  memset(&r, 0, sizeof(r));
  for (size_t i = 0; i < categories.size(); i++) r.category[i] = categories[i];
  r.count = (int)categories.size();
  return r;
}

struct Loaded {
  CKeywordDB db;
  Loaded(const std::string &file) {
    db.SetEnable("1");
    db.SetPassPhrase(kPhrase);
    EXPECT_EQ(db.Update(file), KEYWORDDB_STATUS_OK);
    EXPECT_EQ(db.Reload(), KEYWORDDB_STATUS_OK);
  }
};

}  // namespace

TEST(KeywordExpression, KeywordsBecomeLiteralAlternatives) {
  EXPECT_EQ(CKeywordDB::keyword_to_expression("a.b"), "a\\.b");
  EXPECT_EQ(CKeywordDB::keyword_to_expression("C d"), "c.*d");

  // Each keyword must match its own text literally and nothing that its
  // metacharacters would otherwise allow.
  struct Case {
    const char *keyword;
    const char *matches;
    const char *must_not_match;
  } cases[] = {
      {"a+b", "xa+by", "aab"}, {"(x)", "(x)", "x"},   {"[y]", "a[y]b", "y"},
      {"^z$", "q^z$q", "z"},   {"a|b", "a|b", "b"},   {"q?", "q?", "q"},
      {"x{2}", "x{2}", "xx"},  {"s*t", "s*t", "sst"}, {"back\\slash", "back\\slash", "backslash"},
      {"(", "a(b", "ab"},      {".", ".", "a"},       {"$", "$", "a"},
  };
  for (const Case &c : cases) {
    const std::string expr = CKeywordDB::keyword_to_expression(c.keyword);
    regex_t re;
    ASSERT_EQ(regcomp(&re, expr.c_str(), REG_EXTENDED | REG_NEWLINE), 0) << c.keyword << " -> " << expr;
    EXPECT_EQ(regexec(&re, c.matches, 0, nullptr, 0), 0) << c.keyword;
    EXPECT_EQ(regexec(&re, c.must_not_match, 0, nullptr, 0), REG_NOMATCH) << c.keyword;
    regfree(&re);
  }
}

TEST(KeywordDb, ReadsTablesAndRefinesItems) {
  Loaded l(make_keyword_file("full", kDocument));
  EXPECT_STREQ(l.db.Version(), "2024052001");

  // URL category 100: the level-2 entry wins over level 1; plain level 1;
  // no keyword: the default 3.12; zol ratings on every item.
  url_match3_r_ r = items({100});
  l.db.Match3("http://www.example.com/football/sport", URL_MATCH_OPT_KEYWORD, &r, 100);
  EXPECT_EQ(r.iab_t1_category[0], 5);
  EXPECT_EQ(r.iab_t2_category[0], 7);
  EXPECT_EQ(r.flag[0] & 0x01, 0x01);
  EXPECT_EQ(r.zol_content_rating[0], 2);
  EXPECT_EQ(r.zol_non_standard[0], 1);
  EXPECT_EQ(r.zol_illegal_content[0], 0);
  EXPECT_EQ(r.zol_brand_safe[0], 7);

  struct Case {
    const char *url;
    int t1, t2, t3, t4;
  } cases[] = {
      {"http://a.example/sport", 5, 0, 0, 0},    {"http://a.example/rugby", 5, 7, 0, 0},
      {"http://news.example/", 6, 0, 0, 0},      {"http://newsxexample/", 3, 12, 0, 0},  // the dot is literal
      {"http://a.example/SPORT", 3, 12, 0, 0},  // keywords are lower case, matched as given
      {"http://a.example/ignored", 3, 12, 0, 0},
  };
  for (const Case &c : cases) {
    url_match3_r_ q = items({100});
    l.db.Match3(c.url, URL_MATCH_OPT_KEYWORD, &q, 100);
    EXPECT_EQ(q.iab_t1_category[0], c.t1) << c.url;
    EXPECT_EQ(q.iab_t2_category[0], c.t2) << c.url;
    EXPECT_EQ(q.iab_t3_category[0], c.t3) << c.url;
    EXPECT_EQ(q.iab_t4_category[0], c.t4) << c.url;
    EXPECT_EQ(q.flag[0] & 0x01, 0x01) << c.url;
  }

  // 200: a sub-category default refines an existing top-level default;
  // the entry without keywords never matches.
  url_match3_r_ q = items({200, 300, 400, 999});
  l.db.Match3("http://zzqq.example/", URL_MATCH_OPT_KEYWORD, &q, 200);
  EXPECT_EQ(q.iab_t1_category[0], 1);
  EXPECT_EQ(q.iab_t2_category[0], 4);
  // 300: no top-level default, so the sub-category's default changes
  // nothing; its keyword matches.
  EXPECT_EQ(q.iab_t1_category[1], 2);
  // 400: no IAB data at all, zol entry of zeros (null rating).
  EXPECT_EQ(q.iab_t1_category[2], 0);
  EXPECT_EQ(q.flag[2] & 0x01, 0);
  ASSERT_NE(l.db.CurrentZol(), nullptr);
  EXPECT_EQ(l.db.CurrentZol()->count(400), 1u);
  // 999 is not in the database.
  EXPECT_EQ(q.iab_t1_category[3], 0);
  EXPECT_EQ(q.flag[3], 0);

  // 300 on a URL without its keyword: no default either.
  url_match3_r_ none = items({300});
  l.db.Match3("http://a.example/", URL_MATCH_OPT_KEYWORD, &none, 300);
  EXPECT_EQ(none.iab_t1_category[0], 0);
}

TEST(KeywordDb, OptionsGateTheStep) {
  Loaded l(make_keyword_file("gate", kDocument));
  const char *url = "http://a.example/sport";

  url_match3_r_ r = items({100});
  EXPECT_EQ(l.db.Match3(url, 0, &r, 55), 55);
  EXPECT_EQ(r.iab_t1_category[0], 0);
  EXPECT_EQ(r.flag[0], 0);

  // With 0x400 every item is looked up with the returned category.
  url_match3_r_ q = items({999, 998});
  EXPECT_EQ(l.db.Match3(url, URL_MATCH_OPT_KEYWORD | 0x400, &q, 100), 100);
  EXPECT_EQ(q.iab_t1_category[0], 5);
  EXPECT_EQ(q.iab_t1_category[1], 5);

  CKeywordDB off;
  off.SetPassPhrase(kPhrase);
  EXPECT_EQ(off.Update(path_in_dir("gate")), KEYWORDDB_STATUS_OK);  // switch off: nothing read
  EXPECT_EQ(off.CurrentTables(), nullptr);
  off.SetEnable("true");
  EXPECT_FALSE(off.IsEnabled());
}

TEST(KeywordDb, FailuresKeepTheCurrentSet) {
  Loaded l(make_keyword_file("good", kDocument));
  const std::string good = read_file(path_in_dir("good"));

  // Bad padding: turn the last plaintext byte into 0 by flipping the
  // matching byte of the block before it.
  std::string padded = good;
  const size_t plain_len = strlen(kDocument);
  const unsigned char pad = (unsigned char)(16 - plain_len % 16);
  padded[padded.size() - 17] = (char)(padded[padded.size() - 17] ^ pad);
  write_file(path_in_dir("badpad"), padded);

  std::string truncated = good.substr(0, good.size() - 5);  // not whole blocks
  write_file(path_in_dir("truncated"), truncated);
  write_file(path_in_dir("short"), good.substr(0, 10));
  write_file(path_in_dir("headonly"), good.substr(0, 16));
  write_file(path_in_dir("empty"), "");

  struct Case {
    std::string file;
    const char *phrase;
    int status;
  } cases[] = {
      {make_keyword_file("wrongphrase", kDocument, "Other-Phrase"), kPhrase, KEYWORDDB_STATUS_INVALID},
      {path_in_dir("good"), "Kw-Test-0043", KEYWORDDB_STATUS_INVALID},
      {path_in_dir("badpad"), kPhrase, KEYWORDDB_STATUS_INVALID},
      {path_in_dir("truncated"), kPhrase, KEYWORDDB_STATUS_INVALID},
      {path_in_dir("short"), kPhrase, KEYWORDDB_STATUS_INVALID},
      {path_in_dir("headonly"), kPhrase, KEYWORDDB_STATUS_INVALID},
      {path_in_dir("empty"), kPhrase, KEYWORDDB_STATUS_INVALID},
      {path_in_dir("missing"), kPhrase, KEYWORDDB_STATUS_OPENFAIL},
      {path_in_dir("good"), "", KEYWORDDB_STATUS_INVALID},  // no pass phrase configured
      {make_keyword_file("syntax", "{\"version\": \"1\", \"100\": {"), kPhrase, KEYWORDDB_STATUS_INVALID},
      {make_keyword_file("toparray", "[1, 2]"), kPhrase, KEYWORDDB_STATUS_INVALID},
      {make_keyword_file("catstring", R"({"version":"2","100":"x"})"), kPhrase, KEYWORDDB_STATUS_INVALID},
      {make_keyword_file("nokeywords", R"({"version":"2","100":{"sub_categories":[{"category":"1"}]}})"), kPhrase,
       KEYWORDDB_STATUS_INVALID},
      {make_keyword_file("kwstring", R"({"version":"2","100":{"sub_categories":[{"category":"1","keywords":"a"}]}})"),
       kPhrase, KEYWORDDB_STATUS_INVALID},
      {make_keyword_file("kwnumber", R"({"version":"2","100":{"sub_categories":[{"category":"1","keywords":[5]}]}})"),
       kPhrase, KEYWORDDB_STATUS_INVALID},
      {make_keyword_file("subsobj", R"({"version":"2","100":{"sub_categories":{}}})"), kPhrase,
       KEYWORDDB_STATUS_INVALID},
      {make_keyword_file("ratingnum", R"({"version":"2","100":{"brand_safe":3}})"), kPhrase, KEYWORDDB_STATUS_INVALID},
      {make_keyword_file("versionnum", R"({"version":2})"), kPhrase, KEYWORDDB_STATUS_INVALID},
      // a number beyond a double makes the parser throw
      {make_keyword_file("hugenum", R"({"version":"2","100":{"other":1e999}})"), kPhrase, KEYWORDDB_STATUS_INVALID},
      {make_keyword_file("deep", std::string(5000, '[') + std::string(5000, ']')), kPhrase, KEYWORDDB_STATUS_INVALID},
  };
  for (const Case &c : cases) {
    l.db.SetPassPhrase(c.phrase);
    EXPECT_EQ(l.db.Update(c.file), c.status) << c.file;
    EXPECT_EQ(l.db.Reload(), c.status) << c.file;
    EXPECT_STREQ(l.db.Version(), "2024052001") << c.file;
    url_match3_r_ r = items({100});
    l.db.Match3("http://a.example/sport", URL_MATCH_OPT_KEYWORD, &r, 100);
    EXPECT_EQ(r.iab_t1_category[0], 5) << c.file;
  }
}

TEST(KeywordDb, VersionAndNewFileRules) {
  CKeywordDB db;
  db.SetEnable("1");
  db.SetPassPhrase(kPhrase);

  // Without "version" the read succeeds but is never made current.
  const std::string nov = make_keyword_file("noversion", R"({"100":{"default_category":"1"}})");
  EXPECT_EQ(db.Update(nov), KEYWORDDB_STATUS_OK);
  EXPECT_EQ(db.Reload(), KEYWORDDB_STATUS_OK);
  EXPECT_STREQ(db.Version(), "");
  EXPECT_EQ(db.CurrentTables(), nullptr);

  // A ".new" file is read instead and then replaces the file.
  const std::string base = path_in_dir("keyworddb");
  write_file(base, "old contents");
  make_keyword_file("keyworddb.new", R"({"version":"2024060101","7":{"default_category":"2.3"}})");
  EXPECT_EQ(db.Update(base), KEYWORDDB_STATUS_OK);
  struct stat st;
  EXPECT_NE(stat((base + ".new").c_str(), &st), 0);
  EXPECT_NE(read_file(base), "old contents");
  EXPECT_EQ(db.Reload(), KEYWORDDB_STATUS_OK);
  EXPECT_STREQ(db.Version(), "2024060101");

  // Without ".new" the file itself is read (it is the renamed one).
  EXPECT_EQ(db.Update(base), KEYWORDDB_STATUS_OK);
  // A temporary set that is cleared is never made current.
  make_keyword_file("keyworddb.new", R"({"version":"2024070101"})");
  EXPECT_EQ(db.Update(base), KEYWORDDB_STATUS_OK);
  EXPECT_EQ(db.ClearTemporary(), 0);
  EXPECT_EQ(db.Reload(), KEYWORDDB_STATUS_OK);
  EXPECT_STREQ(db.Version(), "2024060101");

  db.Fini();
  EXPECT_EQ(db.CurrentTables(), nullptr);
  EXPECT_STREQ(db.Version(), "2024060101");
}

// The keyword step as url_match3 runs it: the main matcher refines its
// items, the small matcher never does.
TEST(KeywordDb, MatcherRunsTheStepOnTheMainDatabaseOnly) {
  const urldb::SharedImage &img = urldb::shared_url_image("keyword", [](urldb::UrlDbWriter &w) {
    w.add_domain("sport.example", 100);
    w.add_domain("other.example", 200);
  });
  ASSERT_EQ(img.build_result, 0);
  const std::string file = make_keyword_file("matcher", kDocument);

  CUrlComponents url;
  ASSERT_EQ(url.set("http://www.sport.example/rugby", true, false, false, true), 0);
  const std::string m = url.matching_url();

  auto main = urldb::attach_matcher(img.image_path);
  ASSERT_TRUE(main);
  main->SetKeywordDBEnable("1");
  main->SetKeywordDBPassword(kPhrase);
  std::string path = file;
  ASSERT_EQ(main->UpdateKeywordDB(path), 0);
  ASSERT_EQ(main->ReloadKeywordDB(), 0);
  EXPECT_STREQ(main->GetKeywordDBVersionString(), "2024052001");

  url_match3_r_ r;
  memset(&r, 0, sizeof(r));
  EXPECT_EQ(main->url_match3(m.c_str(), URL_MATCH_OPT_KEYWORD, &r, url), 100);
  ASSERT_EQ(r.count, 1);
  EXPECT_EQ(r.iab_t1_category[0], 5);
  EXPECT_EQ(r.iab_t2_category[0], 7);
  EXPECT_EQ(r.flag[0], 0x01);
  EXPECT_EQ(r.zol_brand_safe[0], 7);

  // The small database's matcher: the same image, marked small.
  auto small = urldb::attach_matcher(img.image_path);
  ASSERT_TRUE(small);
  small->SetSmallDB(true);
  small->SetKeywordDBEnable("1");
  small->SetKeywordDBPassword(kPhrase);
  path = file;
  ASSERT_EQ(small->UpdateKeywordDB(path), 0);
  ASSERT_EQ(small->ReloadKeywordDB(), 0);
  url_match3_r_ s;
  memset(&s, 0, sizeof(s));
  EXPECT_EQ(small->url_match3(m.c_str(), URL_MATCH_OPT_KEYWORD, &s, url), 100);
  ASSERT_EQ(s.count, 1);
  EXPECT_EQ(s.iab_t1_category[0], 0);
  EXPECT_EQ(s.flag[0], 0);
  // The engine refines the small database's items with the main matcher.
  EXPECT_EQ(main->keyworddb_match3(m.c_str(), URL_MATCH_OPT_KEYWORD, &s, url, 100), 100);
  EXPECT_EQ(s.iab_t1_category[0], 5);
  main->FiniKeywordDB();
  small->FiniKeywordDB();
}
