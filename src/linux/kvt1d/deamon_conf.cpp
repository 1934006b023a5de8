/*
 * Loads the daemon's two configuration files into process-wide structures, g_deamon_conf and
 * g_deamon_property. Each reader builds a table of key name, slot address and slot size and hands
 * it to the shared host reader, which works through that table. Values from kvt1.conf go on to the
 * handle only after a read that returned 0, while the trace-log getters look at g_deamon_conf
 * directly and so also work after a failed read.
 */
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

// N is deduced from the array, so the bound always matches the slot. A longer value is cut to N -
// 1 characters and still terminated.
template <size_t N>
void set_slot(char (&slot)[N], const char *value) {
  snprintf(slot, N, "%s", value);
}

}  // namespace

int read_deamon_conf_file(handle_t_ *handle) {
  deamon_conf_t_ &c = g_deamon_conf;
  std::vector<kv_config_key_t> keys = host_conf_handle_keys(&c, HOST_CONF_DAEMON);
  // The service-log slots exist only in deamon_conf_t_, so the shared key list is extended here.
  // The entries point into the global, which therefore has to outlive the read.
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
// The key in the file is the field's own name, so renaming a field renames its key. sizeof gives
// the slot size only while the fields stay char arrays.
#define PROP(name) \
  { #name, p.name, sizeof(p.name), 0 }
  return {
      PROP(WORKER_THREAD_COUNT),       PROP(UPDATE_STARTING),
      PROP(REMOVE_STOPPING),           PROP(WORKER_THREAD_QUEUE_MAX),
      PROP(CHECK_HANDLE_MAX),          PROP(DBMNG_HANDLE_MAX),
      PROP(LISTEN_QUEUE_MAX),          PROP(EXCEPT_CATEGORY_ID),
      PROP(UPDATE_AFTER_REMOVED),      PROP(FCDB_DELTA_UPDATE),
      PROP(USRDB_MAX_COUNT),           PROP(TELEMETRY_HOST),
      PROP(TELEMETRY_LOG_PATH),        PROP(TELEMETRY_LOG_MAX),
      PROP(TELEMETRY_INTERVAL),        PROP(REMOVE_OLD_MMAP_FILES_AFTER_DB_RELOADING),
      PROP(REMAINING_MMAP_FILE_COUNT),
  };
#undef PROP
}

}  // namespace

int read_deamon_property_file(handle_t_ *handle) {
  deamon_property_t_ &p = g_deamon_property;
  const std::vector<kv_config_key_t> keys = property_keys(p);
  host_property_read_t_ how;
  how.function = "read_deamon_property_file";
  how.check_function = "check_deamon_property";
  how.log_path = true;
  how.set_defaults = [&p](const char *dir) {
    deamon_property_set_defaults(&p, dir);
    // The telemetry library's build setting, so one -D names the host for
    // the daemon and the upload alike.
    set_slot(p.TELEMETRY_HOST, KVT1_TELEMETRY_DEFAULT_HOST);
  };
  return host_property_read(handle, keys.data(), keys.size(), how);
}
