/* The pointer set of a URL image: the only way the URL matchers reach
 * image data. The builder fills it while it writes an image; attaching
 * fills it for the mapped current image. */
#ifndef KVT1_SHM_PTR_HASH_H
#define KVT1_SHM_PTR_HASH_H

#include <stdint.h>

struct ShmHead_;
struct ShmHeadEx_;
struct ShmHashHead_;
struct ExtraShmHead_;
struct VersionSetEntry_;
struct ExtraDynCatHead_;

/* Every block pointer points at the block's data (after its 32-byte head)
 * and is null when the image has no such block. The pointees are const:
 * matchers read a PROT_READ mapping, and the builder writes through its
 * own view of the image it is filling, never through this set. */
struct ShmPtrHash_ {
  const ShmHead_ *pShmHead;       /* image head; null when no image is current */
  const unsigned char *pDataArea; /* head + 32 */
  const ShmHeadEx_ *pShmHeadEx;
  const ExtraShmHead_ *pExtraShmHead;   /* first block head: origin of the category-table addresses */
  const unsigned char *pTranslateTable; /* block 21 */
  const ShmHashHead_ *pShmHashHead;
  const uint32_t *pHashMap;            /* bucket table: 2^24 x {u32 first, u32 last} */
  const uint64_t *pHashIdx_hash;       /* block 31 */
  const unsigned char *pHashInfo_hash; /* block 32, 8-byte domain records */
  const unsigned char *pCategoryInfo;  /* block 33, 16-byte category records */
  const unsigned char *pPathInfo;      /* block 34 */
  const uint64_t *pVersionSetCount;    /* block 100000 */
  const VersionSetEntry_ *pVersionSet;
  const uint64_t *pDynCategoryCount; /* block 100001 */
  const ExtraDynCatHead_ *pDynCategoryIdx;
  const unsigned char *pDynCategoryData; /* the last category table block */
  const unsigned char *pTranslateTable2; /* block 58 */

  /* Usable extents, checked against the mapping when the set is filled:
   * the image is outside input, so readers bound every offset and count
   * from it by these, never by the raw fields. */
  uint64_t uiImageLength;         /* bytes mapped from pShmHead */
  uint64_t uiExtraLength;         /* bytes from pExtraShmHead to the end of the image */
  uint64_t uiHashCount;           /* min(hash count of ShmHashHead_, block 31 rows, block 32 rows) */
  uint64_t uiCategoryCount;       /* block 33 rows */
  uint64_t uiPathInfoSize;        /* block 34 bytes */
  uint64_t uiTranslateTableSize;  /* block 21 bytes */
  uint64_t uiTranslateTable2Size; /* block 58 bytes */
  uint64_t uiVersionSetRows;      /* rows of block 100000 that lie inside it */
  uint64_t uiDynCategoryRows;     /* rows of block 100001 that lie inside it */
};

#endif
