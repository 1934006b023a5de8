// The check front-ends through the real engine: database files written by
// the test writers, images built by the real builders, the engine begun
// from meta.json, URLs and addresses checked. One main, one small and one
// IP image for the whole binary (images are at least 128 MiB).
#include <gtest/gtest.h>
#include <picojson.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/handle.h"
#include "common/option_bits.h"
#include "common/url_components.h"
#include "database/cs_setshm_ipdb.h"
#include "engines/check_walk.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_check.h"
#include "kvt1.h"
#include "support/ip_db_writer.h"
#include "support/url_db_writer.h"
#include "support/url_image_fixture.h"

namespace {

// The digits after "now." tie the images together: the small name starts with the main version
// 2024010101, followed by digits of its own.
const char kMain[] = "fcdb.now.2024010101001.map";
const char kSmall[] = "fcdbsmall.now.2024010101005001.map";
const char kIp[] = "ipdb.now.2024010100001.map";
const long long kSet = 2021090101;

// Drops ".map" to get the database name that the image is built from.
std::string strip_map(const std::string &name) { return name.substr(0, name.size() - 4); }

// Just the main database gets these tables here. The small one is built without them, and the IP
// one adds its own, with another category name.
void add_tables(urldb::UrlDbWriter &w) {
  w.add_version_sets({urldb::version_row(kSet, {kSet})});
  w.add_category_table("CATI", kSet, "CATI\t96\tName\n");
}

// Writes and builds the three images in turn and stops at the first failure, returning its code,
// so a nonzero result may leave some images unbuilt. The hosts are chosen in pairs: what the small
// database says about one is set against what the main database says.
int build_images() {
  urldb::UrlDbWriter main;
  main.version = "2024010101";
  main.add_domain("example.com", 10);
  main.add_domain("sub.example.com", 11);
  main.add_domain("refuse.example", 50);
  main.add_domain("zero.example", 60);
  main.add_domain("mixed.example", 70);
  urldb::CategoryRec deep;
  deep.category = 12;
  deep.reputation = 3;
  main.add_paths("paths.example", {{"deep/", deep}});
  /* Three categories, no reputation (255) and an age rating of its own. */
  urldb::HostEntry multi;
  multi.domain = "multi.example";
  multi.rec.category = 20;
  multi.rec.category2 = 21;
  multi.rec.category3 = 22;
  multi.rec.reputation = 255;
  multi.rec.age_rating = 7;
  main.add_host(multi);
  add_tables(main);
  std::string path;
  int r = urldb::build_image(main, strip_map(kMain), &path, false);
  if (r != 0) return r;

  urldb::UrlDbWriter small;
  small.version = "4010101005";
  small.add_domain("small.example", 30);
  /* A refusing entry that does not block: the small matcher passes over
   * it, and the main database answers. */
  small.add_domain("refuse.example", -1);
  // Category 0 is a real entry here, distinct from a miss and from the refusing -1, and the check
  // functions treat it differently.
  small.add_domain("zero.example", 0);
  small.add_domain("mixed.example", -1);
  // Child of a refusing parent. The small database answers 31 for it, and the main database's 70
  // for mixed.example is then not added.
  small.add_domain("a.mixed.example", 31);
  r = urldb::build_image(small, strip_map(kSmall), &path, true);
  if (r != 0) return r;

  testdb::IpDbWriter ip;
  testdb::Ipv4SingleRow row;
  row.address = {192, 0, 2, 1};
  row.answer.category = 100;
  row.answer.reputation = 7;
  row.answer.country = "jp";
  row.answer.location = "tokyo";
  ip.v4_single.push_back(row);
  ip.version_sets.push_back(urldb::version_row(kSet, {kSet}));
  const std::string cati = "CATI\t96\tIp name\n";
  ip.category_tables.push_back(testdb::category_table_record("CATI", kSet, testdb::Bytes(cati.begin(), cati.end())));
  std::string db = urldb::scratch_dir() + "/" + strip_map(kIp);
  // The database has to be on disk before the image builder reads it, and a failed write ends here
  // with -1.
  if (!ip.write(db, "2024010100")) return -1;
  std::string image = urldb::scratch_dir() + "/" + kIp;
  CCsSetshmIPDB builder;
  return builder.CreateNewShm(db, image);
}

picojson::value meta() {
  picojson::object o;
  o["fcdb"] = picojson::value(kMain);
  o["fcdbsmall"] = picojson::value(kSmall);
  o["ipdb"] = picojson::value(kIp);
  return picojson::value(o);
}

// Keeps the parsed URL and its matching text together. Take m() while the object is alive, and do
// not move the object once a pointer to its url has been handed out.
struct Parsed {
  CUrlComponents url;
  explicit Parsed(const char *text) { url.set(text, true, false, false, true); }
  const char *m() const { return url.matching_url().c_str(); }
};

// Lists the categories in the container's own order, so comparing the vectors checks the order of
// the hits as well as their values.
std::vector<int> cats(const check2_result &r) {
  std::vector<int> v;
  for (auto &i : r.items) v.push_back(i.category);
  return v;
}
std::vector<int> cats(const check3_result &r) {
  std::vector<int> v;
  for (auto &i : r.items) v.push_back(i.category);
  return v;
}
std::vector<int> cats(const check_categorize_url_result &r) {
  std::vector<int> v;
  for (auto &i : r.items) v.push_back(i.category);
  return v;
}

}  // namespace

