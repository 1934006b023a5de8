/* The IP image builder: turns the IP database file (ipdb.now) into a new
 * IP image file that the IP matcher then attaches. */
#ifndef KVT1_DATABASE_CS_SETSHM_IPDB_H
#define KVT1_DATABASE_CS_SETSHM_IPDB_H

#include <stdint.h>

#include <string>

#include "database/cs_common.h"
#include "database/cs_match_ipdb.h"
#include "database/image_format.h"

class CCsSetshmIPDB : public CCsCommon {
 public:
  /* Category version set rows and category tables of one file. */
  struct CountOfDynCat_ {
    uint64_t version_set_rows;
    uint64_t table_count;
  };

  /* IP category-group tables and the row counts of the four address tables. */
  struct CountOfIpData_ {
    uint64_t group_table_count;
    uint64_t ipv4_single_rows;
    uint64_t ipv4_range_rows;
    uint64_t ipv6_single_rows;
    uint64_t ipv6_range_rows;
  };

  CCsSetshmIPDB() {}
  virtual ~CCsSetshmIPDB() {}

  /* A SETSHM_* code: 0 built and READY; on any failure no image is left
   * under the target name or a temporary one. */
  int CreateNewShm(std::string &db_file, std::string &image_file);
  int CreateNewShm_MMAP(std::string &db_file, std::string &image_file);

  /* Size walk: the bytes the blocks will take. 0 or SETSHM_ERR_RECORDS. */
  int CheckExtraData(const uint8_t *data, uint64_t size, uint64_t *extra_size, CountOfDynCat_ *dyn, CountOfIpData_ *ip);
  /* Copy walk into the mapping. 0 or SETSHM_ERR_RECORDS. */
  int ReadExtraData(const uint8_t *data, uint64_t size, unsigned char *image, ShmPtrIP_ *set, const CountOfDynCat_ &dyn,
                    const CountOfIpData_ &ip);
  unsigned long SetShmPtr(const void *image, ShmPtrIP_ *set);
  int create_hash_index(unsigned char *image, ShmPtrIP_ *set, const CountOfIpData_ &ip);
  int set_hash_index(ipdata_range_t_ *rows, uint64_t count);

 private:
  struct Cursor;
};

#endif
