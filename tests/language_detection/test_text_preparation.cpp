// Address blanking, UTF-8 decoding, the Latin-letter judgement and the
// n-gram walk of the detector's text preparation.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "code_sequence.h"
#include "heldout.h"
#include "ngram_storage.h"

namespace langdetect {

struct CodeSequenceProbe {
  static std::string clean(std::string text) {
    CodeSequence::cleanchar_(text);
    return text;
  }
  static uint32_t read(const std::string &text, size_t &cursor) { return CodeSequence::readchar_(text, cursor); }
};

}  // namespace langdetect

using langdetect::CodeSequence;
using langdetect::CodeSequenceProbe;

namespace {

std::vector<uint32_t> codes_of(const std::string &text) { return CodeSequence(text.data(), text.size()).codes(); }

std::vector<std::vector<uint32_t>> walk(const std::vector<uint32_t> &codes) {
  // Build a sequence whose prepared codes are exactly `codes`: letters of
  // the Latin blocks pass the preparation unchanged.
  std::string utf8;
  for (uint32_t c : codes) {
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  CodeSequence seq(utf8.data(), utf8.size());
  EXPECT_EQ(seq.codes(), codes);
  std::vector<std::vector<uint32_t>> out;
  seq.each_ngram([&](const uint32_t *c, size_t n) { out.emplace_back(c, c + n); });
  return out;
}

std::vector<uint32_t> U(const std::string &ascii) { return std::vector<uint32_t>(ascii.begin(), ascii.end()); }

TEST(CleanChar, WebAddresses) {
  const std::string long_path(2100, 'a');
  const struct {
    std::string in, out;
  } cases[] = {
      {"see http://example.com/a?b=c&d#e now", "see   now"},
      {"see http://example.com/a", "see http://example.com/a"},
      {"xhttps://host.tld/p y", "x  y"},
      {"ftp://h.x y", "  y"},
      {"sftp://h.x y", "s  y"},
      {"ab://host y", "ab://host y"},
      {"://x y", "://x y"},
      {"file://a/b y", "  y"},
      {"HTTP://host y", "HTTP://host y"},
      {"a http://x/ b http://y/ c", "a   b   c"},
      {"http://" + std::string(2069, 'a') + " y", "  y"},
      {"http://" + std::string(2070, 'a') + " y", "http://" + std::string(2070, 'a') + " y"},
      {"go http://" + long_path + " y", "go http://" + long_path + " y"},
  };
  for (const auto &c : cases) EXPECT_EQ(CodeSequenceProbe::clean(c.in), c.out) << c.in.substr(0, 40);
}

TEST(CleanChar, MailAddresses) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"write to a.b@example.com now", "write to  now"},
      {"a.b@example.com now", "  now"},
      {"@example.com now", "@example.com now"},
      {"write a.b@example.com", "write a.b@example.com"},
      {"x " + std::string(63, 'l') + "@d.x y", "x  y"},
      {"x " + std::string(64, 'l') + "@d.x y", "x " + std::string(64, 'l') + "@d.x y"},
      {"x l@" + std::string(509, 'd') + " y", "x  y"},
      {"x l@" + std::string(510, 'd') + " y", "x l@" + std::string(510, 'd') + " y"},
      {"a b@c d e@f g", "a  d  g"},
  };
  for (const auto &c : cases) EXPECT_EQ(CodeSequenceProbe::clean(c.in), c.out) << c.in.substr(0, 40);
}

TEST(ReadChar, LeadBytesAndShortTails) {
  const struct {
    std::string text;
    uint32_t code;
    size_t cursor_after;
  } cases[] = {
      {"A", 0x41, 1},
      {std::string("\0", 1), 0, 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE3\x81\x82", 0x3042, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF3\xBF\xBF\xBF", 0xFFFFF, 4},
      {"\xED\xA0\x80", 0xD800, 3},  // a surrogate is taken as decoded
      {"\xC0\x80", 0, 2},           // so is an overlong form
      {"\xC3\x41", 0xC1, 2},        // the follower's form is not tested
      {"\x80", 0x3F, 1},
      {"\xFF", 0x3F, 1},
      {"\xF4\x8F\xBF\xBF", 0x3F, 1},
      {"\xE3\x81", 0, static_cast<size_t>(-1)},
      {"\xF0\x9F\x98", 0, static_cast<size_t>(-1)},
  };
  for (const auto &c : cases) {
    size_t cursor = 0;
    EXPECT_EQ(CodeSequenceProbe::read(c.text, cursor), c.code);
    EXPECT_EQ(cursor, c.cursor_after);
  }
  size_t cursor = 0;
  EXPECT_THROW(CodeSequenceProbe::read("", cursor), std::runtime_error);
  cursor = 1;
  EXPECT_THROW(CodeSequenceProbe::read("a", cursor), std::runtime_error);
}

TEST(Decode, CutCharacterAndStrayBytes) {
  // A 3-byte character cut after its second byte yields nothing for it.
  EXPECT_EQ(codes_of("ab\xE3\x81"), U("ab"));
  // Stray bytes become question marks, which normalise to spaces.
  EXPECT_EQ(codes_of("a\x80"
                     "b\xFF"),
            U("a b "));
  EXPECT_EQ(codes_of(std::string("a\0b", 3)), U("a b"));
  EXPECT_TRUE(codes_of("").empty());
}

