/*
 * Reads and checks the hosts' kvt1.conf and properties.conf from two static tables, one row per
 * key. A host passes an array of keys with text slots, some taken from a handle_t_ and some its
 * own; the tables find their rows by key name. For kvt1.conf the slots get their defaults, then
 * the file's values, then the checks, a trace listing and the telemetry switch. For
 * properties.conf the host sets the defaults through a callback, after the file has opened. Both
 * readers return at the first error, and values stay text in the slots throughout.
 */
#include "engines/host_conf.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/log/trace_log.h"
#include "common/tools.h"
#include "database/version_set.h"
#include "kvt1.h"

namespace {

// Short names keep the table rows readable. They are bits: a row marked D | H serves a reader when
// its readers mask and the reader's bit have one in common.
enum : unsigned {
  D = HOST_CONF_DAEMON,
  H = HOST_CONF_DAEMON_HANDLE,
  L = HOST_CONF_LIBRARY,
  T = HOST_CONF_TRACE,
  C = HOST_CONF_CLOUD,
};

// "0, or 1,000 and more": the log writers take the value as an int of
// kilobytes, so larger numbers are refused rather than wrapped.
bool zero_or_at_least_1000(const char *v) {
  // So "0" and "1000" pass, "999" does not, and neither does a number above INT_MAX where long is
  // wider than int.
  long n = kv_config_number(v);
  return n == 0 || (n >= 1000 && n <= INT_MAX);
}
bool not_empty(const char *v) { return v[0] != '\0'; }
// An empty path is refused here but accepted by empty_or_dir, for the logs that may stay without a
// path.
bool existing_dir(const char *v) { return v[0] != '\0' && tools_dir_exists(v) == 1; }
bool empty_or_dir(const char *v) { return v[0] == '\0' || tools_dir_exists(v) == 1; }
// The word LATEST, in exactly this spelling, passes without going through validate_version.
bool valid_versionset(const char *v) { return strcmp(v, "LATEST") == 0 || VersionSetUtil::validate_version(v) == 0; }

// The lambda captures nothing, which lets it convert to the plain function pointer of the ok
// field; lo and hi therefore have to be constants, not local variables.
#define RANGE(lo, hi) [](const char *v) { return kv_config_in_range(v, lo, hi) == 1; }

// One configuration key: where its text lives, which readers want it, and how it is defaulted and
// checked.
struct row_t_ {
  const char *name;
  ptrdiff_t offset;  // slot in handle_t_, or -1: the host's own
  size_t size;
  // Decides only which slots host_conf_handle_keys and host_conf_copy take; defaults and checks go
  // by the key's name.
  unsigned readers;
  const char *default_value;
  bool (*ok)(const char *);  // null: taken as it is
  const char *reset;         // put back when the check fails, or null
  // Handed on unchanged to the kv_config_key_t, as with KV_CONFIG_SECRET.
  unsigned flags;
};

// Takes key name, offset and size from one member name, so a key in the file must be spelled like
// its handle_t_ member. The member has to be a char array, because the slots are written as text.
#define SLOT(name) #name, static_cast < ptrdiff_t>(offsetof(handle_t_, name)), sizeof(handle_t_::name)
#define NO_SLOT(name) #name, -1, 0

// Row order is the order of the checks.
const row_t_ kRows[] = {
    {SLOT(SOCKET_PORT), D | H, "", nullptr, nullptr, 0},
    {SLOT(SOCKET_NAME), D | H, "", not_empty, nullptr, 0},
    {SLOT(DB_PATH), D | H | L, "", existing_dir, nullptr, 0},
    {NO_SLOT(SERVICE_LOG_PATH), D, "", empty_or_dir, nullptr, 0},
    // Unset, the service log (a line per check) is still bounded; 0 set
    // on purpose leaves its rotation to the operator.
    {NO_SLOT(SERVICE_LOG_MAX), D, "102400", zero_or_at_least_1000, nullptr, 0},
    {SLOT(TRACE_LOG_PATH), D | T, "", empty_or_dir, nullptr, 0},
    {SLOT(TRACE_LOG_MAX), D | T, "1000", zero_or_at_least_1000, "1000", 0},
    {SLOT(TRACE_LOG_LEVEL), D | T, "3", RANGE(-1, 5), "3", 0},
    {SLOT(PROXY_HOST), D | H | L | C, "", nullptr, nullptr, 0},
    {SLOT(PROXY_PORT), D | H | L | C, "", RANGE(0, 65536), nullptr, 0},
    {SLOT(PROXY_USER), D | H | L | C, "", nullptr, nullptr, 0},
    {SLOT(PROXY_PASSWORD), D | H | L | C, "", nullptr, nullptr, KV_CONFIG_SECRET},
    {SLOT(TELEMETRY_ENABLE), D | L, "1", RANGE(0, 2), nullptr, 0},
    {SLOT(IGNORE_PROTOCOL_PORT_MATCHING), D | H | L, "0", RANGE(0, 1), nullptr, 0},
    {SLOT(X_KEYWORDDB_ENABLE), D | H | L, "0", RANGE(0, 2), nullptr, 0},
    {SLOT(X_LIBRARY_INVALID_TELEMETRY), D | H | L, "", nullptr, nullptr, 0},
    {SLOT(THREAD_AVAILABLE), L, "1", nullptr, nullptr, 0},
    {SLOT(HYBRID_ENABLE), D | H | L, "1", RANGE(0, 1), nullptr, 0},
    // The service host is a deployment setting; this one never resolves.
    {SLOT(HYBRID_CLOUD_HOST), D | H | L | C, "cloud.invalid", nullptr, nullptr, 0},
    // The access value travels in a request header: TLS by default.
    {SLOT(HYBRID_CLOUD_PORT), D | H | L | C, "443", RANGE(0, 65536), nullptr, 0},
    {SLOT(HYBRID_HV_ACCESS), D | H | L | C, "", nullptr, nullptr, KV_CONFIG_SECRET},
    {SLOT(HYBRID_USER_AGENT), D | H | L | C, "", nullptr, nullptr, 0},
    {SLOT(HYBRID_CACHE_MODE), D | H | L | C, "0", RANGE(0, 3), nullptr, 0},
    {SLOT(HYBRID_CACHEDB_MAX), D | H | L | C, "10485760", RANGE(1024, 1048576000), nullptr, 0},
    {SLOT(HYBRID_SSL_ENABLE), D | H | L | C, "1", RANGE(0, 1), nullptr, 0},
    {SLOT(HYBRID_KEEP_ALIVE_ENABLE), D | H | L | C, "0", RANGE(0, 1), nullptr, 0},
    {SLOT(HYBRID_KEEP_ALIVE_CONNECTION_MAX), D | H | L | C, "30", RANGE(5, 300), nullptr, 0},
    {SLOT(HYBRID_KEEP_ALIVE_TIMEOUT), D | H | L | C, "50000", RANGE(1000, 600000), nullptr, 0},
    {SLOT(HYBRID_SERVER_CONNECT_TIMEOUT), D | H | L | C, "50000", RANGE(1000, 600000), nullptr, 0},
    {SLOT(HYBRID_SND_RCV_TIMEOUT), D | H | L | C, "50000", RANGE(1000, 600000), nullptr, 0},
    {SLOT(X_EXTRA_IDX_FILE_SIZE), D | H, "1073741824", nullptr, nullptr, 0},
    {SLOT(X_EXTRA_IDX_FILE_SIZE_SMALLDB), D | H, "536870912", nullptr, nullptr, 0},
    {SLOT(CAT_VERSIONSET), D | H | L, "2021090101", valid_versionset, nullptr, 0},
    {SLOT(X_SOURCE_IP_V4), D | H | L | C, "", nullptr, nullptr, 0},
    {SLOT(X_SOURCE_PORT_RANGE), D | H | L | C, "", nullptr, nullptr, 0},
    {SLOT(URLDB_ENABLE), D | H | L, "1", RANGE(0, 1), nullptr, 0},
    {SLOT(IPDB_ENABLE), D | H | L, "1", RANGE(0, 1), nullptr, 0},
};

// The order of the value listing; the password and the access value are
// never listed.
const char *const kListed[] = {"SOCKET_NAME",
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

// Null for a name without a row; callers then fall back to an empty default or skip the check.
const row_t_ *find_row(const char *name) {
  for (const row_t_ &r : kRows)
    if (strcmp(r.name, name) == 0) return &r;
  return nullptr;
}

// Null means that the caller did not ask for this key, which the functions below treat as nothing
// to do, not as an error.
const kv_config_key_t *find_key(const kv_config_key_t *keys, size_t count, const char *name) {
  for (size_t i = 0; i < count; ++i)
    if (strcmp(keys[i].name, name) == 0) return &keys[i];
  return nullptr;
}

// Cuts a value that is too long for the slot and still ends it with a null byte. Passing the value
// through "%s" keeps a percent sign in it literal.
void set_text(const kv_config_key_t &k, const char *value) { snprintf(k.slot, k.slot_size, "%s", value); }

}  // namespace

// The keys point into *h, so the handle must outlive the vector. Rows without a slot are left out;
// a host that wants SERVICE_LOG_PATH adds a key with its own buffer.
std::vector<kv_config_key_t> host_conf_handle_keys(handle_t_ *h, unsigned reader) {
  std::vector<kv_config_key_t> keys;
  for (const row_t_ &r : kRows) {
    if (r.offset < 0 || (r.readers & reader) == 0) continue;
    keys.push_back({r.name, reinterpret_cast<char *>(h) + r.offset, r.size, r.flags});
  }
  return keys;
}

// Copies whole slots by the same row filter as host_conf_handle_keys, secrets included, and leaves
// the rest of dst alone. The two handles must be distinct, since memcpy allows no overlap.
void host_conf_copy(handle_t_ *dst, const handle_t_ *src, unsigned reader) {
  for (const row_t_ &r : kRows) {
    if (r.offset < 0 || (r.readers & reader) == 0) continue;
    memcpy(reinterpret_cast<char *>(dst) + r.offset, reinterpret_cast<const char *>(src) + r.offset, r.size);
  }
}

// Overwrites each slot, so it has to run before the file is read. A key without a row becomes
// empty.
void host_conf_set_defaults(const kv_config_key_t *keys, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const row_t_ *r = find_row(keys[i].name);
    set_text(keys[i], r ? r->default_value : "");
  }
}

