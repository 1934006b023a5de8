/* The process-wide cache of name look-ups of the cloud client: host to
 * address and address to host, each map limited in entries, each entry
 * kept for a number of seconds (time()). */
#ifndef KVT1_CLOUD_DNS_CACHE_H
#define KVT1_CLOUD_DNS_CACHE_H

#include <time.h>

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>

namespace CloudMatching {

class DnsCache {
 public:
  /* host -> numeric address text, or "" when the name does not resolve. */
  typedef std::function<std::string(const std::string &host)> forward_resolver_t;
  /* numeric address -> host name, or "" when there is none. */
  typedef std::function<std::string(const std::string &address)> reverse_resolver_t;

  /* The one cache: 1,024 entries, 30 seconds; made on the first call. */
  static DnsCache *instance();

  /* A cache of its own (tests); empty resolvers mean the system's. */
  DnsCache(int limit, int timeout_sec, forward_resolver_t forward = nullptr, reverse_resolver_t reverse = nullptr);
  virtual ~DnsCache();
  DnsCache(const DnsCache &) = delete;
  DnsCache &operator=(const DnsCache &) = delete;

  /* The numeric address of the host, "0.0.0.0" when it does not resolve. */
  std::string get_host_addr(const std::string &host);
  /* The name of the address, or the address itself without one. */
  std::string get_host_name(const std::string &address);
  void set_cache_limit(int n);
  void set_cache_timeout(int seconds);

  /* Entries of the forward map (tests). */
  size_t host_count();

  struct cache_info {
    std::string looked_up;
    time_t stored_at = 0;
  };

 private:
  std::string lookup(std::map<std::string, cache_info> &map, const std::string &key, bool forward);

  std::map<std::string, cache_info> host_to_addr;
  std::map<std::string, cache_info> addr_to_host;
  int cache_limit;
  int cache_timeout_sec;
  std::shared_mutex rw_lock;
  forward_resolver_t forward_;
  reverse_resolver_t reverse_;
};

/* The system's resolvers the cache uses by default. */
std::string dns_resolve_system(const std::string &host);
std::string dns_reverse_system(const std::string &address);

}  // namespace CloudMatching

#endif
