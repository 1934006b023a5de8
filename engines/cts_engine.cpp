// The URL database engine: its objects, configuration, end, versions,
// keyword-database steps, category version set and category getters.
#include "engines/cts_engine.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <new>

#include "common/kv_config.h"
#include "common/log/trace_log.h"
#include "common/tools.h"
#include "database/cs_match.h"
#include "database/cs_match_ipdb.h"
#include "database/cs_setshm.h"
#include "database/cs_setshm_ipdb.h"
#include "engines/cts_engine_messages.h"
#include "engines/download_client.h"
#include "engines/engine_conf.h"
#include "engines/engine_host.h"
#include "kvt1.h"

namespace {

// One per process: all handles meet in these matchers and switches, so a change made through one
// handle is seen by the others.
fc_engine_state_t_ g_state;
// Held shared while a matcher answers category questions and exclusively while the version set
// changes. It is not recursive, so code that holds it must not call the category getters or
// fc_engine_cat_versionset.
std::shared_mutex g_catset_mutex;
// Not owned: it is neither created nor deleted here, so the host object must live as long as it is
// set.
engine_host *g_host = nullptr;
// The keyword database's pass phrase (kvt1.conf KWDB_PASSWORD): a
// deployment secret, kept here rather than in the handle's record and
// never logged.
char g_kwdb_password[64];

// The version set the download client names in its information requests.
class catset_for_downloads_t_ : public dl_versionset_source {
 public:
  // Asks anew at each call, so a set reserved later shows up in the next request.
  std::string cat_versionset() const override { return fc_engine_cat_versionset(); }
};
// A static object, so the address given to the download client by the init operations stays valid.
const catset_for_downloads_t_ g_catset_for_downloads;
// Results of CCsMatch::UpdateKeywordDB that have their own engine code:
// the file cannot be opened, is not a keyword database, or its image
// cannot be made.
enum { KEYWORD_UPDATE_ERR_OPEN = 1, KEYWORD_UPDATE_ERR_INVALID = 2, KEYWORD_UPDATE_ERR_IMAGE = 3 };
// Option bit of fc_engine_keyworddb_update that selects the keyword step.
const int FC_ENGINE_OPT_KEYWORDDB = 0x4;

// N is taken from the array itself, so the size cannot be given wrongly; a longer value is cut to
// N - 1 characters and terminated.
template <size_t N>
void set_text(char (&slot)[N], const char *value) {
  snprintf(slot, N, "%s", value);
}

// Copies a version text as every version query answers it.
int copy_version(const char *text, char *buf, int *len) {
  // Works in two calls: without a buffer it reports the size needed, terminator included, and with
  // one it copies. For a text of 4 characters *len becomes 5 either way.
  if (!len) return KVT1_ERR_INVALIDPARAMETER;
  if (!text) text = "";
  const size_t n = strlen(text);
  if (!buf) {
    *len = static_cast<int>(n + 1);
    return 0;
  }
  // A *len equal to the text's length is refused too, as the terminator needs one more byte. The
  // test for 0 and below must come before the cast, which would turn a negative length into a huge
  // one. On overflow, buf and *len stay as they were.
  if (*len <= 0 || n >= static_cast<size_t>(*len)) return KVT1_ERR_BUFFEROVERFLOW;
  memcpy(buf, text, n + 1);
  *len = static_cast<int>(n + 1);
  return 0;
}

// Runs f on the matcher that answers category questions: the main URL
// matcher when the URL databases are in use, else the IP matcher, else
// nothing (0, output untouched).
template <typename F>
int with_category_matcher(F f) {
  // The lock is held until f returns, so f sees one version set throughout and must not take this
  // lock again.
  std::shared_lock<std::shared_mutex> lock(g_catset_mutex);
  // The switch decides, not the pointer: with the URL databases in use but no matcher made, the
  // answer is 0 and the IP matcher is not tried.
  if (g_state.enable_urldb) return g_state.csmatch ? static_cast<int>(f(*g_state.csmatch)) : 0;
  if (g_state.enable_ipdb) return g_state.csmatch_ipdb ? static_cast<int>(f(*g_state.csmatch_ipdb)) : 0;
  return 0;
}

// Refuses missing essentials first, then fills in defaults, and logs at the end, so that the
// logged reload method is the one in force.
int check_conf(fc_engine_conf_t_ *c) {
  static const char *fn = "fc_engine_check_conf";
  if (c->FC_DL_HOST[0] == '\0') {
    WriteLog(1, fn, cts_msg::kInvalidFcDlHost, c->FC_DL_HOST);
    return KVT1_ERR_INVALIDVALUE;
  }
  if (c->FC_DL_PATH[0] == '\0') {
    WriteLog(1, fn, cts_msg::kInvalidFcDlPath, c->FC_DL_PATH);
    return KVT1_ERR_INVALIDVALUE;
  }
  // Read as a number, so an empty or non-numeric text passes as 0; the
  // download steps compare the text itself.
  if (!kv_config_in_range(c->FC_PROTOCOL, 0, 1)) {
    WriteLog(1, fn, cts_msg::kInvalidFcProtocol, c->FC_PROTOCOL);
    return KVT1_ERR_INVALIDVALUE;
  }
  if (c->FC_PLACE[0] == '\0') {
    WriteLog(1, fn, cts_msg::kInvalidFcPlace, c->FC_PLACE);
    return KVT1_ERR_INVALIDVALUE;
  }
  // Just an empty text is replaced in these switches; anything else stays as read.
  if (c->X_FC_UNSUPPORTED_URL_CHECK_ENABLE[0] == '\0') set_text(c->X_FC_UNSUPPORTED_URL_CHECK_ENABLE, "1");
  if (c->X_KEYWORDDB_ENABLE[0] == '\0') set_text(c->X_KEYWORDDB_ENABLE, "0");
  // The empty text needs its own test, because read as a number it is 0 and would pass the range.
  // A text such as 7 lies outside 0 to 2 and becomes 1.
  if (c->FC_RELOAD_METHOD[0] == '\0' || !kv_config_in_range(c->FC_RELOAD_METHOD, 0, 2))
    set_text(c->FC_RELOAD_METHOD, "1");
  if (c->X_IPDB_PRIVATE_IP_CHECK_ENABLE[0] == '\0') set_text(c->X_IPDB_PRIVATE_IP_CHECK_ENABLE, "1");

  WriteLog(3, fn, cts_msg::kFcDlHost, c->FC_DL_HOST);
  WriteLog(3, fn, cts_msg::kFcDlPath, c->FC_DL_PATH);
  WriteLog(3, fn, cts_msg::kFcDlPathSmalldb, c->FC_DL_PATH_SMALLDB);
  WriteLog(3, fn, cts_msg::kFcDlPathIpdb, c->FC_DL_PATH_IPDB);
  WriteLog(3, fn, cts_msg::kFcProtocol, c->FC_PROTOCOL);
  WriteLog(3, fn, cts_msg::kFcPlace, c->FC_PLACE);
  WriteLog(3, fn, cts_msg::kFcReloadMethod, c->FC_RELOAD_METHOD);
  return 0;
}

}  // namespace