// Follows the table's order, not that of keys, and stops at the first bad value. A reset repairs
// the slot but the result is still -1: TRACE_LOG_LEVEL "9" becomes "3" and later rows go
// unchecked.
int host_conf_check(const kv_config_key_t *keys, size_t count, const char *function) {
  for (const row_t_ &r : kRows) {
    if (!r.ok) continue;
    const kv_config_key_t *k = find_key(keys, count, r.name);
    if (!k || r.ok(k->slot)) continue;
    char format[160];
    // Builds the format in two steps: %%s survives as %s, giving "Invalid value DB_PATH = [%s] ".
    // The refused value is logged in full, so a row flagged KV_CONFIG_SECRET must have no check.
    snprintf(format, sizeof format, "Invalid value %s = [%%s] ", r.name);
    WriteLog(1, function, format, k->slot);
    if (r.reset) set_text(*k, r.reset);
    return -1;
  }
  return 0;
}

// Checks a single value without logging or changing a slot. TRACE_LOG_MAX "500" fails its check,
// is replaced by the reset "1000" and yields 1000; a name without a row is converted unchecked.
int host_conf_checked_number(const char *name, const char *value) {
  const row_t_ *r = find_row(name);
  if (r && r->ok && !r->ok(value)) value = r->reset ? r->reset : "";
  return static_cast<int>(kv_config_number(value));
}

