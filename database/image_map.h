/* Image-life pieces shared by the URL and IP matchers: checking an image
 * file, mapping it read-only, releasing a slot, walking the block chain
 * within the mapped length, and loading the category tables of the
 * version set in force. Every offset read from an image is checked
 * against the mapped length before it is followed. */
#ifndef KVT1_DATABASE_IMAGE_MAP_H
#define KVT1_DATABASE_IMAGE_MAP_H

#include <stdint.h>

#include <string>

struct VersionSetEntry_;
struct ExtraDynCatHead_;
class DynamicCategory;

/* One mapped image file: the current, standby or previous image. */
struct ImageSlot_ {
  std::string path;
  int fd = -1;
  unsigned long length = 0;
  void *map = nullptr;
};

/* One block of the chain as the walk hands it on: data points after the
 * 32-byte head and size bytes of it lie inside the mapping. */
struct ImageBlock_ {
  uint64_t type;
  uint64_t size;
  const unsigned char *data;
};

/* The category-table part of a pointer set, with what of each block lies
 * inside the mapping. origin is the first block head (the origin of the
 * index rows' addresses) and origin_avail the bytes from there to the end
 * of the mapping. Row counts are the stored ones; the *_rows_avail fields
 * say how many rows the blocks really hold. */
struct ImageCatPtrs_ {
  const unsigned char *origin = nullptr;
  uint64_t origin_avail = 0;
  const uint64_t *pVersionSetCount = nullptr;
  const VersionSetEntry_ *pVersionSet = nullptr;
  uint64_t version_rows_avail = 0;
  const uint64_t *pDynCategoryCount = nullptr;
  const ExtraDynCatHead_ *pDynCategoryIdx = nullptr;
  uint64_t idx_rows_avail = 0;
};

namespace image_map {

/* The category part of a matcher's pointer set (the URL and IP sets name
 * these members alike); origin is where the index rows' addresses count
 * from, origin_avail the bytes from there to the end of the mapping. */
template <class PointerSet>
ImageCatPtrs_ cat_ptrs_of(const PointerSet &set, const unsigned char *origin, uint64_t origin_avail) {
  ImageCatPtrs_ c;
  c.origin = origin;
  c.origin_avail = origin_avail;
  c.pVersionSetCount = set.pVersionSetCount;
  c.pVersionSet = set.pVersionSet;
  c.version_rows_avail = set.uiVersionSetRows;
  c.pDynCategoryCount = set.pDynCategoryCount;
  c.pDynCategoryIdx = set.pDynCategoryIdx;
  c.idx_rows_avail = set.uiDynCategoryRows;
  return c;
}

/* Results of check_mmap_file; callers and tests rely on the values. */
enum ImageCheck {
  kImageUsable = 0, /* or an old-format file was deleted */
  kImageMissing = 1,
  kImageCannotOpen = 2,
  kImageHeadUnreadable = 3,
  kImageNotReady = 4,
  kImageNotDeleted = 5, /* an old-format file could not be deleted */
};

/* Results of check_file_head. */
enum HeadRead { kHeadRead = 0, kHeadCannotOpen = 1, kHeadShort = 2 };

/* Results of taking an image into use (try_attach_mmap_file and the
 * matchers' attach calls). */
constexpr int kAttachOk = 0;
constexpr int kAttachFailed = 2;
constexpr int kAttachVersionMismatch = 4; /* small image of another main version */

/* 0 usable (or an old-format file deleted), 1 missing, 2 cannot open,
 * 3 head unreadable, 4 not READY, 5 old-format file could not be deleted. */
int check_mmap_file(const char *path);

/* Reads length bytes of the file's start: 0 read, 1 cannot open, 2 short. */
int check_file_head(const std::string &path, void *buffer, unsigned long length);

/* Checks and maps an image read-only (pre-faulted when populate >= 1);
 * kAttachOk with length, fd and map set, or kAttachFailed. */
int try_attach_mmap_file(int populate, std::string &path, unsigned long &length, int &fd, void *&map);

/* Unmaps and closes one slot and empties it. tag names it in the log:
 * "MMAP(2)" for the previous slot, "MMAP(3)" for the standby slot. */
void release_slot(ImageSlot_ &slot, const char *tag);

/* Releases the previous slot, then the standby slot. */
void release_previous_and_standby(ImageSlot_ &previous, ImageSlot_ &standby);

/* Walks the block chain whose first head lies first_head_off bytes into an
 * image of image_len bytes, calling fn for each block until it returns
 * false. Returns -1 when there are no blocks at all (first head missing,
 * without the magic or of type 9 or less; the caller logs that), else the
 * number of blocks handed on. A head or block data that would reach past
 * the mapping, or block data off the 8-byte boundary, ends the walk with a
 * level-1 line. */
int walk_blocks(const unsigned char *image, uint64_t image_len, uint64_t first_head_off,
                bool (*fn)(void *ctx, const ImageBlock_ &block), void *ctx);

/* Whether an image's block chain ends inside the mapping: false when a
 * block's data runs past the end, or when the end comes where the next
 * block head should be (the builder always leaves a zero tail for the
 * chain to end on, so only a cut file ends there). */
bool chain_is_whole(const unsigned char *image, uint64_t image_len, uint64_t first_head_off);

/* The set row chosen for set_text, or null. */
const VersionSetEntry_ *get_version_set_entry(const ImageCatPtrs_ &ptrs, const char *set_text);

/* The mask of tables that the set names but that came out empty, each
 * logged at level 2. */
int check_category_info(const VersionSetEntry_ &row, DynamicCategory &tables);

/* Builds the category tables of the chosen set and installs them in
 * current (freeing the old ones); without a version set or a chosen row
 * current stays as it is. 0 or KVT1_ERR_NOTENOUGHMEMORY. */
int set_dyn_category(const ImageCatPtrs_ &ptrs, const std::string &set_text, DynamicCategory *&current);

}  // namespace image_map

#endif
