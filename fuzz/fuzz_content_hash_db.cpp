// The content hash database on arbitrary files: the category list, an MLF
// container or a table file of its own, then look-ups and a classifier
// built over it. Input: a mode byte (bit 0: container), the length of the
// category list, the list, then the container or table bytes.
#include "content/categorizer_kvtlib/bayes.h"
#include "fuzz/fuzz_scratch.h"

#include <boost/thread/recursive_mutex.hpp>

#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

namespace {

const std::string &work_dir() { return kvt1fuzz::scratch_dir("content_hash_db"); }

void write_bytes(const std::string &path, const uint8_t *data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data), std::streamsize(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const bool container = data[0] & 1;
  size_t list_length = data[1];
  if (list_length > size - 2) list_length = size - 2;
  const uint8_t *list = data + 2;
  const uint8_t *rest = list + list_length;
  const size_t rest_size = size - 2 - list_length;

  const std::string base = work_dir() + "/db";
  unlink((base + ".db").c_str());
  write_bytes(base + ".cat", list, list_length);
  std::string first_name;
  for (size_t i = 0; i < list_length && list[i] != '\n' && list[i] != '\r'; ++i) first_name.push_back(char(list[i]));
  if (container) {
    write_bytes(base + ".db", rest, rest_size);
  } else if (!first_name.empty() && first_name.find('/') == std::string::npos) {
    write_bytes(base + "." + first_name, rest, rest_size);
  }
  {
    boost::shared_ptr<content_hash_db_t> db(new content_hash_db_t(base, true));
    db->open();
    for (size_t i = 0; i < db->category_count(); ++i) {
      auto *t = db->ready(db->category(i), false);
      if (!t) continue;
      for (uint32_t h : {0u, 1u, 0xFFFFFFFFu, kvtext_feature_hash("cat"), uint32_t(rest_size * 2654435761u)})
        t->lookup(h);
    }
    context_t settings;
    classify_bayes_t<16> bayes(db, &settings);
    bayes.process_word("cat", int(kvtext_feature_hash("cat")), 24);
    bayes.get_results();
  }
  // Containers stay registered (and mapped) for the life of a process; the
  // next input reuses the path, so the entry is dropped here.
  {
    std::lock_guard<boost::recursive_mutex> guard(mmmap_file_t::thread_sync());
    mmmap_file_t::files().erase(base + ".db");
  }
  if (!first_name.empty() && first_name.find('/') == std::string::npos) unlink((base + "." + first_name).c_str());
  count_cache_t::shared().clear();
  return 0;
}
