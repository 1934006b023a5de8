// The database directory as several processes share it: durable renames,
// the work lock and the clean-up of leftovers.
#include "engines/db_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <picojson.h>

#include "common/log/trace_log.h"
#include "database/image_file.h"
#include "engines/cts_engine_messages.h"
#include "engines/cts_engine_update.h"
#include "engines/engine_messages.h"
#include "engines/meta_json.h"
#include "engines/sc_engine.h"

namespace {

const char kFn[] = "db_dir_remove_leftovers";

// How long work waits for a running clean-up before it goes on without
// the lock (a clean-up lists the directory and removes a few files).
constexpr auto kSharedLockWait = std::chrono::seconds(2);
constexpr auto kSharedLockPoll = std::chrono::milliseconds(2);

// Each image kind: its file name prefix and its meta.json member.
struct image_kind_t_ {
  const char *prefix;
  const char *member;
};
const image_kind_t_ kImageKinds[] = {
    {cts_msg::kImagePrefixFcdb, cts_msg::kStemFcdb},
    {cts_msg::kImagePrefixFcdbSmall, cts_msg::kStemFcdbSmall},
    {cts_msg::kImagePrefixIpdb, cts_msg::kStemIpdb},
    {SC_ENGINE_IMAGE_PREFIX, SC_ENGINE_META_MEMBER},
};

const char *const kDownloadStems[] = {cts_msg::kStemFcdb, cts_msg::kStemFcdbSmall, cts_msg::kStemIpdb};
// What a download makes on its way to <stem>.new.
const char *const kDownloadSuffixes[] = {".new.gz", ".delta.gz", ".delta", ".tmp", ".patched"};

// The directories this thread has work under way in (device, inode).
thread_local std::vector<std::pair<dev_t, ino_t>> t_held;

bool ends_with(const std::string &s, const char *tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// <prefix><version>.<digits>.map, the version of letters, digits, '-' and
// '_' (the only ones the updates put into image names).
bool is_image_name(const std::string &name, const char *prefix) {
  const size_t p = strlen(prefix);
  if (name.compare(0, p, prefix) != 0 || !ends_with(name, ".map")) return false;
  const std::string middle = name.substr(p, name.size() - p - 4);
  size_t dot = middle.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == middle.size()) return false;
  for (size_t i = 0; i < middle.size(); ++i) {
    char c = middle[i];
    if (i == dot) continue;
    if (i > dot ? !(c >= '0' && c <= '9') : !(is_alnum(c) || c == '-' || c == '_')) return false;
  }
  return true;
}

// meta.json.XXXXXX, the temporary of a save.
bool is_meta_temporary(const std::string &name) {
  const std::string base = std::string(META_JSON_FILE_NAME) + ".";
  if (name.size() != base.size() + 6 || name.compare(0, base.size(), base) != 0) return false;
  return std::all_of(name.begin() + static_cast<long>(base.size()), name.end(), is_alnum);
}

bool is_download_leftover(const std::string &name) {
  for (const char *stem : kDownloadStems)
    for (const char *suffix : kDownloadSuffixes)
      if (name == std::string(stem) + suffix) return true;
  return false;
}

bool is_leftover(const std::string &name) {
  return image_is_build_temporary(name) || inflate_is_stale_temporary(name) || is_meta_temporary(name) ||
         is_download_leftover(name);
}

// The member's text when the object holds one.
std::string member_text(const picojson::value &meta, const char *member) {
  if (!meta.is<picojson::object>()) return std::string();
  const picojson::object &o = meta.get<picojson::object>();
  auto it = o.find(member);
  return it != o.end() && it->second.is<std::string>() ? it->second.get<std::string>() : std::string();
}

// Removes name from the open directory when no process holds a lock on it
// (a mapping holds a shared one). True when it was removed.
bool remove_unlocked_image(int dfd, const char *dir, const std::string &name) {
  int fd = openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st, now;
  bool removed = false;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      WriteLog(3, kFn, engine_msg::kKeptUnnamedImageInUse, dir, name.c_str());
    } else if (fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
               now.st_ino == st.st_ino && unlinkat(dfd, name.c_str(), 0) == 0) {
      // Still the file that was locked: nobody maps it.
      WriteLog(2, kFn, engine_msg::kRemovedUnnamedImageNoMap, dir, name.c_str());
      removed = true;
    }
  }
  close(fd);
  return removed;
}

