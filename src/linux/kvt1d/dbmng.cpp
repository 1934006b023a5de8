// Database management requests. Files move into place and images switch
// only with the worker pool paused (or, with reload method 2, only the
// swap), so no query sees half a database.
#include "src/linux/kvt1d/dbmng.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/log/trace_log.h"
#include "common/option_bits.h"
#include "common/signature.h"
#include "common/url_components.h"
#include "database/cache_engine.h"
#include "database/cs_match.h"
#include "database/cs_match_ipdb.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_download.h"
#include "engines/cts_engine_update.h"
#include "engines/db_dir.h"
#include "engines/db_update.h"
#include "engines/extra_download.h"
#include "engines/keyword_download.h"
#include "engines/meta_json.h"
#include "engines/sc_engine.h"
#include "kvt1.h"
#include "protocol/deamon_packet_bodies.h"
#include "src/linux/kvt1d/deamon_handle.h"
#include "src/linux/kvt1d/worker_threads.h"
#include "telemetry/telemetry_records.h"

namespace {

// Null and every text other than exactly "1" count as off, so "01" or "yes" does not enable a
// database.
bool switch_on(const char *text) { return text && strcmp(text, "1") == 0; }
handle_t_ *H() { return g_deamon_handle; }
// Without a handle the switch reads as off, so callers that test it first never pass a null handle
// to the engine step behind it.
bool urldb_on() { return H() && switch_on(H()->URLDB_ENABLE); }
bool ipdb_on() { return H() && switch_on(H()->IPDB_ENABLE); }
bool hybrid_on() { return H() && switch_on(H()->HYBRID_ENABLE); }

l2_event_t_ *as_event(void *e) { return static_cast<l2_event_t_ *>(e); }
// A missing event or header reads as 0, the same value as a request sent without options.
int param1(const l2_event_t_ *e) { return e && e->header ? e->header->param1 : 0; }
int param2(const l2_event_t_ *e) { return e && e->header ? e->header->param2 : 0; }

// A nonzero return means the reply was not sent; the handlers then return -1, and those that write
// a telemetry record skip it.
int reply(l2_event_t_ *e, int p1, int p2, const void *body) { return deamon_send_reply(e, p1, p2, body); }

// The echoed body of a two-step request, zero when none came.
template <class Body>
Body echoed_body(const l2_event_t_ *e) {
  Body b;
  memset(&b, 0, sizeof b);
  // The size must match exactly. A shorter or longer body is ignored, and the second step then
  // sees option 0 and zero in each result field.
  if (e && e->body && e->header && e->header->body_size == static_cast<int32_t>(sizeof b))
    memcpy(&b, e->body, sizeof b);
  return b;
}

const char *db_path() { return H() ? H()->DB_PATH : ""; }

// meta.json as the engines need it. A file that exists but cannot be read
// or parsed is an error: taking it for an empty state and saving that
// would forget the images in use.
int read_meta(picojson::value *meta, int level) {
  // Filled by the read but not consulted here; the return code alone decides between success and
  // error.
  bool missing = false;
  *meta = picojson::value(picojson::object());
  const std::string path = meta_json_path(db_path());
  int r = meta_json_read(db_path(), meta, &missing);
  if (r == KVT1_ERR_FILEOPENFAIL) {
    WriteLog(level, "read_meta", "Failed to read %s. ret = %d, %s", path.c_str(), errno, strerror(errno));
    return KVT1_ERR_FILEOPENFAIL;
  }
  if (r != 0) {
    WriteLog(level, "read_meta", "Failed to read %s, because of json parsing error. %s", path.c_str(),
             "not a JSON object");
    // A parse failure is answered with the same code as an unreadable file. Callers test just for
    // nonzero, so the two cases differ only in the log.
    return KVT1_ERR_FILEOPENFAIL;
  }
  return 0;
}

// Whatever the save returns on failure, the caller gets KVT1_ERR_FILEOPENFAIL; the underlying code
// is found only in the log line.
int save_meta(const picojson::value *meta) {
  const std::string path = meta_json_path(db_path());
  int r = meta_json_save(db_path(), meta);
  if (r != 0) {
    WriteLog(1, "save_meta", "Failed to open %s. ret = %d, %s", path.c_str(), r, kvt1_error_string(r));
    return KVT1_ERR_FILEOPENFAIL;
  }
  WriteLog(3, "save_meta", "Successfully saved file. file=%s", path.c_str());
  return 0;
}

// One download job at a time: a second one would share the cancel flag
// and the files being fetched.
bool download_begin(void) {
  // Test and claim happen under one lock, so two workers cannot both find the count at zero and
  // start fetching.
  worker_threads_lock();
  const bool busy = g_download_thread_count > 0;
  if (!busy) {
    // Cleared on claiming the slot, so a cancel meant for an earlier job does not stop this one at
    // its first callback.
    g_download_cancel = 0;
    g_download_thread_count = 1;
  }
  worker_threads_unlock();
  return !busy;
}

// Must follow each download_begin that returned true, or the count stays at 1 and later downloads
// are answered with KVT1_ERR_LOCKFAIL. A caller that was refused must not call it: it would
// release the running job's slot and wipe its cancel flag.
void download_end(void) {
  worker_threads_lock();
  g_download_cancel = 0;
  g_download_thread_count = 0;
  worker_threads_unlock();
}

// Holds the worker pool paused for the length of a scope, so an early return inside it still
// resumes the workers. The handlers close that scope before they reply, which keeps the sending of
// the answer out of the pause.
struct pool_pause {
  pool_pause() { worker_threads_pause(); }
  ~pool_pause() { worker_threads_resume(); }
};

/* ---- Old images ---- */

struct image_kind {
  // Name of the meta.json member that holds the file name of the image in use.
  const char *member;
  const char *prefix;
};
// Each prefix here needs a matching branch in mapped_by_engine. That function answers false for a
// prefix it does not know, so a kind added only here would lose the protection of images still
// mapped.
const image_kind kImageKinds[] = {
    {"fcdb", "fcdb.now."}, {"ipdb", "ipdb.now."}, {"scdb", "scdb.now."}, {"fcdbsmall", "fcdbsmall.now."}};

// <prefix><version>.<number>.map, nothing else: names a build made.
bool has_image_form(const std::string &name, const std::string &prefix) {
  const std::string ending = ".map";
  // The length test comes first: it guarantees at least one character between prefix and ending,
  // so the subtraction that cuts out the middle cannot wrap.
  if (name.size() <= prefix.size() + ending.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - ending.size(), ending.size(), ending) != 0) return false;
  const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - ending.size());
  // Splitting at the last dot lets the version contain dots itself. With prefix "fcdb.now.", the
  // name "fcdb.now.1.2.3.map" has the middle "1.2.3", read as version "1.2" and number "3".
  // "fcdb.now.12.map" has the middle "12" without a dot and is rejected.
  const size_t dot = middle.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == middle.size()) return false;
  for (size_t i = dot + 1; i < middle.size(); ++i)
    if (middle[i] < '0' || middle[i] > '9') return false;
  // The version part may be nearly any text, so a slash is ruled out explicitly; with one, the
  // joined path could point below or outside the database directory.
  for (char c : middle)
    if (c == '/') return false;
  return true;
}

