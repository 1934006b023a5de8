#include "src/linux/kvt1d/deamon_conf.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/kv_config.h"
#include "common/log/trace_log.h"
#include "common/tools.h"
#include "database/version_set.h"
#include "kvt1.h"
#include "telemetry/telemetry_log.h"
#include "telemetry/telemetry_upload.h"

deamon_conf_t_ g_deamon_conf;

namespace {

// Defaults of build settings.
const char *const kDefaultCloudHost = "cloud.invalid";

template <size_t N>
void set_slot(char (&slot)[N], const char *value) {
  snprintf(slot, N, "%s", value);
}

// Configuration slots and handle slots have the same size, so a value
// that fitted its key fits the handle.
template <size_t N, size_t M>
void copy_slot(char (&dst)[N], const char (&src)[M]) {
  static_assert(N == M, "handle slot and configuration slot differ");
  memcpy(dst, src, N);
}

kv_config_options_t reader_options(const char *function, const char *kind) {
  kv_config_options_t o = kv_config_default_options(function);
  o.kind = kind;
  o.value_overflow_level = 1;
  return o;
}

// "0, or 1,000 and more": the log writers take the value as an int of
// kilobytes, so larger numbers are refused rather than wrapped.
bool zero_or_at_least_1000(const char *v) {
  long n = kv_config_number(v);
  return n == 0 || (n >= 1000 && n <= INT_MAX);
}

bool existing_dir(const char *v) { return v[0] != '\0' && tools_dir_exists(v) == 1; }
bool empty_or_dir(const char *v) { return v[0] == '\0' || tools_dir_exists(v) == 1; }

bool valid_versionset(const char *v) { return strcmp(v, "LATEST") == 0 || VersionSetUtil::validate_version(v) == 0; }

struct conf_check_t_ {
  const char *format;  // byte-exact failure message
  char *slot;
  bool (*ok)(const char *);
  const char *reset;  // value put back when the check fails, or null
};

#define RANGE(lo, hi) [](const char *v) { return kv_config_in_range(v, lo, hi) == 1; }

// Byte-exact texts: "Invalid value <KEY> = [%s] " in the order of the checks.
std::vector<conf_check_t_> conf_checks(deamon_conf_t_ &c) {
  return {
      {"Invalid value SOCKET_NAME = [%s] ", c.SOCKET_NAME, [](const char *v) { return v[0] != '\0'; }, nullptr},
      {"Invalid value DB_PATH = [%s] ", c.DB_PATH, existing_dir, nullptr},
      {"Invalid value SERVICE_LOG_PATH = [%s] ", c.SERVICE_LOG_PATH, empty_or_dir, nullptr},
      {"Invalid value SERVICE_LOG_MAX = [%s] ", c.SERVICE_LOG_MAX, zero_or_at_least_1000, nullptr},
      {"Invalid value TRACE_LOG_PATH = [%s] ", c.TRACE_LOG_PATH, empty_or_dir, nullptr},
      {"Invalid value TRACE_LOG_MAX = [%s] ", c.TRACE_LOG_MAX, zero_or_at_least_1000, "1000"},
      {"Invalid value TRACE_LOG_LEVEL = [%s] ", c.TRACE_LOG_LEVEL, RANGE(-1, 5), "3"},
      {"Invalid value PROXY_PORT = [%s] ", c.PROXY_PORT, RANGE(0, 65536), nullptr},
      {"Invalid value TELEMETRY_ENABLE = [%s] ", c.TELEMETRY_ENABLE, RANGE(0, 2), nullptr},
      {"Invalid value IGNORE_PROTOCOL_PORT_MATCHING = [%s] ", c.IGNORE_PROTOCOL_PORT_MATCHING, RANGE(0, 1), nullptr},
      {"Invalid value X_KEYWORDDB_ENABLE = [%s] ", c.X_KEYWORDDB_ENABLE, RANGE(0, 2), nullptr},
      {"Invalid value HYBRID_ENABLE = [%s] ", c.HYBRID_ENABLE, RANGE(0, 1), nullptr},
      {"Invalid value HYBRID_CLOUD_PORT = [%s] ", c.HYBRID_CLOUD_PORT, RANGE(0, 65536), nullptr},
      {"Invalid value HYBRID_CACHE_MODE = [%s] ", c.HYBRID_CACHE_MODE, RANGE(0, 3), nullptr},
      {"Invalid value HYBRID_CACHEDB_MAX = [%s] ", c.HYBRID_CACHEDB_MAX, RANGE(1024, 1048576000), nullptr},
      {"Invalid value HYBRID_SSL_ENABLE = [%s] ", c.HYBRID_SSL_ENABLE, RANGE(0, 1), nullptr},
      {"Invalid value HYBRID_KEEP_ALIVE_ENABLE = [%s] ", c.HYBRID_KEEP_ALIVE_ENABLE, RANGE(0, 1), nullptr},
      {"Invalid value HYBRID_KEEP_ALIVE_CONNECTION_MAX = [%s] ", c.HYBRID_KEEP_ALIVE_CONNECTION_MAX, RANGE(5, 300),
       nullptr},
      {"Invalid value HYBRID_KEEP_ALIVE_TIMEOUT = [%s] ", c.HYBRID_KEEP_ALIVE_TIMEOUT, RANGE(1000, 600000), nullptr},
      {"Invalid value HYBRID_SERVER_CONNECT_TIMEOUT = [%s] ", c.HYBRID_SERVER_CONNECT_TIMEOUT, RANGE(1000, 600000),
       nullptr},
      {"Invalid value HYBRID_SND_RCV_TIMEOUT = [%s] ", c.HYBRID_SND_RCV_TIMEOUT, RANGE(1000, 600000), nullptr},
      {"Invalid value CAT_VERSIONSET = [%s] ", c.CAT_VERSIONSET, valid_versionset, nullptr},
      {"Invalid value URLDB_ENABLE = [%s] ", c.URLDB_ENABLE, RANGE(0, 1), nullptr},
      {"Invalid value IPDB_ENABLE = [%s] ", c.IPDB_ENABLE, RANGE(0, 1), nullptr},
  };
}

void set_conf_defaults(deamon_conf_t_ &c) {
  memset(&c, 0, sizeof c);
  set_slot(c.TRACE_LOG_MAX, "1000");
  set_slot(c.TRACE_LOG_LEVEL, "3");
  set_slot(c.TELEMETRY_ENABLE, "1");
  set_slot(c.IGNORE_PROTOCOL_PORT_MATCHING, "0");
  set_slot(c.X_KEYWORDDB_ENABLE, "0");
  set_slot(c.HYBRID_ENABLE, "1");
  set_slot(c.HYBRID_CLOUD_HOST, kDefaultCloudHost);
  set_slot(c.HYBRID_CLOUD_PORT, "443");  // the access value travels in a header: TLS by default
  set_slot(c.HYBRID_CACHE_MODE, "0");
  set_slot(c.HYBRID_CACHEDB_MAX, "10485760");
  set_slot(c.HYBRID_SSL_ENABLE, "1");
  set_slot(c.HYBRID_KEEP_ALIVE_ENABLE, "0");
  set_slot(c.HYBRID_KEEP_ALIVE_CONNECTION_MAX, "30");
  set_slot(c.HYBRID_KEEP_ALIVE_TIMEOUT, "50000");
  set_slot(c.HYBRID_SERVER_CONNECT_TIMEOUT, "50000");
  set_slot(c.HYBRID_SND_RCV_TIMEOUT, "50000");
  set_slot(c.X_EXTRA_IDX_FILE_SIZE, "1073741824");
  set_slot(c.X_EXTRA_IDX_FILE_SIZE_SMALLDB, "536870912");
  set_slot(c.CAT_VERSIONSET, "2021090101");
  set_slot(c.URLDB_ENABLE, "1");
  set_slot(c.IPDB_ENABLE, "1");
}

#define CONF_KEY(name, flags) \
  { #name, c.name, sizeof(c.name), flags }

std::vector<kv_config_key_t> conf_keys(deamon_conf_t_ &c) {
  return {
      CONF_KEY(SOCKET_PORT, 0),
      CONF_KEY(SOCKET_NAME, 0),
      CONF_KEY(DB_PATH, 0),
      CONF_KEY(SERVICE_LOG_PATH, 0),
      CONF_KEY(SERVICE_LOG_MAX, 0),
      CONF_KEY(TRACE_LOG_PATH, 0),
      CONF_KEY(TRACE_LOG_MAX, 0),
      CONF_KEY(TRACE_LOG_LEVEL, 0),
      CONF_KEY(PROXY_HOST, 0),
      CONF_KEY(PROXY_PORT, 0),
      CONF_KEY(PROXY_USER, 0),
      CONF_KEY(PROXY_PASSWORD, KV_CONFIG_SECRET),
      CONF_KEY(TELEMETRY_ENABLE, 0),
      CONF_KEY(IGNORE_PROTOCOL_PORT_MATCHING, 0),
      CONF_KEY(X_KEYWORDDB_ENABLE, 0),
      CONF_KEY(HYBRID_ENABLE, 0),
      CONF_KEY(HYBRID_CLOUD_HOST, 0),
      CONF_KEY(HYBRID_CLOUD_PORT, 0),
      CONF_KEY(HYBRID_HV_ACCESS, KV_CONFIG_SECRET),
      CONF_KEY(HYBRID_USER_AGENT, 0),
      CONF_KEY(HYBRID_CACHE_MODE, 0),
      CONF_KEY(HYBRID_CACHEDB_MAX, 0),
      CONF_KEY(HYBRID_SSL_ENABLE, 0),
      CONF_KEY(HYBRID_KEEP_ALIVE_ENABLE, 0),
      CONF_KEY(HYBRID_KEEP_ALIVE_CONNECTION_MAX, 0),
      CONF_KEY(HYBRID_KEEP_ALIVE_TIMEOUT, 0),
      CONF_KEY(HYBRID_SERVER_CONNECT_TIMEOUT, 0),
      CONF_KEY(HYBRID_SND_RCV_TIMEOUT, 0),
      CONF_KEY(X_LIBRARY_INVALID_TELEMETRY, 0),
      CONF_KEY(X_EXTRA_IDX_FILE_SIZE, 0),
      CONF_KEY(X_EXTRA_IDX_FILE_SIZE_SMALLDB, 0),
      CONF_KEY(CAT_VERSIONSET, 0),
      CONF_KEY(X_SOURCE_IP_V4, 0),
      CONF_KEY(X_SOURCE_PORT_RANGE, 0),
      CONF_KEY(URLDB_ENABLE, 0),
      CONF_KEY(IPDB_ENABLE, 0),
  };
}

// Runs the checks in order; the first failure is logged and ends them.
int run_checks(const std::vector<conf_check_t_> &checks, const char *function) {
  for (const conf_check_t_ &k : checks) {
    if (k.ok(k.slot)) continue;
    WriteLog(1, function, k.format, k.slot);
    if (k.reset) strcpy(k.slot, k.reset);
    return -1;
  }
  return 0;
}

}  // namespace

int read_deamon_conf_file(handle_t_ *handle) {
  static const char *fn = "read_deamon_conf_file";
  char path[KV_CONFIG_PATH_MAX];
  if (kv_config_conf_file_path(handle->conf_path, "kvt1.conf", path, sizeof path) != 0) return KVT1_ERR_BUFFEROVERFLOW;
  WriteLog(4, fn, "Config File Path = [%s]", path);

  deamon_conf_t_ &c = g_deamon_conf;
  set_conf_defaults(c);
  std::vector<kv_config_key_t> keys = conf_keys(c);
  kv_config_options_t options = reader_options(fn, "config");
  int r = kv_config_read(path, keys.data(), keys.size(), &options);
  if (r != 0) return r;

  if (run_checks(conf_checks(c), "check_deamon_conf") != 0) return -1;

  // The password and the access value are never listed.
  static const char *const listed[] = {"SOCKET_NAME",
                                       "DB_PATH",
                                       "SERVICE_LOG_PATH",
                                       "SERVICE_LOG_MAX",
                                       "TRACE_LOG_PATH",
                                       "TRACE_LOG_MAX",
                                       "TRACE_LOG_LEVEL",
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
      WriteLog(3, "check_deamon_conf", format, k.slot);
    }
  }

