/* Image life of the matchers: attach, standby, swap, release, detach over
 * the three slots, the file checks and the version text. What differs
 * between URL and IP images (the pointer set, the whole-image test, what
 * is built beside an image) comes through the hooks of CCsMatchImage. */
#include "database/cs_match_image.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/log/trace_log.h"
#include "database/image_format.h"
#include "database/match_messages.h"

CCsMatchImage::CCsMatchImage() { memset(version_text_, 0, sizeof(version_text_)); }

CCsMatchImage::~CCsMatchImage() {
  /* The matchers' destructors detach through detach_if_held; what is left
   * here was never attached through the slots. */
  delete dyn_category_;
}

void CCsMatchImage::detach_if_held() {
  if (current_.map != nullptr || current_.fd >= 0 || dyn_category_ != nullptr || previous_.map != nullptr ||
      standby_.map != nullptr) {
    url_dbdetach();
  }
}

int CCsMatchImage::check_mmap_file(const char *path) { return image_map::check_mmap_file(path); }

int CCsMatchImage::check_file_head(std::string path, void *buffer, unsigned long length) {
  return image_map::check_file_head(path, buffer, length);
}

int CCsMatchImage::try_attach_mmap_file(int populate, std::string &path, unsigned long &length, int &fd, void *&map) {
  return image_map::try_attach_mmap_file(populate, path, length, fd, map);
}

int CCsMatchImage::try_detach_release_and_standby_mmap() {
  image_map::release_previous_and_standby(previous_, standby_);
  on_released();
  return 0;
}

bool CCsMatchImage::continues_main(const ImageSlot_ &, const char *, const char *) { return true; }

void CCsMatchImage::take_version_text(const void *image) {
  memset(version_text_, 0, sizeof(version_text_));
  if (image != nullptr) memcpy(version_text_, static_cast<const ShmHead_ *>(image)->version, kShmVersionLength);
}

int CCsMatchImage::map_into_slot(ImageSlot_ &slot, int populate, const char *image_path, const char *fn,
                                 int fail_level) {
  if (image_path == nullptr) {
    WriteLog(fail_level, fn, match_msg::kFailedToTryAttachMmapFileRet, image_map::kAttachFailed);
    return image_map::kAttachFailed;
  }
  std::string path(image_path);
  int rc = try_attach_mmap_file(populate, path, slot.length, slot.fd, slot.map);
  if (rc != 0) {
    WriteLog(fail_level, fn, match_msg::kFailedToTryAttachMmapFileRet, rc);
    return rc;
  }
  slot.path = path;
  return 0;
}

int CCsMatchImage::url_dbattach(int populate, const char *image_path, const char *main_image_path) {
  static const char *fn = "url_dbattach";
  WriteLog(4, fn, match_msg::kStartToAssignSharedMemory);
  if (has_image()) {
    WriteLog(2, fn, match_msg::kSharedMemoryIsAlreadyAssigned);
    return 0;
  }
  int rc = map_into_slot(current_, populate, image_path, fn, 1);
  if (rc != 0) return rc;
  if (!continues_main(current_, main_image_path, fn)) {
    image_map::release_slot(current_, "MMAP");
    try_detach_release_and_standby_mmap();
    return image_map::kAttachVersionMismatch;
  }
  if (!image_is_whole(current_, fn)) {
    image_map::release_slot(current_, "MMAP");
    clear_current();
    return image_map::kAttachFailed;
  }
  make_current();
  on_attached();
  WriteLog(4, fn, match_msg::kSharedMemoryIsAssigned);
  return 0;
}

int CCsMatchImage::url_standby_dbattach(int populate, const char *image_path, const char *main_image_path) {
  static const char *fn = "url_standby_dbattach";
  WriteLog(3, fn, match_msg::kTryToUrlStandbyDbattach);
  try_detach_release_and_standby_mmap();
  int rc = map_into_slot(standby_, populate, image_path, fn, 3);
  if (rc != 0) return rc;
  if (!continues_main(standby_, main_image_path, fn)) {
    try_detach_release_and_standby_mmap();
    return image_map::kAttachVersionMismatch;
  }
  /* The swap cannot fail, so an image that could not become current is
   * refused here. Nothing else of it is read until the swap. */
  if (!image_is_whole(standby_, fn)) {
    try_detach_release_and_standby_mmap();
    return image_map::kAttachFailed;
  }
  on_standby();
  WriteLog(3, fn, match_msg::kSucceededToUrlStandbyDbattach);
  return 0;
}

int CCsMatchImage::url_swap_dbattach(int) {
  static const char *fn = "url_swap_dbattach";
  WriteLog(3, fn, match_msg::kTryToUrlSwapDbattach);
  if (standby_.map == nullptr) {
    WriteLog(1, fn, match_msg::kFailedToSwapMMAPStandbyMmapPtr);
    return 0;
  }
  /* A previous image still held (a swap without a release in between)
   * would otherwise be lost mapped. */
  image_map::release_slot(previous_, "MMAP(2)");
  previous_ = current_;
  current_ = standby_;
  standby_ = ImageSlot_();
  on_swapped();
  make_current(); /* checked at standby time */
  WriteLog(3, fn, match_msg::kSucceededToUrlSwapDbattach);
  return 0;
}

int CCsMatchImage::url_release_dbattach(int) {
  static const char *fn = "url_release_dbattach";
  WriteLog(3, fn, match_msg::kTryToUrlReleaseDbattach);
  try_detach_release_and_standby_mmap();
  WriteLog(3, fn, match_msg::kSucceededToUrlReleaseDbattach);
  return 0;
}

int CCsMatchImage::url_dbdetach() {
  static const char *fn = "url_dbdetach";
  WriteLog(4, fn, match_msg::kStartToReleaseMMAP);
  if (current_.map != nullptr) {
    int rc = munmap(current_.map, current_.length);
    current_.map = nullptr;
    current_.length = 0;
    memset(version_text_, 0, sizeof(version_text_));
    WriteLog(4, fn, match_msg::kMMAPMunmapReturn, rc);
  }
  /* No pointer into the released image survives. */
  clear_current();
  if (current_.fd >= 0) {
    int rc = close(current_.fd);
    current_.fd = -1;
    WriteLog(4, fn, match_msg::kMMAPCloseReturn, rc);
  }
  current_.path.clear();
  if (dyn_category_ != nullptr) {
    delete dyn_category_;
    dyn_category_ = nullptr;
    WriteLog(4, fn, match_msg::kDeleteDynamicCategoryInfo);
  }
  WriteLog(4, fn, match_msg::kMMAPIsReleased);
  try_detach_release_and_standby_mmap();
  return 0;
}

bool CCsMatchImage::alreadyAttach(std::string &file_name) {
  if (!has_image()) return false;
  size_t slash = current_.path.rfind('/');
  std::string name = slash == std::string::npos ? current_.path : current_.path.substr(slash + 1);
  /* Only the small database's matcher takes an empty name as a name. */
  if (IsSmallDB()) return name == file_name;
  return !file_name.empty() && name == file_name;
}

const char *CCsMatchImage::GetDBVersionString() {
  if (!has_image()) WriteLog(2, "GetDBVersionString", match_msg::kSharedMemoryIsNotAssigned);
  return version_text_;
}