// Asks the engine that owns the prefix whether it has the file attached. An engine without a
// matcher object counts as not using it. This covers an image that meta.json no longer names but
// that queries still read, as between an update and its reload.
bool mapped_by_engine(const std::string &prefix, std::string name) {
  fc_engine_state_t_ &fc = fc_engine_state();
  if (prefix == "fcdb.now.") return fc.csmatch && fc.csmatch->alreadyAttach(name);
  if (prefix == "fcdbsmall.now.") return fc.csmatch_smalldb && fc.csmatch_smalldb->alreadyAttach(name);
  if (prefix == "ipdb.now.") return fc.csmatch_ipdb && fc.csmatch_ipdb->alreadyAttach(name);
  if (prefix == "scdb.now.") {
    sc_engine_state_t_ &sc = sc_engine_state();
    return sc.csmatch && sc.csmatch->alreadyAttach(name);
  }
  return false;
}

int keep_count() {
  // atoi gives 0 for text that is not a number, so "abc", "0" and "-3" all become 2 while "1"
  // stays 1. At least one image per kind is therefore kept whatever the setting says.
  int keep = atoi(g_deamon_property.REMAINING_MMAP_FILE_COUNT);
  return keep < 1 ? 2 : keep;
}

// The keep count applies to each kind separately, not to the total. The paths of all kinds are
// appended to the one deleted list.
void delete_all_kinds(picojson::value *meta, int dry_run, std::vector<std::string> &deleted) {
  std::string dir = db_path();
  for (const image_kind &k : kImageKinds) {
    bool present = false;
    std::string current = meta ? meta_json_member(meta, k.member, &present) : std::string();
    std::string prefix = k.prefix;
    delete_old_mmap_files(dir, prefix, keep_count(), deleted, dry_run, current);
  }
}

}  // namespace

// Polled by the download engines while they fetch; it returns 1 once a cancel is requested.
// Relaxed order is enough because the flag publishes no other data.
int download_callback(unsigned long, unsigned long) {
  return g_download_cancel.load(std::memory_order_relaxed) != 0 ? 1 : 0;
}

