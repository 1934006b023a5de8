/* The exported calls of the embedded library: each forwards to its
 * operation. Only the names in libkvt1_embedded_client.map leave the
 * shared object. */
#include "common/log/trace_log.h"
#include "kvt1.h"
#include "src/linux/libkvt1_embedded_client/pt3_impl.h"

extern "C" {

// Only the first call does the work: later ones return 0 without reading arg1 or arg2 again. Calls
// are not counted, so one kvt1_fini ends the trace log however many inits came before it.
int kvt1_init(const char *arg1, const char *arg2) { return kvt1_init_impl(arg1, arg2); }
int kvt1_fini(void) { return kvt1_fini_impl(); }
// Begins are counted. With one already open, a second returns the same handle, ignores its own
// conf_path and flags, and raises the count to 2, so two kvt1_check_end calls are then needed. A
// null handle pointer yields KVT1_ERR_INVALIDPARAMETER.
int kvt1_check_begin(const char *conf_path, int flags, HCTE *handle) {
  return check_begin_impl(conf_path, flags, handle);
}
// A handle that does not match the registered one gets KVT1_ERR_BADHANDLE and leaves the count
// alone. The last end closes the reload gate and waits for its readers to leave, so a thread that
// still holds a reader reference must not call this: it would wait for itself.
int kvt1_check_end(HCTE handle, int flags) { return check_end_impl(handle, flags); }
// This side has its own slot and count, so its begins and ends pair separately from the check
// side's. The engines underneath are shared, and stay up until both sides have ended.
int kvt1_dbmng_begin(const char *conf_path, int flags, HCTE *handle) {
  return dbmng_begin_impl(conf_path, flags, handle);
}
// The second argument is dropped, since dbmng_end_impl takes the handle alone.
int kvt1_dbmng_end(HCTE handle, int) { return dbmng_end_impl(handle); }
int kvt1_check_reload(HCTE handle, int flags) { return check_reload_impl(handle, flags); }
int kvt1_dbmng_download(HCTE handle, int option) { return dbmng_download_impl(handle, option); }
int kvt1_dbmng_update(HCTE handle, int option) { return dbmng_update_impl(handle, option); }

int kvt1_check_dbversion(HCTE handle, char *version, int *size) { return check_dbversion_impl(handle, version, size); }
int kvt1_get_info_list(HCTE handle, int kind, int *ids, int *count) {
  return get_info_list_impl(handle, kind, ids, count);
}
int kvt1_get_info_detail(HCTE handle, int kind, int id, category_info_s *info) {
  return get_info_detail_impl(handle, kind, id, info);
}
int kvt1_check_list_cat_versionset(HCTE handle, int flags, list_result_s **list) {
  return check_list_cat_versionset(handle, flags, list);
}
int kvt1_check_free_list_cat_versionset(HCTE handle, list_result_s *list) {
  return check_free_list_cat_versionset(handle, list);
}
int kvt1_reserve_cat_versionset(const char *versionset) { return reserve_cat_versionset(versionset); }
int kvt1_categorize_clear_cachedb(HCTE handle, int option, const char *domain) {
  return check_url3_clear_cachedb_impl(handle, option, domain);
}

int kvt1_check_url2(HCTE handle, const char *url, int option, category_result2_s *result) {
  return check_url2_impl(handle, url, option, result);
}
int kvt1_check_url2_extra(HCTE handle, const char *url, int option, category_result2_extra_s *result) {
  return check_url2_extra_impl(handle, url, option, result);
}
int kvt1_check_url3_with_matching_info(HCTE handle, const char *url, int option,
                                       category_result3_with_matching_info_s *result) {
  return check_url3_with_matching_info_impl(handle, url, option, result);
}
int kvt1_check_url3_with_age_rating(HCTE handle, const char *url, int option,
                                    category_result3_with_age_rating_s *result) {
  return check_url3_with_age_rating_impl(handle, url, option, result);
}
int kvt1_check_iab3(HCTE handle, const char *url, int option, iab_category_result3_s *result) {
  return check_iab3_impl(handle, url, option, result);
}
// Differs from kvt1_categorize_ip only in passing nullptr as the version; both run the same
// categorize_impl.
int kvt1_categorize(HCTE handle, const char *url, int option1, int option2, categorize_result_s *result) {
  return categorize_impl(handle, url, nullptr, option1, option2, result);
}
int kvt1_categorize_ip(HCTE handle, const char *url, const char *category_group_version, int option1, int option2,
                       categorize_result_s *result) {
  return categorize_impl(handle, url, category_group_version, option1, option2, result);
}

int kvt1_trace_log_rotate(void) { return trace_log_rotate(); }
// Call it after kvt1_init: the init that does the work applies TRACE_LOG_LEVEL from the
// configuration and so replaces a level set earlier.
int kvt1_trace_log_set_level(int level) { return trace_log_set_level(level); }

/* Database-management calls that this library does not offer. */
int kvt1_dbmng_open_usrdb(HCTE, int) { return KVT1_ERR_NOTIMPL; }
// These stubs do not look at the handle, so even a null one gets KVT1_ERR_NOTIMPL rather than a
// bad-handle code.
int kvt1_dbmng_close_usrdb(HCTE, int) { return KVT1_ERR_NOTIMPL; }
int kvt1_dbmng_add_usrdb(HCTE, int, int, char *, int) { return KVT1_ERR_NOTIMPL; }
int kvt1_dbmng_open_usrcategory(HCTE, int) { return KVT1_ERR_NOTIMPL; }
int kvt1_dbmng_close_usrcategory(HCTE, int) { return KVT1_ERR_NOTIMPL; }
int kvt1_dbmng_add_usrcategory(HCTE, int, const char *, const char *, const char *, const char *, const char *) {
  return KVT1_ERR_NOTIMPL;
}
int kvt1_dbmng_clear_cachedb(HCTE, int, const char *) { return KVT1_ERR_NOTIMPL; }
int kvt1_dbmng_stat_cachedb(HCTE, int) { return KVT1_ERR_NOTIMPL; }
int kvt1_dbmng_extra_download(HCTE, int) { return KVT1_ERR_NOTIMPL; }
int kvt1_dbmng_keyword_download(HCTE, int) { return KVT1_ERR_NOTIMPL; }
// The list pointer is not written, so the caller's variable keeps its old value.
int kvt1_dbmng_del_old_mmap(HCTE, int, list_result_s **) { return KVT1_ERR_NOTIMPL; }
int kvt1_dbmng_free_del_old_mmap(HCTE, list_result_s *) { return KVT1_ERR_NOTIMPL; }

}  // extern "C"

// Stands after the extern "C" block, so its linkage comes from an earlier declaration, if there is
// one.
int kvt1_check_url3_stat_cachedb(HCTE handle, int option) { return check_url3_stat_cachedb_impl(handle, option); }
