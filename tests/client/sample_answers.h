/* The sample database (kvt1_sample_check write-db) and what every front
 * door must answer for it: one table, so the daemon's client, the sample
 * run and the engine agree. */
#ifndef KVT1_TEST_SAMPLE_ANSWERS_H
#define KVT1_TEST_SAMPLE_ANSWERS_H

#include <vector>

namespace kvt1test {

struct sample_answer {
  const char *url;
  std::vector<int> categories; /* sorted */
};

inline const std::vector<sample_answer> &sample_answers() {
  static const std::vector<sample_answer> table = {
      {"http://www.example.com/", {10}},   {"http://news.example.com/today.html", {10, 11}},
      {"https://shop.example/cart", {20}}, {"http://paths.example/docs/index.html", {30}},
      {"http://paths.example/other/", {}}, {"http://unknown.test/", {}},
  };
  return table;
}

}  // namespace kvt1test

#endif
