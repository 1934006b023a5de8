// Naive-Bayes language detector over the profile's 1- to 3-grams, sampled
// at random in seven trials.
#ifndef KVT1_LANGDETECT_LANGDETECT_H
#define KVT1_LANGDETECT_LANGDETECT_H

#include <cstdint>
#include <string>
#include <vector>

#include "score_loop.h"

namespace langdetect {

class Detected {
 public:
  Detected() = default;
  Detected(const std::string &name, double score) : name_(name), score_(score) {}

  const std::string &name() const { return name_; }
  void name(const std::string &name) { name_ = name; }
  double score() const { return score_; }
  void score(double score) { score_ = score; }

  // Results order by score alone.
  bool operator==(const Detected &o) const { return score_ == o.score_; }
  bool operator!=(const Detected &o) const { return score_ != o.score_; }
  bool operator<(const Detected &o) const { return score_ < o.score_; }
  bool operator>(const Detected &o) const { return score_ > o.score_; }
  bool operator<=(const Detected &o) const { return score_ <= o.score_; }
  bool operator>=(const Detected &o) const { return score_ >= o.score_; }

 private:
  std::string name_;
  double score_ = 0.0;
};

class Detector {
 public:
  static constexpr unsigned int MAX_READ_SIZE = 12288;
  static constexpr int DEFAULT_TRIAL = 7;
  static constexpr double DEFAULT_ALPHA = 0.5;
  static constexpr double ALPHA_WIDTH = 0.05;
  static constexpr int ITERATION_LIMIT = 1000;
  static constexpr double CONV_THRESHOLD = 0.99999;
  static constexpr int BASE_FREQ = 10000;
  static const std::string UNKNOWN_LANG;

  // Every detector starts its own generator where srand(1) starts glibc's
  // rand(), so a text gets the same answer in any thread and call order.
  Detector();
  Detected detect(const char *data, const uint32_t length);

 private:
  friend struct DetectorProbe;
  // The 47 averaged scores of a non-empty list of key handles.
  std::vector<double> average_scores_(const std::vector<uint32_t> &handles);
  void update_scores_(const std::string &ngram, std::vector<double> &scores, const double alpha) const;
  double normalize_(std::vector<double> &scores) const;
  double random_uniform_();
  double random_gaussian_();
  int random_range_(const int minnum, const int maxnum);

  int trial_;
  double alpha_;
  score_loop::Generator random_;
};

}  // namespace langdetect

#endif