  if (telemetry_switch_off_requested(c.X_LIBRARY_INVALID_TELEMETRY)) {
    set_slot(c.TELEMETRY_ENABLE, "0");
    WriteLog(3, fn, "set telemetry enable = 0. because X_LIBRARY_INVALID_TELEMETRY is valid");
  }

#define TO_HANDLE(name) copy_slot(handle->name, c.name)
  TO_HANDLE(DB_PATH);
  TO_HANDLE(SOCKET_PORT);
  TO_HANDLE(SOCKET_NAME);
  TO_HANDLE(PROXY_HOST);
  TO_HANDLE(PROXY_PORT);
  TO_HANDLE(PROXY_USER);
  TO_HANDLE(PROXY_PASSWORD);
  TO_HANDLE(IGNORE_PROTOCOL_PORT_MATCHING);
  TO_HANDLE(X_KEYWORDDB_ENABLE);
  TO_HANDLE(HYBRID_ENABLE);
  TO_HANDLE(HYBRID_CLOUD_HOST);
  TO_HANDLE(HYBRID_CLOUD_PORT);
  TO_HANDLE(HYBRID_HV_ACCESS);
  TO_HANDLE(HYBRID_USER_AGENT);
  TO_HANDLE(HYBRID_CACHE_MODE);
  TO_HANDLE(HYBRID_CACHEDB_MAX);
  TO_HANDLE(HYBRID_SSL_ENABLE);
  TO_HANDLE(HYBRID_KEEP_ALIVE_ENABLE);
  TO_HANDLE(HYBRID_KEEP_ALIVE_CONNECTION_MAX);
  TO_HANDLE(HYBRID_KEEP_ALIVE_TIMEOUT);
  TO_HANDLE(HYBRID_SERVER_CONNECT_TIMEOUT);
  TO_HANDLE(HYBRID_SND_RCV_TIMEOUT);
  TO_HANDLE(X_LIBRARY_INVALID_TELEMETRY);
  TO_HANDLE(X_EXTRA_IDX_FILE_SIZE);
  TO_HANDLE(X_EXTRA_IDX_FILE_SIZE_SMALLDB);
  TO_HANDLE(CAT_VERSIONSET);
  TO_HANDLE(X_SOURCE_IP_V4);
  TO_HANDLE(X_SOURCE_PORT_RANGE);
  TO_HANDLE(URLDB_ENABLE);
  TO_HANDLE(IPDB_ENABLE);
#undef TO_HANDLE
  WriteLog(3, fn, "End reading config file.");
  return 0;
}

