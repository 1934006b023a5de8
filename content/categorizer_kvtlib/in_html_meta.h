/* The title and meta reader: judges a page by its title, meta keywords and
 * meta description alone, and marks a page that has neither keywords nor
 * description with "no-meta-keywords" = "yes" instead of classifying it. */
#ifndef KVT1_CONTENT_IN_HTML_META_H
#define KVT1_CONTENT_IN_HTML_META_H

#include <boost/shared_ptr.hpp>
#include <cstring>
#include <istream>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "common/http_helpers.h"
#include "content/categorizer_kvtlib/char_convert.h"
#include "content/categorizer_kvtlib/html_expat.h"
#include "content/categorizer_kvtlib/in_html_ws.h"
#include "content/categorizer_kvtlib/split_text.h"
#include "content/categorizer_kvtlib/wakati_text.h"

// Runs the tokenizer over the same stream twice, once for the meta tags and once for the title, so
// the stream must be seekable. The result is left in the splitter, which is null until read has
// run.
template <class Splitter>
class in_html_meta_t {
 public:
  typedef typename Splitter::db_type db_type;
  typedef typename Splitter::context_type context_type;

  db_type db;
  boost::shared_ptr<Splitter> splitter;
  // Borrowed: the destructor leaves it alone, so the settings must outlive the reader.
  context_type *context;

  class metakeyword_preproc_t {
   public:
    std::map<std::string, std::string> meta;
    // Lowering the tag lets the attribute names and the later key look-ups match in whatever case
    // the page used: <META NAME="Keywords" CONTENT="A,B"> stores "a,b" under "keywords". A later
    // tag of the same name replaces the earlier value.
    bool on_html_event(const std::string &text, int mode) {
      if (mode != HTML_EVENT_TAG) return true;
      const std::string tag = trim(tolower(text));
      if (tag.compare(0, 5, "<meta") == 0) {
        const std::string name = parse_attribute(tag, "name");
        meta[name] = parse_attribute(tag, "content");
      }
      return true;
    }
    static std::string parse_attribute(std::string tag, std::string name) { return html_parse_attribute(tag, name); }
  };

  class title_preproc_t {
   public:
    std::string title;
    bool in_title = false;
    bool on_html_event(const std::string &text, int mode) {
      if (mode == HTML_EVENT_TAG) {
        const std::string tag = trim(tolower(text));
        if (tag.compare(0, 6, "<title") == 0) {
          in_title = true;
        } else if (tag.compare(0, 7, "</title") == 0) {
          in_title = false;
          // Returning false stops the tokenizer, so nothing after the first closing title tag is
          // read.
          return false;
        }
      } else if (mode == HTML_EVENT_TEXT && in_title) {
        // Text arrives cut at white space and is trimmed here, so the space keeps words apart:
        // "Big News" becomes " big news".
        title += ' ';
        title += trim(tolower(text));
      }
      return true;
    }
  };

  in_html_meta_t(const db_type &database, context_type *settings) : db(database), context(settings) {}
  ~in_html_meta_t() {
    splitter.reset();
    db = db_type();
  }
  in_html_meta_t(const in_html_meta_t &) = delete;
  in_html_meta_t &operator=(const in_html_meta_t &) = delete;

  void read(std::istream &in) {
    splitter = Splitter::create(db, 0, context);

    metakeyword_preproc_t meta_pass;
    {
      html_expat_t<metakeyword_preproc_t> tokenizer(&meta_pass);
      tokenizer.parse(in);
    }
    // A pass that reaches the end of input leaves the stream failed; without clear the seek would
    // do nothing and the title pass would find no input.
    in.clear();
    in.seekg(0);

    title_preproc_t title_pass;
    {
      html_expat_t<title_preproc_t> tokenizer(&title_pass);
      tokenizer.parse(in);
    }
    in.clear();
    in.seekg(0);

    // A missing tag yields an empty string here, the same as a tag with empty content.
    const std::string keywords = meta_pass.meta["keywords"];
    const std::string description = meta_pass.meta["description"];
    const std::string text = title_pass.title + "\n " + keywords + "\n " + description;
    // A title alone does not count: the page is marked and nothing is fed to the splitter.
    if (keywords.empty() && description.empty()) {
      (*context)["no-meta-keywords"] = "yes";
      return;
    }
    // The type comparison picks the feed overload at compile time; the other is never
    // instantiated, so it may use members this splitter lacks.
    feed(text, std::is_same<Splitter, wakati_text_t<typename Splitter::sink_type, decltype(splitter->result)>>());
    splitter->flush();
  }

 private:
  // The character-kind splitter: words by bytes, straight into the sink.
  void feed(const std::string &text, std::false_type) {
    for (const std::string &word : split_words(text)) splitter->sink->push(splitter->han2zen ? half2full(word) : word);
  }
  // The morphological splitter segments the whole text.
  void feed(const std::string &text, std::true_type) { splitter->split_html(text); }
};

#endif
