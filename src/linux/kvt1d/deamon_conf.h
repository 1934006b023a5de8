/* The daemon's readers of kvt1.conf and properties.conf. */
#ifndef KVT1D_DEAMON_CONF_H
#define KVT1D_DEAMON_CONF_H

#include "common/handle.h"

/* Every kvt1.conf value the daemon reads: the handle's slots (those
 * copied into the daemon's handle and the trace-log ones) and the service
 * log's, which only the daemon has. */
struct deamon_conf_t_ : handle_t_ {
  char SERVICE_LOG_PATH[512];
  char SERVICE_LOG_MAX[128];
};

extern deamon_conf_t_ g_deamon_conf;

/* Reads kvt1.conf (conf_path of the handle: the file or its directory)
 * into g_deamon_conf, checks every value and copies them into the handle.
 * 0; -1 when a value fails its check (logged with its key);
 * KVT1_ERR_BUFFEROVERFLOW for an over-long key or value;
 * KVT1_ERR_FILEOPENFAIL when the file cannot be opened. */
int read_deamon_conf_file(handle_t_ *handle);

/* Reads properties.conf beside kvt1.conf into g_deamon_property. The same
 * results as read_deamon_conf_file; the file is required. */
int read_deamon_property_file(handle_t_ *handle);

/* The trace-log settings to apply after a read, whatever its result: a
 * value that fails its own check gives the default ("1000", 3). */
int deamon_conf_trace_log_max(void);
int deamon_conf_trace_log_level(void);

#endif
