/* The shrink both result caches run when an add has taken them over their
 * budget: entries idle for first_age seconds go, then for half as long, and
 * so on, until the cache fits or the age reaches 0 (a cache of fresh
 * entries may stay over its budget). Called with the cache's write lock
 * held; drop(threshold) removes what was last used before threshold and
 * lowers current by what it freed. */
#ifndef KVT1_DATABASE_CACHE_SHRINK_H
#define KVT1_DATABASE_CACHE_SHRINK_H

#include <stddef.h>
#include <time.h>

#include "common/log/trace_log.h"

template <typename Drop>
void cache_shrink_locked(const size_t &current, size_t budget, long first_age, Drop &&drop) {
  static const char *fn = "remove";
  WriteLog(3, fn, "Over the cachedb size limit(current size: %zu, max size: %zu). Try to shrink.", current, budget);
  const time_t now = ::time(nullptr);
  long age = first_age;
  // Another add may have shrunk the cache between the caller's size and now.
  while (age > 0 && current > budget) {
    drop(now - age);
    if (current <= budget) break;
    age /= 2;
  }
  WriteLog(3, fn, "Finished shrinking.(current size: %zu, max size: %zu).", current, budget);
}

#endif
