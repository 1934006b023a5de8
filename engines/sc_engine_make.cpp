/* Editing the user database: a URL pass (clear, adds, commit) replaces
 * scdb.now with the pending entries; a category pass (clear, adds,
 * commit) rewrites scdb.now with the pending user-defined category rows.
 * Every commit writes scdb.new and renames it onto scdb.now, so a failure
 * leaves the previous user database in place. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "common/handle.h"
#include "common/kv_config.h"
#include "common/log/trace_log.h"
#include "database/coding.h"
#include "database/cs_makedb.h"
#include "database/db_format.h"
#include "database/version_set.h"
#include "engines/sc_engine.h"
#include "engines/sc_engine_messages.h"
#include "kvt1.h"

namespace {

// Ordinary categories stop here, well short of the two codes below, so a URL entry cannot be
// mistaken for a CSL one. The bound holds for numeric ids in sc_engine_make_add and for textual
// ids in valid_category_text.
constexpr int kMaxUrlCategory = 32767;
constexpr int kMaxGroup = 32767;
constexpr int kCslBlocked = 65535;    /* read by the matchers as -1 */
constexpr int kCslBlockedNpi = 65534; /* read by the matchers as -2 */
// This and the next three limits count bytes without the terminating zero, since they are compared
// with strlen. A file type is therefore empty or one byte.
constexpr size_t kMaxFileType = 1;
constexpr size_t kMaxCategoryName = 254;
constexpr size_t kMaxDescription = 1023;
constexpr size_t kMaxExtraInfo = 1023;

// Both the new and the current file get their path here, from the same DB_PATH, because rename()
// cannot move a file between file systems.
std::string db_file(const handle_t_ *handle, const char *name) { return std::string(handle->DB_PATH) + "/" + name; }

// A file that is already gone counts as removed. Any other failure is only logged, so the caller's
// own error code is still the one returned.
void remove_new_file(const std::string &path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    int e = errno;
    WriteLog(2, "remove_new_file", sc_msg::kFailedUnlink, path.c_str(), e, strerror(e));
  }
}

/* The pending-entry limit of one pass: a new entry is admitted while
 * fewer than USRDB_MAX_COUNT user entries are pending. An entry that is
 * pending already adds nothing, so the limit does not refuse it (asked
 * only once the limit is reached). */
template <typename AlreadyThere>
int check_limit(CCsMakedb *db, const char *fn, AlreadyThere already_there) {
  int count = db->count_url_data();
  long max = kv_config_number(g_deamon_property.USRDB_MAX_COUNT);
  WriteLog(4, fn, sc_msg::kCsmakedbCountUrlData, count);
  WriteLog(4, fn, sc_msg::kUsrdbMaxCount, (int)max);
  // With a limit of 3, counts 0 to 2 pass without the look-up. At 3 only an entry that is already
  // pending gets through.
  if ((long)count < max || already_there()) return 0;
  WriteLog(1, fn, sc_msg::kOverMaxUsrdbCount);
  return KVT1_ERR_USRDB_MAXCOUNT;
}

/* Wholly a base-10 number (digits only) from 1 to 32767. */
// The finished new file takes the current one's name; on failure it is
// removed and the current file stays.
bool install_new_file(const char *fn, const std::string &new_path, const std::string &now_path) {
  // rename() replaces the target in one step, so anyone opening scdb.now finds either the whole
  // old file or the whole new one.
  if (rename(new_path.c_str(), now_path.c_str()) == 0) return true;
  // Saved first, because logging and unlink may overwrite errno.
  int e = errno;
  WriteLog(1, fn, sc_msg::kFailedRenameSrcDest, new_path.c_str(), now_path.c_str(), e, strerror(e));
  remove_new_file(new_path);
  return false;
}

// Accepts digits only, so a sign, a space or an empty text is refused. Leading zeros pass: "007"
// is 7, while "0" fails the final test.
bool valid_category_text(const char *text) {
  if (!text || text[0] == '\0') return false;
  long v = 0;
  for (const char *p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    // Tested after every digit so that a long text cannot overflow v: it is at most 32767 before
    // the next multiplication. "32768" is refused at its last digit.
    if (v > kMaxUrlCategory) return false;
  }
  return v >= 1;
}

// A null text has length 0, so it passes the length limits and reaches add_user_category() still
// null.
size_t text_len(const char *s) { return s ? strlen(s) : 0; }

bool write_all(FILE *f, const void *data, size_t size) { return size == 0 || fwrite(data, 1, size, f) == size; }

/* Flushes, syncs and closes; false when any of it failed. */
bool finish_file(FILE *f) {
  // fflush must come first, since fsync covers only what the kernel already has. Syncing before
  // the rename keeps an incomplete file from taking over the name after a crash. fclose runs in
  // either case, as it also frees the stream.
  bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
  if (fclose(f) != 0) ok = false;
  return ok;
}

