/* The one mapping of database build results to the SDK's result codes. */
#include "database/cs_setshm.h"
#include "database/db_format.h"
#include "kvt1.h"

namespace {
/* Callers outside database/ have passed 6 for an allocation failure. */
constexpr int kLegacyNoMemory = 6;
}  // namespace

int db_error_to_kvt1(int result) {
  switch (result) {
    case SETSHM_OK: return 0;
    case SETSHM_ERR_DBOPEN: return KVT1_ERR_DBFILEOPENFAIL;
    case SETSHM_ERR_DBHEAD:
    case DB_FILE_ERR_HEAD:
    // Records that cannot be walked, or a URL file without its index
    // records: the file is at fault, not this process.
    case SETSHM_ERR_RECORDS:
    case DB_FILE_ERR_RECORDS: return KVT1_ERR_DBFILEINVALID;
    case SETSHM_ERR_CREATE:
    case SETSHM_ERR_MAP:
    case SETSHM_ERR_COPYHEAD:
    case SETSHM_ERR_SYNC: return KVT1_ERR_SHMCREATEFAIL;
    case kLegacyNoMemory: return KVT1_ERR_NOTENOUGHMEMORY;
    default: break;
  }
  return KVT1_ERR_INTERNAL;
}
