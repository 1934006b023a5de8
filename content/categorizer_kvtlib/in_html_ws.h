/* The page text reader: feeds the visible text of a page (and the content
 * of its meta tags) to a splitter stage, with the title weighted. */
#ifndef KVT1_CONTENT_IN_HTML_WS_H
#define KVT1_CONTENT_IN_HTML_WS_H

#include <boost/shared_ptr.hpp>
#include <cctype>
#include <cstring>
#include <istream>
#include <string>

#include "common/http_helpers.h"
#include "content/categorizer_kvtlib/char_convert.h"
#include "content/categorizer_kvtlib/html_expat.h"
#include "content/categorizer_kvtlib/text_stage.h"

/* The double-quoted value of attribute name in a tag text, or empty. Only
 * the first "name=" is tried and it must follow a tab, line feed, carriage
 * return or space; values in single quotes or unquoted are not read as
 * such (the next double-quoted text is taken, wherever it stands). */
std::string html_parse_attribute(const std::string &text, const std::string &name);

template <class Splitter>
class in_html_ws_t {
 public:
  typedef typename Splitter::db_type db_type;
  typedef typename Splitter::context_type context_type;
  /* Weights of body text and of title text. */
  static constexpr float body_weight = 1.0f;
  static constexpr float title_weight = 100.0f;

  bool isskip = false;
  db_type db;
  boost::shared_ptr<Splitter> splitter;
  context_type *context;

  in_html_ws_t(const db_type &database, context_type *settings) : db(database), context(settings) {}
  ~in_html_ws_t() {
    splitter.reset();  // the sink chain goes before the reader's share of the database
    db = db_type();
  }
  in_html_ws_t(const in_html_ws_t &) = delete;
  in_html_ws_t &operator=(const in_html_ws_t &) = delete;

  void read(std::istream &in) {
    begin_page();
    html_expat_t<in_html_ws_t> tokenizer(this);
    tokenizer.parse(in);
    end_page();
  }
  /* read over a page in memory (the same events, read faster). */
  void read_text(const std::string &page) {
    begin_page();
    html_expat_t<in_html_ws_t> tokenizer(this);
    tokenizer.parse(page.data(), page.size());
    end_page();
  }

  bool on_html_event(const std::string &text, int mode) {
    const bool trace = uc_debug_enabled_;
    if (trace) WriteLog(4, "on_html_event", "mode=%d : %s", mode, text.c_str());
    if (mode == HTML_EVENT_TAG) {
      // The tests read the start of the lowered, trimmed tag; only a meta
      // tag (and the trace) needs the whole of it.
      const tag_head_t head(text);
      if (trace) WriteLog(4, "on_html_event", "ltext=%s", trim(tolower(text)).c_str());
      if (head.starts("<style") || head.starts("<script")) {
        isskip = true;
        if (trace) WriteLog(4, "on_html_event", "isskip = true(1)");
      } else if (head.starts("</style") || head.starts("</script")) {
        isskip = false;
        if (trace) WriteLog(4, "on_html_event", "isskip = false(1)");
      } else if (head.starts("<title")) {
        set_weight(title_weight);
        if (trace) WriteLog(4, "on_html_event", "isskip = true(2)");
      } else if (head.starts("</title")) {
        set_weight(body_weight);
        if (trace) WriteLog(4, "on_html_event", "isskip = false(2)");
      } else if (head.starts("<meta")) {
        // Every meta tag's content is read, whatever its name.
        splitter->split_html(parse_attribute(trim(tolower(text)), "content"));
      }
      if (trace) WriteLog(4, "on_html_event", "isskip=%d", isskip ? 1 : 0);
    } else {
      if (trace) WriteLog(4, "on_html_event", "isskip=%d", isskip ? 1 : 0);
      if (mode == HTML_EVENT_TEXT && !isskip) splitter->split_html(text);
    }
    // A splitter at its cap takes nothing more: the rest of a long page
    // need not be read (title weights and meta texts after it reach no word).
    return !splitter_saturated(*splitter, 0);
  }

  std::string parse_attribute(std::string text, std::string name) { return html_parse_attribute(text, name); }

 private:
  void begin_page() {
    if (uc_debug_enabled_) WriteLog(4, "read", "read start");
    isskip = false;
    splitter = Splitter::create(db, 0, context);
    set_weight(body_weight);
  }
  void end_page() {
    splitter->flush();
    if (uc_debug_enabled_) WriteLog(4, "read", "read complete");
  }
  // The first bytes of trim(tolower(text)): enough for every prefix tested,
  // none of which holds white space (so trimming the end cannot change a test).
  struct tag_head_t {
    char bytes[8];
    size_t size = 0;
    explicit tag_head_t(const std::string &text) {
      size_t at = 0;
      while (at < text.size() && isspace(static_cast<unsigned char>(text[at]))) ++at;
      for (; at < text.size() && size < sizeof bytes; ++at) {
        const char c = text[at];
        bytes[size++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
    }
    bool starts(const char *prefix) const {
      const size_t n = std::strlen(prefix);
      return n <= size && std::memcmp(bytes, prefix, n) == 0;
    }
  };
  void set_weight(float weight) { text_sink_chain<typename Splitter::sink_type>::set_weight(*splitter->sink, weight); }
};

#endif