class EngineCheck : public ::testing::Test {
 protected:
  // Runs once for all the tests of the suite, because building the images is slow. The tests share
  // the handle and the attached images, so one that ends the engine has to begin it again.
  static void SetUpTestSuite() {
    ASSERT_EQ(0, build_images());
    ASSERT_EQ(0, fc_engine_init(0));
    ASSERT_EQ(0, fc_engine_init_ipdb(0));
    const std::string dir = urldb::scratch_dir();
    handle_ = create_handle();
    snprintf(handle_->conf_path, sizeof handle_->conf_path, "%s/kvt1.conf", dir.c_str());
    snprintf(handle_->DB_PATH, sizeof handle_->DB_PATH, "%s", dir.c_str());
    snprintf(handle_->URLDB_ENABLE, sizeof handle_->URLDB_ENABLE, "1");
    snprintf(handle_->IPDB_ENABLE, sizeof handle_->IPDB_ENABLE, "1");
    // Keyword data stays off, so the checks here rest on the URL and IP images alone.
    snprintf(handle_->X_KEYWORDDB_ENABLE, sizeof handle_->X_KEYWORDDB_ENABLE, "0");
    ASSERT_EQ(0, fc_engine_set_enabled_db(handle_, 0));
    std::ofstream(dir + "/kvt1.conf") << "FC_DL_HOST=dl.example.test\nFC_DL_PATH=/fcdb\nFC_PLACE=test\n"
                                         "FC_DL_PATH_SMALLDB=/fcdbsmall\nCAT_VERSIONSET=LATEST\n"
                                         "X_FC_UNSUPPORTED_URL_CHECK_ENABLE=1\n"
                                         "X_IPDB_PRIVATE_IP_CHECK_ENABLE=1\n";
    ASSERT_EQ(0, fc_engine_read_conf_file(handle_, reinterpret_cast<void **>(&handle_->fc_conf)));
    begin();
  }
  // Kept apart from the suite's setup so that the not-ready test can attach the images again
  // afterwards.
  static void begin() {
    picojson::value m = meta();
    ASSERT_EQ(0, fc_engine_begin(handle_, &m));
    ASSERT_EQ(0, fc_engine_begin_ipdb(handle_, &m));
    ASSERT_EQ(1u, handle_->urldb_ready);
  }
  // Ends the engine only when setup got as far as reading the configuration, then clears the
  // shared pointer so that nothing uses the freed handle.
  static void TearDownTestSuite() {
    if (handle_ && handle_->fc_conf) {
      fc_engine_end(handle_, 0);
      fc_engine_end_ipdb(handle_, 0);
    }
    fc_engine_uninit(0);
    fc_engine_uninit_ipdb(0);
    free_handle(handle_);
    handle_ = nullptr;
  }

