/* The part the engines' kvt1.conf readers share: the file named by the
 * handle's configuration path, the engines' logging options, a new zeroed
 * record with its size set, and the key table read into it. Defaults set
 * before the read, checks and traces after it stay with each engine. */
#ifndef KVT1_ENGINES_ENGINE_CONF_H
#define KVT1_ENGINES_ENGINE_CONF_H

#include <stdio.h>
#include <string.h>

#include <vector>

#include "common/handle.h"
#include "common/kv_config.h"
#include "common/tools.h"
#include "kvt1.h"

/* Opens kvt1.conf of handle->conf_path with the engines' options
 * (kv_config_default_options(function), an over-long line not logged).
 * 0 with *fp open and *options set, else KVT1_ERR_FILEOPENFAIL (logged). */
int engine_conf_open(const handle_t_ *handle, const char *function, kv_config_options_t *options, FILE **fp);

/* Reads kvt1.conf into a new Conf: zeroed, its size field set, then
 * keys_for(conf) (which may set defaults first) names the slots to fill.
 * 0 with *conf the new record (the caller's, MY_FREE); otherwise *conf is
 * null and the result is that of engine_conf_open (*out then set to null),
 * KVT1_ERR_NOTENOUGHMEMORY or that of kv_config_read_stream (the record is
 * wiped and freed: a secret may have been read into it). */
template <class Conf, class KeysFor>
int engine_conf_read(const handle_t_ *handle, const char *function, void **out, Conf **conf, KeysFor &&keys_for) {
  *conf = nullptr;
  kv_config_options_t options;
  FILE *fp = nullptr;
  int r = engine_conf_open(handle, function, &options, &fp);
  if (r != 0) {
    *out = nullptr;
    return r;
  }
  Conf *c = static_cast<Conf *>(MY_MALLOC(sizeof(Conf)));
  if (c == nullptr) {
    fclose(fp);
    return KVT1_ERR_NOTENOUGHMEMORY;
  }
  memset(c, 0, sizeof *c);
  c->size = sizeof *c;
  const std::vector<kv_config_key_t> keys = keys_for(c);
  r = kv_config_read_stream(fp, keys.data(), keys.size(), &options);
  fclose(fp);
  if (r != 0) {
    explicit_bzero(c, sizeof *c);
    MY_FREE(c);
    return r;
  }
  *conf = c;
  return 0;
}

#endif
