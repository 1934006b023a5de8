/*
 * Keeps the operator's own URL database usable for matching: it turns scdb.now into map images,
 * attaches the image that meta.json names and answers queries from it. One process-wide set of
 * objects is shared by all calls, so sc_engine_init must come first, then the configuration read
 * that begin, reload, end, update and clear insist on. An update only builds a file and records
 * its name in meta; queries see it once a later begin or reload attaches it. handle->usrdb_ready
 * follows the attachment and gates the version query, while the check queries ask only that the
 * matcher exists.
 */
#include "engines/sc_engine.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>

#include <picojson.h>

#include "common/kv_config.h"
#include "common/log/trace_log.h"
#include "common/tools.h"
#include "common/url_components.h"
#include "database/cs_makedb.h"
#include "database/cs_match.h"
#include "database/cs_setshm.h"
#include "database/db_format.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_check.h"
#include "engines/cts_engine_update.h"
#include "engines/db_dir.h"
#include "engines/engine_conf.h"
#include "engines/meta_json.h"
#include "engines/sc_engine_messages.h"
#include "kvt1.h"

namespace {

// Hidden in the unnamed namespace, so other sources reach this state through sc_engine_state().
// The pointers stay null outside init and uninit, which is what the null tests in the functions
// below rely on.
sc_engine_state_t_ g_sc;

// Joins the two parts as they stand. The handle must not be null, so callers test it first, and
// name must be a plain file name.
std::string db_file(const handle_t_ *handle, const char *name) { return std::string(handle->DB_PATH) + "/" + name; }

// Taking the array by reference lets the compiler supply N, so a value that is too long is cut to
// N - 1 characters and still ends in NUL.
template <size_t N>
void set_text(char (&slot)[N], const char *value) {
  snprintf(slot, N, "%s", value);
}

// Passes copies to the helper, so the caller's dir and prefix cannot change. The result is judged
// by the text alone, which is why latest is cleared first: a name left in it from before would
// count as a find.
bool latest_image(const std::string &dir, const std::string &prefix, std::string &latest) {
  std::string d = dir, p = prefix;
  latest.clear();
  tools_dbmng_get_latest_mmap_file(d, p, latest);
  return !latest.empty();
}

/* The first kDbVersionLength bytes of scdb.now (fewer when it is shorter; empty when it
 * cannot be opened). */
std::string get_local_dbversion(const std::string &path) {
  static const char *fn = "get_local_dbversion";
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) {
    int e = errno;
    WriteLog(2, fn, sc_msg::kFailedOpen, path.c_str(), e, strerror(e));
    return std::string();
  }
  char buf[kDbVersionLength + 1] = {0};
  size_t n = fread(buf, 1, kDbVersionLength, f);
  // errno is kept before fclose, which may overwrite it, so the log below reports the read.
  int e = errno;
  fclose(f);
  // strnlen ends the text at the first NUL, so a header holding zero bytes gives a shorter version
  // rather than one with embedded NULs.
  std::string version(buf, strnlen(buf, n));
  // A short file is only logged; the caller still gets the bytes that were there and goes on with
  // them.
  if (n < kDbVersionLength) {
    WriteLog(2, fn, sc_msg::kFailedRead, path.c_str(), e, strerror(e));
    return version;
  }
  WriteLog(3, fn, sc_msg::kGettingLocalSCDBVersion, version.c_str());
  return version;
}

