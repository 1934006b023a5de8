/* Public C interface of the categorisation SDK.
 *
 * Libraries. Two libraries implement the kvt1_* calls below with the same
 * names, arguments, records and result codes:
 *   - libkvt1_daemon_client answers each call by asking the daemon kvt1d
 *     over its local socket (SOCKET_NAME of kvt1.conf);
 *   - libkvt1_embedded_client answers it in the calling process, with the
 *     databases memory-mapped there.
 * A program links one of them. Where they differ, a call's description
 * says so ("client:" and "embedded:"). The kvt1_extra1_* calls are the
 * content library's (libkvt1_extra1), which classifies page text.
 *
 * Sessions. A begin call opens a session and hands out its HCTE handle;
 * the matching end call closes it. There are two kinds:
 *   - a check session (kvt1_check_begin) for the checks, categorisation
 *     and the information calls;
 *   - a database-management session (kvt1_dbmng_begin) for downloads,
 *     updates, the user database, the result caches and old images.
 * Each call below names the kind it needs.
 *   client: every session is its own connection to the daemon. The daemon
 *     serves a request of a kind while any session of that kind is open,
 *     and holds at most one database-management session at a time. A
 *     handle serves one call at a time: a program that shares one between
 *     threads serialises its calls; different handles are independent.
 *   embedded: a process has at most one handle of each kind. A second
 *     begin of a kind hands out the same handle again (each begin is
 *     matched by one end; the last end releases it). Check calls take the
 *     check handle, or the database-management handle while no check
 *     handle exists; any other value, NULL included, gives
 *     KVT1_ERR_BADHANDLE. Checks may run on many threads at once on the
 *     one check handle; begins and ends must not run alongside other calls.
 *
 * Results. Every call returns 0 on success or a result code of the table
 * below (kvt1_error_string names them). Besides the codes each call lists:
 *   client: a call that talks to the daemon also returns
 *     KVT1_ERR_SENDFAIL (the request could not be sent: the daemon has gone
 *     or closed the session), KVT1_ERR_RECVFAIL (no complete reply) or
 *     KVT1_ERR_INTERNAL (a reply of another kind), and any code the daemon
 *     answers with, unchanged;
 *   embedded: the engines' failure codes.
 * A call that a library does not offer returns KVT1_ERR_NOTIMPL at once,
 * without looking at its arguments.
 *
 * Memory. Result records and buffers belong to the caller, who passes
 * them in; a call writes them only as its description says. Lists
 * (list_result_s) and texts a call hands out are the caller's until the
 * matching free call (or free(), where that is said). */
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

/* The name of a result code, for example "KVT1_ERR_BADHANDLE":
 * "KVT1_ERR_END" for 0, "Unknown Error" for a code that has none. The
 * text is constant and must not be freed. Needs no session. */
const char *kvt1_error_string(int code);

/* The result of a content check: count is 0 or 1; category[0] and
 * score[0] (percent) are written only when count is 1. */
typedef struct category_result_ex1_s {
  int count;
  int category[10];
  int score[10];
} category_result_ex1_s;

/* ---- Content library (libkvt1_extra1) ----
 * A content handle classifies page text against the content databases
 * that the extra-data download installs under DB_PATH/classifier/. A
 * handle belongs to one thread at a time. The environment variables
 * UC_TRACE_LOG_FILE and UC_TRACE_LOG_LEVEL, read by begin, strip and
 * check, switch the library's trace file on and set its level. */

/* Opens a content handle.
 *   path     kvt1.conf, or the directory that holds it (DB_PATH, the
 *            language settings and EXTRA_DL_LANG are read from it).
 *   options  0 (carried to the handle; nothing depends on it).
 *   lang     a language code for a single-language handle, or NULL for a
 *            multi-language handle (one per language of EXTRA_DL_LANG, the
 *            language of each text detected).
 *   handle   receives the handle, only on success.
 * Returns 0; KVT1_ERR_INVALIDVALUE for a NULL path or handle;
 * KVT1_ERR_FILEOPENFAIL when kvt1.conf or the language's uc.conf is
 * missing, or no language of EXTRA_DL_LANG could be set up;
 * KVT1_ERR_NOTENOUGHMEMORY; KVT1_ERR_INTERNAL for a configuration or
 * database that cannot be read. Release the handle with kvt1_extra1_end. */
