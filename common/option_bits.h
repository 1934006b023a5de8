/* Option bits of the check, categorise and update calls that kvt1.h does
 * not name, and the combinations of its bits that take effect only
 * together. Internal: callers pass the numbers. */
#ifndef KVT1_COMMON_OPTION_BITS_H
#define KVT1_COMMON_OPTION_BITS_H

#include "kvt1.h"

/* Check and categorise calls: look up the URLs embedded in the URL too. */
#define KVT1_OPT_EMBEDDED_URL 0x00000001
/* Both bits: the hybrid URL check. */
#define KVT1_OPT_HYBRID_CHECK (KVT1_OPT_MULTI_CATEGORY | KVT1_OPT_CHECK_HYBRID)
/* Both bits: reputation and age rating with the items. */
#define KVT1_OPT_EXTRA_VALUES (KVT1_OPT_MULTI_CATEGORY | KVT1_OPT_EXTRA_DATA)
/* All bits: the age-rating call's hybrid check. */
#define KVT1_OPT_HYBRID_CHECK_EXTRA (KVT1_OPT_HYBRID_CHECK | KVT1_OPT_EXTRA_DATA)
/* The matching bits of the version-3 and categorise calls. */
#define KVT1_OPT_CHECK3_MATCHING \
  (KVT1_OPT_CHECK3_LONGEST_MATCHING | KVT1_OPT_CHECK3_CASCADE_MATCHING | KVT1_OPT_CHECK3_SIMPLE_MATCHING)

/* Update: the bits that concern the URL databases and their result cache,
 * and those of the IP database and its cache. */
#define KVT1_OPT_DBMNG_UPDATE_URL_BITS                                                           \
  (KVT1_OPT_DBMNG_UPDATE_URLDB | KVT1_OPT_DBMNG_UPDATE_USRDB | KVT1_OPT_DBMNG_UPDATE_KEYWORDDB | \
   KVT1_OPT_DBMNG_UPDATE_SMALLDB | KVT1_OPT_DBMNG_UPDATE_CLEAR_CACHEDB)
#define KVT1_OPT_DBMNG_UPDATE_IP_BITS (KVT1_OPT_DBMNG_UPDATE_IPDB | KVT1_OPT_DBMNG_UPDATE_CLEAR_CACHEDB_IPDB)
/* The cache-clearing bits, which ask no database step. */
#define KVT1_OPT_DBMNG_UPDATE_CLEAR_BITS \
  (KVT1_OPT_DBMNG_UPDATE_CLEAR_CACHEDB | KVT1_OPT_DBMNG_UPDATE_CLEAR_CACHEDB_IPDB)

#endif