// Empty text counts as not numeric, so the conversions in next_image_name never see an empty
// string. The plain range test does not depend on the locale and accepts no sign or blank, both of
// which strtoll would let through.
bool all_digits(const std::string &s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

/* The next image name after the newest existing one; empty when that name
 * is not of the form scdb.now.<10 digits>.<3 digits>.map. */
std::string next_image_name(const std::string &latest) {
  // The name is cut at fixed offsets. In "scdb.now.2024010101.007.map" the prefix takes 9
  // characters, so the version fills positions 9 to 18, the dot is at 19 and the sequence fills 20
  // to 22.
  const size_t kVersionDigits = kDbVersionLength, kSequenceDigits = 3;
  const int kLastSequence = 999;  // the next image starts the following version
  const size_t p = sizeof(SC_ENGINE_IMAGE_PREFIX) - 1;
  const size_t dot = p + kVersionDigits;
  // This length test must come before latest[dot] and the second substr, which would otherwise
  // reach past the end of a short name. With the offsets above, at least 23 characters are needed.
  if (latest.size() < dot + 1 + kSequenceDigits) return std::string();
  std::string v = latest.substr(p, kVersionDigits);
  if (latest[dot] != '.') return std::string();
  std::string s = latest.substr(dot + 1, kSequenceDigits);
  if (!all_digits(v) || !all_digits(s)) return std::string();
  long long version = strtoll(v.c_str(), nullptr, 10);
  int seq = atoi(s.c_str());
  char buf[64];
  // Sequence 007 gives 008 under the same version. After 999 the version itself is raised and the
  // sequence restarts, so 2024010131.999 leads to 2024010132.001. This is plain addition, not a
  // calendar step: 2024123199 becomes 2024123200. Padding to three digits keeps the fixed offsets
  // valid for the next call.
  if (seq >= kLastSequence)
    snprintf(buf, sizeof buf, SC_ENGINE_IMAGE_PREFIX "%lld.%03d.map", version + 1, 1);
  else
    snprintf(buf, sizeof buf, SC_ENGINE_IMAGE_PREFIX "%s.%03d.map", v.c_str(), seq + 1);
  return buf;
}

/* The image path that meta["scdb"] names (empty for none). */
int scdb_image_path(handle_t_ *handle, picojson::value *meta, std::string *path) {
  // A null meta is treated like one that names no image: success with an empty path, which begin
  // and reload pass on to the matcher.
  if (!meta) {
    path->clear();
    return 0;
  }
  return meta_json_image_path(handle->DB_PATH, meta, SC_ENGINE_META_MEMBER, path);
}

// Turns "/data/scdb.now.2024010101.001.map" into the bare file name that the matcher's
// attached-image test takes; a path without a slash comes back whole.
std::string base_name(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

sc_engine_state_t_ &sc_engine_state() { return g_sc; }

/* ---- Life of the engine objects ---- */

int sc_engine_init(int) {
  // The nothrow form gives null instead of an exception, so all three allocations are tried and
  // tested together. Call this only when no objects are held, since the pointers are overwritten
  // without being freed.
  g_sc.csmatch = new (std::nothrow) CCsMatch();
  g_sc.cssetshm = new (std::nothrow) CCsSetshm();
  g_sc.csmakedb = new (std::nothrow) CCsMakedb();
  g_sc.enable_urldb = false;
  if (!g_sc.csmatch || !g_sc.cssetshm || !g_sc.csmakedb) {
    WriteLog(1, "sc_engine_init", sc_msg::kNoUserObjects);
    // Some of the objects may exist at this point. Deleting null does nothing, so uninit can
    // release whatever was made.
    sc_engine_uninit(0);
    return KVT1_ERR_NOTENOUGHMEMORY;
  }
  g_sc.csmatch->SetUserDB(true);
  return 0;
}

// Each pointer is set to null after its delete, so a repeated call is harmless and later calls see
// that the engine is down.
int sc_engine_uninit(int) {
  delete g_sc.csmatch;
  g_sc.csmatch = nullptr;
  delete g_sc.cssetshm;
  g_sc.cssetshm = nullptr;
  delete g_sc.csmakedb;
  g_sc.csmakedb = nullptr;
  return 0;
}

// Run this after sc_engine_init, which sets the flag back to false. A null handle switches
// building off. Only sc_engine_update looks at the flag; attaching and querying go on without it.
int sc_engine_set_enabled_db(handle_t_ *handle, int) {
  g_sc.enable_urldb = handle && handle_switch_on(handle->URLDB_ENABLE);
  return 0;
}

int sc_engine_read_conf_file(handle_t_ *handle, void **out) {
  static const char *fn = "sc_engine_read_conf_file";
  if (!handle || !out) return KVT1_ERR_INVALIDPARAMETER;

  sc_engine_conf_t_ *c = nullptr;
  // The lambda ties each key to its buffer inside the new record and gives the buffer's size as
  // the limit. engine_conf_read hands the record back through c, which is used only after a zero
  // result.
  int r = engine_conf_read(handle, fn, out, &c, [](sc_engine_conf_t_ *c) {
    return std::vector<kv_config_key_t>{
        {"SC_MMAP_ENABLED", c->SC_MMAP_ENABLED, sizeof c->SC_MMAP_ENABLED, 0},
        {"X_SC_UNSUPPORTED_URL_CHECK_ENABLE", c->X_SC_UNSUPPORTED_URL_CHECK_ENABLE,
         sizeof c->X_SC_UNSUPPORTED_URL_CHECK_ENABLE, 0},
    };
  });
  if (r != 0) return r;
  // An empty setting becomes "0" here because sc_engine_begin passes the text to the matcher as it
  // is.
  if (c->X_SC_UNSUPPORTED_URL_CHECK_ENABLE[0] == '\0') set_text(c->X_SC_UNSUPPORTED_URL_CHECK_ENABLE, "0");
  WriteLog(3, "sc_engine_check_conf", sc_msg::kScMmapEnabled, c->SC_MMAP_ENABLED);
  *out = c;
  WriteLog(3, fn, sc_msg::kEndReadingConfig);
  return 0;
}

/* ---- Image life ---- */

int sc_engine_begin(handle_t_ *handle, picojson::value *meta) {
  static const char *fn = "sc_engine_begin";
  if (!handle || !handle->sc_conf || !g_sc.csmatch) return KVT1_ERR_INTERNAL;
  WriteLog(3, fn, sc_msg::kTryAttachSCDBSharedMemory);
  CCsMatch *m = g_sc.csmatch;
  // The matcher is configured before the attach. sc_engine_reload does not repeat these calls, so
  // a changed setting reaches the matcher only through another begin.
  m->SetIgnoreProtocolPortMatching(handle->IGNORE_PROTOCOL_PORT_MATCHING);
  m->SetUnsupportedUrlCheck(handle->sc_conf->X_SC_UNSUPPORTED_URL_CHECK_ENABLE);
  m->SetCurrentCatVersionSet(SC_ENGINE_CAT_VERSIONSET);

  // Cleared before anything can fail, so every error return below leaves the version query
  // answering KVT1_ERR_DBNOTREADY.
  handle->usrdb_ready = 0;
  std::string path;
  int r = scdb_image_path(handle, meta, &path);
  if (r != 0) return r;  // meta_json_image_path has logged what is wrong
  r = m->url_dbattach(0, path.c_str(), nullptr);
  if (r == 0) {
    handle->usrdb_ready = 1;
    WriteLog(3, fn, sc_msg::kSucceededAttachSCDBSharedMemory);
    return 0;
  }
  // A result that fc_engine_attach_unmapped accepts is logged at level 2 instead of 1, but it is
  // still returned as a mapped code and the handle stays not ready.
  WriteLog(fc_engine_attach_unmapped(r) ? 2 : 1, fn, sc_msg::kFailedUrlDbattach, r);
  return fc_engine_attach_result_code(r);
}

int sc_engine_reload(handle_t_ *handle, int, picojson::value *meta) {
  static const char *fn = "sc_engine_reload";
  if (!handle || !handle->sc_conf || !g_sc.csmatch) return KVT1_ERR_INTERNAL;
  CCsMatch *m = g_sc.csmatch;

  std::string path;
  int r = scdb_image_path(handle, meta, &path);
  if (r != 0) return r;  // meta_json_image_path has logged what is wrong
  // Images are compared by file name, so a reload after an update that built nothing ends here
  // with the current attachment and usrdb_ready untouched. With no image named there is nothing to
  // compare, and the empty path goes on to the standby attach.
  if (!path.empty()) {
    std::string name = base_name(path);
    if (m->alreadyAttach(name)) {
      WriteLog(3, fn, sc_msg::kNotAttachedDueSameName);
      return 0;
    }
  }

  /* The new image is mapped beside the current one first, so a reload
   * whose image cannot be mapped leaves the current one attached and
   * answering. */
  WriteLog(3, fn, sc_msg::kTryAttachSCDBSharedMemory);
  r = m->url_standby_dbattach(0, path.c_str(), nullptr);
  if (r != 0) {
    WriteLog(1, fn, sc_msg::kFailedUrlDbattach, r);
    // Here the release drops the standby that failed to attach. After the swap further down, the
    // same call drops the old image, because the two have changed places by then.
    m->url_release_dbattach(0);
    return fc_engine_attach_result_code(r);
  }

  /* From here nothing can fail: the swap takes an image checked when it
   * was mapped, and the release only unmaps the old one. */
  const bool had_image = handle->usrdb_ready != 0;
  if (had_image) WriteLog(3, fn, sc_msg::kTryDetachSCDBSharedMemory);
  handle->usrdb_ready = 0;
  m->url_swap_dbattach(0);
  m->url_release_dbattach(0);
  if (had_image) WriteLog(3, fn, sc_msg::kSucceededDetachSCDBSharedMemory);
  handle->usrdb_ready = 1;
  WriteLog(3, fn, sc_msg::kSucceededAttachSCDBSharedMemory);
  return 0;
}

int sc_engine_end(handle_t_ *handle, int) {
  static const char *fn = "sc_engine_end";
  if (!handle || !handle->sc_conf || !g_sc.csmatch) return KVT1_ERR_INTERNAL;
  WriteLog(3, fn, sc_msg::kTryDetachSCDBSharedMemory);
  int r = g_sc.csmatch->url_dbdetach();
  // Cleared whatever the detach returned, so a failed detach also leaves the handle not ready.
  handle->usrdb_ready = 0;
  if (r != 0) {
    WriteLog(1, fn, sc_msg::kFailedUrlDbdetach, r);
    return fc_engine_detach_result_code(r);
  }
  WriteLog(3, fn, sc_msg::kSucceededDetachSCDBSharedMemory);
  return 0;
}

int sc_engine_update(handle_t_ *handle, int option, picojson::value *meta) {
  static const char *fn = "sc_engine_update";
  if (!handle || !handle->sc_conf || !g_sc.cssetshm) return KVT1_ERR_INTERNAL;
  // Checked before any file is built, since the new name is stored through get<picojson::object>()
  // at the end, and picojson throws there when the value is of another type.
  if (!meta || !meta->is<picojson::object>()) {
    WriteLog(1, fn, sc_msg::kMetaJsonNotAnObject);
    return KVT1_ERR_INVALIDPARAMETER;
  }
  // Options 0, 2 and 3 force a new image; option 1 alone lets an existing one be reused.
  const bool forced = option == 0 || (option & SC_ENGINE_OPT_NEW_IMAGE) != 0;
  WriteLog(3, fn, sc_msg::kTryUpdateSCDBSharedMemory);

  const std::string dir = handle->DB_PATH;
  db_dir_work_t_ work(handle->DB_PATH, meta);
  std::string db_path = db_file(handle, SC_ENGINE_DB_FILE);
  const std::string version = get_local_dbversion(db_path);
  /* The version is read from a file and becomes part of a file name: it
   * must not be able to leave the database directory. */
  for (char c : version) {
    // Only ASCII letters and digits pass, so neither a slash nor a dot can get into the image
    // name. An empty version passes too, because the loop has nothing to test.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      WriteLog(1, fn, sc_msg::kInvalidScdbVersionForImage, db_path.c_str());
      return KVT1_ERR_DBFILEINVALID;
    }
  }

  std::string prefix = SC_ENGINE_IMAGE_PREFIX;
  // The closing dot makes the prefix match one whole version. For SC_ENGINE_ANY_VERSION the prefix
  // stays "scdb.now.", so the search takes in images of other versions as well.
  if (version != SC_ENGINE_ANY_VERSION) prefix += version + ".";
  std::string latest;
  std::string name;
  // With version 2024010101 and newest image scdb.now.2024010101.004.map, a forced update aims at
  // .005.map, while an unforced one keeps .004.map and finds it already there. When no image
  // matches, or next_image_name cannot read the name, the fallback is .001.map.
  if (latest_image(dir, prefix, latest)) name = forced ? next_image_name(latest) : latest;
  if (name.empty()) name = std::string(SC_ENGINE_IMAGE_PREFIX) + version + ".001.map";

  std::string image_path = dir + "/" + name;
  std::string temp_path = image_path + ".temp";

  int r = 0;
  // With the switch off no image is built and meta stays as it was, yet the call still succeeds
  // and rewrites scdb.info.
  if (g_sc.enable_urldb) {
    bool built = false;
    if (forced) {
      WriteLog(3, fn, sc_msg::kTryForcedCreateNewSharedMemory);
      r = g_sc.cssetshm->CreateNewShm(db_path, temp_path);
      built = true;
    } else if (!CCsCommon::file_exists(image_path.c_str())) {
      WriteLog(3, fn, sc_msg::kTryCreateNewSharedMemoryFor);
      r = g_sc.cssetshm->CreateNewShm(db_path, temp_path);
      built = true;
    }
    /* Only an image this update has just built gets the final name; a
     * ".temp" left over by an earlier failure is never put into place. */
    if (built && r == 0 && CCsCommon::file_exists(temp_path.c_str())) {
      WriteLog(3, fn, sc_msg::kRenaming, temp_path.c_str(), image_path.c_str());
      if (rename(temp_path.c_str(), image_path.c_str()) != 0) {
        int e = errno;
        WriteLog(1, fn, sc_msg::kFailedRename, e, strerror(e));
        r = SETSHM_ERR_CREATE;
      } else {
        // Set only once the rename has succeeded, so meta never names an image that is still under
        // its ".temp" name. The bare name is stored, as meta_json_image_path adds the directory
        // itself.
        meta->get<picojson::object>()[SC_ENGINE_META_MEMBER] = picojson::value(name);
      }
    } else if (built && r == 0) {
      WriteLog(1, fn, sc_msg::kFailedRename, ENOENT, strerror(ENOENT));
      r = SETSHM_ERR_CREATE;
    }
  }

  // Builder and rename failures meet here, which is why the rename branches borrow a SETSHM code:
  // map_builder_result can then translate either. scdb.info is not rewritten in this case.
  if (r != 0) {
    WriteLog(1, fn, sc_msg::kFailedCssetshmCreateNewShm, r);
    return fc_update::map_builder_result(r);
  }
  WriteLog(3, fn, sc_msg::kSucceededUpdateSCDBSharedMemory);
  // The image is already in place and named in meta by now, so an error from this call concerns
  // scdb.info alone.
  return sc_engine_make_info_file(handle);
}

int sc_engine_clear(handle_t_ *handle, int, picojson::value *) {
  static const char *fn = "sc_engine_clear";
  if (!handle || !handle->sc_conf) return KVT1_ERR_INTERNAL;
  WriteLog(3, fn, sc_msg::kTryRemoveAllSCDBSharedMemory);
  std::vector<std::string> names;
  std::string dir = handle->DB_PATH, prefix = SC_ENGINE_IMAGE_PREFIX;
  tools_dbmng_mmap_files(dir, prefix, names);
  for (const std::string &name : names) {
    std::string path = db_file(handle, name.c_str());
    // The list is a snapshot, so a file that has gone since then is passed over without a message.
    if (!CCsCommon::file_exists(path.c_str())) continue;
    // A file that cannot be removed is logged and the loop carries on, so the result is 0 even
    // when some images remain.
    if (unlink(path.c_str()) != 0) {
      int e = errno;
      WriteLog(2, fn, sc_msg::kFailedUnlinkMmap, path.c_str(), e, strerror(e));
    }
  }
  WriteLog(3, fn, sc_msg::kSucceededRemoveAllSCDBSharedMemory);
  return 0;
}

/* ---- Downloads ---- */

int sc_engine_download(handle_t_ *handle, int, int (*)(unsigned long, unsigned long)) {
  static const char *fn = "sc_engine_download";
  // This function returns 0 on every path, a null handle and a failed commit included; failures
  // show only in the log.
  if (!handle) return 0;
  std::string path = db_file(handle, SC_ENGINE_DB_FILE);
  if (CCsCommon::file_exists(path.c_str())) return 0;
  WriteLog(2, fn, sc_msg::kSCDBNotFoundMakeNull);
  // Entries still pending in the builder are dropped first, so they do not end up in the database
  // that the commit writes.
  if (g_sc.csmakedb) g_sc.csmakedb->clear_url_data();
  if (sc_engine_make_commit(handle, 0) != 0) WriteLog(2, fn, sc_msg::kFailedScEngineMakeCommit);
  return 0;
}

int sc_engine_download_complete(handle_t_ *, int) { return 0; }

int sc_engine_cancel_download() { return 0; }

/* ---- Queries ---- */

int sc_engine_dbversion(handle_t_ *handle, char *buf, int *len) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  if (!handle->usrdb_ready) return KVT1_ERR_DBNOTREADY;
  return fc_engine_dbversion(handle, buf, len, g_sc.csmatch);
}

