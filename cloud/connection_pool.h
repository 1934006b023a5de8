/* The one pool of cloud connections in a process. With keep-alive on,
 * completed connections wait on an idle list (last returned, first handed
 * out) and at most getMaxConnection() are handed out at once; with it off
 * every look-up gets a new connection that is closed when given back. */
#ifndef KVT1_CLOUD_CONNECTION_POOL_H
#define KVT1_CLOUD_CONNECTION_POOL_H

#include <deque>
#include <mutex>

#include "cloud/cloud_connection.h"

namespace CloudMatching {

/* Handed out and not given back / waiting on the idle list; changed only
 * under the pool's lock. */
extern int g_use_connection_count;
extern int g_pool_connection_count;

class CConnectionPool {
 public:
  /* Made once, on the first call from any thread; never destroyed. */
  static CConnectionPool *instance();

  /* 0 with a connected connection in out; KVT1_ERR_MAX_POOL at once when
   * the maximum is handed out; else the failed connect's result. */
  int get_connection(CConnection **out);
  /* Keeps the connection when its exchange was completed and its answer
   * framed exactly, else closes and destroys it. */
  void release_connection(CConnection *connection);
  /* Closes and destroys every idle connection (keep-alive on). */
  void release_connections();

  void increase_counter(int &counter);
  void decrease_counter(int &counter);
  /* Both counters, read together under the lock. */
  void counts(int *in_use, int *idle);

 private:
  CConnectionPool();
  /* Connects a connection the pool took or made; destroys it on failure. */
  int ready(CConnection *c, bool from_idle, CConnection **out);

  std::deque<CConnection *> idle_connections;
  std::recursive_mutex pool_lock;
};

}  // namespace CloudMatching

#endif
