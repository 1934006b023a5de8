#include "src/linux/libkvt1_embedded_client/library_conf.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/kv_config.h"
#include "common/log/trace_log.h"
#include "common/tools.h"
#include "database/version_set.h"
#include "kvt1.h"
#include "telemetry/telemetry_log.h"
#include "telemetry/telemetry_upload.h"

namespace {

/* Build setting, as for the daemon: a reserved name that never resolves. */
const char *const kDefaultCloudHost = "cloud.invalid";

template <size_t N>
void set_slot(char (&slot)[N], const char *value) {
  snprintf(slot, N, "%s", value);
}

bool existing_dir(const char *v) { return v[0] != '\0' && tools_dir_exists(v) == 1; }
bool empty_or_dir(const char *v) { return v[0] == '\0' || tools_dir_exists(v) == 1; }
bool zero_or_at_least_1000(const char *v) {
  long n = kv_config_number(v);
  return n == 0 || (n >= 1000 && n <= INT_MAX);
}
bool valid_versionset(const char *v) { return strcmp(v, "LATEST") == 0 || VersionSetUtil::validate_version(v) == 0; }

#define RANGE(lo, hi) [](const char *v) { return kv_config_in_range(v, lo, hi) == 1; }

struct check_t_ {
  const char *format; /* byte-exact failure message */
  char *slot;
  bool (*ok)(const char *);
  const char *reset; /* value put back on failure, or null */
};

int run_checks(const std::vector<check_t_> &checks, const char *function) {
  for (const check_t_ &k : checks) {
    if (k.ok(k.slot)) continue;
    WriteLog(1, function, k.format, k.slot);
    if (k.reset) strcpy(k.slot, k.reset);
    return -1;
  }
  return 0;
}

kv_config_options_t options_for(const char *function, const char *kind, int value_overflow_level) {
  kv_config_options_t o = kv_config_default_options(function);
  o.kind = kind;
  o.value_overflow_level = value_overflow_level;
  return o;
}

void set_conf_defaults(handle_t_ *h) {
  set_slot(h->DB_PATH, "");
  set_slot(h->IGNORE_PROTOCOL_PORT_MATCHING, "0");
  set_slot(h->X_KEYWORDDB_ENABLE, "0");
  set_slot(h->PROXY_HOST, "");
  set_slot(h->PROXY_PORT, "");
  set_slot(h->PROXY_USER, "");
  set_slot(h->PROXY_PASSWORD, "");
  set_slot(h->TELEMETRY_ENABLE, "1");
  set_slot(h->X_LIBRARY_INVALID_TELEMETRY, "");
  set_slot(h->THREAD_AVAILABLE, "1");
  set_slot(h->HYBRID_ENABLE, "1");
  set_slot(h->HYBRID_CLOUD_HOST, kDefaultCloudHost);
  /* The access value travels in a request header: TLS by default, as the
   * daemon's defaults. */
  set_slot(h->HYBRID_CLOUD_PORT, "443");
  set_slot(h->HYBRID_HV_ACCESS, "");
  set_slot(h->HYBRID_USER_AGENT, "");
  set_slot(h->HYBRID_CACHE_MODE, "0");
  set_slot(h->HYBRID_CACHEDB_MAX, "10485760");
  set_slot(h->HYBRID_SSL_ENABLE, "1");
  set_slot(h->HYBRID_KEEP_ALIVE_ENABLE, "0");
  set_slot(h->HYBRID_KEEP_ALIVE_CONNECTION_MAX, "30");
  set_slot(h->HYBRID_KEEP_ALIVE_TIMEOUT, "50000");
  set_slot(h->HYBRID_SERVER_CONNECT_TIMEOUT, "50000");
  set_slot(h->HYBRID_SND_RCV_TIMEOUT, "50000");
  set_slot(h->CAT_VERSIONSET, "2021090101");
  set_slot(h->X_SOURCE_IP_V4, "");
  set_slot(h->X_SOURCE_PORT_RANGE, "");
  set_slot(h->URLDB_ENABLE, "1");
  set_slot(h->IPDB_ENABLE, "1");
}

#define KEY(name, flags) \
  { #name, h->name, sizeof(h->name), flags }

}  // namespace

int read_library_conf_file(handle_t_ *h) {
  static const char *fn = "read_library_conf_file";
  char path[KV_CONFIG_PATH_MAX];
  if (kv_config_conf_file_path(h->conf_path, "kvt1.conf", path, sizeof path) != 0) return KVT1_ERR_BUFFEROVERFLOW;
  set_conf_defaults(h);
  WriteLog(4, fn, "Config File Path = [%s]", path);
  const std::vector<kv_config_key_t> keys = {
      KEY(DB_PATH, 0),
      KEY(IGNORE_PROTOCOL_PORT_MATCHING, 0),
      KEY(X_KEYWORDDB_ENABLE, 0),
      KEY(PROXY_HOST, 0),
      KEY(PROXY_PORT, 0),
      KEY(PROXY_USER, 0),
      KEY(PROXY_PASSWORD, KV_CONFIG_SECRET),
      KEY(TELEMETRY_ENABLE, 0),
      KEY(X_LIBRARY_INVALID_TELEMETRY, 0),
      KEY(THREAD_AVAILABLE, 0),
      KEY(HYBRID_ENABLE, 0),
      KEY(HYBRID_CLOUD_HOST, 0),
      KEY(HYBRID_CLOUD_PORT, 0),
      KEY(HYBRID_HV_ACCESS, KV_CONFIG_SECRET),
      KEY(HYBRID_USER_AGENT, 0),
      KEY(HYBRID_CACHE_MODE, 0),
      KEY(HYBRID_CACHEDB_MAX, 0),
      KEY(HYBRID_SSL_ENABLE, 0),
      KEY(HYBRID_KEEP_ALIVE_ENABLE, 0),
      KEY(HYBRID_KEEP_ALIVE_CONNECTION_MAX, 0),
      KEY(HYBRID_KEEP_ALIVE_TIMEOUT, 0),
      KEY(HYBRID_SERVER_CONNECT_TIMEOUT, 0),
      KEY(HYBRID_SND_RCV_TIMEOUT, 0),
      KEY(CAT_VERSIONSET, 0),
      KEY(X_SOURCE_IP_V4, 0),
      KEY(X_SOURCE_PORT_RANGE, 0),
      KEY(URLDB_ENABLE, 0),
      KEY(IPDB_ENABLE, 0),
  };
  kv_config_options_t options = options_for(fn, "config", 4);
  int r = kv_config_read(path, keys.data(), keys.size(), &options);
  if (r != 0) return r;

  const std::vector<check_t_> checks = {
      {"Invalid value DB_PATH = [%s] ", h->DB_PATH, existing_dir, nullptr},
      {"Invalid value PROXY_PORT = [%s] ", h->PROXY_PORT, RANGE(0, 65536), nullptr},
      {"Invalid value TELEMETRY_ENABLE = [%s] ", h->TELEMETRY_ENABLE, RANGE(0, 2), nullptr},
      {"Invalid value IGNORE_PROTOCOL_PORT_MATCHING = [%s] ", h->IGNORE_PROTOCOL_PORT_MATCHING, RANGE(0, 1), nullptr},
      {"Invalid value X_KEYWORDDB_ENABLE = [%s] ", h->X_KEYWORDDB_ENABLE, RANGE(0, 2), nullptr},
      {"Invalid value HYBRID_ENABLE = [%s] ", h->HYBRID_ENABLE, RANGE(0, 1), nullptr},
      {"Invalid value HYBRID_CLOUD_PORT = [%s] ", h->HYBRID_CLOUD_PORT, RANGE(0, 65536), nullptr},
      {"Invalid value HYBRID_CACHE_MODE = [%s] ", h->HYBRID_CACHE_MODE, RANGE(0, 3), nullptr},
      {"Invalid value HYBRID_CACHEDB_MAX = [%s] ", h->HYBRID_CACHEDB_MAX, RANGE(1024, 1048576000), nullptr},
      {"Invalid value HYBRID_SSL_ENABLE = [%s] ", h->HYBRID_SSL_ENABLE, RANGE(0, 1), nullptr},
      {"Invalid value HYBRID_KEEP_ALIVE_ENABLE = [%s] ", h->HYBRID_KEEP_ALIVE_ENABLE, RANGE(0, 1), nullptr},
      {"Invalid value HYBRID_KEEP_ALIVE_CONNECTION_MAX = [%s] ", h->HYBRID_KEEP_ALIVE_CONNECTION_MAX, RANGE(5, 300),
       nullptr},
      {"Invalid value HYBRID_KEEP_ALIVE_TIMEOUT = [%s] ", h->HYBRID_KEEP_ALIVE_TIMEOUT, RANGE(1000, 600000), nullptr},
      {"Invalid value HYBRID_SERVER_CONNECT_TIMEOUT = [%s] ", h->HYBRID_SERVER_CONNECT_TIMEOUT, RANGE(1000, 600000),
       nullptr},
      {"Invalid value HYBRID_SND_RCV_TIMEOUT = [%s] ", h->HYBRID_SND_RCV_TIMEOUT, RANGE(1000, 600000), nullptr},
      {"Invalid value CAT_VERSIONSET = [%s] ", h->CAT_VERSIONSET, valid_versionset, nullptr},
      {"Invalid value URLDB_ENABLE = [%s] ", h->URLDB_ENABLE, RANGE(0, 1), nullptr},
      {"Invalid value IPDB_ENABLE = [%s] ", h->IPDB_ENABLE, RANGE(0, 1), nullptr},
  };
  if (run_checks(checks, "check_library_conf") != 0) return -1;

  /* The password and the access value are never listed. */
  static const char *const listed[] = {"DB_PATH",
                                       "PROXY_HOST",
                                       "PROXY_PORT",
                                       "PROXY_USER",
                                       "TELEMETRY_ENABLE",
                                       "HYBRID_ENABLE",
                                       "HYBRID_CLOUD_HOST",
                                       "HYBRID_CLOUD_PORT",
                                       "HYBRID_USER_AGENT",
                                       "HYBRID_CACHE_MODE",
                                       "HYBRID_CACHEDB_MAX",
                                       "HYBRID_SSL_ENABLE",
                                       "HYBRID_KEEP_ALIVE_ENABLE",
                                       "HYBRID_KEEP_ALIVE_CONNECTION_MAX",
                                       "HYBRID_KEEP_ALIVE_TIMEOUT",
                                       "HYBRID_SERVER_CONNECT_TIMEOUT",
                                       "HYBRID_SND_RCV_TIMEOUT",
                                       "IGNORE_PROTOCOL_PORT_MATCHING",
                                       "CAT_VERSIONSET",
                                       "URLDB_ENABLE",
                                       "IPDB_ENABLE"};
  for (const char *name : listed) {
    for (const kv_config_key_t &k : keys) {
      if (strcmp(k.name, name) != 0) continue;
      char format[160];
      snprintf(format, sizeof format, "%s = [%%s]", name);
      WriteLog(3, "check_library_conf", format, k.slot);
    }
  }
  if (telemetry_switch_off_requested(h->X_LIBRARY_INVALID_TELEMETRY)) {
    set_slot(h->TELEMETRY_ENABLE, "0");
    WriteLog(3, fn, "set telemetry enable = 0. because X_LIBRARY_INVALID_TELEMETRY is valid");
  }
  WriteLog(3, fn, "End reading config file.");
  return 0;
}

int read_library_property_file(handle_t_ *h, library_property_t_ *p) {
  static const char *fn = "read_library_property_file";
  char dir[KV_CONFIG_PATH_MAX];
  char path[KV_CONFIG_PATH_MAX];
  if (kv_config_conf_dir(h->conf_path, dir, sizeof dir) != 0 ||
      kv_config_sibling_file_path(h->conf_path, "properties.conf", path, sizeof path) != 0)
    return KVT1_ERR_BUFFEROVERFLOW;
  if (strlen(path) >= sizeof h->properties_path) return KVT1_ERR_BUFFEROVERFLOW;
  memcpy(h->properties_path, path, strlen(path) + 1);
  kv_config_options_t options = options_for(fn, "property", 1);
  FILE *fp = nullptr;
  int r = kv_config_open(path, &options, &fp);
  if (r != 0) return r;

  memset(p, 0, sizeof *p);
  set_slot(p->TELEMETRY_HOST, KVT1_TELEMETRY_DEFAULT_HOST);
  std::string var = std::string(dir) + "/../var/";
  snprintf(p->TELEMETRY_LOG_PATH, sizeof p->TELEMETRY_LOG_PATH, "%s", var.c_str());
  set_slot(p->TELEMETRY_LOG_MAX, "1000");
  set_slot(p->TELEMETRY_INTERVAL, "480");
  set_slot(p->FCDB_DELTA_UPDATE, "1");
  const kv_config_key_t keys[] = {
      {"TELEMETRY_HOST", p->TELEMETRY_HOST, sizeof p->TELEMETRY_HOST, 0},
      {"TELEMETRY_LOG_PATH", p->TELEMETRY_LOG_PATH, sizeof p->TELEMETRY_LOG_PATH, 0},
      {"TELEMETRY_LOG_MAX", p->TELEMETRY_LOG_MAX, sizeof p->TELEMETRY_LOG_MAX, 0},
      {"TELEMETRY_INTERVAL", p->TELEMETRY_INTERVAL, sizeof p->TELEMETRY_INTERVAL, 0},
      {"FCDB_DELTA_UPDATE", p->FCDB_DELTA_UPDATE, sizeof p->FCDB_DELTA_UPDATE, 0},
  };
  r = kv_config_read_stream(fp, keys, sizeof keys / sizeof keys[0], &options);
  fclose(fp);
  if (r != 0) return r;
  const std::vector<check_t_> checks = {
      {"Invalid value TELEMETRY_LOG_MAX = [%s] , 1000 < value", p->TELEMETRY_LOG_MAX,
       [](const char *v) {
         long n = kv_config_number(v);
         return n >= 1000 && n <= INT_MAX;
       },
       nullptr},
      {"Invalid value TELEMETRY_INTERVAL = [%s] , 1 <= value <= 1440", p->TELEMETRY_INTERVAL, RANGE(1, 1440), nullptr},
      {"Invalid value FCDB_DELTA_UPDATE = [%s] , value = 0 or 1", p->FCDB_DELTA_UPDATE, RANGE(0, 1), nullptr},
  };
  if (run_checks(checks, "check_library_property") != 0) return -1;
  WriteLog(3, "check_library_property", "TELEMETRY_HOST = [%s]", p->TELEMETRY_HOST);
  WriteLog(3, "check_library_property", "TELEMETRY_LOG_PATH = [%s]", p->TELEMETRY_LOG_PATH);
  WriteLog(3, "check_library_property", "TELEMETRY_LOG_MAX = [%s]", p->TELEMETRY_LOG_MAX);
  WriteLog(3, "check_library_property", "TELEMETRY_INTERVAL = [%s]", p->TELEMETRY_INTERVAL);
  WriteLog(3, "check_library_property", "FCDB_DELTA_UPDATE = [%s]", p->FCDB_DELTA_UPDATE);
  WriteLog(3, fn, "End reading property file.");
  return 0;
}

int read_trace_log_conf(handle_t_ *h) {
  static const char *fn = "read_trace_log_conf";
  set_slot(h->TRACE_LOG_PATH, "");
  set_slot(h->TRACE_LOG_MAX, "1000");
  set_slot(h->TRACE_LOG_LEVEL, "3");
  char path[KV_CONFIG_PATH_MAX];
  if (kv_config_conf_file_path(h->conf_path, "kvt1.conf", path, sizeof path) != 0) return KVT1_ERR_BUFFEROVERFLOW;
  kv_config_options_t options = options_for(fn, nullptr, 4);
  options.value_level = KV_CONFIG_NO_LOG;
  const kv_config_key_t keys[] = {
      {"TRACE_LOG_PATH", h->TRACE_LOG_PATH, sizeof h->TRACE_LOG_PATH, 0},
      {"TRACE_LOG_MAX", h->TRACE_LOG_MAX, sizeof h->TRACE_LOG_MAX, 0},
      {"TRACE_LOG_LEVEL", h->TRACE_LOG_LEVEL, sizeof h->TRACE_LOG_LEVEL, 0},
  };
  int r = kv_config_read(path, keys, sizeof keys / sizeof keys[0], &options);
  if (r != 0) return r;
  const std::vector<check_t_> checks = {
      {"Invalid value TRACE_LOG_PATH = [%s] ", h->TRACE_LOG_PATH, empty_or_dir, nullptr},
      {"Invalid value TRACE_LOG_MAX = [%s] ", h->TRACE_LOG_MAX, zero_or_at_least_1000, "1000"},
      {"Invalid value TRACE_LOG_LEVEL = [%s] ", h->TRACE_LOG_LEVEL, RANGE(-1, 5), "3"},
  };
  return run_checks(checks, "check_trace_log_conf");
}