  // In this and the two helpers below, dbs picks the databases by bit: 1 is the main one, 2 the
  // small one and 3 both, with the small one asked first.
  int check2(const char *u, int dbs, check2_result *r) {
    Parsed p(u);
    return fc_engine_check_url2(handle_, p.m(), 0, r, p.url, dbs);
  }
  int check3(const char *u, int dbs, check3_result *r, int option = 0) {
    Parsed p(u);
    return fc_engine_check_url3(handle_, p.m(), option, r, p.url, dbs);
  }
  // Takes the parsed URL alone, without a separate matching text, unlike the two helpers above.
  int categorize(const char *u, int dbs, check_categorize_url_result *r, int option = 0) {
    Parsed p(u);
    return fc_engine_check_categorize_url(handle_, p.url, option, 0, dbs, r);
  }

  static handle_t_ *handle_;
};

handle_t_ *EngineCheck::handle_ = nullptr;

TEST_F(EngineCheck, MainDatabaseAnswers) {
  check2_result r2;
  ASSERT_EQ(0, check2("http://www.example.com/", 3, &r2));
  EXPECT_EQ(std::vector<int>{10}, cats(r2));
  EXPECT_GT(r2.items.begin()->domain_length, 0);
  EXPECT_NE(nullptr, strstr(r2.items.begin()->turl, "example.com"));

  check3_result r3;
  ASSERT_EQ(0, check3("http://www.example.com/", 3, &r3));
  EXPECT_EQ(std::vector<int>{10}, cats(r3));

  check_categorize_url_result rc;
  ASSERT_EQ(0, categorize("http://www.example.com/", 3, &rc));
  EXPECT_EQ(std::vector<int>{10}, cats(rc));

  /* Nothing matches: 0 and nothing inserted. */
  check3_result none;
  // A miss is not an error: the code is 0 and just the empty result tells.
  ASSERT_EQ(0, check3("http://unknown.test/", 3, &none));
  EXPECT_TRUE(none.items.empty());
}

TEST_F(EngineCheck, CascadeLongestAndSimpleOverSeveralHits) {
  /* sub.example.com hits both domain levels. */
  check3_result cascade;
  ASSERT_EQ(0, check3("http://www.sub.example.com/", 1, &cascade));
  ASSERT_EQ((std::vector<int>{10, 11}), cats(cascade)) << "shortest first";
  EXPECT_LT(cascade.items.begin()->domain_length, cascade.items.rbegin()->domain_length);

  check3_result longest;
  // Option 0x100 keeps the longest match alone, so of 10 and 11 just sub.example.com's 11 is left.
  ASSERT_EQ(0, check3("http://www.sub.example.com/", 1, &longest, 0x100));
  EXPECT_EQ(std::vector<int>{11}, cats(longest));

  check3_result simple;
  // Option 0x400 is the simple mode: one item with the matcher's category, no match lengths, and
  // 255 for the reputation.
  ASSERT_EQ(0, check3("http://www.sub.example.com/", 1, &simple, 0x400));
  ASSERT_EQ(1u, simple.items.size());
  EXPECT_EQ(11, simple.items.begin()->category) << "the matcher's result: the longest domain";
  EXPECT_EQ(255, simple.items.begin()->reputation);
  EXPECT_EQ(0, simple.items.begin()->domain_length);

  check_categorize_url_result rc;
  ASSERT_EQ(0, categorize("http://www.sub.example.com/", 1, &rc, 0x100));
  EXPECT_EQ(std::vector<int>{11}, cats(rc));

  /* A path entry. */
  check3_result path;
  ASSERT_EQ(0, check3("http://paths.example/deep/x.html", 1, &path));
  ASSERT_EQ(std::vector<int>{12}, cats(path));
  EXPECT_GT(path.items.rbegin()->path_length, 0);
  EXPECT_EQ(3, path.items.rbegin()->reputation);
}