// Candidates are the first entries in the order tools_dbmng_mmap_files lists them, so that order
// decides which images stay. With five names and keep 2, entries 0 to 2 are candidates. A
// candidate that is skipped is not replaced by a later one, so more than keep files can remain.
void delete_old_mmap_files(std::string &directory, std::string &prefix, int keep, std::vector<std::string> &deleted,
                           int dry_run, std::string &current) {
  static const char *fn = "delete_old_mmap_files";
  std::vector<std::string> names;
  tools_dbmng_mmap_files(directory, prefix, names);
  // The signed comparison also protects the unsigned subtraction below, which would wrap if there
  // were fewer names than keep.
  if (static_cast<long>(names.size()) <= keep) {
    WriteLog(3, fn, "No deletable mmap files existed.");
    return;
  }
  const size_t handle_count = names.size() - static_cast<size_t>(keep);
  for (size_t i = 0; i < handle_count; ++i) {
    const std::string &name = names[i];
    const std::string path = directory + "/" + name;
    // meta.json holds bare file names, so the comparison uses the name and not the joined path.
    if (name == current) {
      WriteLog(2, fn, "Failed unlink old mmap file, because the filename exists in meta.json. file = %s", path.c_str());
      continue;
    }
    // Only image files this database made, and none still in use.
    struct stat st;
    // lstat does not follow links, so a symbolic link with a fitting name fails the regular-file
    // test and is left alone.
    if (!has_image_form(name, prefix) || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      WriteLog(2, fn, "Skip old mmap file, not a regular image file. file = %s", path.c_str());
      continue;
    }
    if (mapped_by_engine(prefix, name)) {
      WriteLog(2, fn, "Skip old mmap file, an engine has it mapped. file = %s", path.c_str());
      continue;
    }
    // A dry run comes after all the checks, so it lists the files a real run would try to remove.
    // It cannot foresee an unlink that fails.
    if (dry_run) {
      WriteLog(3, fn, "Succeed unlink old mmap file. file = %s, dry-run-mode", path.c_str());
      deleted.push_back(path);
      continue;
    }
    // Only files really removed enter the list. A failure is logged and the loop goes on with the
    // next candidate.
    if (unlink(path.c_str()) == 0) {
      WriteLog(3, fn, "Succeed unlink old mmap file. file = %s", path.c_str());
      deleted.push_back(path);
    } else {
      WriteLog(2, fn, "Failed unlink old mmap file. file = %s, errno = %d, strerror = %s", path.c_str(), errno,
               strerror(errno));
    }
  }
}

/* ---- Download ---- */

int L2_2_E014_S2_byThread(int, int, void *ev) {
  // First step of a download: it fetches while the pool keeps running and puts nothing into place.
  // Its codes go out in the reply parameters and body, and L2_2_E015_S2 reads them back from its
  // own request to decide what to complete.
  l2_event_t_ *e = as_event(ev);
  WriteLog(3, "L2_2_E014_S2_byThread", "SDK Signature = [%s]", signature_kvt1());
  deamon_packet_body_download_t_ body;
  memset(&body, 0, sizeof body);
  body.size = sizeof body;
  body.option = param1(e);
  if (!download_begin()) {
    WriteLog(1, "L2_2_E014_S2_byThread", "Failed download, another download is running.");
    // Both fields get the code because the option has not been looked at yet. This path must not
    // reach download_end, as the slot belongs to the other job.
    body.urldb_result = KVT1_ERR_LOCKFAIL;
    body.ipdb_result = KVT1_ERR_LOCKFAIL;
    return reply(e, KVT1_ERR_LOCKFAIL, 0, &body) == 0 ? 0 : -1;
  }
  int url = 0, user = 0, ip = 0;
  if (body.option == 0) {
    url = fc_engine_download(H(), 0, download_callback);
    bool go_on = true;
    if (url == KVT1_RET_DL_NONEEDED || url == KVT1_RET_DL_NONEEDED_LARGEDB) {
      WriteLog(4, "L2_2_E014_S2_byThread", "fc_engine_download return download noneeded.");
    } else if (url != 0) {
      WriteLog(1, "L2_2_E014_S2_byThread", "Failed fc_engine_download ... [%d]", url);
      // A small-database failure still lets the user database be fetched, as do success and the
      // two no-need codes. After any other URL failure the user step is skipped and its code stays
      // 0.
      go_on = url == KVT1_ERR_DL_SMALLDBFAIL || url == KVT1_ERR_DL_SMALLDBFAIL_NOT_NEED_TO_UPDATE;
    }
    if (go_on) {
      user = sc_engine_download(H(), 0, download_callback);
      if (user == KVT1_RET_DL_NONEEDED)
        WriteLog(4, "L2_2_E014_S2_byThread", "sc_engine_download return download noneeded.");
      else if (user != 0)
        WriteLog(1, "L2_2_E014_S2_byThread", "Failed sc_engine_download ... [%d]", user);
    }
  } else if (body.option == KVT1_OPT_DBMNG_DOWNLOAD_IPDB) {
    ip = fc_engine_download(H(), KVT1_OPT_DBMNG_DOWNLOAD_IPDB, download_callback, FC_DB_KIND_IP);
    if (ip == KVT1_RET_DL_NONEEDED || ip == KVT1_RET_DL_NONEEDED_LARGEDB)
      WriteLog(4, "L2_2_E014_S2_byThread", "fc_engine_download return download noneeded.");
    else if (ip != 0)
      WriteLog(1, "L2_2_E014_S2_byThread", "Failed fc_engine_download ... [%d]", ip);
  }
  // The slot is released before the reply, so a client that reacts to the answer at once can start
  // another download.
  download_end();
  body.urldb_result = url;
  body.ipdb_result = ip;
  // The first parameter carries the code of the database the option chose. The user database code
  // travels only in the second parameter, since no body field is filled with it.
  const int first = body.option == KVT1_OPT_DBMNG_DOWNLOAD_IPDB ? ip : url;
  return reply(e, first, user, &body) == 0 ? 0 : -1;
}

