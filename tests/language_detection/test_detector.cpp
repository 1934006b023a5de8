// The detector and the three exports: edge cases, the generator, the
// 12,288-byte cut, determinism across threads, hostile input, and that the
// shared library exports nothing else.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "code_sequence.h"
#include "heldout.h"
#include "kvt1_language_detection.h"
#include "langdetect.h"
#include "ngram_storage.h"
#include "score_loop.h"
#include "support/exported_symbols.h"

namespace langdetect {

// Every helper builds its own Detector, so each call starts from the same generator state and no
// test depends on what another drew before it.
struct DetectorProbe {
  static std::vector<double> scores(const std::string &text) {
    Detector d;
    CodeSequence seq(text.data(), text.size());
    return d.average_scores_(seq.tongram_records());
  }
  static std::vector<int32_t> draws(size_t n) {
    Detector d;
    std::vector<int32_t> out;
    // random_uniform_() gives a draw divided by 2147483647, so multiplying back misses the integer
    // by only a tiny rounding error. lround() removes that error; a plain cast would turn a value
    // just under the integer into the one below it.
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<int32_t>(std::lround(d.random_uniform_() * 2147483647.0)));
    return out;
  }
  static int range(int lo, int hi) {
    Detector d;
    return d.random_range_(lo, hi);
  }
  // The trials of one build of the loop over the text's keys.
  using Build = void (*)(const score_loop::Trials &, score_loop::Generator &, double *);
  // Runs one chosen build on the inputs a Detector would use, so that the builds can be compared
  // with each other and with method_scores(). The text must yield at least one key, because the
  // draw range is the number of keys minus one.
  static std::vector<double> loop_scores(const std::string &text, Build build) {
    Detector d;
    CodeSequence seq(text.data(), text.size());
    const std::vector<uint32_t> handles = seq.tongram_records();
    const score_loop::Trials t{&NgramStorage::instance(),
                               handles.data(),
                               static_cast<int>(handles.size()) - 1,
                               d.trial_,
                               d.alpha_,
                               Detector::ALPHA_WIDTH,
                               static_cast<double>(Detector::BASE_FREQ),
                               Detector::CONV_THRESHOLD,
                               Detector::ITERATION_LIMIT};
    // The buffer has the full row width and starts at zero, as the sum over the trials does in
    // method_scores(). The entries past langsize() belong to no language and are dropped below, so
    // that the two vectors have the same length when compared.
    std::vector<double> prob(NgramStorage::kRowSize, 0.0);
    build(t, d.random_, prob.data());
    prob.resize(NgramStorage::instance().langsize());
    return prob;
  }
};

}  // namespace langdetect

using langdetect::DetectorProbe;