TEST_F(EngineCheck, SmallDatabaseHitsAndRefusals) {
  // c2 is what check-2 should give, c3 what check-3 and categorize should give. The two differ in
  // one row: for zero.example check-2 moves on to the main database and finds 60, while the others
  // keep the small database's 0.
  struct Case {
    const char *url;
    int dbs;
    std::vector<int> c2, c3;
  } cases[] = {
      {"http://small.example/", 3, {30}, {30}},
      {"http://small.example/", 2, {30}, {30}},
      {"http://small.example/", 1, {}, {}},
      {"http://refuse.example/", 3, {50}, {50}},
      {"http://refuse.example/", 1, {50}, {50}},
      /* a single hit of category 0: check-2 asks the main database */
      {"http://zero.example/", 3, {60}, {0}},
      /* refusing parent passed over, the child kept */
      {"http://a.mixed.example/", 3, {31}, {31}},
      /* small miss: main */
      {"http://www.example.com/", 3, {10}, {10}},
      {"http://www.example.com/", 2, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.url) + " dbs " + std::to_string(c.dbs));
    check2_result r2;
    ASSERT_EQ(0, check2(c.url, c.dbs, &r2));
    EXPECT_EQ(c.c2, cats(r2));
    check3_result r3;
    ASSERT_EQ(0, check3(c.url, c.dbs, &r3));
    EXPECT_EQ(c.c3, cats(r3));
    check_categorize_url_result rc;
    ASSERT_EQ(0, categorize(c.url, c.dbs, &rc));
    EXPECT_EQ(c.c3, cats(rc));
  }
}

TEST_F(EngineCheck, FixedAnswersAndKeywordSwitch) {
  /* A private address: the unsupported-only check and simple mode carry the fixed category. */
  check3_result only;
  Parsed p("http://10.1.2.3/");
  // Asks for the fixed answers without looking in a database. The address is private, so it gets
  // 20083.
  ASSERT_EQ(0, fc_engine_check_url3_unsupported_url_only(handle_, p.m(), 0, &only, p.url));
  EXPECT_EQ(std::vector<int>{20083}, cats(only));
  check3_result simple;
  ASSERT_EQ(0, check3("http://10.1.2.3/", 1, &simple, 0x400));
  EXPECT_EQ(std::vector<int>{20083}, cats(simple));
  /* An ordinary URL: no fixed answer. */
  check3_result plain;
  Parsed q("http://www.example.com/");
  ASSERT_EQ(0, fc_engine_check_url3_unsupported_url_only(handle_, q.m(), 0, &plain, q.url));
  EXPECT_TRUE(plain.items.empty());

  check3_result kw;
  // The keyword option is refused with an error and no items, although the same URL without it
  // would give category 10.
  EXPECT_EQ(KVT1_ERR_NOTIMPL, check3("http://www.example.com/", 3, &kw, 0x10000000));
  EXPECT_TRUE(kw.items.empty());
}

TEST_F(EngineCheck, MatchingTextThatCannotBeSplit) {
  CUrlComponents url;
  // The components are valid and just the separate matching text is bad, so the error must come
  // from splitting that text.
  ASSERT_EQ(0, url.set("http://www.example.com/", true, false, false, true));
  for (const char *text : {"", "http://", "mailto:"}) {
    SCOPED_TRACE(text);
    check2_result r2;
    check3_result r3;
    /* Both databases refuse the text; the small one's failure is
     * forgotten, the main one's is the answer. */
    EXPECT_EQ(KVT1_ERR_INVALIDURL, fc_engine_check_url2(handle_, text, 0, &r2, url, 3));
    EXPECT_EQ(KVT1_ERR_INVALIDURL, fc_engine_check_url3(handle_, text, 0, &r3, url, 3));
    // With the small database alone there is no later answer to replace its failure, so its error
    // is the result.
    EXPECT_EQ(KVT1_ERR_INVALIDURL, fc_engine_check_url3(handle_, text, 0, &r3, url, 2));
    EXPECT_TRUE(r2.items.empty() && r3.items.empty());
  }
}

