#include "score_loop.h"

#include <cmath>

namespace langdetect {
namespace score_loop {

namespace sse2 {
#include "score_loop_body.inc"
}  // namespace sse2

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
#include "score_loop_body.inc"
}  // namespace avx2
#pragma GCC pop_options

void run_sse2(const Trials &t, Generator &gen, double *prob) { sse2::run(t, gen, prob); }
void run_avx2(const Trials &t, Generator &gen, double *prob) { avx2::run(t, gen, prob); }

bool avx2_supported() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

}  // namespace score_loop
}  // namespace langdetect
