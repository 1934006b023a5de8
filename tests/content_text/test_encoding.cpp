// Page encoding detection and conversion: the declared charset found in
// meta tags, the candidate rows and the order they are tried in on this
// host's iconv, the fixed-window conversion, and real pages turned into
// legacy encodings by the iconv program and read back.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "content/categorizer_kvtlib/chinese_char.h"
#include "content/kvtext/trace_log.h"
#include "content/preprocessor_kvtlib/html_parse.h"
#include "content/preprocessor_kvtlib/iconv_convert.h"
#include "page_fixture.h"

// Runs whole pages through html_parse_t::convert_auto and judges both the returned text and the
// route taken to it. The route is visible only in the content trace, so traced() empties the trace
// file, runs the call and returns its messages, from which the tests read the charset found and
// the candidates tried. Legacy input for the real pages comes from the iconv program in a child
// process, which also supplies the expected text independently of the code under test. Trace path
// and level are process-wide, and one trace note appears once per process, so the test for that
// note has to run before other conversions.
extern char **environ;

namespace {

// A file that cannot be opened reads as an empty string, so a caller that needs content has to
// test for it.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Replaces earlier content. The stream closes on return, so the data is in the file before a child
// process or the trace opens it.
void write_file(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// The process id keeps test processes that run side by side apart. Within one process a name gives
// the same path each time, so a later use overwrites an earlier one.
std::string scratch(const std::string &name) {
  return std::string(KVT1_BINARY_DIR) + "/tests/encoding_" + std::to_string(getpid()) + "_" + name;
}

// Built at the first call and then fixed, so each traced run and the final clean-up mean the same
// file.
const std::string &trace_path() {
  static const std::string path = scratch("trace.log");
  return path;
}

// The trace stays switched on for the process; its file goes at the end.
struct trace_file_cleanup : ::testing::Environment {
  void TearDown() override { std::remove(trace_path().c_str()); }
};
// Registered during static initialisation, before the tests start. GoogleTest takes ownership of
// the object, so it must not be deleted here.
const auto *const cleanup = ::testing::AddGlobalTestEnvironment(new trace_file_cleanup);

// The messages of the content trace written while f runs, in order.
template <class F>
std::vector<std::string> traced(F f, bool keep_warnings = false) {
  const std::string &path = trace_path();
  // Without this, lines from an earlier run would count as messages of f.
  write_file(path, "");
  trace_log_set_path(path.c_str());
  trace_log_set_level(4);
  f();
  std::vector<std::string> messages;
  std::istringstream lines(read_file(path));
  std::string line;
  const std::string mark = "[ convert_auto ] - ";
  while (std::getline(lines, line)) {
    const size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    // These lines carry a 2 ahead of the function name. Only the test for the skipped names asks
    // to keep them; the others compare exact sequences or the last line, which an extra note could
    // upset.
    if (!keep_warnings && line.find(" 2 [ convert_auto ]") != std::string::npos) continue;
    // Whatever the logger puts ahead of the mark is cut off, so comparisons depend on the message
    // alone.
    messages.push_back(line.substr(at + mark.size()));
  }
  return messages;
}

// Returns the declared name as the converter traced it, or an empty string when it found none. The
// start value "(no trace)" keeps a missing trace line distinct from an empty charset.
std::string detected_charset(const std::string &page, const std::string &key = "en") {
  std::string charset = "(no trace)";
  // 21 is the length of "convert_auto:charset=", so the rest of the message is the name.
  for (auto &m : traced([&] { html_parse_t::convert_auto(page, key); }))
    if (m.compare(0, 21, "convert_auto:charset=") == 0) charset = m.substr(21);
  return charset;
}

// The iconv program's output for data; -c drops what the target cannot
// hold, so the round trip of a page is what that encoding can carry.
std::string run_iconv(const std::string &data, const std::string &from, const std::string &to) {
  const std::string in = scratch("iconv.in"), out = scratch("iconv.out");
  write_file(in, data);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 of the child becomes the output file, and descriptor 2 is discarded so that
  // complaints about dropped characters stay out of the test log.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Option and value form one argument, such as "-fUTF-8". These are named, writable strings
  // because argv takes char pointers that must stay valid through the spawn call.
  std::string f = "-f" + from, t = "-t" + to;
  char *argv[] = {
      const_cast<char *>("iconv"), const_cast<char *>("-c"), &f[0], &t[0], const_cast<char *>(in.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "iconv", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself. An empty result tells the caller that the
  // program could not be started.
  if (rc != 0) return std::string();
  int status = 0;
  // The child has to end before its output is read, or the result could be cut short.
  waitpid(pid, &status, 0);
  std::string result = read_file(out);
  std::remove(in.c_str());
  std::remove(out.c_str());
  return result;
}

// Runs first in this binary: the process-wide note about the table's
// names that iconv does not know is written once, at the first traced
// conversion with a key.
TEST(Encoding, UnknownTableNamesAreNotedOnceAndSkipped) {
  // Two keys are converted so that a note written per conversion or per key would show up twice.
  auto once = traced(
      [] {
        html_parse_t::convert_auto("abc", "de");
        html_parse_t::convert_auto("abc", "fr");
      },
      true);
  std::vector<std::string> notes;
  for (auto &m : once)
    if (m.compare(0, 27, "unknown encodings skipped: ") == 0) notes.push_back(m);
  ASSERT_EQ(notes.size(), 1u);
  // ISO2022-CN and MACHEBREW stand in neither the de nor the fr row, so the note has to cover the
  // whole table and not just the rows used above.
  for (const char *name :
       {"IBM01141", "ISO8859_16", "ISO8859_15", "ISO2022-CN", "Big5_HKSCS", "ISO8859_6", "MACHEBREW"})
    EXPECT_NE(notes[0].find(name), std::string::npos) << name;
  // The reverse check: no name that is still a candidate may be in the note. The blanks around the
  // name matter, since Big5 is a candidate for zh while Big5_HKSCS is in the note and would match
  // a bare search.
  for (auto &row : utils::iconv_t::encoding_default_t::shared().rows())
    for (auto &name : utils::iconv_t::candidates(row.first))
      EXPECT_EQ(notes[0].find(" " + name + " "), std::string::npos) << row.first << " " << name;
}

TEST(Encoding, CandidateTableRows) {
  struct {
    const char *key;
    std::vector<std::string> row;
  } cases[] = {
      {"de", {"UTF8", "Cp273", "IBM01141", "iso-8859-1", "ISO8859_16"}},
      {"fr", {"UTF8", "Cp037", "Cp297", "Cp863", "iso-8859-1", "ISO8859_15", "ISO8859_16"}},
      {"es", {"UTF8", "iso-8859-1", "Cp284"}},
      {"ja", {"UTF8", "EUC-JP", "ISO-2022-JP", "SHIFT_JIS", "CP932"}},
      {"zh", {"UTF8", "GB18030", "GBK", "ISO2022-CN", "ISO-2022-CN-EXT", "GB2312", "Big5", "Big5_HKSCS"}},
      {"zh_hans", {"UTF8", "GB18030", "GBK", "ISO2022-CN", "ISO-2022-CN-EXT", "GB2312"}},
      {"zh_hant", {"UTF8", "Big5", "Big5_HKSCS", "ISO2022-CN", "ISO-2022-CN-EXT"}},
      {"ar", {"UTF8", "Cp420", "Cp864", "ISO8859_6", "windows-1256", "ASMO_449"}},
      {"he", {"UTF8", "CP856", "ISO8859-8", "CP1255", "CP862", "MACHEBREW"}},
      {"ms", {"UTF8", "Windows-1252", "ISO-8859-1"}},
      {"ru", {"UTF8", "IBM880", "Windows-1251", "KOI8-R", "ISO-8859-5", "Cp866", "MACCYRILLIC"}},
      {"en", {}},
      {"C", {}},
      {"", {}},
      {"zh-cn", {}},
  };
  const auto &table = utils::iconv_t::encoding_default_t::shared();
  // Rows are compared as stored, with names iconv does not know still in them and the spelling
  // untouched; candidates() filters and reorders them in the next test.
  for (auto &c : cases) EXPECT_EQ(table.row(c.key), c.row) << c.key;
  // Eleven is the number of keys above with a non-empty row. The count is taken after the look-ups
  // of en, C, the empty key and zh-cn, so an entry inserted by one of them would show.
  EXPECT_EQ(table.rows().size(), 11u);  // a key without a row never adds one
}

// The order tried on glibc's iconv: names it does not know left out, the
// byte-accepting single-byte sets after those that can refuse a page,
// ISO-8859-1 first among them and the EBCDIC ones last.
TEST(Encoding, CandidatesInTheOrderTried) {
  struct {
    const char *key;
    std::vector<std::string> order;
  } cases[] = {
      {"de", {"UTF8", "iso-8859-1", "Cp273"}},
      {"fr", {"UTF8", "iso-8859-1", "Cp863", "Cp037", "Cp297"}},
      {"es", {"UTF8", "iso-8859-1", "Cp284"}},
      {"ja", {"UTF8", "EUC-JP", "ISO-2022-JP", "SHIFT_JIS", "CP932"}},
      {"zh", {"UTF8", "GB18030", "GBK", "ISO-2022-CN-EXT", "GB2312", "Big5"}},
      {"zh_hans", {"UTF8", "GB18030", "GBK", "ISO-2022-CN-EXT", "GB2312"}},
      {"zh_hant", {"UTF8", "Big5", "ISO-2022-CN-EXT"}},
      {"ar", {"UTF8", "Cp864", "windows-1256", "Cp420", "ASMO_449"}},
      {"he", {"UTF8", "CP856", "ISO8859-8", "CP1255", "CP862"}},
      {"ms", {"UTF8", "Windows-1252", "ISO-8859-1"}},
      {"ru", {"UTF8", "Windows-1251", "KOI8-R", "ISO-8859-5", "Cp866", "MACCYRILLIC", "IBM880"}},
      {"en", {}},
  };
  // A set that accepts every byte ends the search, so anything placed after it would go untried.
  // For ru, IBM880 moves from second place to last; for fr, iso-8859-1 passes three names, Cp863
  // follows it, and Cp037 and Cp297 close the row.
  for (auto &c : cases) EXPECT_EQ(utils::iconv_t::candidates(c.key), c.order) << c.key;
}

TEST(Encoding, DeclaredCharsetInMetaTags) {
  // Puts the tag at byte 8200, beyond the 8192 bytes searched. The counterpart below uses 8192 -
  // 21 = 8171 blanks and a tag of 20 bytes, which ends at 8191 and so just fits.
  const std::string filler(8200, ' ');
  struct {
    const char *what;
    std::string page;
    std::string charset;
  } cases[] = {
      {"content type with charset", "<html><meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\">",
       "Shift_JIS"},
      {"capitals, charset attribute", "<META CHARSET=utf-8>", "utf-8"},
      {"quoted name before quoted charset", "<meta name=\"x\" charset=\"euc-jp\">", "euc-jp"},
      {"charset inside a content text is skipped",
       "<meta name=\"d\" content=\"text/html; charset=EUC-JP\"><meta charset='gbk'>", "gbk"},
      {"content type without charset ends the search",
       "<meta http-equiv=\"content-type\" content=\"text/html\"><meta charset=\"utf-8\">", ""},
      {"empty quoted charset", "<meta charset=\"\"><meta charset=\"utf-8\">", ""},
      {"blanks and line ends inside the tag",
       "<meta\n\thttp-equiv = 'Content-Type'\n content='text/html;  charset = big5'>", "big5"},
      {"a tag without meta's blank", "<metadata charset=\"gbk\">", ""},
      {"no meta tag", "<html><head><title>t</title></head></html>", ""},
      {"declared only after the first 8192 bytes", filler + "<meta charset=\"gbk\">", ""},
      {"declared just inside the first 8192 bytes", std::string(8192 - 21, ' ') + "<meta charset=\"gbk\">", "gbk"},
      {"a NUL byte ends the head", std::string("<p>\0</p>", 8) + "<meta charset=\"gbk\">", ""},
  };
  // The default key en has no row, so the declared name is the only possible candidate here. The
  // NUL case passes its length of 8, because a plain C string would end at the NUL and lose the
  // rest.
  for (auto &c : cases) EXPECT_EQ(detected_charset(c.page), c.charset) << c.what;
}

TEST(Encoding, TraceLinesOfOneConversion) {
  // Declared name unknown to iconv, EUC-JP bytes, key "ja".
  const std::string page = "<meta charset=\"x-no-such-set\">\xC6\xFC\xCB\xDC";
  std::string out;
  auto lines = traced([&] { out = html_parse_t::convert_auto(page, "ja"); });
  // The declared name goes in at index 0 and moves the ja row down by one. It is traced as tried
  // even though iconv does not know it. UTF8 then refuses the page, since 0xFC cannot follow the
  // lead byte 0xC6, and EUC-JP succeeds, so ISO-2022-JP and the names after it must not appear.
  const std::vector<std::string> want = {
      "convert_auto:encodings=ja",           "convert_auto:charset=x-no-such-set",
      "charset = x-no-such-set. insert [0]", "iconv:enc[0]=x-no-such-set -> UTF-8",
      "iconv:enc[1]=UTF8 -> UTF-8",          "iconv:enc[2]=EUC-JP -> UTF-8",
      "convert_auto() return encoded",
  };
  EXPECT_EQ(lines, want);
  // Only the text changes encoding; the charset named in the meta tag stays as it was, although
  // the page is now UTF-8.
  EXPECT_EQ(out, "<meta charset=\"x-no-such-set\">\xE6\x97\xA5\xE6\x9C\xAC");
}

TEST(Encoding, OutcomesOfTheCandidates) {
  std::string latin1_long;
  // 5 bytes a turn make 25,000 bytes of Latin-1, and the UTF-8 form below has 6 a turn, 30,000 in
  // all. The output thus outgrows the input.
  for (int i = 0; i < 5000; ++i) latin1_long += "caf\xE9 ";
  std::string utf8_long;
  for (int i = 0; i < 5000; ++i) utf8_long += "caf\xC3\xA9 ";
  // Valid UTF-8 past the first window, then a byte UTF-8 refuses: the
  // partial UTF-8 output is dropped, Windows-1252 reads every byte.
  const std::string late_fault = utf8_long + "\xE9";
  // Windows-1252 reads the two bytes of each UTF-8 é as two characters: 0xC3 becomes C3 83 and
  // 0xA9 becomes C2 A9. The lone 0xE9 at the end becomes C3 A9. Leftover output from the UTF-8
  // attempt would show as extra text in front.
  std::string late_fault_1252;
  for (int i = 0; i < 5000; ++i) late_fault_1252 += "caf\xC3\x83\xC2\xA9 ";
  late_fault_1252 += "\xC3\xA9";
  struct {
    const char *what;
    std::string page, key, want;
    std::vector<std::string> tried;  // candidate names traced, in order
    bool encoded;
  } cases[] = {
      {"key en: no candidate, page unchanged", "caf\xE9", "en", "caf\xE9", {}, false},
      {"empty key", "caf\xE9", "", "caf\xE9", {}, false},
      {"key en with a declared charset: only that one",
       "<meta charset=\"iso-8859-1\">caf\xE9",
       "en",
       "<meta charset=\"iso-8859-1\">caf\xC3\xA9",
       {"iso-8859-1"},
       true},
      {"UTF-8 page wins at once", "caf\xC3\xA9", "de", "caf\xC3\xA9", {"UTF8"}, true},
      {"Latin-1 page under de is never EBCDIC",
       "Stra\xDF"
       "e",
       "de",
       "Stra\xC3\x9F"
       "e",
       {"UTF8", "iso-8859-1"},
       true},
      {"Latin-1 page under fr", "d\xE9j\xE0", "fr", "d\xC3\xA9j\xC3\xA0", {"UTF8", "iso-8859-1"}, true},
      {"EUC-JP page under ja", "\xC6\xFC\xCB\xDC", "ja", "\xE6\x97\xA5\xE6\x9C\xAC", {"UTF8", "EUC-JP"}, true},
      {"declared name tried first, also where the row has it",
       "<meta charset=\"UTF8\">x",
       "ja",
       "<meta charset=\"UTF8\">x",
       {"UTF8"},
       true},
      {"nothing converts: page unchanged",
       "\xFF\xFE\xFF",
       "ja",
       "\xFF\xFE\xFF",
       {"UTF8", "EUC-JP", "ISO-2022-JP", "SHIFT_JIS", "CP932"},
       false},
      {"declared name as written, then the whole row",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\">\xFF\xFE\xFF",
       "ja",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\">\xFF\xFE\xFF",
       {"Shift_JIS", "UTF8", "EUC-JP", "ISO-2022-JP", "SHIFT_JIS", "CP932"},
       false},
      {"empty page succeeds at the first candidate", "", "ja", "", {"UTF8"}, true},
      {"empty page, key en", "", "en", "", {}, false},
      {"long page through several windows", latin1_long, "es", utf8_long, {"UTF8", "iso-8859-1"}, true},
      {"fault after the first window", late_fault, "ms", late_fault_1252, {"UTF8", "Windows-1252"}, true},
  };
  // A declared name does not displace a row entry spelled differently: Shift_JIS from the tag is
  // tried, and SHIFT_JIS from the row is tried again later.
  for (auto &c : cases) {
    std::string out;
    auto lines = traced([&] { out = html_parse_t::convert_auto(c.page, c.key); });
    EXPECT_EQ(out, c.want) << c.what;
    std::vector<std::string> tried;
    for (auto &l : lines) {
      if (l.compare(0, 10, "iconv:enc[") != 0) continue;
      const size_t eq = l.find('='), arrow = l.rfind(" -> ");
      // Takes what lies between the equals sign and the arrow. In "iconv:enc[1]=UTF8 -> UTF-8" eq
      // is 12 and arrow is 17, so four characters from position 13 give UTF8.
      tried.push_back(l.substr(eq + 1, arrow - eq - 1));
    }
    EXPECT_EQ(tried, c.tried) << c.what;
    // Has to stop the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty()) << c.what;
    // The closing message separates two outcomes that look alike in the text: a UTF-8 page that
    // converted to itself and a page that no candidate could read.
    EXPECT_EQ(lines.back(), c.encoded ? "convert_auto() return encoded" : "convert_auto() return contents") << c.what;
  }
}

TEST(Encoding, ChineseKeysMapToSimplified) {
  // U+4E7E U+6771 (traditional) in UTF-8, and the same in Big5.
  const std::string trad_utf8 = "\xE4\xB9\xBE\xE6\x9D\xB1";
  const std::string simp_utf8 = "\xE5\xB9\xB2\xE4\xB8\x9C";
  const std::string trad_big5 = "\xB0\xAE\xAA\x46";
  struct {
    const char *what;
    std::string page, key, want;
  } cases[] = {
      {"zh, UTF-8 traditional text", trad_utf8, "zh", simp_utf8},
      {"zh_hant, Big5 page", trad_big5, "zh_hant", simp_utf8},
      {"zh, declared Big5", "<meta charset=\"Big5\">" + trad_big5, "zh", "<meta charset=\"Big5\">" + simp_utf8},
      {"zh_hans is not mapped", trad_utf8, "zh_hans", trad_utf8},
      // U+6771 U+4E7E in GBK: a GB family winner keeps traditional characters.
      {"zh, declared GBK keeps the text", "<meta charset=\"GBK\">\x96\x7C\xC7\xAC", "zh",
       "<meta charset=\"GBK\">\xE6\x9D\xB1\xE4\xB9\xBE"},
      // Nothing converts (0xFF ends every candidate): the raw page is mapped.
      {"zh_hant, nothing converts", trad_utf8 + "\xFF", "zh_hant", simp_utf8},
  };
  // In the last case the mapping decodes leniently and encodes again, which drops the 0xFF. With a
  // key that maps, a page that nothing converts can therefore still come back changed and shorter.
  for (auto &c : cases) EXPECT_EQ(html_parse_t::convert_auto(c.page, c.key), c.want) << c.what;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. from must not be empty: an empty string is found at every position and the
// loop would not end.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Real pages in legacy encodings, made by the iconv program at test time,
// declared in their meta tag and not: read back, each equals what the
// encoding can carry of the original (Chinese: mapped to simplified where
// the key and the winning encoding say so).
TEST(Encoding, RealPagesReadBack) {
  // Has to match the tag in the stored pages character for character, because it is replaced as
  // plain text. The check inside the loop stops the test if a page is written differently.
  const std::string meta = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\"/>";
  struct {
    const char *page, *key, *encoding;
    bool declared, simplified;
  } cases[] = {
      {"apa.en.html", "en", "ISO-8859-1", true, false},   {"apa.de.html", "de", "ISO-8859-1", true, false},
      {"apa.de.html", "de", "ISO-8859-1", false, false},  {"ch08.de.html", "de", "ISO-8859-1", false, false},
      {"apa.fr.html", "fr", "ISO-8859-1", true, false},   {"apa.fr.html", "fr", "ISO-8859-1", false, false},
      {"apa.ja.html", "ja", "EUC-JP", true, false},       {"apa.ja.html", "ja", "EUC-JP", false, false},
      {"ch08.ja.html", "ja", "EUC-JP", false, false},     {"apa.ja.html", "ja", "Shift_JIS", true, false},
      {"apa.ja.html", "ja", "SHIFT_JIS", false, false},   {"apa.zh-cn.html", "zh", "GB2312", true, false},
      {"apa.zh-cn.html", "zh", "GB2312", false, false},   {"apa.zh-cn.html", "zh_hans", "GB2312", false, false},
      {"apa.zh-tw.html", "zh", "Big5", true, true},       {"apa.zh-tw.html", "zh_hant", "Big5", true, true},
      {"apa.zh-tw.html", "zh_hant", "Big5", false, true},
  };
  for (auto &c : cases) {
    const std::string what = std::string(c.page) + " " + c.encoding + (c.declared ? " declared" : " undeclared");
    const std::string original = read_page(c.page);
    ASSERT_NE(original.find(meta), std::string::npos) << what;
    // The undeclared variant keeps a content type tag without a charset. That ends the search for
    // a declaration, so the candidates of the key alone must find the encoding.
    const std::string head =
        c.declared
            ? "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=" + std::string(c.encoding) + "\"/>"
            : "<meta http-equiv=\"Content-Type\" content=\"text/html\"/>";
    const std::string page = replace_all(original, meta, head);
    const std::string encoded = run_iconv(page, "UTF-8", c.encoding);
    ASSERT_FALSE(encoded.empty()) << what << ": the iconv program";
    // A page of pure ASCII would be the same bytes in both encodings, and the comparison below
    // would then prove nothing.
    ASSERT_NE(encoded, page) << what << ": the page has nothing to convert";
    // The expectation is read back from the encoded bytes and not taken from the original, because
    // -c may have dropped characters the encoding lacks.
    std::string want = run_iconv(encoded, c.encoding, "UTF-8");
    // This overload takes no language or charset and maps unconditionally, so the flag in the case
    // table alone states whether mapping is expected.
    if (c.simplified) want = chinese_char_t::convert_to_kantaiji(want);
    EXPECT_EQ(html_parse_t::convert_auto(encoded, c.key), want) << what;
  }
  // Without a row and a declaration the page goes on as it came.
  const std::string en = replace_all(read_page("apa.en.html"), meta, "");
  // These are the kind of bytes the de and fr rows would read as Latin-1. The key en has no row,
  // so the converter must return them as they are and not guess.
  const std::string en_latin1 = run_iconv(en, "UTF-8", "ISO-8859-1");
  EXPECT_EQ(html_parse_t::convert_auto(en_latin1, "en"), en_latin1);
}

}  // namespace
