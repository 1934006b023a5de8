/* Handles and the life of the in-process engines, logs and telemetry. */
#include "src/linux/libkvt1_embedded_client/pt3_impl.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include <picojson.h>

#include "cloud/cloud_settings.h"
#include "cloud/connection_pool.h"
#include "common/kv_config.h"
#include "common/log/trace_log.h"
#include "common/signature.h"
#include "common/tools.h"
#include "database/cache_engine.h"
#include "engines/cts_engine.h"
#include "engines/download_client.h"
#include "engines/engine_host.h"
#include "engines/extra_download.h"
#include "engines/meta_json.h"
#include "engines/sc_engine.h"
#include "telemetry/telemetry_log.h"
#include "telemetry/telemetry_upload.h"

handle_t_ *g_library_handle = nullptr;
library_property_t_ g_library_property;
handle_t_ *g_library_handle_for_dbmng = nullptr;
library_property_t_ g_library_property_for_dbmng;

namespace {

bool initialized_sdk = false;

/* The two slots. The handles are read on every call from any thread, so
 * they are atomics; begins and ends take the registry lock, and count the
 * holders so that only the last end releases a handle. */
std::mutex g_registry_mutex;
std::atomic<handle_t_ *> ctc_handle{nullptr};
int ctc_handle_count = 0;
std::atomic<handle_t_ *> ctm_handle{nullptr};
int ctm_handle_count = 0;
/* Telemetry was started by the registered check handle. */
bool g_telemetry_started = false;

/* How often the end of the check handle tries to send what the telemetry
 * log holds: with the service down each attempt gives up after its own
 * time limits, and the unsent copy stays on disk. */
constexpr int kEndUploadAttempts = 3;

/* The engines' objects are one set per process, shared by both handles:
 * made by the first begin and released by the last end (registry lock
 * held). */
int g_engine_users = 0;

void engines_acquire() {
  if (g_engine_users++ > 0) return;
  fc_engine_init(0);
  fc_engine_init_ipdb(0);
  sc_engine_init(0);
}

void engines_release() {
  if (--g_engine_users > 0) return;
  fc_engine_uninit(0);
  fc_engine_uninit_ipdb(0);
  sc_engine_uninit(0);
}

void log_verify_cert(const char *fn) {
  const char *verify = getenv("KVT1_TLS_VERIFYCERT_ENABLE");
  WriteLog(4, fn, "KVT1_TLS_VERIFYCERT_ENABLE = %s", verify ? verify : "(null)");
}

bool urldb_on(const handle_t_ *h) { return kv_config_number(h->URLDB_ENABLE) != 0; }
bool ipdb_on(const handle_t_ *h) { return kv_config_number(h->IPDB_ENABLE) != 0; }

void store_conf_path(handle_t_ *h, const char *conf_path) {
  snprintf(h->conf_path, sizeof h->conf_path, "%s", conf_path ? conf_path : "");
}

/* The handle record with id 0, the configuration path and the flags. */
handle_t_ *new_handle(const char *conf_path, int flags) {
  handle_t_ *h = create_handle();
  if (!h) return nullptr;
  store_conf_path(h, conf_path);
  h->flags = flags;
  return h;
}

int read_engine_confs(handle_t_ *h, bool with_sc) {
  void *block = nullptr;
  int r = fc_engine_read_conf_file(h, &block);
  if (r != 0) return r;
  h->fc_conf = static_cast<fc_engine_conf_t_ *>(block);
  if (!with_sc) return 0;
  block = nullptr;
  r = sc_engine_read_conf_file(h, &block);
  if (r != 0) return r;
  h->sc_conf = static_cast<sc_engine_conf_t_ *>(block);
  return 0;
}

/* The engines read properties.conf values of their own through the
 * process's property record. */
void apply_library_property(const library_property_t_ &p) {
  snprintf(g_deamon_property.FCDB_DELTA_UPDATE, sizeof g_deamon_property.FCDB_DELTA_UPDATE, "%s", p.FCDB_DELTA_UPDATE);
}

void start_telemetry(const handle_t_ *lib, const library_property_t_ &p) {
  telemetry_log_begin("library");
  telemetry_log_set_filename_suffix("." + std::to_string(getpid()));
  telemetry_log_set_enabled(static_cast<int>(kv_config_number(lib->TELEMETRY_ENABLE)));
  telemetry_log_set_interval(static_cast<int>(kv_config_number(p.TELEMETRY_INTERVAL)));
  telemetry_log_set_max(static_cast<int>(kv_config_number(p.TELEMETRY_LOG_MAX)));
  telemetry_log_set_path(p.TELEMETRY_LOG_PATH);
  telemetry_upload_settings_t_ s;
  s.host = p.TELEMETRY_HOST;
  if (lib->fc_conf) s.place = lib->fc_conf->FC_PLACE;
  s.proxy_host = lib->PROXY_HOST;
  s.proxy_port = lib->PROXY_PORT;
  s.proxy_user = lib->PROXY_USER;
  s.proxy_password = lib->PROXY_PASSWORD;
  s.source_ip_v4 = lib->X_SOURCE_IP_V4;
  s.source_port_range = lib->X_SOURCE_PORT_RANGE;
  telemetry_upload_set_settings(s);
  /* No worker pool: TelemetryUpload runs on the calling thread. */
  telemetry_upload_set_job_queue(nullptr);
}

/* A bounded number of uploads, then the log ends. What could not be sent
 * stays in this process's upload copy (the upload moves the current log
 * into it), which the daemon's sweep removes after 30 days. */
void stop_telemetry() {
  /* The records of the calls made so far are in the current log before its
   * size is read: one its writer had not reached yet would be deleted with
   * the current log below. */
  telemetry_log_sync();
  for (int i = 0; i < kEndUploadAttempts && telemetry_log_get_size() > 0; ++i) TelemetryUpload(0, 0);
  if (telemetry_log_get_size() > 0) {
    /* Records written since the last attempt join the unsent copy. */
    telemetry_log_rotate();
    telemetry_log_sync();
  }
  telemetry_log_end();
  telemetry_log_delete_for_pt1();
}

}  // namespace

