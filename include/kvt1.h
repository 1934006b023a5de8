/* Public C interface of the categorisation SDK. */
#ifndef KVT1_H
#define KVT1_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reload stages of a database-management reload (FC_RELOAD_METHOD 2). */
#define KVT1_OPT_DBMNG_RELOAD_STANDBY                0x10001
#define KVT1_OPT_DBMNG_RELOAD_SWAP                   0x10002
#define KVT1_OPT_DBMNG_RELOAD_RELEASE                0x10004

/* Result codes: 0 is success; 1 to 4 are outcomes, the rest failures.
 * The general codes read like decimals but are hexadecimal. */
#define KVT1_RET_CATEGORYNOTFOUND                    0x1
#define KVT1_RET_DL_CANCEL                           0x2
#define KVT1_RET_DL_NONEEDED                         0x3
#define KVT1_RET_DL_NONEEDED_LARGEDB                 0x4
#define KVT1_ERR_NOTENOUGHMEMORY                     0x10001
#define KVT1_ERR_LOCKFAIL                            0x10002
#define KVT1_ERR_FILEOPENFAIL                        0x10003
#define KVT1_ERR_BUFFEROVERFLOW                      0x10004
#define KVT1_ERR_INVALIDVALUE                        0x10005
#define KVT1_ERR_BADHANDLE                           0x10006
#define KVT1_ERR_INTERNAL                            0x10007
#define KVT1_ERR_SHMASSIGNFAIL                       0x10008
#define KVT1_ERR_URLASSIGNFAIL                       0x10009
#define KVT1_ERR_SHMRELEASEFAIL                      0x10010
#define KVT1_ERR_CHECKFAIL                           0x10011
#define KVT1_ERR_INVALIDURL                          0x10012
#define KVT1_ERR_DBNOTREADY                          0x10013
#define KVT1_ERR_DL_HOSTNOTFOUND                     0x10014
#define KVT1_ERR_DL_CONNECTFAIL                      0x10015
#define KVT1_ERR_DL_WRITEFAIL                        0x10016
#define KVT1_ERR_DL_BADSTATUS                        0x10017
#define KVT1_ERR_DL_BADRESPONSE                      0x10018
#define KVT1_ERR_DL_SERVERERROR                      0x10020
#define KVT1_ERR_DL_DOWNLOADFAIL                     0x10021
#define KVT1_ERR_DL_BADFILE                          0x10022
#define KVT1_ERR_DL_OPENFAIL                         0x10023
#define KVT1_ERR_DL_READFAIL                         0x10024
#define KVT1_ERR_DL_SENDFAIL                         0x10025
#define KVT1_ERR_DL_XDELT3FAIL                       0x10026
#define KVT1_ERR_DBFILEOPENFAIL                      0x10027
#define KVT1_ERR_DBFILEINVALID                       0x10028
#define KVT1_ERR_SHMCREATEFAIL                       0x10029
#define KVT1_ERR_SHMDELETEFAIL                       0x10030
#define KVT1_ERR_UPDATEFAIL                          0x10031
#define KVT1_ERR_RELOADFAIL                          0x10032
#define KVT1_ERR_INVALIDPARAMETER                    0x10033
#define KVT1_ERR_FILECREATEFAIL                      0x10034
#define KVT1_ERR_DL_XDELTAFAIL                       0x10035
#define KVT1_ERR_DL_CHECKMD5FAIL                     0x10036
#define KVT1_ERR_DL_REMOVEFAIL                       0x10037
#define KVT1_ERR_SOCKETFAIL                          0x20001
#define KVT1_ERR_CONNECTFAIL                         0x20002
#define KVT1_ERR_SENDFAIL                            0x20003
#define KVT1_ERR_RECVFAIL                            0x20004
#define KVT1_ERR_USRDB_OPENFAIL                      0x10038
#define KVT1_ERR_USRDB_WRITEFAIL                     0x10039
#define KVT1_ERR_USRDB_MAXCOUNT                      0x1003A
#define KVT1_ERR_USRDB_INVALIDURL                    0x1003B
#define KVT1_ERR_USRDB_INVALIDCATEGORY               0x1003D
#define KVT1_ERR_USRDB_INVALIDGROUP                  0x1003E
#define KVT1_ERR_NOTIMPL                             0x30001
#define KVT1_ERR_CONNECTTIMEOUT                      0x20005
#define KVT1_ERR_MAX_POOL                            0x20006
#define KVT1_ERR_DL_SMALLDBFAIL                      0x1003F
#define KVT1_ERR_DL_SMALLDBFAIL_NOT_NEED_TO_UPDATE   0x10040
#define KVT1_ERR_DATANOTFOUND                        0x21001
#define KVT1_ERR_CATEGORISE_BLOCKED_CSL              0x50001
#define KVT1_ERR_CATEGORISE_BLOCKED_NPI              0x50002
#define KVT1_ERR_END                                 0x0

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

#ifdef __cplusplus
}
#endif

#endif /* KVT1_H */