int L2_2_E015_S2(int, int, l2_event_t_ *e) {
  const deamon_packet_body_download_t_ body = echoed_body<deamon_packet_body_download_t_>(e);
  const int p1 = param1(e), p2 = param2(e);
  int result = 0, r2 = 0;
  {
    // The pause spans the whole completion, as files move into place here; the block ends before
    // the reply is sent.
    pool_pause pause;
    WriteLog(4, "L2_2_E015_S2", "event->header->param1 = 0x%x,%d", p1, p1);
    WriteLog(4, "L2_2_E015_S2", "event->header->param2 = 0x%x,%d", p2, p2);
    if (body.option == 0) {
      int r1;
      // Has to agree with go_on in L2_2_E014_S2_byThread: the user step runs for the same URL
      // codes after which the first step fetched the user database. A code added to one place must
      // be added to the other.
      bool user_step = true;
      auto complete = [](int option) {
        int r = fc_engine_download_complete(H(), option);
        if (r != 0) WriteLog(0, "L2_2_E015_S2", "Failed fc_engine_download_complete. ret = %d", r);
        return r;
      };
      switch (p1) {
        case 0: r1 = complete(0); break;
        case KVT1_RET_DL_NONEEDED: r1 = KVT1_RET_DL_NONEEDED; break;
        // Even with no large download needed there is something to complete. On success the
        // no-need code is kept as the answer; a completion failure replaces it.
        case KVT1_RET_DL_NONEEDED_LARGEDB: {
          int r = complete(8);
          r1 = r == 0 ? KVT1_RET_DL_NONEEDED_LARGEDB : r;
          break;
        }
        // Part of the download is still completed, but success here does not hide the
        // small-database failure: that code remains the answer.
        case KVT1_ERR_DL_SMALLDBFAIL: {
          int r = complete(1);
          r1 = r == 0 ? KVT1_ERR_DL_SMALLDBFAIL : r;
          break;
        }
        case KVT1_ERR_DL_SMALLDBFAIL_NOT_NEED_TO_UPDATE: r1 = p1; break;
        // The URL download failed outright, so the first step never fetched a user database and
        // there is none to complete.
        default:
          r1 = p1;
          user_step = false;
          break;
      }
      if (user_step) {
        if (p2 == 0) {
          r2 = sc_engine_download_complete(H(), 0);
          if (r2 != 0) WriteLog(0, "L2_2_E015_S2", "Failed sc_engine_download_complete. ret = %d", r2);
        } else {
          r2 = p2;
        }
      }
      // The URL code wins. The user code becomes the answer only when r1 is 0; otherwise it shows
      // up just in the trace below.
      result = r1 != 0 ? r1 : r2;
    } else if (body.option == KVT1_OPT_DBMNG_DOWNLOAD_IPDB) {
      if (p1 == 0) {
        result = fc_engine_ipdb_download_complete(H(), 0);
        if (result != 0) WriteLog(0, "L2_2_E015_S2", "Failed fc_engine_ipdb_download_complete. ret = %d", result);
      } else if (p1 == KVT1_RET_DL_NONEEDED || p1 == KVT1_RET_DL_NONEEDED_LARGEDB) {
        // Both no-need codes merge into one here, unlike in the URL branch, where the
        // large-database code leads to a completion of its own.
        result = KVT1_RET_DL_NONEEDED;
      } else {
        result = p1;
      }
    }
  }
  WriteLog(4, "L2_2_E015_S2", "return_value1 = %d", result);
  WriteLog(4, "L2_2_E015_S2", "return_value2 = %d", r2);
  if (reply(e, result, 0, nullptr) != 0) return -1;
  telemetry_record::basic("kvt1_dbmng_download", 0, result).write();
  return 0;
}

/* ---- Update ---- */

