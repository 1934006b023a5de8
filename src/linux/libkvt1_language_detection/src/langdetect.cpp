#include "langdetect.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <emmintrin.h>

#include "code_sequence.h"
#include "ngram_storage.h"

namespace langdetect {

const std::string Detector::UNKNOWN_LANG = "unknown";

namespace {

// Seeding runs the generator 310 times; every detector starts from the same
// seeded state, so it is made once and copied, its pointers moved to the copy.
struct SeededState {
  struct random_data data {};
  char state[128] = {};
  SeededState() {
    // A 128-byte state is the kind glibc's rand() uses; seed 1 is srand(1).
    initstate_r(1, state, sizeof state, &data);
  }
};

const SeededState &seeded_state() {
  static const SeededState seeded;
  return seeded;
}

}  // namespace

Detector::Detector() : trial_(DEFAULT_TRIAL), alpha_(DEFAULT_ALPHA) {
  const SeededState &seeded = seeded_state();
  std::memcpy(random_state_, seeded.state, sizeof random_state_);
  random_ = seeded.data;
  const auto move = [&](int32_t *p) {
    return reinterpret_cast<int32_t *>(random_state_ + (reinterpret_cast<const char *>(p) - seeded.state));
  };
  random_.fptr = move(seeded.data.fptr);
  random_.rptr = move(seeded.data.rptr);
  random_.state = move(seeded.data.state);
  random_.end_ptr = move(seeded.data.end_ptr);
}

double Detector::random_uniform_() {
  int32_t value = 0;
  random_r(&random_, &value);
  return value / 2147483647.0;
}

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
  if (r > v) --r;
  return r;
}

void Detector::update_scores_(const std::string &ngram, std::vector<double> &scores, const double alpha) const {
  const NgramStorage &storage = NgramStorage::instance();
  if (!storage.has(ngram)) return;
  const NgramStorage::ProbList probs = storage.get(ngram);
  const double weight = alpha / BASE_FREQ;
  for (size_t j = 0; j < scores.size() && j < probs.size(); ++j) scores[j] *= probs[j] + weight;
}

void Detector::update_scores_(const uint8_t *record, std::vector<double> &scores, const double alpha) const {
  // Each score is multiplied once by (P[j] + weight), P[j] being 0 for the
  // languages the record does not name: the named ones are done first from
  // the scores as they were, then every score takes the weight alone, two
  // at a time, then the named ones are put back.
  const double weight = alpha / BASE_FREQ;
  const size_t count = record[0];
  const uint8_t *entry = record + 1;
  const size_t langs = scores.size();
  double *s = scores.data();
  double named[256];
  uint8_t index[256];
  size_t n = 0;
  for (size_t e = 0; e < count; ++e, entry += NgramStorage::kEntrySize) {
    if (entry[0] >= langs) continue;
    index[n] = entry[0];
    named[n] = s[entry[0]] * (NgramStorage::entry_probability(entry) + weight);
    ++n;
  }
  const __m128d w = _mm_set1_pd(weight);
  size_t j = 0;
  for (; j + 2 <= langs; j += 2) _mm_storeu_pd(s + j, _mm_mul_pd(_mm_loadu_pd(s + j), w));
  for (; j < langs; ++j) s[j] *= weight;
  for (size_t e = 0; e < n; ++e) s[index[e]] = named[e];
}

double Detector::normalize_(std::vector<double> &scores) const {
  double total = 0.0;
  for (double s : scores) total += s;
  // Element-wise division gives the same values two at a time.
  double *s = scores.data();
  const size_t langs = scores.size();
  const __m128d t = _mm_set1_pd(total);
  __m128d m = _mm_setzero_pd();
  size_t j = 0;
  for (; j + 2 <= langs; j += 2) {
    const __m128d v = _mm_div_pd(_mm_loadu_pd(s + j), t);
    _mm_storeu_pd(s + j, v);
    m = _mm_max_pd(m, v);
  }
  double max = std::max(_mm_cvtsd_f64(m), _mm_cvtsd_f64(_mm_unpackhi_pd(m, m)));
  for (; j < langs; ++j) {
    s[j] /= total;
    if (s[j] > max) max = s[j];
  }
  return max;
}

std::vector<double> Detector::average_scores_(const std::vector<uint32_t> &records) {
  const NgramStorage &storage = NgramStorage::instance();
  const size_t langs = storage.langsize();
  std::vector<double> prob(langs, 0.0);
  std::vector<double> scores(langs);
  const int last = static_cast<int>(std::min<size_t>(records.size(), 0x7FFFFFFF)) - 1;
  for (int t = 0; t < trial_; ++t) {
    std::fill(scores.begin(), scores.end(), 1.0 / static_cast<double>(langs));
    const double alpha = alpha_ + random_gaussian_() * ALPHA_WIDTH;
    for (int i = 0;; ++i) {
      const int k = random_range_(0, last);
      update_scores_(storage.record(records[static_cast<size_t>(k)]), scores, alpha);
      if (i % 5 == 0) {
        if (normalize_(scores) > CONV_THRESHOLD || i >= ITERATION_LIMIT) break;
      }
    }
    for (size_t j = 0; j < langs; ++j) prob[j] += scores[j] / static_cast<double>(trial_);
  }
  return prob;
}

Detected Detector::detect(const char *data, const uint32_t length) {
  if (length == 0) return Detected("empty", 0.0);
  const uint32_t examined = std::min<uint32_t>(length, MAX_READ_SIZE);
  const CodeSequence sequence(data, examined);
  const std::vector<uint32_t> records = sequence.tongram_records();
  if (records.empty()) return Detected(UNKNOWN_LANG, 0.0);
  const std::vector<double> prob = average_scores_(records);
  // The highest averaged score wins; among equal scores the lowest index.
  size_t best = 0;
  for (size_t j = 1; j < prob.size(); ++j) {
    if (prob[j] > prob[best]) best = j;
  }
  return Detected(NgramStorage::instance().lang_fromindex(best), prob[best]);
}

}  // namespace langdetect
