/* Result records of the URL matchers (check-3 and check-2 forms) and the
 * working record of one check-2 hit. The engine front-ends, the user
 * database engine and the URL result cache read and fill these. */
#ifndef KVT1_DATABASE_URL_MATCH_RESULT_H
#define KVT1_DATABASE_URL_MATCH_RESULT_H

#include <stdint.h>

/* Items a matcher stores; further hits are counted but dropped. */
#define URL_MATCH3_R_MAX_CATEGORIES 10
#define URL_MATCH_TURL_R_MAX_CATEGORIES 10

/* Matcher results other than a category id. */
#define URL_MATCH_NOT_FOUND (-1)
#define URL_MATCH_INVALID_URL (-1000)
#define URL_MATCH_UNSUPPORTED_SCHEME (-1100)
#define URL_MATCH_NO_IMAGE (-3000)

/* Fixed answers given without a look-up. */
#define URL_MATCH_CATEGORY_PRIVATE_IP 20083  /* 0x4E73 */
#define URL_MATCH_CATEGORY_UNSUPPORTED 20076 /* 0x4E6C */

/* Option bits the URL matchers honour. */
#define URL_MATCH_OPT_CASCADE 0x100         /* check-2: keep every item */
#define URL_MATCH_OPT_CLEAR_HAS_LEFT 0x200  /* check-2 longest: reset HAS_LEFT items */
#define URL_MATCH_OPT_RETURNED 0x400        /* combined with other bits, see the matchers */
#define URL_MATCH_OPT_ALL_PATHS 0x800       /* check-3: no fixed answers, every path entry matches */
#define URL_MATCH_OPT_CATEGORY_23 0x1000000 /* check-3: items carry the 2nd and 3rd categories */
#define URL_MATCH_OPT_KEYWORD 0x10000000    /* check-3: keyword step adds IAB categories */

/* Check-2 item flag bits (the entry's flag byte unless stated). */
#define KVT1_CHECK2_FLAG_HASMORE 0x04
#define KVT1_CHECK2_FLAG_HASLEFT 0x08
#define KVT1_CHECK2_FLAG_HASRIGHT 0x10
#define KVT1_CHECK2_FLAG_GENERIC 0x20

#ifdef __cplusplus
extern "C" {
#endif

/* Check-3 result record. The caller passes it zero-filled. Only the first
 * ten slots of the sixteen-slot arrays are used. */
typedef struct url_match3_r_ {
  int32_t count;
  int32_t category[16];
  int32_t level[16];
  int32_t reputation[16];
  uint8_t flag[16];
  int32_t domain_length[16];
  int32_t path_length[16];
  int32_t iab_t1_category[10];
  int32_t iab_t2_category[10];
  int32_t category_2nd[10];
  int32_t category_3rd[10];
  int32_t age_rating[10];
  uint8_t hasmoreflag[16];
  int32_t matched_domain_length[16];
  char matched_domain[16][256];
  int32_t matched_path_length[16];
  char matched_path[16][256];
  int32_t iab_t3_category[10];
  int32_t iab_t4_category[10];
  int32_t zol_content_rating[10];
  int32_t zol_non_standard[10];
  int32_t zol_illegal_content[10];
  int32_t zol_brand_safe[10];
} url_match3_r_;

/* Check-2 result record. The caller passes it zero-filled. */
typedef struct url_match2_r_ {
  int32_t count;
  int32_t category[10];
  char turl[10][256];
  uint8_t flag[10];
  int32_t domain_length[10];
  int32_t path_length[10];
  int32_t level[10];
  int32_t category_2nd[10];
  int32_t category_3rd[10];
  int32_t reputation[16];
  int32_t age_rating[16];
} url_match2_r_;

struct burldata_;

/* One check-2 hit as handed to the item builders. */
typedef struct urldata_ {
  const struct burldata_ *burl; /* the split URL */
  const unsigned char *domain;  /* its domain part */
  const unsigned char *path;    /* coded path entry text; null for a domain-wide hit */
  uint8_t path_length;          /* entry length modulo 256 */
  int16_t category;
  uint8_t flag;
  uint8_t reputation;
  int16_t category_2nd;
  int16_t category_3rd;
  uint8_t age_rating;
} urldata_;

#ifdef __cplusplus
}
#endif

#endif
