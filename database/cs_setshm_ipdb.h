/* The IP image builder: turns the IP database file (ipdb.now) into a new
 * IP image file that the IP matcher then attaches. */
#ifndef KVT1_DATABASE_CS_SETSHM_IPDB_H
#define KVT1_DATABASE_CS_SETSHM_IPDB_H

#include <stdint.h>
#include <stdio.h>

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

  /* 0 built (READY unless the records could not be read), 1 the database
   * file cannot be opened, 2 its head cannot be read, 3 the image cannot be
   * created, 4 it cannot be mapped (deleted), 5 the main part cannot be
   * read, 11 the records cannot be walked. */
  int CreateNewShm(std::string &db_file, std::string &image_file);
  int CreateNewShm_MMAP(std::string &db_file, std::string &image_file);

  /* Size walk: the bytes the blocks will take; 0 or -1. */
  int CheckExtraData(FILE *db, uint64_t *extra_size, CountOfDynCat_ *dyn, CountOfIpData_ *ip);
  /* Read pass into the mapping; 0 or -1. */
  int ReadExtraData(FILE *db, ShmPtrIP_ *set, const CountOfDynCat_ &dyn, const CountOfIpData_ &ip);
  unsigned long SetShmPtr(const void *image, ShmPtrIP_ *set);
  int create_hash_index(ShmPtrIP_ *set, const CountOfIpData_ &ip);
  int set_hash_index(ipdata_range_t_ *rows, uint64_t count);

 private:
  struct Cursor;
  int set_extra_data(FILE *db, Cursor &c, uint64_t type, uint64_t body_size,
                     unsigned char **data);
  int set_extra_ip_data(FILE *db, Cursor &c, uint64_t count_type, uint64_t table_type,
                        uint64_t row_size, uint64_t body_size, uint64_t *count,
                        unsigned char **data);
};

#endif