/* ---- Host ---- */

void engine_host_set(engine_host *host) { g_host = host; }
engine_host *engine_host_get() { return g_host; }
// With no host set, the process counts as the daemon.
engine_host_kind_t engine_host_kind() { return g_host ? g_host->kind() : ENGINE_HOST_DAEMON; }
int engine_host_download_callback(unsigned long done, unsigned long total) {
  // Without a host there is nobody to ask, and the answer is 0.
  return g_host ? g_host->download_callback(done, total) : 0;
}

/* ---- State ---- */

fc_engine_state_t_ &fc_engine_state() { return g_state; }
// For engine code elsewhere that must join the same locking; the rules at g_catset_mutex apply
// there as well.
std::shared_mutex &fc_engine_catset_mutex() { return g_catset_mutex; }

/* ---- Life ---- */

// The embedded library calls the init operations at every handle begin:
// objects that exist already are kept, so images attached for another
// handle stay in use and nothing leaks.
int fc_engine_init(int) {
  fc_engine_state_t_ &s = g_state;
  // Set in both init operations, so either one is enough for the download client to have its
  // source.
  download_set_versionset_source(&g_catset_for_downloads);
  if (!s.csmatch) s.csmatch = new (std::nothrow) CCsMatch();
  if (!s.cssetshm) s.cssetshm = new (std::nothrow) CCsSetshm();
  if (!s.csmatch_smalldb) s.csmatch_smalldb = new (std::nothrow) CCsMatch();
  if (!s.cssetshm_smalldb) s.cssetshm_smalldb = new (std::nothrow) CCsSetshm();
  // Repeated at each init, for objects kept from an earlier one as well as for new ones.
  if (s.csmatch_smalldb) s.csmatch_smalldb->SetSmallDB(true);
  if (s.cssetshm_smalldb) s.cssetshm_smalldb->SetSmallDB(true);
  // Off until fc_engine_set_enabled_db reads the handle's switches, so that call has to come after
  // the init operations.
  s.enable_urldb = false;
  // Tested together after all four attempts. On failure the objects that were made stay in place,
  // and a later init makes the missing ones.
  if (!s.csmatch || !s.cssetshm || !s.csmatch_smalldb || !s.cssetshm_smalldb) {
    WriteLog(1, "fc_engine_init", cts_msg::kNoUrlObjects);
    return KVT1_ERR_NOTENOUGHMEMORY;
  }
  return 0;
}