// Needs only the matcher object; unlike the version query it does not look at usrdb_ready, so what
// is returned without an image is up to the matcher. The same holds for sc_engine_get_category.
int sc_engine_get_categories(handle_t_ *, int, std::vector<int> &out) {
  if (!g_sc.csmatch) return KVT1_ERR_DATANOTFOUND;
  return g_sc.csmatch->get_categories(out);
}

int sc_engine_get_category(handle_t_ *, int, int category, CategoryInfo &out) {
  if (!g_sc.csmatch) return KVT1_ERR_DATANOTFOUND;
  return g_sc.csmatch->get_category_info(category, out);
}

/* ---- Check queries ----
 * The user database answers with its own hits only: no small database, no
 * keyword step. A refusing user entry is returned as its code, without
 * items. */

namespace {

// Callers test this before ret < 0, so a refusal reaches the host under its own code and is never
// translated by fc_engine_match_result_code.
bool refusing(int r) { return r == KVT1_ERR_CATEGORISE_BLOCKED_CSL || r == KVT1_ERR_CATEGORISE_BLOCKED_NPI; }

bool tracing() { return fc_engine_detail::tracing(); }

/* Reputation and age rating of a simple-mode item: not rated. */
const int32_t kSimpleUnrated = 255;

/* One url_match3 query of the user database, its items chosen by the
 * matching mode of option: hit makes the item of a hit, simple the
 * simple-mode item from the matcher's result, trace traces a cascade or
 * longest item (a simple item traces its category only). */
template <class Result, class Hit, class Simple, class Trace>
int match3_by_mode(const char *fn, const char *target, int option, CUrlComponents &url, Result *result, Hit hit,
                   Simple simple, Trace trace) {
  url_match3_r_ r;
  // The record is reset before each query, so no field can carry leftover stack contents into an
  // item.
  fc_engine_detail::clear_record(&r);
  WriteLog(4, fn, sc_msg::kUrlMatch3Target, target);
  const int ret = g_sc.csmatch->url_match3(target, option, &r, url);
  if (refusing(ret)) return ret;
  if (ret < 0) return fc_engine_match_result_code(ret, fn, cts_msg::kCallUrlMatch3);
  // The mode is worked out from the same option that the matcher was given, so the way the record
  // is read agrees with the way it was filled.
  const fc_engine_matching_mode_t mode = fc_engine_matching_mode(option, fn);
  // Depending on the mode, for_each_by_mode makes items with hit, from entry i of the record, or
  // with simple, from ret, which is then the category itself. Either way the last lambda receives
  // the item, so storing and tracing are written once for both result types.
  fc_engine_detail::for_each_by_mode(
      mode, r, [&](int i) { return hit(r, i); }, [&] { return simple(ret); },
      [&](const auto &item, int slot) {
        result->items.insert(item);
        if (mode == FC_ENGINE_MATCHING_SIMPLE) {
          WriteLog(4, fn, sc_msg::kItemCategory, slot, item.category);
        } else if (tracing()) {
          trace(item, slot);
        }
      });
  return 0;
}

}  // namespace

