// The DNS cache: shared read lock for hits, the resolver run with no lock
// held, the write lock only to store.
#include "cloud/dns_cache.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include <mutex>

#include "cloud/cloud_texts.h"
#include "common/log/trace_log.h"

using namespace cloud_text;

namespace CloudMatching {

namespace {
constexpr int kDefaultLimit = 1024;
constexpr int kDefaultTimeoutSec = 30;
// Longest address or name text kept.
constexpr size_t kMaxText = 1023;
}  // namespace

// Takes the first entry of getaddrinfo's list, which may be IPv4 or IPv6 because the family is
// left open. NI_NUMERICHOST then prints it as digits without a reverse query.
std::string dns_resolve_system(const std::string &host) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::string();
  char buf[kMaxText + 1] = "";
  int r = getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof(buf), nullptr, 0, NI_NUMERICHOST);
  freeaddrinfo(res);
  return r == 0 ? std::string(buf) : std::string();
}

std::string dns_reverse_system(const std::string &address) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  // AI_NUMERICHOST makes getaddrinfo parse the text as an address only, so a host name passed here
  // fails instead of causing a forward query.
  hints.ai_flags = AI_NUMERICHOST;
  struct addrinfo *res = nullptr;
  if (getaddrinfo(address.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::string();
  char buf[kMaxText + 1] = "";
  // NI_NAMEREQD makes an address without a name fail; otherwise getnameinfo would hand back the
  // numeric text as if it were a name.
  int r = getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof(buf), nullptr, 0, NI_NAMEREQD);
  freeaddrinfo(res);
  return r == 0 ? std::string(buf) : std::string();
}

DnsCache *DnsCache::instance() {
  // Never destroyed: worker threads may still look up while the process ends.
  static DnsCache *cache = new DnsCache(kDefaultLimit, kDefaultTimeoutSec);
  return cache;
}

DnsCache::DnsCache(int limit, int timeout_sec, forward_resolver_t forward, reverse_resolver_t reverse)
    : cache_limit(limit),
      cache_timeout_sec(timeout_sec),
      forward_(forward ? std::move(forward) : forward_resolver_t(dns_resolve_system)),
      reverse_(reverse ? std::move(reverse) : reverse_resolver_t(dns_reverse_system)) {}

DnsCache::~DnsCache() = default;

// A lower limit evicts nothing here; lookup applies it at its next store. With 0 nothing more is
// stored, while entries already held are still served until they expire.
void DnsCache::set_cache_limit(int n) {
  std::unique_lock<std::shared_mutex> lock(rw_lock);
  cache_limit = n;
  WriteLog(3, "set_cache_limit", kSetLimit, n);
}

// Entry ages are worked out at look-up, so the new timeout also governs entries already stored; 0
// keeps them from expiring.
void DnsCache::set_cache_timeout(int seconds) {
  std::unique_lock<std::shared_mutex> lock(rw_lock);
  cache_timeout_sec = seconds;
  WriteLog(3, "set_cache_timeout", kSetTimeout, seconds);
}

size_t DnsCache::host_count() {
  std::shared_lock<std::shared_mutex> lock(rw_lock);
  return host_to_addr.size();
}

std::string DnsCache::lookup(std::map<std::string, cache_info> &map, const std::string &key, bool forward) {
  const char *fn = forward ? "get_host_addr" : "get_host_name";
  {
    std::shared_lock<std::shared_mutex> lock(rw_lock);
    auto it = map.find(key);
    if (it != map.end()) {
      time_t now = time(nullptr);
      // An entry stored at second 100 with a timeout of 30 is a hit at 130 and a miss at 131.
      if (cache_timeout_sec == 0 || it->second.stored_at + cache_timeout_sec >= now) {
        // The text is copied before the lock is given up, because another thread may then clear
        // the map and free the entry.
        std::string hit = it->second.looked_up;
        lock.unlock();
        if (forward) {
          WriteLog(4, fn, kAddrByCache, key.c_str(), hit.c_str());
        } else {
          WriteLog(4, fn, kNameByCache, key.c_str(), hit.c_str());
        }
        return hit;
      }
    }
  }
  // Threads that miss the same key together each run the resolver, and the last store wins.
  std::string found = forward ? forward_(key) : reverse_(key);
  if (found.size() > kMaxText) found.resize(kMaxText);
  // Failures are stored like answers, so a name that does not resolve is not asked again until its
  // entry expires.
  if (found.empty()) found = forward ? std::string(kUnresolved) : key;
  {
    std::unique_lock<std::shared_mutex> lock(rw_lock);
    if (cache_limit != 0) {
      // A full map is emptied whole: with a limit of 1024, a store that finds 1024 entries leaves
      // one, even when it only refreshes an expired key.
      if (map.size() >= static_cast<size_t>(cache_limit)) {
        WriteLog(3, fn, kClearCache, static_cast<int>(map.size()), cache_limit);
        map.clear();
      }
      cache_info &entry = map[key];
      entry.looked_up = found;
      entry.stored_at = time(nullptr);
      if (forward) {
        WriteLog(4, fn, kInsertAddr, static_cast<int>(map.size()), key.c_str(), found.c_str());
      } else {
        WriteLog(4, fn, kInsertName, static_cast<int>(map.size()), found.c_str(), key.c_str());
      }
    }
  }
  if (forward) {
    WriteLog(4, fn, kGotAddr, key.c_str(), found.c_str());
  } else {
    WriteLog(4, fn, kGotName, key.c_str(), found.c_str());
  }
  return found;
}

std::string DnsCache::get_host_addr(const std::string &host) { return lookup(host_to_addr, host, true); }

std::string DnsCache::get_host_name(const std::string &address) { return lookup(addr_to_host, address, false); }

}  // namespace CloudMatching
