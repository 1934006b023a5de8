// The content check through the shared content library: pages per second
// for a 30 KB page in UTF-8 and for pages converted to EUC-JP and GB2312
// without a declared charset, through single- and multi-language handles,
// on 1 and 8 threads (one handle per thread, as a handle belongs to one
// thread at a time). The databases are trained on the checked-in pages.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kvt1.h"
#include "support/content_db_writer.h"
#include "support/content_pages.h"

namespace {

namespace cdb = kvt1test::content_db;
namespace pages = kvt1test::pages;

// A checked-in page by its name without ".html".
std::string read_page(const std::string &name) { return pages::read(name + ".html"); }

void write(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Splits the library's stripped text on whitespace, so training sees words rather than markup. A
// page that fails to strip gives an empty list. The library allocates out, and it is released here
// with free.
std::vector<std::string> stripped_words(const std::string &page) {
  char *out = nullptr;
  std::vector<std::string> words;
  if (kvt1_extra1_strip_html(nullptr, page.c_str(), 0, &out) != 0) return words;
  std::istringstream in(out);
  for (std::string w; in >> w;) words.push_back(w);
  free(out);
  return words;
}

struct site_t {
  std::string dir;
  std::string en30k, ja_euc, zh_gb;
  site_t() {
    // mkdtemp replaces the X's in place, so this must be a writable array; the returned pointer
    // refers to it, hence the copy into dir.
    char tmpl[] = "/tmp/kvt1_bench_extra1_XXXXXX";
    const char *d = mkdtemp(tmpl);
    if (!d) abort();
    dir = d;
    mkdir((dir + "/classifier").c_str(), 0755);
    const struct {
      const char *lang, *one, *two;
    } languages[] = {{"de", "apa.de", "ch08.de"},
                     {"en", "apa.en", "ch08.en"},
                     {"fr", "apa.fr", "ch08.fr"},
                     {"ja", "apa.ja", "ch08.ja"},
                     {"zh", "apa.zh-cn", "apa.zh-tw"}};
    for (const auto &l : languages) {
      const std::string name = std::string(l.lang) + "_db";
      cdb::write_database(
          dir + "/classifier/" + name,
          cdb::train({"one", "two"},
                     {{"one", stripped_words(read_page(l.one))}, {"two", stripped_words(read_page(l.two))}}, 200003),
          cdb::layout_t::container);
      // The keys under [category] must be the names given to cdb::train above, and name must match
      // the database file just written.
      write(dir + "/classifier/uc.conf." + l.lang, "[common]\nlang=" + std::string(l.lang) +
                                                       "\ndbpath=classifier/\nname=" + name +
                                                       "\n[category]\none=1\ntwo=2\n");
    }
    write(dir + "/kvt1.conf", "DB_PATH=" + dir + "\nEXTRA_DL_LANG=de,en,fr,ja,zh\n");
    // 30 KB of a real page, cut before a tag.
    const std::string ch08 = read_page("ch08.en");
    // rfind looks backwards from offset 30000 and substr leaves the found '<' out: with the last
    // one at 29990, the page is 29990 bytes and ends before that tag.
    en30k = ch08.substr(0, ch08.rfind('<', 30000));
    ja_euc = pages::encode(pages::undeclared(read_page("ch08.ja")), "EUC-JP");
    zh_gb = pages::encode(pages::undeclared(read_page("apa.zh-cn")), "GB2312");
  }
};

// Built by the first caller; other threads arriving meanwhile wait for the static's
// initialization, then all share the same read-only pages and directory.
const site_t &site() {
  static const site_t s;
  return s;
}

enum page_kind { kEn30k, kJaEucJp, kZhGb2312 };

// Runs once in each thread, so handle and result are never shared. Building the site and beginning
// the handle come before the loop and are not timed. A null lang asks for the multi-language
// handle.
void BM_Check(benchmark::State &state, page_kind kind, const char *lang) {
  const site_t &s = site();
  const std::string &page = kind == kEn30k ? s.en30k : kind == kJaEucJp ? s.ja_euc : s.zh_gb;
  HCTE handle = nullptr;
  if (kvt1_extra1_begin2(s.dir.c_str(), 0, lang, &handle) != 0) {
    state.SkipWithError("no handle");
    return;
  }
  category_result_ex1_s result;
  for (auto _ : state) {
    std::memset(&result, 0, sizeof result);
    if (kvt1_extra1_check_contents(handle, page.c_str(), 0, &result) != 0) {
      // break rather than return, so the handle is still ended below.
      state.SkipWithError("check failed");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  kvt1_extra1_end(handle, 0);
  state.SetItemsProcessed(state.iterations());
  // Counts bytes as encoded, so the EUC-JP and GB2312 rates refer to the converted page, not its
  // UTF-8 source.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page.size()));
}

void register_all() {
  const struct {
    const char *name;
    page_kind kind;
    const char *lang;
  } cases[] = {
      {"single/en_utf8_30k", kEn30k, "en"},  {"multi/en_utf8_30k", kEn30k, nullptr},
      {"single/ja_eucjp", kJaEucJp, "ja"},   {"multi/ja_eucjp", kJaEucJp, nullptr},
      {"single/zh_gb2312", kZhGb2312, "zh"}, {"multi/zh_gb2312", kZhGb2312, nullptr},
  };
  for (const auto &c : cases)
    benchmark::RegisterBenchmark((std::string("BM_Check/") + c.name).c_str(), BM_Check, c.kind, c.lang)
        ->Threads(1)
        ->Threads(8)
        ->UseRealTime();
}

// The comma expression runs register_all during static initialization, so the cases exist before
// main starts the benchmarks; the value 0 itself is unused.
const int registered = (register_all(), 0);

}  // namespace
