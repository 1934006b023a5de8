/* The morphological word splitter: Japanese and Chinese text cut into
 * words by MeCab's word-separation output. Without MeCab it passes no
 * words on and raises nothing. */
#ifndef KVT1_CONTENT_WAKATI_TEXT_H
#define KVT1_CONTENT_WAKATI_TEXT_H

#include <mecab.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <cstring>
#include <memory>
#include <string>

#include "content/categorizer_kvtlib/char_convert.h"
#include "content/categorizer_kvtlib/text_stage.h"
#include "content/kvtext/dl_loader.h"

/* Whether c ends a piece of at least 512 bytes: ASCII punctuation but '@',
 * its full-width forms, the small form variants and the vertical forms. */
bool wakati_break_character(unsigned int c);

/* False for a dictionary setting that would add options of its own to the
 * tagger's argument text (white space, or a leading '-'): MeCab has options
 * that write files. */
bool wakati_dictionary_ok(const std::string &mecab_dic);

/* Pieces the tagger sees: cut at U+3002, at a break character once the
 * piece holds 512 bytes, and as soon as it holds more than 1024 bytes. */
template <class Piece>
void wakati_cut_pieces(const std::string &text, Piece &&piece_done) {
  std::string piece;
  if (utf8_well_formed(text.data(), text.size())) {
    // Well-formed UTF-8 decodes and encodes to the same bytes: the pieces
    // are runs of the text itself.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    size_t start = 0;
    for (size_t i = 0; i < n;) {
      unsigned int c = p[i];
      size_t len = 1;
      if (c >= 0xF0) {
        len = 4, c = ((c & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
      } else if (c >= 0xE0) {
        len = 3, c = ((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
      } else if (c >= 0x80) {
        len = 2, c = ((c & 0x1F) << 6) | (p[i + 1] & 0x3F);
      }
      i += len;
      const size_t size = i - start;
      if (c == 0x3002 || (size >= 512 && (wakati_break_character(c) || size > 1024))) {
        piece.assign(text, start, size);
        piece_done(piece);
        start = i;
      }
    }
    if (n > start) {
      piece.assign(text, start, n - start);
      piece_done(piece);
    }
    return;
  }
  const std::wstring cps = convert_utf8_ucs4(text);
  for (wchar_t w : cps) {
    const unsigned int c = static_cast<unsigned int>(w);
    append_ucs4_utf8(piece, c);
    if (c == 0x3002 || (piece.size() >= 512 && (wakati_break_character(c) || piece.size() > 1024))) {
      piece_done(piece);
      piece.clear();
    }
  }
  if (!piece.empty()) piece_done(piece);
}

template <class Sink, class Result>
class wakati_text_t {
 public:
  typedef Sink sink_type;
  typedef typename text_sink_chain<Sink>::db_type db_type;
  typedef typename text_sink_chain<Sink>::context_type context_type;

  boost::shared_ptr<Sink> sink;
  Result result;
  std::string mecab_dic;
  std::string tagger_args;
  std::unique_ptr<MeCab::Tagger> tagger;

  static boost::shared_ptr<wakati_text_t> create(const db_type &db, int, context_type *context) {
    boost::shared_ptr<wakati_text_t> stage = boost::make_shared<wakati_text_t>();
    stage->mecab_dic = (*context)["mecab_dic"];
    stage->tagger_args = stage->mecab_dic.empty() ? std::string("-Owakati") : "-d " + stage->mecab_dic + " -Owakati";
    if (wakati_dictionary_ok(stage->mecab_dic)) {
      stage->tagger.reset(mecab_new_tagger(stage->tagger_args));
    } else if (uc_debug_enabled_) {
      WriteLog(1, "create", "mecab_dic refused, no tagger: %s", stage->mecab_dic.c_str());
    }
    stage->sink = text_sink_chain<Sink>::create(db, context);
    return stage;
  }

  void split_html(std::string text) {
    wakati_cut_pieces(text, [this](const std::string &piece) { split(piece); });
  }

  void split(std::string text) {
    if (!tagger) return;
    const char *parsed = tagger->parse(text.c_str());
    if (!parsed) return;
    // The words between spaces, each in one reused text.
    for (const char *at = parsed;;) {
      const char *space = std::strchr(at, ' ');
      const char *end = space ? space : at + std::strlen(at);
      if (end > at) {
        word_.assign(at, end);
        sink->push(word_);
      }
      if (!space) break;
      at = space + 1;
    }
  }

  void flush() { text_sink_chain<Sink>::finish(*sink, result); }

 private:
  std::string word_;  // the current word, reused
};

#endif
