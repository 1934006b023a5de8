/* The IP database matcher: answers look-ups of single addresses against
 * the attached IP image. Taking images into use and letting go of them,
 * and the category tables, are CCsMatchImage's, as for the URL matcher;
 * this class adds the IP pointer set and the searches. */
#ifndef KVT1_DATABASE_CS_MATCH_IPDB_H
#define KVT1_DATABASE_CS_MATCH_IPDB_H

#include <stdint.h>

#include <string>
#include <vector>

#include "database/cs_match_image.h"
#include "database/image_format.h"
#include "database/image_map.h"
#include "database/version_set.h"

class CUrlComponents;

/* Block pointers point at the block's data (after its 32-byte head) and
 * are null when the image has no such block; the counts are 0 then. */
struct ShmPtrIP_ {
  const ShmHead_ *pShmHead;           /* image head; null when no image is current */
  const unsigned char *pDataArea;     /* image + 32: first block head, origin of index offsets */
  const unsigned char *pCategoryInfo; /* block 33 */
  const uint64_t *pVersionSetCount;   /* block 100000 */
  const VersionSetEntry_ *pVersionSet;
  const uint64_t *pDynCategoryCount; /* block 100001 */
  const ExtraDynCatHead_ *pDynCategoryIdx;
  const unsigned char *pDynCategoryData; /* the last category table */
  uint64_t nIpv4SingleCount;             /* blocks 54 to 57 */
  uint64_t nIpv4RangeCount;
  uint64_t nIpv6SingleCount;
  uint64_t nIpv6RangeCount;
  const unsigned char *pIpv4Single;          /* block 40 */
  const unsigned char *pIpv4Range;           /* block 41 */
  const unsigned short *pIpv6Single;         /* block 42 */
  const unsigned short *pIpv6Range;          /* block 43 */
  const ipdata_single_t_ *pIpv4SingleProp;   /* block 44 */
  const ipdata_range_t_ *pIpv4RangeProp;     /* block 45 */
  const ipdata_single_t_ *pIpv6SingleProp;   /* block 46 */
  const ipdata_range_t_ *pIpv6RangeProp;     /* block 47 */
  const unsigned char *pIpv4RangeLocation;   /* block 48 */
  const unsigned char *pIpv6RangeLocation;   /* block 49 */
  const unsigned char *pIPCategoryGroupIdx;  /* block 200001: the u64 count, rows follow */
  const unsigned char *pIPCategoryGroupData; /* the last IP category-group table */
  const unsigned char *pWordCountList;       /* block 50 */
  const unsigned char *pWordList;            /* block 51 */
  uint64_t nWordIdxCount;                    /* block 53 rows */
  const unsigned char *pWordIdx;

  /* Usable extents, set against the mapping when the set is filled. The
   * image is outside input: the look-ups bound every count and offset by
   * these, never by the stored fields alone. */
  uint64_t uiImageLength;     /* bytes mapped from pShmHead */
  uint64_t uiDataAreaLength;  /* bytes from pDataArea to the end */
  uint64_t uiCategoryCount;   /* rows of block 33 */
  uint64_t uiVersionSetRows;  /* rows of block 100000 inside it */
  uint64_t uiDynCategoryRows; /* rows of block 100001 inside it */
  uint64_t uiIpv4SingleRows;  /* rows searchable: the count bounded by */
  uint64_t uiIpv4RangeRows;   /* the table and its property block; */
  uint64_t uiIpv6SingleRows;  /* 0 without a property block */
  uint64_t uiIpv6RangeRows;
  uint64_t uiIpv4RangeLocationSize; /* bytes of blocks 48, 49 */
  uint64_t uiIpv6RangeLocationSize;
  uint64_t uiIPCategoryGroupRows; /* rows of block 200001 inside it */
  uint64_t uiWordCountListCount;  /* u32 entries of block 50 */
  uint64_t uiWordListSize;        /* bytes of block 51 */
};

struct ip_search_result_t_ {
  uint64_t index; /* row of the hit, of its property row and its group entry */
  int64_t offset; /* a range hit's distance from the range's first address */
};

/* Matcher result: parallel arrays by item; this matcher fills item 0. The
 * caller zero-fills it before a look-up. */
struct ip_match_r_ {
  int32_t count;
  int32_t category[16];
  int32_t category_2nd[10];
  int32_t category_3rd[10];
  int32_t reputation[16];
  uint8_t flag[16];
  int32_t age_rating[10];
  int32_t country_code_length[10];
  char country_code[10][256];
  int32_t location_string_length[10];
  char location_string[10][256];
  int32_t category_group_count[10];
  uint32_t category_group[10][16];
  int32_t volume_index[10];
};

/* Category of the one item given for a private address. */
constexpr int kIpPrivateAddressCategory = 20083;

/* Where a search starts in one address table (kept in the heap): the span
 * from the first row's (first) address to the last row's, cut into 2^16
 * buckets, and the first row of each bucket. W is the address as a number. */
template <class W>
struct IpTableIndex_ {
  W first = 0, last = 0;
  unsigned shift = 0;
  std::vector<uint32_t> bucket;
};

struct IpV4Key_;
struct IpV6Key_;

class CCsMatchIPDB : public CCsMatchImage {
 public:
  CCsMatchIPDB();
  virtual ~CCsMatchIPDB();

  /* ---- This image's part of the image life ---- */
  int SetPrivateIpCheck(const char *value);
  bool GetPrivateIpCheck() const { return private_ip_check_; }

  unsigned long SetShmPtr(const void *image, ShmPtrIP_ *set);
  int SetShmExtraPtr(ShmPtrIP_ *set);
  int try_attach_mmap_ptr(void *image);
  /* The same with the mapped length known (try_attach_mmap_ptr takes the
   * image as at least its head plus a well-formed chain otherwise). */
  int try_attach_mmap_ptr(void *image, unsigned long length);