TEST(RoughJudge, LatinLettersInAnotherScript) {
  const std::string cyr10 = "\xD0\xB0\xD0\xB1\xD0\xB2\xD0\xB3\xD0\xB4\xD0\xB5\xD0\xB6\xD0\xB7\xD0\xB8\xD0\xB9";
  std::vector<uint32_t> cyr;
  for (uint32_t c = 0x430; c < 0x43A; ++c) cyr.push_back(c);
  std::vector<uint32_t> kept = cyr;
  for (char c : std::string("abcde")) kept.push_back(static_cast<uint32_t>(c));
  EXPECT_EQ(codes_of(cyr10 + "abcd"), cyr);
  EXPECT_EQ(codes_of(cyr10 + "abcde"), kept);
  // Vietnamese letters of Latin Extended Additional do not count against Latin.
  const std::string vi = "\xE1\xBB\x87\xE1\xBB\x87\xE1\xBB\x87\xE1\xBB\x87\xE1\xBB\x87";  // 5 x U+1EC7
  const std::vector<uint32_t> got = codes_of(vi + "ab");
  EXPECT_EQ(got.size(), 7u);
  EXPECT_EQ(got.back(), static_cast<uint32_t>('b'));
}

TEST(NgramWalk, WordsCapitalsAndSpaces) {
  using G = std::vector<std::vector<uint32_t>>;
  // n-grams never cross a space; a word gives its edges with a space.
  EXPECT_EQ(walk(U("ab c")), (G{U(" a"), U("a"), U(" ab"), U("ab"), U("b"), U("ab "), U("b "), U(" c"), U("c")}));
  // Three capitals then a small letter: keys at the first capital and at the
  // small letter only.
  EXPECT_EQ(walk(U(" ABCd")), (G{U(" A"), U("A"), U("BCd"), U("Cd"), U("d")}));
  // A single capital at a word's start emits as usual.
  EXPECT_EQ(walk(U("Ab")), (G{U(" A"), U("A"), U(" Ab"), U("Ab"), U("b")}));
  EXPECT_EQ(walk(U("  ")), G{});
  EXPECT_EQ(walk({}), G{});
}

TEST(CodeSequence, AddressesAreBlankedBeforeDecoding) {
  const struct {
    std::string in;
    std::vector<uint32_t> out;
  } cases[] = {
      {"see http://example.com/a now", U("see   now")},
      {"mail a.b@example.com now", U("mail  now")},
      {"a:b//c@", U("a b  c ")},  // no address: punctuation becomes spaces
      {"see http://example.com/a", U("see http   example com a")},
  };
  for (const auto &c : cases) EXPECT_EQ(codes_of(c.in), c.out) << c.in;
}

// The detector's key handles are the records of tongram()'s keys, one for
// one and in order, and each handle's row holds its record's probabilities:
// on held-out text of every language and on texts that work the walk's
// rules (capitals, spaces, code points in no key of the profile).
TEST(Tongram, RecordsAreTheKeysRowsInOrder) {
  const auto &storage = langdetect::NgramStorage::instance();
  std::vector<std::string> texts = {
      "the quick brown fox",
      " ABCd HTML xML a  b   c",
      "a\xF0\x9F\x98\x80"
      "b \xF0\x9F\x98\x80 ab\xF0\x9F\x98\x80",  // U+1F600 is in no key
      "\xE1\xBA\xA0 vi\xE1\xBB\x87t Nam, c\xC3\xA1"
      "c b\xE1\xBA\xA1n",
      "\xD0\x92\xD1\x81\xD0\xB5 \xD0\x9B\xD0\xAE\xD0\x94\xD0\x98 abc",
      "x",
      " ",
  };
  for (const auto &lang : langdetect_heldout::load(langdetect_heldout::default_path())) {
    texts.push_back(langdetect_heldout::cuts(lang.second, 300)[0]);
  }
  for (const std::string &text : texts) {
    CodeSequence seq(text.data(), text.size());
    const std::vector<std::string> keys = seq.tongram();
    const std::vector<uint32_t> handles = seq.tongram_records();
    ASSERT_EQ(handles.size(), keys.size()) << text;
    for (size_t i = 0; i < keys.size(); ++i) {
      const langdetect::NgramStorage::ProbList want = storage.get(keys[i]);
      for (size_t lang = 0; lang < want.size(); ++lang) {
        ASSERT_EQ(storage.row_probability(handles[i], lang), want[lang]) << "key " << i << " of: " << text;
      }
    }
  }
}

TEST(Tongram, KeysAreLittleEndianAndKnownToTheProfile) {
  const auto &storage = langdetect::NgramStorage::instance();
  const std::string text = "the quick brown fox";
  CodeSequence seq(text.data(), text.size());
  const std::vector<std::string> keys = seq.tongram();
  ASSERT_FALSE(keys.empty());
  for (const std::string &k : keys) {
    EXPECT_TRUE(k.size() == 4 || k.size() == 8 || k.size() == 12);
    EXPECT_TRUE(storage.has(k));
  }
  EXPECT_EQ(keys.size(), seq.tongram_records().size());
  // "t" alone is a key of the profile and comes out as 74 00 00 00.
  EXPECT_NE(std::find(keys.begin(), keys.end(), std::string("t\0\0\0", 4)), keys.end());
  CodeSequence empty("", 0);
  EXPECT_TRUE(empty.tongram().empty());
}

}  // namespace