int library_read_meta(const char *fn, const char *db_path, picojson::value *meta, bool missing_fails) {
  const std::string path = meta_json_path(db_path);
  bool missing = false;
  const int r = meta_json_read(db_path, meta, &missing);
  if (r == 0 && !missing) return 0;
  if (r == 0 && !missing_fails) {
    WriteLog(2, fn, "Failed to read %s. ret = %d, %s", path.c_str(), -1, strerror(ENOENT));
    return 0;
  }
  if (r == 0 || r == KVT1_ERR_FILEOPENFAIL) {
    WriteLog(1, fn, "Failed to read %s. ret = %d, %s", path.c_str(), -1, strerror(missing ? ENOENT : EACCES));
  } else {
    WriteLog(1, fn, "Failed to read %s, because of json parsing error. %s", path.c_str(), kvt1_error_string(r));
  }
  return KVT1_ERR_FILEOPENFAIL;
}

int check_ctc_handle(void *handle) {
  if (!handle) return -1;
  handle_t_ *c = ctc_handle.load(std::memory_order_acquire);
  if (c) return handle == c ? 0 : -1;
  /* No check handle: check calls accept the database-management handle. */
  return handle == ctm_handle.load(std::memory_order_acquire) ? 0 : -1;
}

int check_ctm_handle(void *handle) {
  if (!handle) return -1;
  return handle == ctm_handle.load(std::memory_order_acquire) ? 0 : -1;
}

int kvt1_init_impl(const char *conf_path, const char *prefix) {
  static const char *fn = "kvt1_init_impl";
  if (initialized_sdk) {
    WriteLog(3, fn, "Already initialized sdk.");
    return 0;
  }
  handle_t_ *tmp = create_handle();
  if (!tmp) return KVT1_ERR_NOTENOUGHMEMORY;
  store_conf_path(tmp, conf_path);
  int r = read_trace_log_conf(tmp);
  if (r != 0) {
    free_handle(tmp);
    return r;
  }
  initialized_sdk = true;
  const int max = static_cast<int>(kv_config_number(tmp->TRACE_LOG_MAX));
  const int level = static_cast<int>(kv_config_number(tmp->TRACE_LOG_LEVEL));
  const std::string path = tmp->TRACE_LOG_PATH;
  free_handle(tmp);
  trace_log_begin_and_wait(prefix);
  trace_log_set_max(max);
  trace_log_set_level(level);
  trace_log_set_path(path.c_str());
  WriteLog(3, fn, "SDK Signature = [%s]", signature_kvt1());
  return 0;
}

int kvt1_fini_impl() {
  if (!initialized_sdk) return 0;
  WriteLog(3, "kvt1_fini_impl", "SDK Signature = [%s]", signature_kvt1());
  trace_log_end();
  initialized_sdk = false;
  return 0;
}