int sc_engine_check_url2(handle_t_ *, const char *matching_url, int option, check2_result *result,
                         CUrlComponents &url) {
  static const char *fn = "sc_engine_check_url2";
  if (!matching_url || !result) return KVT1_ERR_INVALIDPARAMETER;
  if (!g_sc.csmatch) return KVT1_ERR_DBNOTREADY;
  url_match2_r_ r;
  // Zeroed because the hit count and the parallel arrays are read from this record afterwards.
  memset(&r, 0, sizeof r);
  WriteLog(4, fn, sc_msg::kUrlMatch2Target, matching_url);
  int ret = g_sc.csmatch->url_match2(matching_url, option, &r, url);
  if (refusing(ret)) return ret;
  if (ret < 0) return fc_engine_match_result_code(ret, fn, cts_msg::kCallUrlMatch2);

  const int n = fc_engine_detail::hit_count(r.count);
  for (int i = 0; i < n; i++) {
    check2_result_item item;
    item.category = r.category[i];
    // The item carries just the first category; the matcher's second and third appear only in the
    // trace below.
    item.category_2nd = 0;
    item.category_3rd = 0;
    item.level = r.level[i];
    // The length is limited by the destination, leaving one byte for the NUL, so a longer matched
    // URL is cut and the source is never read beyond that limit.
    size_t tlen = strnlen(r.turl[i], sizeof item.turl - 1);
    memcpy(item.turl, r.turl[i], tlen);
    item.turl[tlen] = '\0';
    item.flag = r.flag[i];
    item.domain_length = r.domain_length[i];
    item.path_length = r.path_length[i];
    // Check-2 items are marked unrated in every mode, not only in simple mode as the constant's
    // name suggests.
    item.reputation = kSimpleUnrated;
    item.age_rating = kSimpleUnrated;
    result->items.insert(item);
    if (tracing()) {
      WriteLog(4, fn, sc_msg::kItemCategory, i, item.category);
      WriteLog(4, fn, sc_msg::kItemCategory2nd, i, r.category_2nd[i]);
      WriteLog(4, fn, sc_msg::kItemCategory3rd, i, r.category_3rd[i]);
      WriteLog(4, fn, sc_msg::kItemLevel, i, item.level);
      WriteLog(4, fn, sc_msg::kItemFlag, i, item.flag);
      WriteLog(4, fn, sc_msg::kItemDomainLength, i, item.domain_length);
      WriteLog(4, fn, sc_msg::kItemPathLength, i, item.path_length);
      WriteLog(4, fn, sc_msg::kItemTurl, i, item.turl);
    }
  }
  return 0;
}

