// Reading and saving meta.json, shared by the daemon and the embedded
// library.
#include "engines/meta_json.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "common/log/trace_log.h"
#include "engines/cts_engine_messages.h"
#include "engines/db_dir.h"
#include "engines/engine_messages.h"
#include "engines/sc_engine.h"
#include "kvt1.h"

namespace {

const char *const kKnownMembers[] = {cts_msg::kStemFcdb, cts_msg::kStemFcdbSmall, cts_msg::kStemIpdb,
                                     SC_ENGINE_META_MEMBER};

// Reads the whole file; errno-style result (0, or the error).
int read_file(const std::string &path, std::string *out, bool *too_big) {
  *too_big = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return EISDIR;
  }
  out->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return e;
    }
    if (n == 0) break;
    if (out->size() + static_cast<size_t>(n) > META_JSON_MAX_SIZE) {
      *too_big = true;
      break;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return 0;
}

bool only_blanks(std::string::const_iterator it, std::string::const_iterator end) {
  for (; it != end; ++it)
    if (*it != ' ' && *it != '\t' && *it != '\r' && *it != '\n') return false;
  return true;
}

// The shape check of a parsed file: an object whose known members are
// null or texts. Empty text when it fits, else what is wrong.
std::string shape_error(const picojson::value &v) {
  if (!v.is<picojson::object>()) return "root is not an object";
  const picojson::object &o = v.get<picojson::object>();
  for (const char *name : kKnownMembers) {
    auto it = o.find(name);
    if (it == o.end()) continue;
    if (!it->second.is<picojson::null>() && !it->second.is<std::string>())
      return std::string("member ") + name + " is neither null nor a text";
  }
  return std::string();
}

bool write_all(int fd, const std::string &text) {
  const char *p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// After a failed save the images that only the unsaved object names are
// named nowhere: no start or reload will ever use them, and each is as
// large as its database. The file on disk tells what stays named.
void discard_unsaved_images(const char *db_path, const picojson::value *meta) {
  static const char *fn = "meta_json_save";
  picojson::value saved;
  if (meta_json_read(db_path, &saved) != 0) return;  // unknown state: keep everything
  picojson::value unsaved = *meta;
  static const char kImageSuffix[] = ".map";
  for (const char *member : kKnownMembers) {
    std::string path;
    if (meta_json_image_path(db_path, &unsaved, member, &path) != 0 || path.empty()) continue;
    const std::string name = meta_json_member(&unsaved, member, nullptr);
    if (name.size() < sizeof(kImageSuffix) ||
        name.compare(name.size() - (sizeof(kImageSuffix) - 1), std::string::npos, kImageSuffix) != 0)
      continue;
    if (meta_json_member(&saved, member, nullptr) == name) continue;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (unlink(path.c_str()) == 0) WriteLog(2, fn, engine_msg::kRemovedUnnamedImage, path.c_str());
  }
}

}  // namespace

std::string meta_json_path(const char *db_path) {
  std::string p = db_path ? db_path : "";
  p += "/";
  p += META_JSON_FILE_NAME;
  return p;
}

int meta_json_read(const char *db_path, picojson::value *meta, bool *missing) {
  static const char *fn = "meta_json_read";
  if (missing) *missing = false;
  if (!meta) return KVT1_ERR_INVALIDPARAMETER;
  const std::string path = meta_json_path(db_path);
  std::string text;
  bool too_big = false;
  int err = read_file(path, &text, &too_big);
  if (err == ENOENT) {
    // No state yet (first start): nothing is named.
    WriteLog(2, fn, engine_msg::kFailedToReadJson, path.c_str(), err, strerror(err));
    *meta = picojson::value(picojson::object());
    if (missing) *missing = true;
    return 0;
  }
  if (err != 0) {
    // The file is there but unreadable: starting from an empty state
    // would later overwrite it and forget the images it names.
    WriteLog(1, fn, engine_msg::kFailedToReadJson, path.c_str(), err, strerror(err));
    return KVT1_ERR_FILEOPENFAIL;
  }
  if (too_big) {
    WriteLog(1, fn, engine_msg::kFailedReadJsonParse, path.c_str(), "file too large");
    return KVT1_ERR_DBFILEINVALID;
  }
  try {
    picojson::value v;
    std::string perr;
    std::string::const_iterator end = picojson::parse(v, text.cbegin(), text.cend(), &perr);
    if (perr.empty() && !only_blanks(end, text.cend())) perr = "trailing characters after the object";
    if (perr.empty()) perr = shape_error(v);
    if (!perr.empty()) {
      WriteLog(1, fn, engine_msg::kFailedReadJsonParse, path.c_str(), perr.c_str());
      return KVT1_ERR_DBFILEINVALID;
    }
    *meta = std::move(v);
  } catch (const std::exception &e) {
    WriteLog(1, fn, engine_msg::kFailedReadJsonParse, path.c_str(), e.what());
    return KVT1_ERR_DBFILEINVALID;
  }
  return 0;
}

