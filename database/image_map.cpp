/*
 * Checks image files, maps them read-only and reads their block chain and version-set rows in
 * place. try_attach_mmap_file has check_mmap_file vet the path, then opens, locks and maps the
 * file; release_slot undoes this for an ImageSlot_. walk_blocks hands the blocks to a callback,
 * while chain_is_whole just tests the chain. set_dyn_category picks a version-set row and swaps in
 * the category tables loaded for it. Block sizes and row counts stored in an image are bounded
 * before they are used.
 */
#include "database/image_map.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "common/log/trace_log.h"
#include "database/coding.h"
#include "database/image_format.h"
#include "database/match_messages.h"
#include "database/version_set.h"
#include "kvt1.h"

namespace image_map {

namespace {

const size_t kHeadSize = 32;
const size_t kMarkerOffset = 11;

// Guards the unlink in check_mmap_file. "db/a.map" can qualify; "db/../a.map", a bare ".map" and
// "a.map.temp" do not. lstat looks at the entry itself, so a symlink to a regular file is refused
// too.
bool is_deletable_image_path(const char *path) {
  std::string p(path);
  size_t start = 0;
  for (;;) {
    size_t end = p.find('/', start);
    std::string part = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  size_t slash = p.rfind('/');
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  if (base.size() <= 4 || base.compare(base.size() - 4, 4, ".map") != 0) return false;
  struct stat st;
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The marker is tested before the status byte, since a file without it has another layout. Such a
// file is deleted where allowed, and the result is then kImageUsable although the path is gone, so
// a caller must look for the file again, as try_attach_mmap_file does with stat.
int check_mmap_file(const char *path) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) {
    WriteLog(4, "check_mmap_file", match_msg::kFileNotFoundFile, path ? path : "");
    return kImageMissing;
  }
  FILE *f = fopen(path, "rb");
  if (f == nullptr) {
    int e = errno;
    WriteLog(1, "check_mmap_file", match_msg::kFailedToOpenMmapFileErrnoStrerror, e, strerror(e), path);
    return kImageCannotOpen;
  }
  unsigned char head[kHeadSize];
  if (fread(head, 1, kHeadSize, f) != kHeadSize) {
    int e = errno;
    fclose(f);
    WriteLog(1, "check_mmap_file", match_msg::kFailedToReadHeaderFromMmapFile, e, strerror(e), path);
    return kImageHeadUnreadable;
  }
  fclose(f);
  if (memcmp(head + kMarkerOffset, kShmFormatMarker, sizeof kShmFormatMarker) != 0) {
    // The path may come from meta.json: only an image file proper (a
    // regular "*.map" file, no ".." step) is ever deleted.
    if (!is_deletable_image_path(path)) {
      WriteLog(1, "check_mmap_file", match_msg::kRefusedToUnlinkOldFormatFileOutside, path);
      return kImageNotDeleted;
    }
    WriteLog(3, "check_mmap_file", match_msg::kUnlinkFileBecauseOfOldDbFormat, path);
    if (unlink(path) != 0) {
      int e = errno;
      WriteLog(1, "check_mmap_file", match_msg::kFailedUnlinkFileFileErrnoStrerror, path, e, strerror(e));
      return kImageNotDeleted;
    }
    return kImageUsable;
  }
  if (head[0] != kShmStatusReady) {
    WriteLog(1, "check_mmap_file", match_msg::kFailedToReadMmapFileMMAPStatus, path);
    return kImageNotReady;
  }
  return kImageUsable;
}

int check_file_head(const std::string &path, void *buffer, unsigned long length) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    int e = errno;
    WriteLog(1, "check_file_head", match_msg::kFailedOpenFileFileErrnoStrerror, path.c_str(), e, strerror(e));
    return kHeadCannotOpen;
  }
  // One item of length bytes is asked for, so whole is 1 or 0 and a partly read head counts as
  // short. A length of 0 also ends as kHeadShort, because fread then returns 0.
  size_t whole = fread(buffer, length, 1, f);
  fclose(f);
  if (whole != 1) {
    WriteLog(1, "check_file_head", match_msg::kExpectedDataSizeAndActualDataSize, 1, (int)whole);
    return kHeadShort;
  }
  return kHeadRead;
}

