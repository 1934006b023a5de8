// Installation of downloaded database files, the image update and the
// image file listings.
#include "engines/cts_engine_update.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <picojson.h>

#include "common/log/trace_log.h"
#include "common/tools.h"
#include "database/cs_setshm.h"
#include "database/cs_setshm_ipdb.h"
#include "database/image_format.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_download.h"
#include "engines/cts_engine_messages.h"
#include "engines/db_dir.h"
#include "engines/meta_json.h"
#include "kvt1.h"

namespace {

const size_t kVersionLength = 10;
const char kMapSuffix[] = ".map";
const char kTempSuffix[] = ".temp";

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool ends_with(const std::string &s, const char *suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string in_dir(const handle_t_ *handle, const std::string &name) {
  return std::string(handle->DB_PATH) + "/" + name;
}

// Builder result for an allocation failure (the builders' codes stop at 5
// and go on at 8).
const int kBuilderOutOfMemory = 6;
// Stands for "no engine objects": mapped to KVT1_ERR_INTERNAL.
const int kBuilderMissing = SETSHM_ERR_RECORDS + 100;

// Results of reading the 10-character version at the start of a file.
enum { VERSION_OK = 0, VERSION_OPEN_FAIL = 1, VERSION_SHORT = 2, VERSION_UNFIT = 3 };

// Versions become part of image file names: only letters, digits, '-'
// and '_' are taken, so a database file cannot steer a path.
int read_file_version(const std::string &path, std::string *version) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return VERSION_OPEN_FAIL;
  char buf[kVersionLength + 1];
  memset(buf, 0, sizeof(buf));
  size_t n = fread(buf, 1, kVersionLength, f);
  fclose(f);
  if (n < kVersionLength) return VERSION_SHORT;
  for (size_t i = 0; i < kVersionLength; ++i) {
    unsigned char c = static_cast<unsigned char>(buf[i]);
    if (!isalnum(c) && c != '-' && c != '_') return VERSION_UNFIT;
  }
  version->assign(buf, kVersionLength);
  return VERSION_OK;
}

// The builder's view of a version read failure.
int version_failure_as_builder_result(int v) { return v == VERSION_OPEN_FAIL ? SETSHM_ERR_DBOPEN : SETSHM_ERR_DBHEAD; }

// Removes what a killed or failed build of this image may have left:
// <image>.temp and the builder's own <image>.temp.XXXXXX files.
void remove_stale_temps(const std::string &dir, const std::string &image_name) {
  const std::string temp = image_name + kTempSuffix;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n == temp || (n.size() > temp.size() + 1 && n.compare(0, temp.size() + 1, temp + ".") == 0)) {
      unlink((dir + "/" + n).c_str());
    }
  }
  closedir(d);
}

bool image_is_ready(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  int c = fgetc(f);
  fclose(f);
  return c == kShmStatusReady;
}

// One image build: <image>.temp by the builder, checked READY, renamed to
// its final name. *built tells whether an image now carries the name (the
// small builder makes none when its database file is missing). Builder
// result code; on any failure nothing is left under either name.
template <typename Builder>
int build_image(const char *fn, Builder *builder, const std::string &db_file, const std::string &dir,
                const std::string &image_name, bool *built) {
  *built = false;
  if (builder == nullptr) return kBuilderMissing;
  const std::string image = dir + "/" + image_name;
  std::string temp = image + kTempSuffix;
  remove_stale_temps(dir, image_name);
  std::string db = db_file;
  int r = builder->CreateNewShm(db, temp);
  if (r == 0 && !exists(temp)) return 0;
  if (r == 0 && !image_is_ready(temp)) {
    // The builder got through but could not read the records: such an
    // image would only fail at attach time, after meta.json named it.
    WriteLog(1, fn, cts_msg::kNewImageNotReady, temp.c_str());
    r = SETSHM_ERR_DBHEAD;
  }
  if (r == 0) {
    WriteLog(3, fn, cts_msg::kRenaming, temp.c_str(), image.c_str());
    if (rename(temp.c_str(), image.c_str()) != 0) {
      int e = errno;
      WriteLog(1, fn, cts_msg::kFailedRename, e, strerror(e));
      r = SETSHM_ERR_CREATE;
    } else if (!db_dir_sync(dir.c_str(), fn, 1)) {
      // The name may not survive a crash: no meta.json is to name it.
      unlink(image.c_str());
      r = SETSHM_ERR_CREATE;
    } else {
      *built = true;
    }
  }
  if (r != 0) unlink(temp.c_str());
  return r;
}