int kvt1_extra1_begin2(const char *path, int options, const char *lang, HCTE *handle);
/* kvt1_extra1_begin2 with lang NULL: a multi-language handle. */
int kvt1_extra1_begin(const char *path, int options, HCTE *handle);
/* Closes the handle's databases and releases it; the handle is invalid
 * afterwards. Returns 0; KVT1_ERR_BADHANDLE for a handle that is not live
 * (NULL, ended, or never handed out); KVT1_ERR_INTERNAL or
 * KVT1_ERR_NOTENOUGHMEMORY when closing failed (the handle is released
 * all the same). options: 0. */
int kvt1_extra1_end(HCTE handle, int options);
/* Sets *flag (when not NULL) to 1, meaning language detection and HTML
 * stripping are offered, and returns 1. The handle is ignored. */
int kvt1_extra1_get_capability(HCTE handle, char *flag);
/* The words of an HTML page or text, separated by single spaces.
 * Returns 0 with *out a NUL-terminated text from malloc() that the caller
 * frees with free(); -1 with *out NULL for a NULL text or out, a page that
 * cannot be stripped, or no memory. The handle and the int are ignored. */
int kvt1_extra1_strip_html(HCTE handle, const char *text, int ignored, char **out);
/* Classifies a page (HTML or text, in any encoding the handle's language
 * knows) into result: count 0 (no numbered category) or 1 with
 * category[0] and score[0]; other entries are left as they were.
 *   options  0.
 * Returns 0; KVT1_ERR_BADHANDLE for a handle that is not live;
 * KVT1_ERR_INVALIDVALUE for a NULL result; KVT1_ERR_INTERNAL for a NULL
 * text, a failed language detection or another failure;
 * KVT1_ERR_FILEOPENFAIL when a multi-language handle has no language to
 * use; KVT1_ERR_NOTENOUGHMEMORY. */
int kvt1_extra1_check_contents(HCTE handle, const char *text, int options, category_result_ex1_s *result);

/* ---- Sessions ---- */

/* Opens a check session.
 *   conf_path  kvt1.conf, or the directory that holds it.
 *   flags      client: sent to the daemon, which does not use them;
 *              embedded: kept in the handle.
 *   handle     receives the handle, only on success.
 * client: reads SOCKET_NAME and LIBRARY_LOG_LEVEL (the console log level
 *   of the whole process: the last check session opened sets it) and
 *   connects to the daemon. Returns 0; KVT1_ERR_INVALIDPARAMETER for a
 *   NULL conf_path or handle; KVT1_ERR_FILEOPENFAIL when kvt1.conf cannot
 *   be read; KVT1_ERR_BUFFEROVERFLOW for a path of 512 characters or
 *   more, an over-long key or value in kvt1.conf, or a socket path longer
 *   than 107 characters; KVT1_ERR_NOTENOUGHMEMORY; KVT1_ERR_SOCKETFAIL;
 *   KVT1_ERR_CONNECTFAIL when no daemon listens there.
 * embedded: reads kvt1.conf, properties.conf and DB_PATH/meta.json,
 *   attaches the databases meta.json names and starts telemetry when it
 *   is enabled. A database without an image is not a failure: its checks
 *   answer KVT1_ERR_DBNOTREADY until a reload attaches one. A second call
 *   hands out the same handle. Returns 0; KVT1_ERR_INVALIDPARAMETER for a
 *   NULL handle; KVT1_ERR_FILEOPENFAIL when kvt1.conf or meta.json cannot
 *   be read; KVT1_ERR_BUFFEROVERFLOW or KVT1_ERR_INVALIDVALUE for a bad
 *   configuration; KVT1_ERR_NOTENOUGHMEMORY; -1 when URLDB_ENABLE and
 *   IPDB_ENABLE are both off; a database's attach failure.
 * End the session with kvt1_check_end. */
