// The content interface through the shared library: the life of a handle
// (begin, end, forged and ended handles, failed begins), single- and
// multi-language handles answering the right language's category on real
// pages, and the languages a multi-language handle chooses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "content_site.h"
#include "kvt1.h"
#include "support/exported_symbols.h"
#include "support/temp_dir.h"

namespace {

namespace site = content_site;
namespace files = kvt1test::files;

class Handles : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(files::make_temp_dir("kvt1_iface_XXXXXX"));
    site::write_site(*dir_, "de,en,fr,ja");
  }
  static void TearDownTestSuite() {
    files::remove_tree(*dir_);
    delete dir_;
  }
  /* Another kvt1.conf over the same databases. */
  static std::string conf_with(const std::string &name, const std::string &extra_dl_lang) {
    const std::string path = *dir_ + "/" + name + ".conf";
    site::write(path, "DB_PATH=" + *dir_ + "/db\nEXTRA_DL_LANG=" + extra_dl_lang + "\n");
    return path;
  }
  /* The category a handle answers for a page; -1 uncategorised, -2 failed. */
  static int category_of(HCTE h, const std::string &text, int *score = nullptr) {
    category_result_ex1_s r;
    std::memset(&r, 0, sizeof r);
    if (kvt1_extra1_check_contents(h, text.c_str(), 0, &r) != 0) return -2;
    if (r.count != 1) return -1;
    if (score) *score = r.score[0];
    return r.category[0];
  }
  static std::string *dir_;
};
std::string *Handles::dir_ = nullptr;

