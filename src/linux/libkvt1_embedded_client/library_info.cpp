/* In-process information and cache calls. Every call that reads the
 * matchers' tables passes the reader gate: a reload may swap them. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/log/trace_log.h"
#include "database/cache_engine.h"
#include "database/version_set.h"
#include "engines/cts_engine.h"
#include "engines/sc_engine.h"
#include "kvt1.h"
#include "src/linux/libkvt1_embedded_client/pt3_impl.h"
#include "telemetry/telemetry_log.h"
#include "telemetry/telemetry_records.h"

namespace {

bool url_in_use(const handle_t_ *h) { return handle_switch_on(h->URLDB_ENABLE); }
bool ip_in_use(const handle_t_ *h) { return handle_switch_on(h->IPDB_ENABLE); }

// A longer source is cut to size - 1 characters, and an embedded NUL ends the copy early.
void copy_field(char *dst, size_t size, const std::string &src) { snprintf(dst, size, "%s", src.c_str()); }

}  // namespace

// Asks each enabled database for its version and joins the answers into one labelled line. A null
// version is a size query: *size then receives the length including the terminator. With both
// databases off the text is "FC:,SC:,KW:,SMALL:,IP:", 22 characters, so the answer is 23.
int check_dbversion_impl(void *handle, char *version, int *size) {
  if (check_ctc_handle(handle) != 0) return KVT1_ERR_BADHANDLE;
  if (!size) return KVT1_ERR_INVALIDPARAMETER;
  handle_t_ *h = static_cast<handle_t_ *>(handle);
  const bool url = url_in_use(h), ip = ip_in_use(h);
  // Zeroed because a database that is switched off never writes its buffer; its label then stands
  // with an empty value and the five fields keep their places.
  char fc[1024] = {0}, sc[1024] = {0}, kw[1024] = {0}, small[1024] = {0}, ipv[1024] = {0};
  {
    /* The ready flags too are read inside the gate: a swap clears them
     * for its duration. */
    reload_reader_t_ reader(reload_manager);
    // A database that is switched off is not required to be ready.
    if ((url && !h->urldb_ready) || (ip && !h->ipdb_ready)) return KVT1_ERR_DBNOTREADY;
    int len, r;
    // len goes in as the buffer's capacity, so the comma expression sets it anew before each call
    // and the condition tests only r.
    if (url && (len = sizeof fc, r = fc_engine_dbversion(h, fc, &len)) != 0) return r;
    if (ip && (len = sizeof ipv, r = fc_engine_ipdbversion(h, ipv, &len)) != 0) return r;
    if (url) {
      if ((len = sizeof sc, r = sc_engine_dbversion(h, sc, &len)) != 0) return r;
      if (handle_switch_on(h->X_KEYWORDDB_ENABLE) &&
          (len = sizeof kw, r = fc_engine_keyword_dbversion(h, kw, &len)) != 0)
        return r;
      if ((len = sizeof small, r = fc_engine_smalldbversion(h, small, &len)) != 0) return r;
    }
  }
  char small_text[1024] = {0};
  // The small database's text is prefixed with the first three characters of the main version:
  // "123.45" and "678" give "123678". When it is empty the field stays empty instead of showing a
  // bare prefix.
  if (small[0] != '\0') snprintf(small_text, sizeof small_text, "%.3s%s", fc, small);
  char text[1024];
  snprintf(text, sizeof text, "FC:%s,SC:%s,KW:%s,SMALL:%s,IP:%s", fc, sc, kw, small_text, ipv);
  const int need = static_cast<int>(strlen(text)) + 1;
  if (!version) {
    *size = need;
    return 0;
  }
  // *size is a capacity that counts the terminator: a text of 22 characters fails with 22 and
  // passes with 23. On this return *size is unchanged, so the needed size comes from a call with a
  // null version.
  if (need - 1 >= *size) return KVT1_ERR_BUFFEROVERFLOW;
  memcpy(version, text, static_cast<size_t>(need));
  *size = need;
  if (!telemetry_log_disabled()) telemetry_record::text_value("kvt1_check_dbversion", 0, 0).value(text).write();
  return 0;
}

