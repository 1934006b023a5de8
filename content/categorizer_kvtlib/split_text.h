/* The character-kind word splitter: the splitter stage split_text_t and
 * the free functions it and the title and meta reader cut text with. */
#ifndef KVT1_CONTENT_SPLIT_TEXT_H
#define KVT1_CONTENT_SPLIT_TEXT_H

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "content/categorizer_kvtlib/char_convert.h"
#include "content/categorizer_kvtlib/text_stage.h"

/* One space inserted at every change of character kind (Latin letters,
 * digits, hiragana, katakana, ideographs, everything else). */
std::string split_kind(const std::string &text);
/* Every ASCII code point but letters and digits replaced by one space. */
std::string split_symbols(std::string text);
/* The maximal runs of lower-case ASCII letters, apostrophes and bytes
 * 0x80..0xFF; everything else separates. */
std::vector<std::string> split_words(std::string text);

/* Fields of [first, last) at separator; a quote character makes the text
 * up to the next one part of the field. A separator as the last byte
 * gives no empty last field. Quotes stay; nothing is trimmed. */
template <class Iterator, class Field>
void _split_csv_each(Iterator first, Iterator last, int separator, int quote, Field &&field) {
  if (first == last) return;
  Iterator start = first, scan = first;
  while (scan != last) {
    const int ch = static_cast<unsigned char>(*scan);
    if (ch == quote) {
      Iterator next = scan;
      ++next;
      while (next != last && static_cast<unsigned char>(*next) != quote) ++next;
      if (next == last) {
        scan = last;
        break;
      }
      scan = ++next;
    } else if (ch == separator) {
      field(start, scan);
      ++scan;
      if (scan == last) return;
      start = scan;
    } else {
      ++scan;
    }
  }
  field(start, last);
}

template <class Container, class String, class Iterator>
Container _split_csv(Iterator first, Iterator last, int separator, int quote) {
  Container fields;
  _split_csv_each(first, last, separator, quote, [&fields](Iterator b, Iterator e) { fields.push_back(String(b, e)); });
  return fields;
}

inline std::vector<std::string> _split_csv(std::string::const_iterator first, std::string::const_iterator last,
                                           int separator, int quote) {
  return _split_csv<std::vector<std::string>, std::string, std::string::const_iterator>(first, last, separator, quote);
}

/* The splitter stage for every page that is not Japanese or Chinese. */
template <class Sink, class Result>
class split_text_t {
 public:
  typedef Sink sink_type;
  typedef typename text_sink_chain<Sink>::db_type db_type;
  typedef typename text_sink_chain<Sink>::context_type context_type;

  boost::shared_ptr<Sink> sink;
  Result result;
  bool last_numeric = false;
  bool han2zen = false;
  bool symbol = false;
  int32_t word_count = 0;

  /* Most words a page passes into the sink chain. */
  static constexpr int32_t max_words = 8192;

  static boost::shared_ptr<split_text_t> create(const db_type &db, int, context_type *context) {
    boost::shared_ptr<split_text_t> stage = boost::make_shared<split_text_t>();
    stage->han2zen = (*context)["han2zen"] == "true";
    stage->symbol = (*context)["split"] == "symbol";
    stage->sink = text_sink_chain<Sink>::create(db, context);
    return stage;
  }

  void split_html(const std::string &text) {
    const std::string cut = symbol ? split_symbols(text) : split_kind(text);
    // NUL as quote character: a NUL keeps the spaces up to the next NUL in one item.
    std::string item;
    bool full = false;
    _split_csv_each(cut.cbegin(), cut.cend(), ' ', 0,
                    [&](std::string::const_iterator b, std::string::const_iterator e) {
                      if (full || b == e) return;
                      if (word_count >= max_words) {  // the count stops growing at the cap
                        full = true;
                        return;
                      }
                      ++word_count;
                      bool numeric = true;
                      for (auto p = b; p != e; ++p)
                        if (*p < '0' || *p > '9') {
                          numeric = false;
                          break;
                        }
                      if (numeric) {
                        if (last_numeric) return;
                        last_numeric = true;
                      } else {
                        last_numeric = false;
                      }
                      item.assign(b, e);
                      if (han2zen) {
                        half2full(item, wide_);
                        sink->push(wide_);
                      } else {
                        sink->push(item);
                      }
                    });
  }

  void flush() { text_sink_chain<Sink>::finish(*sink, result); }
  /* At the cap no further item passes, whatever the page holds. */
  bool saturated() const { return word_count >= max_words; }

 private:
  std::string wide_;  // the full-width form of the current word, reused
};

#endif
