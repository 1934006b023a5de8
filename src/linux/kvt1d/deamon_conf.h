/* The daemon's readers of kvt1.conf and properties.conf. */
#ifndef KVT1D_DEAMON_CONF_H
#define KVT1D_DEAMON_CONF_H

#include "common/handle.h"

/* Every kvt1.conf value the daemon reads, one text slot per key. */
struct deamon_conf_t_ {
  char SOCKET_PORT[128];
  char SOCKET_NAME[512];
  char DB_PATH[512];
  char SERVICE_LOG_PATH[512];
  char SERVICE_LOG_MAX[128];
  char TRACE_LOG_PATH[512];
  char TRACE_LOG_MAX[128];
  char TRACE_LOG_LEVEL[128];
  char PROXY_HOST[512];
  char PROXY_PORT[64];
  char PROXY_USER[64];
  char PROXY_PASSWORD[64];
  char TELEMETRY_ENABLE[128];
  char IGNORE_PROTOCOL_PORT_MATCHING[128];
  char X_KEYWORDDB_ENABLE[128];
  char HYBRID_ENABLE[128];
  char HYBRID_CLOUD_HOST[512];
  char HYBRID_CLOUD_PORT[64];
  char HYBRID_HV_ACCESS[128];
  char HYBRID_USER_AGENT[128];
  char HYBRID_CACHE_MODE[128];
  char HYBRID_CACHEDB_MAX[128];
  char HYBRID_SSL_ENABLE[128];
  char HYBRID_KEEP_ALIVE_ENABLE[128];
  char HYBRID_KEEP_ALIVE_CONNECTION_MAX[128];
  char HYBRID_KEEP_ALIVE_TIMEOUT[128];
  char HYBRID_SERVER_CONNECT_TIMEOUT[128];
  char HYBRID_SND_RCV_TIMEOUT[128];
  char X_LIBRARY_INVALID_TELEMETRY[128];
  char X_EXTRA_IDX_FILE_SIZE[128];
  char X_EXTRA_IDX_FILE_SIZE_SMALLDB[128];
  char CAT_VERSIONSET[128];
  char X_SOURCE_IP_V4[128];
  char X_SOURCE_PORT_RANGE[128];
  char URLDB_ENABLE[128];
  char IPDB_ENABLE[128];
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