// A path that does not fit is refused before any slot is written. After a later error the slots
// hold defaults, possibly mixed with values from the file, so the caller must not use them.
int host_conf_read(const char *conf_path, const kv_config_key_t *keys, size_t count, const host_conf_read_t_ &how) {
  char path[KV_CONFIG_PATH_MAX];
  if (kv_config_conf_file_path(conf_path, "kvt1.conf", path, sizeof path) != 0) return KVT1_ERR_BUFFEROVERFLOW;
  WriteLog(4, how.function, "Config File Path = [%s]", path);
  host_conf_set_defaults(keys, count);
  kv_config_options_t options = kv_config_default_options(how.function);
  options.kind = "config";
  options.value_overflow_level = how.value_overflow_level;
  int r = kv_config_read(path, keys, count, &options);
  if (r != 0) return r;
  if (host_conf_check(keys, count, how.check_function) != 0) return -1;

  // Goes by kListed, so the trace order does not depend on the order of keys. A new secret must
  // stay out of that list, because values are printed as they are.
  for (const char *name : kListed) {
    const kv_config_key_t *k = find_key(keys, count, name);
    if (!k) continue;
    char format[160];
    snprintf(format, sizeof format, "%s = [%%s]", name);
    WriteLog(3, how.check_function, format, k->slot);
  }

  // Comes after the listing, which therefore still shows TELEMETRY_ENABLE as read; the line logged
  // below tells of the change. The host's callback judges the text, and both keys must have been
  // asked for.
  const kv_config_key_t *off = find_key(keys, count, "X_LIBRARY_INVALID_TELEMETRY");
  const kv_config_key_t *on = find_key(keys, count, "TELEMETRY_ENABLE");
  if (off && on && how.telemetry_switch_off(off->slot)) {
    set_text(*on, "0");
    WriteLog(3, how.function, "set telemetry enable = 0. because X_LIBRARY_INVALID_TELEMETRY is valid");
  }
  WriteLog(3, how.function, "End reading config file.");
  return 0;
}