int L2_2_E012_S2_byThread(int, int, void *ev) {
  static const char *fn = "L2_2_E012_S2_byThread";
  l2_event_t_ *e = as_event(ev);
  WriteLog(3, fn, "SDK Signature = [%s]", signature_kvt1());
  deamon_packet_body_update_t_ body;
  memset(&body, 0, sizeof body);
  body.size = sizeof body;
  const int requested = param1(e);
  const db_update_plan_t_ plan = db_update_plan(requested, fn);
  const int option = plan.option;

  // From the read to the save of meta.json: see db_dir.h.
  db_dir_work_t_ work(db_path());
  picojson::value meta;
  // Returning here also skips the save at the end, so a file that could not be read is not
  // overwritten. The body goes back with zero results.
  if (read_meta(&meta, 2) != 0) return reply(e, KVT1_ERR_FILEOPENFAIL, 0, &body) == 0 ? 0 : -1;

  int result = 0, user_failure = 0;
  bool stat_request = false;
  bool skip = false;
  // Only a request for particular databases can be refused because one is disabled; a request for
  // all of them is not tested.
  if (requested != KVT1_OPT_DBMNG_UPDATE_ALL) {
    switch (db_update_refused(H(), option, fn)) {
      case db_update_refusal_t_::ipdb_disabled:
        // The refusal is recorded in the body alone and the reply's result stays 0. L2_2_E013_S2
        // turns it into its own answer once the body is echoed.
        body.ipdb_result = KVT1_ERR_INVALIDPARAMETER;
        skip = true;
        break;
      case db_update_refusal_t_::urldb_disabled:
        body.urldb_result = KVT1_ERR_INVALIDPARAMETER;
        skip = true;
        break;
      case db_update_refusal_t_::none: break;
    }
  }
  if (!skip) {
    body.option = option;
    if (option != requested) WriteLog(4, fn, "Correct the option value. [0x%x -> 0x%x]", requested, option);
    // A statistics request excludes everything else: with this bit set, neither databases nor
    // caches are changed, and the reply goes out without a body.
    if (option & KVT1_OPT_DBMNG_UPDATE_STAT_CACHEDB) {
      stat_request = true;
      if (!hybrid_on()) {
        result = KVT1_ERR_NOTIMPL;
      } else {
        result = cache_engine_stat(H(), option);
        if (result == 0) result = cache_engine_ipdb_stat(H(), option);
        if (result != 0) WriteLog(1, fn, "Failed cache_engine_stat ... [%d]", result);
      }
    } else {
      bool stop = false;
      // An empty mask means the request names no database, only cache clearing, which follows
      // below.
      if (plan.mask != 0) {
        db_update_results_t_ r;
        // When the database step asks to stop, both cache clears are skipped as well.
        stop = !db_update_databases(H(), option, &meta, fn, &r);
        body.urldb_result = r.urldb;
        body.ipdb_result = r.ipdb;
        body.usrdb_result = r.usrdb;
        body.keyworddb_result = r.keyworddb;
        // A user or keyword database failure leaves the result 0: the user
        // one goes into the reply's second parameter, the keyword one only
        // into the body, which the reload answers as its result.
        result = r.urldb != 0 ? r.urldb : r.ipdb;
        user_failure = r.usrdb;
      }
      if (!stop && (option & KVT1_OPT_DBMNG_UPDATE_CLEAR_CACHEDB)) {
        if (!hybrid_on()) {
          result = KVT1_ERR_NOTIMPL;
        } else {
          std::string domain;
          // A domain is taken only when clearing this cache is the single thing asked and the body
          // has exactly the extra size. Combined with other bits, the clear below passes null
          // instead.
          if (option == KVT1_OPT_DBMNG_UPDATE_CLEAR_CACHEDB && e->body &&
              e->header->body_size == DEAMON_BODY_EXTRA_SIZE) {
            deamon_packet_body_extra_t_ x;
            memcpy(&x, e->body, sizeof x);
            // The sender may fill the slot without a NUL, so the length is bounded by its width.
            domain.assign(x.text, strnlen(x.text, sizeof x.text));
          }
          int r = option == KVT1_OPT_DBMNG_UPDATE_CLEAR_CACHEDB
                      ? cache_engine_clear(H(), KVT1_OPT_DBMNG_UPDATE_CLEAR_CACHEDB, domain.c_str())
                      : cache_engine_clear(H(), option, nullptr);
          if (r != 0) {
            WriteLog(1, fn, "Failed cache_engine_clear ... [%d]", r);
            result = r;
            // A failed clear also keeps the IP cache from being cleared, so the reported code is
            // the one of the step that failed first here.
            stop = true;
          }
        }
      }
      if (!stop && (option & KVT1_OPT_DBMNG_UPDATE_CLEAR_CACHEDB_IPDB)) {
        if (!hybrid_on()) {
          result = KVT1_ERR_NOTIMPL;
        } else {
          int r = cache_engine_ipdb_clear(H(), option);
          if (r != 0) {
            WriteLog(1, fn, "Failed cache_engine_ipdb_clear ... [%d]", r);
            result = r;
          }
        }
      }
    }
  }
  // A failure of the IP database alone does not trigger this; the other three do.
  if (body.urldb_result != 0 || body.usrdb_result != 0 || body.keyworddb_result != 0)
    fc_engine_keyworddb_clear_temporary(H(), 0);
  // Runs after failures too, so entries already recorded in meta for databases that did update are
  // not lost. The directory work object is still alive at this point and covers the save.
  const int saved = save_meta(&meta);
  // A failed save is reported only if nothing failed earlier; the earlier code is the more telling
  // one.
  if (saved != 0 && result == 0) result = saved;
  return reply(e, result, user_failure, stat_request ? nullptr : &body) == 0 ? 0 : -1;
}

/* ---- Reload ---- */

