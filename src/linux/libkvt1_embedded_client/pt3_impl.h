/* The embedded library's own state and operations behind the exported
 * kvt1_* calls: the two handle slots, the library handles that hold the
 * configuration of each side, and the operations of the information,
 * check, categorise and maintenance modules. Internal: only kvt1.h is
 * installed. */
#ifndef KVT1_EMBEDDED_PT3_IMPL_H
#define KVT1_EMBEDDED_PT3_IMPL_H

namespace picojson {
class value;
}

#include "common/handle.h"
#include "kvt1.h"
#include "src/linux/libkvt1_embedded_client/library_conf.h"
#include "src/linux/libkvt1_embedded_client/mt_reload_manager.h"

/* Library handles: the check side's configuration (the cloud client and
 * telemetry read it) and the database-management side's. */
extern handle_t_ *g_library_handle;
extern library_property_t_ g_library_property;
extern handle_t_ *g_library_handle_for_dbmng;
extern library_property_t_ g_library_property_for_dbmng;

/* 1 while this thread runs a database-management download: the
 * download reads the database-management handle's proxy and source. */
extern thread_local int g_current_handle_dbmng;

/* Handle tests: 0 when the library handed the handle out and it has not
 * been ended, else -1. A check call also accepts the database-management
 * handle while no check handle is registered. */
int check_ctc_handle(void *handle);
int check_ctm_handle(void *handle);

/* Category mapping over the category version set in force. */
int get_category_id(handle_t_ *handle, int id);
int get_category_reputation(handle_t_ *handle, int id);
int get_category_age_rating(handle_t_ *handle, int id);

/* ---- the operations behind the exports ---- */
int kvt1_init_impl(const char *conf_path, const char *prefix);
int kvt1_fini_impl();
int check_begin_impl(const char *conf_path, int flags, void **handle_out);
int check_end_impl(void *handle, int flags);
int dbmng_begin_impl(const char *conf_path, int flags, void **handle_out);
int dbmng_end_impl(void *handle);

int check_reload_impl(void *handle, int option);
int dbmng_update_impl(void *handle, int option);
int dbmng_download_impl(void *handle, int option);

int check_dbversion_impl(void *handle, char *version, int *size);
int get_info_list_impl(void *handle, int kind, int *ids, int *count);
int get_info_detail_impl(void *handle, int kind, int id, category_info_s *info);
int check_list_cat_versionset(void *handle, int flags, list_result_s **list);
int check_free_list_cat_versionset(void *handle, list_result_s *list);
int reserve_cat_versionset(const char *versionset);
int check_url3_clear_cachedb_impl(void *handle, int flags, const char *domain);
int check_url3_stat_cachedb_impl(void *handle, int flags);

int check_url2_impl(void *handle, const char *url, int option, category_result2_s *result);
int check_url2_extra_impl(void *handle, const char *url, int option, category_result2_extra_s *result);
int check_url3_with_age_rating_impl(void *handle, const char *url, int option,
                                    category_result3_with_age_rating_s *result);
int check_url3_with_matching_info_impl(void *handle, const char *url, int option,
                                       category_result3_with_matching_info_s *result);
int check_iab3_impl(void *handle, const char *url, int option, iab_category_result3_s *result);

int categorize_impl(void *handle, const char *url, const char *version, int option1, int option2,
                    categorize_result_s *result);

/* Reads <db_path>/meta.json into *meta: 0, or KVT1_ERR_FILEOPENFAIL
 * (logged under fn) when it cannot be read or parsed. A missing file fails
 * too when missing_fails; otherwise it is logged at level 2 and *meta is
 * an empty object. */
int library_read_meta(const char *fn, const char *db_path, picojson::value *meta, bool missing_fails);

/* Registers the library's engine host (once per process). */
void library_register_engine_host();

#endif
