// The cloud settings accessors over the host's handle.
#include "cloud/cloud_settings.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "engines/host_conf.h"

namespace CloudMatching {

namespace {

// Turns the text slots of the host's handle into typed settings for the cloud client. An accessor
// that reads a slot goes through handle(), which gives the registered handle or, with none
// registered, a static one filled with the defaults. The shared state is the g_handle pointer, so
// a registration takes effect at the next accessor call.
handle_t_ *make_default_handle() {
  static handle_t_ h;
  set_default_cloud_conf(&h);
  return &h;
}

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// slots filled before registration.
std::atomic<const handle_t_ *> g_handle{nullptr};

const handle_t_ &handle() {
  const handle_t_ *h = g_handle.load(std::memory_order_acquire);
  if (h != nullptr) return *h;
  static const handle_t_ *defaults = make_default_handle();
  return *defaults;
}

}  // namespace

void set_conf_handle(const handle_t_ *h) { g_handle.store(h, std::memory_order_release); }

const handle_t_ *conf_handle() { return &handle(); }

void set_default_cloud_conf(handle_t_ *h) {
  const std::vector<kv_config_key_t> keys = host_conf_handle_keys(h, HOST_CONF_CLOUD);
  host_conf_set_defaults(keys.data(), keys.size());
}

int conf_number(const char *text) {
  errno = 0;
  // Out-of-range text makes strtol return LONG_MAX or LONG_MIN, which the clamps bring into int
  // range: "99999999999" gives 2147483647, "12ab" gives 12.
  long v = strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

bool conf_ssl_enabled(const handle_t_ &h) {
  // Tested before the conversion, because conf_number reads an empty text as 0 and would switch
  // TLS off.
  if (h.HYBRID_SSL_ENABLE[0] == '\0') return true;
  return conf_number(h.HYBRID_SSL_ENABLE) != 0;
}

std::string getHost() { return handle().HYBRID_CLOUD_HOST; }
std::string getPort() {
  // Fetched once, so the port slot and the TLS switch that picks 443 or 80 come from the same
  // handle.
  const handle_t_ &h = handle();
  if (h.HYBRID_CLOUD_PORT[0] == '\0') return conf_ssl_enabled(h) ? "443" : "80";
  return h.HYBRID_CLOUD_PORT;
}
bool isHybridSSLEnable() { return conf_ssl_enabled(handle()); }
bool getKeepAlive() { return conf_number(handle().HYBRID_KEEP_ALIVE_ENABLE) != 0; }
int getMaxConnection() { return conf_number(handle().HYBRID_KEEP_ALIVE_CONNECTION_MAX); }
int getKeepAliveTimeout() { return conf_number(handle().HYBRID_KEEP_ALIVE_TIMEOUT); }
int getServerConnectTimeout() { return conf_number(handle().HYBRID_SERVER_CONNECT_TIMEOUT); }
int getSndRcvTimeout() { return conf_number(handle().HYBRID_SND_RCV_TIMEOUT); }
int getCacheMode() { return conf_number(handle().HYBRID_CACHE_MODE); }
int getCacheSize() { return conf_number(handle().HYBRID_CACHEDB_MAX); }
bool isProxyEnable() { return handle().PROXY_HOST[0] != '\0'; }
std::string getProxyHost() { return handle().PROXY_HOST; }
std::string getProxyPort() { return handle().PROXY_PORT; }
std::string getProxyAccount() { return handle().PROXY_USER; }
std::string getProxyPassword() { return handle().PROXY_PASSWORD; }
std::string getSourceIpv4() { return handle().X_SOURCE_IP_V4; }
std::string getSourcePortRange() { return handle().X_SOURCE_PORT_RANGE; }
std::string getProxyClientUA() { return std::string(); }
bool isDnsCache_enable() { return true; }
int getDnsCache_timeout_sec() { return 30; }

}  // namespace CloudMatching