namespace {

int check_begin_locked(const char *conf_path, int flags, void **handle_out) {
  static const char *fn = "check_begin_impl";
  if (handle_t_ *c = ctc_handle.load()) {
    WriteLog(2, fn, "Warning Enter check_begin_impl any times");
    ++ctc_handle_count;
    *handle_out = c;
    log_verify_cert(fn);
    return 0;
  }
  handle_t_ *h = new_handle(conf_path, flags);
  if (!h) return KVT1_ERR_NOTENOUGHMEMORY;
  int r = read_library_conf_file(h);
  if (r != 0) {
    free_handle(h);
    return r;
  }
  if (!urldb_on(h) && !ipdb_on(h)) {
    free_handle(h);
    WriteLog(0, fn, "Fail read_library_conf_file ABORT. Both urldb and ipdb are disable.");
    return -1;
  }
  if ((r = read_engine_confs(h, true)) != 0) {
    free_handle(h);
    return r;
  }
  h->category_id_count = 0;
  h->reputation_id_count = 0;
  h->age_rating_id_count = 0;
  h->category_group_id_count = 0;

  handle_t_ *lib = new_handle(conf_path, flags);
  if (!lib) {
    free_handle(h);
    return KVT1_ERR_NOTENOUGHMEMORY;
  }
  library_property_t_ prop;
  if ((r = read_engine_confs(lib, false)) != 0 || (r = read_library_conf_file(lib)) != 0 ||
      (r = read_library_property_file(lib, &prop)) != 0) {
    free_handle(lib);
    free_handle(h);
    return r;
  }
  apply_library_property(prop);
  download_initialize();
  fc_engine_set_enabled_db(h, 0);
  sc_engine_set_enabled_db(h, 0);

  picojson::value meta;
  if (library_read_meta(fn, lib->DB_PATH, &meta, true) != 0) {
    download_finalize();
    free_handle(lib);
    free_handle(h);
    return KVT1_ERR_FILEOPENFAIL;
  }

  const bool url = urldb_on(h), ip = ipdb_on(h);
  const bool hybrid = handle_switch_on(h->HYBRID_ENABLE);
  auto fatal = [](int code) { return code != 0 && code != KVT1_ERR_SHMASSIGNFAIL; };
  auto undo = [&](bool fc, bool sc, bool fcip, int code) {
    if (fc) fc_engine_end(h, 0);
    if (sc) sc_engine_end(h, 0);
    if (fcip) fc_engine_end_ipdb(h, 0);
    download_finalize();
    free_handle(lib);
    free_handle(h);
    return code;
  };
  if (url && fatal(r = fc_engine_begin(h, &meta))) return undo(false, false, false, r);
  if (ip && fatal(r = fc_engine_begin_ipdb(h, &meta))) return undo(url, false, false, r);
  if (url && fatal(r = sc_engine_begin(h, &meta))) return undo(true, false, ip, r);
  if (url && kv_config_number(h->X_KEYWORDDB_ENABLE) != 0) {
    fc_engine_keyworddb_update(h, 0);
    if (fatal(r = fc_engine_keyworddb_reload(h, 0))) return undo(true, true, ip, r);
  }
  if (hybrid) {
    cache_engine_init(0);
    cache_engine_ipdb_init(0);
    if (url && fatal(r = cache_engine_begin(h))) return undo(true, true, ip, r);
    if (ip && fatal(r = cache_engine_ipdb_begin(h))) return undo(url, url, true, r);
    /* The cloud client is one more user of the TLS library; the end of
     * the handle undoes it. */
    CloudMatching::init_connection();
  }

  g_library_handle = lib;
  g_library_property = prop;
  CloudMatching::set_conf_handle(lib);
  ctc_handle_count = 1;
  ctc_handle.store(h, std::memory_order_release);
  *handle_out = h;

  if (kv_config_number(lib->TELEMETRY_ENABLE) != 0) {
    start_telemetry(lib, prop);
    g_telemetry_started = true;
  }
  log_verify_cert(fn);
  return 0;
}

}  // namespace

int check_begin_impl(const char *conf_path, int flags, void **handle_out) {
  if (!handle_out) return KVT1_ERR_INVALIDPARAMETER;
  std::lock_guard<std::mutex> registry(g_registry_mutex);
  if (ctc_handle.load()) return check_begin_locked(conf_path, flags, handle_out);
  library_register_engine_host();
  engines_acquire();
  const int r = check_begin_locked(conf_path, flags, handle_out);
  if (r != 0) engines_release();
  return r;
}

int check_end_impl(void *handle, int flags) {
  std::lock_guard<std::mutex> registry(g_registry_mutex);
  handle_t_ *h = ctc_handle.load();
  if (!handle || handle != h) return KVT1_ERR_BADHANDLE;
  if (--ctc_handle_count > 0) return 0;

  if (g_telemetry_started) {
    stop_telemetry();
    g_telemetry_started = false;
  }
  /* Unregistered first: a call that comes after this end is refused. */
  ctc_handle.store(nullptr, std::memory_order_release);
  int result = 0;
  const bool hybrid = handle_switch_on(h->HYBRID_ENABLE);
  {
    /* A reload that still runs on another thread finishes first. */
    reload_manager.ReloadBegin();
    if (urldb_on(h)) {
      if (fc_engine_end(h, flags) != 0) result = -1;
      if (ipdb_on(h) && fc_engine_end_ipdb(h, flags) != 0) result = -1;
      if (sc_engine_end(h, flags) != 0) result = -1;
    } else if (ipdb_on(h)) {
      if (fc_engine_end_ipdb(h, flags) != 0) result = -1;
    }
    engines_release();
    if (hybrid && urldb_on(h)) {
      cache_engine_clear(h, 0, nullptr);
      cache_engine_end(h, 0);
    }
    if (hybrid && ipdb_on(h)) {
      cache_engine_ipdb_clear(h, 0);
      cache_engine_ipdb_end(h, 0);
    }
    reload_manager.ReloadEnd();
  }
  /* Closes the idle cloud connections and undoes the begin's registration. */
  if (hybrid) CloudMatching::fini_connection();
  /* The begin's download-client registration, so the count the two
   * clients share is back where it was. */
  download_finalize();
  CloudMatching::set_conf_handle(nullptr);
  ctc_handle_count = 0;
  free_handle(h);
  free_handle(g_library_handle);
  g_library_handle = nullptr;
  return result;
}

