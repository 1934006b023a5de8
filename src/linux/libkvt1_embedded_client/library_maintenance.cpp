/* In-process reload, update and download. Download and update write files
 * beside the images in use and need no gate; only the reload switches
 * images, with the reader gate closed for the switch. */
#include <mutex>
#include <string>

#include <picojson.h>

#include "common/kv_config.h"
#include "common/log/trace_log.h"
#include "common/option_bits.h"
#include "common/signature.h"
#include "database/cache_engine.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_download.h"
#include "engines/cts_engine_update.h"
#include "engines/db_dir.h"
#include "engines/db_update.h"
#include "engines/engine_host.h"
#include "engines/meta_json.h"
#include "engines/sc_engine.h"
#include "kvt1.h"
#include "src/linux/libkvt1_embedded_client/pt3_impl.h"
#include "telemetry/telemetry_log.h"
#include "telemetry/telemetry_records.h"

namespace {

/* One reload at a time: method 2 opens the gate between its phases, and a
 * second reload must not start its own phases in between. */
std::mutex g_reload_mutex;

int library_download_callback(unsigned long, unsigned long) { return 0; }

/* One download at a time: two would write the same files beside the
 * images and share the delta program, which is not re-entrant. */
std::mutex g_download_mutex;

/* Closes the gate for a scope (also on early returns). */
class gate_closed_t_ {
 public:
  gate_closed_t_() { reload_manager.ReloadBegin(); }
  ~gate_closed_t_() { end(); }
  // May be called before the scope ends: closed_ then keeps the destructor from opening the gate a
  // second time.
  void end() {
    if (closed_) reload_manager.ReloadEnd();
    closed_ = false;
  }

 private:
  bool closed_ = true;
};

// Runs the reload steps in order and stops at the first failure. Method 2 prepares and releases
// the URL and IP images while queries run and closes the gate only for the switch; any other
// method keeps it closed throughout.
int reload_by_method(handle_t_ *h, int option, picojson::value *meta, int method) {
  /* A failed step leaves the previous images attached and answering: the
   * engines' reloads keep what was current when they fail. */
  const bool url = handle_switch_on(h->URLDB_ENABLE);
  const bool ip = handle_switch_on(h->IPDB_ENABLE);
  const bool keyword = handle_switch_on(h->X_KEYWORDDB_ENABLE);
  int r;
  if (method != 2) {
    // One closed gate covers every database, so queries wait for the full load but cannot see some
    // databases renewed and others not yet reached.
    gate_closed_t_ gate;
    if (url) {
      if ((r = fc_engine_reload(h, option, meta)) != 0) return r;
      if ((r = sc_engine_reload(h, option, meta)) != 0) return r;
    }
    if (ip && (r = fc_engine_reload_ipdb(h, option, meta)) != 0) return r;
    if (url && keyword) {
      // The update comes before the reload that follows it. Its result is not used; only the
      // reload decides whether the step failed.
      fc_engine_keyworddb_update(h, 0);
      if ((r = fc_engine_keyworddb_reload(h, 0)) != 0) return r;
    }
    return 0;
  }
  /* Standby beside queries. */
  if (url && (r = fc_engine_reload(h, KVT1_OPT_DBMNG_RELOAD_STANDBY, meta)) != 0) return r;
  if (ip && (r = fc_engine_reload_ipdb(h, KVT1_OPT_DBMNG_RELOAD_STANDBY, meta)) != 0) return r;
  {
    // Both swaps share one closed gate, so no query runs between them and meets a new URL image
    // beside an old IP image. If a swap fails, the destructor opens the gate again on the return.
    gate_closed_t_ gate;
    if (url && (r = fc_engine_reload(h, KVT1_OPT_DBMNG_RELOAD_SWAP, meta)) != 0) return r;
    if (ip && (r = fc_engine_reload_ipdb(h, KVT1_OPT_DBMNG_RELOAD_SWAP, meta)) != 0) return r;
  }
  /* Release beside queries: no query holds the old image any more. */
  if (url && (r = fc_engine_reload(h, KVT1_OPT_DBMNG_RELOAD_RELEASE, meta)) != 0) return r;
  if (ip && (r = fc_engine_reload_ipdb(h, KVT1_OPT_DBMNG_RELOAD_RELEASE, meta)) != 0) return r;
  if (url) {
    // The user and keyword databases are not split into phases here, so they load whole under a
    // second closed gate. Queries running between the two closures see the new URL image with the
    // previous user database.
    gate_closed_t_ gate;
    if ((r = sc_engine_reload(h, option, meta)) != 0) return r;
    if (keyword) {
      fc_engine_keyworddb_update(h, 0);
      if ((r = fc_engine_keyworddb_reload(h, 0)) != 0) return r;
    }
  }
  return 0;
}

}  // namespace

