/* The streaming HTML tokenizer: cuts a page into tags, comments, CDATA
 * sections and text runs and hands each to its handler at once. It builds
 * no tree and decodes nothing; memory stays bounded whatever the page. */
#ifndef KVT1_CONTENT_HTML_EXPAT_H
#define KVT1_CONTENT_HTML_EXPAT_H

#include <algorithm>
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
    // Bytes are taken from the stream buffer one at a time, as get() would
    // take them, without a sentry per byte; the end sets the stream's state
    // as get() does.
    stream_source_t source{in.good() ? in.rdbuf() : nullptr};
    run(source);
    if (source.ended) in.setstate(std::ios::eofbit | std::ios::failbit);
  }
  /* The same over text in memory: the same events, but runs of bytes that
   * only fill the token are taken at once. */
  void parse(const char *data, size_t size) {
    memory_source_t source{data, data + size};
    run(source);
  }

 private:
  static constexpr int end_of_input = std::char_traits<char>::eof();

  struct stream_source_t {
    std::streambuf *buffer;
    bool ended = false;
    bool open() const { return buffer != nullptr; }
    int next() {
      const int c = buffer->sbumpc();
      if (c == end_of_input) ended = true;
      return c;
    }
    // A stream is read byte by byte only: no run is taken ahead.
    template <class Stop>
    void take_run(std::string &, size_t, Stop, bool) {}
  };

  struct memory_source_t {
    const char *at, *end;
    bool open() const { return true; }
    int next() { return at == end ? end_of_input : static_cast<unsigned char>(*at++); }
    // Bytes up to the next one for which stop holds are appended (while
    // the token is below limit, lowered when asked), as the byte loop would
    // append them one by one.
    template <class Stop>
    void take_run(std::string &token, size_t limit, Stop stop, bool lower) {
      const char *from = at;
      while (at != end && !stop(*at)) ++at;
      if (token.size() >= limit) return;
      const size_t room = limit - token.size();
      const size_t n = std::min(room, static_cast<size_t>(at - from));
      const size_t old = token.size();
      token.append(from, n);
      if (lower)
        for (size_t i = old; i < token.size(); ++i)
          if (token[i] >= 'A' && token[i] <= 'Z') token[i] = static_cast<char>(token[i] - 'A' + 'a');
    }
  };

  template <class Source>
  void run(Source &source) {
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
    // What each state does with most bytes is to append them; runs of such
    // bytes may be taken at once (the stops are the bytes that do more).
    const auto text_stop = [](char ch) { return ch == '<' || is_space(ch); };
    const auto tag_stop = [](char ch) { return ch == '"' || ch == '\'' || ch == '>'; };
    const auto dquote_stop = [](char ch) { return ch == '"' || ch == '\n'; };
    const auto squote_stop = [](char ch) { return ch == '\'' || ch == '\n'; };
    // A comment or CDATA chunk ends only at a '>' (its marker's last byte),
    // a line feed or a space.
    const auto comment_stop = [](char ch) { return ch == '>' || ch == '\n' || ch == ' '; };
    while (source.open() && !stop) {
      switch (state) {
        case TEXT: source.take_run(token, buffer_size, text_stop, false); break;
        case TAG:
          // The openers of comments and CDATA are tested at 4 and 9 bytes.
          if (token.size() >= 9) source.take_run(token, tag_limit, tag_stop, true);
          break;
        case DQUOTE: source.take_run(token, tag_limit, dquote_stop, false); break;
        case SQUOTE: source.take_run(token, tag_limit, squote_stop, false); break;
        case COMMENT:
        case CDATA: source.take_run(token, buffer_size, comment_stop, false); break;
      }
      const int c = source.next();
      if (c == end_of_input) {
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