TEST_F(EngineCheck, IpCategorisation) {
  CUrlComponents addr;
  ASSERT_EQ(0, addr.set("http://192.0.2.1/", true, false, false, true));
  check_categorize_ip_result r;
  ASSERT_EQ(0, fc_engine_check_categorize_ip(handle_, addr, nullptr, 0, 0, &r));
  ASSERT_EQ(1u, r.items.size());
  EXPECT_EQ(100, r.items[0].category);
  EXPECT_EQ(7, r.items[0].reputation);
  EXPECT_EQ("jp", r.items[0].country_code);
  EXPECT_EQ("tokyo", r.items[0].location_string);

  /* A miss leaves the vector as it was. */
  CUrlComponents miss;
  ASSERT_EQ(0, miss.set("http://198.51.100.9/", true, false, false, true));
  // r still holds the hit from above, so one item afterwards shows that a miss neither clears the
  // result nor adds to it.
  ASSERT_EQ(0, fc_engine_check_categorize_ip(handle_, miss, nullptr, 0, 0, &r));
  EXPECT_EQ(1u, r.items.size());

  /* A private address with the private-IP switch on. */
  CUrlComponents priv;
  ASSERT_EQ(0, priv.set("http://10.0.0.1/", true, false, false, true));
  check_categorize_ip_result rp;
  // The address is in no image: the category 20083 comes from the private-address check, which the
  // configuration switched on.
  ASSERT_EQ(0, fc_engine_check_categorize_ip_for_private_ip(handle_, priv, nullptr, 0, 0, &rp));
  ASSERT_EQ(1u, rp.items.size());
  EXPECT_EQ(20083, rp.items[0].category);
}

TEST_F(EngineCheck, ThreadsShareTheImages) {
  const char *urls[] = {"http://www.example.com/", "http://small.example/", "http://zero.example/",
                        "http://www.sub.example.com/", "http://unknown.test/"};
  const std::vector<int> want[] = {{10}, {30}, {0}, {10, 11}, {}};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Offsets each thread by its number so that threads ask for different URLs at the same
        // step: at i = 0 thread 3 starts with entry 3. The 5 must match the length of both tables.
        const int k = (i + t) % 5;
        Parsed p(urls[k]);
        check3_result r;
        // Mismatches are counted and asserted once after the joins, so a broken build does not
        // print up to 16000 failures.
        if (fc_engine_check_url3(handle_, p.m(), 0, &r, p.url, 3) != 0 || cats(r) != want[k]) ++wrong;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(0, wrong.load());
}

/* Every field of every item, in order. */
void expect_same_items(const check3_result &want, const check3_result &got, const std::string &what) {
  // Has to stop here on unequal sizes, because the loop below advances g without testing for its
  // end.
  ASSERT_EQ(want.items.size(), got.items.size()) << what;
  auto g = got.items.begin();
  for (const check3_result_item &w : want.items) {
    // Compares the raw bytes, including any padding and the unused ends of text buffers, so both
    // ways of checking must fill an item identically, not just equal field by field.
    EXPECT_EQ(0, memcmp(&w, &*g, sizeof w)) << what << ": category " << w.category << " / " << g->category;
    ++g;
  }
}

/* The batch gives each check what it gets alone: hits in either database,
 * refusals, modes, the keyword refusal, texts that cannot be split and
 * missing parts, in batches that end in a part group. */
