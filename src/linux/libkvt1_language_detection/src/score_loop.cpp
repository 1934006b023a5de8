#include "score_loop.h"

#include <cmath>

namespace langdetect {
namespace score_loop {

namespace sse2 {
#include "score_loop_body.inc"
}  // namespace sse2

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
#include "score_loop_body.inc"
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

void run_sse2(const Trials &t, Generator &gen, double *prob) { sse2::run(t, gen, prob); }
void run_avx2(const Trials &t, Generator &gen, double *prob) { avx2::run(t, gen, prob); }

bool avx2_supported() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

}  // namespace score_loop
}  // namespace langdetect