// The outputs length, fd and map are written only on success; each failure after the open closes
// the descriptor first. On kAttachOk the caller owns the mapping and the descriptor and must unmap
// length bytes and close fd.
int try_attach_mmap_file(int populate, std::string &path, unsigned long &length, int &fd, void *&map) {
  int rc = check_mmap_file(path.c_str());
  if (rc != kImageUsable) {
    WriteLog(1, "try_attach_mmap_file", match_msg::kFailedMmapFileChecking);
    return kAttachFailed;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // An old-format file has just been deleted.
    WriteLog(1, "try_attach_mmap_file", match_msg::kMMAPFileIsNotFound);
    return kAttachFailed;
  }
  WriteLog(3, "try_attach_mmap_file", match_msg::kUsingMMAPFileFile, path.c_str());
  int f = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) {
    int e = errno;
    WriteLog(1, "try_attach_mmap_file", match_msg::kFailedOpenMMAPFileFileErrnoStrerror, path.c_str(), e, strerror(e));
    return kAttachFailed;
  }
  WriteLog(3, "try_attach_mmap_file", match_msg::kSucceededOpenMMAPFd, f);
  // The clean-up of the database directory (in any process) removes an
  // image only while it can lock it exclusively: this shared lock lasts as
  // long as the descriptor, which lives as long as the mapping. Never
  // waited for: whoever holds the exclusive lock is removing the name, and
  // the open file stays valid.
  if (flock(f, LOCK_SH | LOCK_NB) != 0) {
    int e = errno;
    WriteLog(2, "try_attach_mmap_file", match_msg::kMMAPFileNotLocked, path.c_str(), e, strerror(e));
  }
  if (fstat(f, &st) != 0) {
    int e = errno;
    WriteLog(1, "try_attach_mmap_file", match_msg::kFailedStatMMAPFileFileErrnoStrerror, path.c_str(), e, strerror(e));
    close(f);
    return kAttachFailed;
  }
  WriteLog(3, "try_attach_mmap_file", match_msg::kSucceededStatMMAPFileLength, (unsigned long long)st.st_size);
  WriteLog(3, "try_attach_mmap_file", match_msg::kBeginToMmapMMAPFile);
  // The file may have shrunk since it was checked: a mapping shorter than
  // the head is refused here, not read.
  if ((uint64_t)st.st_size < kHeadSize) {
    WriteLog(1, "try_attach_mmap_file", match_msg::kFailedMmapMMAPFileFileErrnoStrerror, path.c_str(), EINVAL,
             strerror(EINVAL));
    close(f);
    return kAttachFailed;
  }
  int flags = MAP_SHARED;
  if (populate >= 1) flags |= MAP_POPULATE;
  void *m = mmap(nullptr, (size_t)st.st_size, PROT_READ, flags, f, 0);
  if (m == MAP_FAILED) {
    int e = errno;
    WriteLog(1, "try_attach_mmap_file", match_msg::kFailedMmapMMAPFileFileErrnoStrerror, path.c_str(), e, strerror(e));
    close(f);
    return kAttachFailed;
  }
  WriteLog(3, "try_attach_mmap_file", match_msg::kCompleteToMmapMMAPFile);
  // Status is read again through the mapping, because check_mmap_file looked at the path earlier
  // and the file behind it may have been replaced or changed since.
  if (static_cast<const unsigned char *>(m)[0] != kShmStatusReady) {
    munmap(m, (size_t)st.st_size);
    close(f);
    WriteLog(1, "try_attach_mmap_file", match_msg::kFailedMMAPIsNotReady);
    return kAttachFailed;
  }
  length = (unsigned long)st.st_size;
  fd = f;
  map = m;
  return kAttachOk;
}

