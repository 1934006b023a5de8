// The detector's trials over a text's key handles: the hot loop of a
// detection, built twice (for SSE2, which every x86-64 has, and for AVX2),
// chosen once at run time. Both do the same IEEE operation on each score in
// the same order, so they give the same bits.
#ifndef KVT1_LANGDETECT_SCORE_LOOP_H
#define KVT1_LANGDETECT_SCORE_LOOP_H

#include <cstddef>
#include <cstdint>

#include "ngram_storage.h"

namespace langdetect {
namespace score_loop {

// glibc's random_r for its 128-byte state (an additive generator over 31
// words, the taps 3 apart): the same draws, without a call per draw.
struct Generator {
  int32_t state[31];
  uint32_t front;  // index of random_r's fptr
  uint32_t rear;   // index of its rptr

  int32_t next() {
    const uint32_t val = static_cast<uint32_t>(state[front]) + static_cast<uint32_t>(state[rear]);
    state[front] = static_cast<int32_t>(val);
    if (++front == 31) {
      front = 0;
      ++rear;
    } else if (++rear == 31) {
      rear = 0;
    }
    return static_cast<int32_t>(val >> 1);
  }
  double uniform() { return next() / 2147483647.0; }
  // The draw next() will give after `skip` more draws (0 to 2), leaving the
  // state as it is: front and rear step together, rear three words behind,
  // so those draws have not yet written the two words it adds. (Only a
  // prefetch uses it; a wrong guess would cost time, not a different result.)
  double peek_uniform(uint32_t skip) const {
    const uint32_t f = (front + skip) % 31, r = (rear + skip) % 31;
    return static_cast<int32_t>((static_cast<uint32_t>(state[f]) + static_cast<uint32_t>(state[r])) >> 1) /
           2147483647.0;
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
// langsize() of them the languages'; the rest stay 0).
void run_sse2(const Trials &t, Generator &gen, double *prob);
void run_avx2(const Trials &t, Generator &gen, double *prob);
bool avx2_supported();

}  // namespace score_loop
}  // namespace langdetect

#endif
