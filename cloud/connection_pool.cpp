// The connection pool: the lock is held only while the idle list and the
// counters change, never while a connection connects, sends or reads.
#include "cloud/connection_pool.h"

#include <time.h>

#include "cloud/cloud_settings.h"
#include "cloud/cloud_texts.h"
#include "common/log/trace_log.h"
#include "engines/download_client.h"
#include "kvt1.h"

using namespace cloud_text;

namespace CloudMatching {

// Lends connections to callers and keeps finished ones for the next request. get_connection takes
// an idle connection or creates one and counts it as in use under the lock; ready then connects or
// refreshes it outside the lock. The caller owns it until release_connection, which keeps it only
// if it was marked complete, its framing was exact and it is still connected. With keep-alive off,
// these two calls bypass the idle list and both counters.
int g_use_connection_count = 0;
int g_pool_connection_count = 0;

namespace {
void release_idle() { CConnectionPool::instance()->release_connections(); }
}  // namespace

// release_idle calls instance(), which must not be entered again while this constructor runs, so
// the hook may fire only afterwards.
CConnectionPool::CConnectionPool() { set_idle_release(release_idle); }

CConnectionPool *CConnectionPool::instance() {
  // Allocated and not deleted, so no destructor runs at exit and late callers still find the pool.
  static CConnectionPool *pool = new CConnectionPool();
  return pool;
}

void CConnectionPool::increase_counter(int &counter) {
  // get_connection and release_connection call this with the lock already held; a non-recursive
  // mutex would deadlock.
  std::lock_guard<std::recursive_mutex> lock(pool_lock);
  ++counter;
}

void CConnectionPool::decrease_counter(int &counter) {
  std::lock_guard<std::recursive_mutex> lock(pool_lock);
  --counter;
}

void CConnectionPool::counts(int *in_use, int *idle) {
  std::lock_guard<std::recursive_mutex> lock(pool_lock);
  if (in_use) *in_use = g_use_connection_count;
  if (idle) *idle = g_pool_connection_count;
}

// Takes over c, already counted as in use. On failure it gives the count back, deletes c and
// leaves *out as it was, so the caller has nothing to release.
int CConnectionPool::ready(CConnection *c, bool from_idle, CConnection **out) {
  const char *fn = "get_connection";
  if (!c->is_connected() || c->is_closed()) {
    int r = c->connect();
    if (r != 0) {
      decrease_counter(g_use_connection_count);
      WriteLog(1, fn, kGetFailDestroy);
      delete c;
      return r;
    }
  } else if (!c->is_keepalive_limit() && from_idle && c->has_pending_input()) {
    // Bytes left from an earlier answer, or the service's close: the next
    // answer would not be this request's.
    WriteLog(4, fn, kStaleReconnect);
    if (int r = c->reconnect(); r != 0) {
      decrease_counter(g_use_connection_count);
      WriteLog(1, fn, kReconnectFailDestroy);
      delete c;
      return r;
    }
  }
  if (!c->is_keepalive_limit()) {
    // Cleared for each loan: unless the caller marks the exchange complete, release_connection
    // closes the connection instead of keeping it.
    c->complete(false);
    *out = c;
    return 0;
  }
  WriteLog(4, fn, kTimeoutReconnect);
  WriteLog(4, fn, kTryReconnect);
  c->disconnect();
  int r = c->connect();
  if (r != 0) {
    decrease_counter(g_use_connection_count);
    WriteLog(1, fn, kReconnectFailDestroy);
    delete c;
    return r;
  }
  c->complete(false);
  *out = c;
  return 0;
}

int CConnectionPool::get_connection(CConnection **out) {
  const char *fn = "get_connection";
  *out = nullptr;
  if (!getKeepAlive()) {
    WriteLog(4, fn, kCreate);
    CConnection *c = new CConnection();
    int r = c->connect();
    if (r != 0) {
      WriteLog(1, fn, kGetFailDestroy);
      delete c;
      return r;
    }
    c->complete(false);
    *out = c;
    return 0;
  }
  CConnection *c = nullptr;
  bool from_idle = false;
  {
    std::lock_guard<std::recursive_mutex> lock(pool_lock);
    const int max = getMaxConnection();
    // Idle connections do not count here. With a maximum of 4 and 4 in use the call is refused
    // even if others are idle, and a maximum of 0 refuses every call.
    if (g_use_connection_count >= max) {
      WriteLog(2, fn, kMaxReached, max);
      return KVT1_ERR_MAX_POOL;
    }
    if (idle_connections.empty()) {
      WriteLog(4, fn, kCreate);
      c = new CConnection();
      // Counted before connecting, so other threads cannot pass the maximum while this one is
      // still connecting outside the lock.
      increase_counter(g_use_connection_count);
    } else {
      WriteLog(4, fn, kGetIdle, static_cast<int>(idle_connections.size()));
      // The most recently released connection is taken first; older ones stay at the front.
      c = idle_connections.back();
      idle_connections.pop_back();
      decrease_counter(g_pool_connection_count);
      increase_counter(g_use_connection_count);
      from_idle = true;
    }
  }
  return ready(c, from_idle, out);
}

void CConnectionPool::release_connection(CConnection *c) {
  const char *fn = "release_connection";
  if (c == nullptr) return;
  if (!getKeepAlive()) {
    WriteLog(4, fn, kCloseNoKeepAlive);
    c->disconnect();
    delete c;
    return;
  }
  const int max = getMaxConnection();
  if (c->is_completed() && c->is_reusable() && c->is_connected()) {
    int idle;
    {
      std::lock_guard<std::recursive_mutex> lock(pool_lock);
      decrease_counter(g_use_connection_count);
      increase_counter(g_pool_connection_count);
      idle_connections.push_back(c);
      // Copied under the lock, because another thread may change the counter before the log line
      // is written.
      idle = g_pool_connection_count;
    }
    WriteLog(4, fn, kPoolSize, idle, max);
    return;
  }
  int idle;
  {
    std::lock_guard<std::recursive_mutex> lock(pool_lock);
    decrease_counter(g_use_connection_count);
    idle = g_pool_connection_count;
  }
  WriteLog(2, fn, kNotCompleted, idle, max);
  c->disconnect();
  delete c;
}

void CConnectionPool::release_connections() {
  if (!getKeepAlive()) return;
  std::deque<CConnection *> all;
  {
    std::lock_guard<std::recursive_mutex> lock(pool_lock);
    // Swapping empties the shared list at once, so the slow disconnects below run without the
    // lock.
    all.swap(idle_connections);
    g_use_connection_count = 0;
    g_pool_connection_count = 0;
  }
  while (!all.empty()) {
    CConnection *c = all.back();
    all.pop_back();
    WriteLog(4, "release_connections", kCloseIdle);
    c->disconnect();
    delete c;
  }
}

}  // namespace CloudMatching