int kvt1_check_begin(const char *conf_path, int flags, HCTE *handle);
/* Closes a check session and releases its handle (invalid afterwards).
 * client: tells the daemon (flags are sent along) and closes the
 *   connection; returns 0, also when the daemon cannot be reached, or
 *   KVT1_ERR_BADHANDLE for NULL.
 * embedded: the last end of the handle uploads and ends telemetry,
 *   detaches the databases and stops the engines. Returns 0;
 *   KVT1_ERR_BADHANDLE for any value but the check handle; -1 when a
 *   database could not be detached (the handle is released all the same). */
int kvt1_check_end(HCTE handle, int flags);
/* Switches to the database images that DB_PATH/meta.json names. Check
 * session.
 * client: does nothing (the daemon reloads by itself after an update):
 *   returns 0, or KVT1_ERR_BADHANDLE for NULL.
 * embedded: reloads as FC_RELOAD_METHOD says (2: the new images are
 *   mapped while checks go on, and checks wait only for the swap; other
 *   methods: checks wait for the whole reload); flags is the reload
 *   option handed to the engines. Returns 0; KVT1_ERR_BADHANDLE;
 *   KVT1_ERR_INTERNAL when the handle has no URL-database configuration;
 *   KVT1_ERR_FILEOPENFAIL when meta.json cannot be read;
 *   KVT1_ERR_SHMASSIGNFAIL when an image cannot be mapped, or another
 *   reload failure of a database, which is then detached (its checks
 *   answer KVT1_ERR_DBNOTREADY until the next successful reload). */
int kvt1_check_reload(HCTE handle, int flags);
/* The databases' versions as one text,
 * "FC:<main>,SC:<user>,KW:<keyword>,SMALL:<small>,IP:<ip>" (empty where a
 * database is not in use). Check session.
 *   version  a buffer for the text, or NULL to ask for the size needed.
 *   size     in: the buffer's size; out: the text's length + 1.
 * Returns 0; KVT1_ERR_BADHANDLE; KVT1_ERR_INVALIDPARAMETER for a NULL
 * size; KVT1_ERR_BUFFEROVERFLOW when the buffer is too small (buffer and
 * *size untouched); KVT1_ERR_DBNOTREADY when a database in use has no
 * image. */
int kvt1_check_dbversion(HCTE handle, char *version, int *size);

/* ---- Checks ----
 * The checks look a URL up in the user database, then the small and the
 * main URL database (the URL, and with option bit 0x1 the URLs embedded
 * in it), and fill the caller's record with at most 10 items. Check
 * session; with the hybrid bits of the option (KVT1_OPT_CHECK_HYBRID with
 * KVT1_OPT_MULTI_CATEGORY) the cloud look-up service is asked as well.
 *   url     the URL; the client sends at most 511 characters of it.
 *   option  KVT1_OPT_* bits: matching kind, multi-category, hybrid, IAB,
 *           extra data.
 *   result  the caller's record.
 * All return 0, also when nothing matched (count 0); KVT1_ERR_BADHANDLE;
 * KVT1_ERR_INVALIDPARAMETER for a NULL url or result (or an option the
 * call refuses, as it says); KVT1_ERR_INVALIDURL for a URL that cannot be
 * parsed; KVT1_ERR_DBNOTREADY when the URL databases have no image;
 * KVT1_ERR_NOTIMPL for the hybrid bits while hybrid mode (HYBRID_ENABLE)
 * is off, or for KVT1_OPT_IAB while the IAB data (the keyword database)
 * is not in use; with the hybrid bits, the cloud look-up's failure codes.
 * client: clears count and the items' fields named below before the
 *   request; after a failure the record holds that cleared state.
 * embedded: writes only the items it fills; count only on success. */