int sc_engine_check_url3(handle_t_ *, const char *matching_url, int option, check3_result *result,
                         CUrlComponents &url) {
  static const char *fn = "sc_engine_check_url3";
  if (!matching_url || !result) return KVT1_ERR_INVALIDPARAMETER;
  if (!g_sc.csmatch) return KVT1_ERR_DBNOTREADY;
  return match3_by_mode(
      fn, matching_url, option, url, result,
      [](const url_match3_r_ &r, int i) {
        check3_result_item item;
        item.category = r.category[i];
        item.level = r.level[i];
        item.reputation = r.reputation[i];
        item.flag = r.flag[i];
        item.domain_length = r.domain_length[i];
        item.path_length = r.path_length[i];
        return item;
      },
      [](int ret) {
        check3_result_item item;
        item.category = ret;
        return item;
      },
      [](const check3_result_item &item, int slot) {
        WriteLog(4, fn, sc_msg::kItemCategory, slot, item.category);
        WriteLog(4, fn, sc_msg::kItemCategory2nd, slot, item.category_2nd);
        WriteLog(4, fn, sc_msg::kItemCategory3rd, slot, item.category_3rd);
        WriteLog(4, fn, sc_msg::kItemLevel, slot, item.level);
        WriteLog(4, fn, sc_msg::kItemReputation, slot, item.reputation);
        WriteLog(4, fn, sc_msg::kItemFlag, slot, item.flag);
        WriteLog(4, fn, sc_msg::kItemDomainLength, slot, item.domain_length);
        WriteLog(4, fn, sc_msg::kItemPathLength, slot, item.path_length);
      });
}

