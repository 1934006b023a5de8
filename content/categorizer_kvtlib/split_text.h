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
/* The items that cutting text (split_kind, or split_symbols when symbol)
 * and splitting the cut text at spaces with NUL as quote (_split_csv)
 * would give, empty ones left out, as (begin, end) byte offsets of text:
 * found without building the cut text. False, and nothing called, for a
 * text that is not well-formed UTF-8 or, without symbol, holds a NUL:
 * there decoding or quoting may change bytes, so the caller cuts. */
bool split_items_in_place(const std::string &text, bool symbol, std::vector<std::pair<size_t, size_t>> *items);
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
    if (word_count >= max_words) return;  // at the cap every item is dropped
    bool full = false;
    // Most runs are well-formed UTF-8: their items are found in place.
    if (split_items_in_place(text, symbol, &items_)) {
      const char *const base = text.data();
      for (const auto &item : items_) {
        take(base + item.first, base + item.second, &full);
        if (full) break;
      }
      return;
    }
    const std::string cut = symbol ? split_symbols(text) : split_kind(text);
    // NUL as quote character: a NUL keeps the spaces up to the next NUL in one item.
    _split_csv_each(cut.cbegin(), cut.cend(), ' ', 0,
                    [&](std::string::const_iterator b, std::string::const_iterator e) {
                      if (!full && b != e) take(&*b, &*b + (e - b), &full);
                    });
  }

  void flush() { text_sink_chain<Sink>::finish(*sink, result); }
  /* At the cap no further item passes, whatever the page holds. */
  bool saturated() const { return word_count >= max_words; }

 private:
  // One non-empty item: counted, a number after a number dropped, pushed.
  void take(const char *b, const char *e, bool *full) {
    if (word_count >= max_words) {  // the count stops growing at the cap
      *full = true;
      return;
    }
    ++word_count;
    bool numeric = true;
    for (const char *p = b; p != e; ++p)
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
    item_.assign(b, e);
    if (han2zen) {
      half2full(item_, wide_);
      sink->push(wide_);
    } else {
      sink->push(item_);
    }
  }

  std::string item_;                              // the current item, reused
  std::string wide_;                              // the full-width form of the current word, reused
  std::vector<std::pair<size_t, size_t>> items_;  // the items of the current run
};

#endif