// Collects the ids of one kind into a local list inside the gate and copies them out after leaving
// it, so queries and reloads are not held up by the copy. With null ids only the count is given.
int get_info_list_impl(void *handle, int kind, int *ids, int *count) {
  if (check_ctc_handle(handle) != 0) return KVT1_ERR_BADHANDLE;
  if (!count) return KVT1_ERR_INVALIDPARAMETER;
  handle_t_ *h = static_cast<handle_t_ *>(handle);
  std::vector<int> list;
  int r = 0;
  {
    reload_reader_t_ reader(reload_manager);
    switch (kind) {
      case 0:
        r = fc_engine_get_categories(h, 0, list);
        // The user database gets the same list to fill. Its result is ignored, so a missing user
        // category table does not fail the call.
        if (r != KVT1_ERR_DATANOTFOUND) sc_engine_get_categories(h, 0, list);
        break;
      case 1: r = fc_engine_get_reputations(h, 0, list); break;
      case 2:
        if (!handle_switch_on(h->X_KEYWORDDB_ENABLE)) return KVT1_ERR_NOTIMPL;
        r = fc_engine_get_iab_categories(h, 0, 0, list);
        break;
      case 3: r = fc_engine_get_age_ratings(h, 0, list); break;
      case 4: r = fc_engine_get_category_group(h, 0, list); break;
      // An unknown kind is an empty list and a success, with no telemetry record.
      default: *count = 0; return 0;
    }
  }
  if (r == KVT1_ERR_DATANOTFOUND) return KVT1_ERR_INTERNAL;
  const int n = static_cast<int>(list.size());
  if (ids) {
    // *count is the room in ids, counted in items rather than bytes, and becomes the number
    // written. On overflow neither ids nor *count is touched.
    if (*count < n) return KVT1_ERR_BUFFEROVERFLOW;
    if (n > 0) memcpy(ids, list.data(), sizeof(int) * static_cast<size_t>(n));
  }
  *count = n;
  if (!telemetry_log_disabled()) telemetry_record::number_value("kvt1_get_info_list", kind, r).value(n).write();
  return 0;
}

// Looks up one id and copies its texts to info. The early returns leave info as it was; otherwise
// it is filled even when r is non-zero, with empty strings if no row was found, so callers must go
// by the result.
int get_info_detail_impl(void *handle, int kind, int id, category_info_s *info) {
  if (check_ctc_handle(handle) != 0) return KVT1_ERR_BADHANDLE;
  if (!info) return KVT1_ERR_INVALIDPARAMETER;
  handle_t_ *h = static_cast<handle_t_ *>(handle);
  CategoryInfo row;
  int r = 0;
  int logged_id = id;
  {
    reload_reader_t_ reader(reload_manager);
    switch (kind) {
      case 0:
        r = fc_engine_get_category(h, 0, id, row);
        if (r == KVT1_ERR_DATANOTFOUND) return KVT1_ERR_INTERNAL;
        // A 1 from the main database passes the id on to the user database. The answer goes into a
        // separate row, so when the user database has no data the first result and row stand.
        if (r == 1) {
          CategoryInfo user;
          const int u = sc_engine_get_category(h, 0, id, user);
          if (u != KVT1_ERR_DATANOTFOUND) {
            r = u;
            row = user;
          }
        }
        break;
      case 1: r = fc_engine_get_reputation(h, 0, id, row); break;
      case 2: {
        if (!handle_switch_on(h->X_KEYWORDDB_ENABLE)) return KVT1_ERR_NOTIMPL;
        // The id packs a tier in its upper 16 bits and the category in its lower 16: 0x20005 is
        // category 5 of tier 2. From 0x50000 up the tier is taken as 0 while the low half is still
        // used, so 0x50007 is category 7 of tier 0. Telemetry records the low half alone.
        const int tier = id < 0x50000 ? (id >> 16) & 0xFFFF : 0;
        logged_id = id & 0xFFFF;
        r = fc_engine_get_iab_category(h, 0, logged_id, tier, row);
        break;
      }
      case 3: r = fc_engine_get_age_rating(h, 0, id, row); break;
      case 4: r = fc_engine_get_category_group(h, 0, id, row); break;
      // An unknown kind leaves r at 0 and the row empty, so the caller gets a success with empty
      // texts.
      default: break;
    }
  }
  copy_field(info->name, sizeof info->name, row.name);
  copy_field(info->description, sizeof info->description, row.description);
  copy_field(info->extra_info, sizeof info->extra_info, row.extra_info);
  if (!telemetry_log_disabled())
    telemetry_record::category_detail("kvt1_get_info_detail", kind, r).id(logged_id).value(info->name).write();
  return r;
}

