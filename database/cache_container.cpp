// URL result cache (see cache_container.h).
#include "database/cache_container.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <ace/Guard_T.h>

#include "common/log/trace_log.h"
#include "common/tools.h"
#include "database/cache_messages.h"
#include "database/cache_shrink.h"
#include "kvt1.h"

namespace {

// A length of 0 still yields a one-byte block holding the terminator, so a null return means only
// that memory ran out. The block belongs to the caller and goes back through MY_FREE.
char *copy_text(const char *text, size_t length) {
  char *block = static_cast<char *>(MY_MALLOC(length + 1));
  if (block == nullptr) return nullptr;
  if (length) memcpy(block, text, length);
  block[length] = '\0';
  return block;
}

// Scheme bit of the URL being checked; 0 for a scheme the cache never holds.
int scheme_bit(const CUrlComponents &url) {
  const std::string &s = url.scheme();
  if (strcasecmp(s.c_str(), "http") == 0) return CACHE_SCHEME_HTTP;
  if (strcasecmp(s.c_str(), "ftp") == 0) return CACHE_SCHEME_FTP;
  if (strcasecmp(s.c_str(), "https") == 0) return CACHE_SCHEME_HTTPS;
  return 0;
}

// When the time cannot be broken down, or its text does not fit in out (strftime then returns 0),
// the raw count of seconds is printed instead, so out holds a terminated string either way.
void format_time(time_t t, char *out, size_t size) {
  struct tm tmv;
  if (localtime_r(&t, &tmv) == nullptr || strftime(out, size, "%c", &tmv) == 0) snprintf(out, size, "%ld", (long)t);
}

// Reads the strings the entry owns, so it has to run before the entry is deleted.
void log_entry(const char *fn, const char *text, int mode, const cache_entry_t *e) {
  WriteLog(4, fn, cache_msg::kCacheModeEntry, text, mode, e->domain, e->path, e->category, e->category_2nd,
           e->category_3rd, (int)e->reputation, (int)e->age_rating, e->flag, (int)e->count);
}

// Copies at most 255 bytes so the text always fits a 256-byte slot.
int copy_slot(char *slot, const char *text, size_t length) {
  size_t n = length < 255 ? length : 255;
  memcpy(slot, text, n);
  slot[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace

// Both strings come from copy_text, hence MY_FREE. The container holds entries by bare pointer, so
// whoever takes one out of a host's set must also delete it.
cache_entry_t::~cache_entry_t() {
  if (domain) MY_FREE(domain);
  if (path) MY_FREE(path);
}

int cache_entry_t::set(CUrlComponents &url, const cache_parameter_t_ &answer) {
  const std::string &text = url.get_original_url();
  if (answer.matched_index < 0 || static_cast<size_t>(answer.matched_index) >= text.size())
    return KVT1_ERR_INVALIDVALUE;
  size_t start = static_cast<size_t>(answer.matched_index);
  size_t length = text.size() - start;
  // A matched_length reaching past the end of the text is cut to what is left of it.
  if (answer.matched_length < length) length = static_cast<size_t>(answer.matched_length);
  const char *part = text.data() + start;
  size_t split = length;
  for (size_t i = 0; i < length; ++i) {
    if (part[i] == '/' || part[i] == '?' || part[i] == '#') {
      split = i;
      break;
    }
  }
  // An empty domain could never be looked up again; it would only take budget.
  if (split == 0) return KVT1_ERR_INVALIDVALUE;

  // Both copies are made before the old strings are released, so running out of memory leaves the
  // entry as it was.
  char *d = copy_text(part, split);
  char *p = copy_text(part + split, length - split);
  if (d == nullptr || p == nullptr) {
    if (d) MY_FREE(d);
    if (p) MY_FREE(p);
    return KVT1_ERR_NOTENOUGHMEMORY;
  }
  if (domain) MY_FREE(domain);
  if (path) MY_FREE(path);
  domain = d;
  domain_length = split;
  path = p;
  path_length = length - split;
  // An empty or non-numeric port becomes 0.
  port = static_cast<unsigned>(strtoul(url.port().c_str(), nullptr, 10));
  scheme = static_cast<int16_t>(answer.scheme);
  category = static_cast<int16_t>(answer.category);
  category_2nd = static_cast<int16_t>(answer.category_2nd);
  category_3rd = static_cast<int16_t>(answer.category_3rd);
  flag = answer.flag;
  reputation = answer.reputation;
  age_rating = answer.age_rating;
  time = ::time(nullptr);
  count = 0;
  // What the entry counts against the budget: "example.com" with "/a" costs 13 plus the fixed
  // part. The same stored value is added on insertion and subtracted on removal, so it must not
  // change while the entry is in the map.
  cost = domain_length + path_length + CACHE_ENTRY_FIXED_COST;
  return 0;
}

// The mode bits decide which answers add turns away; the budget is in the same unit as an entry's
// cost.
CacheContainer::CacheContainer(int mode, size_t budget) : mode_(mode), budget_(budget) {}

CacheContainer::~CacheContainer() {
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(rw_lock_);
  remove_all(&map_);
  current_size_ = 0;
}

// Appends matches to r after those it already holds, looking up the full domain first and then its
// ever shorter suffixes. Returns 0 whether or not something matched, so the caller has to look at
// r.count; -1 means a lock could not be taken.
int CacheContainer::find(url_match3_r_ &r, CUrlComponents &url, std::string &domain, std::string &path) {
  static const char *fn = "find";
  const int bit = scheme_bit(url);
  std::string key = domain;
  while (!key.empty()) {
    {
      // Taken afresh for each suffix, so writers can get in between two lookups and the walk does
      // not see one frozen state of the map.
      ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(rw_lock_);
      if (!guard.locked()) return -1;
      auto it = map_.find(key);
      if (it != map_.end()) {
        Cache &host = it->second;
        for (cache_entry_t *e : host.entries) {
          if (r.count >= CACHE_FIND_MAX_ITEMS) break;
          // The scheme is a mask, since one entry may answer several schemes. A URL of an unknown
          // scheme has bit 0 and is skipped here for every entry.
          if ((e->scheme & bit) == 0) continue;
          // Compares with the whole domain asked for, not with key, so such an entry stops
          // matching once the walk has moved on to a parent domain.
          if ((e->flag & CACHE_FLAG_EXACT_HOST) &&
              domain.compare(0, std::string::npos, e->domain, e->domain_length) != 0)
            continue;
          // Without the exact flag the stored path is a byte prefix: "/news" matches "/news/1",
          // and an empty path matches every path.
          if (e->flag & CACHE_FLAG_EXACT_PATH) {
            if (path.compare(0, std::string::npos, e->path, e->path_length) != 0) continue;
          } else if (path.size() < e->path_length || memcmp(path.data(), e->path, e->path_length) != 0) {
            continue;
          }
          const int n = r.count;
          r.category[n] = e->category;
          r.category_2nd[n] = e->category_2nd;
          r.category_3rd[n] = e->category_3rd;
          r.domain_length[n] = static_cast<int32_t>(e->domain_length);
          r.path_length[n] = static_cast<int32_t>(e->path_length);
          r.level[n] = 0;
          r.flag[n] = 0;
          r.reputation[n] = static_cast<int32_t>(e->reputation);
          r.age_rating[n] = static_cast<int32_t>(e->age_rating);
          r.hasmoreflag[n] = static_cast<uint8_t>(e->flag);
          // These two lengths are those of the cut copies, while domain_length and path_length
          // keep the full ones: a 300-byte path reports 300 there and 255 here.
          r.matched_domain_length[n] = copy_slot(r.matched_domain[n], e->domain, e->domain_length);
          r.matched_path_length[n] = copy_slot(r.matched_path[n], e->path, e->path_length);
          r.count = n + 1;
          uint64_t hits;
          {
            // Several finders can hold the read lock at once, so the fields a hit changes need a
            // mutex of their own. It is always taken inside rw_lock_, never the other way round.
            ACE_Guard<ACE_Thread_Mutex> hit(hit_mutex_);
            if (!hit.locked()) return -1;
            time_t now = ::time(nullptr);
            e->time = now;
            hits = ++e->count;
            host.update_time = now;
          }
          WriteLog(4, fn, cache_msg::kCacheHitEntry, e->domain, e->path, e->category, e->category_2nd, e->category_3rd,
                   (int)e->reputation, (int)e->age_rating, e->flag, (int)hits);
        }
      }
    }
    if (r.count >= CACHE_FIND_MAX_ITEMS) break;
    size_t cut = key.find('@');
    if (cut == std::string::npos) cut = key.find('.');
    if (cut == std::string::npos)
      key.clear();
    else
      key.erase(0, cut + 1);
  }
  return 0;
}

// The entry is built before any lock is taken. Then it is either handed to the map, which owns it
// from there on, or deleted here. An answer refused by the mode or already cached still returns 0.
int CacheContainer::add(CUrlComponents &url, const cache_parameter_t_ &answer) {
  static const char *fn = "add";
  cache_entry_t *entry = new (std::nothrow) cache_entry_t;
  if (entry == nullptr) return KVT1_ERR_NOTENOUGHMEMORY;
  int r = entry->set(url, answer);
  if (r != 0) {
    delete entry;
    return r;
  }

  bool refused = false;
  if (entry->category == 0 && (mode_ & CACHE_MODE_KEEP_CATEGORY0) == 0) refused = true;
  // Only both flags together count here; an entry exact in just its host or just its path is kept
  // in every mode.
  if ((entry->flag & (CACHE_FLAG_EXACT_HOST | CACHE_FLAG_EXACT_PATH)) ==
          (CACHE_FLAG_EXACT_HOST | CACHE_FLAG_EXACT_PATH) &&
      (mode_ & CACHE_MODE_KEEP_EXACT) == 0)
    refused = true;
  if (refused) {
    log_entry(fn, "cachedb couldn't add url.", mode_, entry);
    delete entry;
  } else {
    ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(rw_lock_);
    if (!guard.locked()) {
      delete entry;
    } else {
      Cache &host = map_[std::string(entry->domain, entry->domain_length)];
      cache_entry_t *held = nullptr;
      // The set is ordered by pointer and cannot recognise equal entries itself, so domain and
      // path are compared one by one. Port and scheme do not make an entry different.
      for (cache_entry_t *e : host.entries) {
        if (e->domain_length == entry->domain_length && e->path_length == entry->path_length &&
            memcmp(e->domain, entry->domain, e->domain_length) == 0 &&
            memcmp(e->path, entry->path, e->path_length) == 0) {
          held = e;
          break;
        }
      }
      if (held != nullptr) {
        // The first answer's categories stay; it now answers the new
        // scheme too.
        held->scheme = static_cast<int16_t>(held->scheme | entry->scheme);
        held->flag |= entry->flag;
        log_entry(fn, "Url was already cached .", mode_, held);
        delete entry;
      } else {
        // Sets the host's time along with the insertion, so that remove does not take a host just
        // created for an old one.
        host.update_time = entry->time;
        host.entries.insert(entry);
        current_size_ += entry->cost;
        log_entry(fn, "Inserting in cachedb.", mode_, entry);
        WriteLog(4, fn, cache_msg::kCacheDbSize, (int)current_size_);
      }
    }
  }

  size_t size;
  {
    ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(rw_lock_);
    size = current_size_;
  }
  // Called with no lock held, because remove takes the write lock itself.
  remove(size);
  return 0;
}

// The size passed in only decides whether there is work to do; a size equal to the budget is still
// within it. The shrinking itself goes by current_size_, read under the write lock.
int CacheContainer::remove(size_t size) {
  static const char *fn = "remove";
  if (budget_ >= size) return 0;
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(rw_lock_);
  if (!guard.locked()) return -1;
  cache_shrink_locked(current_size_, budget_, CACHE_SHRINK_FIRST_AGE, [&](time_t threshold) {
    // Whole hosts not used since the threshold.
    for (auto it = map_.begin(); it != map_.end();) {
      if (it->second.update_time < threshold) {
        for (cache_entry_t *e : it->second.entries) {
          WriteLog(4, fn, cache_msg::kRemovingFromCachedbDomainPath, e->domain, e->path);
          current_size_ -= e->cost;
          delete e;
        }
        it = map_.erase(it);
      } else {
        ++it;
      }
    }
    // The second stage is needed only when dropping whole hosts did not free enough. A host's time
    // follows its latest hit or insertion, so a host in use may still carry entries that nobody
    // asks for.
    if (current_size_ <= budget_ || map_.empty()) return;
    // Old entries of the hosts that remain.
    for (auto it = map_.begin(); it != map_.end();) {
      std::set<cache_entry_t *> &entries = it->second.entries;
      for (auto e = entries.begin(); e != entries.end();) {
        if ((*e)->time < threshold) {
          WriteLog(4, fn, cache_msg::kRemovingFromCachedbDomainPath, (*e)->domain, (*e)->path);
          current_size_ -= (*e)->cost;
          delete *e;
          e = entries.erase(e);
        } else {
          WriteLog(4, fn, cache_msg::kRemainsInCachedbDomainPath, (*e)->domain, (*e)->path);
          ++e;
        }
      }
      // A host left without entries goes too, so the map does not fill with empty names.
      if (entries.empty())
        it = map_.erase(it);
      else
        ++it;
    }
  });
  return 0;
}

// Takes no lock and leaves current_size_ alone: the caller must hold the write lock, or own the
// map alone, and reset the size itself.
int CacheContainer::remove_all(std::map<std::string, Cache> *map) {
  static const char *fn = "remove_all";
  for (auto &node : *map) {
    for (cache_entry_t *e : node.second.entries) {
      WriteLog(4, fn, cache_msg::kRemovingFromCacheDbDomainPath, e->domain, e->path);
      delete e;
    }
  }
  map->clear();
  return 0;
}

int CacheContainer::clear() {
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(rw_lock_);
  if (!guard.locked()) return -1;
  remove_all(&map_);
  current_size_ = 0;
  return 0;
}

int CacheContainer::clear(const std::string &domain) {
  static const char *fn = "clear";
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(rw_lock_);
  if (!guard.locked()) return -1;
  auto it = map_.find(domain);
  if (it == map_.end()) return 0;
  for (cache_entry_t *e : it->second.entries) {
    WriteLog(4, fn, cache_msg::kRemovingFromCachedbDomainPath, e->domain, e->path);
    current_size_ -= e->cost;
    delete e;
  }
  map_.erase(it);
  return 0;
}

int CacheContainer::stat() {
  static const char *fn = "stat";
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(rw_lock_);
  if (!guard.locked()) return -1;
  WriteLog(4, fn, cache_msg::kCachedbStatCurrentCachedbSize, (int)current_size_);
  for (const auto &node : map_) {
    std::string paths = "[";
    size_t size = 0;
    bool first = true;
    for (const cache_entry_t *e : node.second.entries) {
      if (!first) paths += ",";
      first = false;
      paths.append(e->path, e->path_length);
      size += e->cost;
    }
    paths += "]";
    time_t t;
    {
      // The read lock does not keep out a find that is just recording a hit, so the time is copied
      // under the hit mutex and formatted after its release.
      ACE_Guard<ACE_Thread_Mutex> hit(hit_mutex_);
      t = node.second.update_time;
    }
    char when[128];
    format_time(t, when, sizeof when);
    WriteLog(4, fn, cache_msg::kCachedbStatCachedbEntryDomainPathsSize, node.first.c_str(), paths.c_str(), size, when);
  }
  return 0;
}

size_t CacheContainer::current_size() {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(rw_lock_);
  return current_size_;
}

size_t CacheContainer::host_count() {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(rw_lock_);
  return map_.size();
}

// Adds up the set sizes host by host, so its cost grows with the number of hosts, not of entries.
size_t CacheContainer::entry_count() {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(rw_lock_);
  size_t n = 0;
  for (const auto &node : map_) n += node.second.entries.size();
  return n;
}