namespace {

struct Answer {
  std::string lang;
  double score;
};

// Asks through the NUL-terminated entry, so a NUL inside the text ends it there. The buffer is
// filled with 'x' and the score set to -1 to make sure that both come from the call: without a
// terminator written by it, lang would not end as a string. The check is EXPECT because ASSERT
// cannot be used in a function that returns a value.
Answer detect_c(const std::string &text) {
  char lang[64];
  std::memset(lang, 'x', sizeof lang);
  double score = -1;
  EXPECT_EQ(kvt1_language_detection(nullptr, text.c_str(), 0, lang, &score), 0);
  return {lang, score};
}

// Asks through the entry that takes a length, so NUL bytes inside the text count as text here,
// unlike in detect_c().
Answer detect_len(const std::string &text) {
  char lang[16] = {};
  double score = -1;
  langdetect_detect_with_score(text.data(), static_cast<uint32_t>(text.size()), lang, &score);
  return {lang, score};
}

// The literal is split after the second \xBC because a hex escape takes in every hex digit that
// follows, and the "de" of the next letters would become part of it. The first \xBC is followed by
// an r, which is no hex digit, and needs no split.
const char kGerman[] =
    "Alle Menschen sind frei und gleich an W\xC3\xBCrde und Rechten geboren. Sie sind mit Vernunft und "
    "Gewissen begabt und sollen einander im Geist der Br\xC3\xBC"
    "derlichkeit begegnen.";
const char kRussian[] =
    "\xD0\x92\xD1\x81\xD0\xB5 \xD0\xBB\xD1\x8E\xD0\xB4\xD0\xB8 \xD1\x80\xD0\xBE\xD0\xB6\xD0\xB4\xD0\xB0\xD1"
    "\x8E\xD1\x82\xD1\x81\xD1\x8F \xD1\x81\xD0\xB2\xD0\xBE\xD0\xB1\xD0\xBE\xD0\xB4\xD0\xBD\xD1\x8B\xD0\xBC\xD0"
    "\xB8 \xD0\xB8 \xD1\x80\xD0\xB0\xD0\xB2\xD0\xBD\xD1\x8B\xD0\xBC\xD0\xB8 \xD0\xB2 \xD1\x81\xD0\xB2\xD0\xBE"
    "\xD0\xB5\xD0\xBC \xD0\xB4\xD0\xBE\xD1\x81\xD1\x82\xD0\xBE\xD0\xB8\xD0\xBD\xD1\x81\xD1\x82\xD0\xB2\xD0\xB5 "
    "\xD0\xB8 \xD0\xBF\xD1\x80\xD0\xB0\xD0\xB2\xD0\xB0\xD1\x85.";
const char kJapanese[] =
    "\xE3\x81\x99\xE3\x81\xB9\xE3\x81\xA6\xE3\x81\xAE\xE4\xBA\xBA\xE9\x96\x93\xE3\x81\xAF\xE3\x80\x81\xE7\x94"
    "\x9F\xE3\x81\xBE\xE3\x82\x8C\xE3\x81\xAA\xE3\x81\x8C\xE3\x82\x89\xE3\x81\xAB\xE3\x81\x97\xE3\x81\xA6\xE8"
    "\x87\xAA\xE7\x94\xB1\xE3\x81\xA7\xE3\x81\x82\xE3\x82\x8A\xE3\x80\x81\xE3\x81\x8B\xE3\x81\xA4\xE3\x80\x81"
    "\xE5\xB0\x8A\xE5\x8E\xB3\xE3\x81\xA8\xE6\xA8\xA9\xE5\x88\xA9\xE3\x81\xA8\xE3\x81\xAB\xE3\x81\xA4\xE3\x81"
    "\x84\xE3\x81\xA6\xE5\xB9\xB3\xE7\xAD\x89\xE3\x81\xA7\xE3\x81\x82\xE3\x82\x8B\xE3\x80\x82";

TEST(Detector, EdgeCasesThroughEveryExport) {
  // "empty" is the answer for no bytes at all, "unknown" for bytes that leave nothing to judge by,
  // such as digits, punctuation or a bare URL.
  const struct {
    std::string text;
    std::string lang;
  } cases[] = {
      {"", "empty"},
      {"12345 67,89 !? -- ()", "unknown"},
      {"\xE2\x80\x94\xE2\x80\x9C\xE2\x80\x9D", "unknown"},  // general punctuation only
      {"http://example.com/path ", "unknown"},
      {kGerman, "de"},
      {kRussian, "ru"},
      {kJapanese, "ja"},
  };
  for (const auto &c : cases) {
    const Answer a = detect_c(c.text);
    const Answer b = detect_len(c.text);
    char lang[16] = {};
    langdetect_detect(c.text.data(), static_cast<uint32_t>(c.text.size()), lang);
    EXPECT_EQ(a.lang, c.lang) << c.text;
    EXPECT_EQ(b.lang, c.lang) << c.text;
    EXPECT_EQ(std::string(lang), c.lang) << c.text;
    if (c.lang == "empty" || c.lang == "unknown") {
      EXPECT_EQ(a.score, 0.0);
      EXPECT_EQ(b.score, 0.0);
    } else {
      // The scores of the 47 languages sum to one, so the largest cannot be under their mean, 1/47
      // or about 0.021. The small allowance above 1.0 is for rounding in the sums.
      EXPECT_GE(a.score, 1.0 / 47);
      EXPECT_LE(a.score, 1.0 + 1e-9);
      // Exact equality is intended: both entries must run the same computation from the same
      // generator state.
      EXPECT_EQ(a.score, b.score);
    }
  }
}

TEST(Detector, WritesOnlyTheNameAndItsNul) {
  for (const std::string &text : {std::string(kGerman), std::string(""), std::string("123")}) {
    char lang[64];
    std::memset(lang, 'x', sizeof lang);
    double score = -1;
    ASSERT_EQ(kvt1_language_detection(nullptr, text.c_str(), 0, lang, &score), 0);
    const size_t n = std::strlen(lang);
    // The longest answer expected here is "unknown" with seven letters, so a caller needs eight
    // bytes for it with its NUL.
    ASSERT_LE(n, 7u);
    // The bytes after the NUL must still hold the fill, which shows that the call neither clears
    // nor pads the caller's buffer.
    for (size_t i = n + 1; i < sizeof lang; ++i) EXPECT_EQ(lang[i], 'x') << i;
    char lang2[64];
    std::memset(lang2, 'x', sizeof lang2);
    langdetect_detect_with_score(text.data(), static_cast<uint32_t>(text.size()), lang2, &score);
    for (size_t i = std::strlen(lang2) + 1; i < sizeof lang2; ++i) EXPECT_EQ(lang2[i], 'x') << i;
  }
}

TEST(Detector, ScoresSumToOneAndTheWinnerIsTheLargest) {
  for (const char *text : {kGerman, kRussian, kJapanese, "ab"}) {
    const std::vector<double> s = DetectorProbe::scores(text);
    // This has to be an ASSERT: max_element() below is dereferenced and needs a vector that is not
    // empty.
    ASSERT_EQ(s.size(), 47u);
    // Each trial ends right after its scores were divided by their total, and each counts for one
    // seventh, so the averages sum to one but for rounding.
    EXPECT_NEAR(std::accumulate(s.begin(), s.end(), 0.0), 1.0, 1e-9);
    const Answer a = detect_len(text);
    EXPECT_EQ(a.score, *std::max_element(s.begin(), s.end()));
  }
}

// The detection as the method is written, step by step: the profile's dense
// probability lists of the text's keys, rand() after srand(1), every score
// multiplied by (P + weight), sums in index order.
std::vector<double> method_scores(const std::string &text) {
  const langdetect::NgramStorage &storage = langdetect::NgramStorage::instance();
  // At least one key is required: with none, the index computed below would be negative.
  const std::vector<std::string> keys = langdetect::CodeSequence(text.data(), text.size()).tongram();
  const size_t langs = storage.langsize();
  // glibc's RAND_MAX is 2147483647, so the result runs from 0.0 to 1.0 with both ends possible.
  const auto uniform = [] { return rand() / 2147483647.0; };
  // This resets the generator of the whole process. The order of draws is part of the method: u1
  // and u2 for each trial, then one draw for each key. An extra rand() call in between would
  // change every score after it.
  srand(1);
  std::vector<double> prob(langs, 0.0);
  // The trials go on with the same sequence without a new seed, which is why they pick different
  // keys and weights.
  for (int t = 0; t < 7; ++t) {
    std::vector<double> scores(langs, 1.0 / static_cast<double>(langs));
    double u1;
    // A zero is drawn again because log(0) is minus infinity and would make alpha useless.
    do {
      u1 = uniform();
    } while (u1 == 0.0);
    const double u2 = uniform();
    // The Box-Muller transform gives a normal variate, here scaled to a mean of 0.5 and a
    // deviation of 0.05. With u1 = 0.5 and u2 = 0.25 the root is about 1.177 and the sine 1, so
    // alpha is about 0.559.
    const double alpha = 0.5 + std::sqrt(-2.0 * std::log(u1)) * std::sin(u2 * 6.283185307179586) * 0.05;
    for (int i = 0;; ++i) {
      // With five keys and a draw of 0.6 this is floor(4 * 0.6) = 2. The last key comes up only
      // when the draw is exactly 1.0, and a text with a single key always gives index 0.
      const int k = static_cast<int>(std::floor(static_cast<double>(static_cast<int>(keys.size()) - 1) * uniform()));
      const langdetect::NgramStorage::ProbList p = storage.get(keys[static_cast<size_t>(k)]);
      // An alpha of 0.5 gives 0.00005. This small addition keeps a language whose probability for
      // one key is zero from dropping to a score of zero for good.
      const double weight = alpha / 10000;
      for (size_t j = 0; j < langs; ++j) scores[j] *= p[j] + weight;
      // Scores are scaled at i = 0, 5, 10 and so on, which also keeps the repeated products from
      // shrinking towards zero. The loop can end only here, so a trial always leaves scaled
      // scores; the limit first holds at i = 1000, after 1,001 keys.
      if (i % 5 == 0) {
        double total = 0.0, max = 0.0;
        for (double s : scores) total += s;
        for (double &s : scores) {
          s /= total;
          if (s > max) max = s;
        }
        if (max > 0.99999 || i > 999) break;
      }
    }
    // Dividing before adding is part of the expected result: summing first and dividing once could
    // round differently in the last bit.
    for (size_t j = 0; j < langs; ++j) prob[j] += scores[j] / 7.0;
  }
  return prob;
}

// The detector's loop (dense rows for common keys, records for the rest, four
// scores at a time) gives the method's scores to the last bit, in each of its
// builds this processor runs, on texts of many scripts, lengths and key kinds.
TEST(Detector, LoopGivesTheMethodsScoresBitForBit) {
  std::vector<std::string> texts = {kGerman, kRussian, kJapanese, "ab", "Zz", "la casa es muy bonita y grande"};
  const auto held = langdetect_heldout::load(langdetect_heldout::default_path());
  for (const auto &lang : held) {
    // Index 1 takes the second cut, for example characters 200 to 399 for a length of 200. Each
    // language therefore needs at least 3,000 characters of held-out text for the longest length.
    for (size_t chars : {20, 200, 1500}) texts.push_back(langdetect_heldout::cuts(lang.second, chars)[1]);
  }
  for (const std::string &text : texts) {
    const std::vector<double> want = method_scores(text);
    const std::vector<double> got = DetectorProbe::scores(text);
    ASSERT_EQ(got.size(), want.size());
    for (size_t j = 0; j < want.size(); ++j) ASSERT_EQ(got[j], want[j]) << "language " << j << " of: " << text;
    namespace loop = langdetect::score_loop;
    // SSE2 belongs to every x86-64 processor and needs no check. The wider builds run only where
    // the processor reports them, since their instructions would otherwise stop the process.
    EXPECT_EQ(DetectorProbe::loop_scores(text, loop::run_sse2), want) << "SSE2: " << text;
    if (loop::avx2_supported()) EXPECT_EQ(DetectorProbe::loop_scores(text, loop::run_avx2), want) << "AVX2: " << text;
    if (loop::avx512_supported()) {
      EXPECT_EQ(DetectorProbe::loop_scores(text, loop::run_avx512), want) << "AVX-512: " << text;
    }
  }
}

// Each detection draws what glibc's rand() gives after srand(1).
TEST(Detector, GeneratorIsRandAfterSrandOne) {
  // 2,000 draws go round glibc's default state of 31 words many times, so an error in the feedback
  // step shows up and not just one in the seeding.
  const std::vector<int32_t> ours = DetectorProbe::draws(2000);
  srand(1);
  for (size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], rand()) << "draw " << i;
  EXPECT_EQ(DetectorProbe::range(0, 0), 0);
  // A range with its ends reversed must throw instead of returning a number that could be used as
  // an index.
  EXPECT_THROW(DetectorProbe::range(1, 0), std::runtime_error);
}