int fc_engine_init_ipdb(int) {
  fc_engine_state_t_ &s = g_state;
  download_set_versionset_source(&g_catset_for_downloads);
  if (!s.csmatch_ipdb) s.csmatch_ipdb = new (std::nothrow) CCsMatchIPDB();
  if (!s.cssetshm_ipdb) s.cssetshm_ipdb = new (std::nothrow) CCsSetshmIPDB();
  // Cleared here just as fc_engine_init clears the URL switch; the two init operations do not
  // touch each other's switch.
  s.enable_ipdb = false;
  if (!s.csmatch_ipdb || !s.cssetshm_ipdb) {
    WriteLog(1, "fc_engine_init_ipdb", cts_msg::kNoIpObjects);
    return KVT1_ERR_NOTENOUGHMEMORY;
  }
  return 0;
}

int fc_engine_uninit(int) {
  fc_engine_state_t_ &s = g_state;
  // The pass phrase goes with the URL objects, since their matcher is what it is handed to.
  explicit_bzero(g_kwdb_password, sizeof g_kwdb_password);
  // The matchers are deleted without a lock, so no other thread may still be using them. The null
  // pointers let a later init make new objects and turn the category getters' answers into 0. The
  // IP objects have their own operation.
  delete s.csmatch;
  s.csmatch = nullptr;
  delete s.cssetshm;
  s.cssetshm = nullptr;
  delete s.csmatch_smalldb;
  s.csmatch_smalldb = nullptr;
  delete s.cssetshm_smalldb;
  s.cssetshm_smalldb = nullptr;
  return 0;
}

int fc_engine_uninit_ipdb(int) {
  fc_engine_state_t_ &s = g_state;
  delete s.csmatch_ipdb;
  s.csmatch_ipdb = nullptr;
  delete s.cssetshm_ipdb;
  s.cssetshm_ipdb = nullptr;
  return 0;
}

int fc_engine_set_enabled_db(handle_t_ *handle, int) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  // Both switches are written at each call, so the last handle to come through here decides for
  // the process.
  g_state.enable_urldb = handle_switch_on(handle->URLDB_ENABLE);
  g_state.enable_ipdb = handle_switch_on(handle->IPDB_ENABLE);
  return 0;
}

/* ---- Configuration ---- */