int sc_engine_check_categorize_url(handle_t_ *, CUrlComponents &url, int option, int,
                                   check_categorize_url_result *result) {
  static const char *fn = "sc_engine_check_categorize_url";
  if (!result) return KVT1_ERR_INVALIDPARAMETER;
  if (!g_sc.csmatch) return KVT1_ERR_DBNOTREADY;
  // Held in a local variable because target.c_str() must stay valid until the query has finished.
  const std::string target = url.matching_url();
  return match3_by_mode(
      fn, target.c_str(), CCsCommon::convert_option(option), url, result,
      [](const url_match3_r_ &r, int i) {
        check_categorize_url_result_item item;
        item.category = r.category[i];
        item.reputation = r.reputation[i];
        item.age_rating = r.age_rating[i];
        item.flag = r.flag[i];
        item.domain_length = r.domain_length[i];
        item.path_length = r.path_length[i];
        return item;
      },
      [](int ret) {
        check_categorize_url_result_item item;
        item.category = ret;
        item.reputation = kSimpleUnrated;
        item.age_rating = kSimpleUnrated;
        return item;
      },
      [](const check_categorize_url_result_item &item, int slot) {
        WriteLog(4, fn, sc_msg::kItemCategory, slot, item.category);
        WriteLog(4, fn, sc_msg::kItemCategory2nd, slot, item.category_2nd);
        WriteLog(4, fn, sc_msg::kItemCategory3rd, slot, item.category_3rd);
        WriteLog(4, fn, sc_msg::kItemReputation, slot, item.reputation);
        WriteLog(4, fn, sc_msg::kItemAgeRating, slot, item.age_rating);
        WriteLog(4, fn, sc_msg::kItemFlag, slot, item.flag);
        WriteLog(4, fn, sc_msg::kItemDomainLength, slot, item.domain_length);
        WriteLog(4, fn, sc_msg::kItemPathLength, slot, item.path_length);
      });
}