TEST(Detector, SameTextSameAnswerInAnyOrderAndThread) {
  const std::vector<std::string> texts = {kGerman, kRussian, kJapanese, "la casa es muy bonita y grande"};
  std::vector<Answer> first;
  for (const auto &t : texts) first.push_back(detect_len(t));
  // Other uses of the process's generator do not move our answers.
  srand(12345);
  for (int i = 0; i < 100; ++i) (void)rand();
  // The decrement sits in the condition because i is unsigned: the body sees 3, 2, 1, 0 and the
  // loop ends without i >= 0, which would always be true.
  for (size_t i = texts.size(); i-- > 0;) {
    const Answer a = detect_len(texts[i]);
    EXPECT_EQ(a.lang, first[i].lang);
    EXPECT_EQ(a.score, first[i].score);
  }
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed, and the counts are read after
  // the joins. A vector<bool> would not do, as its elements share bytes.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // The offset by t makes threads work on different texts at the same time: in round 0
        // thread 1 takes text 1 while thread 2 takes text 2. State shared between detections would
        // then show as a mismatch.
        const size_t i = static_cast<size_t>(t + round) % texts.size();
        const Answer a = detect_len(texts[i]);
        if (a.lang != first[i].lang || a.score != first[i].score) ++mismatches[t];
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(Detector, OnlyTheFirst12288BytesCount) {
  std::string head;
  while (head.size() < 12288) head += std::string(kRussian) + " ";
  // The cut is made at a byte count and not at a letter, so the text may end inside a character.
  head.resize(12288);
  const Answer cut = detect_len(head);
  EXPECT_EQ(cut.lang, "ru");
  const Answer longer = detect_len(head + std::string(50000, ' ') + kJapanese);
  EXPECT_EQ(longer.lang, cut.lang);
  // The score is the sensitive check. Even one more key would change the range the key indices are
  // drawn from, and with it the score, while the language could stay the same.
  EXPECT_EQ(longer.score, cut.score);
  // The NUL-terminated entry agrees on the same long text.
  const Answer c = detect_c(head + kJapanese);
  EXPECT_EQ(c.lang, cut.lang);
  EXPECT_EQ(c.score, cut.score);
}

TEST(Detector, HostileInput) {
  std::string mib(1 << 20, '\0');
  // The multiplication scatters the byte values but gives the same bytes in every run, so a
  // failure can be repeated. For i = 1 the shifted product is 324027, whose low byte is 0xBB.
  for (size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<char>((i * 2654435761u) >> 13);
  // Texts with NUL bytes or broken sequences are built with an explicit length, since a plain
  // literal would end at its first NUL. The last two stop in the middle of a character: a
  // four-byte lead alone, and a three-byte character without its last byte.
  const std::string cases[] = {
      std::string("\xED\xA0\x80\xED\xBF\xBF", 6),  // lone surrogates
      std::string("a\0b\0c\0", 6),
      std::string(1 << 20, '\0'),
      std::string(1 << 20, '\xFF'),
      std::string(1 << 20, '@'),
      std::string(3000, '@') + "a",
      "http://" + std::string(20000, 'a'),
      mib,
      std::string("\xF0", 1),
      std::string("\xE3\x81", 2),
  };
  for (const auto &text : cases) {
    // Copy into a buffer of exactly the text's size so a read past `length`
    // is caught by the sanitizer build.
    std::vector<char> exact(text.begin(), text.end());
    char lang[16] = {};
    double score = -1;
    langdetect_detect_with_score(exact.data(), static_cast<uint32_t>(exact.size()), lang, &score);
    EXPECT_GT(std::strlen(lang), 0u);
    EXPECT_NE(std::string(lang), "null");
    // The score started at -1, so this also shows that the call wrote it.
    EXPECT_GE(score, 0.0);
  }
}

TEST(Detector, NullPointers) {
  char lang[64] = "keep";
  double score = 5;
  EXPECT_EQ(kvt1_language_detection(nullptr, nullptr, 0, lang, &score), 0);
  EXPECT_STREQ(lang, "unknown");
  EXPECT_EQ(score, 0.0);
  EXPECT_EQ(kvt1_language_detection(nullptr, kGerman, 0, nullptr, nullptr), 0);
  // The score is set again so that the zero left by the first call cannot pass for an answer of
  // this one.
  score = 5;
  // The length of 100 comes with no text behind it, so the pointer has to be checked before the
  // length is used.
  langdetect_detect_with_score(nullptr, 100, lang, &score);
  EXPECT_STREQ(lang, "unknown");
  EXPECT_EQ(score, 0.0);
  // Nothing can be compared when both outputs are null; the call only has to return.
  langdetect_detect_with_score(kGerman, 10, nullptr, nullptr);
  langdetect_detect(nullptr, 5, lang);
  EXPECT_STREQ(lang, "unknown");
  langdetect_detect(kGerman, 5, nullptr);
}

TEST(SharedLibrary, ExportsExactlyItsVersionScript) {
  // The empty string is the passing result, so on a failure gtest prints the text that mismatch()
  // returned.
  EXPECT_EQ("", kvt1test::exports::mismatch(
                    KVT1_BINARY_DIR "/src/linux/libkvt1_language_detection/libkvt1_language_detection.so",
                    KVT1_SOURCE_DIR "/src/linux/libkvt1_language_detection/kvt1_language_detection.map"));
}

TEST(SharedLibrary, ExportsOnlyItsThreeCalls) {
  // RTLD_NOW resolves the library's functions at load, so a missing one fails at this line and not
  // at a later call. RTLD_LOCAL keeps its symbols out of the global scope.
  void *lib = dlopen(KVT1_BINARY_DIR "/src/linux/libkvt1_language_detection/libkvt1_language_detection.so",
                     RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char *name : {"kvt1_language_detection", "langdetect_detect_with_score", "langdetect_detect"}) {
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  }
  // dlsym() takes names as they stand in the symbol table, so the C++ ones are given in mangled
  // form. A renamed function or changed signature needs its new mangled name here, or the check
  // passes without testing anything.
  for (const char *name : {"_ZN10langdetect8Detector6detectEPKcj", "_ZN10langdetect12NgramStorage8instanceEv",
                           "kvt1_langdetect_profile_begin", "_ZN10langdetect10Normalizer8instanceEv"}) {
    EXPECT_EQ(dlsym(lib, name), nullptr) << name;
  }
  using Fn = int (*)(HCTE, const char *, int, char *, double *);
  // dlsym() returns an untyped pointer and the compiler cannot check the cast, so Fn must follow
  // the declaration in the header by hand.
  auto fn = reinterpret_cast<Fn>(dlsym(lib, "kvt1_language_detection"));
  ASSERT_NE(fn, nullptr);
  char lang[64] = {};
  double score = 0;
  EXPECT_EQ(fn(nullptr, kGerman, 0, lang, &score), 0);
  EXPECT_STREQ(lang, "de");
  // The library is closed last, because fn points into it and must not be called afterwards.
  dlclose(lib);
}

}  // namespace