TEST_F(EngineCheck, BatchAnswersAsOneAtATime) {
  const char *urls[] = {"http://www.example.com/",
                        "http://small.example/",
                        "http://refuse.example/",
                        "http://zero.example/",
                        "http://a.mixed.example/",
                        "http://www.sub.example.com/x",
                        "http://paths.example/deep/x.html",
                        "http://unknown.test/",
                        "http://10.1.2.3/",
                        "mailto:nobody",
                        "http://localhost/"};
  const int options[] = {0, 0x100, 0x400, 0x1000000, 0x1000400, 0x10000000, 0x800};
  for (int dbs : {1, 2, 3}) {
    std::vector<std::unique_ptr<Parsed>> parsed;
    std::vector<check3_result> want, got;
    std::vector<int> want_code;
    std::vector<fc_engine_check3_request> batch;
    size_t k = 0;
    for (int round = 0; round < 3; ++round)
      for (const char *u : urls) {
        // Each Parsed lives on the heap, so the url addresses stored in the batch stay good while
        // the vector grows.
        parsed.emplace_back(new Parsed(u));
        const int option = options[k++ % 7];
        want.emplace_back();
        want_code.push_back(
            fc_engine_check_url3(handle_, parsed.back()->m(), option, &want.back(), parsed.back()->url, dbs));
        // The code starts at 12345, so an entry that the batch forgets to answer shows up as a
        // mismatch. The result pointer has to wait until got has its final size.
        batch.push_back({&parsed.back()->url, option, nullptr, 12345});
      }
    got.resize(batch.size());
    // Set after the resize, since growing the vector later would move the results and leave these
    // pointers dangling.
    for (size_t i = 0; i < batch.size(); ++i) batch[i].result = &got[i];
    // The two extra requests lack a URL and a result. Each must get an error code of its own
    // without disturbing the 33 before it.
    batch.push_back({nullptr, 0, nullptr, 12345});
    batch.push_back({&parsed[0]->url, 0, nullptr, 12345});
    // The call answers 0 even though some entries fail: errors of single checks are reported in
    // their own code fields.
    ASSERT_EQ(0, fc_engine_check_url3_many(handle_, batch.data(), batch.size(), dbs));
    for (size_t i = 0; i < want.size(); ++i) {
      const std::string what = parsed[i]->url.get_original_url() + " option " + std::to_string(batch[i].option) +
                               " dbs " + std::to_string(dbs);
      EXPECT_EQ(want_code[i], batch[i].code) << what;
      expect_same_items(want[i], got[i], what);
    }
    EXPECT_EQ(KVT1_ERR_INVALIDPARAMETER, batch[want.size()].code);
    EXPECT_EQ(KVT1_ERR_INVALIDPARAMETER, batch[want.size() + 1].code);
  }
  // An empty batch may come with a null pointer, but a null pointer with a count of 1 is refused.
  EXPECT_EQ(0, fc_engine_check_url3_many(handle_, nullptr, 0, 3));
  EXPECT_EQ(KVT1_ERR_INVALIDPARAMETER, fc_engine_check_url3_many(handle_, nullptr, 1, 3));
}

TEST_F(EngineCheck, NotReadyWithoutImages) {
  // Ends the engine that the whole suite shares, so begin() must run again before this test
  // finishes.
  fc_engine_end(handle_, 0);
  fc_engine_end_ipdb(handle_, 0);
  check2_result r2;
  EXPECT_EQ(KVT1_ERR_DBNOTREADY, check2("http://www.example.com/", 3, &r2));
  check3_result r3;
  EXPECT_EQ(KVT1_ERR_DBNOTREADY, check3("http://www.example.com/", 3, &r3));
  Parsed p("http://www.example.com/");
  // The code starts at 0, so the not-ready error below must really have been written by the batch.
  fc_engine_check3_request q{&p.url, 0, &r3, 0};
  ASSERT_EQ(0, fc_engine_check_url3_many(handle_, &q, 1, 3));
  EXPECT_EQ(KVT1_ERR_DBNOTREADY, q.code);
  check_categorize_url_result rc;
  EXPECT_EQ(KVT1_ERR_DBNOTREADY, categorize("http://www.example.com/", 2, &rc));
  CUrlComponents addr;
  ASSERT_EQ(0, addr.set("http://192.0.2.1/", true, false, false, true));
  check_categorize_ip_result ri;
  EXPECT_EQ(KVT1_ERR_DBNOTREADY, fc_engine_check_categorize_ip(handle_, addr, nullptr, 0, 0, &ri));
  EXPECT_TRUE(r2.items.empty() && r3.items.empty() && rc.items.empty() && ri.items.empty());
  // Puts the images back for the tests that follow. The check after it shows that the engine works
  // again after an end and a second begin.
  begin();
  ASSERT_EQ(0, check3("http://www.example.com/", 3, &r3));
  EXPECT_EQ(std::vector<int>{10}, cats(r3));
}

