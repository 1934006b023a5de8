/* The embedded library's readers of kvt1.conf, properties.conf and the
 * trace-log keys. They write straight into a handle_t_ (and a
 * library_property_t_): the library keeps no global table of values. */
#ifndef KVT1_EMBEDDED_LIBRARY_CONF_H
#define KVT1_EMBEDDED_LIBRARY_CONF_H

#include "common/handle.h"

/* properties.conf as the library reads it: five text slots. */
struct library_property_t_ {
  char TELEMETRY_HOST[512];
  char TELEMETRY_LOG_PATH[512];
  char TELEMETRY_LOG_MAX[128];
  char TELEMETRY_INTERVAL[128];
  char FCDB_DELTA_UPDATE[128];
};

/* Each reader finds its file from handle->conf_path (the file itself or
 * its directory). 0; -1 when a value fails its check (logged);
 * KVT1_ERR_BUFFEROVERFLOW for an over-long key or value;
 * KVT1_ERR_FILEOPENFAIL when the file cannot be opened. On a failure the
 * slots keep what was read before it. */
int read_library_conf_file(handle_t_ *handle);
int read_library_property_file(handle_t_ *handle, library_property_t_ *property);
/* TRACE_LOG_PATH, TRACE_LOG_MAX and TRACE_LOG_LEVEL only; a value that
 * fails its check is put back to its default, so applying the slots
 * anyway gives a valid trace setting. */
int read_trace_log_conf(handle_t_ *handle);

#endif
