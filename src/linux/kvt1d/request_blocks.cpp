// Request blocks (header, body, job record) are filled by the reading
// thread and freed by a worker. Through the allocator every such pair
// takes one arena lock from both sides, and each large body goes through
// its slow large-block path; recycled here they cost neither. Sanitizer
// builds keep exact blocks so overruns and late uses show.
#include "src/linux/kvt1d/request_blocks.h"

#include <malloc.h>

#include <mutex>
#include <vector>

#include "common/tools.h"
#include "protocol/deamon_packet.h"
#include "src/linux/kvt1d/l2_event.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycle = false;
#else
constexpr bool kRecycle = true;
#endif

// Each thread keeps a few blocks of each kind and trades them with the
// shared store in batches, so a request costs no lock in the common case.
struct block_store_t_ {
  size_t size;
  size_t batch;  // blocks a thread keeps before handing them back
  size_t keep;   // blocks the store holds at most
  std::mutex m;
  std::vector<void *> blocks;
};

block_store_t_ *block_stores() {
  // Never destroyed: workers may still free while the process exits.
  static block_store_t_ *s = [] {
    auto *st = new block_store_t_[REQUEST_BLOCK_KINDS];
    st[REQUEST_BLOCK_HEADER].size = sizeof(deamon_packet_header_t_);
    st[REQUEST_BLOCK_EVENT].size = sizeof(l2_event_t_);
    st[REQUEST_BLOCK_BODY].size = DEAMON_BODY_REQUEST_MAX;
    st[REQUEST_BLOCK_HEADER].batch = st[REQUEST_BLOCK_EVENT].batch = 32;
    st[REQUEST_BLOCK_BODY].batch = 8;
    st[REQUEST_BLOCK_HEADER].keep = st[REQUEST_BLOCK_EVENT].keep = 4096;
    st[REQUEST_BLOCK_BODY].keep = 512;
    return st;
  }();
  return s;
}

// Set once the thread's cache is gone (thread or process exit): blocks
// freed after that go straight back to the allocator.
thread_local bool t_blocks_gone = false;

struct block_cache_t_ {
  std::vector<void *> blocks[REQUEST_BLOCK_KINDS];
  ~block_cache_t_() {
    t_blocks_gone = true;
    for (auto &v : blocks)
      for (void *p : v) MY_FREE(p);
  }
};
thread_local block_cache_t_ t_blocks;

}  // namespace

void *request_block_take(request_block_t_ k) {
  block_store_t_ &st = block_stores()[k];
  if (kRecycle && !t_blocks_gone) {
    std::vector<void *> &mine = t_blocks.blocks[k];
    if (mine.empty()) {
      std::lock_guard<std::mutex> g(st.m);
      mine.swap(st.blocks);
    }
    if (!mine.empty()) {
      void *p = mine.back();
      mine.pop_back();
      return p;
    }
  }
  return MY_MALLOC(st.size);
}

void request_block_give(request_block_t_ k, void *p) {
  if (!p) return;
  block_store_t_ &st = block_stores()[k];
  if (!kRecycle || t_blocks_gone || malloc_usable_size(p) < st.size) {
    MY_FREE(p);
    return;
  }
  std::vector<void *> &mine = t_blocks.blocks[k];
  mine.push_back(p);
  if (mine.size() < st.batch) return;
  {
    std::lock_guard<std::mutex> g(st.m);
    while (!mine.empty() && st.blocks.size() < st.keep) {
      st.blocks.push_back(mine.back());
      mine.pop_back();
    }
  }
  for (void *q : mine) MY_FREE(q);
  mine.clear();
}

void *request_body_take(size_t size) {
  return size > REQUEST_SMALL_BODY ? request_block_take(REQUEST_BLOCK_BODY) : MY_MALLOC(size);
}

void request_body_give(void *p) { request_block_give(REQUEST_BLOCK_BODY, p); }

/* ---- l2_event_t_ ---- */

void l2_event_free(l2_event_t_ *event) {
  if (!event) return;
  request_block_give(REQUEST_BLOCK_HEADER, event->header);
  request_body_give(event->body);
  request_block_give(REQUEST_BLOCK_EVENT, event);
}

l2_event_t_ *l2_event_alloc(void) { return static_cast<l2_event_t_ *>(request_block_take(REQUEST_BLOCK_EVENT)); }
