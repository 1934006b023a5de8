// The MeCab look-up in fresh processes (missing, fake and real library),
// the pieces the morphological splitter hands to the tagger, and Japanese
// words from a real page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "content/categorizer_kvtlib/in_html_ws.h"
#include "content/categorizer_kvtlib/wakati_text.h"
#include "page_fixture.h"
#include "word_sink.h"

namespace {

typedef wakati_text_t<word_sink_t, std::vector<std::string>> wakati_t;
typedef std::vector<std::string> words_t;

// Runs the probe in a new process and returns what it prints. The look-up happens once per
// process, so each library set-up needs its own. An empty library_dir leaves the loader's search
// path alone. Paths go into the shell command in single quotes and must not contain one. Error
// output is merged in, so a loader message also breaks an exact comparison.
std::string run_probe(const std::string &library_dir, const char *mode, const std::string &trace = "") {
  std::string command;
  if (!library_dir.empty()) command = "LD_LIBRARY_PATH='" + library_dir + "' ";
  command += std::string(KVT1_BINARY_DIR) + "/tests/kvt1_mecab_probe " + mode;
  if (!trace.empty()) command += " '" + trace + "'";
  command += " 2>&1";
  FILE *p = popen(command.c_str(), "r");
  if (!p) return "popen failed";
  char line[256] = {0};
  std::string out;
  while (fgets(line, sizeof line, p)) out += line;
  pclose(p);
  return out;
}

TEST(MecabLoader, LookUpOncePerProcess) {
  // A text file under the library's name is found through the search path but cannot be opened as
  // a library, which gives the open failure even where MeCab is installed.
  const std::string garbage = std::string(KVT1_BINARY_DIR) + "/tests/garbage_mecab";
  std::system(("mkdir -p '" + garbage + "' && echo 'not a library' > '" + garbage + "/libmecab.so'").c_str());
  struct {
    const char *what;
    std::string dir;
    // The probe's whole output: the results of two look-ups, then whether the factory pointer is
    // set. The second result is 1 in every case, even after a failed first attempt.
    std::string want;
    std::string trace_line;
  } cases[] = {
      {"library does not open", garbage, "first=0 second=1 factory=0\n",
       " 2 [ init_mecab ] - Failed to dlopen libmecab.so.\n"},
      {"library without the factory", std::string(KVT1_BINARY_DIR) + "/tests/fake_mecab",
       "first=-1 second=1 factory=0\n", " 2 [ init_mecab ] - Failed to dlsym _ZN5MeCab12createTaggerEPKc.\n"},
      {"MeCab installed", "", "first=0 second=1 factory=1\n",
       " 3 [ init_mecab ] - Succeeded to init mecab_create_tagger.\n"},
  };
  for (auto &c : cases) {
    const std::string trace = garbage + "/trace.log";
    // The cases share one trace file. Without the removal, lines from the previous case could be
    // counted below.
    std::remove(trace.c_str());
    EXPECT_EQ(run_probe(c.dir, "twice", trace), c.want) << c.what;
    std::ifstream in(trace);
    std::stringstream lines;
    lines << in.rdbuf();
    // One line, written by the one attempt.
    const std::string text = lines.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.what << ": " << text;
    EXPECT_NE(text.find(c.trace_line), std::string::npos) << c.what << ": " << text;
  }
}

TEST(MecabLoader, ConcurrentFirstCallsSeeTheFactorySet) {
  // The counts add up to eight results: one 0, as from a first call, and seven 1s, as from a
  // repeated call. No result comes with a null factory.
  EXPECT_EQ(run_probe("", "threads"), "zeros=1 ones=7 nulls=0\n");
}

TEST(WakatiPieces, CutAtFullStopsBreaksAndLength) {
  // Collects the pieces in the order in which the cutter hands them over.
  auto pieces = [](const std::string &text) {
    std::vector<std::string> out;
    wakati_cut_pieces(text, [&](const std::string &p) { out.push_back(p); });
    return out;
  };
  // Each ideograph takes three bytes, so the loop stops at 667 of them, 2,001 bytes.
  std::string ideographs;
  while (ideographs.size() < 2000) ideographs += "漢";
  auto long_run = pieces(ideographs);
  ASSERT_EQ(long_run.size(), 2u);
  // The length is tested after a whole character is added: 341 ideographs are 1,023 bytes and do
  // not pass 1,024, the 342nd makes 1,026 and cuts. The remaining 975 bytes form the last piece.
  EXPECT_EQ(long_run[0].size(), 1026u);  // just over 1,024 bytes
  EXPECT_EQ(long_run[1].size(), ideographs.size() - 1026);

  const std::string filler(520, 'a');
  EXPECT_EQ(pieces(filler + "!b"), (std::vector<std::string>{filler + "!", "b"}));  // 521 bytes: cut after '!'
  const std::string short_filler(500, 'a');
  // Only 501 bytes with the '!', below the 512 from which a break character may cut.
  EXPECT_EQ(pieces(short_filler + "!b"), (std::vector<std::string>{short_filler + "!b"}));
  EXPECT_EQ(pieces(filler + "@b"), (std::vector<std::string>{filler + "@b"}));  // '@' never cuts
  // The full-width exclamation mark cuts like the ASCII one. The literal is in two parts because a
  // hex escape would otherwise take the following 'b' as another digit.
  EXPECT_EQ(pieces(filler + "\xEF\xBC\x81"
                            "b"),
            (std::vector<std::string>{filler + "\xEF\xBC\x81", "b"}));
  // The ideographic full stop cuts at any length and stays at the end of its piece. When it ends
  // the text, no empty piece follows.
  EXPECT_EQ(pieces("日本。語"), (std::vector<std::string>{"日本。", "語"}));
  EXPECT_EQ(pieces("。"), (std::vector<std::string>{"。"}));
  EXPECT_TRUE(pieces("").empty());
}

// Pieces as decoding, re-encoding and cutting code point by code point
// gives them: for well-formed text (taken in place) and for malformed text
// (decoded leniently), on real pages and at the piece limits.
TEST(WakatiPieces, SameAsCuttingCodePointByCodePoint) {
  // The slow reference for the cutter. It measures the piece in UTF-8 bytes after adding each code
  // point, so a piece can pass a limit by part of one character but is never cut inside it.
  auto by_code_points = [](const std::string &text) {
    std::vector<std::string> out;
    std::string piece;
    for (wchar_t w : convert_utf8_ucs4(text)) {
      const unsigned int c = static_cast<unsigned int>(w);
      append_ucs4_utf8(piece, c);
      // Three reasons to cut: a full stop at any length, a break character from 512 bytes on, and
      // any character once the piece is over 1,024 bytes.
      if (c == 0x3002 || (piece.size() >= 512 && (wakati_break_character(c) || piece.size() > 1024))) {
        out.push_back(piece);
        piece.clear();
      }
    }
    if (!piece.empty()) out.push_back(piece);
    return out;
  };
  // The long texts sit on the limits: 1,023 bytes plus one ideograph make 1,026 and cut, and 511
  // bytes plus a full-width '!' make 514 and cut. The malformed ones have a sequence broken off by
  // a space, an overlong form, a byte that UTF-8 never uses, and a character cut off by the end of
  // the text.
  std::vector<std::string> texts = {read_page("ch08.ja.html"),
                                    read_page("apa.zh-tw.html"),
                                    "𠀀字。ａ",
                                    std::string(1023, 'x') + "字字",
                                    std::string(511, 'x') + "！y",
                                    "bad\xE6\x97 tail",
                                    std::string("\xC0\x80\xFF", 3),
                                    "cut\xE6"};
  for (const std::string &t : texts) {
    std::vector<std::string> got;
    wakati_cut_pieces(t, [&](const std::string &p) { got.push_back(p); });
    EXPECT_EQ(got, by_code_points(t)) << t.substr(0, 40);
  }
}

TEST(WakatiBreaks, CharacterTable) {
  // Mostly the first and last code points of the ranges that count as breaks.
  for (unsigned c : {0x21u, 0x2Fu, 0x3Au, 0x3Fu, 0x5Bu, 0x60u, 0x7Bu, 0x7Eu, 0xFF01u, 0xFF0Fu, 0xFF1Au, 0xFF3Bu,
                     0xFF40u, 0xFF5Bu, 0xFF65u, 0xFE50u, 0xFE68u, 0xFE10u, 0xFE19u})
    EXPECT_TRUE(wakati_break_character(c)) << std::hex << c;
  // Mostly neighbours just outside those ranges, such as 0x20 before 0x21 and 0xFE69 after 0xFE68.
  // The full stop 0x3002 is not in the table: the cutter tests for it separately.
  for (unsigned c : {0x40u, 0x30u, 0x41u, 0x20u, 0x3002u, 0xFF10u, 0xFF21u, 0xFE4Fu, 0xFE69u, 0xFE1Au})
    EXPECT_FALSE(wakati_break_character(c)) << std::hex << c;
}

// One splitter stage with its own context. The settings go into the context before create, because
// the tagger arguments are made from them there. The stage is given the context's address, so the
// context is declared first and destroyed last.
struct wakati_run_t {
  word_context_t context;
  boost::shared_ptr<wakati_t> stage;
  explicit wakati_run_t(std::map<std::string, std::string> settings = {}) {
    for (auto &kv : settings) context[kv.first] = kv.second;
    stage = wakati_t::create(0, 0, &context);
  }
  words_t words() const {
    words_t out;
    for (auto &w : stage->sink->words) out.push_back(w.first);
    return out;
  }
};

TEST(WakatiSplitter, TaggerArgumentsFromTheDictionarySetting) {
  wakati_run_t plain;
  EXPECT_EQ(plain.stage->tagger_args, "-Owakati");
  // Creating the stage leaves the key in the context even though no setting was given.
  EXPECT_EQ(plain.context.count("mecab_dic"), 1u);
  ASSERT_TRUE(plain.stage->tagger);

  wakati_run_t dic(std::map<std::string, std::string>{{"mecab_dic", "/var/lib/mecab/dic/ipadic-utf8"}});
  EXPECT_EQ(dic.stage->tagger_args, "-d /var/lib/mecab/dic/ipadic-utf8 -Owakati");
  ASSERT_TRUE(dic.stage->tagger);
  // The words are in the sink as soon as split_html returns; no flush is needed to see them.
  dic.stage->split_html("東京都に住む");
  EXPECT_EQ(dic.words(), (words_t{"東京", "都", "に", "住む"}));
}

// A well-formed path that names no dictionary passes into the arguments, but no tagger comes back.
// Splitting and flushing must then work without one and leave the result empty.
TEST(WakatiSplitter, DictionaryMeCabRefusesGivesNoWordsAndNoError) {
  wakati_run_t bad(
      std::map<std::string, std::string>{{"mecab_dic", std::string(KVT1_BINARY_DIR) + "/no-such-dictionary"}});
  EXPECT_FALSE(bad.stage->tagger);
  bad.stage->split_html("東京都に住む");
  bad.stage->flush();
  EXPECT_TRUE(bad.stage->result.empty());
}

TEST(WakatiSplitter, DictionarySettingCannotAddTaggerOptions) {
  // MeCab's -o option names an output file. If one of the settings below got through as an option,
  // this file would appear.
  const std::string out = std::string(KVT1_BINARY_DIR) + "/tests/mecab_option_out";
  // A file left by an earlier run would make the last check fail.
  std::remove(out.c_str());
  struct {
    std::string dic;
    bool ok;
  } cases[] = {
      {"", true},
      {"/var/lib/mecab/dic/ipadic-utf8", true},
      {"/var/lib/mecab/dic/ipadic-utf8 -o " + out, false},
      {"-o" + out, false},
      {"/var/lib/mecab/dic/ipadic-utf8\t-o" + out, false},
      {std::string("/dic\0x", 6), false},
  };
  for (auto &c : cases) {
    EXPECT_EQ(wakati_dictionary_ok(c.dic), c.ok) << c.dic;
    wakati_run_t run(std::map<std::string, std::string>{{"mecab_dic", c.dic}});
    // A refused setting gives no tagger at all; it does not fall back to the default dictionary.
    // An empty setting is accepted and does use the default.
    EXPECT_EQ(static_cast<bool>(run.stage->tagger), c.ok) << c.dic;
    run.stage->split_html("東京都に住む");
  }
  std::FILE *written = std::fopen(out.c_str(), "r");
  EXPECT_EQ(written, nullptr) << "a tagger option came through the dictionary setting";
  if (written) std::fclose(written);
}

TEST(WakatiSplitter, TaggerFromTheSharedModelSplitsLikeAFullTagger) {
  // Fills in the factory pointer, which is null until the look-up has run.
  init_mecab();
  ASSERT_TRUE(mecab_create_tagger);
  std::unique_ptr<MeCab::Tagger> full(mecab_create_tagger("-Owakati"));
  std::unique_ptr<MeCab::Tagger> first(mecab_new_tagger("-Owakati"));
  std::unique_ptr<MeCab::Tagger> second(mecab_new_tagger("-Owakati"));
  ASSERT_TRUE(full && first && second);
  const std::string page = read_page("ch08.ja.html");
  size_t compared = 0;
  wakati_cut_pieces(page, [&](const std::string &piece) {
    // The tagger owns the text that parse returns and reuses it on the next call, so a copy is
    // kept for both comparisons.
    const std::string want = full->parse(piece.c_str());
    EXPECT_EQ(first->parse(piece.c_str()), want);
    EXPECT_EQ(second->parse(piece.c_str()), want);
    ++compared;
  });
  // Guards against a pass with nothing compared, as on an empty page.
  EXPECT_GT(compared, 10u);
}

TEST(WakatiSplitter, JapanesePageGivesItsReferenceWords) {
  word_context_t context;
  std::istringstream in(read_page("apa.ja.html"));
  in_html_ws_t<wakati_t> reader(0, &context);
  reader.read(in);
  const words_t words = reader.splitter->result;
  EXPECT_EQ(words, reference_words("apa.ja.mecab.words", words));
  // Looks for one kanji word directly, so this check does not depend on the reference list.
  bool has_japanese = false;
  for (auto &w : words) has_japanese |= (w == "補遺");
  EXPECT_TRUE(has_japanese);
}

}  // namespace
