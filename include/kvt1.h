/* Public C interface of the categorisation SDK. */
#ifndef KVT1_H
#define KVT1_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reload stages of a database-management reload (FC_RELOAD_METHOD 2). */
#define KVT1_OPT_DBMNG_RELOAD_STANDBY 0x10001
#define KVT1_OPT_DBMNG_RELOAD_SWAP 0x10002
#define KVT1_OPT_DBMNG_RELOAD_RELEASE 0x10004

/* Result codes: 0 is success; 1 to 4 are outcomes, the rest failures.
 * The general codes read like decimals but are hexadecimal. */
#define KVT1_RET_CATEGORYNOTFOUND 0x1
#define KVT1_RET_DL_CANCEL 0x2
#define KVT1_RET_DL_NONEEDED 0x3
#define KVT1_RET_DL_NONEEDED_LARGEDB 0x4
#define KVT1_ERR_NOTENOUGHMEMORY 0x10001
#define KVT1_ERR_LOCKFAIL 0x10002
#define KVT1_ERR_FILEOPENFAIL 0x10003
#define KVT1_ERR_BUFFEROVERFLOW 0x10004
#define KVT1_ERR_INVALIDVALUE 0x10005
#define KVT1_ERR_BADHANDLE 0x10006
#define KVT1_ERR_INTERNAL 0x10007
#define KVT1_ERR_SHMASSIGNFAIL 0x10008
#define KVT1_ERR_URLASSIGNFAIL 0x10009
#define KVT1_ERR_SHMRELEASEFAIL 0x10010
#define KVT1_ERR_CHECKFAIL 0x10011
#define KVT1_ERR_INVALIDURL 0x10012
#define KVT1_ERR_DBNOTREADY 0x10013
#define KVT1_ERR_DL_HOSTNOTFOUND 0x10014
#define KVT1_ERR_DL_CONNECTFAIL 0x10015
#define KVT1_ERR_DL_WRITEFAIL 0x10016
#define KVT1_ERR_DL_BADSTATUS 0x10017
#define KVT1_ERR_DL_BADRESPONSE 0x10018
#define KVT1_ERR_DL_SERVERERROR 0x10020
#define KVT1_ERR_DL_DOWNLOADFAIL 0x10021
#define KVT1_ERR_DL_BADFILE 0x10022
#define KVT1_ERR_DL_OPENFAIL 0x10023
#define KVT1_ERR_DL_READFAIL 0x10024
#define KVT1_ERR_DL_SENDFAIL 0x10025
#define KVT1_ERR_DL_XDELT3FAIL 0x10026
#define KVT1_ERR_DBFILEOPENFAIL 0x10027
#define KVT1_ERR_DBFILEINVALID 0x10028
#define KVT1_ERR_SHMCREATEFAIL 0x10029
#define KVT1_ERR_SHMDELETEFAIL 0x10030
#define KVT1_ERR_UPDATEFAIL 0x10031
#define KVT1_ERR_RELOADFAIL 0x10032
#define KVT1_ERR_INVALIDPARAMETER 0x10033
#define KVT1_ERR_FILECREATEFAIL 0x10034
#define KVT1_ERR_DL_XDELTAFAIL 0x10035
#define KVT1_ERR_DL_CHECKMD5FAIL 0x10036
#define KVT1_ERR_DL_REMOVEFAIL 0x10037
#define KVT1_ERR_SOCKETFAIL 0x20001
#define KVT1_ERR_CONNECTFAIL 0x20002
#define KVT1_ERR_SENDFAIL 0x20003
#define KVT1_ERR_RECVFAIL 0x20004
#define KVT1_ERR_USRDB_OPENFAIL 0x10038
#define KVT1_ERR_USRDB_WRITEFAIL 0x10039
#define KVT1_ERR_USRDB_MAXCOUNT 0x1003A
#define KVT1_ERR_USRDB_INVALIDURL 0x1003B
#define KVT1_ERR_USRDB_INVALIDCATEGORY 0x1003D
#define KVT1_ERR_USRDB_INVALIDGROUP 0x1003E
#define KVT1_ERR_NOTIMPL 0x30001
#define KVT1_ERR_CONNECTTIMEOUT 0x20005
#define KVT1_ERR_MAX_POOL 0x20006
#define KVT1_ERR_DL_SMALLDBFAIL 0x1003F
#define KVT1_ERR_DL_SMALLDBFAIL_NOT_NEED_TO_UPDATE 0x10040
#define KVT1_ERR_DATANOTFOUND 0x21001
#define KVT1_ERR_CATEGORISE_BLOCKED_CSL 0x50001
#define KVT1_ERR_CATEGORISE_BLOCKED_NPI 0x50002
#define KVT1_ERR_END 0x0

/* Handle of a check or database-management session (or of an embedded
 * instance). Opaque; a begin call hands it out, the matching end call
 * releases it. */