namespace {

int dbmng_begin_locked(const char *conf_path, int flags, void **handle_out) {
  static const char *fn = "dbmng_begin_impl";
  if (handle_t_ *m = ctm_handle.load()) {
    WriteLog(2, fn, "Warning Enter dbmng_begin_impl any times");
    ++ctm_handle_count;
    *handle_out = m;
    log_verify_cert(fn);
    return 0;
  }
  handle_t_ *h = new_handle(conf_path, flags);
  if (!h) return KVT1_ERR_NOTENOUGHMEMORY;
  srand(static_cast<unsigned>(time(nullptr)));
  int r = read_library_conf_file(h);
  if (r != 0) {
    free_handle(h);
    return r;
  }
  if (!urldb_on(h) && !ipdb_on(h)) {
    free_handle(h);
    WriteLog(0, fn, "Fail read_library_conf_file ABORT. Both urldb and ipdb are disable.");
    return -1;
  }
  if ((r = read_engine_confs(h, true)) != 0) {
    free_handle(h);
    return r;
  }
  handle_t_ *lib = new_handle(conf_path, flags);
  if (!lib) {
    free_handle(h);
    return KVT1_ERR_NOTENOUGHMEMORY;
  }
  library_property_t_ prop;
  void *extra = nullptr;
  if ((r = read_engine_confs(lib, true)) != 0 || (r = read_library_conf_file(lib)) != 0 ||
      (r = read_library_property_file(lib, &prop)) != 0 || (r = extra_download_read_conf_file(lib, &extra)) != 0) {
    free_handle(lib);
    free_handle(h);
    return r;
  }
  lib->extra_download_conf = static_cast<extra_download_conf_t_ *>(extra);
  apply_library_property(prop);
  download_initialize();
  /* The databases in use are the check handle's while one is begun. */
  if (!ctc_handle.load()) {
    fc_engine_set_enabled_db(h, 0);
    sc_engine_set_enabled_db(h, 0);
  }

  g_library_handle_for_dbmng = lib;
  g_library_property_for_dbmng = prop;
  ctm_handle_count = 1;
  ctm_handle.store(h, std::memory_order_release);
  *handle_out = h;
  log_verify_cert(fn);
  return 0;
}

}  // namespace

int dbmng_begin_impl(const char *conf_path, int flags, void **handle_out) {
  if (!handle_out) return KVT1_ERR_INVALIDPARAMETER;
  std::lock_guard<std::mutex> registry(g_registry_mutex);
  if (ctm_handle.load()) return dbmng_begin_locked(conf_path, flags, handle_out);
  library_register_engine_host();
  engines_acquire();
  const int r = dbmng_begin_locked(conf_path, flags, handle_out);
  if (r != 0) engines_release();
  return r;
}

int dbmng_end_impl(void *handle) {
  std::lock_guard<std::mutex> registry(g_registry_mutex);
  handle_t_ *h = ctm_handle.load();
  if (!handle || handle != h) return KVT1_ERR_BADHANDLE;
  if (--ctm_handle_count > 0) return 0;
  ctm_handle.store(nullptr, std::memory_order_release);
  ctm_handle_count = 0;
  engines_release();
  download_finalize();
  free_handle(h);
  free_handle(g_library_handle_for_dbmng);
  g_library_handle_for_dbmng = nullptr;
  return 0;
}

/* ---- the engines' host ---- */

namespace {

class library_engine_host : public engine_host {
 public:
  engine_host_kind_t kind() const override { return ENGINE_HOST_EMBEDDED; }
  /* No worker pool: queries are kept out by the reader gate instead. */
  int worker_threads_pause() override { return 0; }
  int worker_threads_resume() override { return 0; }
  /* A library download cannot be cancelled. */
  int download_callback(unsigned long, unsigned long) override { return 0; }
};

}  // namespace

void library_register_engine_host() {
  static library_engine_host host;
  engine_host_set(&host);
}
