/* Download of a new keyword database from the database download server
 * (request 80) as a gzip-compressed tar archive, unpacked by the
 * completion into DB_PATH/keyworddb.new, which the keyword update then
 * takes over. */
#ifndef KVT1_ENGINES_KEYWORD_DOWNLOAD_H
#define KVT1_ENGINES_KEYWORD_DOWNLOAD_H

#include <stdint.h>

#include <string>

#include "common/handle.h"

#define KEYWORD_DL_OPT_FORCE 0x100

/* Hung on the handle's keyword_download_conf slot; MY_MALLOC, zero-filled. */
struct keyword_download_conf_t_ {
  uint32_t size;
  char KYWD_DL_PATH[512];
};

int keyword_download_init(int unused);
int keyword_download_uninit(int unused);
/* 0, KVT1_ERR_NOTENOUGHMEMORY, KVT1_ERR_FILEOPENFAIL (*out null),
 * KVT1_ERR_BUFFEROVERFLOW, KVT1_ERR_INVALIDPARAMETER. */
int keyword_download_read_conf_file(handle_t_ *handle, void **out);
/* 0 (a new archive was fetched), KVT1_RET_DL_NONEEDED, KVT1_RET_DL_CANCEL
 * or an error. */
int keyword_download_download(handle_t_ *handle, int option, int (*callback)(unsigned long, unsigned long));
/* Unpacks the archive into keyworddb.new. 0 or KVT1_ERR_DL_WRITEFAIL. */
int keyword_download_complete(handle_t_ *handle, int unused);
int keyword_download_cancel_download();

namespace keyword_download {
std::string version_file(const handle_t_ *handle);      /* keyworddb.info */
std::string new_version_file(const handle_t_ *handle);  /* keyworddb.info.new, until installed */
std::string archive_file(const handle_t_ *handle);      /* keyworddb.new.tgz */
std::string new_database_file(const handle_t_ *handle); /* keyworddb.new */
}  // namespace keyword_download

#endif
