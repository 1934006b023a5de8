// The detector's trials over a text's key handles: the hot loop of a
// detection, built three times (for SSE2, which every x86-64 has, for AVX2
// and for AVX-512), chosen once at run time. All do the same IEEE operation
// on each score in the same order, so they give the same bits.
#ifndef KVT1_LANGDETECT_SCORE_LOOP_H
#define KVT1_LANGDETECT_SCORE_LOOP_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ngram_storage.h"

namespace langdetect {
namespace score_loop {

// glibc's random_r for its 128-byte state: an additive generator over 31
// words, each new word the sum of the words 31 and 3 before it, a draw the
// new word shifted right by one. The same draws, without a call per draw:
// the words are kept in order in one buffer and made a block at a time, so
// the trial loop reads the draws to come before it makes them.
struct Generator {
  static constexpr uint32_t kDegree = 31;
  static constexpr uint32_t kSeparation = 3;
  static constexpr uint32_t kWords = 256;
  // The most draws make() makes ahead of the next one.
  static constexpr uint32_t kAhead = kWords - 2 * kDegree;
  uint32_t word[kWords];  // the last 31 words drawn, then those made ahead
  uint32_t at;            // the word of the next draw
  uint32_t made;          // words made so far
  uint64_t drawn;         // draws made since start()

  // From random_r's state and its fptr as an index (rptr is always three
  // words behind).
  void start(const int32_t *state, uint32_t front) {
    for (uint32_t k = 0; k < kDegree; ++k) word[k] = static_cast<uint32_t>(state[(front + k) % kDegree]);
    at = made = kDegree;
    drawn = 0;
    make(0);
  }
  // Makes sure the words of the next `ahead` + 1 draws are made (ahead at
  // most kAhead).
  void make(uint32_t ahead) {
    if (at + ahead < made) return;
    if (made + kDegree > kWords) {  // keep the last 31 words drawn and those made ahead
      const uint32_t keep = made - (at - kDegree);
      std::memmove(word, word + (at - kDegree), keep * sizeof word[0]);
      made = keep;
      at = kDegree;
    }
    for (; made < kWords; ++made) word[made] = word[made - kDegree] + word[made - kSeparation];
  }
  int32_t next() {
    make(0);
    ++drawn;
    return static_cast<int32_t>(word[at++] >> 1);
  }
  double uniform() { return next() / 2147483647.0; }
  // Makes the next draw, whose word make() has made.
  void skip() {
    ++drawn;
    ++at;
  }
};

struct Trials {
  const NgramStorage *storage;
  const uint32_t *handles;  // key handles of the text, in text order
  int last;                 // index of the last handle
  int trials;
  double alpha;  // smoothing base
  double alpha_width;
  double base_freq;
  double conv_threshold;
  int iteration_limit;
};

// Runs the trials, drawing from gen, and adds each trial's scores divided by
// the number of trials to prob (NgramStorage::kRowSize doubles, the first
// langsize() of them the languages'; the rest stay as they are).
void run_sse2(const Trials &t, Generator &gen, double *prob);
void run_avx2(const Trials &t, Generator &gen, double *prob);
void run_avx512(const Trials &t, Generator &gen, double *prob);
bool avx2_supported();
bool avx512_supported();
// The build this processor runs best.
void run(const Trials &t, Generator &gen, double *prob);

}  // namespace score_loop
}  // namespace langdetect

#endif
