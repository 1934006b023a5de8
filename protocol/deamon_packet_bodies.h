/* Every body of the daemon socket's packets. Each begins with its u32
 * size and a second u32; the daemon and the client library read the same
 * layouts, so every offset is pinned below. The check and categorise
 * bodies are the request and, filled in place, the reply. */
#ifndef KVT1_PROTOCOL_DEAMON_PACKET_BODIES_H
#define KVT1_PROTOCOL_DEAMON_PACKET_BODIES_H

#include <stddef.h>
#include <stdint.h>

#include "protocol/deamon_packet.h"

/* Lays out the socket's bodies as plain structs whose memory image is the wire image. Fields are
   ordered and sized so that the fixed layouts need no hidden padding, and the asserts stop the
   build when a total or a pinned offset moves. The totals are the constants
   deamon_request_body_size_ok compares requests with, so a changed field means changing the
   constant and both ends of the socket together. The size word that opens a body is also what
   send_packet puts in the header. The variable-size body at the end differs: it holds a pointer
   and exists only in memory. */
constexpr int DEAMON_RESULT_ITEMS = 10;
constexpr int DEAMON_URL_SLOT = 512;
constexpr int DEAMON_MATCHED_TEXT_SLOT = 512;
/* Longest matched key text written into a 512-byte slot. */
constexpr int DEAMON_MATCHED_TEXT_MAX = 255;
constexpr int DEAMON_CTGM_VERSION_SLOT = 128;
constexpr int DEAMON_COUNTRY_SLOT = 256;
constexpr int DEAMON_CATEGORY_GROUPS = 16;

/* The URL check body for param2 1. Results are parallel arrays of ten, one array per attribute, so
   a count above 10 would index past each of them. */
struct deamon_packet_body_check2_t_ {
  uint32_t size;
  uint32_t reserved0;
  int32_t count;
  int32_t category[DEAMON_RESULT_ITEMS];
  char url[DEAMON_URL_SLOT];
  char matched_url[DEAMON_RESULT_ITEMS][DEAMON_MATCHED_TEXT_SLOT];
  /* With the ten bytes of flag these make 20, which puts level at 5704 with no gap. Without them
     flag would start at 5684 and level at 5696, and the asserts would fail. */
  uint8_t reserved1[DEAMON_RESULT_ITEMS];
  uint8_t flag[DEAMON_RESULT_ITEMS];
  int32_t level[DEAMON_RESULT_ITEMS];
  int32_t matched_index[DEAMON_RESULT_ITEMS];
  int32_t matched_length[DEAMON_RESULT_ITEMS];
  int32_t category_2nd[DEAMON_RESULT_ITEMS];
  int32_t category_3rd[DEAMON_RESULT_ITEMS];
  int32_t reputation[DEAMON_RESULT_ITEMS];
  int32_t age_rating[DEAMON_RESULT_ITEMS];
};
static_assert(sizeof(deamon_packet_body_check2_t_) == DEAMON_BODY_CHECK2_SIZE, "check2 body size");
static_assert(offsetof(deamon_packet_body_check2_t_, url) == 52, "check2 url");
static_assert(offsetof(deamon_packet_body_check2_t_, matched_url) == 564, "check2 matched_url");
static_assert(offsetof(deamon_packet_body_check2_t_, flag) == 5694, "check2 flag");
static_assert(offsetof(deamon_packet_body_check2_t_, level) == 5704, "check2 level");
static_assert(offsetof(deamon_packet_body_check2_t_, matched_index) == 5744, "check2 matched_index");
static_assert(offsetof(deamon_packet_body_check2_t_, category_2nd) == 5824, "check2 category_2nd");
static_assert(offsetof(deamon_packet_body_check2_t_, reputation) == 5904, "check2 reputation");
static_assert(offsetof(deamon_packet_body_check2_t_, age_rating) == 5944, "check2 age_rating");

/* The URL check body for param2 2 or 4. It matches check2 only in the first 52 bytes: url is at
   172 here and at 52 there, and flag has four bytes per result instead of one, so code must know
   the layout before reading past category. */
