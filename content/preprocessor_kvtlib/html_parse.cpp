#include "content/preprocessor_kvtlib/html_parse.h"

#include <regex.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "content/kvtext/trace_log.h"
#include "content/preprocessor_kvtlib/iconv_convert.h"

namespace {

const size_t kHeadBytes = 8192;

const char kTagPattern[] = "<meta[ \n\t]+[^>]*>";
const char kContentTypePattern[] = "[ \n\t]+http-equiv[ \n\t]*=[ \n\t]*[\"']?content-Type";
const char kContentCharsetPattern[] =
    "[ \n\t]+content=[ \n\t]*[\"']?text/html;[ \n\t]*charset[ \n\t]*=[ \n\t]*[\"']?([^ \n\t'\">]*)";
const char kCharsetPattern[] = "([^ \n\t]*)[ \n\t]+charset[ \n\t]*=[ \n\t]*[\"']?([^ \n\t'\">]*)";

// The four expressions of one detection, freed together.
struct patterns_t {
  regex_t tag, content_type, content_charset, charset;
  bool ok = false;
  patterns_t() { compile(); }
  ~patterns_t() { release(); }
  // Compiles what is not yet compiled; ok once all four are.
  void compile() {
    if (ok) return;
    release();
    const int flags = REG_EXTENDED | REG_ICASE;
    regex_t *all[] = {&tag, &content_type, &content_charset, &charset};
    const char *text[] = {kTagPattern, kContentTypePattern, kContentCharsetPattern, kCharsetPattern};
    for (compiled = 0; compiled < 4; ++compiled)
      if (regcomp(all[compiled], text[compiled], flags) != 0) return;
    ok = true;
  }
  void release() {
    regex_t *all[] = {&tag, &content_type, &content_charset, &charset};
    for (int i = 0; i < compiled; ++i) regfree(all[i]);
    compiled = 0;
    ok = false;
  }
  patterns_t(const patterns_t &) = delete;
  patterns_t &operator=(const patterns_t &) = delete;

 private:
  int compiled = 0;
};

std::string group(const char *text, const regmatch_t &m) {
  if (m.rm_so < 0) return std::string();
  return std::string(text + m.rm_so, static_cast<size_t>(m.rm_eo - m.rm_so));
}

// The charset the first deciding meta tag of head declares; empty when
// none does. A tag that declares the content type ends the search.
std::string declared_charset(const std::string &head) {
  // Compiled once per thread; a compile that ran out of memory is tried
  // again on the next page.
  static thread_local patterns_t p;
  p.compile();
  if (!p.ok) return std::string();  // no memory for the expressions: nothing declared
  const char *pos = head.c_str();
  regmatch_t m[3];
  while (regexec(&p.tag, pos, 3, m, 0) == 0) {
    const std::string tag = group(pos, m[0]);
    pos += m[0].rm_eo;
    regmatch_t g[3];
    if (regexec(&p.content_type, tag.c_str(), 3, g, 0) == 0) {
      if (regexec(&p.content_charset, tag.c_str(), 3, g, 0) == 0) return group(tag.c_str(), g[1]);
      return std::string();
    }
    if (regexec(&p.charset, tag.c_str(), 3, g, 0) == 0) {
      // An odd count of quotes before "charset" puts it inside an
      // attribute value: a content text of a tag that declares no type.
      size_t quotes = 0;
      for (char c : group(tag.c_str(), g[1]))
        if (c == '"' || c == '\'') ++quotes;
      if (quotes % 2 == 0) return group(tag.c_str(), g[2]);
    }
  }
  return std::string();
}

}  // namespace

namespace {

// The declared charset of a page, traced with the key.
std::string charset_of(const std::string &contents, const std::string &encodings) {
  std::string charset;
  try {
    // Only the start of the page is searched, up to a NUL byte in it; a
    // start without '<' holds no meta tag (a stripped page, plain text).
    const size_t head = std::min(contents.size(), kHeadBytes);
    if (std::memchr(contents.data(), '<', head)) charset = declared_charset(contents.substr(0, kHeadBytes));
  } catch (const std::bad_alloc &) {
    throw;
  } catch (...) {
    charset.clear();  // nothing but memory may fail the page: read it as undeclared
  }
  if (uc_debug_enabled_) {
    WriteLog(4, "convert_auto", "convert_auto:encodings=%s", encodings.c_str());
    WriteLog(4, "convert_auto", "convert_auto:charset=%s", charset.c_str());
  }
  return charset;
}

}  // namespace

std::string html_parse_t::convert_auto(std::string contents, std::string encodings) {
  const std::string charset = charset_of(contents, encodings);
  return utils::iconv_t::convert_auto(std::move(contents), std::move(encodings), charset, "UTF-8");
}

std::string html_parse_t::convert_judged(std::string contents, std::string encodings,
                                         const utils::iconv_t::judge_t &judge, double *score, bool simplify) {
  const std::string charset = charset_of(contents, encodings);
  return utils::iconv_t::convert_judged(std::move(contents), std::move(encodings), charset, "UTF-8", judge, score,
                                        simplify);
}
