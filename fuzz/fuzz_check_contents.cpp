// The content check on arbitrary bytes: one single-language and one
// multi-language handle, made once over tiny trained databases, classify
// every input (the first byte picks the handle), and the input is
// stripped on its own as well.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_scratch.h"
#include "kvt1.h"
#include "support/content_db_writer.h"

namespace {

namespace cdb = kvt1test::content_db;

// The temporary stream is closed at the end of the statement, so the file is complete before the
// library reads it.
void write(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Builds the directory tree both handles open: one trained database and one uc.conf per language,
// then kvt1.conf naming the languages. The classifier directory must exist before the files go
// into it.
std::string make_site() {
  const std::string dir = kvt1fuzz::scratch_dir("check_contents");
  mkdir((dir + "/classifier").c_str(), 0755);
  const struct {
    const char *lang;
    std::vector<std::string> one, two;
  } languages[] = {
      {"en", {"the", "locale", "keyboard", "input"}, {"package", "archive", "mirror", "apt"}},
      {"de", {"die", "Tastatur", "Eingabe", "Sprache"}, {"Paket", "Archiv", "Spiegel", "Quelle"}},
      {"ja",
       {"\xe3\x83\xad\xe3\x82\xb1\xe3\x83\xbc\xe3\x83\xab"},
       {"\xe3\x83\x91\xe3\x83\x83\xe3\x82\xb1\xe3\x83\xbc\xe3\x82\xb8"}},
  };
  for (const auto &l : languages) {
    const std::string name = std::string(l.lang) + "_db";
    cdb::write_database(dir + "/classifier/" + name, cdb::train({"one", "two"}, {{"one", l.one}, {"two", l.two}}, 1009),
                        cdb::layout_t::container);
    // Maps the trained labels to categories 1 and 2, the only ones the check below accepts.
    write(dir + "/classifier/uc.conf." + l.lang, "[common]\nlang=" + std::string(l.lang) +
                                                     "\ndbpath=classifier/\nname=" + name +
                                                     "\n[category]\none=1\ntwo=2\n");
  }
  write(dir + "/kvt1.conf", "DB_PATH=" + dir + "\nEXTRA_DL_LANG=de,en,ja\n");
  return dir;
}

// Aborts when a handle cannot be made, so no input runs against a null one.
struct handles_t {
  HCTE single = nullptr, multi = nullptr;
  handles_t() {
    const std::string dir = make_site();
    if (kvt1_extra1_begin2(dir.c_str(), 0, "en", &single) != 0) abort();
    if (kvt1_extra1_begin2(dir.c_str(), 0, nullptr, &multi) != 0) abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Static, so the databases are built on the first call and reused for every later input.
  static handles_t handles;
  if (size < 1) return 0;
  // Leaves out the selector byte. c_str() adds the terminator, and a zero byte inside the input
  // ends the text early.
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  category_result_ex1_s result;
  std::memset(&result, 0, sizeof result);
  // An odd first byte picks the multi-language handle, an even one the single-language handle: 3
  // gives multi, 2 gives single.
  const int rc = kvt1_extra1_check_contents(data[0] & 1 ? handles.multi : handles.single, text.c_str(), 0, &result);
  // A successful check may report no category or exactly one, with a score from 0 to 100.
  if (rc == 0 && result.count != 0 &&
      (result.count != 1 || result.category[0] < 1 || result.category[0] > 2 || result.score[0] < 0 ||
       result.score[0] > 100))
    abort();
  char *words = nullptr;
  // Success must hand over a buffer, which is freed here; failure must leave the pointer null.
  if (kvt1_extra1_strip_html(nullptr, text.c_str(), 0, &words) == 0) {
    if (!words) abort();
    free(words);
  } else if (words) {
    abort();
  }
  return 0;
}
