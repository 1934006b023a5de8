// The exported kvt1_extra1_* calls of the content library. No exception
// leaves them, and a handle is used only while it is live: the registry
// holds every handle that kvt1_extra1_begin2 handed out and not yet ended.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "content/kvtext/extra1_messages.h"
#include "content/kvtext/trace_log.h"
#include "content/preprocessor_kvtlib/extra_handle.h"
#include "content/preprocessor_kvtlib/strip_html.h"
#include "kvt1.h"

#define KVT1_EXPORT __attribute__((visibility("default")))

namespace {

std::shared_mutex &registry_lock() {
  static std::shared_mutex lock;
  return lock;
}
std::unordered_set<const void *> &registry() {
  static std::unordered_set<const void *> live;
  return live;
}

bool is_live(const void *handle) {
  if (!handle) return false;
  try {
    std::shared_lock<std::shared_mutex> guard(registry_lock());
    return registry().count(handle) != 0;
  } catch (...) {
    return false;  // a lock that cannot be taken vouches for nothing
  }
}

// Removes the handle from the registry; false when it was not there, so
// that of two ends of one handle only the first frees it.
bool take(const void *handle) {
  if (!handle) return false;
  try {
    std::unique_lock<std::shared_mutex> guard(registry_lock());
    return registry().erase(handle) != 0;
  } catch (...) {
    return false;
  }
}

void refused(const char *function) {
  if (uc_debug_enabled_) WriteLog(1, function, UC_MSG_BAD_HANDLE, function);
}

// The result code of an exception caught at an exported call.
int code_of(const char *function) {
  try {
    throw;
  } catch (const std::bad_alloc &) {
    if (uc_debug_enabled_) WriteLog(1, function, UC_MSG_EXCEPTION, function, "bad_alloc");
    return KVT1_ERR_NOTENOUGHMEMORY;
  } catch (const std::exception &e) {
    if (uc_debug_enabled_) WriteLog(1, function, UC_MSG_EXCEPTION, function, e.what());
  } catch (const std::string &e) {
    if (uc_debug_enabled_) WriteLog(1, function, UC_MSG_EXCEPTION, function, e.c_str());
  } catch (const char *e) {
    if (uc_debug_enabled_) WriteLog(1, function, UC_MSG_EXCEPTION, function, e ? e : "");
  } catch (...) {
    if (uc_debug_enabled_) WriteLog(1, function, UC_MSG_EXCEPTION, function, "unknown");
  }
  return KVT1_ERR_INTERNAL;
}

void environment() {
  try {
    kvtext_trace_from_environment();
  } catch (...) {
    // The trace settings stay as they were.
  }
}

}  // namespace

extern "C" {

KVT1_EXPORT int kvt1_extra1_begin2(const char *path, int options, const char *lang, HCTE *out) {
  environment();
  if (!path) return KVT1_ERR_INVALIDVALUE;
  if (!out) return KVT1_ERR_INVALIDVALUE;
  std::unique_ptr<kvt1_extra_handle_t> handle;
  try {
    handle.reset(lang ? kvt1_extra_handle_t::create() : kvt1_extra_handle_m_t::create());
    int rc = handle->init(path, options, lang);
    if (rc != 0) return rc;
    rc = handle->begin();
    if (rc != 0) return rc;
    std::unique_lock<std::shared_mutex> guard(registry_lock());
    registry().insert(handle.get());
  } catch (...) {
    // A begin that failed part-way has opened a database: end it before
    // the handle goes.
    int rc = code_of("kvt1_extra1_begin2");
    if (handle) {
      try {
        handle->end(options);
      } catch (...) {
      }
    }
    return rc;
  }
  *out = handle.release();
  return 0;
}

KVT1_EXPORT int kvt1_extra1_begin(const char *path, int options, HCTE *out) {
  return kvt1_extra1_begin2(path, options, nullptr, out);
}

KVT1_EXPORT int kvt1_extra1_end(HCTE h, int options) {
  if (!take(h)) {
    refused("kvt1_extra1_end");
    return KVT1_ERR_BADHANDLE;
  }
  kvt1_extra_handle_t *handle = static_cast<kvt1_extra_handle_t *>(h);
  int rc = 0;
  try {
    handle->end(options);
  } catch (...) {
    rc = code_of("kvt1_extra1_end");
  }
  delete handle;
  return rc;
}

KVT1_EXPORT int kvt1_extra1_get_capability(HCTE, char *flag) {
  if (flag) *flag = 1;
  return 1;
}

KVT1_EXPORT int kvt1_extra1_strip_html(HCTE, const char *text, int, char **out) {
  environment();
  if (out) *out = nullptr;
  if (!text || !out) return -1;
  try {
    std::string page(text);
    std::string words;
    if (extra1_strip_html(page, words) != 0) return -1;
    char *block = static_cast<char *>(std::malloc(words.size() + 1));
    if (!block) return -1;  // no text to hand out is a failure
    std::memcpy(block, words.c_str(), words.size() + 1);
    *out = block;
    return 0;
  } catch (...) {
    code_of("kvt1_extra1_strip_html");
    return -1;
  }
}

KVT1_EXPORT int kvt1_extra1_check_contents(HCTE h, const char *text, int options, category_result_ex1_s *result) {
  environment();
  if (!is_live(h)) {
    refused("kvt1_extra1_check_contents");
    return KVT1_ERR_BADHANDLE;
  }
  if (!text) return KVT1_ERR_INTERNAL;
  if (!result) return KVT1_ERR_INVALIDVALUE;
  kvt1_extra_handle_t *handle = static_cast<kvt1_extra_handle_t *>(h);
  try {
    // The page is converted by the handle's own candidates before it is
    // stripped: stripping first would cut a page in another encoding into
    // broken words that no conversion can mend.
    const std::string page(text);
    if (auto *multi = dynamic_cast<kvt1_extra_handle_m_impl_t *>(handle))
      return multi->check_page(page, options, result);
    if (auto *single = dynamic_cast<kvt1_extra_handle_impl_t *>(handle)) {
      std::string words;
      single->strip_page(page, &words);
      return single->check_contents(words.c_str(), options, result);
    }
    return KVT1_ERR_INTERNAL;
  } catch (...) {
    return code_of("kvt1_extra1_check_contents");
  }
}

}  // extern "C"