// Reloads the handle's databases by the configured method. The configuration comes from the handle
// passed in, but meta.json is read from the directory of the global library handle, so both must
// be in place.
int check_reload_impl(void *handle, int option) {
  static const char *fn = "check_reload_impl";
  if (check_ctc_handle(handle) != 0) return KVT1_ERR_BADHANDLE;
  handle_t_ *h = static_cast<handle_t_ *>(handle);
  if (!h->fc_conf || !g_library_handle) return KVT1_ERR_INTERNAL;
  const int method = static_cast<int>(kv_config_number(h->fc_conf->FC_RELOAD_METHOD));
  WriteLog(4, fn, "params->RELOAD_METHOD = %d", method);
  // Taken before meta.json is read, so a reload that had to wait works from the file as it stands
  // at its turn, not as it was when the call arrived.
  std::lock_guard<std::mutex> one_reload(g_reload_mutex);
  picojson::value meta;
  if (library_read_meta(fn, g_library_handle->DB_PATH, &meta, true) != 0) return KVT1_ERR_FILEOPENFAIL;
  const int r = reload_by_method(h, option, &meta, method);
  if (r == 0 && !telemetry_log_disabled()) telemetry_record::basic(fn, 0, 0).write();
  return r;
}

// Updates the chosen databases, then runs the requested cache steps, and saves meta.json only if
// everything succeeded. The handle must be a management handle, unlike the one for a reload.
int dbmng_update_impl(void *handle, int option) {
  static const char *fn = "dbmng_update_impl";
  WriteLog(3, fn, "SDK Signature = [%s]", signature_kvt1());
  if (check_ctm_handle(handle) != 0) return KVT1_ERR_BADHANDLE;
  handle_t_ *h = static_cast<handle_t_ *>(handle);
  // The plan may change the option; everything below uses the plan's value, not the caller's.
  const db_update_plan_t_ plan = db_update_plan(option, fn);
  option = plan.option;
  // From the read to the save of meta.json: see db_dir.h.
  db_dir_work_t_ work(h->DB_PATH);
  picojson::value meta;
  if (library_read_meta(fn, h->DB_PATH, &meta, false) != 0) return KVT1_ERR_FILEOPENFAIL;
  if (db_update_refused(h, option, fn) != db_update_refusal_t_::none) return KVT1_ERR_INVALIDPARAMETER;
  int eff = option;
  if (eff != 0) {
    // With hybrid off, these clear bits are dropped from an explicit option, so they do not turn
    // the update into a failure.
    if (h->HYBRID_ENABLE[0] == '0') eff &= ~KVT1_OPT_DBMNG_UPDATE_CLEAR_BITS;
  } else {
    // Option 0 selects the default URL set. Clearing the cache belongs to it only when hybrid is
    // on.
    eff = h->HYBRID_ENABLE[0] == '1' ? KVT1_OPT_DBMNG_UPDATE_URL_BITS
                                     : KVT1_OPT_DBMNG_UPDATE_URL_BITS & ~KVT1_OPT_DBMNG_UPDATE_CLEAR_CACHEDB;
  }
  int result = 0, r;
  if (plan.mask != 0) {
    db_update_results_t_ steps;
    // The first non-zero step in this order is reported: urldb 0, ipdb -3 and usrdb -5 give -3.
    if (!db_update_databases(h, eff, &meta, fn, &steps))
      result = steps.urldb ? steps.urldb : steps.ipdb ? steps.ipdb : steps.usrdb ? steps.usrdb : steps.keyworddb;
  }
  // The cache steps depend on a second handle, not on h. If that handle is absent or its hybrid
  // switch is off, each cache step still requested gives KVT1_ERR_NOTIMPL.
  const bool hybrid = g_library_handle_for_dbmng && handle_switch_on(g_library_handle_for_dbmng->HYBRID_ENABLE);
  // The cache steps run even after a failed database step. Each failure replaces result, so the
  // last one is returned, and any one of them keeps meta.json from being saved.
  if (eff & KVT1_OPT_DBMNG_UPDATE_CLEAR_CACHEDB) {
    r = hybrid ? cache_engine_clear(h, eff, nullptr) : KVT1_ERR_NOTIMPL;
    if (r != 0) {
      WriteLog(1, fn, "Failed cache_engine_clear ... [%d]", r);
      result = r;
    }
  }
  if (eff & KVT1_OPT_DBMNG_UPDATE_CLEAR_CACHEDB_IPDB) {
    r = hybrid ? cache_engine_ipdb_clear(h, eff) : KVT1_ERR_NOTIMPL;
    if (r != 0) {
      WriteLog(1, fn, "Failed cache_engine_ipdb_clear ... [%d]", r);
      result = r;
    }
  }
  if (eff & KVT1_OPT_DBMNG_UPDATE_STAT_CACHEDB) {
    r = hybrid ? cache_engine_stat(h, eff) : KVT1_ERR_NOTIMPL;
    if (r != 0) {
      WriteLog(1, fn, "Failed cache_engine_stat ... [%d]", r);
      result = r;
    }
  }
  // The steps above share the in-memory meta. Writing it only on full success leaves the file on
  // disk unchanged after a partial failure; the keyword database's temporary data is cleared
  // instead.
  if (result == 0) {
    const std::string path = meta_json_path(h->DB_PATH);
    if (meta_json_save(h->DB_PATH, &meta) != 0) {
      WriteLog(1, fn, "Failed to open %s. ret = %d, %s", path.c_str(), -1, "write failed");
      return KVT1_ERR_FILEOPENFAIL;
    }
    WriteLog(3, fn, "Successfully saved file. file=%s", path.c_str());
  } else {
    fc_engine_keyworddb_clear_temporary(h, 0);
  }
  return result;
}

