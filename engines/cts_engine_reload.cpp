// Attaching the images that meta.json names (begin) and switching to new
// ones (reload).
//
// Every reload maps the new image beside the current one before the
// current one is let go: a reload whose new image cannot be mapped leaves
// the current image attached and answering. The detach-and-attach
// methods (0, 1) do all of it in one call while no query runs; method 2
// splits it into standby (map, queries running), swap (no query running)
// and release (unmap the old image, queries running).
#include <string.h>

#include <mutex>
#include <string>

#include "common/kv_config.h"
#include "common/log/trace_log.h"
#include "database/cs_match.h"
#include "database/cs_match_ipdb.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_messages.h"
#include "engines/db_dir.h"
#include "engines/meta_json.h"
#include "kvt1.h"

namespace {

// FC_RELOAD_METHOD 2 switches images in stages (standby, swap, release);
// the other methods do it in one call.
const int kReloadStaged = 2;

// A small image whose standby could not be mapped during the standby
// stage: queries still use the small matcher then, so it is detached at
// the swap, when none runs.
bool g_small_detach_at_swap = false;

void timestamp(const char *fn, const char *label) {
  char text[64];
  GetCurrentTimeMillis(label, text);
  WriteLog(3, fn, cts_msg::kCallerText, text);
}

// What meta.json names for the URL databases, checked as a whole before
// anything changes.
struct UrlNames {
  // The names are the member texts, used to ask a matcher whether it already has that image; the
  // paths are what the attach calls receive.
  std::string main_name, small_name;
  bool main_present = false, small_present = false;
  std::string main_path, small_path;
};

// Resolves both paths before it stores either name, so one bad member fails the whole operation.
// The small member is checked even when enable_smalldb is off.
int read_url_names(handle_t_ *handle, picojson::value *meta, UrlNames *n) {
  int r = meta_json_image_path(handle->DB_PATH, meta, cts_msg::kStemFcdb, &n->main_path);
  if (r == 0) r = meta_json_image_path(handle->DB_PATH, meta, cts_msg::kStemFcdbSmall, &n->small_path);
  if (r != 0) return r;  // meta_json_image_path has logged what is wrong
  n->main_name = meta_json_member(meta, cts_msg::kStemFcdb, &n->main_present);
  n->small_name = meta_json_member(meta, cts_msg::kStemFcdbSmall, &n->small_present);
  return 0;
}

// On failure name and present stay unwritten, which is why the callers start present at false.
int read_ip_name(handle_t_ *handle, picojson::value *meta, std::string *name, bool *present, std::string *path) {
  int r = meta_json_image_path(handle->DB_PATH, meta, cts_msg::kStemIpdb, path);
  if (r != 0) return r;  // meta_json_image_path has logged what is wrong
  *name = meta_json_member(meta, cts_msg::kStemIpdb, present);
  return 0;
}

// Asks the matcher for its mapped head instead of trusting a return code. The reloads set the
// ready flags from this answer after a swap.
bool attached(CCsMatch *m) { return m->GetShmPtr().pShmHead != nullptr; }
bool attached(CCsMatchIPDB *m) { return m->GetShmPtr().pShmHead != nullptr; }

// An absent main name is never compared and counts as different, so the reload goes on to the
// attach.
bool main_same(CCsMatch *m, UrlNames &n) { return n.main_present && m->alreadyAttach(n.main_name); }
// An absent or null small member counts as a different image for the
// detach-and-attach reload and as the same image for the staged one.
bool small_same(CCsMatch *m, UrlNames &n, bool absent_is_same) {
  // Example: the main name is unchanged and the small member is absent. The one-call reload gets
  // false, passes its early return and settles the small matcher; the staged one gets true and
  // stops with nothing to do.
  if (!n.small_present) return absent_is_same;
  return m->alreadyAttach(n.small_name);
}

/* ---- URL databases ---- */

int reload_detach_attach(handle_t_ *handle, int method, picojson::value *meta) {
  static const char *fn = "fc_engine_reload";
  fc_engine_state_t_ &s = fc_engine_state();
  CCsMatch *main = s.csmatch;
  CCsMatch *small = s.csmatch_smalldb;
  timestamp(fn, "A");
  UrlNames n;
  int r = read_url_names(handle, meta, &n);
  if (r != 0) return r;
  // Both answers are taken once, before anything is mapped, so the standby, swap and release steps
  // below all act on the same decision.
  const bool same_main = main_same(main, n);
  const bool same_small = small_same(small, n, false);
  if (same_main && same_small) {
    WriteLog(3, fn, cts_msg::kNotAttachedDueSameName);
    return 0;
  }

  WriteLog(3, fn, cts_msg::kTryAttachFCDBSharedMemory);
  if (!same_main) {
    WriteLog(3, fn, cts_msg::kTryAttachHvdb);
    // The main image is mapped first because its failure ends the reload. At this point neither
    // the ready flag nor the small matcher has been touched, so after the release of the failed
    // standby the state is as before the call.
    r = main->url_standby_dbattach(method, n.main_path.c_str(), nullptr);
    if (r != 0) {
      WriteLog(1, fn, cts_msg::kFailedUrlDbattach, r);
      main->url_release_dbattach(method);
      return fc_engine_attach_result_code(r);
    }
  }
  // A small image that cannot be mapped does not fail the reload: it is logged at level 2,
  // small_ok stays false and the small matcher is detached further down.
  bool small_ok = false;
  if (s.enable_smalldb) {
    WriteLog(3, fn, cts_msg::kTryAttachSmalldb);
    int rs = small->url_standby_dbattach(method, n.small_path.c_str(), n.main_path.c_str());
    small_ok = rs == 0;
    if (!small_ok) WriteLog(2, fn, cts_msg::kFailedSmalldbUrlDbattach, rs);
  }

  // From here nothing can fail.
  handle->urldb_ready = 0;
  if (!same_main) {
    WriteLog(3, fn, cts_msg::kTryDetachHvdb);
    main->url_swap_dbattach(method);
    main->url_release_dbattach(method);
  }
  // Three outcomes for the small matcher: disabled means detach, a mapped standby means swap and
  // release, and a failed standby means detach. Without that last detach the small matcher would
  // keep its previous image beside the new main one.
  WriteLog(3, fn, cts_msg::kTryDetachSmalldb);
  if (!s.enable_smalldb) {
    small->url_dbdetach();
  } else if (small_ok) {
    small->url_swap_dbattach(method);
    small->url_release_dbattach(method);
  } else {
    small->url_dbdetach();
  }
  // The small matcher is settled now, so a detach left pending by an earlier standby must not hit
  // the image just attached.
  g_small_detach_at_swap = false;
  WriteLog(3, fn, cts_msg::kSucceededDetachFCDBSharedMemory);
  timestamp(fn, "B");
  // When only the small image changed, the main one was never let go and the flag simply returns
  // to 1.
  handle->urldb_ready = attached(main) ? 1 : 0;
  timestamp(fn, "C");
  WriteLog(3, fn, cts_msg::kSucceededAttachFCDBSharedMemory);
  return 0;
}

// Maps the new images without touching urldb_ready, since queries go on. Apart from
// g_small_detach_at_swap it passes no decision on: the swap compares the names again, so both
// stages need the same meta.json content to agree.
int reload_standby(handle_t_ *handle, picojson::value *meta) {
  static const char *fn = "fc_engine_reload";
  fc_engine_state_t_ &s = fc_engine_state();
  CCsMatch *main = s.csmatch;
  CCsMatch *small = s.csmatch_smalldb;
  timestamp(fn, "D");
  WriteLog(4, fn, cts_msg::kEnabledReloadStandby);
  UrlNames n;
  int r = read_url_names(handle, meta, &n);
  if (r != 0) return r;
  // Cleared before the comparison, so a round that finds nothing new, or fails on the main image,
  // does not inherit a detach from an earlier round.
  g_small_detach_at_swap = false;
  const bool same_main = main_same(main, n);
  const bool same_small = small_same(small, n, true);
  if (same_main && same_small) {
    WriteLog(3, fn, cts_msg::kNotAttachedSameNameStandby);
    return 0;
  }
  if (!same_main) {
    WriteLog(3, fn, cts_msg::kTryAttachStandbyFCDBSharedMemory);
    r = main->url_standby_dbattach(2, n.main_path.c_str(), nullptr);
    // The small image is not tried after this failure. Whatever the attach code was, the caller
    // gets KVT1_ERR_INTERNAL, while the one-call reload translates the code.
    if (r != 0) {
      WriteLog(1, fn, cts_msg::kFailedUrlStandbyDbattach, r);
      return KVT1_ERR_INTERNAL;
    }
  }
  if (s.enable_smalldb) {
    WriteLog(3, fn, cts_msg::kTryAttachStandbySmalldbSharedMemory);
    int rs = small->url_standby_dbattach(2, n.small_path.c_str(), n.main_path.c_str());
    // Still a successful standby: the main image can be swapped, and the swap will detach the
    // small matcher instead of switching it.
    if (rs != 0) {
      WriteLog(2, fn, cts_msg::kFailedSmalldbUrlDbattach, rs);
      g_small_detach_at_swap = true;
    }
  }
  WriteLog(3, fn, cts_msg::kSucceededAttachStandbyFCDBSharedMemory);
  timestamp(fn, "E");
  return 0;
}

int reload_swap(handle_t_ *handle, picojson::value *meta) {
  static const char *fn = "fc_engine_reload";
  fc_engine_state_t_ &s = fc_engine_state();
  CCsMatch *main = s.csmatch;
  CCsMatch *small = s.csmatch_smalldb;
  UrlNames n;
  int r = read_url_names(handle, meta, &n);
  if (r != 0) return r;
  const bool same_main = main_same(main, n);
  const bool same_small = small_same(small, n, true);
  // This return comes before the ready flag is lowered, so an unchanged pair of names leaves
  // readiness as it was.
  if (same_main && same_small) {
    WriteLog(3, fn, cts_msg::kNotAttachedSameNameSwap);
    return 0;
  }
  handle->urldb_ready = 0;
  timestamp(fn, "F");
  WriteLog(4, fn, cts_msg::kEnabledReloadSwap);
  if (!same_main) {
    WriteLog(3, fn, cts_msg::kTryAttachSwapFCDBSharedMemory);
    main->url_swap_dbattach(2);
  }
  // With the small database disabled its matcher is left alone here, whereas the one-call reload
  // detaches it.
  if (s.enable_smalldb) {
    if (g_small_detach_at_swap) {
      WriteLog(3, fn, cts_msg::kTryDetachSmalldb);
      small->url_dbdetach();
    } else {
      WriteLog(3, fn, cts_msg::kTryAttachSwapSmalldbSharedMemory);
      small->url_swap_dbattach(2);
    }
  }
  // The pending detach counts for one swap only.
  g_small_detach_at_swap = false;
  // Without a standby image the matcher keeps its current one; the flag
  // says whether there is one to query.
  handle->urldb_ready = attached(main) ? 1 : 0;
  WriteLog(3, fn, cts_msg::kSucceededAttachFCDBSharedMemory);
  timestamp(fn, "G");
  return 0;
}

// Takes no meta.json and compares no names: the main matcher is asked to release each time, the
// small one only when enabled. It belongs after the swap, which is what turns the previous image
// into the old one. The ready flag stays, as the current image is not affected.
int reload_release() {
  static const char *fn = "fc_engine_reload";
  fc_engine_state_t_ &s = fc_engine_state();
  timestamp(fn, "H");
  WriteLog(4, fn, cts_msg::kEnabledReloadRelease);
  WriteLog(3, fn, cts_msg::kTryAttachReleaseFCDBSharedMemory);
  s.csmatch->url_release_dbattach(2);
  if (s.enable_smalldb) {
    WriteLog(3, fn, cts_msg::kTryAttachReleaseSmalldbSharedMemory);
    s.csmatch_smalldb->url_release_dbattach(2);
  }
  WriteLog(3, fn, cts_msg::kSucceededDetacheOldFCDBSharedMemory);
  timestamp(fn, "I");
  return 0;
}

/* ---- IP database ---- */

int reload_ip_detach_attach(handle_t_ *handle, int method, picojson::value *meta) {
  static const char *fn = "fc_engine_reload_ipdb";
  CCsMatchIPDB *ip = fc_engine_state().csmatch_ipdb;
  WriteLog(4, fn, cts_msg::kReloadMethod0Or1);
  timestamp(fn, "A");
  std::string name, path;
  bool present = false;
  int r = read_ip_name(handle, meta, &name, &present, &path);
  if (r != 0) return r;
  // Only one image is involved, so this single comparison decides. An absent name goes on to the
  // attach.
  if (present && ip->alreadyAttach(name)) {
    WriteLog(3, fn, cts_msg::kNotAttachedDueSameName);
    return 0;
  }
  WriteLog(3, fn, cts_msg::kTryAttachIPDBSharedMemory);
  WriteLog(3, fn, cts_msg::kTryAttachIpdb);
  // Every failure return lies before ipdb_ready is lowered, so a reload that cannot map its image
  // leaves the flag and the current image as they were.
  r = ip->url_standby_dbattach(method, path.c_str(), nullptr);
  if (r != 0) {
    WriteLog(1, fn, cts_msg::kFailedUrlDbattach, r);
    ip->url_release_dbattach(method);
    return fc_engine_attach_result_code(r);
  }
  handle->ipdb_ready = 0;
  WriteLog(3, fn, cts_msg::kTryDetachIpdb);
  ip->url_swap_dbattach(method);
  ip->url_release_dbattach(method);
  WriteLog(3, fn, cts_msg::kSucceededDetachIPDBSharedMemory);
  timestamp(fn, "B");
  // Read back from the matcher after the old image is released, so the flag reflects what is
  // attached now.
  handle->ipdb_ready = attached(ip) ? 1 : 0;
  timestamp(fn, "C");
  WriteLog(3, fn, cts_msg::kSucceededAttachIPDBSharedMemory);
  return 0;
}

int reload_ip_standby(handle_t_ *handle, picojson::value *meta) {
  static const char *fn = "fc_engine_reload_ipdb";
  CCsMatchIPDB *ip = fc_engine_state().csmatch_ipdb;
  timestamp(fn, "D");
  WriteLog(4, fn, cts_msg::kEnabledReloadStandby);
  std::string name, path;
  bool present = false;
  int r = read_ip_name(handle, meta, &name, &present, &path);
  if (r != 0) return r;
  if (present && ip->alreadyAttach(name)) {
    WriteLog(3, fn, cts_msg::kNotAttachedSameNameStandby);
    return 0;
  }
  WriteLog(3, fn, cts_msg::kTryAttachStandbyIPDBSharedMemory);
  // Runs beside queries, so ipdb_ready is not changed. No detach is noted on failure: there is no
  // small matcher here, and the current image stays in use.
  r = ip->url_standby_dbattach(2, path.c_str(), nullptr);
  if (r != 0) {
    WriteLog(1, fn, cts_msg::kFailedUrlStandbyDbattach, r);
    return KVT1_ERR_INTERNAL;
  }
  WriteLog(3, fn, cts_msg::kSucceededAttachStahdbyIPDBSharedMemory);
  timestamp(fn, "E");
  return 0;
}

int reload_ip_swap(handle_t_ *handle, picojson::value *meta) {
  static const char *fn = "fc_engine_reload_ipdb";
  CCsMatchIPDB *ip = fc_engine_state().csmatch_ipdb;
  std::string name, path;
  bool present = false;
  int r = read_ip_name(handle, meta, &name, &present, &path);
  if (r != 0) return r;
  if (present && ip->alreadyAttach(name)) {
    WriteLog(3, fn, cts_msg::kNotAttachedSameNameSwap);
    return 0;
  }
  // Lowered only once the name is known to differ, and raised again right after the swap if an
  // image is attached.
  handle->ipdb_ready = 0;
  timestamp(fn, "F");
  WriteLog(4, fn, cts_msg::kEnabledReloadSwap);
  ip->url_swap_dbattach(2);
  handle->ipdb_ready = attached(ip) ? 1 : 0;
  WriteLog(3, fn, cts_msg::kSucceededAttachIPDBSharedMemory);
  timestamp(fn, "G");
  return 0;
}

// Needs neither handle nor meta.json, because it drops only the old image and leaves ipdb_ready
// alone.
int reload_ip_release() {
  static const char *fn = "fc_engine_reload_ipdb";
  timestamp(fn, "H");
  WriteLog(4, fn, cts_msg::kEnabledReloadRelease);
  fc_engine_state().csmatch_ipdb->url_release_dbattach(2);
  WriteLog(3, fn, cts_msg::kSucceededDetacheOldIPDBSharedMemory);
  timestamp(fn, "I");
  return 0;
}

// The stage an option names: all bits of a stage's value must be set;
// the first match in the order standby, swap, release wins. 0 for none.
int stage_of(int option) {
  const int stages[] = {KVT1_OPT_DBMNG_RELOAD_STANDBY, KVT1_OPT_DBMNG_RELOAD_SWAP, KVT1_OPT_DBMNG_RELOAD_RELEASE};
  // Comparing with the whole value matters when a stage has several bits. For a stage value of 6,
  // option 2 gives 2 and does not match, while option 7 gives 6 and does.
  for (int st : stages)
    if ((option & st) == st) return st;
  return 0;
}

}  // namespace