int deamon_conf_trace_log_max(void) {
  return zero_or_at_least_1000(g_deamon_conf.TRACE_LOG_MAX)
             ? static_cast<int>(kv_config_number(g_deamon_conf.TRACE_LOG_MAX))
             : 1000;
}

int deamon_conf_trace_log_level(void) {
  return kv_config_in_range(g_deamon_conf.TRACE_LOG_LEVEL, -1, 5)
             ? static_cast<int>(kv_config_number(g_deamon_conf.TRACE_LOG_LEVEL))
             : 3;
}

/* ---- properties.conf ---- */

namespace {

bool telemetry_log_max_ok(const char *v) {
  long n = kv_config_number(v);
  return n >= 1000 && n <= INT_MAX;
}

struct property_row_t_ {
  const char *name;
  char *slot;
  size_t slot_size;
  const char *format;  // byte-exact failure message, or null (not checked)
  bool (*ok)(const char *);
};

// Table order is the check order and the order of the listing.
std::vector<property_row_t_> property_rows(deamon_property_t_ &p) {
#define PROP(name, format, ok) \
  { #name, p.name, sizeof(p.name), format, ok }
  return {
      PROP(WORKER_THREAD_COUNT, "Invalid value WORKER_THREAD_COUNT = [%s] , 0 < value <= 1000", RANGE(1, 1000)),
      PROP(UPDATE_STARTING, "Invalid value UPDATE_STARTING = [%s] , value = 0 or 1", RANGE(0, 1)),
      PROP(REMOVE_STOPPING, "Invalid value REMOVE_STOPPING = [%s] , value = 0 or 1", RANGE(0, 1)),
      PROP(WORKER_THREAD_QUEUE_MAX, "Invalid value WORKER_THREAD_QUEUE_MAX = [%s] , 0 < value <= 1000000",
           RANGE(1, 1000000)),
      PROP(CHECK_HANDLE_MAX, "Invalid value CHECK_HANDLE_MAX = [%s] , 0 < value <= 10000", RANGE(1, 10000)),
      PROP(DBMNG_HANDLE_MAX, "Invalid value DBMNG_HANDLE_MAX = [%s] , 0 < value <= 10000", RANGE(1, 10000)),
      PROP(LISTEN_QUEUE_MAX, "Invalid value LISTEN_QUEUE_MAX = [%s] , 0 < value <= 1000", RANGE(1, 1000)),
      PROP(EXCEPT_CATEGORY_ID, "Invalid value EXCEPT_CATEGORY_ID = [%s] , 0 <= value <= 99999", RANGE(0, 99999)),
      PROP(UPDATE_AFTER_REMOVED, "Invalid value UPDATE_AFTER_REMOVED = [%s] , value = 0 or 1", RANGE(0, 1)),
      PROP(FCDB_DELTA_UPDATE, "Invalid value FCDB_DELTA_UPDATE = [%s] , value = 0 or 1", RANGE(0, 1)),
      PROP(USRDB_MAX_COUNT, "Invalid value USRDB_MAX_COUNT = [%s] , 0 < value < 1000000", RANGE(1, 1000000)),
      PROP(TELEMETRY_HOST, nullptr, nullptr),
      PROP(TELEMETRY_LOG_PATH, nullptr, nullptr),
      PROP(TELEMETRY_LOG_MAX, "Invalid value TELEMETRY_LOG_MAX = [%s] , 1000 < value", telemetry_log_max_ok),
      PROP(TELEMETRY_INTERVAL, "Invalid value TELEMETRY_INTERVAL = [%s] , 1 <= value <= 1440", RANGE(1, 1440)),
      PROP(REMOVE_OLD_MMAP_FILES_AFTER_DB_RELOADING,
           "Invalid value REMOVE_OLD_MMAP_FILES_AFTER_DB_RELOADING = [%s] , value = 0 or 1", RANGE(0, 1)),
      PROP(REMAINING_MMAP_FILE_COUNT, "Invalid value REMAINING_MMAP_FILE_COUNT = [%s] , 1 <= value <= 1000",
           RANGE(1, 1000)),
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
  std::vector<property_row_t_> rows = property_rows(p);
  std::vector<kv_config_key_t> keys;
  for (const property_row_t_ &row : rows) keys.push_back({row.name, row.slot, row.slot_size, 0});
  r = kv_config_read_stream(fp, keys.data(), keys.size(), &options);
  fclose(fp);
  if (r != 0) return r;

  for (const property_row_t_ &row : rows) {
    if (!row.ok || row.ok(row.slot)) continue;
    WriteLog(1, "check_deamon_property", row.format, row.slot);
    return -1;
  }
  for (const property_row_t_ &row : rows) {
    char format[160];
    snprintf(format, sizeof format, "%s = [%%s]", row.name);
    WriteLog(3, "check_deamon_property", format, row.slot);
  }
  WriteLog(3, fn, "End reading property file.");
  return 0;
}