int meta_json_save(const char *db_path, const picojson::value *meta) {
  static const char *fn = "meta_json_save";
  const std::string path = meta_json_path(db_path);
  if (!meta || !meta->is<picojson::object>()) {
    WriteLog(1, fn, engine_msg::kFailedWriteJsonError, path.c_str(), "not an object");
    return KVT1_ERR_INVALIDPARAMETER;
  }
  std::string text;
  try {
    text = meta->serialize(false);
  } catch (const std::exception &e) {
    WriteLog(1, fn, engine_msg::kFailedWriteJsonError, path.c_str(), e.what());
    return KVT1_ERR_INVALIDPARAMETER;
  }
  // The temporary is work under way: no clean-up removes it meanwhile.
  db_dir_work_t_ work(db_path, nullptr, false);
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    WriteLog(1, fn, engine_msg::kFailedToOpenJson, tmp.c_str(), e, strerror(e));
    discard_unsaved_images(db_path, meta);
    return KVT1_ERR_FILECREATEFAIL;
  }
  // mkstemp makes 0600; the state file is as readable as the directory's
  // other files.
  fchmod(fd, 0644);
  bool ok = write_all(fd, text);
  int e = ok ? 0 : errno;
  if (ok && fsync(fd) != 0) {
    ok = false;
    e = errno;
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    WriteLog(1, fn, engine_msg::kFailedToWriteJson, tmp.c_str(), e, strerror(e));
    unlink(tmp.c_str());
    discard_unsaved_images(db_path, meta);
    return KVT1_ERR_FILECREATEFAIL;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    e = errno;
    WriteLog(1, fn, engine_msg::kFailedToOpenJson, path.c_str(), e, strerror(e));
    unlink(tmp.c_str());
    discard_unsaved_images(db_path, meta);
    return KVT1_ERR_FILECREATEFAIL;
  }
  // In place but maybe not on the disk: a failure like a failed write,
  // though meta.json may already name the new images.
  if (!db_dir_sync(db_path, fn, 1)) return KVT1_ERR_FILECREATEFAIL;
  WriteLog(3, fn, engine_msg::kSuccessfullySaved, path.c_str());
  return 0;
}

std::string meta_json_member(picojson::value *meta, const char *member, bool *present) {
  if (present) *present = false;
  if (!meta || !member || !meta->is<picojson::object>()) return std::string();
  picojson::value &v = meta->get<picojson::object>()[member];  // adds null when absent
  if (!v.is<std::string>()) return std::string();
  if (present) *present = true;
  return v.get<std::string>();
}

int meta_json_image_path(const char *db_path, picojson::value *meta, const char *member, std::string *path) {
  static const char *fn = "meta_json_image_path";
  if (path) path->clear();
  if (!meta || !member || !path || !meta->is<picojson::object>()) {
    WriteLog(1, fn, engine_msg::kMetaJsonNotAnObject);
    return KVT1_ERR_INVALIDPARAMETER;
  }
  picojson::value &v = meta->get<picojson::object>()[member];
  if (v.is<picojson::null>()) return 0;
  if (!v.is<std::string>()) {
    WriteLog(1, fn, engine_msg::kInvalidMemberKind, member);
    return KVT1_ERR_INVALIDPARAMETER;
  }
  const std::string &name = v.get<std::string>();
  if (name.empty()) return 0;
  // The member names a file of the database directory and nothing else.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name == "." || name == "..") {
    WriteLog(1, fn, engine_msg::kInvalidMemberName, member, name.c_str());
    return KVT1_ERR_INVALIDPARAMETER;
  }
  *path = db_path ? db_path : "";
  *path += "/";
  *path += name;
  return 0;
}
