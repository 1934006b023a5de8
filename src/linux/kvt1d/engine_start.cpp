// Engine start and stop: attach the images that meta.json names, build
// and switch to new ones at start when asked, save meta.json; at stop end
// the engines and, when asked, remove the images. Both run on the
// event-loop thread while no worker thread exists.
#include "src/linux/kvt1d/engine_start.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <picojson.h>

#include "common/kv_config.h"
#include "common/log/trace_log.h"
#include "common/signature.h"
#include "database/cache_engine.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_update.h"
#include "engines/db_dir.h"
#include "engines/download_client.h"
#include "engines/meta_json.h"
#include "engines/sc_engine.h"
#include "kvt1.h"
#include "src/linux/kvt1d/deamon_conf.h"
#include "src/linux/kvt1d/deamon_handle.h"

namespace {

bool is_one(const char *slot) { return strcmp(slot, "1") == 0; }

bool hybrid_on() { return g_deamon_conf.HYBRID_ENABLE[0] == '1'; }

int reload_method(handle_t_ *h) {
  if (!h->fc_conf) return 0;
  return static_cast<int>(kv_config_number(h->fc_conf->FC_RELOAD_METHOD));
}

/* Why a file cannot be read: the errno of opening or reading it. */
int read_errno(const std::string &path) {
  errno = 0;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return errno;
  char c;
  int err = 0;
  if (fread(&c, 1, 1, f) == 0 && ferror(f)) err = errno;
  fclose(f);
  return err;
}

enum meta_read_t_ { META_OK, META_UNREADABLE, META_INVALID };

/* Reads meta.json; a missing file is an empty object. A file that exists
 * but cannot be read or parsed is never taken for an empty state: saving
 * one over it would forget the images in use. */
meta_read_t_ read_meta(const char *function, int invalid_level, picojson::value *meta) {
  const std::string path = meta_json_path(g_deamon_handle->DB_PATH);
  bool missing = false;
  const int r = meta_json_read(g_deamon_handle->DB_PATH, meta, &missing);
  if (r == 0) {
    if (missing) WriteLog(2, function, "Failed to read %s. ret = %d, %s", path.c_str(), ENOENT, strerror(ENOENT));
    return META_OK;
  }
  if (r == KVT1_ERR_FILEOPENFAIL) {
    const int err = read_errno(path);
    WriteLog(invalid_level, function, "Failed to read %s. ret = %d, %s", path.c_str(), err, strerror(err));
    return META_UNREADABLE;
  }
  WriteLog(invalid_level, function, "Failed to read %s, because of json parsing error. %s", path.c_str(),
           "not a JSON object of image names");
  return META_INVALID;
}

/* A begin step: false when begin_engines must stop. */
bool begin_step(int r, const char *name) {
  if (r == 0) return true;
  if (r == KVT1_ERR_SHMASSIGNFAIL) {
    WriteLog(2, "begin_engines", "Failed %s. ret = %d:KVT1_ERR_SHMASSIGNFAIL", name, r);
    return true;
  }
  WriteLog(0, "begin_engines", "Failed %s. ret = %d", name, r);
  return false;
}

void switch_image(int (*reload)(handle_t_ *, int, picojson::value *), int method, picojson::value *meta) {
  handle_t_ *h = g_deamon_handle;
  if (method == 2) {
    reload(h, KVT1_OPT_DBMNG_RELOAD_STANDBY, meta);
    reload(h, KVT1_OPT_DBMNG_RELOAD_SWAP, meta);
    reload(h, KVT1_OPT_DBMNG_RELOAD_RELEASE, meta);
  } else {
    reload(h, 0, meta);
  }
}

/* Update at start, stopping at the first failure. */
void update_at_start(picojson::value *meta, bool urldb, bool ipdb) {
  static const char *fn = "begin_engines";
  handle_t_ *h = g_deamon_handle;
  const int method = reload_method(h);
  WriteLog(4, fn, "params->RELOAD_METHOD = %d", method);
  int r;
  if (urldb) {
    if ((r = fc_engine_update(h, 0, meta)) != 0) {
      WriteLog(1, fn, "Failed fc_engine_update ... [%d]", r);
      return;
    }
    switch_image(fc_engine_reload, method, meta);
  }
  if (ipdb) {
    if ((r = fc_engine_update_ipdb(h, 0, meta)) != 0) {
      WriteLog(1, fn, "Failed fc_engine_update_ipdb ... [%d]", r);
      return;
    }
    switch_image(fc_engine_reload_ipdb, method, meta);
  }
  if (urldb) {
    if ((r = sc_engine_update(h, 0, meta)) != 0) {
      WriteLog(1, fn, "Failed sc_engine_update ... [%d]", r);
      return;
    }
    sc_engine_reload(h, 0, meta);
    if ((r = fc_engine_keyworddb_update(h, 0)) != 0) {
      WriteLog(1, fn, "Failed fc_engine_keyworddb_update ... [%d]", r);
      return;
    }
    fc_engine_keyworddb_reload(h, 0);
  }
}

void save_meta(const picojson::value &meta) {
  static const char *fn = "begin_engines";
  if (!meta.is<picojson::object>()) return;
  const std::string path = meta_json_path(g_deamon_handle->DB_PATH);
  const int r = meta_json_save(g_deamon_handle->DB_PATH, &meta);
  if (r == 0) {
    WriteLog(3, fn, "Successfully saved file. file=%s", path.c_str());
  } else if (r == KVT1_ERR_INVALIDPARAMETER) {
    WriteLog(1, fn, "Failed to write %s, because of json error. %s", path.c_str(), "not an object");
  } else {
    const int err = errno;
    WriteLog(1, fn, "Failed to open %s. ret = %d, %s", path.c_str(), err, strerror(err));
  }
}

}  // namespace