int L2_2_E013_S2(int, int, l2_event_t_ *e) {
  static const char *fn = "L2_2_E013_S2";
  const deamon_packet_body_update_t_ body = echoed_body<deamon_packet_body_update_t_>(e);
  // Only 2 selects standby, swap and release. Any other value, and a missing configuration,
  // reloads everything inside one pause.
  const int method = H() && H()->fc_conf ? atoi(H()->fc_conf->FC_RELOAD_METHOD) : 0;
  WriteLog(4, fn, "params->RELOAD_METHOD = %d", method);
  // Option 0 stands for the default database update and becomes 1. An option made up of clear bits
  // alone leaves 0, meaning that only caches were cleared and no image has to be reloaded.
  const int mask = body.option == 0 ? 1 : (body.option & ~KVT1_OPT_DBMNG_UPDATE_CLEAR_BITS);
  int err_fc = 0, err_sc = 0, err_ip = 0, err_kw = 0, err_meta = 0;
  picojson::value meta;
  // Returns the code it was given, so a call can be logged, stored and tested in one expression.
  auto log_fail = [&](const char *what, int r) {
    if (r != 0) WriteLog(0, fn, "Failed %s. ret = %d", what, r);
    return r;
  };

  if (method != 2) {
    pool_pause pause;
    if (read_meta(&meta, 1) != 0) {
      // A marker, not an error code; the final ranking translates it into KVT1_ERR_FILEOPENFAIL.
      err_meta = 1;
    } else {
      // The sequence is a lambda called on the spot, so its returns abandon the remaining reloads
      // without leaving the handler: the pool still resumes and the reply is still sent.
      [&] {
        // A failed URL update ends the reload before any engine is touched, so queries go on with
        // the images already loaded.
        if (urldb_on() && body.urldb_result != 0) {
          err_fc = body.urldb_result;
          return;
        }
        // Nothing to reload, so the codes from the update step are passed on as they came.
        if (mask == 0) {
          err_sc = body.usrdb_result;
          if (ipdb_on()) err_ip = body.ipdb_result;
          err_kw = body.keyworddb_result;
          return;
        }
        if (urldb_on()) {
          if ((err_fc = log_fail("fc_engine_reload", fc_engine_reload(H(), 0, &meta))) != 0) return;
          // A user database that failed to update is not reloaded; its code is taken over and ends
          // the sequence before the IP and keyword databases.
          err_sc = body.usrdb_result;
          if (err_sc == 0 && (err_sc = log_fail("sc_engine_reload", sc_engine_reload(H(), 0, &meta))) != 0) return;
          if (err_sc != 0) return;
        }
        if (ipdb_on()) {
          if ((err_ip = body.ipdb_result) != 0) return;
          if ((err_ip = log_fail("fc_engine_reload_ipdb", fc_engine_reload_ipdb(H(), 0, &meta))) != 0) return;
        }
        if (urldb_on()) {
          // The keyword database comes last, so its failure holds back no other reload.
          err_kw = body.keyworddb_result;
          if (err_kw == 0) err_kw = log_fail("fc_engine_keyworddb_reload", fc_engine_keyworddb_reload(H(), 0));
        }
      }();
    }
  } else if (read_meta(&meta, 1) != 0) {
    err_meta = 1;
  } else {
    // Standby beside the running queries.
    if (urldb_on()) {
      // A database whose update failed gets no standby; its code also keeps the whole swap block
      // below from running.
      err_fc = body.urldb_result;
      if (err_fc == 0 && mask != 0)
        err_fc = log_fail("fc_engine_reload", fc_engine_reload(H(), KVT1_OPT_DBMNG_RELOAD_STANDBY, &meta));
    }
    if (ipdb_on()) {
      // The IP standby does not depend on the URL one: it is prepared even if that failed.
      err_ip = body.ipdb_result;
      if (err_ip == 0 && mask != 0)
        err_ip = log_fail("fc_engine_reload_ipdb", fc_engine_reload_ipdb(H(), KVT1_OPT_DBMNG_RELOAD_STANDBY, &meta));
    }
    // Goes true on a failed update, standby or swap, and stays false after a good swap. The URL
    // release further down requires it to be false.
    bool url_swapped_or_failed = err_fc != 0;
    // Only the swap runs with the pool paused.
    if (err_fc == 0) {
      pool_pause pause;
      [&] {
        // The URL swap comes first, and its failure leaves the user, IP and keyword databases as
        // they are.
        if (urldb_on() && mask != 0) {
          err_fc = log_fail("fc_engine_reload", fc_engine_reload(H(), KVT1_OPT_DBMNG_RELOAD_SWAP, &meta));
          if (err_fc != 0) {
            url_swapped_or_failed = true;
            return;
          }
        }
        // The user database has no standby step here, so its full reload takes place within the
        // pause and adds to its length.
        err_sc = body.usrdb_result;
        if (err_sc == 0 && urldb_on()) err_sc = log_fail("sc_engine_reload", sc_engine_reload(H(), 0, &meta));
        // err_ip may already be set by the standby. In that case the IP swap and the keyword
        // reload are both left out.
        if (err_sc != 0 || err_ip != 0) return;
        if (ipdb_on() && mask != 0) {
          err_ip = log_fail("fc_engine_reload_ipdb", fc_engine_reload_ipdb(H(), KVT1_OPT_DBMNG_RELOAD_SWAP, &meta));
          if (err_ip != 0) return;
        }
        err_kw = body.keyworddb_result;
        if (err_kw == 0 && urldb_on())
          err_kw = log_fail("fc_engine_keyworddb_reload", fc_engine_keyworddb_reload(H(), 0));
      }();
    }
    // Release beside the running queries.
    if (urldb_on() && mask != 0 && !url_swapped_or_failed)
      err_fc = log_fail("fc_engine_reload", fc_engine_reload(H(), KVT1_OPT_DBMNG_RELOAD_RELEASE, nullptr));
    if (err_ip == 0 && mask != 0 && ipdb_on())
      err_ip = log_fail("fc_engine_reload_ipdb", fc_engine_reload_ipdb(H(), KVT1_OPT_DBMNG_RELOAD_RELEASE, nullptr));
  }

  // A database asked for but not in use was refused by the update in the
  // body alone; answered here, the caller does not take it for success.
  if (!urldb_on() && err_fc == 0) err_fc = body.urldb_result;
  if (!ipdb_on() && err_ip == 0) err_ip = body.ipdb_result;
  // The first nonzero code in the order URL, user, IP, keyword, meta is answered. With err_ip = 5
  // and err_kw = 7 the client gets 5, and the log line below shows both.
  int result = err_fc     ? err_fc
               : err_sc   ? err_sc
               : err_ip   ? err_ip
               : err_kw   ? err_kw
               : err_meta ? KVT1_ERR_FILEOPENFAIL
                          : 0;
  WriteLog(3, fn, "err_fc=%d, err_sc=%d, err_ip=%d, err_kw=%d. err_meta=%d", err_fc, err_sc, err_ip, err_kw, err_meta);
  // The client is answered before old images are deleted, so it does not wait for the file work.
  if (reply(e, result, 0, nullptr) != 0) return -1;
  // Old images are removed only after a reload without any error, and only if the setting reads as
  // 1.
  if (result == 0 && atoi(g_deamon_property.REMOVE_OLD_MMAP_FILES_AFTER_DB_RELOADING) == 1) {
    WriteLog(3, fn, "After DB reloading, deleting old mmap files.");
    picojson::value again;
    // Without a readable meta.json nothing tells which image is current.
    if (read_meta(&again, 2) == 0) {
      std::vector<std::string> deleted;
      delete_all_kinds(&again, 0, deleted);
    }
  }
  telemetry_record::basic("kvt1_dbmng_update", 0, result).write();
  return 0;
}