typedef void *HCTE;

/* Option word of the check and categorise calls. The low byte selects a
 * hybrid sub-mode (3 local only, 4 cloud only). */
#define KVT1_OPT_HYBRID_LOCAL_ONLY 0x3
#define KVT1_OPT_HYBRID_CLOUD_ONLY 0x4
#define KVT1_OPT_CHECK2_LOG_ANALYSIS 0x00000010
#define KVT1_OPT_CHECK2_DEFAULT_MATCHING 0x00000000
#define KVT1_OPT_CHECK2_LONGEST_MATCHING 0x00000000
#define KVT1_OPT_CHECK2_CASCADE_MATCHING 0x00000100
#define KVT1_OPT_CHECK2_LONGEST_CLEAR_HAS_LEFT 0x00000200
#define KVT1_OPT_CHECK2_LONGEST_CLEAR_HAS_RIGHT 0x00000400
#define KVT1_OPT_CHECK3_LONGEST_MATCHING 0x00000100
#define KVT1_OPT_CHECK3_CASCADE_MATCHING 0x00000200
#define KVT1_OPT_CHECK3_SIMPLE_MATCHING 0x00000400
#define KVT1_OPT_DOMAIN_ONLY 0x00000800
#define KVT1_OPT_CATEGORIZE_HYBRID 0x00001000
#define KVT1_OPT_CHECK2_MC_DEFAULT_MATCHING 0x01000000
#define KVT1_OPT_MULTI_CATEGORY 0x01000000
#define KVT1_OPT_CHECK_HYBRID 0x02000000
#define KVT1_OPT_IAB 0x10000000
#define KVT1_OPT_IAB_REV2 0x20000000
#define KVT1_OPT_EXTRA_DATA 0x40000000

/* Second option word of the categorise calls: which result kinds. */
#define KVT1_OPT_CATEGORIZE_URLDB 0x10000
#define KVT1_OPT_CATEGORIZE_IPDB 0x20000

/* Update options (kvt1_dbmng_update); 0xFFFF means all. */
#define KVT1_OPT_DBMNG_UPDATE_URLDB 0x1
#define KVT1_OPT_DBMNG_UPDATE_USRDB 0x2
#define KVT1_OPT_DBMNG_UPDATE_KEYWORDDB 0x4
#define KVT1_OPT_DBMNG_UPDATE_SMALLDB 0x8
#define KVT1_OPT_DBMNG_UPDATE_CLEAR_CACHEDB 0x10
#define KVT1_OPT_DBMNG_UPDATE_STAT_CACHEDB 0x20
#define KVT1_OPT_DBMNG_UPDATE_IPDB 0x1000
#define KVT1_OPT_DBMNG_UPDATE_CLEAR_CACHEDB_IPDB 0x10000
#define KVT1_OPT_DBMNG_UPDATE_ALL 0xFFFF

/* Download option: the IP database instead of the URL databases. */
#define KVT1_OPT_DBMNG_DOWNLOAD_IPDB 0x1000

/* Source and kind bits of the int flag of version-3 and categorise items. */
#define KVT1_CHECK3_FLAG_KEYWORDDB 0x00000001
#define KVT1_CHECK3_FLAG_CACHEDB 0x00000002
#define KVT1_CHECK3_FLAG_LOCALDB 0x00000004
#define KVT1_CHECK3_FLAG_CLOUDDB 0x00000008
#define KVT1_CHECK3_FLAG_SMALLDB 0x00000010
#define KVT1_CHECK3_FLAG_EMBEDDED_URL 0x00000200
#define KVT1_CHECK3_FLAG_USRDB 0x00000400
#define KVT1_CHECK3_FLAG_HASREPUTATION 0x00000800
#define KVT1_CHECK3_FLAG_HASAGERATING 0x00001000
#define KVT1_CHECK3_FLAG_URLDB 0x00010000
#define KVT1_CHECK3_FLAG_IPDB 0x00020000

/* Match-shape bits of hasmoreflag and of the version-2 flag byte. */
#define KVT1_CHECK2_FLAG_ENABLE 0x01
#define KVT1_CHECK2_FLAG_CHECKED 0x02
#define KVT1_CHECK2_FLAG_HASMORE 0x04
#define KVT1_CHECK2_FLAG_HASLEFT 0x08
#define KVT1_CHECK2_FLAG_HASRIGHT 0x10
#define KVT1_CHECK2_FLAG_GENERIC 0x20

/* Kinds of kvt1_get_info_list / kvt1_get_info_detail. */
/* (The daemon numbers them 0, 1, 5, 4, 6 on the wire; the libraries map.) */
#define KVT1_INFO_KIND_CATEGORY 0
#define KVT1_INFO_KIND_REPUTATION 1
#define KVT1_INFO_KIND_IAB_CATEGORY 2
#define KVT1_INFO_KIND_AGE_RATING 3
#define KVT1_INFO_KIND_CATEGORY_GROUP 4