int fc_engine_read_conf_file(handle_t_ *handle, void **out) {
  static const char *fn = "fc_engine_read_conf_file";
  if (!handle || !out) return KVT1_ERR_INVALIDPARAMETER;

  // Read into a local first, so that a failed read or check leaves the pass phrase in force
  // unchanged.
  char password[sizeof g_kwdb_password] = {0};
  fc_engine_conf_t_ *c = nullptr;
  // The key table holds pointers into c and password, which the reader fills, so both must stay in
  // place until the call returns.
  int r = engine_conf_read(handle, fn, out, &c, [&password](fc_engine_conf_t_ *c) {
    // Set before any key is read, so it holds for a file that does not name the key.
    set_text(c->FC_RELOAD_METHOD, "1");
// One name serves as both the key in the file and the field of the record; sizeof gives the true
// capacity because the fields are arrays.
#define FC_KEY(name, flags) {#name, c->name, sizeof(c->name), flags}
    std::vector<kv_config_key_t> keys = {
        FC_KEY(FC_DL_HOST, 0),
        FC_KEY(FC_DL_PATH, 0),
        FC_KEY(FC_PROTOCOL, 0),
        FC_KEY(FC_PLACE, KV_CONFIG_PERCENT_ENCODE),
        FC_KEY(X_FC_UNSUPPORTED_URL_CHECK_ENABLE, 0),
        FC_KEY(X_KEYWORDDB_ENABLE, 0),
        FC_KEY(FC_RELOAD_METHOD, 0),
        FC_KEY(FC_DL_PATH_SMALLDB, 0),
        FC_KEY(CAT_VERSIONSET, 0),
        FC_KEY(FC_DL_PATH_IPDB, 0),
        FC_KEY(X_IPDB_PRIVATE_IP_CHECK_ENABLE, 0),
        {"KWDB_PASSWORD", password, sizeof password, KV_CONFIG_SECRET},
        // Traced only in the daemon; the embedded library's own reader
        // takes these two.
        FC_KEY(X_SOURCE_IP_V4, 0),
        FC_KEY(X_SOURCE_PORT_RANGE, 0),
    };
#undef FC_KEY
    // Drops the last two entries by position, so the two X_SOURCE keys must stay at the end of the
    // table; a key added after them would be dropped in their place.
    if (engine_host_kind() == ENGINE_HOST_EMBEDDED) keys.resize(keys.size() - 2);
    return keys;
  });
  if (r == 0) {
    r = check_conf(c);
    // This function hands out the record after both steps have succeeded; one refused by
    // check_conf is freed here.
    if (r != 0) MY_FREE(c);
  }
  if (r != 0) {
    // explicit_bzero, because a plain memset of a local that is about to go out of use may be
    // optimised away.
    explicit_bzero(password, sizeof password);
    return r;
  }
  // Copies the whole array, whose size is that of the target by declaration. A file without the
  // key leaves the local all zero, so an earlier pass phrase is replaced by the empty text.
  memcpy(g_kwdb_password, password, sizeof password);
  explicit_bzero(password, sizeof password);
  if (c->FC_DL_PATH_SMALLDB[0] != '\0') g_state.enable_smalldb = true;
  *out = c;
  WriteLog(3, fn, cts_msg::kEndReadingConfig);
  return 0;
}

/* ---- End ---- */

int fc_engine_end(handle_t_ *handle, int) {
  static const char *fn = "fc_engine_end";
  if (!handle || !handle->fc_conf) return KVT1_ERR_INTERNAL;
  WriteLog(3, fn, cts_msg::kTryDetachFCDBSharedMemory);
  WriteLog(3, fn, cts_msg::kTryDetachHvdb);
  // Detaches the images but keeps the objects, which fc_engine_uninit deletes; a missing object is
  // passed over.
  if (g_state.csmatch) g_state.csmatch->url_dbdetach();
  WriteLog(3, fn, cts_msg::kTryDetachSmalldb);
  if (g_state.csmatch_smalldb) g_state.csmatch_smalldb->url_dbdetach();
  // From here on the version queries for this handle answer KVT1_ERR_DBNOTREADY.
  handle->urldb_ready = 0;
  WriteLog(3, fn, cts_msg::kSucceededDetachFCDBSharedMemory);
  return 0;
}

int fc_engine_end_ipdb(handle_t_ *handle, int) {
  static const char *fn = "fc_engine_end_ipdb";
  if (!handle || !handle->fc_conf) return KVT1_ERR_INTERNAL;
  WriteLog(3, fn, cts_msg::kTryDetachIPDBSharedMemory);
  WriteLog(3, fn, cts_msg::kTryDetachIpdb);
  // Same steps as fc_engine_end for the IP matcher, with the handle's other ready flag.
  if (g_state.csmatch_ipdb) g_state.csmatch_ipdb->url_dbdetach();
  handle->ipdb_ready = 0;
  WriteLog(3, fn, cts_msg::kSucceededDetachIPDBSharedMemory);
  return 0;
}

