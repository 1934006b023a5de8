/* Extra data: the per-language classifier files of the content
 * categoriser, one archive per language from the database download server
 * (request 70), installed in DB_PATH/classifier/. Steps for the daemon:
 * configuration, download (worker thread) and completion (event-loop
 * thread, worker pool paused). */
#ifndef KVT1_ENGINES_EXTRA_DOWNLOAD_H
#define KVT1_ENGINES_EXTRA_DOWNLOAD_H

#include <stdint.h>

#include <string>
#include <vector>

#include "common/handle.h"

/* Option bit that forces the download when the versions are equal. */
#define EXTRA_DL_OPT_FORCE 0x100

/* Hung on the handle's extra_download_conf slot; MY_MALLOC, zero-filled. */
struct extra_download_conf_t_ {
  uint32_t size;
  char EXTRA_DL_PATH[512];
  char EXTRA_DL_KEY[128]; /* access credential: never logged */
  char EXTRA_DL_LANG[512];
};

int extra_download_init(int unused);
int extra_download_uninit(int unused);
/* 0, KVT1_ERR_NOTENOUGHMEMORY, KVT1_ERR_FILEOPENFAIL (*out null),
 * KVT1_ERR_BUFFEROVERFLOW, KVT1_ERR_INVALIDPARAMETER. */
int extra_download_read_conf_file(handle_t_ *handle, void **out);
/* 0 (at least one language fetched), KVT1_RET_DL_NONEEDED,
 * KVT1_RET_DL_CANCEL or the first failing language's error. */
int extra_download_download(handle_t_ *handle, int option, int (*callback)(unsigned long, unsigned long));
/* Installs what the download left. 0 or the first failing language's error. */
int extra_download_complete(handle_t_ *handle, int unused);
int extra_download_cancel_download();

/* The steps, usable on their own (tests). */
namespace extra_download {
/* EXTRA_DL_LANG cut at commas and trimmed; empty without a record. */
std::vector<std::string> lang_list(const handle_t_ *handle);
/* Letters, digits, '-' and '_' only (and not empty): a code that may
 * become part of a path. */
bool lang_is_valid(const std::string &lang);
std::string classifier_dir(const handle_t_ *handle); /* "<DB_PATH>/classifier" */
std::string version_file(const handle_t_ *handle, const std::string &lang);
std::string new_version_file(const handle_t_ *handle, const std::string &lang);
std::string archive_file(const handle_t_ *handle, const std::string &lang);
/* Whether name (as cleaned from the archive) is one of the language's files. */
bool is_language_file(const std::string &lang, const std::string &name);
}  // namespace extra_download

#endif