/* Result records. The caller owns them; at most 10 items are filled.
 * Records that begin with size carry the caller's value unchanged. The
 * layout (field order, widths, natural alignment) is part of the
 * interface: callers and the Java binding are compiled against it. */
typedef struct category_result2_s {
  int count;
  int category[10];
  char matched_url[10][256];
  unsigned char flag[10];
  int matched_index[10];
  int matched_length[10];
  int category_secondary[10];
  int category_security[10];
} category_result2_s;

typedef struct category_result2_extra_s {
  int count;
  int category[10];
  char matched_url[10][256];
  unsigned char flag[10];
  int matched_index[10];
  int matched_length[10];
  int category_secondary[10];
  int category_security[10];
  int reputation[10];
  int age_rating[10];
} category_result2_extra_s;

typedef struct category_result3_with_matching_info_s {
  int size;
  int count;
  int category[16];
  int reputation[16];
  int level[16];
  int flag[16];
  int category_secondary[16];
  int category_security[16];
  unsigned char hasmoreflag[16];
  int matched_domain_length[16];
  char matched_domain[16][256];
  int matched_path_length[16];
  char matched_path[16][256];
} category_result3_with_matching_info_s;

typedef struct category_result3_with_age_rating_s {
  int size;
  int count;
  int category[16];
  int reputation[16];
  int level[16];
  int flag[16];
  int category_secondary[16];
  int category_security[16];
  unsigned char hasmoreflag[16];
  int matched_domain_length[16];
  char matched_domain[16][256];
  int matched_path_length[16];
  char matched_path[16][256];
  int age_rating[16];
} category_result3_with_age_rating_s;

typedef struct category_result3_rev2_s {
  int size;
  int count;
  int category[16];
  int reputation[16];
  int level[16];
  int flag[16];
  int category_secondary[16];
  int category_security[16];
  int age_rating[16];
} category_result3_rev2_s;

typedef struct iab_category_result3_s {
  int size;
  int count;
  int iab_t1_category[16];
  int iab_t2_category[16];
  int level[16];
  int flag[16];
  int iab_t3_category[16];
  int iab_t4_category[16];
  int zol_content_rating[16];
  int zol_non_standard[16];
  int zol_illegal_content[16];
  int zol_brand_safe[16];
} iab_category_result3_s;

typedef struct category_result3_with_iab_rev2_s {
  int size;
  int count;
  int category[16];
  int iab_t1_category[16];
  int iab_t2_category[16];
  int reputation[16];
  int level[16];
  int flag[16];
  int category_secondary[16];
  int category_security[16];
  int iab_t3_category[16];
  int iab_t4_category[16];
  int zol_content_rating[16];
  int zol_non_standard[16];
  int zol_illegal_content[16];
  int zol_brand_safe[16];
  int age_rating[16];
} category_result3_with_iab_rev2_s;

typedef struct categorize_result_s {
  int size;
  int count;
  int type[16];
  int category[16];
  int category_secondary[16];
  int category_security[16];
  int flag[16];
  int reputation[16];
  int age_rating[16];
  int country_code_length[16];
  char country_code[16][256];
  int location_string_length[16];
  char location_string[16][256];
  int category_group_count[16];
  int category_group[16][16];
  int volume_index[16];
} categorize_result_s;

typedef struct category_info_s {
  char name[255];
  char description[1024];
  char extra_info[1024];
} category_info_s;

/* A table of texts that the library allocates and its matching free call
 * releases. items holds list_count rows; each row's columns holds
 * column_count NUL-terminated texts. Record, row table, rows, column
 * arrays and texts are separate blocks of the C library's allocator. */
typedef struct list_item_s {
  char **columns;
} list_item_s;

typedef struct list_result_s {
  uint32_t size;        /* 24 */
  int32_t list_count;   /* rows */
  int32_t column_count; /* columns of every row */
  list_item_s **items;
} list_result_s;

/* The name of a result code ("KVT1_ERR_END" for 0, "Unknown Error" for a
 * code that has none). The text is constant. */
const char *kvt1_error_string(int code);

/* The result of a content check: count is 0 or 1; category[0] and
 * score[0] (percent) are written only when count is 1. */
typedef struct category_result_ex1_s {
  int count;
  int category[10];
  int score[10];
} category_result_ex1_s;

/* The content library: path is kvt1.conf or its directory; lang a
 * language code for a single-language handle, NULL to detect the language
 * of every text. The handle is written only on success. */
