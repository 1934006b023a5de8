/* Bodies the client reads and writes besides the check and categorise
 * bodies of the daemon's packet header: every one starts with its u32
 * size and a reserved u32; offsets are pinned below. */
#ifndef KVT1_PT2_BODIES_H
#define KVT1_PT2_BODIES_H

#include <stddef.h>
#include <stdint.h>

#include "src/linux/kvt1d/deamon_packet.h"
#include "src/linux/kvt1d/deamon_packet_bodies.h"

namespace pt2 {

struct body_dbversion_t_ {
  uint32_t size;
  uint32_t reserved0;
  char text[128];
};
static_assert(sizeof(body_dbversion_t_) == DEAMON_BODY_DBVERSION_SIZE, "dbversion body");

constexpr int kInfoListMax = 1024;
struct body_info_list_t_ {
  uint32_t size;
  uint32_t reserved0;
  int32_t count;
  int32_t ids[kInfoListMax];
};
static_assert(sizeof(body_info_list_t_) == DEAMON_BODY_INFO_LIST_SIZE, "info_list body");

struct body_info_detail_t_ {
  uint32_t size;
  uint32_t reserved0;
  char name[256];
  char description[1024];
  char extra_info[1024];
};
static_assert(sizeof(body_info_detail_t_) == DEAMON_BODY_INFO_DETAIL_SIZE, "info_detail body");
static_assert(offsetof(body_info_detail_t_, extra_info) == 1288, "info_detail extra_info");

struct body_extra_t_ {
  uint32_t size;
  uint32_t reserved0;
  char text[1024];
};
static_assert(sizeof(body_extra_t_) == DEAMON_BODY_EXTRA_SIZE, "extra body");

struct body_update_t_ {
  uint32_t size;
  uint32_t reserved0;
  int32_t option;
  int32_t urldb_result;
  int32_t reserved1;
  int32_t usrdb_result;
  int32_t keyworddb_result;
  int32_t ipdb_result;
};
static_assert(sizeof(body_update_t_) == DEAMON_BODY_UPDATE_SIZE, "update body");

struct body_download_t_ {
  uint32_t size;
  uint32_t reserved0;
  int32_t option;
  int32_t urldb_result;
  int32_t ipdb_result;
};
static_assert(sizeof(body_download_t_) == DEAMON_BODY_DOWNLOAD_SIZE, "download body");

struct body_usrdb_t_ {
  uint32_t size;
  uint32_t reserved0;
  int32_t kind;
  int32_t category_id;
  int32_t group_id;
  char url[512];
};
static_assert(sizeof(body_usrdb_t_) == DEAMON_BODY_USRDB_SIZE, "usrdb body");

struct body_usrcategory_t_ {
  uint32_t size;
  uint32_t reserved0;
  char file_type[8];
  char category_id[8];
  char category_name[256];
  char description[1024];
  char extra_info[1024];
};
static_assert(sizeof(body_usrcategory_t_) == DEAMON_BODY_USRCATEGORY_SIZE, "usrcategory body");
static_assert(offsetof(body_usrcategory_t_, extra_info) == 1304, "usrcategory extra_info");

struct body_catverset_t_ {
  uint32_t size;
  uint32_t reserved0;
  char value[16];
};
static_assert(sizeof(body_catverset_t_) == DEAMON_BODY_CATVERSET_SIZE, "catverset body");

/* A variable-size reply as the client keeps it: the 8 head bytes and the
 * payload of size - 8 bytes in a block of its own. */
struct dyn_body_t_ {
  uint32_t size;
  uint32_t second;
  unsigned char *payload;
};

}  // namespace pt2

#endif