TEST_F(Handles, LifeOfAHandle) {
  HCTE h = nullptr;
  ASSERT_EQ(kvt1_extra1_begin2(dir_->c_str(), 0, "en", &h), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(category_of(h, site::page("en", 0)), site::number_of("en", 0));
  EXPECT_EQ(kvt1_extra1_end(h, 0), 0);

  // The same pointer once ended, a pointer never handed out and null are
  // refused, never used.
  int forged_storage[64] = {0};
  HCTE forged = forged_storage;
  category_result_ex1_s r;
  std::memset(&r, 0x5a, sizeof r);
  const category_result_ex1_s before = r;
  for (HCTE bad : {h, forged, HCTE(nullptr)}) {
    EXPECT_EQ(kvt1_extra1_check_contents(bad, "text", 0, &r), KVT1_ERR_BADHANDLE);
    EXPECT_EQ(kvt1_extra1_end(bad, 0), KVT1_ERR_BADHANDLE);
  }
  EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
  for (int v : forged_storage) EXPECT_EQ(v, 0);

  HCTE m = nullptr;
  ASSERT_EQ(kvt1_extra1_begin(dir_->c_str(), 0, &m), 0);
  EXPECT_EQ(kvt1_extra1_check_contents(m, nullptr, 0, &r), KVT1_ERR_INTERNAL);
  EXPECT_EQ(kvt1_extra1_check_contents(m, "text", 0, nullptr), KVT1_ERR_INVALIDVALUE);
  EXPECT_EQ(kvt1_extra1_end(m, 0), 0);
  EXPECT_EQ(kvt1_extra1_end(m, 0), KVT1_ERR_BADHANDLE);

  char flag = 0;
  EXPECT_EQ(kvt1_extra1_get_capability(nullptr, &flag), 1);
  EXPECT_EQ(flag, 1);
}

TEST_F(Handles, BeginResults) {
  // A second database directory: "de" names a database that is not there,
  // "fr" a uc.conf that cannot be parsed, "en" is a copy of the real one.
  const std::string broken = *dir_ + "/broken";
  site::make_dirs(broken + "/db/classifier");
  for (const char *ext : {".cat", ".db"})
    site::write(broken + "/db/classifier/en_db" + ext, site::read_file(*dir_ + "/db/classifier/en_db" + ext));
  site::write(broken + "/db/classifier/uc.conf.en", site::uc_conf("en", 10, "en_db"));
  site::write(broken + "/db/classifier/uc.conf.de", site::uc_conf("de", 20, "missing_db"));
  site::write(broken + "/db/classifier/uc.conf.fr", "[common\nname=x\n");
  auto broken_conf = [&](const std::string &name, const std::string &langs) {
    const std::string path = broken + "/" + name + ".conf";
    site::write(path, "DB_PATH=" + broken + "/db\nEXTRA_DL_LANG=" + langs + "\n");
    return path;
  };
  const std::string no_uc_conf = *dir_ + "/no_uc_conf";
  site::make_dirs(no_uc_conf);
  site::write(no_uc_conf + "/kvt1.conf", "DB_PATH=" + no_uc_conf + "\nEXTRA_DL_LANG=en\n");

  const struct {
    std::string path;
    const char *lang;  // null: multi-language
    int rc;
  } cases[] = {
      {*dir_, "en", 0},
      {*dir_ + "/kvt1.conf", "ja", 0},
      {*dir_, nullptr, 0},
      {*dir_ + "/nowhere", "en", KVT1_ERR_FILEOPENFAIL},
      {*dir_ + "/nowhere", nullptr, KVT1_ERR_FILEOPENFAIL},
      {no_uc_conf, "en", KVT1_ERR_FILEOPENFAIL},
      {no_uc_conf, nullptr, KVT1_ERR_FILEOPENFAIL},
      {conf_with("empty", ""), nullptr, KVT1_ERR_FILEOPENFAIL},
      {conf_with("comma", ","), nullptr, KVT1_ERR_FILEOPENFAIL},
      // xx has no uc.conf.xx and there is no plain uc.conf: left out.
      {conf_with("en_xx", "en,xx"), nullptr, 0},
      {conf_with("xx", "xx"), nullptr, KVT1_ERR_FILEOPENFAIL},
      // A database that cannot be opened is reported.
      {broken_conf("de", "de"), "de", KVT1_ERR_FILEOPENFAIL},
      {broken_conf("de_only", "de"), nullptr, KVT1_ERR_FILEOPENFAIL},
      {broken_conf("de_fr", "de,fr"), nullptr, KVT1_ERR_FILEOPENFAIL},
      {broken_conf("de_en_fr", "de,en,fr"), nullptr, 0},
      {broken_conf("fr", "fr"), "fr", KVT1_ERR_INTERNAL},
  };
  for (const auto &c : cases) {
    HCTE h = reinterpret_cast<HCTE>(0x1234);
    const int rc = kvt1_extra1_begin2(c.path.c_str(), 0, c.lang, &h);
    EXPECT_EQ(rc, c.rc) << c.path << " " << (c.lang ? c.lang : "(multi)");
    if (rc == 0) {
      EXPECT_NE(h, reinterpret_cast<HCTE>(0x1234));
      EXPECT_EQ(kvt1_extra1_end(h, 0), 0);
    } else {
      EXPECT_EQ(h, reinterpret_cast<HCTE>(0x1234)) << "written on failure: " << c.path;
    }
  }
  HCTE h = reinterpret_cast<HCTE>(0x1234);
  EXPECT_EQ(kvt1_extra1_begin2(nullptr, 0, "en", &h), KVT1_ERR_INVALIDVALUE);
  EXPECT_EQ(h, reinterpret_cast<HCTE>(0x1234));

  // What the handles that did begin answer: the languages left out go to
  // "en" (German here; French as well).
  ASSERT_EQ(kvt1_extra1_begin2(broken_conf("de_en_fr2", "de,en,fr").c_str(), 0, nullptr, &h), 0);
  EXPECT_EQ(category_of(h, site::page("en", 0)), 11);
  const int german = category_of(h, site::page("de", 0));
  EXPECT_TRUE(german == 11 || german == 12) << german;
  EXPECT_EQ(kvt1_extra1_end(h, 0), 0);
}

TEST_F(Handles, SingleLanguageHandlesOnRealPages) {
  for (const auto &l : site::languages()) {
    HCTE h = nullptr;
    ASSERT_EQ(kvt1_extra1_begin2(dir_->c_str(), 0, l.code, &h), 0) << l.code;
    for (int i : {0, 1}) {
      int score = -1;
      const int got = category_of(h, site::page(l.code, i), &score);
      if (std::string(l.code) == "zh") {
        // Both become the same simplified text under "zh": either number.
        EXPECT_TRUE(got == l.base + 1 || got == l.base + 2) << l.pages[i] << " gave " << got;
      } else {
        EXPECT_EQ(got, site::number_of(l.code, i)) << l.pages[i];
      }
      EXPECT_GE(score, 50) << l.pages[i];
      EXPECT_LE(score, 100) << l.pages[i];
    }
    EXPECT_EQ(kvt1_extra1_end(h, 0), 0);
  }
}

TEST_F(Handles, MultiLanguageHandleChoosesByDetectedLanguage) {
  struct {
    std::string extra_dl_lang;
    const char *page_lang;
    const char *answering;  // the language whose numbers come back
    bool non_ascii;
  } cases[] = {
      {"de,en,fr,ja", "de", "de"},
      {"de,en,fr,ja", "en", "en"},
      {"de,en,fr,ja", "fr", "fr"},
      {"de,en,fr,ja", "ja", "ja", true},
      {"en,ja", "fr", "en"},
      {"ja,de", "fr", "de"},
      {"fr,fr,en", "fr", "fr"},
      {"ja,en", "ja", "ja", true},
      // Chinese is detected as "zh-cn" and "zh-tw"; the "zh" handle serves both.
      {"en,zh", "zh", "zh", true},
      {"zh,ja", "zh", "zh", true},
      {"de,en,fr,ja", "zh", "en", true},
      {"\"en\"", "en", nullptr},
  };
  int n = 0;
  for (const auto &c : cases) {
    HCTE h = nullptr;
    const std::string conf = conf_with("multi" + std::to_string(n++), c.extra_dl_lang);
    const int rc = kvt1_extra1_begin(conf.c_str(), 0, &h);
    if (!c.answering) {
      // A quoted key keeps its quotes: "\"en\"" maps to no language and
      // finds only the plain uc.conf, which this site lacks.
      EXPECT_EQ(rc, KVT1_ERR_FILEOPENFAIL);
      continue;
    }
    ASSERT_EQ(rc, 0) << c.extra_dl_lang;
    for (int i : {0, 1}) {
      // ch08.fr is mostly untranslated English in the first 12,288 bytes,
      // where the detector looks: it is detected as English.
      if (std::string(c.page_lang) == "fr" && i == 1) continue;
      std::string text = site::page(c.page_lang, i);
      // The Japanese and Chinese pages are detected by their own script
      // only without the commands and names around it.
      if (c.non_ascii) text = site::non_ascii_words(text);
      const int got = category_of(h, text);
      const int base = site::language(c.answering).base;
      EXPECT_TRUE(got == base + 1 || got == base + 2)
          << c.extra_dl_lang << " " << site::language(c.page_lang).pages[i] << " gave " << got;
      if (std::string(c.answering) == c.page_lang && c.page_lang != std::string("zh"))
        EXPECT_EQ(got, site::number_of(c.answering, i));
    }
    EXPECT_EQ(kvt1_extra1_end(h, 0), 0);
  }
}

TEST_F(Handles, ShortAndEmptyPages) {
  HCTE h = nullptr;
  ASSERT_EQ(kvt1_extra1_begin2(dir_->c_str(), 0, "en", &h), 0);
  category_result_ex1_s r;
  for (const char *text : {"", "<html><script>x</script></html>", "a", "locale keyboard"}) {
    std::memset(&r, 0x5a, sizeof r);
    ASSERT_EQ(kvt1_extra1_check_contents(h, text, 0, &r), 0) << text;
    EXPECT_TRUE(r.count == 0 || r.count == 1) << text;
    // Entries past count keep what the caller put there.
    EXPECT_EQ(r.category[1], 0x5a5a5a5a);
    EXPECT_EQ(r.score[9], 0x5a5a5a5a);
    if (r.count == 0) EXPECT_EQ(r.category[0], 0x5a5a5a5a);
  }
  EXPECT_EQ(kvt1_extra1_end(h, 0), 0);
}

// The shared library exports the public calls and nothing of the code
// linked into it.
TEST(SharedLibrary, ExportsExactlyItsVersionScript) {
  EXPECT_EQ("", kvt1test::exports::mismatch(KVT1_BINARY_DIR "/content/kvtext/libkvt1_extra1.so",
                                            KVT1_SOURCE_DIR "/content/kvtext/libkvt1_extra1.map"));
}

}  // namespace