int fc_engine_cancel_download() { return 0; }

/* ---- Versions ---- */

int fc_engine_dbversion(handle_t_ *, char *buf, int *len, CCsMatch *match) {
  // This form takes the matcher from the caller and does not look at the handle, so the ready test
  // is left to the caller; the forms without a matcher argument make it first.
  if (!match) return KVT1_ERR_DBNOTREADY;
  return copy_version(match->GetDBVersionString(), buf, len);
}

int fc_engine_ipdbversion(handle_t_ *, char *buf, int *len, CCsMatchIPDB *match) {
  if (!match) return KVT1_ERR_DBNOTREADY;
  return copy_version(match->GetDBVersionString(), buf, len);
}

int fc_engine_dbversion(handle_t_ *handle, char *buf, int *len) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  if (!handle->urldb_ready) return KVT1_ERR_DBNOTREADY;
  return fc_engine_dbversion(handle, buf, len, g_state.csmatch);
}

int fc_engine_smalldbversion(handle_t_ *handle, char *buf, int *len) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  // The main and the small database share one ready flag.
  if (!handle->urldb_ready) return KVT1_ERR_DBNOTREADY;
  return fc_engine_dbversion(handle, buf, len, g_state.csmatch_smalldb);
}

int fc_engine_ipdbversion(handle_t_ *handle, char *buf, int *len) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  if (!handle->ipdb_ready) return KVT1_ERR_DBNOTREADY;
  return fc_engine_ipdbversion(handle, buf, len, g_state.csmatch_ipdb);
}

int fc_engine_keyword_dbversion(handle_t_ *, char *buf, int *len) {
  // No ready test here: without a matcher the version is the empty text, reported with a length of
  // 1 and result 0.
  const char *text = g_state.csmatch ? g_state.csmatch->GetKeywordDBVersionString() : "";
  return copy_version(text, buf, len);
}

/* ---- Keyword database ---- */

int fc_engine_keyworddb_update(handle_t_ *handle, int option) {
  static const char *fn = "fc_engine_keyworddb_update";
  if (!handle || !handle->fc_conf) return KVT1_ERR_INTERNAL;
  // Option 0 asks for every step; otherwise the bit must be there. Option 0x3 lacks 0x4, so the
  // step is passed over and the call still ends with 0.
  bool selected = option == 0 || (option & FC_ENGINE_OPT_KEYWORDDB) != 0;
  // The handle's switch overrides the option, and just the exact text 0 turns the step off.
  if (strcmp(handle->X_KEYWORDDB_ENABLE, "0") == 0) selected = false;
  if (selected && g_state.enable_urldb && g_state.csmatch) {
    WriteLog(3, fn, cts_msg::kTryUpdateKeywordDB);
    std::string path = std::string(handle->DB_PATH) + "/keyworddb";
    // Must come before the update that follows. An empty pass phrase is not handed over, so the
    // matcher keeps whatever it had.
    if (g_kwdb_password[0] != '\0') g_state.csmatch->SetKeywordDBPassword(g_kwdb_password);
    int r = g_state.csmatch->UpdateKeywordDB(path);
    if (r != 0) {
      WriteLog(1, fn, cts_msg::kFailedCsmatchUpdateKeywordDB, r);
      // Turns the matcher's codes into the engine's: 2 becomes KVT1_ERR_DBFILEINVALID, and a code
      // outside the three, such as 7, becomes KVT1_ERR_INTERNAL.
      switch (r) {
        case KEYWORD_UPDATE_ERR_OPEN: return KVT1_ERR_DBFILEOPENFAIL;
        case KEYWORD_UPDATE_ERR_INVALID: return KVT1_ERR_DBFILEINVALID;
        case KEYWORD_UPDATE_ERR_IMAGE: return KVT1_ERR_SHMCREATEFAIL;
        default: return KVT1_ERR_INTERNAL;
      }
    }
  }
  // Also reached when the step was not selected or there was nothing to update, so this line alone
  // does not prove that an update ran.
  WriteLog(3, fn, cts_msg::kSucceededUpdateKeywordDB);
  return 0;
}