int kvt1_extra1_begin2(const char *path, int options, const char *lang, HCTE *handle);
int kvt1_extra1_begin(const char *path, int options, HCTE *handle);
/* 0, or KVT1_ERR_BADHANDLE for a handle that is not live. */
int kvt1_extra1_end(HCTE handle, int options);
int kvt1_extra1_get_capability(HCTE handle, char *flag);
/* 0 and a malloc'd text of the page's words (the caller frees it), or -1
 * and NULL. The handle is ignored. */
int kvt1_extra1_strip_html(HCTE handle, const char *text, int ignored, char **out);
int kvt1_extra1_check_contents(HCTE handle, const char *text, int options, category_result_ex1_s *result);

int kvt1_check_begin(const char *conf_path, int flags, HCTE *handle);
int kvt1_check_end(HCTE handle, int flags);
int kvt1_check_reload(HCTE handle, int flags);
int kvt1_check_dbversion(HCTE handle, char *version, int *size);
int kvt1_check_url2(HCTE handle, const char *url, int option, category_result2_s *result);
int kvt1_check_url2_extra(HCTE handle, const char *url, int option, category_result2_extra_s *result);
int kvt1_check_url3_with_matching_info(HCTE handle, const char *url, int option,
                                       category_result3_with_matching_info_s *result);
int kvt1_check_url3_with_age_rating(HCTE handle, const char *url, int option,
                                    category_result3_with_age_rating_s *result);
int kvt1_check_iab3(HCTE handle, const char *url, int option, iab_category_result3_s *result);
int kvt1_check_url3_with_iab_rev2(HCTE handle, const char *url, int option, category_result3_with_iab_rev2_s *result);
int kvt1_categorize(HCTE handle, const char *url, int option1, int option2, categorize_result_s *result);
int kvt1_categorize_ip(HCTE handle, const char *url, const char *category_group_version, int option1, int option2,
                       categorize_result_s *result);
int kvt1_get_info_list(HCTE handle, int kind, int *ids, int *count);
int kvt1_get_info_detail(HCTE handle, int kind, int id, category_info_s *info);
int kvt1_check_list_cat_versionset(HCTE handle, int flags, list_result_s **list);
int kvt1_check_free_list_cat_versionset(HCTE handle, list_result_s *list);

int kvt1_dbmng_begin(const char *conf_path, int flags, HCTE *handle);
int kvt1_dbmng_end(HCTE handle, int flags);
int kvt1_dbmng_download(HCTE handle, int option);
int kvt1_dbmng_update(HCTE handle, int option);
int kvt1_dbmng_extra_download(HCTE handle, int flags);
int kvt1_dbmng_keyword_download(HCTE handle, int flags);
int kvt1_dbmng_open_usrdb(HCTE handle, int flags);
int kvt1_dbmng_close_usrdb(HCTE handle, int flags);
int kvt1_dbmng_add_usrdb(HCTE handle, int value1, int value2, char *url, int kind);
int kvt1_dbmng_open_usrcategory(HCTE handle, int flags);
int kvt1_dbmng_close_usrcategory(HCTE handle, int flags);
int kvt1_dbmng_add_usrcategory(HCTE handle, int flags, const char *file_type, const char *category_id,
                               const char *category_name, const char *description, const char *extra_info);
int kvt1_dbmng_clear_cachedb(HCTE handle, int option, const char *domain);
int kvt1_dbmng_stat_cachedb(HCTE handle, int option);
int kvt1_dbmng_del_old_mmap(HCTE handle, int flags, list_result_s **list);
int kvt1_dbmng_free_del_old_mmap(HCTE handle, list_result_s *list);

int kvt1_init(const char *arg1, const char *arg2);
int kvt1_fini(void);
int kvt1_trace_log_rotate(void);
int kvt1_trace_log_set_level(int level);
int kvt1_reserve_cat_versionset(const char *versionset);
int kvt1_categorize_clear_cachedb(HCTE handle, int option, const char *domain);

#ifdef __cplusplus
}

/* The content handles behind the kvt1_extra1_* calls, for C++ callers
 * that drive a handle themselves. */
class kvt1_extra_handle_t {
 public:
  virtual int init(const char *path, int options, const char *lang) = 0;
  virtual int begin() = 0;
  virtual int end(int options) = 0;
  virtual int check_contents(const char *text, int options, category_result_ex1_s *result) = 0;
  virtual ~kvt1_extra_handle_t() {}
  /* A new single-language handle. */
  static kvt1_extra_handle_t *create();
};

class kvt1_extra_handle_m_t : public kvt1_extra_handle_t {
 public:
  /* A new multi-language handle. */
  static kvt1_extra_handle_t *create();
};

/* Declared with C++ linkage: their exported symbols carry their
 * parameter types. */
int kvt1_check_url3_clear_cachedb(HCTE handle, int option, const char *domain);
int kvt1_check_url3_stat_cachedb(HCTE handle, int option);
#endif

#endif /* KVT1_H */
