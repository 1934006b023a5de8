/*
 * Fills text slots in a handle, or in a caller's property struct, from configuration files located
 * through the handle's conf_path. Each reader builds a table that binds key names to destination
 * buffers and hands it to the shared host or key-value reader, which writes straight through those
 * pointers. The trace reader runs its steps itself, in the order defaults, read, check; the other
 * two leave that sequence to the host layer.
 */
#include "src/linux/libkvt1_embedded_client/library_conf.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/kv_config.h"
#include "common/log/trace_log.h"
#include "engines/host_conf.h"
#include "kvt1.h"
#include "telemetry/telemetry_log.h"
#include "telemetry/telemetry_upload.h"

namespace {

// N is deduced from the array, so the bound is the slot's true size. A longer value is cut to N -
// 1 characters and still terminated.
template <size_t N>
void set_slot(char (&slot)[N], const char *value) {
  snprintf(slot, N, "%s", value);
}

kv_config_options_t options_for(const char *function, const char *kind, int value_overflow_level) {
  kv_config_options_t o = kv_config_default_options(function);
  o.kind = kind;
  o.value_overflow_level = value_overflow_level;
  return o;
}

}  // namespace

int read_library_conf_file(handle_t_ *h) {
  const std::vector<kv_config_key_t> keys = host_conf_handle_keys(h, HOST_CONF_LIBRARY);
  const host_conf_read_t_ how = {"read_library_conf_file", "check_library_conf", 4, telemetry_switch_off_requested};
  return host_conf_read(h->conf_path, keys.data(), keys.size(), how);
}

int read_library_property_file(handle_t_ *h, library_property_t_ *p) {
  const kv_config_key_t keys[] = {
      {"TELEMETRY_HOST", p->TELEMETRY_HOST, sizeof p->TELEMETRY_HOST, 0},
      {"TELEMETRY_LOG_PATH", p->TELEMETRY_LOG_PATH, sizeof p->TELEMETRY_LOG_PATH, 0},
      {"TELEMETRY_LOG_MAX", p->TELEMETRY_LOG_MAX, sizeof p->TELEMETRY_LOG_MAX, 0},
      {"TELEMETRY_INTERVAL", p->TELEMETRY_INTERVAL, sizeof p->TELEMETRY_INTERVAL, 0},
      {"FCDB_DELTA_UPDATE", p->FCDB_DELTA_UPDATE, sizeof p->FCDB_DELTA_UPDATE, 0},
  };
  host_property_read_t_ how;
  how.function = "read_library_property_file";
  how.check_function = "check_library_property";
  how.log_path = false;
  // The defaults depend on the directory the host layer passes in: with dir "/opt/k/conf" the log
  // path becomes "/opt/k/conf/../var/". The struct is zeroed first, so nothing from an earlier
  // read survives.
  how.set_defaults = [p](const char *dir) {
    memset(p, 0, sizeof *p);
    set_slot(p->TELEMETRY_HOST, KVT1_TELEMETRY_DEFAULT_HOST);
    snprintf(p->TELEMETRY_LOG_PATH, sizeof p->TELEMETRY_LOG_PATH, "%s/../var/", dir);
    set_slot(p->TELEMETRY_LOG_MAX, "1000");
    set_slot(p->TELEMETRY_INTERVAL, "480");
    set_slot(p->FCDB_DELTA_UPDATE, "1");
  };
  return host_property_read(h, keys, sizeof keys / sizeof keys[0], how);
}

int read_trace_log_conf(handle_t_ *h) {
  const std::vector<kv_config_key_t> keys = host_conf_handle_keys(h, HOST_CONF_TRACE);
  // Defaults go in before the path is built, so an early return for an over-long path still leaves
  // them in the slots.
  host_conf_set_defaults(keys.data(), keys.size());
  char path[KV_CONFIG_PATH_MAX];
  if (kv_config_conf_file_path(h->conf_path, "kvt1.conf", path, sizeof path) != 0) return KVT1_ERR_BUFFEROVERFLOW;
  kv_config_options_t options = options_for("read_trace_log_conf", nullptr, 4);
  options.value_level = KV_CONFIG_NO_LOG;
  int r = kv_config_read(path, keys.data(), keys.size(), &options);
  if (r != 0) return r;
  return host_conf_check(keys.data(), keys.size(), "check_trace_log_conf");
}
