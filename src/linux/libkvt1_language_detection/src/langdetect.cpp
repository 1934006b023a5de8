#include "langdetect.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "code_sequence.h"
#include "ngram_storage.h"

namespace langdetect {

const std::string Detector::UNKNOWN_LANG = "unknown";

Detector::Detector() : trial_(DEFAULT_TRIAL), alpha_(DEFAULT_ALPHA) {
  // A 128-byte state is the kind glibc's rand() uses; seed 1 is srand(1).
  initstate_r(1, random_state_, sizeof random_state_, &random_);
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
  return static_cast<int>(std::floor(span * random_uniform_() + minnum));
}

void Detector::update_scores_(const std::string &ngram, std::vector<double> &scores,
                              const double alpha) const {
  const NgramStorage &storage = NgramStorage::instance();
  if (!storage.has(ngram)) return;
  const NgramStorage::ProbList probs = storage.get(ngram);
  const double weight = alpha / BASE_FREQ;
  for (size_t j = 0; j < scores.size() && j < probs.size(); ++j) scores[j] *= probs[j] + weight;
}

void Detector::update_scores_(const uint8_t *record, std::vector<double> &scores,
                              const double alpha) const {
  const double weight = alpha / BASE_FREQ;
  const size_t count = record[0];
  const uint8_t *entry = record + 1;
  size_t e = 0;
  for (size_t j = 0; j < scores.size(); ++j) {
    double p = 0.0;
    if (e < count && entry[e * NgramStorage::kEntrySize] == j) {
      p = NgramStorage::entry_probability(entry + e * NgramStorage::kEntrySize);
      ++e;
    }
    scores[j] *= p + weight;
  }
}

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

std::vector<double> Detector::average_scores_(const std::vector<const uint8_t *> &records) {
  const size_t langs = NgramStorage::instance().langsize();
  std::vector<double> prob(langs, 0.0);
  std::vector<double> scores(langs);
  const int last = static_cast<int>(std::min<size_t>(records.size(), 0x7FFFFFFF)) - 1;
  for (int t = 0; t < trial_; ++t) {
    std::fill(scores.begin(), scores.end(), 1.0 / static_cast<double>(langs));
    const double alpha = alpha_ + random_gaussian_() * ALPHA_WIDTH;
    for (int i = 0;; ++i) {
      const int k = random_range_(0, last);
      update_scores_(records[static_cast<size_t>(k)], scores, alpha);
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
  const std::vector<const uint8_t *> records = sequence.tongram_records();
  if (records.empty()) return Detected(UNKNOWN_LANG, 0.0);
  const std::vector<double> prob = average_scores_(records);
  const NgramStorage &storage = NgramStorage::instance();
  std::vector<Detected> results;
  results.reserve(prob.size());
  for (size_t j = 0; j < prob.size(); ++j) results.emplace_back(storage.lang_fromindex(j), prob[j]);
  std::sort(results.begin(), results.end());
  return results.back();
}

}  // namespace langdetect