/* scdb.now mapped read-only for the category commit. */
struct MappedFile {
  // The initial values mean "not acquired", so the destructor is correct at whatever point the
  // commit returns.
  int fd = -1;
  void *map = MAP_FAILED;
  size_t size = 0;
  ~MappedFile() {
    if (map != MAP_FAILED) munmap(map, size);
    if (fd >= 0) close(fd);
  }
};

}  // namespace

// Starts a URL pass by dropping what is pending. The pending entries belong to the object in
// sc_engine_state(), not to the handle, so two handles do not give two separate passes.
int sc_engine_make_clear(handle_t_ *, int) {
  CCsMakedb *db = sc_engine_state().csmakedb;
  if (!db) return KVT1_ERR_INTERNAL;
  db->clear_url_data();
  return 0;
}

// Adds one URL to the pending entries; scdb.now does not change until the commit. The checks run
// in the order category, group, URL, limit, and the first that fails decides the code returned.
int sc_engine_make_add(handle_t_ *, int, int category_id, int group_id, char *url) {
  static const char *fn = "sc_engine_make_add";
  WriteLog(4, fn, sc_msg::kAddUsrDbCategoryIdGroupId, category_id, group_id, url ? url : "");
  CCsMakedb *db = sc_engine_state().csmakedb;
  if (!db) return KVT1_ERR_INTERNAL;
  if (category_id < 1 || category_id > kMaxUrlCategory) {
    WriteLog(1, fn, sc_msg::kInvalidCategoryId);
    return KVT1_ERR_USRDB_INVALIDCATEGORY;
  }
  if (group_id < 0 || group_id > kMaxGroup) {
    WriteLog(1, fn, sc_msg::kInvalidGroupId);
    return KVT1_ERR_USRDB_INVALIDGROUP;
  }
  // Has to precede the limit check, whose callback passes url on to has_url_data().
  if (!url) return KVT1_ERR_USRDB_INVALIDURL;
  int r = check_limit(db, fn, [&] { return db->has_url_data(url) != 0; });
  if (r != 0) return r;
  return db->add_url_data(category_id, url) == 0 ? 0 : KVT1_ERR_USRDB_INVALIDURL;
}

// Takes only the two CSL codes as category. The entry counts against the same limit as plain URLs,
// and domain_length goes to both the look-up and the add, so both see the same entry.
int sc_engine_make_hash(handle_t_ *, int, int category_id, int domain_length, char *url) {
  static const char *fn = "sc_engine_make_hash";
  WriteLog(4, fn, sc_msg::kHashUsrDbCategoryIdUrl, category_id, url ? url : "");
  CCsMakedb *db = sc_engine_state().csmakedb;
  if (!db) return KVT1_ERR_INTERNAL;
  if (category_id != kCslBlocked && category_id != kCslBlockedNpi) {
    WriteLog(1, fn, sc_msg::kInvalidCategoryId);
    return KVT1_ERR_USRDB_INVALIDCATEGORY;
  }
  if (!url) return KVT1_ERR_USRDB_INVALIDURL;
  int r = check_limit(db, fn, [&] { return db->has_csl_data(url, domain_length) != 0; });
  if (r != 0) return r;
  return db->add_csl_data(url, category_id, domain_length) == 0 ? 0 : KVT1_ERR_USRDB_INVALIDURL;
}