/* ---- Old images on request ---- */

int L2_2_E031_S2_byThread(int, int, void *ev) {
  l2_event_t_ *e = as_event(ev);
  // Any nonzero parameter makes this a dry run: paths are listed but no file is removed.
  const int flags = param1(e);
  picojson::value meta;
  std::vector<std::string> deleted;
  // Without a readable meta.json nothing tells which image is current:
  // delete nothing.
  if (read_meta(&meta, 2) == 0) delete_all_kinds(&meta, flags != 0, deleted);
  // An unreadable meta.json, no surplus images, and candidates that were all skipped give the same
  // answer.
  if (deleted.empty()) {
    if (reply(e, KVT1_ERR_DATANOTFOUND, 0, nullptr) != 0) return -1;
    telemetry_record::basic("kvt1_dbmng_del_old_mmap", flags, KVT1_ERR_DATANOTFOUND).write();
    return 0;
  }
  std::string payload;
  for (const std::string &p : deleted) {
    payload += p;
    payload.push_back('\0');
  }
  // Eight bytes of head precede the paths: the total size including the head, then a zero word.
  // Two paths of 10 and 12 characters make a payload of 11 + 13 = 24 bytes with their NULs, so the
  // first word is 32.
  std::string bodybytes(8, '\0');
  const uint32_t head[2] = {static_cast<uint32_t>(payload.size() + 8), 0};
  memcpy(&bodybytes[0], head, sizeof head);
  bodybytes += payload;
  // The reply call takes no length, so the size word at the front of the body has to be right.
  if (reply(e, 0, 0, bodybytes.data()) != 0) return -1;
  telemetry_record::basic("kvt1_dbmng_del_old_mmap", flags, 0).write();
  return 0;
}

/* ---- Extra data and keyword database ---- */

namespace {

// Shares the single download slot with L2_2_E014_S2_byThread, so URL, IP, extra and keyword
// downloads all exclude one another.
int extra_job(l2_event_t_ *e, bool keyword) {
  const char *fn = keyword ? "L2_2_E024_S2_byThread" : "L2_2_E022_S2_byThread";
  if (!download_begin()) {
    WriteLog(1, fn, "Failed download, another download is running.");
    return reply(e, KVT1_ERR_LOCKFAIL, 0, nullptr) == 0 ? 0 : -1;
  }
  int r = keyword ? keyword_download_download(H(), param1(e), download_callback)
                  : extra_download_download(H(), param1(e), download_callback);
  if (r == KVT1_RET_DL_NONEEDED)
    WriteLog(4, fn,
             keyword ? "keyword_download_download return download noneeded."
                     : "extra_download_download return download noneeded.");
  else if (r != 0)
    WriteLog(1, fn, keyword ? "Failed keyword_download_download ... [%d]" : "Failed extra_download_download ... [%d]",
             r);
  // As with the database download, the slot is free again before the client hears the result.
  download_end();
  return reply(e, r, 0, nullptr) == 0 ? 0 : -1;
}

// Second step for both kinds. Only a first parameter of 0 means fetched data is waiting; any other
// code, the no-need one included, is passed back as the result without calling the engine.
int extra_complete(l2_event_t_ *e, bool keyword) {
  const char *fn = keyword ? "L2_2_E025_S2" : "L2_2_E023_S2";
  const int p1 = param1(e), p2 = param2(e);
  int result;
  {
    pool_pause pause;
    WriteLog(4, fn, "event->header->param1 = 0x%x,%d", p1, p1);
    WriteLog(4, fn, "event->header->param2 = 0x%x,%d", p2, p2);
    if (p1 == 0) {
      result = keyword ? keyword_download_complete(H(), 0) : extra_download_complete(H(), 0);
      if (result != 0)
        WriteLog(0, fn,
                 keyword ? "Failed keyword_download_complete. ret = %d" : "Failed extra_download_complete. ret = %d",
                 result);
    } else {
      result = p1;
    }
  }
  WriteLog(4, fn, "return_value1 = %d", result);
  if (reply(e, result, 0, nullptr) != 0) return -1;
  telemetry_record::basic(keyword ? "kvt1_dbmng_keyword_download" : "kvt1_dbmng_extra_download", 0, result).write();
  return 0;
}

/* ---- User database and user categories ---- */

int simple_edit(l2_event_t_ *e, int (*call)(handle_t_ *, int), const char *name) {
  // Runs one engine call with the request's option and answers its code unchanged. The pool is not
  // paused for it.
  const int option = param1(e);
  const int r = call(H(), option);
  if (reply(e, r, 0, nullptr) != 0) return -1;
  telemetry_record::basic(name, option, r).write();
  return 0;
}

// A text slot of a request body, cut at its end when the sender left no NUL.
std::string slot(const char *text, size_t width) { return std::string(text, strnlen(text, width)); }

}  // namespace

