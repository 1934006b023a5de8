// IP result cache (see cache_container_ipdb.h).
#include "database/cache_container_ipdb.h"

#include <stdio.h>
#include <string.h>

#include <ace/Guard_T.h>

#include "common/log/trace_log.h"
#include "common/tools.h"
#include "database/cache_messages.h"
#include "database/cache_shrink.h"
#include "kvt1.h"

namespace {

// Makes a terminated MY_MALLOC copy of length bytes. Length 0 still yields a one-byte block
// holding just the NUL, so a null return means that memory ran out and not that the text was
// empty. The caller frees the block with MY_FREE.
char *copy_text(const char *text, size_t length) {
  char *block = static_cast<char *>(MY_MALLOC(length + 1));
  if (block == nullptr) return nullptr;
  if (length) memcpy(block, text, length);
  block[length] = '\0';
  return block;
}

// Falls back to plain decimal seconds when the time cannot be broken down or the locale's text
// does not fit, so out holds a terminated string either way.
void format_time(time_t t, char *out, size_t size) {
  struct tm tmv;
  if (localtime_r(&t, &tmv) == nullptr || strftime(out, size, "%c", &tmv) == 0) snprintf(out, size, "%ld", (long)t);
}

// Drops the entries last hit before threshold and returns the sum of their costs, which the caller
// must take off current_size_. The test is strict: with threshold 1000, an entry of time 999 goes
// and one of time 1000 stays. Needs the write lock.
template <typename Map>
size_t remove_older(Map &map, time_t threshold) {
  size_t freed = 0;
  for (auto it = map.begin(); it != map.end();) {
    if (it->second->time < threshold) {
      // The cost must be read before the delete, and erase supplies the next iterator because the
      // erased one is no longer valid.
      freed += it->second->cost;
      delete it->second;
      it = map.erase(it);
    } else {
      ++it;
    }
  }
  return freed;
}

// The maps hold raw pointers, so each entry has to be deleted before its node goes. The size total
// is left to the caller.
template <typename Map>
void free_all(Map &map) {
  for (auto &node : map) delete node.second;
  map.clear();
}

// One trace line an entry; its time is the last hit's, so it is read under
// the hit lock.
template <typename Map>
void log_entries(const char *fn, const Map &map, ACE_Thread_Mutex &hit_mutex, const char *family) {
  char when[128];
  for (const auto &node : map) {
    time_t t;
    {
      ACE_Guard<ACE_Thread_Mutex> g(hit_mutex);
      t = node.second->time;
    }
    // The hit lock is released by now, so formatting and writing the line do not hold up a look-up
    // that wants to record its hit.
    format_time(t, when, sizeof when);
    WriteLog(4, fn, cache_msg::kCachedbStatCachedbEntryUpdateTime, family, node.first.get_ip_str().c_str(), when);
  }
}

}  // namespace

Ipv4::Ipv4(const unsigned char *address) {
  for (int i = 0; i < 4; ++i) bytes[i] = address[i];
}

bool Ipv4::operator<(const Ipv4 &other) const { return memcmp(bytes, other.bytes, sizeof bytes) < 0; }