int fc_engine_begin(handle_t_ *handle, picojson::value *meta) {
  static const char *fn = "fc_engine_begin";
  fc_engine_state_t_ &s = fc_engine_state();
  // The small matcher must exist even when enable_smalldb is off, because it receives the settings
  // below and the one-call reload detaches it.
  if (!handle || !handle->fc_conf || !s.csmatch || !s.csmatch_smalldb) return KVT1_ERR_INTERNAL;
  const fc_engine_conf_t_ *c = handle->fc_conf;
  // What killed downloads and updates left, before anything is mapped.
  db_dir_remove_leftovers(handle->DB_PATH, meta);
  WriteLog(3, fn, cts_msg::kTryAttachFCDBSharedMemory);
  {
    // The exclusive lock keeps other holders of this mutex out while the settings change. The
    // inner braces end it before the images are attached.
    std::unique_lock<std::shared_mutex> lock(fc_engine_catset_mutex());
    for (CCsMatch *m : {s.csmatch, s.csmatch_smalldb}) {
      m->SetIgnoreProtocolPortMatching(handle->IGNORE_PROTOCOL_PORT_MATCHING);
      m->SetUnsupportedUrlCheck(c->X_FC_UNSUPPORTED_URL_CHECK_ENABLE);
      m->SetKeywordDBEnable(c->X_KEYWORDDB_ENABLE);
      m->SetCurrentCatVersionSet(c->CAT_VERSIONSET);
    }
  }
  const int method = static_cast<int>(kv_config_number(c->FC_RELOAD_METHOD));
  UrlNames n;
  int r = read_url_names(handle, meta, &n);
  if (r != 0) {
    handle->urldb_ready = 0;
    return r;
  }
  WriteLog(3, fn, cts_msg::kTryAttachHvdb);
  r = s.csmatch->url_dbattach(method, n.main_path.c_str(), nullptr);
  if (r != 0) {
    handle->urldb_ready = 0;
    // The log level depends on the kind of failure: 2 when fc_engine_attach_unmapped accepts the
    // code, otherwise 1. The returned code is translated the same way in both cases.
    WriteLog(fc_engine_attach_unmapped(r) ? 2 : 1, fn, cts_msg::kFailedUrlDbattach, r);
    return fc_engine_attach_result_code(r);
  }
  if (s.enable_smalldb) {
    WriteLog(3, fn, cts_msg::kTryAttachSmalldb);
    int rs = s.csmatch_smalldb->url_dbattach(method, n.small_path.c_str(), n.main_path.c_str());
    // The main image is enough to start with, so this failure only leaves the small matcher
    // detached and begin still returns 0.
    if (rs != 0) {
      WriteLog(2, fn, cts_msg::kFailedSmalldbUrlDbattach, rs);
      s.csmatch_smalldb->url_dbdetach();
    }
  }
  handle->urldb_ready = 1;
  WriteLog(3, fn, cts_msg::kSucceededAttachFCDBSharedMemory);
  return 0;
}

