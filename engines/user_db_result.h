/* How every host counts the user database's answer. */
#ifndef KVT1_ENGINES_USER_DB_RESULT_H
#define KVT1_ENGINES_USER_DB_RESULT_H

#include "common/handle.h"
#include "kvt1.h"

/* The user database is optional: with no user image attached (never made,
 * or its attach failed) its "not ready" answer counts as no entry and the
 * URL databases still answer. An attached image that fails still fails
 * the call. Inline: it stands in every check. */
inline int user_db_result(const handle_t_ *handle, int result) {
  if (result == KVT1_ERR_DBNOTREADY && __atomic_load_n(&handle->usrdb_ready, __ATOMIC_ACQUIRE) == 0) return 0;
  return result;
}

#endif
