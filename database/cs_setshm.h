/* CCsSetshm: builds a URL image (main, small or user database) from a URL
 * database file. The image is written under a fresh name in the target's
 * directory and renamed onto the target once it is whole, so a reader
 * never sees a half-written file under the target name. */
#ifndef KVT1_CS_SETSHM_H
#define KVT1_CS_SETSHM_H

#include <stdint.h>

#include <string>

#include "database/cs_common.h"
#include "database/image_format.h"
#include "database/shm_ptr_hash.h"

/* Builder result codes. */
enum {
  SETSHM_OK = 0,
  SETSHM_ERR_DBOPEN = 1,   /* the database file cannot be opened */
  SETSHM_ERR_DBHEAD = 2,   /* its head cannot be read */
  SETSHM_ERR_CREATE = 3,   /* the image file cannot be created (or renamed into place) */
  SETSHM_ERR_MAP = 4,      /* the image file cannot be mapped */
  SETSHM_ERR_COPYHEAD = 5, /* the file's first bytes cannot be copied into the image */
  SETSHM_ERR_SEEK = 8,     /* a seek in the database file failed after mapping */
  SETSHM_ERR_SYNC = 9,     /* the new image could not be made durable (msync, fsync, close) */
  SETSHM_ERR_RECORDS = 11, /* the records cannot be walked (or are inconsistent) */
};

/* The KVT1_ERR_* code of a builder result (SETSHM_*) or of a file walker
 * status (DB_FILE_ERR_*); the values of the two sets are distinct. */
int db_error_to_kvt1(int result);

class DbFileWalker;

class CCsSetshm : public CCsCommon {
 public:
  /* Numbers of the category version set rows and category-table records
   * (scoped here: the IP builder has a record of the same name). */
  struct CountOfDynCat_ {
    uint64_t uiVersionSetRows;
    uint64_t uiDynCategoryCount;
  };

  CCsSetshm() = default;
  virtual ~CCsSetshm() = default;

  /* Builds the image; returns a SETSHM_* code. */
  int CreateNewShm(std::string &db_file, std::string &image_file);
  int CreateNewShm_MMAP(std::string &db_file, std::string &image_file);

  /* Fixed layout of the pointer set for an image at `image` with a data
   * area of data_length bytes; returns the basic image size. */
  static long SetShmPtr(const void *image, unsigned long data_length, ShmPtrHash_ *ptrs);

 private:
  /* Also refuses a file without its "hash_idx" and "hash_info" records
   * (logged with db_file): its image could answer nothing. */
  int CheckExtraUrlData(const uint8_t *data, uint64_t size, ShmHashHead_ *hash_head, const std::string &db_file);
  int CheckExtraData(const uint8_t *data, uint64_t size, uint64_t *extra_size, CountOfDynCat_ *counts);
  /* The builder writes through `image`, its own writable mapping; the
   * pointer set only records where the blocks are. */
  int ReadExtraData(const uint8_t *data, uint64_t size, const CountOfDynCat_ &counts, unsigned char *image,
                    ShmPtrHash_ *ptrs, uint64_t image_length);
  int create_hash_index(unsigned char *image, ShmPtrHash_ *ptrs, const ShmHashHead_ &hash_head);
};

#endif