void begin_engines(void) {
  static const char *fn = "begin_engines";
  handle_t_ *h = g_deamon_handle;
  if (!h) return;
  const bool urldb = is_one(h->URLDB_ENABLE);
  const bool ipdb = is_one(h->IPDB_ENABLE);
  if (!urldb && !ipdb) {
    WriteLog(0, fn, "Failed begin_engines. Both of urldb and ipdb are invalid. ret = %d", KVT1_ERR_INTERNAL);
    return;
  }
  {
    picojson::value meta(picojson::object{});
    // An unreadable file leaves every engine un-begun; nothing rewrites it.
    if (read_meta(fn, 0, &meta) != META_OK) return;
    if (urldb && !begin_step(fc_engine_begin(h, &meta), "fc_engine_begin")) return;
    if (ipdb && !begin_step(fc_engine_begin_ipdb(h, &meta), "fc_engine_begin_ipdb")) return;
    if (urldb) {
      if (!begin_step(sc_engine_begin(h, &meta), "sc_engine_begin")) return;
      if (is_one(h->X_KEYWORDDB_ENABLE)) {
        int r = fc_engine_keyworddb_update(h, 0);
        if (r == 0) r = fc_engine_keyworddb_reload(h, 0);
        if (r != 0) {
          WriteLog(0, fn, "Failed fc_engine_keyworddb_update. ret = %d", r);
          fc_engine_end(h, 0);
          sc_engine_end(h, 0);
          return;
        }
      }
    }
    if (hybrid_on()) {
      if (urldb && !begin_step(cache_engine_begin(h), "cache_engine_begin")) return;
      if (ipdb && !begin_step(cache_engine_ipdb_begin(h), "cache_engine_ipdb_begin")) return;
    }
  }
  WriteLog(4, fn, "UPDATE_STARTING = %s", g_deamon_property.UPDATE_STARTING);
  if (kv_config_number(g_deamon_property.UPDATE_STARTING) == 0) return;

  WriteLog(3, fn, "Auto update all shared memory.");
  // One piece of work from the read to the save of meta.json, so that no
  // clean-up takes the new images for unnamed ones meanwhile.
  db_dir_work_t_ work(h->DB_PATH);
  picojson::value meta(picojson::object{});
  if (read_meta(fn, 1, &meta) != META_OK) return;
  update_at_start(&meta, urldb, ipdb);
  save_meta(meta);
}

void end_engines(void) {
  static const char *fn = "end_engines";
  handle_t_ *h = g_deamon_handle;
  if (!h) return;
  const bool urldb = is_one(h->URLDB_ENABLE);
  const bool ipdb = is_one(h->IPDB_ENABLE);
  int r;
  if (urldb && (r = fc_engine_end(h, 0)) != 0) WriteLog(2, fn, "Failed fc_engine_end ... [%d]", r);
  if (ipdb && (r = fc_engine_end_ipdb(h, 0)) != 0) WriteLog(2, fn, "Failed fc_engine_end_ipdb ... [%d]", r);
  if (urldb && (r = sc_engine_end(h, 0)) != 0) WriteLog(2, fn, "Failed sc_engine_end ... [%d]", r);

  WriteLog(4, fn, "REMOVE_STOPPING = %s", g_deamon_property.REMOVE_STOPPING);
  if (kv_config_number(g_deamon_property.REMOVE_STOPPING) != 0) {
    WriteLog(3, fn, "Auto remove all shared memory.");
    picojson::value meta(picojson::object{});
    // Without a readable meta.json there is no list of images to remove.
    const bool have = read_meta(fn, 2, &meta) == META_OK;
    picojson::value *m = have ? &meta : nullptr;
    if (urldb && (r = fc_engine_clear(h, 0, m)) != 0) WriteLog(2, fn, "Failed fc_engine_clear. ret = %d", r);
    if (ipdb && (r = fc_engine_clear_ipdb(h, 0, m)) != 0) WriteLog(2, fn, "Failed fc_engine_clear_ipdb. ret = %d", r);
    if (urldb) {
      if ((r = sc_engine_clear(h, 0, m)) != 0) WriteLog(2, fn, "Failed sc_engine_clear. ret = %d", r);
      if ((r = cache_engine_clear(h, 0, nullptr)) != 0) WriteLog(2, fn, "Failed cache_engine_clear. ret = %d", r);
      if ((r = cache_engine_end(h, 0)) != 0) WriteLog(2, fn, "Failed cache_engine_end ... [%d]", r);
    }
    if (ipdb) {
      if ((r = cache_engine_ipdb_clear(h, 0)) != 0) WriteLog(2, fn, "Failed cache_engine_ipdb_clear. ret = %d", r);
      if ((r = cache_engine_ipdb_end(h, 0)) != 0) WriteLog(2, fn, "Failed cache_engine_ipdb_end ... [%d]", r);
    }
  }
  if (hybrid_on()) CloudMatching::fini_connection();
  WriteLog(3, fn, "SDK Signature = [%s]", signature_kvt1());
}