/* Version-2 check: category, matched_url, flag (KVT1_CHECK2_FLAG_*),
 * matched_index and matched_length of each item; category_secondary and
 * category_security only with KVT1_OPT_MULTI_CATEGORY. */
int kvt1_check_url2(HCTE handle, const char *url, int option, category_result2_s *result);
/* kvt1_check_url2 with each item's reputation and age_rating too. */
int kvt1_check_url2_extra(HCTE handle, const char *url, int option, category_result2_extra_s *result);
/* Version-3 check: category, reputation, level and flag
 * (KVT1_CHECK3_FLAG_*) of each item; category_secondary and
 * category_security with KVT1_OPT_MULTI_CATEGORY; hasmoreflag and the
 * matched domain and path only in hybrid mode (KVT1_OPT_CHECK_HYBRID with
 * KVT1_OPT_MULTI_CATEGORY). client: KVT1_ERR_INVALIDPARAMETER with
 * KVT1_OPT_IAB. */
int kvt1_check_url3_with_matching_info(HCTE handle, const char *url, int option,
                                       category_result3_with_matching_info_s *result);
/* kvt1_check_url3_with_matching_info with each item's age_rating, filled
 * only with KVT1_OPT_EXTRA_DATA and KVT1_OPT_MULTI_CATEGORY both set. */
int kvt1_check_url3_with_age_rating(HCTE handle, const char *url, int option,
                                    category_result3_with_age_rating_s *result);
/* IAB check: the IAB tier-1 to tier-4 categories and zol values of each
 * item; items with neither a tier-1 category nor a zol value are left
 * out, and level numbers the items kept (0, 1, 2 ...). The option must
 * have KVT1_OPT_IAB (else KVT1_ERR_INVALIDPARAMETER). The user database
 * is not asked. */
int kvt1_check_iab3(HCTE handle, const char *url, int option, iab_category_result3_s *result);
/* Version-3 check with the IAB data: categories, IAB tiers, zol values,
 * reputation and age rating of each item. The option must have
 * KVT1_OPT_IAB and KVT1_OPT_IAB_REV2 (else KVT1_ERR_INVALIDPARAMETER).
 * client only: the embedded library does not export it. */
int kvt1_check_url3_with_iab_rev2(HCTE handle, const char *url, int option, category_result3_with_iab_rev2_s *result);
/* Categorises a URL, a host name or an IPv4 or IPv6 address: items of the
 * URL databases (type KVT1_OPT_CATEGORIZE_URLDB) and of the IP database
 * (type KVT1_OPT_CATEGORIZE_IPDB, with country, location and category
 * groups). Check session.
 *   url      the address (a missing scheme is completed); the client sends
 *            at most 511 characters.
 *   option1  KVT1_OPT_* bits as for the checks; KVT1_OPT_CATEGORIZE_HYBRID
 *            asks the cloud look-up service as well.
 *   option2  which kinds: KVT1_OPT_CATEGORIZE_URLDB and/or
 *            KVT1_OPT_CATEGORIZE_IPDB.
 *   result   the caller's record; at most 10 items.
 * Returns 0 (count 0 when nothing was found); KVT1_ERR_BADHANDLE;
 * KVT1_ERR_INVALIDPARAMETER for a NULL url or result; KVT1_ERR_INVALIDURL;
 * KVT1_ERR_DBNOTREADY; KVT1_ERR_CATEGORISE_BLOCKED_CSL and
 * KVT1_ERR_CATEGORISE_BLOCKED_NPI for an address that may not be
 * categorised; KVT1_ERR_NOTIMPL for a hybrid request while hybrid mode is
 * off; the cloud look-up's failure codes.
 * client: the record is written only on success. embedded: count is set
 *   to 0 first. */