int sc_engine_make_commit(handle_t_ *handle, int) {
  static const char *fn = "sc_engine_make_commit";
  CCsMakedb *db = sc_engine_state().csmakedb;
  if (!handle || !db) return KVT1_ERR_INTERNAL;
  const std::string new_path = db_file(handle, SC_ENGINE_NEW_FILE);
  const std::string now_path = db_file(handle, SC_ENGINE_DB_FILE);

  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char version[32];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. The result is ten digits,
  // year to hour in local time, so two commits within one hour carry the same version.
  snprintf(version, sizeof version, "%04d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour);

  int r = db->output_hash_data_hash(new_path.c_str(), version);
  switch (r) {
    case MAKEDB_OUT_OK: break;
    case MAKEDB_OUT_ERR_EMPTY: return r; /* no entry at all: nothing was written */
    case MAKEDB_OUT_ERR_CREATE: return KVT1_ERR_USRDB_OPENFAIL;
    // The file already exists when these two happen, so the partial output is removed before
    // returning.
    case MAKEDB_OUT_ERR_SEEK:
    case MAKEDB_OUT_ERR_WRITE: remove_new_file(new_path); return KVT1_ERR_USRDB_WRITEFAIL;
    case MAKEDB_OUT_ERR_NOMEM: return KVT1_ERR_NOTENOUGHMEMORY;
    default: return KVT1_ERR_INTERNAL;
  }

  if (!install_new_file(fn, new_path, now_path)) return KVT1_ERR_USRDB_WRITEFAIL;
  // Called only once the new file has its final name. Its outcome does not affect the result of
  // the commit.
  sc_engine_make_info_file(handle);
  // Reached only on success. After a failed commit the entries are still pending and the commit
  // can be tried again.
  db->clear_url_data();
  return 0;
}

int sc_engine_make_clear_usrcategory(handle_t_ *, int) {
  CCsMakedb *db = sc_engine_state().csmakedb;
  if (!db) return KVT1_ERR_INTERNAL;
  return db->clear_user_category();
}

// Adds one pending category row. category_id is text here and is required; the other texts may be
// null or empty and are checked for length alone.
int sc_engine_make_add_usrcategory(handle_t_ *, int, const char *file_type, const char *category_id,
                                   const char *category_name, const char *description, const char *extra_info) {
  static const char *fn = "sc_engine_make_add_usrcategory";
  CCsMakedb *db = sc_engine_state().csmakedb;
  if (!db) return KVT1_ERR_INTERNAL;
  if (!valid_category_text(category_id)) {
    WriteLog(1, fn, sc_msg::kInvalidCategoryId);
    return KVT1_ERR_USRDB_INVALIDCATEGORY;
  }
  if (text_len(file_type) > kMaxFileType) {
    WriteLog(1, fn, sc_msg::kInvalidFileType);
    return KVT1_ERR_INVALIDPARAMETER;
  }
  if (text_len(category_name) > kMaxCategoryName) {
    WriteLog(1, fn, sc_msg::kInvalidCategoryName);
    return KVT1_ERR_INVALIDPARAMETER;
  }
  if (text_len(description) > kMaxDescription) {
    WriteLog(1, fn, sc_msg::kInvalidDescription);
    return KVT1_ERR_INVALIDPARAMETER;
  }
  if (text_len(extra_info) > kMaxExtraInfo) {
    WriteLog(1, fn, sc_msg::kInvalidExtraInfo);
    return KVT1_ERR_INVALIDPARAMETER;
  }
  return db->add_user_category(file_type, category_id, category_name, description, extra_info);
}

// Copies the head and the kept records of scdb.now into a new file, appends the pending category
// rows, then installs it. Unlike the URL commit it keeps the existing version text and needs a
// readable scdb.now to start from.
int sc_engine_make_commit_usrcategory(handle_t_ *handle, int) {
  static const char *fn = "sc_engine_make_commit_usrcategory";
  CCsMakedb *db = sc_engine_state().csmakedb;
  if (!handle || !db) return KVT1_ERR_INTERNAL;
  const std::string new_path = db_file(handle, SC_ENGINE_NEW_FILE);
  const std::string now_path = db_file(handle, SC_ENGINE_DB_FILE);

  struct stat st;
  // lstat also reports a dangling symbolic link as existing. A file found here was not made by
  // this call, so it is left alone.
  if (lstat(new_path.c_str(), &st) == 0) {
    WriteLog(1, fn, sc_msg::kAlreadyExistsTemporaryUserdb, new_path.c_str());
    return KVT1_ERR_USRDB_OPENFAIL;
  }

  MappedFile now;
  now.fd = open(now_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (now.fd < 0) {
    int e = errno;
    WriteLog(1, fn, sc_msg::kFailedOpenMmap, now_path.c_str(), e, strerror(e));
    return KVT1_ERR_USRDB_OPENFAIL;
  }
  // Asks the open descriptor, not the path, so the size belongs to the very file that is mapped
  // below.
  if (fstat(now.fd, &st) != 0) {
    int e = errno;
    WriteLog(1, fn, sc_msg::kFailedOpenMmap, now_path.c_str(), e, strerror(e));
    return KVT1_ERR_USRDB_OPENFAIL;
  }
  /* The file is outside input: its head must be whole before any field of
   * it is read. */
  if (st.st_size < (off_t)kDbHeadFixedLength) {
    WriteLog(1, fn, sc_msg::kInvalidUserdbSize, now_path.c_str(), (long long)st.st_size);
    return KVT1_ERR_DBFILEINVALID;
  }
  now.size = (size_t)st.st_size;
  now.map = mmap(nullptr, now.size, PROT_READ, MAP_PRIVATE, now.fd, 0);
  if (now.map == MAP_FAILED) {
    int e = errno;
    WriteLog(0, fn, sc_msg::kCannotAssignMmap, e, strerror(e));
    return KVT1_ERR_USRDB_OPENFAIL;
  }
  const uint8_t *data = static_cast<const uint8_t *>(now.map);
  const uint64_t size = now.size;

  const uint32_t head_length = coding::decode_le32(data + kDbVersionLength);
  // head_length counts from the end of the version field, its own bytes included. A value that
  // reaches exactly to the end of the file is valid and means there are no records.
  if (head_length < kDbHeadLengthBase || (uint64_t)head_length > size - kDbVersionLength) {
    WriteLog(1, fn, sc_msg::kInvalidUserdbHead, now_path.c_str(), head_length);
    return KVT1_ERR_DBFILEINVALID;
  }
  // Widened to 64 bits before the addition so that a large head_length cannot wrap.
  const uint64_t records = kDbVersionLength + (uint64_t)head_length;
  char version[kDbVersionLength + 1] = {0};
  memcpy(version, data, kDbVersionLength);

  // O_EXCL covers the time since the lstat: if the file has appeared meanwhile, open fails instead
  // of overwriting it.
  int fd = open(new_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  FILE *out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!out) {
    int e = errno;
    // A valid fd here means that fdopen failed, so the file is this call's own and is removed.
    // With no fd there is nothing of ours to clean up.
    if (fd >= 0) {
      close(fd);
      remove_new_file(new_path);
    }
    WriteLog(1, fn, sc_msg::kFailedOpenDbfile, new_path.c_str(), e, strerror(e));
    return KVT1_ERR_USRDB_OPENFAIL;
  }
  // For errors while out is still open. After finish_file() the stream is closed, and calling this
  // would close it twice.
  auto fail = [&](int code) {
    fclose(out);
    remove_new_file(new_path);
    return code;
  };

  /* Version, head length, second count and main part, as they are. */
  if (!write_all(out, data, records)) {
    int e = errno;
    WriteLog(1, fn, sc_msg::kFailedWriteDbfile, new_path.c_str(), e, strerror(e));
    return fail(KVT1_ERR_USRDB_WRITEFAIL);
  }

  /* Every record but the category tables and the version set is kept;
   * each record's length is checked against the file before it is read. */
  uint64_t off = records;
  // off never passes size: it starts at or below it and grows by spans that were checked to fit.
  // The header test comes first so that data[off] is inside the mapping.
  while (size - off >= kDbRecordHeaderSize && data[off] == 'E') {
    const uint8_t *h = data + off;
    uint64_t body;
    // The two record kinds keep their length in different fields, one 32 bits wide and the other
    // 64. A header with neither mark ends the walk.
    if (memcmp(h, kDbRecordSkipped, 4) == 0)
      body = coding::decode_le32(h + offsetof(extra_header_t_, body_size));
    else if (memcmp(h, kDbRecordTable, 4) == 0)
      body = coding::decode_le64(h + offsetof(extra_header_t_, body_size2));
    else
      break;
    // Subtracting avoids the overflow that off + body could cause with a huge length. If 36 bytes
    // remained after the header, a body of 36 would pass and one of 37 would be refused.
    if (body > size - off - kDbRecordHeaderSize) {
      WriteLog(1, fn, sc_msg::kInvalidUserdbRecord, now_path.c_str(), (unsigned long long)off,
               (unsigned long long)body);
      return fail(KVT1_ERR_DBFILEINVALID);
    }
    // The stored name may fill its field with no terminator; the extra zero byte supplies one.
    char name[kDbRecordNameLength + 1] = {0};
    memcpy(name, h + offsetof(extra_header_t_, name), kDbRecordNameLength);
    const uint64_t span = kDbRecordHeaderSize + body;
    if (!DynaCategoryUtil::is_dynamic_categoryname(name) && !DynaCategoryUtil::is_cat_versionset(name)) {
      if (!write_all(out, h, span)) {
        int e = errno;
        WriteLog(1, fn, sc_msg::kFailedWriteDbfile, new_path.c_str(), e, strerror(e));
        return fail(KVT1_ERR_USRDB_WRITEFAIL);
      }
    }
    // Advances past dropped records as well as copied ones.
    off += span;
  }

  int r = db->commit_user_category(out, "CATI", version);
  // Having no pending rows is not an error: the file is still installed, without category tables,
  // so a clear followed by a commit removes the user-defined categories.
  if (r == KVT1_ERR_DATANOTFOUND) {
    WriteLog(2, fn, sc_msg::kNoUserCategory, new_path.c_str(), r);
  } else if (r != 0) {
    WriteLog(1, fn, sc_msg::kFailedWriteUserCategory, new_path.c_str(), r);
    return fail(KVT1_ERR_USRDB_WRITEFAIL);
  }

  // finish_file() closes the stream even when it fails, so this branch removes the file itself
  // rather than calling fail().
  if (!finish_file(out)) {
    int e = errno;
    WriteLog(1, fn, sc_msg::kFailedWriteDbfile, new_path.c_str(), e, strerror(e));
    remove_new_file(new_path);
    return KVT1_ERR_USRDB_WRITEFAIL;
  }
  if (!install_new_file(fn, new_path, now_path)) return KVT1_ERR_USRDB_WRITEFAIL;
  sc_engine_make_info_file(handle);
  return 0;
}