namespace {

/* What a walk hands its sink, the matched key copied. */
struct walk2_sink : check_walk::check2_sink {
  std::vector<check_walk::check2_item> items;
  std::vector<std::string> keys;
  // Starts at -1 so that a walk which never reports its count can be told from one that reports 0.
  int count = -1;
  void put(int n, const check_walk::check2_item &it) override {
    // The walk must number its items from 0 without gaps, so n has to equal the number already
    // received.
    EXPECT_EQ(static_cast<int>(items.size()), n);
    items.push_back(it);
    keys.push_back(it.matched_key);
  }
  void set_count(int n) override { count = n; }
};

struct walk3_sink : check_walk::check3_sink {
  std::vector<check_walk::check3_item> items;
  int count = -1;
  void put(int n, const check_walk::check3_item &it) override {
    EXPECT_EQ(static_cast<int>(items.size()), n);
    items.push_back(it);
  }
  void set_count(int n) override { count = n; }
};

/* The two hosts' forms of the version-2 walk, apart from trace texts. */
check_walk::check2_settings daemon_form(handle_t_ *h) {
  check_walk::check2_settings s;
  s.handle = h;
  s.map_all = true;
  return s;
}
// zero_2nd makes the second and third categories appear as 0 when the option did not ask for them.
// With values off, an item carries no reputation or age rating, even under the extra-values
// option.
check_walk::check2_settings library_form(handle_t_ *h, bool values) {
  check_walk::check2_settings s;
  s.handle = h;
  s.zero_2nd = true;
  s.values = values;
  return s;
}

}  // namespace

/* The shared check walks over a real answer: the per-host fields decide
 * what an item carries; the rules give the same numbers to both. */
