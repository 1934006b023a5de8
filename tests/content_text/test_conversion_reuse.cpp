// Conversions in a row on one thread give what each gives on a thread of
// its own: a conversion that failed half-way, or ended inside a shifted
// state of a stateful encoding, must leave nothing behind for the next
// page, and the charset search must read each page afresh.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <thread>
#include <vector>

#include "content/preprocessor_kvtlib/html_parse.h"
#include "content/preprocessor_kvtlib/iconv_convert.h"
#include "page_fixture.h"

namespace {

// A text in another encoding by the C library's iconv.
std::string encode(const std::string &text, const char *to) {
  iconv_t cd = iconv_open(to, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "";
  std::string out(text.size() * 4 + 16, '\0');
  char *ip = const_cast<char *>(text.data()), *op = &out[0];
  size_t in_left = text.size(), out_left = out.size();
  const size_t r = iconv(cd, &ip, &in_left, &op, &out_left);
  if (r != size_t(-1)) iconv(cd, nullptr, nullptr, &op, &out_left);
  iconv_close(cd);
  if (r == size_t(-1)) return "";
  out.resize(out.size() - out_left);
  return out;
}

struct conversion_t {
  std::string label, page, key;
  bool whole;  // through the page entry (charset search) or the candidates alone
};

std::string run(const conversion_t &c) {
  return c.whole ? html_parse_t::convert_auto(c.page, c.key)
                 : utils::iconv_t::convert_auto(c.page, c.key, std::string(), "UTF-8");
}

TEST(ConversionReuse, ARowOfPagesConvertsAsEachAlone) {
  const std::string japanese = "日本語の文章です。カタカナとひらがな。";
  const std::string jis = encode(japanese, "ISO-2022-JP");
  ASSERT_FALSE(jis.empty());
  // Cut after the first shift into JIS X 0208 and one character: the
  // conversion stops inside the shifted state.
  const size_t shift = jis.find("\x1B$B");
  ASSERT_NE(shift, std::string::npos);
  const std::string jis_cut = jis.substr(0, shift + 3 + 3);
  const std::string euc = encode(japanese, "EUC-JP");
  const std::string gb = encode("中文页面的文字。", "GB18030");
  const std::string big5 = encode("中文頁面的文字。", "BIG5");
  const std::string latin1 = encode("Grüße aus Köln, très bien.", "ISO-8859-1");
  const std::string page_ja =
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=EUC-JP\">"
      "</head><body>" +
      euc + "</body></html>";
  const std::string page_iso = "<html><head><meta charset=\"ISO-2022-JP\"></head><body>" + jis + "</body></html>";
  const std::string page_plain = "<html><body>" + latin1 + "</body></html>";
  // Declared stateful text that breaks off inside its shifted state with a
  // byte the encoding does not have.
  const std::string page_broken = "<html><head><meta charset=\"ISO-2022-JP\"></head><body>" + jis_cut + "\x80\x80";
  ASSERT_TRUE(!euc.empty() && !gb.empty() && !big5.empty() && !latin1.empty());
  const std::vector<conversion_t> row = {
      {"cut shifted text", jis_cut, "ja", false},
      {"whole shifted text", jis, "ja", false},
      {"cut shifted text again", jis_cut + "\x1B", "ja", false},
      {"euc-jp", euc, "ja", false},
      {"gb18030", gb, "zh", false},
      {"big5", big5, "zh_hant", false},
      {"latin-1", latin1, "de", false},
      {"latin-1 as french", latin1, "fr", false},
      {"declared euc-jp page", page_ja, "ja", true},
      {"broken declared iso-2022-jp page", page_broken, "ja", true},
      {"declared iso-2022-jp page", page_iso, "ja", true},
      {"broken declared iso-2022-jp page again", page_broken, "C", true},
      {"declared iso-2022-jp page again", page_iso, "C", true},
      {"undeclared page", page_plain, "de", true},
      {"declared page again", page_ja, "C", true},
      {"real page", read_page("apa.ja.html"), "ja", true},
      {"real page in euc-jp", encode(read_page("ch08.ja.html"), "EUC-JP"), "ja", true},
  };
  std::vector<std::string> alone;
  for (const auto &c : row) {
    std::string out;
    std::thread([&] { out = run(c); }).join();  // a thread with nothing open yet
    alone.push_back(out);
  }
  // Twice over, in a row on one thread, and backwards.
  for (int pass = 0; pass < 2; ++pass)
    for (size_t i = 0; i < row.size(); ++i) EXPECT_EQ(run(row[i]), alone[i]) << row[i].label << " pass " << pass;
  for (size_t i = row.size(); i-- > 0;) EXPECT_EQ(run(row[i]), alone[i]) << row[i].label << " backwards";
  // The declared stateful page is read in its encoding; the broken one is not.
  auto alone_of = [&](const std::string &label) {
    for (size_t i = 0; i < row.size(); ++i)
      if (row[i].label == label) return alone[i];
    return std::string();
  };
  EXPECT_NE(alone_of("declared iso-2022-jp page").find("日本語"), std::string::npos);
  EXPECT_NE(alone_of("declared euc-jp page").find("日本語"), std::string::npos);
  EXPECT_EQ(alone_of("broken declared iso-2022-jp page").find("日本語"), std::string::npos);
}

}  // namespace