struct deamon_packet_body_check3_t_ {
  uint32_t size;
  uint32_t reserved0;
  int32_t count;
  int32_t category[DEAMON_RESULT_ITEMS];
  int32_t level[DEAMON_RESULT_ITEMS];
  int32_t reputation[DEAMON_RESULT_ITEMS];
  int32_t flag[DEAMON_RESULT_ITEMS];
  char url[DEAMON_URL_SLOT];
  int32_t iab_t1_category[DEAMON_RESULT_ITEMS];
  int32_t iab_t2_category[DEAMON_RESULT_ITEMS];
  int32_t category_2nd[DEAMON_RESULT_ITEMS];
  int32_t category_3rd[DEAMON_RESULT_ITEMS];
  int32_t iab_t3_category[DEAMON_RESULT_ITEMS];
  int32_t iab_t4_category[DEAMON_RESULT_ITEMS];
  int32_t zol_content_rating[DEAMON_RESULT_ITEMS];
  int32_t zol_non_standard[DEAMON_RESULT_ITEMS];
  int32_t zol_illegal_content[DEAMON_RESULT_ITEMS];
  int32_t zol_brand_safe[DEAMON_RESULT_ITEMS];
  uint8_t hasmoreflag[DEAMON_RESULT_ITEMS];
  /* Names the gap from 1094 to 1096 that aligns the next int32_t array to 4. The compiler would
     otherwise insert the same two bytes as padding. */
  uint8_t reserved1[2];
  int32_t matched_domain_length[DEAMON_RESULT_ITEMS];
  char matched_domain[DEAMON_RESULT_ITEMS][DEAMON_MATCHED_TEXT_SLOT];
  int32_t matched_path_length[DEAMON_RESULT_ITEMS];
  char matched_path[DEAMON_RESULT_ITEMS][DEAMON_MATCHED_TEXT_SLOT];
  int32_t age_rating[DEAMON_RESULT_ITEMS];
  uint32_t variant;
};
static_assert(sizeof(deamon_packet_body_check3_t_) == DEAMON_BODY_CHECK3_SIZE, "check3 body size");
static_assert(offsetof(deamon_packet_body_check3_t_, flag) == 132, "check3 flag");
static_assert(offsetof(deamon_packet_body_check3_t_, url) == 172, "check3 url");
static_assert(offsetof(deamon_packet_body_check3_t_, iab_t1_category) == 684, "check3 iab_t1");
static_assert(offsetof(deamon_packet_body_check3_t_, category_2nd) == 764, "check3 category_2nd");
static_assert(offsetof(deamon_packet_body_check3_t_, iab_t3_category) == 844, "check3 iab_t3");
static_assert(offsetof(deamon_packet_body_check3_t_, zol_brand_safe) == 1044, "check3 zol_brand_safe");
static_assert(offsetof(deamon_packet_body_check3_t_, hasmoreflag) == 1084, "check3 hasmoreflag");
static_assert(offsetof(deamon_packet_body_check3_t_, matched_domain_length) == 1096, "check3 matched_domain_length");
static_assert(offsetof(deamon_packet_body_check3_t_, matched_path_length) == 6256, "check3 matched_path_length");
static_assert(offsetof(deamon_packet_body_check3_t_, age_rating) == 11416, "check3 age_rating");
static_assert(offsetof(deamon_packet_body_check3_t_, variant) == 11456, "check3 variant");

/* The body of command 30 and the largest request body: DEAMON_BODY_REQUEST_MAX is taken from its
   size. Growing this struct raises that limit too; growing another request body past 17220 means
   pointing the limit at that one. */
