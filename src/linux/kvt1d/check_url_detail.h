/* Helpers shared by the check and categorise handlers. */
#ifndef KVT1D_CHECK_URL_DETAIL_H
#define KVT1D_CHECK_URL_DETAIL_H

#include <stddef.h>

#include <string>

#include "src/linux/kvt1d/l2_event.h"

namespace l2_detail {

/* A text slot of a request body holds its NUL. */
bool slot_terminated(const char *slot, size_t size);
/* At most max_chars characters of src (read within src_size bytes) into
 * dst, always terminated within dst_size. */
void copy_bounded(char *dst, size_t dst_size, const char *src, size_t src_size, size_t max_chars);
/* The text of a slot, never read past it. */
std::string slot_text(const char *slot, size_t size);
/* The daemon's X_KEYWORDDB_ENABLE is exactly "1". */
bool keyworddb_enabled();
/* One service-log line; none for the blocked results; count 0 on a
 * failure. */
void service_log(const std::string &url, int result, int *categories, int count);
/* A request job's header parameters at level 4 under fn. */
void trace_params(const char *fn, const l2_event_t_ *e);

}  // namespace l2_detail

#endif