namespace {

// Marks the current thread for the length of a download, on early returns too. It is a flag and
// not a counter: a nested mark would clear the outer one when it ended.
struct dbmng_thread_mark_t_ {
  dbmng_thread_mark_t_() { g_current_handle_dbmng = 1; }
  ~dbmng_thread_mark_t_() { g_current_handle_dbmng = 0; }
};

}  // namespace

// One per thread, so a download does not mark calls running on other threads.
thread_local int g_current_handle_dbmng = 0;

// Downloads either the IP database alone or, with option 0, the URL databases followed by the user
// database's completion step. Results that mean no download was needed reach the caller as they
// are, not as 0.
int dbmng_download_impl(void *handle, int option) {
  static const char *fn = "dbmng_download_impl";
  dbmng_thread_mark_t_ mark;
  WriteLog(3, fn, "SDK Signature = [%s]", signature_kvt1());
  if (check_ctm_handle(handle) != 0) return KVT1_ERR_BADHANDLE;
  // Does not wait: a second download is turned away at once with KVT1_ERR_LOCKFAIL.
  std::unique_lock<std::mutex> one_download(g_download_mutex, std::try_to_lock);
  if (!one_download.owns_lock()) {
    WriteLog(1, fn, "Failed download, another download is running.");
    return KVT1_ERR_LOCKFAIL;
  }
  handle_t_ *h = static_cast<handle_t_ *>(handle);
  int r;
  if (option == KVT1_OPT_DBMNG_DOWNLOAD_IPDB) {
    r = fc_engine_download(h, KVT1_OPT_DBMNG_DOWNLOAD_IPDB, library_download_callback, 3);
    if (r == 0) {
      // The completion step runs only after a download that returned 0, and its own result becomes
      // the call's result.
      if ((r = fc_engine_ipdb_download_complete(h, 0)) != 0)
        WriteLog(0, fn, "Failed fc_engine_ipdb_download_complete. ret = %d", r);
      return r;
    }
    if (r == KVT1_RET_DL_NONEEDED || r == KVT1_RET_DL_NONEEDED_LARGEDB) {
      WriteLog(4, fn, "fc_engine_download return download noneeded.");
      return r;
    }
    WriteLog(1, fn, "Failed fc_engine_download ... [%d]", r);
    return r;
  }
  // Any other option does nothing and counts as a success.
  if (option != 0) return 0;
  const int got = fc_engine_download(h, 0, library_download_callback);
  if (got == KVT1_RET_DL_NONEEDED || got == KVT1_RET_DL_NONEEDED_LARGEDB) {
    WriteLog(4, fn, "fc_engine_download return download noneeded.");
  } else if (got != 0) {
    WriteLog(1, fn, "Failed fc_engine_download ... [%d]", got);
    // The two small-database failures carry on to the completion steps below; any other failure
    // ends the call here, before the user database is reached.
    if (got != KVT1_ERR_DL_SMALLDBFAIL && got != KVT1_ERR_DL_SMALLDBFAIL_NOT_NEED_TO_UPDATE) return got;
  }
  int result = got;
  // Stays -1 when there is nothing for the URL engine to complete. KVT1_RET_DL_NONEEDED and
  // KVT1_ERR_DL_SMALLDBFAIL_NOT_NEED_TO_UPDATE both leave it so and go straight to the user step.
  int complete = -1;
  if (got == 0)
    complete = 0;
  else if (got == KVT1_RET_DL_NONEEDED_LARGEDB)
    complete = 8;
  else if (got == KVT1_ERR_DL_SMALLDBFAIL)
    complete = 1;
  if (complete >= 0 && (r = fc_engine_download_complete(h, complete)) != 0) {
    WriteLog(0, fn, "Failed fc_engine_download_complete. ret = %d", r);
    result = r;
  }
  // Runs whatever the URL completion gave. Its failure is returned only when result is still 0;
  // after KVT1_RET_DL_NONEEDED, for example, the caller gets that code and the user failure
  // appears only in the log.
  if ((r = sc_engine_download_complete(h, 0)) != 0) {
    WriteLog(0, fn, "Failed sc_engine_download_complete. ret = %d", r);
    if (result == 0) result = r;
  }
  return result;
}
