// kvt1check_contents as a process over a content configuration trained
// on real pages: every command's output, the exit statuses, and pages
// converted by the iconv program to other encodings, with and without a
// declared charset.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_daemon.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/text_diff.h"

namespace {

using kvt1test::program_result;
namespace files = kvt1test::files;

const std::string kTool = std::string(KVT1_BINARY_DIR) + "/tools/kvt1check_contents";
const std::string kSite = std::string(KVT1_BINARY_DIR) + "/tests/kvt1_content_site";
const std::string kIconv = "/usr/bin/iconv";

std::string page(const std::string &name) {
  return files::read_file(std::string(KVT1_SOURCE_DIR) + "/tests/content_text/pages/" + name + ".html");
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

const char kUsageHead[] =
    "\nUsage: kvt1check_contents [path] [command]\n"
    "       path    ... kvt1.conf file path\n";
const char kUsageCommands[] =
    "       command ... check : language auto detection\n"
    "       command ... check [lang]\n"
    "       command ... lang\n"
    "       command ... strip\n"
    "       command ... strip_and_lang\n";

class Kvt1checkContents : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(files::make_temp_dir("kvt1_check_contents_XXXXXX"));
    program_result r = kvt1test::run_program(kSite, {*dir_, "de,en,fr,ja,zh"}, "", *dir_);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    files::remove_tree(*dir_);
    delete dir_;
  }
  static program_result run(const std::vector<std::string> &args, const std::string &input = "") {
    return kvt1test::run_program(kTool, args, input, *dir_);
  }
  static std::string conf() { return *dir_ + "/kvt1.conf"; }
  static std::string *dir_;
};
std::string *Kvt1checkContents::dir_ = nullptr;