struct deamon_packet_body_categorize_t_ {
  uint32_t size;
  uint32_t reserved0;
  int32_t option1;
  int32_t option2;
  char url[DEAMON_URL_SLOT];
  char category_group_version[DEAMON_CTGM_VERSION_SLOT];
  /* Follows the url and version text at 656, not at 8 as in the check bodies. */
  int32_t count;
  int32_t type[DEAMON_RESULT_ITEMS];
  int32_t category[DEAMON_RESULT_ITEMS];
  int32_t category_2nd[DEAMON_RESULT_ITEMS];
  int32_t category_3rd[DEAMON_RESULT_ITEMS];
  int32_t flag[DEAMON_RESULT_ITEMS];
  int32_t reputation[DEAMON_RESULT_ITEMS];
  int32_t age_rating[DEAMON_RESULT_ITEMS];
  /* Four bytes per result here, one in check3, so the two arrays cannot be copied as blocks. */
  int32_t hasmoreflag[DEAMON_RESULT_ITEMS];
  int32_t matched_domain_length[DEAMON_RESULT_ITEMS];
  char matched_domain[DEAMON_RESULT_ITEMS][DEAMON_MATCHED_TEXT_SLOT];
  int32_t matched_path_length[DEAMON_RESULT_ITEMS];
  char matched_path[DEAMON_RESULT_ITEMS][DEAMON_MATCHED_TEXT_SLOT];
  int32_t country_code_length[DEAMON_RESULT_ITEMS];
  char country_code[DEAMON_RESULT_ITEMS][DEAMON_COUNTRY_SLOT];
  int32_t location_string_length[DEAMON_RESULT_ITEMS];
  char location_string[DEAMON_RESULT_ITEMS][DEAMON_COUNTRY_SLOT];
  int32_t category_group_count[DEAMON_RESULT_ITEMS];
  /* A row holds 16 values, so a larger category_group_count would run into the next result's row.
     The table takes 10 x 16 x 4 = 640 bytes, from 16540 to 17180. */
  int32_t category_group[DEAMON_RESULT_ITEMS][DEAMON_CATEGORY_GROUPS];
  int32_t volume_index[DEAMON_RESULT_ITEMS];
};
static_assert(sizeof(deamon_packet_body_categorize_t_) == DEAMON_BODY_CATEGORIZE_SIZE, "categorize body size");
static_assert(offsetof(deamon_packet_body_categorize_t_, url) == 16, "categorize url");
static_assert(offsetof(deamon_packet_body_categorize_t_, category_group_version) == 528, "categorize version");
static_assert(offsetof(deamon_packet_body_categorize_t_, count) == 656, "categorize count");
static_assert(offsetof(deamon_packet_body_categorize_t_, flag) == 820, "categorize flag");
static_assert(offsetof(deamon_packet_body_categorize_t_, hasmoreflag) == 940, "categorize hasmoreflag");
static_assert(offsetof(deamon_packet_body_categorize_t_, matched_path_length) == 6140, "categorize path length");
static_assert(offsetof(deamon_packet_body_categorize_t_, country_code_length) == 11300, "categorize country");
static_assert(offsetof(deamon_packet_body_categorize_t_, location_string_length) == 13900, "categorize location");
static_assert(offsetof(deamon_packet_body_categorize_t_, category_group_count) == 16500, "categorize groups");
static_assert(offsetof(deamon_packet_body_categorize_t_, category_group) == 16540, "categorize group table");
static_assert(offsetof(deamon_packet_body_categorize_t_, volume_index) == 17180, "categorize volume_index");

/* ---- Information, management and tool bodies ---- */

struct deamon_packet_body_dbversion_t_ {
  uint32_t size;
  uint32_t reserved0;
  char text[128];
};
static_assert(sizeof(deamon_packet_body_dbversion_t_) == DEAMON_BODY_DBVERSION_SIZE, "dbversion body");

/* Tied to the body size: 12 + 1024 x 4 = 4108, so changing it means changing
   DEAMON_BODY_INFO_LIST_SIZE as well. */
constexpr int DEAMON_INFO_LIST_MAX = 1024;
struct deamon_packet_body_info_list_t_ {
  uint32_t size;
  uint32_t reserved0;
  int32_t count;
  int32_t ids[DEAMON_INFO_LIST_MAX];
};
static_assert(sizeof(deamon_packet_body_info_list_t_) == DEAMON_BODY_INFO_LIST_SIZE, "info_list body");