int kvt1_categorize(HCTE handle, const char *url, int option1, int option2, categorize_result_s *result);
/* kvt1_categorize with the category-group table chosen: its version as
 * decimal text (at most 127 characters), or NULL or empty for the one of
 * the category version set in force. */
int kvt1_categorize_ip(HCTE handle, const char *url, const char *category_group_version, int option1, int option2,
                       categorize_result_s *result);

/* ---- Information ---- */

/* The ids of one kind of information (KVT1_INFO_KIND_*). Check session.
 *   ids    an array for the ids, or NULL to ask for their number.
 *   count  in: the array's capacity; out: the number of ids.
 * Returns 0 (a kind outside KVT1_INFO_KIND_* gives no ids);
 * KVT1_ERR_BADHANDLE; KVT1_ERR_INVALIDPARAMETER for a NULL count;
 * KVT1_ERR_BUFFEROVERFLOW when the array is too small (*count untouched);
 * KVT1_ERR_INTERNAL when the list could not be had (embedded: the
 * database has no such table); KVT1_ERR_NOTIMPL for
 * KVT1_INFO_KIND_IAB_CATEGORY while the keyword database is not in use
 * (client: a count of 0 with ids NULL, KVT1_ERR_INTERNAL with an array).
 * client: each kind's list is fetched once per session and kept: a
 *   database update is seen by the next session. */
int kvt1_get_info_list(HCTE handle, int kind, int *ids, int *count);
/* The name, description and extra information of one id of a kind
 * (KVT1_INFO_KIND_*). For KVT1_INFO_KIND_IAB_CATEGORY the low 16 bits of
 * id are the category and the high 16 bits its tier (0 to 4; ids of
 * 0x50000 and above take tier 0). Check session.
 * Returns 0; KVT1_RET_CATEGORYNOTFOUND (1) for an id the table does not
 * hold, with empty texts; 0 and empty texts for a kind outside
 * KVT1_INFO_KIND_*; KVT1_ERR_BADHANDLE; KVT1_ERR_INVALIDPARAMETER for a
 * NULL info; KVT1_ERR_NOTIMPL for IAB ids while the keyword database is
 * not in use; embedded: KVT1_ERR_INTERNAL when the database has no
 * category table, KVT1_ERR_DATANOTFOUND for an IAB tier without a table. */
int kvt1_get_info_detail(HCTE handle, int kind, int id, category_info_s *info);
/* The category version sets of the URL (or, without it, the IP) database:
 * one row of twelve columns per set, the set's number and the versions of
 * its CATI, CATM, CATP, IABI, IABM, REPI, REPM, AGEI, AGEM, CTGI and CTGM
 * tables. Check session.
 *   flags  1: a header row ("Version", "CATI", ...) first; 0: none.
 *   list   *list must be NULL; receives the list, the caller's until
 *          kvt1_check_free_list_cat_versionset.
 * Returns 0; KVT1_ERR_BADHANDLE; KVT1_ERR_INVALIDPARAMETER for a NULL
 * list or *list not NULL; KVT1_ERR_DATANOTFOUND when the image has no
 * version sets; KVT1_ERR_NOTENOUGHMEMORY. */
int kvt1_check_list_cat_versionset(HCTE handle, int flags, list_result_s **list);
/* Releases a list of kvt1_check_list_cat_versionset. Returns 0;
 * KVT1_ERR_BADHANDLE; KVT1_ERR_INVALIDPARAMETER for a NULL list. */
int kvt1_check_free_list_cat_versionset(HCTE handle, list_result_s *list);

/* ---- Database management ---- */

