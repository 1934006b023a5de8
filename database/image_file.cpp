/*
 * Builds an image under a temporary name, moves it onto its target once its bytes are synced, and
 * sweeps directories for leftover temporaries. Create fills and maps the file, the caller writes
 * through the mapping, and Commit syncs, closes and renames. They share the descriptor, the
 * mapping and the temporary name; Discard releases whatever of these is still set, so failures and
 * the destructor go through it. Both sweeps are one directory walk with different name tests.
 */
#include "database/image_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "common/log/trace_log.h"
#include "database/cs_setshm.h"
#include "database/db_messages.h"

namespace {

/* The zero fill goes out in chunks of this many bytes. */
constexpr size_t kFillChunk = 256 * 1024;
constexpr int kTempAttempts = 100;
constexpr char kTempChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Loops because write may take fewer bytes than asked or be interrupted by a signal. A return of 0
// becomes EIO, since write sets no errno for it and Create logs errno after a failure.
bool write_all(int fd, const unsigned char *buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

/* A fresh <target>.XXXXXX: O_EXCL so an existing file or a planted
 * symlink is never opened, O_NOFOLLOW for good measure. */
int open_temporary(const std::string &target, std::string *name) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u ^ counter.fetch_add(1) * 40503u ^
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(name)) ^ static_cast<unsigned>(rand());
    std::string n = target + ".";
    for (int i = 0; i < 6; ++i) {
      n += kTempChars[seed % (sizeof(kTempChars) - 1)];
      seed = seed * 1103515245u + 12345u;
      seed ^= seed >> 13;
    }
    int fd = open(n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kImageFileMode);
    if (fd >= 0) {
      *name = n;
      return fd;
    }
    // Only a taken name is worth another try; an error such as a missing directory would repeat
    // for each name.
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// Compares whole steps between slashes, so "a/../b" is caught while "a/..b" passes.
bool has_dotdot_step(const char *path) {
  const char *p = path;
  while (*p) {
    const char *end = strchr(p, '/');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    if (len == 2 && p[0] == '.' && p[1] == '.') return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

bool ends_with(const std::string &s, const char *tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool all_digits(const std::string &s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool image_is_build_temporary(const std::string &name) {
  return ends_with(name, ".map.temp") || name.find(".map.temp.") != std::string::npos;
}

bool inflate_is_stale_temporary(const std::string &name) {
  // "x.part.123.4" gives pid "123" and n "4", while "x.part.123.4.gz" fails because "4.gz" is not
  // all digits. At most nine digits keep the pid within a 32-bit pid_t.
  size_t part = name.rfind(".part.");
  if (part == std::string::npos || part == 0) return false;
  std::string rest = name.substr(part + 6);
  size_t dot = rest.find('.');
  if (dot == std::string::npos) return false;
  std::string pid = rest.substr(0, dot), n = rest.substr(dot + 1);
  if (!all_digits(pid) || !all_digits(n) || pid.size() > 9) return false;
  // Signal 0 delivers nothing and just probes the pid; EPERM also means that the process exists. A
  // pid of 0 is not probed, as kill would take it for the caller's process group, and counts as
  // stale.
  long p = strtol(pid.c_str(), nullptr, 10);
  /* A running inflate (this process or another) still owns its file. */
  if (p > 0 && (kill(static_cast<pid_t>(p), 0) == 0 || errno == EPERM)) return false;
  return true;
}

int dir_remove_stale_files(const char *dir, const std::function<bool(const std::string &)> &match, const char *fn) {
  if (dir == nullptr || *dir == '\0' || has_dotdot_step(dir)) {
    WriteLog(1, fn, db_msg::kStaleDirRefused, dir ? dir : "");
    return -1;
  }
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    int e = errno;
    WriteLog(1, fn, db_msg::kStaleDirOpenFailed, dir, e, strerror(e));
    return -1;
  }
  // From here the stream owns dfd: closedir closes it, and only a failed fdopendir leaves it to be
  // closed by hand.
  DIR *d = fdopendir(dfd);
  if (d == nullptr) {
    close(dfd);
    return -1;
  }
  int removed = 0;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == ".." || n.find('/') != std::string::npos || !match(n)) continue;
    /* Only the entry itself is looked at and removed, relative to the
     * open directory: a symlink is neither followed nor removed. */
    struct stat st;
    if (fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (unlinkat(dfd, n.c_str(), 0) == 0) {
      WriteLog(3, fn, db_msg::kStaleRemoved, dir, n.c_str());
      ++removed;
    }
  }
  closedir(d);
  return removed;
}

ImageFileBuild::~ImageFileBuild() { Discard(); }

// Each member is reset once released, so a second call does nothing. A non-empty temp_ is what
// marks a file to be deleted.
void ImageFileBuild::Discard() {
  if (map_ != nullptr) munmap(map_, length_);
  map_ = nullptr;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
}

int ImageFileBuild::Create(const std::string &target, uint64_t length, const void *head, size_t head_len) {
  Discard();
  target_ = target;
  length_ = length;
  fd_ = open_temporary(target, &temp_);
  if (fd_ < 0 || fchmod(fd_, kImageFileMode) != 0) {
    int err = errno;
    WriteLog(1, fn_, db_msg::kImageOpenFailed, target.c_str(), err, strerror(err));
    Discard();
    return SETSHM_ERR_CREATE;
  }
  WriteLog(4, fn_, db_msg::kImageOpened, fd_);
  {
    std::vector<unsigned char> buf(kFillChunk, 0);
    // The head must fit in the first chunk and in the file; any excess is cut off. With a length
    // of 614400 the loop writes 262144, 262144 and 90112 bytes.
    if (head_len > buf.size()) head_len = buf.size();
    if (head_len > length) head_len = static_cast<size_t>(length);
    memcpy(buf.data(), head, head_len);
    bool ok = true;
    uint64_t done = 0;
    while (ok && done < length) {
      size_t n = length - done < buf.size() ? static_cast<size_t>(length - done) : buf.size();
      ok = write_all(fd_, buf.data(), n);
      // The buffer is reused, so the head is wiped after the first chunk or it would recur in each
      // later one.
      if (done == 0) memset(buf.data(), 0, head_len);
      done += n;
    }
    if (!ok) {
      /* A short image would fault when mapped: give it up. */
      int err = errno;
      WriteLog(1, fn_, db_msg::kImageWriteFailed, target.c_str(), err, strerror(err));
      Discard();
      return SETSHM_ERR_CREATE;
    }
  }
  long page = sysconf(_SC_PAGESIZE);
  WriteLog(4, fn_, db_msg::kImageFilled, fd_, static_cast<int>(page));
  void *m = mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (m == MAP_FAILED) {
    int err = errno;
    WriteLog(0, fn_, db_msg::kImageMapFailed, err, strerror(err));
    Discard();
    return SETSHM_ERR_MAP;
  }
  map_ = m;
  WriteLog(4, fn_, db_msg::kImageMapped, fd_, (unsigned long long)(uintptr_t)m);
  return 0;
}

// The first failure is kept in result; it skips any fsync and rename still to come, but the
// unmapping and the close run regardless. The rename comes last so that the target name is not
// given to data that failed to sync.
int ImageFileBuild::Commit() {
  if (map_ == nullptr || fd_ < 0) return SETSHM_ERR_CREATE;
  int result = 0;
  int rc = msync(map_, static_cast<size_t>(length_), MS_SYNC);
  int err = errno;
  WriteLog(4, fn_, db_msg::kImageMsync, rc);
  if (rc != 0) {
    WriteLog(1, fn_, db_msg::kImageNotDurable, "msync", temp_.c_str(), err, strerror(err));
    result = SETSHM_ERR_SYNC;
  }
  rc = munmap(map_, static_cast<size_t>(length_));
  map_ = nullptr;
  WriteLog(4, fn_, db_msg::kImageMunmap, rc);
  if (result == 0 && fsync(fd_) != 0) {
    err = errno;
    WriteLog(1, fn_, db_msg::kImageNotDurable, "fsync", temp_.c_str(), err, strerror(err));
    result = SETSHM_ERR_SYNC;
  }
  rc = close(fd_);
  err = errno;
  // Forgotten even when close failed: a second close in Discard could hit a descriptor that
  // another thread has since been given.
  fd_ = -1;
  WriteLog(4, fn_, db_msg::kImageClose, rc);
  if (rc != 0 && result == 0) {
    WriteLog(1, fn_, db_msg::kImageNotDurable, "close", temp_.c_str(), err, strerror(err));
    result = SETSHM_ERR_SYNC;
  }
  if (result == 0 && rename(temp_.c_str(), target_.c_str()) != 0) {
    err = errno;
    WriteLog(1, fn_, db_msg::kRenameFailed, err, strerror(err));
    result = SETSHM_ERR_CREATE;
  }
  // After the rename the temporary name is no longer ours, so it is cleared before Discard could
  // unlink it.
  if (result == 0) temp_.clear();
  Discard();
  return result;
}

int image_remove_stale_temporaries(const char *dir) {
  return dir_remove_stale_files(dir, image_is_build_temporary, "image_remove_stale_temporaries");
}

int inflate_remove_stale_temporaries(const char *dir) {
  return dir_remove_stale_files(dir, inflate_is_stale_temporary, "inflate_remove_stale_temporaries");
}