  /* ---- Category version sets over this pointer set ---- */
  const VersionSetEntry_ *GetVersionSetEntry(const ShmPtrIP_ *set, const char *set_text);
  int SetDynCategory(ShmPtrIP_ *set);

  /* ---- Look-ups ---- */
  int check_categorize(CUrlComponents &address, const char *ctgm_version, int option1, int option2,
                       ip_match_r_ *result);
  int check_categorize_for_private_ip(CUrlComponents &address, const char *ctgm_version, int option1, int option2,
                                      ip_match_r_ *result);
  /* The same search on bare address forms: four bytes in network order, or
   * eight groups most significant first. */
  int check_categorize_ipv4(const unsigned char *address, const char *ctgm_version, ip_match_r_ *result);
  int check_categorize_ipv6(const unsigned short *address, const char *ctgm_version, ip_match_r_ *result);

  int find_ipv4_s(const unsigned char *table, unsigned long lo, unsigned long hi, void *address,
                  ip_search_result_t_ *out);
  int find_ipv4_r(const unsigned char *table, unsigned long lo, unsigned long hi, void *address,
                  ip_search_result_t_ *out);
  int find_ipv6_s(const unsigned short *table, unsigned long lo, unsigned long hi, void *address,
                  ip_search_result_t_ *out);
  int find_ipv6_r(const unsigned short *table, unsigned long lo, unsigned long hi, void *address,
                  ip_search_result_t_ *out);

  int set_categorize_result(const char *table_name, const char *ctgm_version, ip_search_result_t_ *hit,
                            const ipdata_single_t_ *row, ip_match_r_ *result);
  int set_categorize_result(const char *table_name, const char *ctgm_version, ip_search_result_t_ *hit,
                            const ipdata_range_t_ *row, const unsigned char *location_table, ip_match_r_ *result);

  int search_word(const unsigned char *word_list, const unsigned char *word_count_list, int length, int ordinal,
                  std::string &text);
  int binary_search(const unsigned char *pairs, unsigned lo, unsigned hi, unsigned key, unsigned *ordinal);
  static int ip_compare(unsigned short *a, unsigned short *b);

  /* ---- Category groups over this pointer set ---- */
  /* 0, or KVT1_ERR_DATANOTFOUND with count untouched when the set has no
   * CTGM table. */
  int get_category_group_count(const char *ctgm_version, int &count);
  int search_dyn_ctggrp(const ShmPtrIP_ *set, long version, int category, int *group);

  /* For tests and tools: the pointer set in force. */
  const ShmPtrIP_ &GetShmPtr() const { return shm_; }

 protected:
  bool has_image() const override { return shm_.pShmHead != nullptr; }
  ImageCatPtrs_ current_cat_ptrs() const override { return cat_ptrs(&shm_); }
  /* The block chain ends inside the mapping. */
  bool image_is_whole(const ImageSlot_ &slot, const char *fn) override;
  void make_current() override;
  void clear_current() override;
  void version_set_changed() override { refresh_group_cache(); }

 private:
  void refresh_group_cache();
  bool ctgm_table_inside(const ExtraDynCatHead_ *row) const;
  const ExtraDynCatHead_ *find_group_row(const char *table_name, long version) const;
  template <class K>
  int lookup(typename K::Value a, const IpTableIndex_<typename K::Value> *index, const char *ctgm_version,
             ip_match_r_ *result);
  int fill_single(int slot, const char *ctgm_version, const ip_search_result_t_ &hit, const ipdata_single_t_ *row,
                  ip_match_r_ *result);
  int fill_range(int slot, const char *ctgm_version, const ip_search_result_t_ &hit, const ipdata_range_t_ *row,
                 const unsigned char *location_table, ip_match_r_ *result);
  size_t word_at(int length, unsigned ordinal, char *out);
  unsigned word_ordinal(uint32_t key) const;
  void fill_word(int length, uint32_t key, char *out, int32_t *out_length);
  void fill_category_groups(int slot, const char *ctgm_version, uint64_t index, ip_match_r_ *result, int item);
  int fill_category_record(uint32_t record, ip_match_r_ *result, int item);
  void trace_result(const ip_match_r_ *result, int item);
  void prefetch_window(int slot, const unsigned char *table, uint64_t row_size, const void *prop, unsigned long lo,
                       unsigned long hi);
  ImageCatPtrs_ cat_ptrs(const ShmPtrIP_ *set) const;
  void build_search_index();
  void build_word_index();

  ShmPtrIP_ shm_;
  bool private_ip_check_;

  /* Built when an image becomes current, kept in the heap: the search
   * index of each table (singles, then ranges), the word index as a hash
   * table (key << 32 | ordinal; 0 is a free slot) and the word list's
   * offset of each length's first word. */
  IpTableIndex_<uint32_t> index4_[2];
  IpTableIndex_<unsigned __int128> index6_[2];
  std::vector<uint64_t> word_slots_;
  uint64_t word_mask_ = 0;
  std::vector<uint64_t> word_start_;
  unsigned char word_decode_[256]; /* Dec8bit of each byte value */

  /* Found when an image becomes current or the set text changes: the set
   * row's CTGM version, its group count (and the values an item gets,
   * at most 16) and each address table's group entries for that version. */
  struct GroupEntries {
    const unsigned char *entries = nullptr;
    uint64_t rows = 0; /* entries inside the image */
  };
  long set_ctgm_version_ = 0;
  bool have_ctgm_count_ = false;
  int ctgm_group_count_ = 0;
  int group_values_ = 0;
  GroupEntries set_groups_[4]; /* i4sc, i4rc, i6sc, i6rc */
};

#endif
