/* The user database engine (sc_engine_*): serves the database that the
 * operator builds locally. It owns the user database's matcher, image
 * builder and database builder; reads its kvt1.conf keys; attaches the
 * image that meta.json names ("scdb") at start and on reload; builds new
 * images from scdb.now; answers check-2, check-3 and URL categorise
 * queries ahead of the downloaded URL databases; makes an empty user
 * database when none exists; and deletes its images. The editing
 * operations (sc_engine_make_*) replace scdb.now.
 *
 * Files in DB_PATH: scdb.now (current file), scdb.new (written by a
 * commit, then renamed onto scdb.now), scdb.info (version + newline),
 * scdb.now.<version>.<NNN>.map (images; ".temp" while built).
 *
 * Like the URL database engine it takes no lock: begin, reload and end
 * run while no query runs; queries only read the attached image; the
 * editing operations run for one management session at a time. */
#ifndef KVT1_ENGINES_SC_ENGINE_H
#define KVT1_ENGINES_SC_ENGINE_H

#include <stdint.h>

#include <vector>

#include "common/handle.h"
#include "database/version_set.h"

namespace picojson {
class value;
}

class CCsMatch;
class CCsSetshm;
class CCsMakedb;
class CUrlComponents;
struct check2_result;
struct check3_result;
struct check_categorize_url_result;

/* The engine's kvt1.conf keys. Allocated with my_malloc, zero-filled,
 * owned by the handle (sc_conf) and freed with it. */
struct sc_engine_conf_t_ {
  uint32_t size; /* 324 */
  char SC_MMAP_ENABLED[64];
  char X_SC_UNSUPPORTED_URL_CHECK_ENABLE[64];
  char reserved[192]; /* keeps the record at its stored size of 324 bytes */
};
static_assert(sizeof(sc_engine_conf_t_) == 324, "sc_engine_conf_t_ is 324 bytes");

/* The engine's objects, one set per process. */
struct sc_engine_state_t_ {
  CCsMatch *csmatch = nullptr;   /* user database image, marked SetUserDB(true) */
  CCsSetshm *cssetshm = nullptr; /* image builder */
  CCsMakedb *csmakedb = nullptr; /* database builder */
  bool enable_urldb = false;     /* URLDB_ENABLE is "1": the image update builds */
};

sc_engine_state_t_ &sc_engine_state();

/* Image file names of the user database. */
#define SC_ENGINE_DB_FILE "scdb.now"
#define SC_ENGINE_NEW_FILE "scdb.new"
#define SC_ENGINE_INFO_FILE "scdb.info"
#define SC_ENGINE_IMAGE_PREFIX "scdb.now."
#define SC_ENGINE_META_MEMBER "scdb"
/* The category version set the user database is always answered with. */
#define SC_ENGINE_CAT_VERSIONSET "2021090101"
/* The local version that lets an update take the newest image of any
 * version. */
#define SC_ENGINE_ANY_VERSION "2001010101"
/* Option bit of sc_engine_update that asks for a new image. */
#define SC_ENGINE_OPT_NEW_IMAGE 0x2

/* ---- Life of the engine objects ---- */
int sc_engine_init(int unused);
int sc_engine_uninit(int unused);
int sc_engine_set_enabled_db(handle_t_ *handle, int unused);
/* Reads SC_MMAP_ENABLED and X_SC_UNSUPPORTED_URL_CHECK_ENABLE into a new
 * record in *out. 0, KVT1_ERR_FILEOPENFAIL (*out null),
 * KVT1_ERR_NOTENOUGHMEMORY, KVT1_ERR_BUFFEROVERFLOW. */
int sc_engine_read_conf_file(handle_t_ *handle, void **out);

/* ---- Image life ----
 * KVT1_ERR_INTERNAL at once without a configuration record. */
int sc_engine_begin(handle_t_ *handle, picojson::value *meta);
int sc_engine_reload(handle_t_ *handle, int unused, picojson::value *meta);
int sc_engine_end(handle_t_ *handle, int unused);
/* Option 0 or SC_ENGINE_OPT_NEW_IMAGE: a new image; otherwise an image of the current
 * version is reused. Sets meta["scdb"] to a newly built image. */
int sc_engine_update(handle_t_ *handle, int option, picojson::value *meta);
int sc_engine_clear(handle_t_ *handle, int unused, picojson::value *unused_meta);

/* ---- Downloads (the user database is never downloaded) ---- */
/* Makes a user database of the placeholders when scdb.now is missing; 0. */
int sc_engine_download(handle_t_ *handle, int unused, int (*callback)(unsigned long, unsigned long));
int sc_engine_download_complete(handle_t_ *handle, int unused);
int sc_engine_cancel_download();

/* ---- Queries ---- */
/* Version convention of fc_engine_dbversion; KVT1_ERR_DBNOTREADY while no
 * image is attached. */
int sc_engine_dbversion(handle_t_ *handle, char *buf, int *len);
int sc_engine_check_url2(handle_t_ *handle, const char *matching_url, int option, check2_result *result,
                         CUrlComponents &url);
int sc_engine_check_url3(handle_t_ *handle, const char *matching_url, int option, check3_result *result,
                         CUrlComponents &url);
int sc_engine_check_categorize_url(handle_t_ *handle, CUrlComponents &url, int option, int unused,
                                   check_categorize_url_result *result);
int sc_engine_get_categories(handle_t_ *handle, int unused, std::vector<int> &out);
int sc_engine_get_category(handle_t_ *handle, int unused, int category, CategoryInfo &out);

/* ---- Editing (sc_engine_make.cpp) ---- */
int sc_engine_make_clear(handle_t_ *handle, int unused);
/* category_id 1..32767, group_id 0..32767 (checked, not stored).
 * 0; KVT1_ERR_USRDB_INVALIDCATEGORY, KVT1_ERR_USRDB_INVALIDGROUP,
 * KVT1_ERR_USRDB_INVALIDURL, KVT1_ERR_USRDB_MAXCOUNT (USRDB_MAX_COUNT
 * user entries are pending already; an entry already pending is still 0). */
int sc_engine_make_add(handle_t_ *handle, int unused, int category_id, int group_id, char *url);
/* category_id 65534 or 65535 (refusing entries). Results as make_add. */
int sc_engine_make_hash(handle_t_ *handle, int unused, int category_id, int domain_length, char *url);
/* Writes scdb.new and renames it onto scdb.now; a failure leaves scdb.now
 * as it was and keeps the pending entries. 0; 1 when the builder holds no
 * entry at all; KVT1_ERR_USRDB_OPENFAIL, KVT1_ERR_USRDB_WRITEFAIL,
 * KVT1_ERR_NOTENOUGHMEMORY, KVT1_ERR_INTERNAL. */
int sc_engine_make_commit(handle_t_ *handle, int unused);
int sc_engine_make_clear_usrcategory(handle_t_ *handle, int unused);
int sc_engine_make_add_usrcategory(handle_t_ *handle, int unused, const char *file_type, const char *category_id,
                                   const char *category_name, const char *description, const char *extra_info);
/* Rewrites scdb.now with its records less the category tables and version
 * set, plus the pending category rows. 0; KVT1_ERR_USRDB_OPENFAIL,
 * KVT1_ERR_USRDB_WRITEFAIL, KVT1_ERR_DBFILEINVALID (scdb.now is cut short
 * or malformed; nothing changes). */
int sc_engine_make_commit_usrcategory(handle_t_ *handle, int unused);

/* Writes scdb.info from scdb.now (module-internal, shared by both files). */
int sc_engine_make_info_file(handle_t_ *handle);

#endif
