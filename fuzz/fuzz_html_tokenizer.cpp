// Pages are outside input: the tokenizer under each reader (page text,
// title and meta), the splitters' cutting and the lenient UTF-8 decoder on
// arbitrary bytes. Checks that nothing crashes or reads past the text,
// that every event fits the tokenizer's buffer, and that decoding what was
// encoded gives the same code points back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "content/categorizer_kvtlib/char_convert.h"
#include "content/categorizer_kvtlib/html_expat.h"
#include "content/categorizer_kvtlib/in_html_meta.h"
#include "content/categorizer_kvtlib/in_html_ws.h"
#include "content/categorizer_kvtlib/split_text.h"
#include "content/categorizer_kvtlib/wakati_text.h"
#include "tests/content_text/word_sink.h"

namespace {

struct bound_check_t {
  bool on_html_event(const std::string &text, int mode) {
    if (text.size() > html_expat_t<bound_check_t>::buffer_size) std::abort();
    if (mode != 1 && mode != 2 && mode != 3 && mode != 5) std::abort();
    return true;
  }
};

typedef split_text_t<word_sink_t, std::vector<std::string>> splitter_t;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string page(reinterpret_cast<const char *>(data), size);
  {
    std::istringstream in(page);
    bound_check_t check;
    html_expat_t<bound_check_t> tokenizer(&check);
    tokenizer.parse(in);
  }
  for (const char *split : {"kind", "symbol"}) {
    word_context_t context;
    context["split"] = split;
    context["han2zen"] = split[0] == 'k' ? "true" : "false";
    std::istringstream in(page);
    in_html_ws_t<splitter_t> reader(0, &context);
    reader.read(in);
    if (reader.splitter->word_count > splitter_t::max_words) std::abort();
  }
  {
    word_context_t context;
    std::istringstream in(page);
    in_html_meta_t<splitter_t> reader(0, &context);
    reader.read(in);
  }
  size_t total = 0;
  wakati_cut_pieces(page, [&](const std::string &piece) { total += piece.size(); });

  const std::wstring cps = convert_utf8_ucs4(page);
  std::string encoded;
  for (wchar_t c : cps) append_ucs4_utf8(encoded, static_cast<unsigned int>(c));
  if (convert_utf8_ucs4(encoded) != cps) std::abort();
  if (total != encoded.size()) std::abort();  // the pieces hold the text, re-encoded, exactly once
  return 0;
}