TEST_F(Kvt1checkContents, CommandsOnRealPages) {
  std::string de_words;
  for (const std::string &w : [] {
         std::vector<std::string> v;
         std::ifstream in(std::string(KVT1_SOURCE_DIR) + "/tests/content_iface/pages/apa.de.strip.words");
         for (std::string line; std::getline(in, line);) v.push_back(line);
         return v;
       }())
    de_words += (de_words.empty() ? "" : " ") + w;
  ASSERT_FALSE(de_words.empty());

  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string out;  // a regular expression for the whole standard output
  } cases[] = {
      {{conf(), "check", "en"}, page("apa.en"), "Categorized\t11\t<STDIN>\t[0-9]+\n"},
      {{conf(), "check", "de"}, page("ch08.de"), "Categorized\t22\t<STDIN>\t[0-9]+\n"},
      {{*dir_, "check", "ja", "ignored"}, page("ch08.ja"), "Categorized\t42\t<STDIN>\t[0-9]+\n"},
      {{conf(), "check"}, page("apa.fr"), "Categorized\t31\t<STDIN>\t[0-9]+\n"},
      {{conf(), "check"}, page("ch08.de"), "Categorized\t22\t<STDIN>\t[0-9]+\n"},
      // A page without words still ranks the categories, or finds none.
      {{conf(), "check", "en"}, "", "(Categorized\t1[12]\t<STDIN>\t[0-9]+|Uncategorized\t0\t<STDIN>\t0)\n"},
      {{"/nowhere", "lang"}, page("apa.de"), "Language\tde\t<STDIN>\t[01]\\.[0-9][0-9]\n"},
      {{"/nowhere", "lang"}, "", "Language\tempty\t<STDIN>\t0\\.00\n"},
      {{"/nowhere", "strip"},
       page("apa.de"),
       std::regex_replace(de_words, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") + "\n"},
      {{"/nowhere", "strip"}, "", "\n"},
      // apa.fr: ch08.fr is mostly untranslated English in the part the detector reads.
      {{"/nowhere", "strip_and_lang"}, page("apa.fr"), "Language\tfr\t<STDIN>\t[01]\\.[0-9][0-9]\n"},
      {{"/nowhere", "strip_and_lang"}, "<script>only code</script>", "Language\tempty\t<STDIN>\t0\\.00\n"},
      {{"/nowhere", "build_version"}, "", "Mu6a5q3WtNNX\n"},
  };
  for (const auto &c : cases) {
    std::string label;
    for (const auto &a : c.args) label += a + " ";
    const program_result r = run(c.args, c.input);
    EXPECT_EQ(r.status, 0) << label << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << label << "\n" << r.out.substr(0, 300);
    EXPECT_EQ(r.err, "") << label;
  }
}

TEST_F(Kvt1checkContents, ExitStatuses) {
  const std::string big(size_t(64) << 20, 'a');
  const struct {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out, err;
    bool out_prefix;  // out is only the start of standard output
  } cases[] = {
      {{}, "", 1, std::string(kUsageHead) + kUsageCommands, "Error invalid parameters.\n"},
      {{conf()}, "", 1, std::string(kUsageHead) + kUsageCommands, "Error invalid parameters.\n"},
      {{conf(), "Check"}, "", 5, std::string(kUsageHead) + kUsageCommands, "Error unknown command ... Check \n"},
      {{conf(), "strip "}, "", 5, std::string(kUsageHead) + kUsageCommands, "Error unknown command ... strip  \n"},
      {{*dir_ + "/nowhere", "check"}, "x", 3, "", "Error Failed check contents  ... KVT1_ERR_FILEOPENFAIL\n"},
      {{conf(), "check", "xx"}, "x", 3, "", "Error Failed check contents  ... KVT1_ERR_FILEOPENFAIL\n"},
      // The input cap: 64 MiB is held, one byte more is refused.
      {{conf(), "lang"}, big, 0, "Language\t", "", true},
      {{conf(), "lang"}, big + "a", 6, "", "Error Failed read contents ... KVT1_ERR_BUFFEROVERFLOW\n"},
      {{conf(), "check", "en"}, big + "a", 6, "", "Error Failed read contents ... KVT1_ERR_BUFFEROVERFLOW\n"},
      {{conf(), "strip"}, big + "a", 6, "", "Error Failed read contents ... KVT1_ERR_BUFFEROVERFLOW\n"},
  };
  for (const auto &c : cases) {
    std::string label;
    for (const auto &a : c.args) label += "[" + a + "] ";
    const program_result r = run(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << label;
    if (c.out_prefix) {
      EXPECT_EQ(r.out.compare(0, c.out.size(), c.out), 0) << label << r.out;
    } else {
      EXPECT_EQ(r.out, c.out) << label;
    }
    EXPECT_EQ(r.err, c.err) << label;
  }
  // list opens a daemon session: without a configuration it fails.
  const program_result r = run({*dir_ + "/nowhere", "list"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  const std::string tail = "Error Failed output categories list ... KVT1_ERR_FILEOPENFAIL\n";
  ASSERT_GE(r.err.size(), tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
  EXPECT_NE(r.err.find("Failed kvt1_check_begin ... 65539 , KVT1_ERR_FILEOPENFAIL\n"), std::string::npos) << r.err;
}

TEST_F(Kvt1checkContents, EndlessInputEndsAtTheCap) {
  // A real pipe fed by a process that never stops writing: the cap counts
  // bytes read, so zero bytes (no text) end the read as text does.
  const struct {
    const char *feeder;
    std::vector<std::string> args;
  } cases[] = {
      {"cat /dev/zero", {conf(), "lang"}},
      {"cat /dev/zero", {conf(), "strip"}},
      {"cat /dev/zero", {conf(), "check", "en"}},
      {"(printf 'words before'; cat /dev/zero)", {conf(), "strip_and_lang"}},
      {"yes 'a line of text'", {conf(), "check"}},
  };
  for (const auto &c : cases) {
    std::string command = std::string(c.feeder) + " | \"$0\"";
    for (size_t i = 0; i < c.args.size(); ++i) command += " \"$" + std::to_string(i + 1) + "\"";
    std::vector<std::string> args = {"-c", command, kTool};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const program_result r = kvt1test::run_program("/bin/sh", args, "", *dir_);
    EXPECT_EQ(r.status, 6) << c.feeder << " " << c.args[1];
    EXPECT_EQ(r.out, "") << c.feeder << " " << c.args[1];
    EXPECT_EQ(r.err, "Error Failed read contents ... KVT1_ERR_BUFFEROVERFLOW\n") << c.feeder << " " << c.args[1];
  }
  // Below the cap, a piece's text still ends at its first zero byte (its
  // line feed with it) and the next line is text again.
  const std::string nul_line = std::string("kept\0dropped\n", 13) + "next line";
  const program_result r = run({conf(), "strip"}, nul_line);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "keptnext line\n");
}

const char kUtf8Tag[] = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\"/>";
const char kUntypedTag[] = "<meta http-equiv=\"Content-Type\" content=\"text/html\"/>";

/* A page in another encoding: the iconv program's output. Characters the
 * encoding lacks are left out (-c). */
std::string encode(const std::string &utf8, const std::string &encoding, const std::string &scratch) {
  const program_result r = kvt1test::run_program(kIconv, {"-c", "-f", "UTF-8", "-t", encoding}, utf8, scratch);
  EXPECT_TRUE(r.status == 0 || r.status == 1) << encoding << r.err;
  return r.out;
}
std::string decode(const std::string &bytes, const std::string &encoding, const std::string &scratch) {
  const program_result r = kvt1test::run_program(kIconv, {"-f", encoding, "-t", "UTF-8"}, bytes, scratch);
  EXPECT_EQ(r.status, 0) << encoding << r.err;
  return r.out;
}

TEST_F(Kvt1checkContents, PagesInOtherEncodings) {
  const struct {
    const char *page, *lang, *encoding;
    // Whether the language's candidates find the encoding of an undeclared
    // page: of those that convert it, the one whose words read as the
    // language wins, so Big5 beats GB18030, which accepts its bytes too.
    bool undeclared_found;
  } cases[] = {
      {"apa.de", "de", "ISO-8859-1", true}, {"ch08.fr", "fr", "ISO-8859-1", true}, {"apa.ja", "ja", "EUC-JP", true},
      {"ch08.ja", "ja", "SHIFT_JIS", true}, {"apa.zh-cn", "zh", "GB2312", true},   {"apa.zh-tw", "zh", "BIG5", true},
  };
  const std::string scratch = *dir_ + "/iconv";
  ::mkdir(scratch.c_str(), 0755);
  for (const auto &c : cases) {
    const std::string original = page(c.page);
    ASSERT_NE(original.find(kUtf8Tag), std::string::npos) << c.page;
    for (bool declared : {true, false}) {
      const std::string label = std::string(c.page) + " " + c.encoding + (declared ? " declared" : " undeclared");
      // The charset attribute is no text of the page, so the declared and
      // the UTF-8 forms have the same words.
      const std::string tag = declared ? std::string("<meta charset=\"") + c.encoding + "\"/>" : kUntypedTag;
      const std::string bytes = encode(replace_all(original, kUtf8Tag, tag), c.encoding, scratch);
      ASSERT_FALSE(bytes.empty()) << label;
      // The same text as it survived the encoding, in UTF-8 and saying so.
      std::string back = decode(bytes, c.encoding, scratch);
      if (declared) back = replace_all(back, tag, "<meta charset=\"UTF-8\"/>");
      ASSERT_NE(bytes, back) << label << ": the encoding changed nothing";

      auto same = [&](const std::vector<std::string> &args) {
        const program_result want = run(args, back), got = run(args, bytes);
        EXPECT_EQ(want.status, 0) << label << " " << args[1] << want.err;
        EXPECT_EQ(got.status, 0) << label << " " << args[1] << got.err;
        EXPECT_FALSE(want.out.empty()) << label << " " << args[1];
        EXPECT_TRUE(kvt1test::same_text(got.out, want.out)) << label << " " << args[1];
      };
      if (declared) {
        same({"/nowhere", "strip"});
        same({"/nowhere", "strip_and_lang"});
        same({conf(), "check", c.lang});
        same({conf(), "check"});
      } else if (c.undeclared_found) {
        // Converted before stripping, by the handle's own candidates.
        same({conf(), "check", c.lang});
        same({conf(), "check"});
      }
      // The rest runs on the bytes as they are and says what it found.
      for (const char *command : {"lang", "strip", "strip_and_lang"}) {
        const program_result r = run({"/nowhere", command}, bytes);
        EXPECT_EQ(r.status, 0) << label << " " << command << r.err;
        EXPECT_EQ(r.err, "") << label << " " << command;
        if (std::string(command) != "strip") EXPECT_EQ(r.out.compare(0, 9, "Language\t"), 0) << label << r.out;
      }
    }
  }
}

TEST_F(Kvt1checkContents, FailuresOfTheTextExitNonZero) {
#ifdef KVT1_SANITIZED
  GTEST_SKIP() << "the sanitizer runtimes need more address space than the limits below leave";
#endif
  // 60 MiB of input under an address-space limit: about 100 MB holds the
  // input while it is read, about 300 MB also strips and checks it.
  const std::string big(size_t(60) << 20, 'a');
  const struct {
    const char *limit_kb;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {"60000", {conf(), "strip"}, 6, "", "Error Failed read contents ... KVT1_ERR_NOTENOUGHMEMORY\n"},
      {"60000", {conf(), "check", "en"}, 6, "", "Error Failed read contents ... KVT1_ERR_NOTENOUGHMEMORY\n"},
      {"180000", {conf(), "strip"}, 4, "", "Error Failed strip contents ... KVT1_ERR_INTERNAL\n"},
      {"180000", {conf(), "strip_and_lang"}, 4, "", "Error Failed strip contents ... KVT1_ERR_INTERNAL\n"},
      {"180000",
       {conf(), "check", "en"},
       4,
       "Error\tKVT1_ERR_NOTENOUGHMEMORY\t<STDIN>\t0\n",
       "Error Failed check text ... KVT1_ERR_NOTENOUGHMEMORY\n"},
  };
  for (const auto &c : cases) {
    std::string command = std::string("ulimit -v ") + c.limit_kb + "; exec \"$0\"";
    for (size_t i = 0; i < c.args.size(); ++i) command += " \"$" + std::to_string(i + 1) + "\"";
    std::vector<std::string> args = {"-c", command, kTool};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const program_result r = kvt1test::run_program("/bin/sh", args, big, *dir_);
    EXPECT_EQ(r.status, c.status) << c.limit_kb << " " << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.limit_kb << " " << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.limit_kb << " " << c.args[1];
  }
}

/* A daemon stand-in that knows the categories 3 and 12; the detail of
 * fail_id is refused with KVT1_ERR_INVALIDVALUE. */
std::unique_ptr<kvt1test::fake_daemon> category_daemon(const std::string &dir, int fail_id) {
  using kvt1test::fake_daemon;
  return std::unique_ptr<fake_daemon>(new fake_daemon(dir, [fail_id](const kvt1test::fake_request &r) {
    if (r.command == 8) {
      std::string b = fake_daemon::body(4108);
      fake_daemon::put_i32(b, 8, 2);
      fake_daemon::put_i32(b, 12, 3);
      fake_daemon::put_i32(b, 16, 12);
      return kvt1test::fake_answer{fake_daemon::reply(0, 0, b), false, true};
    }
    if (r.command == 9) {
      if (r.param1 == fail_id) return kvt1test::fake_answer{fake_daemon::reply(0x10005), false, true};
      std::string b = fake_daemon::body(2312);
      fake_daemon::put_text(b, 8, "name " + std::to_string(r.param1));
      return kvt1test::fake_answer{fake_daemon::reply(0, 0, b), false, true};
    }
    return kvt1test::fake_answer{std::string(), false, false};
  }));
}

TEST_F(Kvt1checkContents, ListPrintsTheDaemonsCategories) {
  const std::string dir = *dir_ + "/daemon";
  ::mkdir(dir.c_str(), 0755);
  {
    auto daemon = category_daemon(dir, -1);
    const program_result r = run({daemon->conf_path, "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "3\tname 3\n12\tname 12\n");
    EXPECT_EQ(r.err, "");
  }
  {
    // A refused detail ends the list with the failure.
    auto daemon = category_daemon(dir, 12);
    const program_result r = run({daemon->conf_path, "list"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "3\tname 3\n");
    EXPECT_EQ(r.err,
              "Failed kvt1_check_category_info ... 65541 , KVT1_ERR_INVALIDVALUE\n\n"
              "Error Failed output categories list ... KVT1_ERR_INVALIDVALUE\n");
  }
}

}  // namespace
