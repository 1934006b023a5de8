// Opening of the engines' kvt1.conf (see engine_conf.h).
#include "engines/engine_conf.h"

#include <errno.h>

#include "common/log/trace_log.h"
#include "engines/engine_messages.h"

int engine_conf_open(const handle_t_ *handle, const char *function, kv_config_options_t *options, FILE **fp) {
  *options = kv_config_default_options(function);
  options->key_overflow_level = KV_CONFIG_NO_LOG;
  char path[KV_CONFIG_PATH_MAX];
  // A path that cannot be built is logged and returned just like a file that does not open, so
  // callers handle one error code. *options is already filled by then, but *fp is not touched.
  if (kv_config_conf_file_path(handle->conf_path, "kvt1.conf", path, sizeof path) != 0) {
    WriteLog(1, function, engine_msg::kFailOpenConf, handle->conf_path, ENAMETOOLONG, strerror(ENAMETOOLONG));
    return KVT1_ERR_FILEOPENFAIL;
  }
  return kv_config_open(path, options, fp);
}