struct deamon_packet_body_info_detail_t_ {
  uint32_t size;
  uint32_t reserved0;
  char name[256];
  char description[1024];
  char extra_info[1024];
};
static_assert(sizeof(deamon_packet_body_info_detail_t_) == DEAMON_BODY_INFO_DETAIL_SIZE, "info_detail body");
static_assert(offsetof(deamon_packet_body_info_detail_t_, extra_info) == 1288, "info_detail extra_info");

/* As a request body, command 12 may carry it or come with none. */
struct deamon_packet_body_extra_t_ {
  uint32_t size;
  uint32_t reserved0;
  char text[1024];
};
static_assert(sizeof(deamon_packet_body_extra_t_) == DEAMON_BODY_EXTRA_SIZE, "extra body");

/* Command 13 may send this back as its body, at exactly 32 bytes or not at all. */
struct deamon_packet_body_update_t_ {
  uint32_t size;
  uint32_t reserved0;
  int32_t option;
  int32_t urldb_result;
  /* Holds usrdb_result at 20. Only the total size is asserted here, so swapping two fields would
     compile and silently mix up the results. */
  int32_t reserved1;
  int32_t usrdb_result;
  int32_t keyworddb_result;
  int32_t ipdb_result;
};
static_assert(sizeof(deamon_packet_body_update_t_) == DEAMON_BODY_UPDATE_SIZE, "update body");

/* Not a prefix of the update body: ipdb_result is at 16 here and at 28 there, though the first 16
   bytes agree. */
struct deamon_packet_body_download_t_ {
  uint32_t size;
  uint32_t reserved0;
  int32_t option;
  int32_t urldb_result;
  int32_t ipdb_result;
};
static_assert(sizeof(deamon_packet_body_download_t_) == DEAMON_BODY_DOWNLOAD_SIZE, "download body");

/* Command 18 must bring all 532 bytes (20 + 512), however short the url is. */
struct deamon_packet_body_usrdb_t_ {
  uint32_t size;
  uint32_t reserved0;
  int32_t kind;
  int32_t category_id;
  int32_t group_id;
  char url[512];
};
static_assert(sizeof(deamon_packet_body_usrdb_t_) == DEAMON_BODY_USRDB_SIZE, "usrdb body");

/* Command 29 must bring this body whole. category_id is text here, in 8 bytes, but an int32_t in
   the usrdb body. */
struct deamon_packet_body_usrcategory_t_ {
  uint32_t size;
  uint32_t reserved0;
  char file_type[8];
  char category_id[8];
  char category_name[256];
  char description[1024];
  char extra_info[1024];
};
static_assert(sizeof(deamon_packet_body_usrcategory_t_) == DEAMON_BODY_USRCATEGORY_SIZE, "usrcategory body");
static_assert(offsetof(deamon_packet_body_usrcategory_t_, extra_info) == 1304, "usrcategory extra_info");

/* The one body a tool request takes, with sub-command 7. */
struct deamon_packet_body_catverset_t_ {
  uint32_t size;
  uint32_t reserved0;
  char value[16];
};
static_assert(sizeof(deamon_packet_body_catverset_t_) == DEAMON_BODY_CATVERSET_SIZE, "catverset body");

/* A variable-size body as a peer holds it in memory: the 8 head bytes
 * (size = payload length + 8, a second word 0) and the payload of
 * size - 8 bytes in a block of its own. */
struct deamon_packet_body_dyn_body_t_ {
  /* Counts the head as well: 100 means 92 payload bytes, and 8 means none. Below 8 the unsigned
     subtraction would wrap to nearly 4 GB, so a length must be checked before taking 8 off, as
     read_packet_dyn_body does by failing on a body shorter than its head. */
  uint32_t size;
  uint32_t second;
  /* On the wire the payload follows the head directly, so this struct cannot be sent as one block.
     After a successful read with a body the caller owns the block and frees it. A packet without a
     body leaves the pointer as it was, so set it to null beforehand to tell the cases apart. */
  unsigned char *payload;
};

#endif
