/*
 * Reads fixed-size text slots that may lack a terminator, using memchr and strnlen bounded by the
 * slot size, and gives the request handlers their shared settings gate, service-log filter and
 * parameter trace.
 */
#include "src/linux/kvt1d/check_url_detail.h"

#include <cstring>

#include "common/handle.h"
#include "common/log/trace_log.h"
#include "common/service_log/service_log.h"
#include "kvt1.h"
#include "src/linux/kvt1d/deamon_handle.h"

namespace l2_detail {

bool slot_terminated(const char *slot, size_t size) { return memchr(slot, '\0', size) != nullptr; }

void copy_bounded(char *dst, size_t dst_size, const char *src, size_t src_size, size_t max_chars) {
  size_t n = strnlen(src, src_size);
  if (n > max_chars) n = max_chars;
  // dst_size must be at least 1: at 0 the subtraction wraps to a huge bound and the terminator
  // below lands outside dst.
  if (n > dst_size - 1) n = dst_size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

std::string slot_text(const char *slot, size_t size) { return std::string(slot, strnlen(slot, size)); }

bool keyworddb_enabled() { return g_deamon_handle && handle_switch_on(g_deamon_handle->X_KEYWORDDB_ENABLE); }

void service_log(const std::string &url, int result, int *categories, int count) {
  if (result == KVT1_ERR_CATEGORISE_BLOCKED_CSL || result == KVT1_ERR_CATEGORISE_BLOCKED_NPI) return;
  if (result != 0) count = 0;
  WriteServiceLog(url.c_str(), result, categories, count);
}

void trace_params(const char *fn, const l2_event_t_ *e) {
  // Going through uint32_t first keeps a negative parameter from being sign-extended: -1 prints as
  // 0xffffffff.
  WriteLog(4, fn, "e->header->param1 = [0x%llx]",
           static_cast<unsigned long long>(static_cast<uint32_t>(e->header->param1)));
  WriteLog(4, fn, "e->header->param2 = [0x%llx]",
           static_cast<unsigned long long>(static_cast<uint32_t>(e->header->param2)));
}

}  // namespace l2_detail
