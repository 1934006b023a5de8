/* Settings of the cloud look-up client, read from the host's handle on
 * every call (no copy, no cache). The host registers its handle once at
 * start, after it has filled it; until then a handle with the defaults is
 * read. */
#ifndef KVT1_CLOUD_SETTINGS_H
#define KVT1_CLOUD_SETTINGS_H

#include <string>

#include "common/handle.h"

namespace CloudMatching {

/* Registers the handle the accessors read (null: the defaults again). It
 * must outlive every cloud call and is not written after registration. */
void set_conf_handle(const handle_t_ *handle);
/* The handle the accessors read now. */
const handle_t_ *conf_handle();
/* Fills every cloud slot of the handle with its default. */
void set_default_cloud_conf(handle_t_ *handle);

/* The decimal reading of a stored text: leading blanks and a sign are
 * taken, reading stops at the first non-digit, nothing gives 0. */
int conf_number(const char *text);
/* HYBRID_SSL_ENABLE of this handle: TLS unless it reads as 0 (an empty
 * slot keeps TLS on: the access value must not cross in the clear). */
bool conf_ssl_enabled(const handle_t_ &handle);

std::string getHost();
std::string getPort();
bool isHybridSSLEnable();
bool getKeepAlive();
int getMaxConnection();
int getKeepAliveTimeout();     /* milliseconds */
int getServerConnectTimeout(); /* milliseconds */
int getSndRcvTimeout();        /* milliseconds */
int getCacheMode();
int getCacheSize();
bool isProxyEnable();
std::string getProxyHost();
std::string getProxyPort();
std::string getProxyAccount();
std::string getProxyPassword();
std::string getSourceIpv4();
std::string getSourcePortRange();
std::string getProxyClientUA(); /* always empty */
bool isDnsCache_enable();       /* always true */
int getDnsCache_timeout_sec();  /* always 30 */

}  // namespace CloudMatching

#endif
