/*
 * Scores a text against the profile's languages and returns the best one. detect cuts the text,
 * has CodeSequence turn it into n-gram handles, lets average_scores_ run the trials through
 * score_loop, and picks the highest score. The generator in random_ is copied from a seeded one at
 * construction and is not reset by detect.
 */
#include "langdetect.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "code_sequence.h"
#include "ngram_storage.h"

namespace langdetect {

const std::string Detector::UNKNOWN_LANG = "unknown";

namespace {

// Every detector starts from the state that srand(1) gives glibc's rand()
// (its 128-byte state); seeding runs the generator 310 times, so it is done
// once and copied.
const score_loop::Generator &seeded_generator() {
  static const score_loop::Generator seeded = [] {
    // initstate_r looks at the struct's state pointer before setting it, so the struct must start
    // zeroed.
    struct random_data data {};
    char state[128] = {};
    initstate_r(1, state, sizeof state, &data);
    score_loop::Generator g{};
    g.start(data.state, static_cast<uint32_t>(data.fptr - data.state));
    return g;
  }();
  return seeded;
}

}  // namespace

Detector::Detector() : trial_(DEFAULT_TRIAL), alpha_(DEFAULT_ALPHA), random_(seeded_generator()) {}

double Detector::random_uniform_() { return random_.uniform(); }

// Box-Muller: two uniform draws give one normal value. A zero first draw is repeated because
// log(0) is minus infinity.
double Detector::random_gaussian_() {
  double u1;
  do {
    u1 = random_uniform_();
  } while (u1 == 0.0);
  const double u2 = random_uniform_();
  return std::sqrt(-2.0 * std::log(u1)) * std::sin(u2 * 6.283185307179586);
}

int Detector::random_range_(const int minnum, const int maxnum) {
  if (maxnum < minnum) throw std::runtime_error("min exceeds maximum");
  const double span = static_cast<double>(maxnum - minnum);
  const double v = span * random_uniform_() + minnum;
  int r = static_cast<int>(v);  // floor without a libm call
  // The cast truncates towards zero, so negative fractions need a step down: -2.5 casts to -2 and
  // becomes -3.
  if (r > v) --r;
  return r;
}

void Detector::update_scores_(const std::string &ngram, std::vector<double> &scores, const double alpha) const {
  const NgramStorage &storage = NgramStorage::instance();
  if (!storage.has(ngram)) return;
  const NgramStorage::ProbList probs = storage.get(ngram);
  // At the default alpha of 0.5 this is 0.00005; it keeps a language that lacks the n-gram from
  // being multiplied by zero.
  const double weight = alpha / BASE_FREQ;
  for (size_t j = 0; j < scores.size() && j < probs.size(); ++j) scores[j] *= probs[j] + weight;
}

// Scales the scores to sum to 1 and returns the largest: {1, 3} becomes {0.25, 0.75} and gives
// 0.75. The sum must not be zero.
double Detector::normalize_(std::vector<double> &scores) const {
  double total = 0.0;
  for (double s : scores) total += s;
  double max = 0.0;
  for (double &s : scores) {
    s /= total;
    if (s > max) max = s;
  }
  return max;
}

std::vector<double> Detector::average_scores_(const std::vector<uint32_t> &handles) {
  const NgramStorage &storage = NgramStorage::instance();
  const size_t langs = storage.langsize();
  // The update and normalisation of the trials run in score_loop, the same
  // operations as update_scores_ and normalize_ on every score.
  const score_loop::Trials t{&storage,
                             handles.data(),
                             static_cast<int>(std::min<size_t>(handles.size(), 0x7FFFFFFF)) - 1,
                             trial_,
                             alpha_,
                             ALPHA_WIDTH,
                             static_cast<double>(BASE_FREQ),
                             CONV_THRESHOLD,
                             ITERATION_LIMIT};
  double prob[NgramStorage::kRowSize] = {};
  score_loop::run(t, random_, prob);
  return std::vector<double>(prob, prob + langs);
}

Detected Detector::detect(const char *data, const uint32_t length) {
  if (length == 0) return Detected("empty", 0.0);
  // The cut may split a UTF-8 character; CodeSequence stops decoding at an incomplete one.
  const uint32_t examined = std::min<uint32_t>(length, MAX_READ_SIZE);
  const CodeSequence sequence(data, examined);
  const std::vector<uint32_t> handles = sequence.tongram_records();
  // This also keeps an empty list from average_scores_, where the last index would be -1.
  if (handles.empty()) return Detected(UNKNOWN_LANG, 0.0);
  const std::vector<double> prob = average_scores_(handles);
  // The highest averaged score wins; among equal scores the lowest index.
  size_t best = 0;
  for (size_t j = 1; j < prob.size(); ++j) {
    if (prob[j] > prob[best]) best = j;
  }
  return Detected(NgramStorage::instance().lang_fromindex(best), prob[best]);
}

}  // namespace langdetect