// A null map marks an empty slot, so releasing twice does nothing. The mapping goes before the
// descriptor, whose shared lock has to cover it to the end. Nothing may still point into the image
// when this runs.
void release_slot(ImageSlot_ &slot, const char *tag) {
  if (slot.map == nullptr) return;
  WriteLog(3, "try_detach_release_and_standby_mmap", match_msg::kTryToRelease, tag);
  int r = munmap(slot.map, slot.length);
  WriteLog(4, "try_detach_release_and_standby_mmap", match_msg::kMunmapReturn, tag, r);
  if (slot.fd >= 0) {
    r = close(slot.fd);
    WriteLog(4, "try_detach_release_and_standby_mmap", match_msg::kCloseReturn, tag, r);
  }
  slot.map = nullptr;
  slot.fd = -1;
  slot.length = 0;
  slot.path.clear();
}

void release_previous_and_standby(ImageSlot_ &previous, ImageSlot_ &standby) {
  release_slot(previous, "MMAP(2)");
  release_slot(standby, "MMAP(3)");
}

// Returns -1 when there is no chain to walk, otherwise the number of blocks handed to fn, counting
// one at which fn returned false to stop. Damage further on ends the walk but keeps that count, so
// a positive result does not prove the chain complete; 0 means the first block was already bad.
// Block data points into the image itself.
int walk_blocks(const unsigned char *image, uint64_t image_len, uint64_t first_head_off,
                bool (*fn)(void *ctx, const ImageBlock_ &block), void *ctx) {
  if (image == nullptr || first_head_off > image_len || image_len - first_head_off < kHeadSize) return -1;
  const unsigned char *head = image + first_head_off;
  if (memcmp(head, kShmBlockMagic, sizeof kShmBlockMagic) != 0 || coding::load_u64(head + 8) <= kShmTypeNoBlocksMax)
    return -1;
  uint64_t off = first_head_off;
  int blocks = 0;
  for (;;) {
    head = image + off;
    ImageBlock_ b;
    b.type = coding::load_u64(head + 8);
    b.size = coding::load_u64(head + 16);
    b.data = head + kHeadSize;
    WriteLog(4, "SetShmExtraPtr", match_msg::kExtraShmHeadPUiDataType, (int)b.type);
    WriteLog(4, "SetShmExtraPtr", match_msg::kExtraShmHeadPUiDataSize, (int)b.size);
    uint64_t data_off = off + kHeadSize;
    // Compared by subtraction because data_off + b.size could wrap around for a huge stored size.
    // In a 200-byte image a head at 32 has its data at 64 and may hold at most 136 bytes; with 40,
    // the next head is at 104.
    if (b.size > image_len - data_off) {
      WriteLog(1, "SetShmExtraPtr", match_msg::kExtraBlockPassesTheEnd, (unsigned long long)b.type,
               (unsigned long long)b.size, (unsigned long long)data_off, (unsigned long long)image_len);
      break;
    }
    // The builder pads every block to 8 bytes, and readers take counts and
    // rows in place: a block off that boundary is a damaged chain.
    if (reinterpret_cast<uintptr_t>(b.data) % 8 != 0) {
      WriteLog(1, "SetShmExtraPtr", match_msg::kExtraBlockOffBoundary, (unsigned long long)b.type,
               (unsigned long long)data_off);
      break;
    }
    ++blocks;
    if (!fn(ctx, b)) break;
    off = data_off + b.size;
    // Room for a head is tested first, so the magic is not read past the end of the image. Running
    // out of room is a normal end here.
    if (image_len - off < kHeadSize || memcmp(image + off, kShmBlockMagic, sizeof kShmBlockMagic) != 0) {
      WriteLog(4, "SetShmExtraPtr", match_msg::kLastExtraData);
      break;
    }
    WriteLog(4, "SetShmExtraPtr", match_msg::kNextExtraShmHead);
    if (coding::load_u64(image + off + 8) >= kShmTypeChainEnd) break;
  }
  return blocks;
}

