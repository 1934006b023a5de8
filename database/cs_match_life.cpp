/* The URL image's part of CCsMatch's image life (the slots themselves are
 * CCsMatchImage's): the pointer set of the current image, the small
 * database's version rule, the bucket bitmaps beside each image, and the
 * category tables and groups over the URL pointer set. The image is
 * outside input: its head, fixed region and block chain are checked
 * against the mapped length before any pointer into it is handed to the
 * matching code. */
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
  return shm_url_basic_size() + shm_round8(head.data_area_length);
}

/* Whether an image of this length holds its whole fixed region and, past
 * it, a block chain that ends inside the file: a cut file is refused
 * rather than served in part. */
bool url_image_is_whole(const void *map, uint64_t length) {
  uint64_t basic = basic_image_size(map, length);
  if (basic == 0 || basic > length) return false;
  return length == basic || image_map::chain_is_whole(static_cast<const unsigned char *>(map), length, basic);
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

}  // namespace

CCsMatch::CCsMatch() : ignore_protocol_port_matching_(false), unsupported_url_check_(false) {
  memset(&shm_ptr_, 0, sizeof(shm_ptr_));
}

CCsMatch::~CCsMatch() {
  detach_if_held();
  bucket_bits_free(bucket_bits_);
  bucket_bits_free(standby_bucket_bits_);
  bucket_bits_free(previous_bucket_bits_);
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

bool CCsMatch::image_is_whole(const ImageSlot_ &slot, const char *fn) {
  if (url_image_is_whole(slot.map, slot.length)) return true;
  WriteLog(1, fn, match_msg::kMMAPFileIsCutShortFileLength, slot.path.c_str(), (unsigned long long)slot.length);
  return false;
}

void CCsMatch::make_current() {
  static const char *fn = "try_attach_mmap_ptr";
  uint64_t length = current_.length;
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
  take_version_text(head);
}

void CCsMatch::clear_current() {
  memset(&shm_ptr_, 0, sizeof(shm_ptr_));
  bucket_bits_free(bucket_bits_);
}

int CCsMatch::try_attach_mmap_ptr(void *image) {
  if (image != nullptr && image == current_.map) {
    if (!image_is_whole(current_, "try_attach_mmap_ptr")) return image_map::kAttachFailed;
    make_current();
    return 0;
  }
  /* Without the mapping's length nothing past the fixed region can be
   * bounded, so such an image gets its fixed part only. */
  if (image == nullptr) return 0;
  /* Not the current image: its buckets are read, not its bitmap. */
  bucket_bits_free(previous_bucket_bits_);
  previous_bucket_bits_ = bucket_bits_;
  bucket_bits_ = BucketBits_();
  const ShmHead_ *head = static_cast<const ShmHead_ *>(image);
  SetShmPtr(image, head->data_area_length, 0, &shm_ptr_);
  WriteLog(2, "try_attach_mmap_ptr", match_msg::kImageOfUnknownLengthItsBlocksAre);
  take_version_text(head);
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

bool CCsMatch::continues_main(const ImageSlot_ &slot, const char *main_image_path, const char *fn) {
  if (!IsSmallDB() || small_version_matches(slot.map, main_image_path)) return true;
  WriteLog(1, fn, match_msg::kSmallDBVersionDoesNotMatchThe, slot.path.c_str());
  return false;
}

void CCsMatch::on_attached() {
  bucket_bits_free(bucket_bits_);
  bucket_bits_ = bucket_bits_build(current_.map);
}

void CCsMatch::on_standby() { standby_bucket_bits_ = bucket_bits_build(standby_.map); }

void CCsMatch::on_swapped() {
  bucket_bits_free(previous_bucket_bits_);
  previous_bucket_bits_ = bucket_bits_;
  bucket_bits_ = standby_bucket_bits_;
  standby_bucket_bits_ = BucketBits_();
}

void CCsMatch::on_released() {
  bucket_bits_free(previous_bucket_bits_);
  bucket_bits_free(standby_bucket_bits_);
}

int CCsMatch::SetIgnoreProtocolPortMatching(const char *value) {
  if (value != nullptr && strcmp(value, "1") == 0) ignore_protocol_port_matching_ = true;
  return 0;
}

int CCsMatch::SetUnsupportedUrlCheck(const char *value) {
  if (value != nullptr && strcmp(value, "1") == 0) unsupported_url_check_ = true;
  return 0;
}

/* ---- Category version sets and groups over the URL pointer set ---- */

namespace {
ImageCatPtrs_ cat_ptrs_of(const ShmPtrHash_ *p) {
  if (p == nullptr || p->pShmHead == nullptr) return ImageCatPtrs_();
  return image_map::cat_ptrs_of(*p, reinterpret_cast<const unsigned char *>(p->pExtraShmHead), p->uiExtraLength);
}
}  // namespace

ImageCatPtrs_ CCsMatch::current_cat_ptrs() const { return cat_ptrs_of(&shm_ptr_); }

const VersionSetEntry_ *CCsMatch::GetVersionSetEntry(const ShmPtrHash_ *ptrs, const char *set) {
  return image_map::get_version_set_entry(cat_ptrs_of(ptrs), set ? set : "");
}

int CCsMatch::SetDynCategory(ShmPtrHash_ *ptrs) { return load_dyn_category(cat_ptrs_of(ptrs)); }

int CCsMatch::search_dyn_ctggrp(const ShmPtrHash_ *image, long version, int category, int *group) {
  return find_category_group(cat_ptrs_of(image), version, category, group);
}

long CCsMatch::get_category_group_count(const char *version, int &count) {
  if (!has_image()) return 0;
  long v = (version == nullptr || *version == '\0') ? 0 : strtol(version, nullptr, 10);
  find_category_group_count(current_cat_ptrs(), v, count);
  return 0;
}