int fc_engine_begin_ipdb(handle_t_ *handle, picojson::value *meta) {
  static const char *fn = "fc_engine_begin_ipdb";
  fc_engine_state_t_ &s = fc_engine_state();
  if (!handle || !handle->fc_conf || !s.csmatch_ipdb) return KVT1_ERR_INTERNAL;
  const fc_engine_conf_t_ *c = handle->fc_conf;
  db_dir_remove_leftovers(handle->DB_PATH, meta);
  WriteLog(3, fn, cts_msg::kTryAttachIPDBSharedMemory);
  {
    std::unique_lock<std::shared_mutex> lock(fc_engine_catset_mutex());
    s.csmatch_ipdb->SetCurrentCatVersionSet(c->CAT_VERSIONSET);
    s.csmatch_ipdb->SetPrivateIpCheck(c->X_IPDB_PRIVATE_IP_CHECK_ENABLE);
  }
  const int method = static_cast<int>(kv_config_number(c->FC_RELOAD_METHOD));
  std::string name, path;
  bool present = false;
  int r = read_ip_name(handle, meta, &name, &present, &path);
  // Lowered before the result is tested, so both failure returns below leave the IP database
  // marked not ready.
  handle->ipdb_ready = 0;
  if (r != 0) return r;
  WriteLog(3, fn, cts_msg::kTryAttachIpdb);
  r = s.csmatch_ipdb->url_dbattach(method, path.c_str(), nullptr);
  if (r != 0) {
    WriteLog(fc_engine_attach_unmapped(r) ? 2 : 1, fn, cts_msg::kFailedUrlDbattach, r);
    return fc_engine_attach_result_code(r);
  }
  handle->ipdb_ready = 1;
  WriteLog(3, fn, cts_msg::kSucceededAttachIPDBSharedMemory);
  return 0;
}