void set_member(picojson::value *meta, const char *member, const std::string &text) {
  meta->get<picojson::object>()[member] = picojson::value(text);
}

std::string member_text(picojson::value *meta, const char *member) {
  picojson::object &o = meta->get<picojson::object>();
  auto it = o.find(member);
  if (it == o.end() || !it->second.is<std::string>()) return std::string();
  return it->second.get<std::string>();
}

// Flushes the data of a file about to be installed. A file whose data
// may not be on the disk must not get the name queries and updates read.
bool flush_new_file(const char *fn, const std::string &path, int fail_level) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st;
  bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fsync(fd) == 0;
  int e = errno;
  if (fd >= 0 && !S_ISREG(st.st_mode)) e = EINVAL;
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) WriteLog(fail_level, fn, cts_msg::kFailedFlush, path.c_str(), e, strerror(e));
  return ok;
}

bool same_file(const std::string &a, const std::string &b) {
  struct stat sa, sb;
  return lstat(a.c_str(), &sa) == 0 && lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Moves <stem>.new onto <stem>.now by rename alone: should the rename
// fail, the current file is still there.
bool install_file(handle_t_ *handle, const char *fn, const char *stem, int fail_level) {
  std::string from = in_dir(handle, std::string(stem) + ".new");
  std::string to = in_dir(handle, std::string(stem) + ".now");
  // A missing file is left to the rename, which reports it.
  if (exists(from) && !flush_new_file(fn, from, fail_level)) return false;
  if (same_file(from, to)) {
    // The download offered the installed file again (its image was never
    // finished); rename would leave both names in place.
    unlink(from.c_str());
    return db_dir_sync(handle->DB_PATH, fn, fail_level);
  }
  if (rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    WriteLog(fail_level, fn, cts_msg::kRenameFailed, e, strerror(e), from.c_str(), to.c_str());
    return false;
  }
  // Installed but maybe not on the disk: the step fails, and the next
  // download offers the installed file again (its image is older).
  return db_dir_sync(handle->DB_PATH, fn, fail_level);
}

// Splits "<stem><digits>.map" into the part up to the number and the
// number's value; false when the name does not end that way.
bool split_sequence(const std::string &name, std::string *stem, unsigned long long *number) {
  if (!ends_with(name, kMapSuffix)) return false;
  size_t end = name.size() - (sizeof(kMapSuffix) - 1);
  size_t start = end;
  while (start > 0 && isdigit(static_cast<unsigned char>(name[start - 1]))) --start;
  if (start == end || end - start > 18 || start == 0 || name[start - 1] != '.') return false;
  *stem = name.substr(0, start);
  *number = strtoull(name.c_str() + start, nullptr, 10);
  return true;
}

}  // namespace

/* ---- tools_dbmng ---- */

bool tools_dbmng_name_less(const std::string &a, const std::string &b) {
  std::string sa, sb;
  unsigned long long na = 0, nb = 0;
  bool ka = split_sequence(a, &sa, &na), kb = split_sequence(b, &sb, &nb);
  if (ka && kb) {
    if (sa != sb) return sa < sb;
    if (na != nb) return na < nb;
    return a < b;
  }
  if (ka != kb) {
    // A name without a sequence number is compared by its bytes against
    // the stem of the other.
    const std::string &x = ka ? sa : a, &y = kb ? sb : b;
    if (x != y) return x < y;
    return !ka;
  }
  return a < b;
}