// Fetches the version-set block, parses it into rows and builds the caller's list from them. The
// list is given back through check_free_list_cat_versionset.
int check_list_cat_versionset(void *handle, int flags, list_result_s **list) {
  if (check_ctc_handle(handle) != 0) return KVT1_ERR_BADHANDLE;
  if (!list) return KVT1_ERR_INVALIDPARAMETER;
  handle_t_ *h = static_cast<handle_t_ *>(handle);
  void *block = nullptr;
  unsigned long length = 0;
  int r;
  {
    // Only the fetch needs the gate; parsing works on a block this call owns and must free.
    reload_reader_t_ reader(reload_manager);
    r = fc_engine_cat_versionset_list(h, flags, &block, &length);
  }
  if (r != 0) return r;
  // A success without a block is reported as no data, so list is not set.
  if (!block) return KVT1_ERR_DATANOTFOUND;
  VersionSetRows rows;
  // The header row goes into rows before the parser adds its own, which keeps it first.
  if (flags == 1) VersionSetUtil::set_versionset_header(rows);
  r = VersionSetUtil::dyn_cat_parse(static_cast<const unsigned char *>(block), length, rows);
  // Freed before the parse result is tested, so a failed parse does not leak the block.
  free(block);
  if (r == 0) r = VersionSetUtil::dyn_cat_assign(rows, list);
  if (r == 0 && !telemetry_log_disabled()) telemetry_record::basic("kvt1_check_list_cat_versionset", flags, 0).write();
  return r;
}

int check_free_list_cat_versionset(void *handle, list_result_s *list) {
  if (check_ctc_handle(handle) != 0) return KVT1_ERR_BADHANDLE;
  if (!list) return KVT1_ERR_INVALIDPARAMETER;
  return DynaCategoryUtil::dyn_cat_free(list);
}

int reserve_cat_versionset(const char *versionset) { return fc_engine_reserve_cat_versionset(versionset); }

// The two flags are independent and may come together. The second clear runs even if the first
// failed, and the first failure is the one returned: -5 then -7 gives -5. With neither flag
// nothing is cleared and the result is 0.
int check_url3_clear_cachedb_impl(void *handle, int flags, const char *domain) {
  if (check_ctc_handle(handle) != 0) return KVT1_ERR_BADHANDLE;
  handle_t_ *h = static_cast<handle_t_ *>(handle);
  if (h->HYBRID_ENABLE[0] == '0') return KVT1_ERR_NOTIMPL;
  int r = 0;
  if (flags & KVT1_OPT_DBMNG_UPDATE_CLEAR_CACHEDB) r = cache_engine_clear(h, flags, domain);
  if (flags & KVT1_OPT_DBMNG_UPDATE_CLEAR_CACHEDB_IPDB) {
    const int r2 = cache_engine_ipdb_clear(h, flags);
    if (r == 0) r = r2;
  }
  return r;
}

int check_url3_stat_cachedb_impl(void *handle, int flags) {
  if (check_ctc_handle(handle) != 0) return KVT1_ERR_BADHANDLE;
  handle_t_ *h = static_cast<handle_t_ *>(handle);
  if (h->HYBRID_ENABLE[0] == '0') return KVT1_ERR_NOTIMPL;
  return cache_engine_stat(h, flags);
}