// The images of each kind that meta.json (on disk, and the caller's
// object) names none of and that sort after the newest it names.
int remove_unnamed_images(int dfd, const char *dir, const picojson::value *meta) {
  picojson::value disk(picojson::object{});
  struct stat st;
  if (fstatat(dfd, META_JSON_FILE_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0 && meta_json_read(dir, &disk) != 0) {
    // Without a readable list of the images in use nothing is unnamed.
    WriteLog(2, kFn, engine_msg::kImagesKeptNoMeta, dir);
    return 0;
  }
  int lfd = openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = lfd >= 0 ? fdopendir(lfd) : nullptr;
  if (d == nullptr) {
    if (lfd >= 0) close(lfd);
    return 0;
  }
  std::vector<std::string> names;
  while (struct dirent *e = readdir(d)) names.push_back(e->d_name);
  closedir(d);

  int removed = 0;
  for (const image_kind_t_ &kind : kImageKinds) {
    std::vector<std::string> named;
    bool foreign = false;
    for (const picojson::value *m : {static_cast<const picojson::value *>(&disk), meta}) {
      if (m == nullptr) continue;
      std::string n = member_text(*m, kind.member);
      if (n.empty()) continue;
      if (!is_image_name(n, kind.prefix)) foreign = true;
      named.push_back(n);
    }
    // A name not of this naming: nothing to compare with, keep the kind.
    if (foreign) continue;
    const std::string *newest = nullptr;
    for (const std::string &n : named)
      if (newest == nullptr || tools_dbmng_name_less(*newest, n)) newest = &n;
    for (const std::string &n : names) {
      if (!is_image_name(n, kind.prefix) || std::find(named.begin(), named.end(), n) != named.end()) continue;
      if (newest != nullptr && !tools_dbmng_name_less(*newest, n)) continue;
      if (remove_unlocked_image(dfd, dir, n)) ++removed;
    }
  }
  return removed;
}

// The clean-up itself, under the exclusive lock.
int remove_leftovers_locked(int dfd, const char *dir, const picojson::value *meta) {
  int files = dir_remove_stale_files(dir, is_leftover, kFn);
  int images = remove_unnamed_images(dfd, dir, meta);
  return (files > 0 ? files : 0) + images;
}

int open_dir(const char *dir) {
  if (dir == nullptr || *dir == '\0') return -1;
  return open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Takes (or turns the exclusive lock into) the shared lock; a clean-up
// that holds the exclusive one is waited for a little, anyone else who
// holds it for longer is not.
void hold_shared(int fd, const char *dir) {
  const auto until = std::chrono::steady_clock::now() + kSharedLockWait;
  for (;;) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) return;
    int e = errno;
    if ((e != EWOULDBLOCK && e != EINTR) || std::chrono::steady_clock::now() >= until) {
      WriteLog(2, "db_dir_work", engine_msg::kWorkWithoutDirLock, dir, e, strerror(e));
      return;
    }
    std::this_thread::sleep_for(kSharedLockPoll);
  }
}

}  // namespace

bool db_dir_sync(const char *dir, const char *fn, int log_level) {
  const char *d = dir != nullptr && *dir != '\0' ? dir : "/";
  int fd = open(d, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int e = 0;
  if (fd < 0) {
    e = errno;
  } else {
    if (fsync(fd) != 0) e = errno;
    close(fd);
  }
  if (e == 0) return true;
  WriteLog(log_level, fn, engine_msg::kFailedSyncDirectory, d, e, strerror(e));
  return false;
}

int db_dir_remove_leftovers(const char *dir, const picojson::value *meta) {
  int fd = open_dir(dir);
  if (fd < 0) return -1;
  int r = -1;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    r = remove_leftovers_locked(fd, dir, meta);
  } else {
    WriteLog(3, kFn, engine_msg::kLeftoversLaterWorkUnderWay, dir);
  }
  close(fd);
  return r;
}

db_dir_work_t_::db_dir_work_t_(const char *dir, const picojson::value *meta, bool clean) {
  int fd = open_dir(dir);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    // The step itself meets and reports whatever is wrong with dir.
    if (fd >= 0) close(fd);
    return;
  }
  const std::pair<dev_t, ino_t> id(st.st_dev, st.st_ino);
  if (std::find(t_held.begin(), t_held.end(), id) != t_held.end()) {
    close(fd);  // nested: the outer one holds the lock
    return;
  }
  if (clean) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
      remove_leftovers_locked(fd, dir, meta);
    else
      WriteLog(3, kFn, engine_msg::kLeftoversLaterWorkUnderWay, dir);
  }
  hold_shared(fd, dir);
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  t_held.push_back(id);
}

db_dir_work_t_::~db_dir_work_t_() {
  if (fd_ < 0) return;
  auto it = std::find(t_held.begin(), t_held.end(), std::make_pair(dev_, ino_));
  if (it != t_held.end()) t_held.erase(it);
  close(fd_);  // releases the lock
}
