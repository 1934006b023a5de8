/* The sink chains at the tail of a text pipeline: the OSB classifier sink
 * of the content check (records the words, feeds the window and the
 * classifier, replays a short page, classifies at the end of the page)
 * and the word sink of HTML stripping. */
#ifndef KVT1_CONTENT_SINKS_H
#define KVT1_CONTENT_SINKS_H

#include "content/categorizer_kvtlib/bayes.h"

#include <boost/shared_ptr.hpp>

#include <new>
#include <string>
#include <utility>
#include <vector>

/* The classifier stage: the recorded words, the window and the classifier. */
template <class Classifier, class Window>
class classify_impl_t {
 public:
  std::vector<std::pair<std::string, float>> words;
  float weight = 1.0f;
  Window window;
  Classifier bayes;

  classify_impl_t(boost::shared_ptr<content_hash_db_t> db, context_t *settings)
      : window(&bayes), bayes(std::move(db), settings) {
    // The record of the thread's last page lends its room to this one.
    words.swap(spare_words());
    words.clear();
  }
  ~classify_impl_t() {
    std::vector<std::string> &kept = spare_texts();
    if (kept.size() < words.size()) {
      try {
        kept.reserve(words.size());
      } catch (const std::bad_alloc &) {
        // Nothing is kept: the texts are freed with the record.
      }
    }
    for (auto &w : words) {
      if (kept.size() == kept.capacity()) break;
      if (w.first.capacity() > 15) kept.push_back(std::move(w.first));
    }
    words.clear();
    if (words.capacity() > spare_words().capacity()) words.swap(spare_words());
  }
  classify_impl_t(const classify_impl_t &) = delete;
  classify_impl_t &operator=(const classify_impl_t &) = delete;

  /* One piece, recorded with the current weight; fed unless it is a space. */
  void push(const std::string &piece) {
    std::vector<std::string> &kept = spare_texts();
    if (!kept.empty()) {
      // A text of the thread's last page gives its room to this piece.
      std::string text = std::move(kept.back());
      kept.pop_back();
      text.assign(piece);
      words.emplace_back(std::move(text), weight);
    } else {
      words.emplace_back(piece, weight);
    }
    feed(piece);
  }

  /* End of page: a page of 1 to 99 pieces is replayed until it has been
   * fed three times (1-49 pieces) or twice (50-99); then the ranking. */
  category_result_list flush() {
    const size_t n = words.size();
    if (n > 0 && n <= 99) {
      size_t i = n;
      for (int pass = 0; pass < 2; ++pass) {
        window.history.reset();
        window.x = 1.0f;
        float current = 1.0f;
        for (const auto &entry : words) {
          if (entry.second != current) {
            window.history.reset();
            window.x = entry.second;
            current = entry.second;
          }
          feed(entry.first);
          ++i;
        }
        if (i > 99) break;
      }
    }
    window.settle();  // the last word fed is scored before the ranking
    return bayes.get_results();
  }

 private:
  static std::vector<std::string> &spare_texts() {
    static thread_local std::vector<std::string> kept;
    return kept;
  }
  static std::vector<std::pair<std::string, float>> &spare_words() {
    static thread_local std::vector<std::pair<std::string, float>> kept;
    return kept;
  }
  void feed(const std::string &piece) {
    window.max_count = 100;
    if (is_space_piece(piece)) return;
    window.history.push(piece);
    window.process_late(window.history);
  }
  static bool is_space_piece(const std::string &piece) {
    return (piece.size() == 1 && piece[0] == ' ') || (piece.size() == 3 && piece.compare("\xE3\x80\x80") == 0);
  }
};

/* The output stage: holds the classifier stage and, after the page, its
 * ranking. */
template <class Classifier>
class out_dmp_t {
 public:
  boost::shared_ptr<Classifier> classifier;
  category_result_list result;

  static boost::shared_ptr<out_dmp_t> create(boost::shared_ptr<content_hash_db_t> db, int, context_t *settings) {
    boost::shared_ptr<out_dmp_t> out(new out_dmp_t());
    out->classifier.reset(new Classifier(std::move(db), settings));
    return out;
  }
  void push(const std::string &piece) { classifier->push(piece); }
  void flush() { result = classifier->flush(); }
};

/* The word collector of HTML stripping; never touches a database. */
class dump_simple_impl_t {
 public:
  std::vector<std::string> words;
  void push(const std::string &piece) { words.push_back(piece); }
  void flush() {}
};

/* The words of HTML stripping as one text, joined by single spaces: the
 * stripped page is built as the words come, not from a list afterwards. */
class joined_words_t {
 public:
  std::string text;
  void push(const std::string &piece) {
    if (count_++) text += ' ';
    text += piece;
  }
  void flush() {}

 private:
  size_t count_ = 0;
};

typedef classify_bayes_t<16> classify_bayes16_t;
typedef classify_impl_t<classify_bayes16_t, window_osb_t<classify_bayes16_t>> classify_osb_t;
typedef out_dmp_t<classify_osb_t> out_dmp_osb_t;

/* The sink stage that the simple categoriser's pipelines share; the
 * categoriser class derives from it (simple_categorizer.h). */
class uc_simple_categorizer_sinks_t {
 public:
  template <class Sink>
  class split_cr_t {
   public:
    boost::shared_ptr<Sink> sink;

    /* Cuts a word at line feeds, carriage returns and spaces; empty runs
     * are skipped. */
    void push(const std::string &text) {
      const size_t n = text.size();
      const char *const p = text.data();
      size_t first = 0;
      while (first < n && !is_break(p[first])) ++first;
      // Mostly one word without a break: passed on as it is.
      if (n > 0 && first == n) {
        sink->push(text);
        return;
      }
      size_t start = 0;
      while (start <= n) {
        size_t end = start;
        while (end < n && !is_break(p[end])) ++end;
        if (end > start) sink->push(text.substr(start, end - start));
        start = end + 1;
      }
    }
    void flush() { sink->flush(); }

   private:
    static bool is_break(char c) { return c == '\n' || c == '\r' || c == ' '; }
  };
};

#endif