namespace {

// Unlike zero_or_at_least_1000 this refuses 0.
bool at_least_1000(const char *v) {
  long n = kv_config_number(v);
  return n >= 1000 && n <= INT_MAX;
}

struct property_rule_t_ {
  const char *name;
  // Only printed; ok alone decides. It is pasted into a format string, so it must contain no
  // percent sign.
  const char *range;  // the failure line's tail
  bool (*ok)(const char *);
};

const property_rule_t_ kPropertyRules[] = {
    {"WORKER_THREAD_COUNT", ", 0 < value <= 1000", RANGE(1, 1000)},
    {"UPDATE_STARTING", ", value = 0 or 1", RANGE(0, 1)},
    {"REMOVE_STOPPING", ", value = 0 or 1", RANGE(0, 1)},
    {"WORKER_THREAD_QUEUE_MAX", ", 0 < value <= 1000000", RANGE(1, 1000000)},
    {"CHECK_HANDLE_MAX", ", 0 < value <= 10000", RANGE(1, 10000)},
    {"DBMNG_HANDLE_MAX", ", 0 < value <= 10000", RANGE(1, 10000)},
    {"LISTEN_QUEUE_MAX", ", 0 < value <= 1000", RANGE(1, 1000)},
    {"EXCEPT_CATEGORY_ID", ", 0 <= value <= 99999", RANGE(0, 99999)},
    {"UPDATE_AFTER_REMOVED", ", value = 0 or 1", RANGE(0, 1)},
    {"FCDB_DELTA_UPDATE", ", value = 0 or 1", RANGE(0, 1)},
    {"USRDB_MAX_COUNT", ", 0 < value < 1000000", RANGE(1, 1000000)},
    {"TELEMETRY_LOG_MAX", ", 1000 < value", at_least_1000},
    {"TELEMETRY_INTERVAL", ", 1 <= value <= 1440", RANGE(1, 1440)},
    {"REMOVE_OLD_MMAP_FILES_AFTER_DB_RELOADING", ", value = 0 or 1", RANGE(0, 1)},
    {"REMAINING_MMAP_FILE_COUNT", ", 1 <= value <= 1000", RANGE(1, 1000)},
};

}  // namespace

// Here the order is that of keys, and a key without a rule passes. Values are traced only once all
// checks have passed, and then for each key, so none of them may hold a secret.
int host_property_check(const kv_config_key_t *keys, size_t count, const char *function) {
  for (size_t i = 0; i < count; ++i) {
    for (const property_rule_t_ &rule : kPropertyRules) {
      // Skips the rule unless it names this key and its check fails.
      if (strcmp(rule.name, keys[i].name) != 0 || rule.ok(keys[i].slot)) continue;
      char format[160];
      // UPDATE_STARTING set to 5 is logged as "Invalid value UPDATE_STARTING = [5] , value = 0 or
      // 1".
      snprintf(format, sizeof format, "Invalid value %s = [%%s] %s", rule.name, rule.range);
      WriteLog(1, function, format, keys[i].slot);
      return -1;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    char format[160];
    snprintf(format, sizeof format, "%s = [%%s]", keys[i].name);
    WriteLog(3, function, format, keys[i].slot);
  }
  return 0;
}

int host_property_read(handle_t_ *handle, const kv_config_key_t *keys, size_t count, const host_property_read_t_ &how) {
  char dir[KV_CONFIG_PATH_MAX];
  char path[KV_CONFIG_PATH_MAX];
  if (kv_config_conf_dir(handle->conf_path, dir, sizeof dir) != 0 ||
      kv_config_sibling_file_path(handle->conf_path, "properties.conf", path, sizeof path) != 0)
    return KVT1_ERR_BUFFEROVERFLOW;
  if (how.log_path) WriteLog(4, how.function, "Config File Path = [%s]", path);
  // The terminating null byte needs room too: a path as long as the field is refused rather than
  // cut. The path is stored before the file is opened, so the handle keeps it even when opening
  // fails.
  if (strlen(path) >= sizeof handle->properties_path) return KVT1_ERR_BUFFEROVERFLOW;
  memcpy(handle->properties_path, path, strlen(path) + 1);

  kv_config_options_t options = kv_config_default_options(how.function);
  options.kind = "property";
  options.value_overflow_level = 1;
  FILE *fp = nullptr;
  int r = kv_config_open(path, &options, &fp);
  if (r != 0) return r;
  // Waits until the file is open, so a failed open leaves the slots with their previous values. It
  // must precede the read, or the defaults would replace what the file says.
  how.set_defaults(dir);
  r = kv_config_read_stream(fp, keys, count, &options);
  // Closed before the result is looked at, so success and failure both release the stream.
  fclose(fp);
  if (r != 0) return r;
  if (host_property_check(keys, count, how.check_function) != 0) return -1;
  WriteLog(3, how.function, "End reading property file.");
  return 0;
}
