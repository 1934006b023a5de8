/* Writing a new image file, shared by the URL and IP builders, and
 * clearing what killed builds and inflates left behind.
 *
 * An image is written under a fresh temporary name beside its target
 * (<target>.XXXXXX, created exclusively, never through a symlink, mode
 * 0644 whatever the umask), zero-filled through write so the mapping
 * never grows a sparse file, mapped shared, and renamed onto the target
 * only when its data is durable. The engines' targets end in ".map.temp",
 * so the builder's temporaries match "*.map.temp.*". */
#ifndef KVT1_DATABASE_IMAGE_FILE_H
#define KVT1_DATABASE_IMAGE_FILE_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

/* Image files are readable by every process that queries them but
 * writable only by their owner. */
constexpr unsigned kImageFileMode = 0644;

class ImageFileBuild {
 public:
  /* log_function names the builder in the log lines. */
  explicit ImageFileBuild(const char *log_function) : fn_(log_function) {}
  /* Anything not committed is removed: a failed build leaves no file. */
  ~ImageFileBuild();
  ImageFileBuild(const ImageFileBuild &) = delete;
  ImageFileBuild &operator=(const ImageFileBuild &) = delete;

  /* Creates the temporary file of length bytes (head_len bytes of head
   * first, zeros after) and maps it. 0; SETSHM_ERR_CREATE when it cannot
   * be created or filled; SETSHM_ERR_MAP when it cannot be mapped. */
  int Create(const std::string &target, uint64_t length, const void *head, size_t head_len);

  unsigned char *data() const { return static_cast<unsigned char *>(map_); }
  uint64_t length() const { return length_; }
  int fd() const { return fd_; }
  const std::string &temp_path() const { return temp_; }

  /* Makes the data durable (msync, fsync, close) and renames the file
   * onto the target. 0, or SETSHM_ERR_SYNC when the data could not be
   * made durable, SETSHM_ERR_CREATE when the rename failed; on failure
   * the temporary file is removed and the target is untouched. */
  int Commit();

 private:
  void Discard();

  const char *fn_;
  std::string target_;
  std::string temp_;
  int fd_ = -1;
  void *map_ = nullptr;
  uint64_t length_ = 0;
};

/* Removes, from dir, the regular files whose names match: only the entry
 * itself is looked at and removed (a symlink is neither followed nor
 * removed, nor is anything but a regular file), and a dir with a ".." step
 * is refused. Each removal is logged at level 3 under fn. The number of
 * files removed, or -1 when dir is refused or cannot be opened. */
int dir_remove_stale_files(const char *dir, const std::function<bool(const std::string &)> &match, const char *fn);

/* Names of the temporaries that image builds make (below). */
bool image_is_build_temporary(const std::string &name);
/* <name>.part.<pid>.<n> of an inflate whose process no longer runs. */
bool inflate_is_stale_temporary(const std::string &name);

/* Removes, from dir, the regular files that killed image builds left:
 * names ending in ".map.temp" or holding ".map.temp." (the engines' build
 * targets and the builders' own temporaries). Symlinks and anything else
 * are left alone, nothing is followed, and a dir with a ".." step is
 * refused. The number of files removed, or -1 when dir is refused or
 * cannot be opened. */
int image_remove_stale_temporaries(const char *dir);

/* The same for the temporaries of an inflate (<name>.part.<pid>.<n>);
 * those of a process still running are kept. */
int inflate_remove_stale_temporaries(const char *dir);

#endif