void tools_dbmng_get_mmap_files(std::string &dir, std::string &prefix, std::vector<std::string> &names) {
  const char *fn = "tools_dbmng_get_mmap_files";
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    int e = errno;
    WriteLog(1, fn, cts_msg::kFailedOpenDirectoryDir, dir.c_str(), e, strerror(e));
    return;
  }
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (n.compare(0, prefix.size(), prefix) != 0) continue;
    if (!ends_with(n, kMapSuffix)) continue;
    names.push_back(n);
  }
  closedir(d);
}

int tools_dbmng_mmap_files(std::string &dir, std::string &prefix, std::vector<std::string> &names) {
  tools_dbmng_get_mmap_files(dir, prefix, names);
  std::sort(names.begin(), names.end(), tools_dbmng_name_less);
  return 0;
}

int tools_dbmng_get_latest_mmap_file(std::string &dir, std::string &prefix, std::string &latest) {
  std::vector<std::string> names;
  tools_dbmng_get_mmap_files(dir, prefix, names);
  if (names.empty()) return 0;
  latest = *std::max_element(names.begin(), names.end(), tools_dbmng_name_less);
  return 0;
}

namespace fc_update {

int map_builder_result(int r) { return db_error_to_kvt1(r); }

bool read_image_version(const std::string &image_path, std::string *version) {
  int fd = open(image_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  ShmHead_ head;
  ssize_t n = pread(fd, &head, sizeof head, 0);
  close(fd);
  if (n != static_cast<ssize_t>(sizeof head) || head.status != kShmStatusReady) return false;
  version->assign(head.version, kShmVersionLength);
  return true;
}

bool image_is_older(const char *db_path, picojson::value *meta, const char *member, const std::string &db_file,
                    std::string *named) {
  named->clear();
  std::string image;
  if (meta_json_image_path(db_path, meta, member, &image) != 0 || image.empty()) return false;
  *named = meta_json_member(meta, member, nullptr);
  std::string file_version, image_version;
  if (read_file_version(db_file, &file_version) != VERSION_OK) return false;
  if (!read_image_version(image, &image_version)) return false;
  return image_version != file_version;
}

std::string choose_image_name(const std::string &dir, const std::string &prefix, bool new_image,
                              const std::string &avoid) {
  std::string d = dir, p = prefix, latest;
  tools_dbmng_get_latest_mmap_file(d, p, latest);
  if (!new_image) return latest.empty() ? prefix + "001.map" : latest;
  // The next number after every existing image of the prefix and after
  // the one meta.json names (its file may be gone), so no name is reused.
  unsigned long long next = 1;
  std::string stem;
  unsigned long long n = 0;
  if (!latest.empty() && split_sequence(latest, &stem, &n) && stem == prefix) next = n + 1;
  if (!avoid.empty() && split_sequence(avoid, &stem, &n) && stem == prefix && n + 1 > next) next = n + 1;
  char digits[32];
  snprintf(digits, sizeof(digits), "%03llu", next);
  return prefix + digits + kMapSuffix;
}

int make_info_file(handle_t_ *handle, int kind) {
  const char *fn = "make_info_file";
  std::string now = fc_download::file_of(handle->DB_PATH, kind, ".now");
  std::string info = fc_download::file_of(handle->DB_PATH, kind, ".info");
  std::string temp = info + ".tmp";
  FILE *in = fopen(now.c_str(), "rb");
  if (in == nullptr) {
    int e = errno;
    WriteLog(1, fn, cts_msg::kReadingOpenFcdbFailed, e, strerror(e), now.c_str());
    return KVT1_ERR_DL_OPENFAIL;
  }
  char version[kVersionLength + 1];
  memset(version, 0, sizeof(version));
  size_t n = fread(version, 1, kVersionLength, in);
  int e = errno;
  fclose(in);
  if (n < kVersionLength) {
    WriteLog(1, fn, cts_msg::kReadFcdbHeaderFailed, e, strerror(e), now.c_str());
    return KVT1_ERR_DL_READFAIL;
  }
  FILE *out = tools_fopen_nofollow(temp.c_str(), "wb");
  if (out == nullptr) {
    e = errno;
    WriteLog(1, fn, cts_msg::kWritintOpenFcdbInfoFailed, e, strerror(e), info.c_str());
    return KVT1_ERR_DL_OPENFAIL;
  }
  bool ok = fprintf(out, "%s\n", version) == static_cast<int>(strlen(version) + 1);
  ok = fflush(out) == 0 && ok;
  ok = fsync(fileno(out)) == 0 && ok;
  e = errno;
  ok = fclose(out) == 0 && ok;
  if (ok && rename(temp.c_str(), info.c_str()) != 0) {
    e = errno;
    ok = false;
  }
  if (!ok) {
    WriteLog(1, fn, cts_msg::kWriteFcdbInfoFailed, e, strerror(e), info.c_str());
    unlink(temp.c_str());
    return KVT1_ERR_DL_WRITEFAIL;
  }
  return 0;
}

}  // namespace fc_update

/* ---- Installation ---- */

int fc_engine_download_complete(handle_t_ *handle, int option) {
  const char *fn = "fc_engine_download_complete";
  if (handle == nullptr || handle->fc_conf == nullptr) return KVT1_ERR_INTERNAL;
  const bool main = option == 0 || (option & FC_UPDATE_OPT_MAIN) != 0;
  const bool small = option == 0 || (option & FC_UPDATE_OPT_SMALL) != 0;
  if (main) {
    WriteLog(3, fn, cts_msg::kTryOverwriteFCDB);
    if (!install_file(handle, fn, cts_msg::kStemFcdb, 1)) return KVT1_ERR_DL_WRITEFAIL;
  }
  if (small) {
    WriteLog(3, fn, cts_msg::kTryOverwriteSmallDB);
    if (!install_file(handle, fn, cts_msg::kStemFcdbSmall, main ? 2 : 1) && !main) return KVT1_ERR_DL_WRITEFAIL;
  }
  if (main) {
    int r = fc_update::make_info_file(handle, FC_DB_KIND_MAIN);
    if (r != 0) return r;
  }
  WriteLog(3, fn, cts_msg::kSucceededOverwriteFCDB);
  return 0;
}

int fc_engine_ipdb_download_complete(handle_t_ *handle, int) {
  const char *fn = "fc_engine_ipdb_download_complete";
  if (handle == nullptr || handle->fc_conf == nullptr) return KVT1_ERR_INTERNAL;
  WriteLog(3, fn, cts_msg::kTryOverwriteIPDB);
  if (!install_file(handle, fn, cts_msg::kStemIpdb, 1)) return KVT1_ERR_DL_WRITEFAIL;
  int r = fc_update::make_info_file(handle, FC_DB_KIND_IP);
  if (r != 0) return r;
  WriteLog(3, fn, cts_msg::kSucceededOverwriteIPDB);
  return 0;
}

/* ---- Image update ---- */

namespace {

// True (and logged) when the image meta names is older than db_file.
bool finish_older_image(handle_t_ *handle, const char *fn, picojson::value *meta, const char *member,
                        const std::string &db_file) {
  std::string named;
  if (!fc_update::image_is_older(handle->DB_PATH, meta, member, db_file, &named)) return false;
  WriteLog(2, fn, cts_msg::kImageOlderFinishUpdate, named.c_str(), db_file.c_str());
  return true;
}

}  // namespace

int fc_engine_update(handle_t_ *handle, int option, picojson::value *meta) {
  const char *fn = "fc_engine_update";
  if (handle == nullptr || handle->fc_conf == nullptr) return KVT1_ERR_INTERNAL;
  if (meta == nullptr || !meta->is<picojson::object>()) {
    WriteLog(1, fn, cts_msg::kMetaJsonNotAnObject);
    return KVT1_ERR_INVALIDPARAMETER;
  }
  fc_engine_state_t_ &st = fc_engine_state();
  bool main_sel = option == 0 || (option & FC_UPDATE_OPT_MAIN) != 0;
  bool small_sel = option == 0 || (option & FC_UPDATE_OPT_SMALL) != 0;
  WriteLog(3, fn, cts_msg::kTryUpdateFCDBSharedMemory);
  if (!st.enable_urldb) {
    // Nothing of the URL databases is in use: no image, no version file.
    WriteLog(3, fn, cts_msg::kSucceededUpdateFCDBSharedMemory);
    return 0;
  }

  const std::string dir = handle->DB_PATH;
  db_dir_work_t_ work(handle->DB_PATH, meta);
  const std::string main_db = in_dir(handle, cts_msg::kFileFcdbNow);
  // An image left older than its installed file by an earlier fault is
  // rebuilt whatever the option asks.
  main_sel = finish_older_image(handle, fn, meta, cts_msg::kStemFcdb, main_db) || main_sel;
  if (st.enable_smalldb)
    small_sel =
        finish_older_image(handle, fn, meta, cts_msg::kStemFcdbSmall, in_dir(handle, cts_msg::kFileFcdbSmallNow)) ||
        small_sel;
  std::string main_version;
  int r = 0;
  int v = read_file_version(main_db, &main_version);
  if (v != VERSION_OK) {
    WriteLog(1, fn, cts_msg::kCannotReadVersionReason, main_db.c_str(), v);
    r = version_failure_as_builder_result(v);
  }

  if (r == 0) {
    const std::string prefix = cts_msg::kImagePrefixFcdb + main_version + ".";
    const std::string name = fc_update::choose_image_name(dir, prefix, main_sel, member_text(meta, cts_msg::kStemFcdb));
    bool built = false;
    if (main_sel || !exists(dir + "/" + name)) {
      WriteLog(3, fn, cts_msg::kTryCreateHvdb);
      r = build_image(fn, st.cssetshm, main_db, dir, name, &built);
      if (r == 0 && built) set_member(meta, cts_msg::kStemFcdb, name);
    }
  }

  if (r == 0 && small_sel && st.enable_smalldb) {
    WriteLog(3, fn, cts_msg::kTryCreateSmalldb);
    const std::string small_db = in_dir(handle, cts_msg::kFileFcdbSmallNow);
    std::string small_version;
    int sv = read_file_version(small_db, &small_version);
    if (sv == VERSION_OPEN_FAIL && !exists(small_db)) {
      set_member(meta, cts_msg::kStemFcdbSmall, "");
    } else if (sv != VERSION_OK) {
      WriteLog(1, fn, cts_msg::kCannotReadVersionReason, small_db.c_str(), sv);
      r = version_failure_as_builder_result(sv);
    } else {
      WriteLog(3, fn, cts_msg::kFcdbSmalldbVersions, main_version.c_str(), small_version.c_str());
      const std::string full_small = main_version.substr(0, 3) + small_version;
      if (full_small.compare(0, kVersionLength, main_version) != 0) {
        WriteLog(3, fn, cts_msg::kSmalldbVersionMismatch);
        if (unlink(small_db.c_str()) != 0) {
          int e = errno;
          WriteLog(2, fn, cts_msg::kFailedUnlinkSmallDB, small_db.c_str(), e, strerror(e));
        }
        set_member(meta, cts_msg::kStemFcdbSmall, "");
      } else {
        const std::string prefix = cts_msg::kImagePrefixFcdbSmall + full_small + ".";
        const std::string name =
            fc_update::choose_image_name(dir, prefix, true, member_text(meta, cts_msg::kStemFcdbSmall));
        bool built = false;
        r = build_image(fn, st.cssetshm_smalldb, small_db, dir, name, &built);
        if (r == 0) set_member(meta, cts_msg::kStemFcdbSmall, built ? name : std::string());
      }
    }
  }

  if (r != 0) {
    WriteLog(1, fn, cts_msg::kFailedCssetshmCreateNewShm, r);
    return fc_update::map_builder_result(r);
  }
  WriteLog(3, fn, cts_msg::kSucceededUpdateFCDBSharedMemory);
  return fc_update::make_info_file(handle, FC_DB_KIND_MAIN);
}

int fc_engine_update_ipdb(handle_t_ *handle, int option, picojson::value *meta) {
  const char *fn = "fc_engine_update_ipdb";
  if (handle == nullptr || handle->fc_conf == nullptr) return KVT1_ERR_INTERNAL;
  if (meta == nullptr || !meta->is<picojson::object>()) {
    WriteLog(1, fn, cts_msg::kMetaJsonNotAnObject);
    return KVT1_ERR_INVALIDPARAMETER;
  }
  fc_engine_state_t_ &st = fc_engine_state();
  bool sel = option == 0 || (option & FC_UPDATE_OPT_IPDB) != 0;
  WriteLog(3, fn, cts_msg::kTryUpdateIPDBSharedMemory);
  if (!st.enable_ipdb) {
    WriteLog(3, fn, cts_msg::kSucceededUpdateIPDBSharedMemory);
    return 0;
  }
  const std::string dir = handle->DB_PATH;
  db_dir_work_t_ work(handle->DB_PATH, meta);
  const std::string db = in_dir(handle, cts_msg::kFileIpdbNow);
  sel = finish_older_image(handle, fn, meta, cts_msg::kStemIpdb, db) || sel;
  std::string version;
  int r = 0;
  int v = read_file_version(db, &version);
  if (v != VERSION_OK) {
    WriteLog(1, fn, cts_msg::kCannotReadVersionReason, db.c_str(), v);
    r = version_failure_as_builder_result(v);
  } else {
    const std::string prefix = cts_msg::kImagePrefixIpdb + version + ".";
    const std::string name = fc_update::choose_image_name(dir, prefix, sel, member_text(meta, cts_msg::kStemIpdb));
    if (sel || !exists(dir + "/" + name)) {
      WriteLog(3, fn, cts_msg::kTryCreateIpdb);
      bool built = false;
      r = build_image(fn, st.cssetshm_ipdb, db, dir, name, &built);
      if (r == 0 && built) set_member(meta, cts_msg::kStemIpdb, name);
    }
  }
  if (r != 0) {
    WriteLog(1, fn, cts_msg::kFailedCssetshmIpdbCreateNewShm, r);
    return fc_update::map_builder_result(r);
  }
  WriteLog(3, fn, cts_msg::kSucceededUpdateIPDBSharedMemory);
  return fc_update::make_info_file(handle, FC_DB_KIND_IP);
}

/* ---- Clearing ---- */

namespace {

int clear_images(handle_t_ *handle, const char *fn, const std::vector<std::string> &prefixes, const char *try_text,
                 const char *done_text) {
  if (handle == nullptr || handle->fc_conf == nullptr) return KVT1_ERR_INTERNAL;
  WriteLog(3, fn, cts_msg::kCallerText, try_text);
  std::string dir = handle->DB_PATH;
  std::vector<std::string> names;
  for (const std::string &p : prefixes) {
    std::string prefix = p;
    tools_dbmng_mmap_files(dir, prefix, names);
  }
  for (const std::string &n : names) {
    std::string path = dir + "/" + n;
    if (!exists(path)) continue;
    if (unlink(path.c_str()) != 0) {
      int e = errno;
      WriteLog(2, fn, cts_msg::kFailedUnlinkMmap, path.c_str(), e, strerror(e));
    }
  }
  WriteLog(3, fn, cts_msg::kCallerText, done_text);
  return 0;
}

}  // namespace

int fc_engine_clear(handle_t_ *handle, int, picojson::value *) {
  return clear_images(handle, "fc_engine_clear", {cts_msg::kImagePrefixFcdb, cts_msg::kImagePrefixFcdbSmall},
                      cts_msg::kTryRemoveAllFCDB, cts_msg::kSucceededRemoveAllFCDB);
}

int fc_engine_clear_ipdb(handle_t_ *handle, int, picojson::value *) {
  return clear_images(handle, "fc_engine_clear_ipdb", {cts_msg::kImagePrefixIpdb}, cts_msg::kTryRemoveAllIPDB,
                      cts_msg::kSucceededRemoveAllIPDB);
}