std::string Ipv4::get_ip_str() const {
  char text[32];
  snprintf(text, sizeof text, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

Ipv6::Ipv6(const unsigned short *address) {
  for (int i = 0; i < 8; ++i) groups[i] = address[i];
}

// The first differing group decides. Equal addresses must yield false, as std::map needs a strict
// ordering.
bool Ipv6::operator<(const Ipv6 &other) const {
  for (int i = 0; i < 8; ++i) {
    if (groups[i] != other.groups[i]) return groups[i] < other.groups[i];
  }
  return false;
}

std::string Ipv6::get_ip_str() const {
  char text[64];
  snprintf(text, sizeof text, "%x:%x:%x:%x:%x:%x:%x:%x", groups[0], groups[1], groups[2], groups[3], groups[4],
           groups[5], groups[6], groups[7]);
  return text;
}

cache_entry_ipdb_t::~cache_entry_ipdb_t() {
  if (country_code) MY_FREE(country_code);
  if (location_string) MY_FREE(location_string);
}

// Replaces the whole content of the entry. Both texts are copied before anything old is freed, so
// when memory runs out the entry stays as it was.
int cache_entry_ipdb_t::set(const cache_parameter_ipdb_t &answer) {
  // The answer's texts are fixed fields; never read past them.
  size_t cc_len = strnlen(answer.country_code, CACHE_IPDB_TEXT_SIZE - 1);
  size_t loc_len = strnlen(answer.location_string, CACHE_IPDB_TEXT_SIZE - 1);
  char *cc = copy_text(answer.country_code, cc_len);
  char *loc = copy_text(answer.location_string, loc_len);
  if (cc == nullptr || loc == nullptr) {
    if (cc) MY_FREE(cc);
    if (loc) MY_FREE(loc);
    return KVT1_ERR_NOTENOUGHMEMORY;
  }
  if (country_code) MY_FREE(country_code);
  if (location_string) MY_FREE(location_string);
  category = static_cast<int16_t>(answer.category);
  category_2nd = static_cast<int16_t>(answer.category_2nd);
  category_3rd = static_cast<int16_t>(answer.category_3rd);
  flag = answer.flag;
  reputation = answer.reputation;
  age_rating = answer.age_rating;
  country_code = cc;
  country_code_length = static_cast<int32_t>(cc_len);
  location_string = loc;
  location_string_length = static_cast<int32_t>(loc_len);
  // The count is forced into 0 to 16, the size of the array: -1 becomes 0 and 20 becomes 16.
  int groups = answer.category_group_count;
  if (groups < 0) groups = 0;
  if (groups > CACHE_IPDB_MAX_GROUPS) groups = CACHE_IPDB_MAX_GROUPS;
  category_group_count = groups;
  // Slots past the count are zeroed because set_data copies the whole array, whatever the count.
  memset(category_group, 0, sizeof category_group);
  for (int i = 0; i < groups; ++i) category_group[i] = answer.category_group[i];
  volume_index = answer.volume_index;
  time = ::time(nullptr);
  count = 0;
  // The cost is fixed here and later subtracted unchanged on removal. Texts of 2 and 10 characters
  // cost 2 + 10 + 146 = 158.
  cost = cc_len + loc_len + CACHE_IPDB_ENTRY_FIXED_COST;
  return 0;
}

CacheContainer_ipdb::CacheContainer_ipdb(size_t budget) : budget_(budget) {}

CacheContainer_ipdb::~CacheContainer_ipdb() { clear(); }

// Needs the entry kept alive by the caller, which find does with its read lock. A position outside
// 0 to 9 is ignored.
void CacheContainer_ipdb::set_data(ip_match_r_ &r, int position, cache_entry_ipdb_t *e) {
  if (position < 0 || position >= 10) return;
  r.category[position] = e->category;
  r.category_2nd[position] = e->category_2nd;
  r.category_3rd[position] = e->category_3rd;
  r.flag[position] = static_cast<uint8_t>(e->flag);
  r.reputation[position] = static_cast<int32_t>(e->reputation);
  r.age_rating[position] = static_cast<int32_t>(e->age_rating);
  r.country_code_length[position] = e->country_code_length;
  // The extra byte carries the terminating NUL; set limits the length to 255, so at most 256 bytes
  // are copied.
  memcpy(r.country_code[position], e->country_code, e->country_code_length + 1);
  r.location_string_length[position] = e->location_string_length;
  memcpy(r.location_string[position], e->location_string, e->location_string_length + 1);
  r.category_group_count[position] = e->category_group_count;
  memcpy(r.category_group[position], e->category_group, sizeof e->category_group);
  r.volume_index[position] = static_cast<int32_t>(e->volume_index);
  // The count covers the highest position filled: position 0 raises 0 to 1, while position 2
  // leaves a count of 5 alone.
  if (r.count < position + 1) r.count = position + 1;
}

// Copies the answer out under the read lock, so r holds no pointer into the cache once the lock is
// gone.
int CacheContainer_ipdb::find(ip_match_r_ &r, CUrlComponents &url) {
  cache_entry_ipdb_t *hit = nullptr;
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(rw_lock_);
  if (url.is_ipv4format()) {
    if (!guard.locked()) return -1;
    auto it = map_v4_.find(Ipv4(url.ipv4()));
    if (it != map_v4_.end()) hit = it->second;
  } else if (url.is_ipv6format()) {
    if (!guard.locked()) return -1;
    auto it = map_v6_.find(Ipv6(url.ipv6()));
    if (it != map_v6_.end()) hit = it->second;
  } else {
    return KVT1_ERR_INVALIDPARAMETER;
  }
  if (hit != nullptr) {
    set_data(r, 0, hit);
    // Several readers can hit the same entry at once, so the two fields that change after
    // insertion need a mutex of their own. The new time also protects the entry from the next
    // shrink.
    ACE_Guard<ACE_Thread_Mutex> g(hit_mutex_);
    if (!g.locked()) return -1;
    hit->count += 1;
    hit->time = ::time(nullptr);
  }
  return 0;
}

// Builds the entry before taking the write lock, which keeps allocation and text copying out of
// the locked part.
int CacheContainer_ipdb::add(CUrlComponents &url, const cache_parameter_ipdb_t &answer) {
  cache_entry_ipdb_t *entry = new (std::nothrow) cache_entry_ipdb_t;
  if (entry == nullptr) return KVT1_ERR_NOTENOUGHMEMORY;
  int r = entry->set(answer);
  if (r != 0) {
    delete entry;
    return r;
  }
  size_t size = 0;
  {
    ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(rw_lock_);
    bool kept = false;
    if (guard.locked()) {
      if (url.is_ipv4format()) {
        // emplace leaves an existing node alone and reports false, so the new entry is then still
        // owned here and is deleted below.
        kept = map_v4_.emplace(Ipv4(url.ipv4()), entry).second;
      } else if (url.is_ipv6format()) {
        kept = map_v6_.emplace(Ipv6(url.ipv6()), entry).second;
      }
      if (kept) current_size_ += entry->cost;
      size = current_size_;
    }
    if (!kept) delete entry;
  }
  // Called after the guard's scope has ended, because remove takes the write lock itself. If the
  // lock failed above, size is still 0 and remove returns at once.
  remove(size);
  return 0;
}

int CacheContainer_ipdb::remove(size_t size) {
  // budget_ does not change after construction, so this common case is settled without a lock.
  if (budget_ >= size) return 0;
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(rw_lock_);
  if (!guard.locked()) return -1;
  // Each pass subtracts what it freed from both maps, keeping current_size_ equal to the sum of
  // the costs held.
  cache_shrink_locked(current_size_, budget_, CACHE_SHRINK_FIRST_AGE_IPDB, [&](time_t threshold) {
    current_size_ -= remove_older(map_v4_, threshold);
    current_size_ -= remove_older(map_v6_, threshold);
  });
  return 0;
}

int CacheContainer_ipdb::clear() {
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(rw_lock_);
  if (!guard.locked()) return -1;
  free_all(map_v4_);
  free_all(map_v6_);
  // Must be reset under the same lock as the maps are emptied, or a later add would count on top
  // of freed entries.
  current_size_ = 0;
  return 0;
}

// Holds the read lock for the whole listing, so look-ups go on but add, remove and clear wait
// until the last line is written.
int CacheContainer_ipdb::stat() {
  static const char *fn = "stat";
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(rw_lock_);
  if (!guard.locked()) return -1;
  WriteLog(4, fn, cache_msg::kCachedbStatCurrentCachedbSize, (int)current_size_);
  log_entries(fn, map_v4_, hit_mutex_, "ipv4");
  log_entries(fn, map_v6_, hit_mutex_, "ipv6");
  return 0;
}

size_t CacheContainer_ipdb::current_size() {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(rw_lock_);
  return current_size_;
}

size_t CacheContainer_ipdb::entry_count() {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(rw_lock_);
  return map_v4_.size() + map_v6_.size();
}
