// Page conversion to UTF-8: pages per second for a page already in UTF-8,
// one in EUC-JP and one in GB2312, each at its own size and repeated 16
// times (bytes per second stay level when the conversion is linear).
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <fstream>
#include <sstream>
#include <string>

#include "content/preprocessor_kvtlib/html_parse.h"

namespace {

std::string read_page(const std::string &name) {
  std::ifstream in(std::string(KVT1_SOURCE_DIR) + "/tests/content_text/pages/" + name, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// text in the encoding to, by the C library's iconv; what it cannot hold is dropped.
std::string encode(const std::string &text, const char *to) {
  std::string target = std::string(to) + "//IGNORE";
  iconv_t cd = iconv_open(target.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return text;
  std::string out(text.size() * 2 + 16, '\0');
  char *ip = const_cast<char *>(text.data()), *op = &out[0];
  size_t in_left = text.size(), out_left = out.size();
  iconv(cd, &ip, &in_left, &op, &out_left);
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

std::string page_in(int which) {
  switch (which) {
    case 0: return read_page("apa.ja.html");
    case 1: return encode(read_page("apa.ja.html"), "EUC-JP");
    default: return encode(read_page("apa.zh-cn.html"), "GB2312");
  }
}

void BM_ConvertAuto(benchmark::State &state) {
  const char *keys[] = {"ja", "ja", "zh"};
  const int which = static_cast<int>(state.range(0));
  std::string page;
  for (int i = 0; i < state.range(1); ++i) page += page_in(which);
  for (auto _ : state) benchmark::DoNotOptimize(html_parse_t::convert_auto(page, keys[which]));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
  state.SetLabel(which == 0 ? "UTF-8" : which == 1 ? "EUC-JP" : "GB2312");
}
BENCHMARK(BM_ConvertAuto)->ArgsProduct({{0, 1, 2}, {1, 16}});

}  // namespace
