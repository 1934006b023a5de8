/* URL image life of CCsMatch: attach, standby, swap, release, detach; the
 * pointer set of the current image; the category tables of the version
 * set in force. The image is outside input: its head, fixed region and
 * block chain are checked against the mapped length before any pointer
 * into it is handed to the matching code. */
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/log/trace_log.h"
#include "database/cs_match.h"
#include "database/cs_setshm.h"
#include "database/image_blocks.h"
#include "database/image_format.h"
#include "database/match_messages.h"
#include "kvt1.h"

namespace {

const char *ready_text(const void *p) { return p ? "Ready" : "NULL"; }

/* The basic size of an image whose head is at map, or 0 when the head's
 * data-area length cannot fit the file at all. */
uint64_t basic_image_size(const void *map, uint64_t length) {
  if (map == nullptr || length < kShmHeadSize) return 0;
  ShmHead_ head;
  memcpy(&head, map, sizeof(head));
  if (head.data_area_length > length) return 0;
  return kShmUrlBasicSize + shm_round8(head.data_area_length);
}

/* Whether an image of this length holds its whole fixed region and, past
 * it, a block chain that ends inside the file: a cut file is refused
 * rather than served in part. */
bool image_is_whole(const void *map, uint64_t length) {
  uint64_t basic = basic_image_size(map, length);
  if (basic == 0 || basic > length) return false;
  return length == basic || image_map::chain_is_whole(static_cast<const unsigned char *>(map), length, basic);
}

/* The bucket bitmap of a whole image: bit b is set when bucket b is not
 * empty, exactly the test the walk makes on the bucket itself. Null when
 * no memory could be had; matching then reads the buckets. */
uint64_t *make_bucket_bits(const void *map) {
  const size_t kBytes = kShmBucketCount / 8;
  void *mem = aligned_alloc(2u << 20, kBytes);
  if (mem == nullptr) return nullptr;
  madvise(mem, kBytes, MADV_HUGEPAGE);
  uint64_t *bits = static_cast<uint64_t *>(mem);
  ShmHead_ head;
  memcpy(&head, map, sizeof(head));
  const unsigned char *table = static_cast<const unsigned char *>(map) + kShmUrlBucketOffset + shm_url_data_area(head);
  for (uint64_t w = 0; w < kShmBucketCount / 64; w++) {
    uint64_t word = 0;
    for (unsigned k = 0; k < 64; k++) {
      uint32_t first;
      memcpy(&first, table + ((w * 64 + k) * sizeof(ShmHashBucket_)), sizeof(first));
      word |= (uint64_t)(first != kShmBucketEmpty) << k;
    }
    bits[w] = word;
  }
  return bits;
}

void free_bucket_bits(uint64_t *&bits) {
  free(bits);
  bits = nullptr;
}

bool take_block(void *vctx, const ImageBlock_ &b) {
  static const char *fn = "SetShmExtraPtr";
  UrlBlockSlots_ *slots = static_cast<UrlBlockSlots_ *>(vctx);
  ShmPtrHash_ *p = slots->ptrs;
  const unsigned char *data = b.data;
  if (const UrlBlockKind_ *k = url_block_kind_by_type(b.type)) {
    WriteLog(3, fn, "%s", k->attach_line);
    k->take(*slots, data, b.size);
    return true;
  }
  switch (b.type) {
    case kShmTypeVersionSet: {
      WriteLog(3, fn, match_msg::kDBHasVersionset);
      if (b.size < 8) break; /* no room for the row count */
      uint64_t count;
      memcpy(&count, data, 8);
      uint64_t room = (b.size - 8) / sizeof(VersionSetEntry_);
      p->pVersionSetCount = reinterpret_cast<const uint64_t *>(data);
      p->pVersionSet = reinterpret_cast<const VersionSetEntry_ *>(data + 8);
      p->uiVersionSetRows = count < room ? count : room;
      break;
    }
    case kShmTypeDynCategoryIdx: {
      WriteLog(3, fn, match_msg::kDBHasDynamicCategoryInfoIndex);
      if (b.size < 8) break;
      uint64_t count;
      memcpy(&count, data, 8);
      uint64_t room = (b.size - 8) / sizeof(ExtraDynCatHead_);
      p->pDynCategoryCount = reinterpret_cast<const uint64_t *>(data);
      p->pDynCategoryIdx = reinterpret_cast<const ExtraDynCatHead_ *>(data + 8);
      p->uiDynCategoryRows = count < room ? count : room;
      for (uint64_t i = 0; i < p->uiDynCategoryRows; i++) {
        ExtraDynCatHead_ row;
        memcpy(&row, data + 8 + i * sizeof(row), sizeof(row));
        char id[sizeof(row.id) + 1];
        memcpy(id, row.id, sizeof(row.id));
        id[sizeof(row.id)] = '\0';
        WriteLog(3, fn, match_msg::kExtraDynCatHeadIdVersionAddressSize, id, (long long)row.version,
                 (unsigned long long)row.address, (unsigned long long)row.size);
      }
      break;
    }
    default:
      if (b.type >= kShmTypeDynCategoryFirst && b.type <= kShmTypeDynCategoryLast) {
        WriteLog(3, fn, match_msg::kDBHasDynamicCategoryInfo);
        p->pDynCategoryData = data;
      } else {
        WriteLog(2, fn, match_msg::kUnknownBlock, (unsigned long long)b.type, (unsigned long long)b.size);
      }
      break;
  }
  return true;
}

void clear_block_pointers(ShmPtrHash_ *p) {
  p->pTranslateTable = nullptr;
  p->pHashIdx_hash = nullptr;
  p->pHashInfo_hash = nullptr;
  p->pCategoryInfo = nullptr;
  p->pPathInfo = nullptr;
  p->pVersionSetCount = nullptr;
  p->pVersionSet = nullptr;
  p->pDynCategoryCount = nullptr;
  p->pDynCategoryIdx = nullptr;
  p->pDynCategoryData = nullptr;
  p->pTranslateTable2 = nullptr;
  p->uiHashCount = 0;
  p->uiCategoryCount = 0;
  p->uiPathInfoSize = 0;
  p->uiTranslateTableSize = 0;
  p->uiTranslateTable2Size = 0;
  p->uiVersionSetRows = 0;
  p->uiDynCategoryRows = 0;
}

std::string base_name(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

CCsMatch::CCsMatch() : dyn_category_(nullptr), ignore_protocol_port_matching_(false), unsupported_url_check_(false) {
  memset(&shm_ptr_, 0, sizeof(shm_ptr_));
  memset(version_text_, 0, sizeof(version_text_));
}

CCsMatch::~CCsMatch() {
  /* The engines detach before they delete a matcher; this only keeps a
   * forgotten mapping from outliving its object. */
  if (current_.map != nullptr || current_.fd >= 0 || dyn_category_ != nullptr || previous_.map != nullptr ||
      standby_.map != nullptr) {
    url_dbdetach();
  }
}

int CCsMatch::check_mmap_file(const char *path) { return image_map::check_mmap_file(path); }

int CCsMatch::check_file_head(std::string path, void *buffer, unsigned long length) {
  return image_map::check_file_head(path, buffer, length);
}

int CCsMatch::try_attach_mmap_file(int populate, std::string &path, unsigned long &length, int &fd, void *&map) {
  return image_map::try_attach_mmap_file(populate, path, length, fd, map);
}

int CCsMatch::try_detach_release_and_standby_mmap() {
  image_map::release_previous_and_standby(previous_, standby_);
  free_bucket_bits(previous_bucket_bits_);
  free_bucket_bits(standby_bucket_bits_);
  return 0;
}

long CCsMatch::SetShmPtr(const void *image, unsigned long data_length, unsigned long, ShmPtrHash_ *ptrs) {
  /* One fixed layout for the builder and the reader. */
  return CCsSetshm::SetShmPtr(image, data_length, ptrs);
}

int CCsMatch::SetShmExtraPtr(ShmPtrHash_ *ptrs) {
  static const char *fn = "SetShmExtraPtr";
  if (ptrs->pExtraShmHead == nullptr) return 0;
  clear_block_pointers(ptrs);
  const unsigned char *base = reinterpret_cast<const unsigned char *>(ptrs->pShmHead);
  uint64_t first = static_cast<uint64_t>(reinterpret_cast<const unsigned char *>(ptrs->pExtraShmHead) - base);
  UrlBlockSlots_ ctx = {ptrs, 0, 0};
  int n = image_map::walk_blocks(base, ptrs->uiImageLength, first, take_block, &ctx);
  if (n < 0) {
    WriteLog(3, fn, match_msg::kDBHasNoExtraData);
    clear_block_pointers(ptrs);
    return 0;
  }
  /* Matching reads hash i and domain record i together, so only the
   * positions present in both blocks (and counted by the head) exist. */
  if (ptrs->pHashIdx_hash != nullptr && ptrs->pHashInfo_hash != nullptr) {
    uint64_t n_hash = ptrs->pShmHashHead->hash_count;
    uint64_t rows = ctx.hash_idx_size / 8;
    uint64_t info_rows = ctx.hash_info_size / sizeof(ShmDomainRecord_);
    if (info_rows < rows) rows = info_rows;
    if (n_hash < rows) rows = n_hash;
    ptrs->uiHashCount = rows;
  }
  WriteLog(3, fn, match_msg::kExtraDataPTranslateTableIs, ready_text(ptrs->pTranslateTable));
  WriteLog(3, fn, match_msg::kExtraDataPTranslateTable2Is, ready_text(ptrs->pTranslateTable2));
  WriteLog(3, fn, match_msg::kExtraDataPHashIdxHashIs, ready_text(ptrs->pHashIdx_hash));
  WriteLog(3, fn, match_msg::kExtraDataPHashInfoHashIs, ready_text(ptrs->pHashInfo_hash));
  WriteLog(3, fn, match_msg::kExtraDataPCategoryInfoIs, ready_text(ptrs->pCategoryInfo));
  WriteLog(3, fn, match_msg::kExtraDataPPathInfoIs, ready_text(ptrs->pPathInfo));
  WriteLog(3, fn, match_msg::kExtraDataPVersionSetCountIs, ready_text(ptrs->pVersionSetCount));
  WriteLog(3, fn, match_msg::kExtraDataPVersionSetIs, ready_text(ptrs->pVersionSet));
  WriteLog(3, fn, match_msg::kExtraDataPDynCategoryCountIs, ready_text(ptrs->pDynCategoryCount));
  WriteLog(3, fn, match_msg::kExtraDataPDynCategoryIdxIs, ready_text(ptrs->pDynCategoryIdx));
  WriteLog(3, fn, match_msg::kExtraDataPDynCategoryDataIs, ready_text(ptrs->pDynCategoryData));
  return 0;
}

int CCsMatch::make_current() {
  static const char *fn = "try_attach_mmap_ptr";
  uint64_t length = current_.length;
  if (!image_is_whole(current_.map, length)) {
    WriteLog(1, fn, match_msg::kMMAPFileIsCutShortFileLength, current_.path.c_str(), (unsigned long long)length);
    return image_map::kAttachFailed;
  }
  const ShmHead_ *head = static_cast<const ShmHead_ *>(current_.map);
  long basic = SetShmPtr(current_.map, head->data_area_length, 0, &shm_ptr_);
  shm_ptr_.uiImageLength = length;
  shm_ptr_.uiExtraLength = length - static_cast<uint64_t>(basic);
  WriteLog(4, fn, match_msg::kBasicShareMemorySizeUiBasicShmSize, (unsigned long long)basic);
  WriteLog(4, fn, match_msg::kRealShareMemorySizeStatStSize, (unsigned long long)length);
  if (length > static_cast<uint64_t>(basic)) {
    SetShmExtraPtr(&shm_ptr_);
    SetDynCategory(&shm_ptr_);
  }
  memset(version_text_, 0, sizeof(version_text_));
  memcpy(version_text_, head->version, kShmVersionLength);
  return 0;
}

int CCsMatch::try_attach_mmap_ptr(void *image) {
  if (image != nullptr && image == current_.map) return make_current();
  /* Without the mapping's length nothing past the fixed region can be
   * bounded, so such an image gets its fixed part only. */
  if (image == nullptr) return 0;
  /* Not the current image: its buckets are read, not its bitmap. */
  free_bucket_bits(previous_bucket_bits_);
  previous_bucket_bits_ = bucket_bits_;
  bucket_bits_ = nullptr;
  const ShmHead_ *head = static_cast<const ShmHead_ *>(image);
  SetShmPtr(image, head->data_area_length, 0, &shm_ptr_);
  WriteLog(2, "try_attach_mmap_ptr", match_msg::kImageOfUnknownLengthItsBlocksAre);
  memset(version_text_, 0, sizeof(version_text_));
  memcpy(version_text_, head->version, kShmVersionLength);
  return 0;
}

bool CCsMatch::matach_mmap_version(ShmHead_ &main_head, ShmHead_ &small_head) {
  /* The small version continues the main one: main[0..2] + small must
   * equal the main version in its ten characters. */
  char joined[kShmVersionLength + 3];
  memcpy(joined, main_head.version, 3);
  memcpy(joined + 3, small_head.version, kShmVersionLength);
  return memcmp(joined, main_head.version, kShmVersionLength) == 0;
}

bool CCsMatch::small_version_matches(const void *small_map, const char *main_image_path) {
  ShmHead_ small_head;
  memcpy(&small_head, small_map, sizeof(small_head));
  ShmHead_ main_head;
  memset(&main_head, 0, sizeof(main_head));
  if (main_image_path == nullptr) return false;
  if (check_file_head(main_image_path, &main_head, sizeof(main_head)) != 0) return false;
  return matach_mmap_version(main_head, small_head);
}

int CCsMatch::map_into_slot(ImageSlot_ &slot, int populate, const char *image_path, const char *main_image_path,
                            const char *fn, int fail_level) {
  std::string path = image_path ? image_path : "";
  int rc = try_attach_mmap_file(populate, path, slot.length, slot.fd, slot.map);
  if (rc != 0) {
    WriteLog(fail_level, fn, match_msg::kFailedToTryAttachMmapFileRet, rc);
    return rc;
  }
  slot.path = path;
  if (IsSmallDB() && !small_version_matches(slot.map, main_image_path)) {
    WriteLog(1, fn, match_msg::kSmallDBVersionDoesNotMatchThe, path.c_str());
    return image_map::kAttachVersionMismatch;
  }
  return 0;
}

int CCsMatch::url_dbattach(int populate, const char *image_path, const char *main_image_path) {
  static const char *fn = "url_dbattach";
  WriteLog(4, fn, match_msg::kStartToAssignSharedMemory);
  if (shm_ptr_.pShmHead != nullptr) {
    WriteLog(2, fn, match_msg::kSharedMemoryIsAlreadyAssigned);
    return 0;
  }
  int rc = map_into_slot(current_, populate, image_path, main_image_path, fn, 1);
  if (rc == image_map::kAttachVersionMismatch) {
    image_map::release_slot(current_, "MMAP");
    try_detach_release_and_standby_mmap();
  }
  if (rc != 0) return rc;
  if (make_current() != 0) {
    image_map::release_slot(current_, "MMAP");
    memset(&shm_ptr_, 0, sizeof(shm_ptr_));
    return image_map::kAttachFailed;
  }
  free_bucket_bits(bucket_bits_);
  bucket_bits_ = make_bucket_bits(current_.map);
  WriteLog(4, fn, match_msg::kSharedMemoryIsAssigned);
  return 0;
}

int CCsMatch::url_standby_dbattach(int populate, const char *image_path, const char *main_image_path) {
  static const char *fn = "url_standby_dbattach";
  WriteLog(3, fn, match_msg::kTryToUrlStandbyDbattach);
  try_detach_release_and_standby_mmap();
  int rc = map_into_slot(standby_, populate, image_path, main_image_path, fn, 3);
  if (rc == image_map::kAttachVersionMismatch) try_detach_release_and_standby_mmap();
  if (rc != 0) return rc;
  const std::string &path = standby_.path;
  /* The swap cannot fail, so an image that could not become current is
   * refused here, from its head, length and block heads. */
  if (!image_is_whole(standby_.map, standby_.length)) {
    WriteLog(1, fn, match_msg::kMMAPFileIsCutShortFileLength, path.c_str(), (unsigned long long)standby_.length);
    try_detach_release_and_standby_mmap();
    return image_map::kAttachFailed;
  }
  standby_bucket_bits_ = make_bucket_bits(standby_.map);
  WriteLog(3, fn, match_msg::kSucceededToUrlStandbyDbattach);
  return 0;
}

int CCsMatch::url_swap_dbattach(int) {
  static const char *fn = "url_swap_dbattach";
  WriteLog(3, fn, match_msg::kTryToUrlSwapDbattach);
  if (standby_.map == nullptr) {
    WriteLog(1, fn, match_msg::kFailedToSwapMMAPStandbyMmapPtr);
    return 0;
  }
  if (previous_.map != nullptr) image_map::release_slot(previous_, "MMAP(2)");
  previous_ = current_;
  current_ = standby_;
  standby_ = ImageSlot_();
  free_bucket_bits(previous_bucket_bits_);
  previous_bucket_bits_ = bucket_bits_;
  bucket_bits_ = standby_bucket_bits_;
  standby_bucket_bits_ = nullptr;
  make_current(); /* checked at standby time; cannot fail here */
  WriteLog(3, fn, match_msg::kSucceededToUrlSwapDbattach);
  return 0;
}

int CCsMatch::url_release_dbattach(int) {
  static const char *fn = "url_release_dbattach";
  WriteLog(3, fn, match_msg::kTryToUrlReleaseDbattach);
  try_detach_release_and_standby_mmap();
  WriteLog(3, fn, match_msg::kSucceededToUrlReleaseDbattach);
  return 0;
}

int CCsMatch::url_dbdetach() {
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
  memset(&shm_ptr_, 0, sizeof(shm_ptr_));
  free_bucket_bits(bucket_bits_);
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

bool CCsMatch::alreadyAttach(std::string &file_name) {
  if (shm_ptr_.pShmHead == nullptr) return false;
  std::string name = base_name(current_.path);
  if (IsSmallDB()) return name == file_name;
  return !file_name.empty() && name == file_name;
}

const char *CCsMatch::GetDBVersionString() {
  if (shm_ptr_.pShmHead == nullptr) WriteLog(2, "GetDBVersionString", match_msg::kSharedMemoryIsNotAssigned);
  return version_text_;
}

int CCsMatch::SetIgnoreProtocolPortMatching(const char *value) {
  if (value != nullptr && strcmp(value, "1") == 0) ignore_protocol_port_matching_ = true;
  return 0;
}

int CCsMatch::SetUnsupportedUrlCheck(const char *value) {
  if (value != nullptr && strcmp(value, "1") == 0) unsupported_url_check_ = true;
  return 0;
}

/* ---- Category version sets ---- */

int CCsMatch::SetCurrentCatVersionSet(std::string set) {
  cat_versionset_ = set;
  return 0;
}

std::string CCsMatch::GetCurrentCatVersionSet() { return cat_versionset_; }

namespace {
ImageCatPtrs_ cat_ptrs_of(const ShmPtrHash_ *p) {
  ImageCatPtrs_ c;
  if (p == nullptr || p->pShmHead == nullptr) return c;
  c.origin = reinterpret_cast<const unsigned char *>(p->pExtraShmHead);
  c.origin_avail = p->uiExtraLength;
  c.pVersionSetCount = p->pVersionSetCount;
  c.pVersionSet = p->pVersionSet;
  c.version_rows_avail = p->uiVersionSetRows;
  c.pDynCategoryCount = p->pDynCategoryCount;
  c.pDynCategoryIdx = p->pDynCategoryIdx;
  c.idx_rows_avail = p->uiDynCategoryRows;
  return c;
}
}  // namespace

const VersionSetEntry_ *CCsMatch::GetVersionSetEntry(const ShmPtrHash_ *ptrs, const char *set) {
  ImageCatPtrs_ c = cat_ptrs_of(ptrs);
  return image_map::get_version_set_entry(c, set ? set : "");
}

int CCsMatch::SetDynCategory(ShmPtrHash_ *ptrs) {
  ImageCatPtrs_ c = cat_ptrs_of(ptrs);
  return image_map::set_dyn_category(c, cat_versionset_, dyn_category_);
}

int CCsMatch::CheckCategoryInfo(VersionSetEntry_ &row, DynamicCategory &tables) {
  return image_map::check_category_info(row, tables);
}
