// What the in-process check benchmarks share: the URL engine of this
// process begun from meta.json, as the daemon begins it, on images built
// into the scratch directory.
#ifndef KVT1_BENCH_BENCH_ENGINE_H_
#define KVT1_BENCH_BENCH_ENGINE_H_

#include <stdio.h>

#include <fstream>
#include <string>

#include <picojson.h>

#include "common/handle.h"
#include "engines/cts_engine.h"
#include "support/url_image_fixture.h"

namespace kvt1bench {

// Begins the URL engine on main_map and, when not empty, small_map (image
// names in urldb::scratch_dir()). set(h) may change the handle before the
// engine begins. The handle, or null when a step failed (said on stderr).
template <class Set>
handle_t_ *begin_url_engine(const std::string &main_map, const std::string &small_map, Set set) {
  const std::string dir = urldb::scratch_dir();
  if (fc_engine_init(0) != 0) return nullptr;
  handle_t_ *h = create_handle();
  snprintf(h->conf_path, sizeof h->conf_path, "%s/kvt1.conf", dir.c_str());
  snprintf(h->DB_PATH, sizeof h->DB_PATH, "%s", dir.c_str());
  snprintf(h->URLDB_ENABLE, sizeof h->URLDB_ENABLE, "1");
  snprintf(h->X_KEYWORDDB_ENABLE, sizeof h->X_KEYWORDDB_ENABLE, "0");
  set(h);
  fc_engine_set_enabled_db(h, 0);
  // Without a small image the small database is not configured at all.
  std::ofstream(dir + "/kvt1.conf") << "FC_DL_HOST=dl.example.test\nFC_DL_PATH=/fcdb\nFC_PLACE=bench\n"
                                    << (small_map.empty() ? "" : "FC_DL_PATH_SMALLDB=/fcdbsmall\n")
                                    << "CAT_VERSIONSET=LATEST\n";
  if (fc_engine_read_conf_file(h, reinterpret_cast<void **>(&h->fc_conf)) != 0) {
    fprintf(stderr, "configuration not read\n");
    return nullptr;
  }
  picojson::object o;
  o["fcdb"] = picojson::value(main_map);
  if (!small_map.empty()) o["fcdbsmall"] = picojson::value(small_map);
  picojson::value meta(o);
  const int rc = fc_engine_begin(h, &meta);
  if (rc != 0) {
    fprintf(stderr, "begin failed: %d\n", rc);
    return nullptr;
  }
  return h;
}

}  // namespace kvt1bench

#endif  // KVT1_BENCH_BENCH_ENGINE_H_
