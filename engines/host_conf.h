/* The kvt1.conf keys the daemon and the embedded library read, as one
 * catalogue: each key's default, its check, the value a failed check puts
 * back and which readers take it. The hosts differ only in which keys they
 * read, where the values go and the function names of their log lines; the
 * order of the checks and of the value listing is the catalogue's. */
#ifndef KVT1_ENGINES_HOST_CONF_H
#define KVT1_ENGINES_HOST_CONF_H

#include <stddef.h>

#include <functional>
#include <vector>

#include "common/handle.h"
#include "common/kv_config.h"

/* The readers a key belongs to. */
enum host_conf_reader_e_ : unsigned {
  HOST_CONF_DAEMON = 0x1u,        /* the daemon's kvt1.conf read */
  HOST_CONF_DAEMON_HANDLE = 0x2u, /* copied into the daemon's handle after it */
  HOST_CONF_LIBRARY = 0x4u,       /* the embedded library's kvt1.conf read */
  HOST_CONF_TRACE = 0x8u,         /* the embedded library's trace-log read */
  HOST_CONF_CLOUD = 0x10u,        /* the cloud client's defaults */
};

/* The key table of a reader over the slots of a handle (or a record that
 * starts with one), with the catalogue's flags. Keys without a handle slot
 * are not in it: the host adds those itself. */
std::vector<kv_config_key_t> host_conf_handle_keys(handle_t_ *h, unsigned reader);

/* Copies the slots of one reader from one handle into another. */
void host_conf_copy(handle_t_ *dst, const handle_t_ *src, unsigned reader);

/* Puts each key's default (empty where it has none) into its slot. */
void host_conf_set_defaults(const kv_config_key_t *keys, size_t count);

/* Checks the values of the table in catalogue order. The first that fails
 * is logged at level 1 under function as "Invalid value <KEY> = [<value>] ",
 * its slot gets the key's put-back value where it has one, and -1 is
 * returned; 0 when all pass. */
int host_conf_check(const kv_config_key_t *keys, size_t count, const char *function);

/* The value as a number when it passes the key's check, else the number
 * of the key's put-back value. */
int host_conf_checked_number(const char *name, const char *value);

/* How one host reads kvt1.conf. */
struct host_conf_read_t_ {
  const char *function;       /* lines of the read itself */
  const char *check_function; /* failed checks and the value listing */
  int value_overflow_level;   /* level of "Invalid length %s = %d" */
  /* Whether X_LIBRARY_INVALID_TELEMETRY asks to switch telemetry off (the
   * telemetry library's test, which links above the engines). */
  int (*telemetry_switch_off)(const char *value);
};

/* The whole read of kvt1.conf (handle conf_path: the file or its
 * directory) into the table: defaults, the read, the checks, the listing
 * of the values (never the secrets), the telemetry switch-off and the end
 * line. 0; -1 when a value fails its check; KVT1_ERR_BUFFEROVERFLOW for an
 * over-long path, key or value; KVT1_ERR_FILEOPENFAIL. */
int host_conf_read(const char *conf_path, const kv_config_key_t *keys, size_t count, const host_conf_read_t_ &how);

/* properties.conf: checks the table's values in the table's order (the
 * first that fails is logged at level 1 under function as "Invalid value
 * <KEY> = [<value>] , <its range>", and -1 is returned), then lists every
 * value as "<KEY> = [<value>]" at level 3 under function and returns 0. */
int host_property_check(const kv_config_key_t *keys, size_t count, const char *function);

/* How one host reads properties.conf. */
struct host_property_read_t_ {
  const char *function;       /* lines of the read itself */
  const char *check_function; /* failed checks and the value listing */
  bool log_path;              /* "Config File Path = [%s]" at level 4 */
  /* Puts the defaults into the slots once the file is open; given the
   * configuration directory. */
  std::function<void(const char *conf_dir)> set_defaults;
};

/* The whole read of properties.conf beside kvt1.conf (its path kept in
 * handle->properties_path) into the table: the defaults, the read, the
 * checks and listing of host_property_check and the end line. 0; -1 when
 * a value fails its check; KVT1_ERR_BUFFEROVERFLOW for an over-long path,
 * key or value; KVT1_ERR_FILEOPENFAIL (the file is required). */
int host_property_read(handle_t_ *handle, const kv_config_key_t *keys, size_t count, const host_property_read_t_ &how);

#endif
