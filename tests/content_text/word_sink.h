/* A sink stage for the text stages' tests: collects every word pushed,
 * cut at line feed, carriage return and space as the real sink stage does,
 * with the weight in force when it was pushed, and counts weight changes. */
#ifndef KVT1_TEST_CONTENT_TEXT_WORD_SINK_H
#define KVT1_TEST_CONTENT_TEXT_WORD_SINK_H

#include <boost/make_shared.hpp>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct word_context_t : std::map<std::string, std::string> {};

struct word_sink_t {
  typedef int db_type;
  typedef word_context_t context_type;
  typedef std::vector<std::string> result_type;

  std::vector<std::pair<std::string, float>> words;
  std::vector<float> weights_set;  // every set_weight, in order
  float weight = 1.0f;
  int finished = 0;

  static boost::shared_ptr<word_sink_t> create_chain(const db_type &, context_type *) {
    return boost::make_shared<word_sink_t>();
  }
  void push(std::string text) {
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find_first_of("\n\r ", start);
      if (end == std::string::npos) end = text.size();
      if (end > start) words.emplace_back(text.substr(start, end - start), weight);
      start = end + 1;
    }
  }
  void set_weight(float w) {
    weight = w;
    weights_set.push_back(w);
  }
  void finish_page(result_type &result) {
    ++finished;
    result.clear();
    for (auto &w : words) result.push_back(w.first);
  }
};

#endif