int fc_engine_keyworddb_reload(handle_t_ *handle, int) {
  static const char *fn = "fc_engine_keyworddb_reload";
  // Here a missing matcher is an error, whereas the update passes over it. Neither the option nor
  // the handle's keyword switch is consulted.
  if (!handle || !handle->fc_conf || !g_state.csmatch) return KVT1_ERR_INTERNAL;
  WriteLog(3, fn, cts_msg::kTryReloadKeywordDB);
  int r = g_state.csmatch->ReloadKeywordDB();
  if (r != 0) {
    WriteLog(1, fn, cts_msg::kFailedReloadKeywordDB, r);
    // The matcher's own code is found just in the log line; callers see a single error.
    return KVT1_ERR_INTERNAL;
  }
  WriteLog(3, fn, cts_msg::kSucceededReloadKeywordDB);
  return 0;
}

int fc_engine_keyworddb_clear_temporary(handle_t_ *, int) {
  // Without a matcher there is nothing temporary to clear, which counts as success.
  if (!g_state.csmatch) return 0;
  return static_cast<int>(g_state.csmatch->ClearTemporaryKeywordDB());
}

int fc_engine_keyworddb_close() {
  // Closes the keyword part alone; the matcher object stays and goes on answering URL and category
  // questions.
  if (g_state.csmatch) g_state.csmatch->FiniKeywordDB();
  return 0;
}

/* ---- Category version set ---- */

int fc_engine_cat_versionset_list(handle_t_ *, int unused, void **out, unsigned long *out_len) {
  if (!out || !out_len) return KVT1_ERR_INVALIDPARAMETER;
  // With no matcher in use the result is 0 and *out and *out_len keep what the caller put there,
  // so they should be set beforehand.
  return with_category_matcher([&](auto &m) { return m.get_cat_versionset_list(unused, out, out_len); });
}

namespace {

// The set text goes verbatim into every information request of the
// download client, so only the two forms a set can take are let through:
// anything else (a CR LF above all) could add headers to those requests.
bool is_cat_versionset_text(const char *set) {
  if (strcmp(set, "LATEST") == 0) return true;
  // The n >= 10 test stops at an eleventh digit, so a long text is not read to its end. 1234567890
  // passes, nine digits fail at the return, and the empty text fails there with n at 0.
  size_t n = 0;
  for (; set[n]; ++n)
    if (set[n] < '0' || set[n] > '9' || n >= 10) return false;
  return n == 10;
}

}  // namespace

int fc_engine_reserve_cat_versionset(const char *set) {
  if (!set) return KVT1_ERR_INVALIDPARAMETER;
  if (!is_cat_versionset_text(set)) {
    // The text itself is not logged: it may hold line breaks.
    WriteLog(1, "fc_engine_reserve_cat_versionset",
             "Invalid category versionset (length %zu): neither LATEST nor YYYYMMDDNN.", strlen(set));
    return KVT1_ERR_INVALIDPARAMETER;
  }
  // Waits for running category questions and holds off new ones, so none of them sees the set
  // change midway. The text is checked before, outside the lock.
  std::unique_lock<std::shared_mutex> lock(g_catset_mutex);
  // The same order of choice as with_category_matcher, so the set changes on the matcher that
  // answers the questions. Without a matcher nothing is reserved and the result is 0.
  if (g_state.enable_urldb) return g_state.csmatch ? g_state.csmatch->SetCurrentCatVersionSet(set) : 0;
  if (g_state.enable_ipdb) return g_state.csmatch_ipdb ? g_state.csmatch_ipdb->SetCurrentCatVersionSet(set) : 0;
  return 0;
}

std::string fc_engine_cat_versionset() {
  // Repeats the choice of with_category_matcher, which can pass on nothing but an int. The text is
  // returned by value, so it stays good after the lock is released and the set changes.
  std::shared_lock<std::shared_mutex> lock(g_catset_mutex);
  if (g_state.enable_urldb) return g_state.csmatch ? g_state.csmatch->GetCurrentCatVersionSet() : std::string();
  if (g_state.enable_ipdb)
    return g_state.csmatch_ipdb ? g_state.csmatch_ipdb->GetCurrentCatVersionSet() : std::string();
  return std::string();
}

