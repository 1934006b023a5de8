#include "score_loop.h"

#include <cpuid.h>

#include <array>
#include <cmath>
#include <cstring>

namespace langdetect {
namespace score_loop {

namespace sse2 {
#define KVT1_VECTOR_BYTES 16
#include "score_loop_body.inc"
#undef KVT1_VECTOR_BYTES
}  // namespace sse2

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
#define KVT1_VECTOR_BYTES 32
#include "score_loop_body.inc"
#undef KVT1_VECTOR_BYTES
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
namespace avx512 {
#define KVT1_VECTOR_BYTES 64
#include "score_loop_body.inc"
#undef KVT1_VECTOR_BYTES
}  // namespace avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

void run_sse2(const Trials &t, Generator &gen, double *prob) { sse2::run(t, gen, prob); }
void run_avx2(const Trials &t, Generator &gen, double *prob) { avx2::run(t, gen, prob); }
void run_avx512(const Trials &t, Generator &gen, double *prob) { avx512::run(t, gen, prob); }

namespace {

// What the processor has and the system saves on a switch: a build may run
// only where both hold, or its wide registers would be lost between tasks.
struct Features {
  bool avx2 = false;
  bool avx512 = false;
};

Features detect() {
  Features f;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool osxsave = (c & bit_OSXSAVE) != 0, avx = (c & bit_AVX) != 0;
  if (!osxsave || !avx || __get_cpuid_max(0, nullptr) < 7) return f;
  uint32_t lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  constexpr uint32_t kSseYmm = 0x6, kZmm = 0xE0;  // XMM and YMM state; opmask and both halves of the ZMM state
  if ((lo & kSseYmm) != kSseYmm) return f;
  __cpuid_count(7, 0, a, b, c, d);
  f.avx2 = (b & bit_AVX2) != 0;
  f.avx512 = (b & bit_AVX512F) != 0 && (lo & kZmm) == kZmm;
  return f;
}

const Features &features() {
  static const Features f = detect();
  return f;
}

}  // namespace

bool avx2_supported() { return features().avx2; }

bool avx512_supported() { return features().avx512; }

void run(const Trials &t, Generator &gen, double *prob) {
  if (avx512_supported()) {
    run_avx512(t, gen, prob);
  } else if (avx2_supported()) {
    run_avx2(t, gen, prob);
  } else {
    run_sse2(t, gen, prob);
  }
}

}  // namespace score_loop
}  // namespace langdetect
