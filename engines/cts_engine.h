/* The URL database engine (fc_engine_*): the layer between the host's
 * request handlers and the matchers of the main URL, small URL and IP
 * databases. This header holds the engine's state, its configuration
 * record and reader, begin/end, the reload of images, the version
 * queries, the keyword-database steps, the category version set and the
 * category getters. The check front-ends live in cts_engine_check.h.
 *
 * The engine takes no lock of its own around images: the host decides
 * which thread calls what (begin, end, the detach-and-attach reload and
 * the swap stage run while no query runs). The one exception is the
 * current category version set, which a tool command may change while
 * queries read it: see fc_engine_catset_mutex(). */
#ifndef KVT1_ENGINES_CTS_ENGINE_H
#define KVT1_ENGINES_CTS_ENGINE_H

#include <stdint.h>

#include <shared_mutex>
#include <string>
#include <vector>

#include "common/handle.h"
#include "database/version_set.h"
#include "kvt1.h" /* KVT1_OPT_DBMNG_RELOAD_* */

namespace picojson {
class value;
}

class CCsMatch;
class CCsSetshm;
class CCsMatchIPDB;
class CCsSetshmIPDB;

/* The engine's kvt1.conf keys. Allocated with my_malloc, zero-filled,
 * owned by the handle (fc_conf) and freed with it. Every slot holds a
 * NUL-terminated value, so its longest value is one byte less than its
 * width. */
struct fc_engine_conf_t_ {
  uint32_t size;
  char FC_DL_HOST[512];
  char FC_DL_PATH[512];
  char FC_PROTOCOL[128];
  char FC_PLACE[128]; /* percent-encoded */
  char X_FC_UNSUPPORTED_URL_CHECK_ENABLE[64];
  char X_KEYWORDDB_ENABLE[64];
  char FC_RELOAD_METHOD[128];
  char X_SOURCE_IP_V4[512];
  char X_SOURCE_PORT_RANGE[64];
  char FC_DL_PATH_SMALLDB[512];
  char CAT_VERSIONSET[16];
  char FC_DL_PATH_IPDB[512];
  char X_IPDB_PRIVATE_IP_CHECK_ENABLE[64];
};

/* The engine's one set of objects per process, created by the init
 * operations and owned by the engine. The front-ends, downloads and image
 * updates reach the matchers and builders through it. */
struct fc_engine_state_t_ {
  CCsMatch *csmatch = nullptr;         /* main URL database (and keyword database) */
  CCsSetshm *cssetshm = nullptr;       /* main URL image builder */
  CCsMatch *csmatch_smalldb = nullptr; /* small URL database, marked small */
  CCsSetshm *cssetshm_smalldb = nullptr;
  CCsMatchIPDB *csmatch_ipdb = nullptr;
  CCsSetshmIPDB *cssetshm_ipdb = nullptr;
  bool enable_urldb = false;   /* URLDB_ENABLE is "1" */
  bool enable_ipdb = false;    /* IPDB_ENABLE is "1" */
  bool enable_smalldb = false; /* FC_DL_PATH_SMALLDB is set; never cleared */
};

fc_engine_state_t_ &fc_engine_state();

/* Guards the matchers' current category version set: taken exclusively
 * by fc_engine_reserve_cat_versionset, shared by everything that reads
 * the set while it may change (fc_engine_cat_versionset, the category
 * getters; the IP front-ends should take it too, since the IP matcher
 * refreshes its category-group rows when the set changes). */
std::shared_mutex &fc_engine_catset_mutex();

/* ---- Matcher attach and detach results ----
 * The results of url_dbattach and url_standby_dbattach that the engines
 * tell apart: the image could not be opened or could not be mapped (a
 * level-2 line and KVT1_ERR_SHMASSIGNFAIL); any other non-zero result is
 * an internal fault. A url_dbdetach result of 1 is a release failure. */
enum { FC_ATTACH_ERR_OPEN = 1, FC_ATTACH_ERR_MAP = 2 };
enum { FC_DETACH_ERR_RELEASE = 1 };

inline bool fc_engine_attach_unmapped(int r) { return r == FC_ATTACH_ERR_OPEN || r == FC_ATTACH_ERR_MAP; }
inline int fc_engine_attach_result_code(int r) {
  return fc_engine_attach_unmapped(r) ? KVT1_ERR_SHMASSIGNFAIL : KVT1_ERR_INTERNAL;
}
inline int fc_engine_detach_result_code(int r) {
  return r == FC_DETACH_ERR_RELEASE ? KVT1_ERR_SHMRELEASEFAIL : KVT1_ERR_INTERNAL;
}

/* ---- Life of the engine objects ---- */
int fc_engine_init(int unused);
int fc_engine_init_ipdb(int unused);
int fc_engine_uninit(int unused);
int fc_engine_uninit_ipdb(int unused);
int fc_engine_set_enabled_db(handle_t_ *handle, int unused);

/* Reads the engine keys of kvt1.conf into a new record stored in *out
 * (the handle's fc_conf slot). 0, KVT1_ERR_NOTENOUGHMEMORY,
 * KVT1_ERR_FILEOPENFAIL (*out set to null), KVT1_ERR_BUFFEROVERFLOW,
 * KVT1_ERR_INVALIDVALUE; on a failure no record is handed out. */