/* Opens a database-management session; arguments as kvt1_check_begin.
 * client: reads SOCKET_NAME and HYBRID_ENABLE (which decides the update
 *   default of kvt1_dbmng_update) and connects; the results of
 *   kvt1_check_begin, and KVT1_ERR_LOCKFAIL while another
 *   database-management session is open.
 * embedded: reads the configuration only; no database is attached. A
 *   second call hands out the same handle. Returns 0;
 *   KVT1_ERR_INVALIDPARAMETER; KVT1_ERR_FILEOPENFAIL;
 *   KVT1_ERR_BUFFEROVERFLOW or KVT1_ERR_INVALIDVALUE for a bad
 *   configuration; KVT1_ERR_NOTENOUGHMEMORY; -1 when both databases are
 *   off.
 * End the session with kvt1_dbmng_end. */
int kvt1_dbmng_begin(const char *conf_path, int flags, HCTE *handle);
/* Closes a database-management session and releases its handle.
 * client: user-database entries added but not yet closed are dropped;
 *   returns 0, also when the daemon cannot be reached, or
 *   KVT1_ERR_BADHANDLE for NULL.
 * embedded: returns 0, or KVT1_ERR_BADHANDLE for any value but the
 *   database-management handle. */
int kvt1_dbmng_end(HCTE handle, int flags);
/* Downloads a database from the download server (the whole file, or the
 * delta patches to it) and puts it in place as the current file;
 * kvt1_dbmng_update builds the images from it. Database-management
 * session.
 *   option  0: the URL databases (main, small and user);
 *           KVT1_OPT_DBMNG_DOWNLOAD_IPDB: the IP database.
 * Returns 0; KVT1_RET_DL_NONEEDED or KVT1_RET_DL_NONEEDED_LARGEDB when
 * the current file is up to date; KVT1_RET_DL_CANCEL (client: the
 * download was cancelled); KVT1_ERR_BADHANDLE; KVT1_ERR_LOCKFAIL while
 * another download runs; KVT1_ERR_DL_* download failures (the current
 * file stays as it was); embedded: 0 without doing anything for any other
 * option. */
int kvt1_dbmng_download(HCTE handle, int option);
/* Builds new images from the current database files (KVT1_OPT_DBMNG_
 * UPDATE_* bits; 0: the URL databases; KVT1_OPT_DBMNG_UPDATE_ALL: all)
 * and clears or reports the result caches as the cache bits ask; the cache
 * bits count only in hybrid mode (HYBRID_ENABLE 1), where option 0 also
 * clears the URL result cache. Database-management session.
 * client: the daemon then switches to the new images. embedded: the check
 *   handle switches to them with kvt1_check_reload.
 * Returns 0; KVT1_ERR_BADHANDLE; KVT1_ERR_INVALIDPARAMETER for an option
 * that names a database not in use; KVT1_ERR_FILEOPENFAIL when meta.json
 * cannot be read or written; the builders' failures (for example
 * KVT1_ERR_DBFILEOPENFAIL, KVT1_ERR_DBFILEINVALID,
 * KVT1_ERR_SHMCREATEFAIL); client: the failure of the daemon's switch to
 * the new images (KVT1_ERR_SHMASSIGNFAIL when an image cannot be mapped,
 * KVT1_ERR_INTERNAL). */
int kvt1_dbmng_update(HCTE handle, int option);
/* Downloads and installs the per-language extra data (the content
 * databases and their uc.conf files). Database-management session; flags
 * are sent to the daemon. Returns 0; KVT1_ERR_BADHANDLE; KVT1_ERR_DL_*
 * download failures. client only: embedded: KVT1_ERR_NOTIMPL. */
int kvt1_dbmng_extra_download(HCTE handle, int flags);
/* Downloads and installs the keyword database; as
 * kvt1_dbmng_extra_download. client only: embedded: KVT1_ERR_NOTIMPL. */
int kvt1_dbmng_keyword_download(HCTE handle, int flags);
/* The user database is written in one pass: open (drops the entries
 * collected so far), add entries, close (writes the user database file;
 * kvt1_dbmng_update with KVT1_OPT_DBMNG_UPDATE_USRDB takes it into use).
 * Database-management session; flags and option are sent to the daemon.
 * All return 0; KVT1_ERR_BADHANDLE; the daemon's codes
 * (KVT1_ERR_USRDB_OPENFAIL, KVT1_ERR_USRDB_WRITEFAIL ...).
 * client only: embedded: KVT1_ERR_NOTIMPL. */
