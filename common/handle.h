/* The handle record shared by the daemon, the client library and the
 * embedded library, and the record of properties.conf values. The engines
 * read both; only their owners fill them. */
#ifndef KVT1_HANDLE_H
#define KVT1_HANDLE_H

#include <stdint.h>

struct fc_engine_conf_t_;
struct sc_engine_conf_t_;
struct extra_download_conf_t_;
struct keyword_download_conf_t_;

/* Text slots are NUL-terminated within their size; pointers own what
 * they point to and free_handle releases them. Zero-filled at creation. */
struct handle_t_ {
  uint32_t size;
  int32_t flags;
  int32_t fd;
  char conf_path[512];
  char DB_PATH[512];
  fc_engine_conf_t_ *fc_conf;
  sc_engine_conf_t_ *sc_conf;
  int32_t category_id_count;
  int32_t *category_ids;
  char SOCKET_NAME[512];
  char PROXY_HOST[512];
  char PROXY_PORT[64];
  char PROXY_USER[64];
  char PROXY_PASSWORD[64];
  char properties_path[512];
  int32_t reputation_id_count;
  int32_t *reputation_ids;
  char IGNORE_PROTOCOL_PORT_MATCHING[128];
  char LIBRARY_LOG_LEVEL[128];
  int32_t library_log_level;
  int32_t iab_category_id_count[5];
  int32_t *iab_category_ids[5];
  int32_t age_rating_id_count;
  int32_t *age_rating_ids;
  char X_KEYWORDDB_ENABLE[128];
  char TELEMETRY_ENABLE[128];
  char X_LIBRARY_INVALID_TELEMETRY[128];
  char THREAD_AVAILABLE[128];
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
  char SOCKET_PORT[128];
  extra_download_conf_t_ *extra_download_conf;
  keyword_download_conf_t_ *keyword_download_conf;
  char X_EXTRA_IDX_FILE_SIZE[128];
  char X_EXTRA_IDX_FILE_SIZE_SMALLDB[128];
  char TRACE_LOG_PATH[512];
  char TRACE_LOG_MAX[128];
  char TRACE_LOG_LEVEL[128];
  char CAT_VERSIONSET[128];
  char X_SOURCE_IP_V4[128];
  char X_SOURCE_PORT_RANGE[128];
  char URLDB_ENABLE[128];
  char IPDB_ENABLE[128];
  int32_t category_group_id_count;
  int32_t *category_group_ids;
  /* 1 while the image may be queried; set and cleared only by the
   * engines' begin, reload and end. */
  uint32_t urldb_ready;
  uint32_t ipdb_ready;
  uint32_t usrdb_ready;
};

/* properties.conf values, one text slot per key, read with base 10 where used. */
struct deamon_property_t_ {
  char WORKER_THREAD_COUNT[128];
  char UPDATE_STARTING[128];
  char REMOVE_STOPPING[128];
  char WORKER_THREAD_QUEUE_MAX[128];
  char CHECK_HANDLE_MAX[128];
  char DBMNG_HANDLE_MAX[128];
  char LISTEN_QUEUE_MAX[128];
  char EXCEPT_CATEGORY_ID[128];
  char UPDATE_AFTER_REMOVED[128];
  char FCDB_DELTA_UPDATE[128];
  char USRDB_MAX_COUNT[128];
  char TELEMETRY_HOST[512];
  char TELEMETRY_LOG_PATH[512];
  char TELEMETRY_LOG_MAX[128];
  char TELEMETRY_INTERVAL[128];
  char REMOVE_OLD_MMAP_FILES_AFTER_DB_RELOADING[128];
  char REMAINING_MMAP_FILE_COUNT[128];
};

/* One per process: filled by the daemon's (or the embedded library's)
 * properties reader; starts with the defaults. */
extern deamon_property_t_ g_deamon_property;

/* Sets every slot of the record to its default. The telemetry path default
 * depends on the configuration directory, so the caller passes it. */
void deamon_property_set_defaults(deamon_property_t_ *prop, const char *conf_dir);

/* A text slot is a switch that is on when it holds exactly "1". */
inline bool handle_switch_on(const char *slot) { return slot[0] == '1' && slot[1] == '\0'; }

/* Allocates a zero-filled handle with its size set; null when out of memory. */
handle_t_ *create_handle(void);
/* Frees the handle and every record it owns; null is ignored. */
void free_handle(handle_t_ *handle);

#endif