int fc_engine_read_conf_file(handle_t_ *handle, void **out);

int fc_engine_end(handle_t_ *handle, int unused);
int fc_engine_end_ipdb(handle_t_ *handle, int unused);
int fc_engine_cancel_download();

/* ---- Images (cts_engine_reload.cpp) ----
 * meta is the parsed meta.json object (see meta_json.h); looking a
 * member up adds it as null when absent. KVT1_ERR_INTERNAL without a
 * configuration record; KVT1_ERR_SHMASSIGNFAIL when the main image cannot
 * be attached (1 or 2 from the matcher); KVT1_ERR_INVALIDPARAMETER when
 * meta is not an object or names an image by anything but a plain file
 * name. A reload that fails leaves the images that were current attached
 * and the ready flag as it was. */
int fc_engine_begin(handle_t_ *handle, picojson::value *meta);
int fc_engine_begin_ipdb(handle_t_ *handle, picojson::value *meta);
int fc_engine_reload(handle_t_ *handle, int option, picojson::value *meta);
int fc_engine_reload_ipdb(handle_t_ *handle, int option, picojson::value *meta);

/* ---- Versions ----
 * buf may be null: *len then receives the text's length + 1. Otherwise a
 * text whose length is not below *len gives KVT1_ERR_BUFFEROVERFLOW and
 * writes nothing; else the text and its NUL are copied and *len receives
 * length + 1. KVT1_ERR_DBNOTREADY while the database is not attached. */
int fc_engine_dbversion(handle_t_ *handle, char *buf, int *len);
int fc_engine_smalldbversion(handle_t_ *handle, char *buf, int *len);
int fc_engine_ipdbversion(handle_t_ *handle, char *buf, int *len);
int fc_engine_dbversion(handle_t_ *handle, char *buf, int *len, CCsMatch *match);
int fc_engine_ipdbversion(handle_t_ *handle, char *buf, int *len, CCsMatchIPDB *match);
int fc_engine_keyword_dbversion(handle_t_ *handle, char *buf, int *len);

/* ---- Keyword database ---- */
int fc_engine_keyworddb_update(handle_t_ *handle, int option);
int fc_engine_keyworddb_reload(handle_t_ *handle, int unused);
int fc_engine_keyworddb_clear_temporary(handle_t_ *handle, int unused);
int fc_engine_keyworddb_close();

/* ---- Category version set ---- */
int fc_engine_cat_versionset_list(handle_t_ *handle, int unused, void **out, unsigned long *out_len);
/* set is "LATEST" or a 10-digit set number YYYYMMDDNN; anything else
 * (null included) changes nothing and gives KVT1_ERR_INVALIDPARAMETER. */
int fc_engine_reserve_cat_versionset(const char *set);
/* The current set; fc_engine_init and fc_engine_init_ipdb register it
 * as the download client's version set source. */
std::string fc_engine_cat_versionset();

/* ---- Category information: the main URL matcher when the URL databases
 * are enabled, else the IP matcher when the IP database is, else 0 with
 * the output untouched. ---- */
int fc_engine_get_categories(handle_t_ *handle, int unused, std::vector<int> &out);
int fc_engine_get_iab_categories(handle_t_ *handle, int unused, int tier, std::vector<int> &out);
int fc_engine_get_reputations(handle_t_ *handle, int unused, std::vector<int> &out);
int fc_engine_get_age_ratings(handle_t_ *handle, int unused, std::vector<int> &out);
int fc_engine_get_category(handle_t_ *handle, int unused, int category, CategoryInfo &out);
int fc_engine_get_iab_category(handle_t_ *handle, int unused, int category, int tier, CategoryInfo &out);
int fc_engine_get_reputation(handle_t_ *handle, int unused, int reputation, CategoryInfo &out);
int fc_engine_get_age_rating(handle_t_ *handle, int unused, int age_rating, CategoryInfo &out);
int fc_engine_get_category_map(handle_t_ *handle, int unused, int category, MapInfo &out);
int fc_engine_get_iab_category_map(handle_t_ *handle, int unused, int category, int unused2, MapInfo &out);
int fc_engine_get_reputation_map(handle_t_ *handle, int unused, int reputation, MapInfo &out);
int fc_engine_get_age_rating_map(handle_t_ *handle, int unused, int age_rating, MapInfo &out);
int fc_engine_get_category_priority(handle_t_ *handle, int unused, int category, PriorityInfo &out);
int fc_engine_get_category_group_map(handle_t_ *handle, int unused, const char *group_version, int category,
                                     MapInfo &out);
int fc_engine_get_category_group_count(handle_t_ *handle, int unused, const char *group_version, int &count);
int fc_engine_get_category_group(handle_t_ *handle, int unused, std::vector<int> &out);
int fc_engine_get_category_group(handle_t_ *handle, int unused, int group, CategoryInfo &out);
int fc_engine_get_category_group_version(handle_t_ *handle, int unused, long &version);

#endif
