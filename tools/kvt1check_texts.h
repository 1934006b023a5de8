/* Texts of kvt1check's output fields. Each function owns its buffer, which
 * its next call overwrites: print a text before asking the same function
 * again. */
#ifndef KVT1_KVT1CHECK_TEXTS_H
#define KVT1_KVT1CHECK_TEXTS_H

#include "kvt1.h"

/* The quoted name of an id of a kind of kvt1_get_info_detail, or "-". */
const char *get_category_name(HCTE handle, int id);
const char *get_reputation_name(HCTE handle, int id);
const char *get_iab_category_name(HCTE handle, int id);
const char *get_age_rating_name(HCTE handle, int id);
const char *get_category_group_name(HCTE handle, int id);

/* "N/A", "0+" ... "100000+", or "-". */
const char *get_volume_index_string(HCTE handle, int value);
/* Names of the set source and kind bits joined by "|", or "-". */
const char *get_flag_string(HCTE handle, int flags);
/* Names of the set match-shape bits joined by "|", or "-". */
const char *get_hasmoreflag_string(HCTE handle, int flags);
/* The address with "[" before the matched part and "]" after it. */
const char *get_matched_url(const char *address, int index, int length);

#endif
