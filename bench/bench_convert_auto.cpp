// Page conversion to UTF-8: pages per second for a page already in UTF-8,
// one in EUC-JP and one in GB2312, each at its own size and repeated 16
// times (bytes per second stay level when the conversion is linear).
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <fstream>
#include <sstream>
#include <string>

#include "content/preprocessor_kvtlib/html_parse.h"
#include "support/content_pages.h"

namespace {

namespace pages = kvt1test::pages;

std::string page_in(int which) {
  switch (which) {
    case 0: return pages::read("apa.ja.html");
    case 1: return pages::encode(pages::read("apa.ja.html"), "EUC-JP");
    default: return pages::encode(pages::read("apa.zh-cn.html"), "GB2312");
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