int fc_engine_reload(handle_t_ *handle, int option, picojson::value *meta) {
  static const char *fn = "fc_engine_reload";
  fc_engine_state_t_ &s = fc_engine_state();
  if (!handle || !handle->fc_conf || !s.csmatch || !s.csmatch_smalldb) return KVT1_ERR_INTERNAL;
  const fc_engine_conf_t_ *c = handle->fc_conf;
  WriteLog(3, fn, cts_msg::kReloadMethodByConf, c->FC_RELOAD_METHOD);
  const int method = static_cast<int>(kv_config_number(c->FC_RELOAD_METHOD));
  // Any method other than 2 takes this path and ignores the option: the first call does the whole
  // reload, whichever stage it names.
  if (method != kReloadStaged) {
    WriteLog(4, fn, cts_msg::kReloadMethod0Or1);
    return reload_detach_attach(handle, method, meta);
  }
  WriteLog(4, fn, cts_msg::kReloadMethod2);
  switch (stage_of(option)) {
    case KVT1_OPT_DBMNG_RELOAD_STANDBY: return reload_standby(handle, meta);
    case KVT1_OPT_DBMNG_RELOAD_SWAP: return reload_swap(handle, meta);
    case KVT1_OPT_DBMNG_RELOAD_RELEASE: return reload_release();
    // Under method 2 an option that names no stage changes nothing and still reports success.
    default: return 0;
  }
}

int fc_engine_reload_ipdb(handle_t_ *handle, int option, picojson::value *meta) {
  static const char *fn = "fc_engine_reload_ipdb";
  fc_engine_state_t_ &s = fc_engine_state();
  if (!handle || !handle->fc_conf || !s.csmatch_ipdb) return KVT1_ERR_INTERNAL;
  const fc_engine_conf_t_ *c = handle->fc_conf;
  WriteLog(3, fn, cts_msg::kReloadMethodByConf, c->FC_RELOAD_METHOD);
  const int method = static_cast<int>(kv_config_number(c->FC_RELOAD_METHOD));
  // The configured method is read on each call and shared with the URL databases, so both kinds of
  // reload follow the same scheme.
  if (method != kReloadStaged) return reload_ip_detach_attach(handle, method, meta);
  WriteLog(4, fn, cts_msg::kReloadMethod2);
  switch (stage_of(option)) {
    case KVT1_OPT_DBMNG_RELOAD_STANDBY: return reload_ip_standby(handle, meta);
    case KVT1_OPT_DBMNG_RELOAD_SWAP: return reload_ip_swap(handle, meta);
    case KVT1_OPT_DBMNG_RELOAD_RELEASE: return reload_ip_release();
    default: return 0;
  }
}
