#include "src/linux/kvt1d/deamon_conf.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/kv_config.h"
#include "common/log/trace_log.h"
#include "engines/host_conf.h"
#include "kvt1.h"
#include "telemetry/telemetry_log.h"
#include "telemetry/telemetry_upload.h"

deamon_conf_t_ g_deamon_conf;

namespace {

template <size_t N>
void set_slot(char (&slot)[N], const char *value) {
  snprintf(slot, N, "%s", value);
}

kv_config_options_t reader_options(const char *function, const char *kind) {
  kv_config_options_t o = kv_config_default_options(function);
  o.kind = kind;
  o.value_overflow_level = 1;
  return o;
}

}  // namespace

int read_deamon_conf_file(handle_t_ *handle) {
  deamon_conf_t_ &c = g_deamon_conf;
  std::vector<kv_config_key_t> keys = host_conf_handle_keys(&c, HOST_CONF_DAEMON);
  keys.push_back({"SERVICE_LOG_PATH", c.SERVICE_LOG_PATH, sizeof c.SERVICE_LOG_PATH, 0});
  keys.push_back({"SERVICE_LOG_MAX", c.SERVICE_LOG_MAX, sizeof c.SERVICE_LOG_MAX, 0});
  const host_conf_read_t_ how = {"read_deamon_conf_file", "check_deamon_conf", 1, telemetry_switch_off_requested};
  const int r = host_conf_read(handle->conf_path, keys.data(), keys.size(), how);
  // Only a read that passed every check reaches the handle.
  if (r == 0) host_conf_copy(handle, &c, HOST_CONF_DAEMON_HANDLE);
  return r;
}

int deamon_conf_trace_log_max(void) { return host_conf_checked_number("TRACE_LOG_MAX", g_deamon_conf.TRACE_LOG_MAX); }

int deamon_conf_trace_log_level(void) {
  return host_conf_checked_number("TRACE_LOG_LEVEL", g_deamon_conf.TRACE_LOG_LEVEL);
}

/* ---- properties.conf ---- */

namespace {

// Table order is the check order and the order of the listing.
std::vector<kv_config_key_t> property_keys(deamon_property_t_ &p) {
#define PROP(name) \
  { #name, p.name, sizeof(p.name), 0 }
  return {
      PROP(WORKER_THREAD_COUNT),
      PROP(UPDATE_STARTING),
      PROP(REMOVE_STOPPING),
      PROP(WORKER_THREAD_QUEUE_MAX),
      PROP(CHECK_HANDLE_MAX),
      PROP(DBMNG_HANDLE_MAX),
      PROP(LISTEN_QUEUE_MAX),
      PROP(EXCEPT_CATEGORY_ID),
      PROP(UPDATE_AFTER_REMOVED),
      PROP(FCDB_DELTA_UPDATE),
      PROP(USRDB_MAX_COUNT),
      PROP(TELEMETRY_HOST),
      PROP(TELEMETRY_LOG_PATH),
      PROP(TELEMETRY_LOG_MAX),
      PROP(TELEMETRY_INTERVAL),
      PROP(REMOVE_OLD_MMAP_FILES_AFTER_DB_RELOADING),
      PROP(REMAINING_MMAP_FILE_COUNT),
  };
#undef PROP
}

}  // namespace

int read_deamon_property_file(handle_t_ *handle) {
  static const char *fn = "read_deamon_property_file";
  char dir[KV_CONFIG_PATH_MAX];
  char path[KV_CONFIG_PATH_MAX];
  if (kv_config_conf_dir(handle->conf_path, dir, sizeof dir) != 0 ||
      kv_config_sibling_file_path(handle->conf_path, "properties.conf", path, sizeof path) != 0)
    return KVT1_ERR_BUFFEROVERFLOW;
  WriteLog(4, fn, "Config File Path = [%s]", path);
  if (strlen(path) >= sizeof handle->properties_path) return KVT1_ERR_BUFFEROVERFLOW;
  memcpy(handle->properties_path, path, strlen(path) + 1);

  kv_config_options_t options = reader_options(fn, "property");
  FILE *fp = nullptr;
  int r = kv_config_open(path, &options, &fp);
  if (r != 0) return r;

  deamon_property_t_ &p = g_deamon_property;
  deamon_property_set_defaults(&p, dir);
  // The telemetry library's build setting, so one -D names the host for
  // the daemon and the upload alike.
  set_slot(p.TELEMETRY_HOST, KVT1_TELEMETRY_DEFAULT_HOST);
  const std::vector<kv_config_key_t> keys = property_keys(p);
  r = kv_config_read_stream(fp, keys.data(), keys.size(), &options);
  fclose(fp);
  if (r != 0) return r;
  if (host_property_check(keys.data(), keys.size(), "check_deamon_property") != 0) return -1;
  WriteLog(3, fn, "End reading property file.");
  return 0;
}
