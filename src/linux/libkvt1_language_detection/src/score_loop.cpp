#include "score_loop.h"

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

bool avx2_supported() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

bool avx512_supported() {
  static const bool supported = __builtin_cpu_supports("avx512f");
  return supported;
}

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