int kvt1_dbmng_open_usrdb(HCTE handle, int flags);
int kvt1_dbmng_close_usrdb(HCTE handle, int flags);
/* Adds one user-database entry.
 *   value1  the category id; value2  the group id.
 *   url     the URL (at most 511 characters are sent).
 *   kind    0: a URL entry; 1: a hashed entry.
 * Also KVT1_ERR_INVALIDPARAMETER for a NULL url or another kind,
 * KVT1_ERR_INVALIDURL, KVT1_ERR_USRDB_INVALIDURL,
 * KVT1_ERR_USRDB_INVALIDCATEGORY, KVT1_ERR_USRDB_INVALIDGROUP and
 * KVT1_ERR_USRDB_MAXCOUNT (the entry limit). */
int kvt1_dbmng_add_usrdb(HCTE handle, int value1, int value2, char *url, int kind);
/* User categories, in a pass of their own like the user database: open,
 * add, close. */
int kvt1_dbmng_open_usrcategory(HCTE handle, int flags);
int kvt1_dbmng_close_usrcategory(HCTE handle, int flags);
/* Adds one user category: file type, category id (at most 7 characters
 * each), name (255), description and extra information (1,023 each).
 * Also KVT1_ERR_INVALIDPARAMETER for a NULL text or one that is too long. */
int kvt1_dbmng_add_usrcategory(HCTE handle, int flags, const char *file_type, const char *category_id,
                               const char *category_name, const char *description, const char *extra_info);
/* Clears a result cache: KVT1_OPT_DBMNG_UPDATE_CLEAR_CACHEDB the URL
 * result cache (only the entries of domain, or all when domain is NULL or
 * empty), KVT1_OPT_DBMNG_UPDATE_CLEAR_CACHEDB_IPDB the IP result cache.
 * Database-management session. Returns 0; KVT1_ERR_BADHANDLE;
 * KVT1_ERR_NOTIMPL while hybrid mode (and so the caches) is off.
 * client only: embedded: KVT1_ERR_NOTIMPL (kvt1_categorize_clear_cachedb
 * clears them there). */
int kvt1_dbmng_clear_cachedb(HCTE handle, int option, const char *domain);
/* Writes the URL result cache's statistics to the daemon's trace log
 * (option KVT1_OPT_DBMNG_UPDATE_STAT_CACHEDB); results as
 * kvt1_dbmng_clear_cachedb. client only: embedded: KVT1_ERR_NOTIMPL. */
int kvt1_dbmng_stat_cachedb(HCTE handle, int option);
/* Deletes the old image files of DB_PATH, keeping the newest
 * REMAINING_MMAP_FILE_COUNT of each database and the ones meta.json names.
 * Database-management session.
 *   flags  1: only list what would be deleted.
 *   list   *list must be NULL; receives one row per file (its full path),
 *          the caller's until kvt1_dbmng_free_del_old_mmap.
 * Returns 0; KVT1_ERR_BADHANDLE; KVT1_ERR_INVALIDPARAMETER for a NULL
 * list or *list not NULL; KVT1_ERR_DATANOTFOUND when there is nothing to
 * delete; KVT1_ERR_NOTENOUGHMEMORY. client only: embedded:
 * KVT1_ERR_NOTIMPL. */
int kvt1_dbmng_del_old_mmap(HCTE handle, int flags, list_result_s **list);
/* Releases a list of kvt1_dbmng_del_old_mmap. Returns 0;
 * KVT1_ERR_BADHANDLE; KVT1_ERR_INVALIDPARAMETER for a NULL list.
 * client only: embedded: KVT1_ERR_NOTIMPL. */