// Stricter than walk_blocks about the end: after the last block there must be room for one more
// head, without the magic or with an end type, so a chain that stops exactly at image_len is not
// whole. The loop ends because off grows by at least 32 bytes each round.
bool chain_is_whole(const unsigned char *image, uint64_t image_len, uint64_t first_head_off) {
  uint64_t off = first_head_off;
  for (;;) {
    if (off > image_len || image_len - off < kHeadSize) return false;
    const unsigned char *head = image + off;
    if (memcmp(head, kShmBlockMagic, sizeof kShmBlockMagic) != 0 || coding::load_u64(head + 8) >= kShmTypeChainEnd)
      return true;
    // A first head of a low type means no blocks; later heads are followed.
    if (off == first_head_off && coding::load_u64(head + 8) <= kShmTypeNoBlocksMax) return true;
    uint64_t size = coding::load_u64(head + 16);
    uint64_t data = off + kHeadSize;
    if (size > image_len - data) return false;
    off = data + size;
  }
}

const VersionSetEntry_ *get_version_set_entry(const ImageCatPtrs_ &ptrs, const char *set_text) {
  if (ptrs.pVersionSetCount == nullptr || ptrs.pVersionSet == nullptr) return nullptr;
  uint64_t rows = *ptrs.pVersionSetCount;
  // The stored count is image data, so it is cut to the rows known to be available: a count of
  // 1000 with 3 rows available searches 3.
  if (rows > ptrs.version_rows_avail) rows = ptrs.version_rows_avail;
  if (rows == 0) return nullptr;
  return VersionSetUtil::select_entry(ptrs.pVersionSet, rows, set_text ? set_text : "");
}

int check_category_info(const VersionSetEntry_ &row, DynamicCategory &tables) {
  return VersionSetUtil::check_category_info(row, tables);
}

// Loads the new tables apart and replaces current only afterwards, so an error leaves the old ones
// in use. When no version-set row is found it returns 0 and changes nothing. current must be null
// or come from new, as it is deleted here; pointers into the old tables are dead after a swap.
int set_dyn_category(const ImageCatPtrs_ &ptrs, const std::string &set_text, DynamicCategory *&current) {
  const VersionSetEntry_ *row = get_version_set_entry(ptrs, set_text.c_str());
  if (row == nullptr) return 0;
  DynamicCategory *fresh = new (std::nothrow) DynamicCategory();
  if (fresh == nullptr) {
    WriteLog(1, "SetDynCategory", match_msg::kFailedUpdateDynamicCategoryInfo);
    return KVT1_ERR_NOTENOUGHMEMORY;
  }
  uint64_t idx_rows = 0;
  if (ptrs.pDynCategoryCount != nullptr && ptrs.pDynCategoryIdx != nullptr) {
    idx_rows = *ptrs.pDynCategoryCount;
    if (idx_rows > ptrs.idx_rows_avail) idx_rows = ptrs.idx_rows_avail;
  }
  int rc = VersionSetUtil::load_tables(*row, idx_rows ? ptrs.pDynCategoryIdx : nullptr, idx_rows, ptrs.origin,
                                       ptrs.origin_avail, *fresh);
  if (rc != 0) {
    delete fresh;
    return rc;
  }
  int mask = VersionSetUtil::check_category_info(*row, *fresh);
  // A non-zero mask is just logged and does not stop the swap.
  if (mask != 0) WriteLog(2, "SetDynCategory", match_msg::kCheckCategoryInfoResult0x, mask);
  delete current;
  current = fresh;
  WriteLog(3, "SetDynCategory", match_msg::kSucceedUpdateDynamicCategoryInfo);
  return 0;
}

}  // namespace image_map