/* ---- Category information ---- */

int fc_engine_get_categories(handle_t_ *, int, std::vector<int> &out) {
  // This getter and those below share one form: the handle and the number after it are not used,
  // and the lambda runs under the shared lock. It is compiled for both matcher types, so a method
  // called here must exist in each. A result of 0 may also mean that no matcher was asked and out
  // is untouched.
  return with_category_matcher([&](auto &m) { return m.get_categories(out); });
}

int fc_engine_get_iab_categories(handle_t_ *, int, int tier, std::vector<int> &out) {
  return with_category_matcher([&](auto &m) { return m.get_iab_categories(tier, out); });
}

int fc_engine_get_reputations(handle_t_ *, int, std::vector<int> &out) {
  return with_category_matcher([&](auto &m) { return m.get_reputations(out); });
}

int fc_engine_get_age_ratings(handle_t_ *, int, std::vector<int> &out) {
  return with_category_matcher([&](auto &m) { return m.get_age_ratings(out); });
}

int fc_engine_get_category(handle_t_ *, int, int category, CategoryInfo &out) {
  return with_category_matcher([&](auto &m) { return m.get_category_info(category, out); });
}

int fc_engine_get_iab_category(handle_t_ *, int, int category, int tier, CategoryInfo &out) {
  // An IAB category is identified by its number together with its tier.
  return with_category_matcher([&](auto &m) { return m.get_iab_info(category, tier, out); });
}

int fc_engine_get_reputation(handle_t_ *, int, int reputation, CategoryInfo &out) {
  return with_category_matcher([&](auto &m) { return m.get_reputation_info(reputation, out); });
}

int fc_engine_get_age_rating(handle_t_ *, int, int age_rating, CategoryInfo &out) {
  return with_category_matcher([&](auto &m) { return m.get_age_rating_info(age_rating, out); });
}

int fc_engine_get_category_map(handle_t_ *, int, int category, MapInfo &out) {
  // The result cannot tell a found row from an unasked matcher; get_category_id therefore compares
  // the row's key with the id.
  return with_category_matcher([&](auto &m) { return m.get_category_map(category, out); });
}

int fc_engine_get_iab_category_map(handle_t_ *, int, int category, int, MapInfo &out) {
  // The tier argument is not passed on: the map is searched by the category number alone.
  return with_category_matcher([&](auto &m) { return m.get_iab_map(category, out); });
}

int fc_engine_get_reputation_map(handle_t_ *, int, int reputation, MapInfo &out) {
  return with_category_matcher([&](auto &m) { return m.get_reputation_map(reputation, out); });
}

int fc_engine_get_age_rating_map(handle_t_ *, int, int age_rating, MapInfo &out) {
  return with_category_matcher([&](auto &m) { return m.get_age_rating_map(age_rating, out); });
}

int fc_engine_get_category_priority(handle_t_ *, int, int category, PriorityInfo &out) {
  return with_category_matcher([&](auto &m) { return m.get_category_priority(category, out); });
}

int fc_engine_get_category_group_map(handle_t_ *, int, const char *group_version, int category, MapInfo &out) {
  return with_category_matcher([&](auto &m) { return m.get_category_group_map(group_version, category, out); });
}

int fc_engine_get_category_group_count(handle_t_ *, int, const char *group_version, int &count) {
  // count is written by the matcher alone, so callers should give it a starting value.
  return with_category_matcher([&](auto &m) { return m.get_category_group_count(group_version, count); });
}

int fc_engine_get_category_group(handle_t_ *, int, std::vector<int> &out) {
  // Fills a list for the whole set; the overload below takes one group's number and describes that
  // group.
  return with_category_matcher([&](auto &m) { return m.get_category_group(out); });
}

int fc_engine_get_category_group(handle_t_ *, int, int group, CategoryInfo &out) {
  return with_category_matcher([&](auto &m) { return m.get_category_group_info(group, out); });
}

int fc_engine_get_category_group_version(handle_t_ *, int, long &version) {
  // Takes the version from the same matcher as the group getters above, but under a lock of its
  // own, so a set change may fall between two calls.
  return with_category_matcher([&](auto &m) { return m.get_category_group_version(version); });
}