/* ---- Version file ---- */

int sc_engine_make_info_file(handle_t_ *handle) {
  static const char *fn = "make_info_file";
  if (!handle) return KVT1_ERR_INTERNAL;
  std::string now = db_file(handle, SC_ENGINE_DB_FILE);
  std::string info = db_file(handle, SC_ENGINE_INFO_FILE);
  // scdb.now is read and closed before scdb.info is opened for writing, so a missing or short
  // database leaves the previous scdb.info intact.
  FILE *in = fopen(now.c_str(), "rb");
  if (!in) {
    int e = errno;
    WriteLog(1, fn, sc_msg::kReadingOpenScdbFailed, e, strerror(e), now.c_str());
    return KVT1_ERR_DL_OPENFAIL;
  }
  // The extra zeroed byte ends the text after a full read, so it can be printed with %s.
  char version[kDbVersionLength + 1] = {0};
  size_t n = fread(version, 1, kDbVersionLength, in);
  int e = errno;
  fclose(in);
  if (n < kDbVersionLength) {
    WriteLog(1, fn, sc_msg::kReadFcdbHeaderFailed, e, strerror(e), now.c_str());
    return KVT1_ERR_USRDB_WRITEFAIL;
  }
  FILE *out = tools_fopen_nofollow(info.c_str(), "w");
  if (!out) {
    e = errno;
    WriteLog(1, fn, sc_msg::kWritintOpenScdbInfoFailed, e, strerror(e), info.c_str());
    return KVT1_ERR_USRDB_OPENFAIL;
  }
  // Output is buffered, so a full disk may show up only when fclose flushes it; both results
  // therefore count. fclose stands first in the condition so that the file is closed even after a
  // failed print, and testing ok second keeps the errno of the first failure for the log.
  bool ok = fprintf(out, "%s\n", version) >= 0;
  e = errno;
  if (fclose(out) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    WriteLog(1, fn, sc_msg::kWriteScdbInfoFailed, e, strerror(e), info.c_str());
    return KVT1_ERR_USRDB_WRITEFAIL;
  }
  return 0;
}
