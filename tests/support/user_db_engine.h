/* The user-database engine on a handle of its own over a directory, as the
 * tests and benchmarks that make a user database drive it. Header-only;
 * needs the engines library. */
#ifndef KVT1_TEST_USER_DB_ENGINE_H
#define KVT1_TEST_USER_DB_ENGINE_H

#include <stdio.h>

#include <fstream>
#include <string>

#include "common/handle.h"
#include "engines/sc_engine.h"

namespace kvt1test {

/* Writes dir/sc.conf, begins the engine on a handle whose databases are in
 * dir, reads its configuration and runs steps(h); the engine is ended and
 * the handle freed whatever failed. The first failing result, 0 when all
 * went well. */
template <class Steps>
int with_user_db_engine(const std::string &dir, Steps steps) {
  std::ofstream(dir + "/sc.conf") << "SC_MMAP_ENABLED=1\n";
  handle_t_ *h = create_handle();
  snprintf(h->conf_path, sizeof h->conf_path, "%s/sc.conf", dir.c_str());
  snprintf(h->DB_PATH, sizeof h->DB_PATH, "%s", dir.c_str());
  snprintf(h->URLDB_ENABLE, sizeof h->URLDB_ENABLE, "1");
  void *conf = nullptr;
  int r = sc_engine_init(0);
  if (r == 0) r = sc_engine_set_enabled_db(h, 0);
  if (r == 0) r = sc_engine_read_conf_file(h, &conf);
  h->sc_conf = static_cast<sc_engine_conf_t_ *>(conf);
  if (r == 0) r = steps(h);
  sc_engine_uninit(0);
  free_handle(h);
  return r;
}

}  // namespace kvt1test

#endif
