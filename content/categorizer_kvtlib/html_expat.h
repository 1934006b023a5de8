/* The streaming HTML tokenizer: cuts a page into tags, comments, CDATA
 * sections and text runs and hands each to its handler at once. It builds
 * no tree and decodes nothing; memory stays bounded whatever the page. */
#ifndef KVT1_CONTENT_HTML_EXPAT_H
#define KVT1_CONTENT_HTML_EXPAT_H

#include <cctype>
#include <cstring>
#include <istream>
#include <string>

#include "common/http_helpers.h"

/* Event modes passed with each token. */
enum html_event_mode_t { HTML_EVENT_TAG = 1, HTML_EVENT_COMMENT = 2, HTML_EVENT_TEXT = 3, HTML_EVENT_CDATA = 5 };

template <class Handler>
class html_expat_t {
 public:
  /* isspace in the "C" locale, which the library never changes. */
  static bool is_space(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

  Handler *handler;
  bool stop = false;

  explicit html_expat_t(Handler *h) : handler(h) {}

  /* Token buffer size, and the smaller limit for tag bytes and for a
   * comment chunk cut at a space. */
  static constexpr size_t buffer_size = 16000;
  static constexpr size_t tag_limit = 8000;

  /* Tokenizes from the stream's position until it is no longer good or the
   * handler returns false; reads with get() only. A pending token at the
   * end of input is dropped, except a text run, which is delivered (a page
   * ending in a word keeps that word). A stream without a buffer counts as
   * ended. */
  void parse(std::istream &in) {
    stop = false;
    enum { TEXT, TAG, DQUOTE, SQUOTE, COMMENT, CDATA } state = TEXT;
    // The token buffer is the text handed to the handler, so delivering a
    // token copies nothing; its capacity is fixed at the buffer size.
    std::string token;
    token.reserve(buffer_size);
    auto append = [&](char ch, size_t limit) {
      if (token.size() < limit) token.push_back(ch);
    };
    auto deliver = [&](int mode) {
      if (!handler->on_html_event(token, mode)) stop = true;
      token.clear();
    };
    auto ends_with = [&](const char *marker) {
      return token.size() >= 3 && std::memcmp(token.data() + token.size() - 3, marker, 3) == 0;
    };
    // The text before a '<' or at the end of input, trimmed; nothing when
    // only white space remains.
    auto deliver_trimmed_text = [&]() {
      if (!token.empty() && !is_space(token.front()) && !is_space(token.back())) {
        deliver(HTML_EVENT_TEXT);
        return;
      }
      const std::string text = trim(token);
      token.clear();
      if (!text.empty() && !handler->on_html_event(text, HTML_EVENT_TEXT)) stop = true;
    };
    // Bytes are taken from the stream buffer one at a time, as get() would
    // take them, without a sentry per byte; the end sets the stream's state
    // as get() does.
    std::streambuf *source = in.good() ? in.rdbuf() : nullptr;
    while (source && !stop) {
      const int c = source->sbumpc();
      if (c == std::char_traits<char>::eof()) {
        in.setstate(std::ios::eofbit | std::ios::failbit);
        // The last word of the page is delivered as the text before a '<' would be.
        if (state == TEXT) deliver_trimmed_text();
        break;
      }
      const char ch = static_cast<char>(c);
      switch (state) {
        case TEXT:
          if (ch == '<') {
            deliver_trimmed_text();
            token.push_back('<');
            state = TAG;
          } else {
            append(ch, buffer_size);
            if (is_space(ch)) deliver(HTML_EVENT_TEXT);
          }
          break;
        case TAG:
          if (ch == '"') {
            append(ch, buffer_size);
            state = DQUOTE;
          } else if (ch == '\'') {
            append(ch, buffer_size);
            state = SQUOTE;
          } else if (ch == '>') {
            append(ch, buffer_size);
            deliver(HTML_EVENT_TAG);
            state = TEXT;
          } else {
            append((ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch, tag_limit);
            if (token.size() == 9 && token.compare(0, 9, "<![cdata[") == 0)
              state = CDATA;
            else if (token.size() == 4 && token.compare(0, 4, "<!--") == 0)
              state = COMMENT;
          }
          break;
        case DQUOTE:
        case SQUOTE:
          if (ch == (state == DQUOTE ? '"' : '\'')) {
            append(ch, buffer_size);
            state = TAG;
          } else if (ch == '\n') {
            token.clear();  // an unclosed quote swallows at most the rest of its line
            state = TEXT;
          } else {
            append(ch, tag_limit);
          }
          break;
        case COMMENT:
        case CDATA:
          append(ch, buffer_size);
          if (ends_with(state == COMMENT ? "-->" : "]]>")) {
            deliver(state == COMMENT ? HTML_EVENT_COMMENT : HTML_EVENT_CDATA);
            state = TEXT;
          } else if (ch == '\n' || (ch == ' ' && token.size() > tag_limit)) {
            deliver(state == COMMENT ? HTML_EVENT_COMMENT : HTML_EVENT_CDATA);
          }
          break;
      }
    }
  }
};

#endif