TEST_F(EngineCheck, CheckWalksGiveEachHostItsForm) {
  const char *text = "http://www.multi.example/";
  // One row sets the host form and the option, then says which parts the item must carry. The
  // numbers count only where the matching with_ flag is true.
  struct case2 {
    const char *name;
    check_walk::check2_settings s;
    int option;
    bool with_2nd;
    int second, third;
    bool with_values;
    int reputation, age_rating;
  };
  const case2 cases2[] = {
      {"daemon, one category", daemon_form(handle_), 0, false, 0, 0, false, 0, 0},
      {"library, one category: the others as 0", library_form(handle_, true), 0, true, 0, 0, false, 0, 0},
      {"multi-category", daemon_form(handle_), KVT1_OPT_MULTI_CATEGORY, true, 21, 22, false, 0, 0},
      {"extra values: derived reputation, the database's age rating", daemon_form(handle_), KVT1_OPT_EXTRA_VALUES, true,
       21, 22, true, 0, 7},
      {"extra values with log analysis: no derived reputation", library_form(handle_, true),
       KVT1_OPT_EXTRA_VALUES | KVT1_OPT_CHECK2_LOG_ANALYSIS, true, 21, 22, true, 255, 7},
      {"a record without values", library_form(handle_, false), KVT1_OPT_EXTRA_VALUES, true, 21, 22, false, 0, 0},
  };
  for (const case2 &c : cases2) {
    SCOPED_TRACE(c.name);
    Parsed p(text);
    walk2_sink out;
    ASSERT_EQ(0, check_walk::check2(c.s, out, p.url, c.option, false, text, 3));
    ASSERT_EQ(1, out.count);
    ASSERT_EQ(1u, out.items.size());
    const check_walk::check2_item &it = out.items[0];
    EXPECT_FALSE(it.user);
    EXPECT_EQ(20, it.category);
    EXPECT_EQ(0, it.level);
    EXPECT_EQ(c.with_2nd, it.with_2nd);
    // Packs two small numbers into one comparison, so a failure shows both: 21 and 22 become
    // 21022.
    if (c.with_2nd) EXPECT_EQ(c.second * 1000 + c.third, it.category_2nd * 1000 + it.category_3rd);
    EXPECT_EQ(c.with_values, it.with_values);
    // The database stores reputation 255 for this host. The walk turns it into a derived 0, giving
    // 0 * 1000 + 7 = 7, but under log analysis 255 stays and the value is 255007.
    if (c.with_values) EXPECT_EQ(c.reputation * 1000 + c.age_rating, it.reputation * 1000 + it.age_rating);
    EXPECT_NE(std::string::npos, out.keys[0].find("multi.example")) << out.keys[0];
    EXPECT_EQ(static_cast<int>(strstr(text, "multi.example") - text), it.matched_index);
  }

  // The single-URL step: level from 0, the second and third categories
  // and the resolved values whatever the option.
  {
    Parsed p(text);
    walk2_sink out;
    ASSERT_EQ(0, check_walk::check2_single_url(daemon_form(handle_), out, p.url, 0, text, 3));
    ASSERT_EQ(1, out.count);
    const check_walk::check2_item &it = out.items[0];
    // Option 0 is passed, yet both groups are filled in, unlike the daemon form's plain check in
    // the first row above.
    EXPECT_TRUE(it.with_2nd && it.with_values);
    EXPECT_EQ(21, it.category_2nd);
    EXPECT_EQ(22, it.category_3rd);
    EXPECT_EQ(0, it.reputation);
    EXPECT_EQ(7, it.age_rating);
  }

  struct case3 {
    const char *name;
    bool quality;
    int option, variant;
    bool with_2nd, with_age;
    int flag_bits; /* above the engine's flag byte */
  };
  // This bit is expected in the flag of every row, with the age-rating mark added where the row
  // says so.
  const int item = 0x100;
  const case3 cases3[] = {
      {"plain", false, 0, 0, false, false, item},
      {"variant 1: the database's age rating, marked", false, 0, 1, false, true, item | KVT1_CHECK3_FLAG_HASAGERATING},
      {"variant 3: the age rating unmarked", false, 0, 3, false, true, item},
      {"extra values", false, KVT1_OPT_EXTRA_VALUES, 0, true, true, item | KVT1_CHECK3_FLAG_HASAGERATING},
      {"keyword data on", true, 0, 0, false, false, item},
  };
  for (const case3 &c : cases3) {
    SCOPED_TRACE(c.name);
    Parsed p(text);
    check_walk::check3_settings s;
    s.handle = handle_;
    s.quality = c.quality;
    walk3_sink out;
    ASSERT_EQ(0, check_walk::check3(s, out, p.url, c.option, c.variant));
    ASSERT_EQ(1, out.count);
    const check_walk::check3_item &it = out.items[0];
    EXPECT_EQ(20, it.category);
    // Masks off the low byte, which holds the engine's own flag, and compares just the bits above
    // it.
    EXPECT_EQ(c.flag_bits, it.flag & ~0xff);
    EXPECT_EQ(0, it.reputation) << "derived: the database gives none";
    EXPECT_EQ(c.with_2nd, it.with_2nd);
    if (c.with_2nd) EXPECT_EQ(21 * 1000 + 22, it.category_2nd * 1000 + it.category_3rd);
    EXPECT_EQ(c.with_age, it.with_age);
    if (c.with_age) EXPECT_EQ(7, it.age_rating);
    // The quality part follows the setting alone, and the row that turns it on keeps the same
    // category and flags as the plain one.
    EXPECT_EQ(c.quality, it.with_quality);
  }
}