int kvt1_dbmng_free_del_old_mmap(HCTE handle, list_result_s *list);

/* ---- Process-wide calls of the embedded library ----
 * The client library offers none of these: each returns
 * KVT1_ERR_NOTIMPL there (the daemon owns its trace log, caches and
 * category version set). None needs a session. */

/* Starts the trace log of the process.
 *   arg1  kvt1.conf, or its directory (TRACE_LOG_PATH, TRACE_LOG_LEVEL and
 *         TRACE_LOG_MAX are read from it).
 *   arg2  a text put in front of the trace file's name (at most 127
 *         characters are used), or NULL.
 * Returns 0, also when the log is already started; KVT1_ERR_NOTENOUGHMEMORY;
 * KVT1_ERR_FILEOPENFAIL, KVT1_ERR_BUFFEROVERFLOW or KVT1_ERR_INVALIDVALUE
 * for a kvt1.conf that cannot be read. Stop it with kvt1_fini. */
int kvt1_init(const char *arg1, const char *arg2);
/* Stops the trace log that kvt1_init started; 0. */
int kvt1_fini(void);
/* Starts a new trace file (the current one is kept under its rotated
 * name); 0. */
int kvt1_trace_log_rotate(void);
/* Sets the trace level (0 fatal ... 4 trace); 0. */
int kvt1_trace_log_set_level(int level);
/* Chooses the category version set ("LATEST" or ten digits, YYYYMMDDNN)
 * that the next attach or reload uses. Returns 0, or
 * KVT1_ERR_INVALIDPARAMETER for NULL or any other text. */
int kvt1_reserve_cat_versionset(const char *versionset);
/* Clears the result caches in hybrid mode: option bit
 * KVT1_OPT_DBMNG_UPDATE_CLEAR_CACHEDB the URL result cache (the entries of
 * domain, or all for NULL or empty), KVT1_OPT_DBMNG_UPDATE_CLEAR_CACHEDB_IPDB
 * the IP result cache. Check handle. Returns 0; KVT1_ERR_BADHANDLE;
 * KVT1_ERR_NOTIMPL when hybrid mode is off; the first failure of a
 * cache. */
int kvt1_categorize_clear_cachedb(HCTE handle, int option, const char *domain);

#ifdef __cplusplus
}

/* The content handles behind the kvt1_extra1_* calls, for C++ callers
 * that drive a handle themselves: create, init (kvt1_extra1_begin2's
 * arguments), begin, any number of check_contents (the page's words, as
 * kvt1_extra1_strip_html gives them), end, delete. The results are those
 * of the kvt1_extra1_* calls. */
class kvt1_extra_handle_t {
 public:
  virtual int init(const char *path, int options, const char *lang) = 0;
  virtual int begin() = 0;
  virtual int end(int options) = 0;
  virtual int check_contents(const char *text, int options, category_result_ex1_s *result) = 0;
  virtual ~kvt1_extra_handle_t() {}
  /* A new single-language handle; the caller deletes it. */
  static kvt1_extra_handle_t *create();
};

class kvt1_extra_handle_m_t : public kvt1_extra_handle_t {
 public:
  /* A new multi-language handle; the caller deletes it. */
  static kvt1_extra_handle_t *create();
};

/* Declared with C++ linkage: their exported symbols carry their
 * parameter types. */
/* client only (embedded: not exported): KVT1_ERR_NOTIMPL. */
int kvt1_check_url3_clear_cachedb(HCTE handle, int option, const char *domain);
/* Writes the URL result cache's statistics to the trace log in hybrid
 * mode. Check handle.
 * client: KVT1_ERR_NOTIMPL.
 * embedded: returns 0; KVT1_ERR_BADHANDLE; KVT1_ERR_NOTIMPL when hybrid
 *   mode is off. */
int kvt1_check_url3_stat_cachedb(HCTE handle, int option);
#endif

#endif /* KVT1_H */
