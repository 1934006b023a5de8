// HTML stripping: the page text reader and the character-kind splitter
// over the word collector.
#include "content/preprocessor_kvtlib/strip_html.h"

#include <boost/shared_ptr.hpp>

#include <sstream>
#include <vector>

#include "content/categorizer_kvtlib/simple_categorizer.h"
#include "content/kvtext/trace_log.h"
#include "content/preprocessor_kvtlib/config.h"
#include "content/preprocessor_kvtlib/html_parse.h"
#include "content/preprocessor_kvtlib/iconv_convert.h"

namespace {

context_t strip_settings() {
  context_t settings;
  std::map<std::string, std::string> values = config_t::make_config_value(nullptr, "", "C");
  settings.insert(values.begin(), values.end());
  return settings;
}

}  // namespace

int extra1_strip_utf8(const std::string &page, std::string &out) {
  context_t settings = strip_settings();
  UcDebug tracer;
  (void)tracer;  // made off, as every tracer of the library

  const bool trace = uc_debug_enabled_;
  if (trace) WriteLog(4, "preprocessor", "preprocessor begin");
  const std::string html = settings["html"];
  const std::string encodings = settings["encodings"];
  if (trace) {
    WriteLog(4, "preprocessor", "mode=%s", html.c_str());
    WriteLog(4, "preprocessor", "enc=%s", encodings.c_str());
    WriteLog(4, "preprocessor", "iswakati=%d", 0);
  }
  // Language C always chooses the page text reader and the character-kind
  // splitter; the words, joined as they come, stand where the classifier
  // would be.
  std::string words;
  {
    boost::shared_ptr<content_hash_db_t> none;
    in_html_ws_t<split_text_t<joined_split_cr_t, std::string>> reader(none, &settings);
    reader.read_text(page);
    if (reader.splitter) words.swap(reader.splitter->result);
  }
  if (trace) WriteLog(4, "preprocessor", "preprocessor complete");
  if (out.empty())
    out.swap(words);
  else
    out += words;
  return 0;
}

int extra1_strip_html(std::string &page, std::string &out) {
  const std::string converted = html_parse_t::convert_auto(page, "C");
  return extra1_strip_utf8(converted, out);
}

bool extra1_is_utf8(const std::string &text) { return utils::iconv_t::is_utf8(text); }
