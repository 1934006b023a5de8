// Content configuration: choosing kvt1.conf and uc.conf, the settings
// built from uc.conf and the per-language defaults, and values refused
// because they would move a file name.
#include "content/preprocessor_kvtlib/config.h"

#include "kvt1.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <boost/property_tree/ini_parser.hpp>

#include <cstdlib>
#include <sstream>
#include <string>

namespace {

using kvt1test::files::make_temp_dir;
using kvt1test::files::remove_tree;
using kvt1test::files::write_file;

// Parses the text as a boost INI file, so a key is reached as section.key, for example
// common.lang. read_ini throws on malformed text, which would end the calling test. An empty text
// gives an empty tree, the case of a uc.conf that sets nothing.
boost::property_tree::ptree ini(const std::string &text) {
  boost::property_tree::ptree tree;
  std::istringstream in(text);
  boost::property_tree::ini_parser::read_ini(in, tree);
  return tree;
}

class ContentConfigTest : public ::testing::Test {
 protected:
  // LANG takes part in choosing uc.conf, so the caller's own value must be gone before a test body
  // runs. The tree built here is db/classifier under a fresh directory, because the paths expected
  // below count from DB_PATH and end in classifier/uc.conf.
  void SetUp() override {
    dir_ = make_temp_dir("kvt1_content_conf_XXXXXX");
    ASSERT_FALSE(dir_.empty());
    db_ = dir_ + "/db";
    ASSERT_EQ(mkdir(db_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((db_ + "/classifier").c_str(), 0700), 0);
    const char *lang = getenv("LANG");
    // Kept apart from the saved text because an empty LANG and an unset LANG are different states
    // to restore. The value is copied into a string, as the pointer from getenv may no longer hold
    // after later setenv or unsetenv calls.
    had_lang_ = lang != nullptr;
    if (lang) saved_lang_ = lang;
    unsetenv("LANG");
  }
  void TearDown() override {
    if (had_lang_)
      setenv("LANG", saved_lang_.c_str(), 1);
    else
      unsetenv("LANG");
    remove_tree(dir_);
  }
  std::string dir_, db_, saved_lang_;
  bool had_lang_ = false;
};

// Runs uc_config_init_single over a table of kvt1.conf texts. The rows fix the order of
// precedence: a language argument goes before UC_CONF_PATH and UC_LANG, an absolute or relative
// UC_CONF_PATH goes before the per-language file, and LANG counts where no UC_LANG is given.
TEST_F(ContentConfigTest, SingleLanguageInitChoosesUcConf) {
  const std::string uc = db_ + "/classifier/uc.conf";
  // The lang and uc_conf columns are checked on failing rows too, so the output must name the path
  // that was tried even when rc is KVT1_ERR_FILEOPENFAIL. With no DB_PATH that path is
  // /classifier/uc.conf, built on an empty prefix.
  struct row {
    const char *name;
    std::string kvt1_conf;
    const char *lang_arg;  // null: none given
    const char *env_lang;  // null: unset
    bool with_ja_file;
    int rc;
    std::string lang;
    std::string uc_conf;
  } rows[] = {
      {"UC_LANG with its own uc.conf", "DB_PATH=" + db_ + "\nUC_LANG=ja\n", nullptr, nullptr, true, 0, "ja",
       uc + ".ja"},
      {"UC_LANG without its own uc.conf", "DB_PATH=" + db_ + "\nUC_LANG=ja\n", nullptr, nullptr, false, 0, "ja", uc},
      {"UC_LANG not recognised, LANG not read", "DB_PATH=" + db_ + "\nUC_LANG=ja_JP\n", nullptr, "ja_JP.UTF-8", true, 0,
       "", uc},
      {"LANG when there is no UC_LANG", "DB_PATH=" + db_ + "\n", nullptr, "ja_JP.UTF-8", true, 0, "ja", uc + ".ja"},
      {"LANG of C", "DB_PATH=" + db_ + "\n", nullptr, "C", true, 0, "", uc},
      {"LANG of POSIX", "DB_PATH=" + db_ + "\n", nullptr, "POSIX", true, 0, "", uc},
      {"UC_LANG iw is he", "DB_PATH=" + db_ + "\nUC_LANG=iw\n", nullptr, nullptr, false, 0, "he", uc},
      {"language argument iw is he", "DB_PATH=" + db_ + "\nUC_LANG=ja\n", "iw", nullptr, false, 0, "he", uc},
      {"language argument: UC_CONF_PATH not read", "DB_PATH=" + db_ + "\nUC_CONF_PATH=/nowhere\n", "ja", nullptr, true,
       0, "ja", uc + ".ja"},
      {"UC_CONF_PATH absolute", "DB_PATH=" + db_ + "\nUC_CONF_PATH=" + uc + "\nUC_LANG=ja\n", nullptr, nullptr, true, 0,
       "ja", uc},
      {"UC_CONF_PATH relative counts from DB_PATH", "DB_PATH=" + db_ + "\nUC_CONF_PATH=classifier/uc.conf.ja\n",
       nullptr, nullptr, true, 0, "", uc + ".ja"},
      {"UC_CONF_PATH relative to a missing file", "DB_PATH=" + db_ + "\nUC_CONF_PATH=kvt1.conf\n", nullptr, nullptr,
       false, KVT1_ERR_FILEOPENFAIL, "", db_ + "/kvt1.conf"},
      {"keys only at the start of a line", " DB_PATH=/x\n#DB_PATH=/y\nDB_PATH=" + db_ + "\n", nullptr, nullptr, false,
       0, "", uc},
      {"the last DB_PATH wins", "DB_PATH=/x\nDB_PATH=" + db_ + "\n", nullptr, nullptr, false, 0, "", uc},
      {"a trailing space stays in the value", "DB_PATH=" + db_ + " \n", nullptr, nullptr, false, KVT1_ERR_FILEOPENFAIL,
       "", db_ + " /classifier/uc.conf"},
      {"no keys at all", "OTHER=1\n", nullptr, nullptr, false, KVT1_ERR_FILEOPENFAIL, "", "/classifier/uc.conf"},
  };
  int n = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    std::string conf = dir_ + "/kvt1_" + std::to_string(n++) + ".conf";
    write_file(conf, r.kvt1_conf);
    write_file(uc, "[common]\n");
    // The rows share one classifier directory, so uc.conf.ja has to be created or removed for
    // each. Without the unlink, the file written for the first row would still be there for the
    // second, which expects the fallback to plain uc.conf.
    if (r.with_ja_file)
      write_file(uc + ".ja", "[common]\n");
    else
      unlink((uc + ".ja").c_str());
    // Set or cleared for each row, otherwise the ja_JP.UTF-8 of one row would leak into the next.
    if (r.env_lang)
      setenv("LANG", r.env_lang, 1);
    else
      unsetenv("LANG");
    // The argument is passed by pointer, and null means no language was given. The string only
    // supplies storage for the rows that do give one.
    std::string lang_arg = r.lang_arg ? r.lang_arg : "";
    uc_config_paths_t out;
    EXPECT_EQ(uc_config_init_single(conf, r.lang_arg ? &lang_arg : nullptr, &out), r.rc);
    EXPECT_EQ(out.lang, r.lang);
    EXPECT_EQ(out.uc_conf, r.uc_conf);
    EXPECT_EQ(out.kvt1_conf, conf);
  }
}

// Completion accepts a directory or the configuration file itself and gives the same path for
// both.
TEST_F(ContentConfigTest, ConfigurationPathCompletion) {
  write_file(db_ + "/kvt1.conf", "DB_PATH=" + db_ + "\n");
  write_file(db_ + "/classifier/uc.conf", "[common]\n");
  std::string completed;
  EXPECT_EQ(uc_config_complete_path(db_, &completed), 0);
  EXPECT_EQ(completed, db_ + "/kvt1.conf");
  EXPECT_EQ(uc_config_complete_path(db_ + "/kvt1.conf", &completed), 0);
  EXPECT_EQ(completed, db_ + "/kvt1.conf");
  // dir_ exists but holds no kvt1.conf, so an existing directory alone is not enough. The next
  // call covers a path that does not exist at all, with the same error code.
  EXPECT_EQ(uc_config_complete_path(dir_, &completed), KVT1_ERR_FILEOPENFAIL);
  EXPECT_EQ(uc_config_complete_path(dir_ + "/none", &completed), KVT1_ERR_FILEOPENFAIL);
  uc_config_paths_t out;
  EXPECT_EQ(uc_config_init_single(dir_ + "/none", nullptr, &out), KVT1_ERR_FILEOPENFAIL);

  std::string conf, langs;
  // Replaces the earlier file with one that has two EXTRA_DL_LANG lines and no DB_PATH. The last
  // line wins, and its value comes back raw: commas and quotes are neither split nor stripped.
  write_file(db_ + "/kvt1.conf", "EXTRA_DL_LANG=en\nEXTRA_DL_LANG=en,ja,\"zh\"\n");
  EXPECT_EQ(uc_config_init_multi(db_, &conf, &langs), 0);
  EXPECT_EQ(langs, "en,ja,\"zh\"");
  EXPECT_EQ(uc_config_init_multi(dir_ + "/none", &conf, &langs), KVT1_ERR_FILEOPENFAIL);
}

TEST(ContentLanguage, MappingForSettings) {
  // The fallback "fb" differs from all these codes, so a code that was not recognised would show
  // up as fb.
  for (const char *same : {"en", "de", "fr", "ja", "zh", "ar", "he", "es", "ms", "ru", "C"})
    EXPECT_EQ(config_t::get_lang_for_setting(same, "fb"), same);
  // The old code iw is mapped to he. The match is otherwise exact: EN is not lowered to en and
  // ja_JP is not cut to ja, so both give the fallback.
  EXPECT_EQ(config_t::get_lang_for_setting("iw", ""), "he");
  EXPECT_EQ(config_t::get_lang_for_setting("EN", "fb"), "fb");
  EXPECT_EQ(config_t::get_lang_for_setting("ja_JP", ""), "");
  // Eleven matches the codes listed in the loop above; iw is an alias and has no row of its own.
  EXPECT_EQ(config_t::config_default_t::shared().defaults.size(), 11u);
}

// The whole map is compared, so an extra key fails as surely as a wrong value. That is how the row
// with a dbpath but no name proves that dbfullpath is absent, not merely empty.
TEST(ContentSettings, BuiltFromUcConfAndDefaults) {
  typedef std::map<std::string, std::string> settings;
  // lang is the language found while choosing uc.conf, and common.lang in the text overrides it.
  // With common.lang=xx the defaults come out empty instead of falling back to those of en, while
  // html keeps its explicit value.
  struct row {
    const char *name;
    std::string uc_conf;
    std::string lang;
    settings expected;
  } rows[] = {
      {"English defaults",
       "",
       "en",
       {{"html", "html"}, {"han2zen", "true"}, {"encodings", "en"}, {"split", "kind"}, {"mecab_dic", ""}}},
      {"language C",
       "",
       "C",
       {{"html", "html"}, {"han2zen", "false"}, {"encodings", "C"}, {"split", "symbol"}, {"mecab_dic", ""}}},
      {"database under /var/data/ moves under DB_PATH",
       "[common]\ndbpath=/var/data/classifier/\nname=N\nmecab_dic=ipadic\n",
       "ja",
       {{"html", "html"},
        {"han2zen", "false"},
        {"encodings", "ja"},
        {"split", "symbol"},
        {"mecab_dic", "/opt/db/ipadic"},
        {"dbfullpath", "/opt/db/classifier/N"}}},
      {"dbpath without name: no dbfullpath",
       "[common]\ndbpath=classifier/\n",
       "de",
       {{"html", "html"}, {"han2zen", "false"}, {"encodings", "de"}, {"split", "symbol"}, {"mecab_dic", ""}}},
      {"common.lang without a row",
       "[common]\nlang=xx\nhtml=metakeyword\n",
       "en",
       {{"html", "metakeyword"}, {"han2zen", ""}, {"encodings", ""}, {"split", ""}, {"mecab_dic", ""}}},
      {"common.lang iw selects he",
       "[common]\nlang=iw\nsplit=kind\n",
       "en",
       {{"html", "html"}, {"han2zen", "false"}, {"encodings", "he"}, {"split", "kind"}, {"mecab_dic", ""}}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    auto tree = ini(r.uc_conf);
    // Paths are composed as text, and /opt/db is not created here. For example
    // /var/data/classifier/ with the name N loses its /var/data/ prefix and becomes
    // /opt/db/classifier/N.
    EXPECT_EQ(config_t::make_config_value(&tree, "/opt/db", r.lang), r.expected);
  }
}

// The dump is switched on by debug.out65 being true; the value yes leaves standard output empty.
// The expected text fixes the order of the lines too, and html is not among them.
TEST(ContentSettings, DumpLinesWhenAsked) {
  auto tree = ini("[common]\nmecab_dic=ipadic\n[debug]\nout65=true\n");
  testing::internal::CaptureStdout();
  config_t::make_config_value(&tree, "/opt/db", "ja");
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(),
      "#uc_path_lang:ja\n#conf_lang:ja\n#han2zen:false\n#encodings:ja\n#split:symbol\n#mecab_dic:/opt/db/ipadic\n");
  // The first capture has been read by now, which ends it. gtest allows one capture of standard
  // output at a time, so the second may start only after that.
  auto quiet = ini("[debug]\nout65=yes\n");
  testing::internal::CaptureStdout();
  config_t::make_config_value(&quiet, "/opt/db", "ja");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ContentSettings, HostileValuesAreRefused) {
  // One byte more than the longest accepted name, which is 127 bytes.
  const std::string long_name(128, 'n');
  // The dbpath and name rows hold a climb through .., a slash inside the name, or the name ..
  // itself. The mecab_dic rows hold a climb, a leading dash followed by an option-like text, and a
  // space or tab inside the value.
  const char *rows[] = {
      "[common]\ndbpath=../../etc/\nname=N\n",
      "[common]\ndbpath=classifier/\nname=../N\n",
      "[common]\ndbpath=classifier/\nname=sub/N\n",
      "[common]\ndbpath=classifier/\nname=..\n",
      "[common]\nmecab_dic=../../tmp/dic\n",
      "[common]\nmecab_dic=-r /tmp/rc\n",
      "[common]\nmecab_dic=ipa dic\n",
      "[common]\nmecab_dic=ipa\tdic\n",
  };
  for (const char *text : rows) {
    SCOPED_TRACE(text);
    auto tree = ini(text);
    EXPECT_THROW(config_t::make_config_value(&tree, "/opt/db", "en"), content_config_error);
  }
  auto long_tree = ini("[common]\ndbpath=classifier/\nname=" + long_name + "\n");
  EXPECT_THROW(config_t::make_config_value(&long_tree, "/opt/db", "en"), content_config_error);
  // Filled by put instead of ini(), because a C string literal would end at the NUL. The explicit
  // length 3 keeps the bytes N, NUL and x together.
  boost::property_tree::ptree nul_tree;
  nul_tree.put("common.dbpath", "classifier/");
  nul_tree.put("common.name", std::string("N\0x", 3));
  EXPECT_THROW(config_t::make_config_value(&nul_tree, "/opt/db", "en"), content_config_error);
  // A name of 127 bytes and a nested directory are fine.
  auto fine = ini("[common]\ndbpath=/var/data/a/b/\nname=" + std::string(127, 'n') + "\n");
  EXPECT_EQ(config_t::make_config_value(&fine, "/opt/db", "en")["dbfullpath"], "/opt/db/a/b/" + std::string(127, 'n'));
}

// A repeated key and a line without an equals sign make the boost parser throw, and the reader
// lets that exception reach its caller.
TEST_F(ContentConfigTest, UcConfReaderErrorsAreExceptions) {
  const std::string path = dir_ + "/uc.conf";
  for (const char *text : {"[common]\nlang=en\nlang=ja\n", "[common]\nno equals sign\n"}) {
    SCOPED_TRACE(text);
    write_file(path, text);
    boost::property_tree::ptree tree;
    EXPECT_THROW(uc_config_read_uc_conf(path, &tree), boost::property_tree::ini_parser_error);
  }
  // Blanks around the key and the value are trimmed here, so " ja " reads as ja. In kvt1.conf a
  // trailing space stays part of the value.
  write_file(path, "[common]\nlang = ja \n[category]\nnews = 3\n");
  boost::property_tree::ptree tree;
  uc_config_read_uc_conf(path, &tree);
  EXPECT_EQ(tree.get<std::string>("common.lang"), "ja");
  EXPECT_EQ(tree.get<std::string>("category.news"), "3");
}

}  // namespace