int L2_2_E022_S2_byThread(int, int, void *e) { return extra_job(as_event(e), false); }
int L2_2_E024_S2_byThread(int, int, void *e) { return extra_job(as_event(e), true); }
int L2_2_E023_S2(int, int, l2_event_t_ *e) { return extra_complete(e, false); }
int L2_2_E025_S2(int, int, l2_event_t_ *e) { return extra_complete(e, true); }

// The telemetry record names the clear step "open" and the commit step "close"; the user category
// pair below follows the same scheme.
int L2_2_E016_S2_byThread(int, int, void *e) {
  return simple_edit(as_event(e), sc_engine_make_clear, "kvt1_dbmng_open_usrdb");
}
int L2_2_E017_S2_byThread(int, int, void *e) {
  return simple_edit(as_event(e), sc_engine_make_commit, "kvt1_dbmng_close_usrdb");
}
int L2_2_E027_S2_byThread(int, int, void *e) {
  return simple_edit(as_event(e), sc_engine_make_clear_usrcategory, "kvt1_dbmng_open_usrcategory");
}
int L2_2_E028_S2_byThread(int, int, void *e) {
  return simple_edit(as_event(e), sc_engine_make_commit_usrcategory, "kvt1_dbmng_close_usrcategory");
}

// Adds one URL to the user database being built. The URL is checked before the kind, so a request
// wrong in both is answered with KVT1_ERR_INVALIDURL.
int L2_2_E018_S2_byThread(int, int, void *ev) {
  l2_event_t_ *e = as_event(ev);
  const int option = param1(e);
  deamon_packet_body_usrdb_t_ body;
  memset(&body, 0, sizeof body);
  if (e->body && e->header->body_size == static_cast<int32_t>(sizeof body)) memcpy(&body, e->body, sizeof body);
  const std::string text = slot(body.url, sizeof body.url);
  int r;
  CUrlComponents url;
  // A text as long as the slot had no NUL. It is refused, since adding a cut URL would categorise
  // a different address.
  if (text.size() >= sizeof body.url || url.set(text, true, false, false, true) != 0) {
    r = KVT1_ERR_INVALIDURL;
  } else if (body.kind == 0 || body.kind == 1) {
    // The engine receives the normalized matching form in a writable, terminated copy, while
    // telemetry below records the text as the client sent it.
    std::string matching = url.matching_url();
    std::vector<char> buf(matching.begin(), matching.end());
    buf.push_back('\0');
    // Kind 0 adds the URL as text and kind 1 goes through the hash call; other values are answered
    // as an invalid parameter.
    r = body.kind == 0 ? sc_engine_make_add(H(), option, body.category_id, body.group_id, buf.data())
                       : sc_engine_make_hash(H(), option, body.category_id, body.group_id, buf.data());
  } else {
    r = KVT1_ERR_INVALIDPARAMETER;
  }
  if (reply(e, r, 0, nullptr) != 0) return -1;
  telemetry_record::category_id_url("kvt1_dbmng_add_usrdb", option, r)
      .category_id(body.category_id)
      .url(text.c_str())
      .write();
  return 0;
}

int L2_2_E029_S2_byThread(int, int, void *ev) {
  l2_event_t_ *e = as_event(ev);
  const int option = param1(e);
  deamon_packet_body_usrcategory_t_ body;
  memset(&body, 0, sizeof body);
  // A body of another size is ignored, and the engine is then called with empty texts.
  if (e->body && e->header->body_size == static_cast<int32_t>(sizeof body)) memcpy(&body, e->body, sizeof body);
  // Unlike the URL above, an unterminated slot is accepted here and cut at its width.
  const std::string type = slot(body.file_type, sizeof body.file_type);
  const std::string number = slot(body.category_id, sizeof body.category_id);
  const std::string name = slot(body.category_name, sizeof body.category_name);
  const std::string description = slot(body.description, sizeof body.description);
  const std::string extra = slot(body.extra_info, sizeof body.extra_info);
  // The fields are not checked in this handler; the category number is passed on as text and the
  // engine's code becomes the answer.
  const int r = sc_engine_make_add_usrcategory(H(), option, type.c_str(), number.c_str(), name.c_str(),
                                               description.c_str(), extra.c_str());
  if (reply(e, r, 0, nullptr) != 0) return -1;
  telemetry_record::user_category("kvt1_dbmng_add_usrcategory", option, r)
      .category_number(number.c_str())
      .category_name(name.c_str())
      .description(description.c_str())
      .extra_info(extra.c_str())
      .write();
  return 0;
}
