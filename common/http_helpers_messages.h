/* BYTE-EXACT TEXTS of the HTTP helpers. Log readers match them as they
 * are, spelling included ("sterror"); do not reword or correct them. */
#ifndef KVT1_HTTP_HELPERS_MESSAGES_H
#define KVT1_HTTP_HELPERS_MESSAGES_H

#define HTTP_HELPERS_FN_STATUS "get_http_status"
#define HTTP_HELPERS_FN_LOCAL_IP "get_local_ip"
#define HTTP_HELPERS_FN_PORT "port_is_available"

#define HTTP_HELPERS_MSG_BAD_STATUS "Invalid response HTTP Status line. response = [%s]"
#define HTTP_HELPERS_MSG_NO_LOCAL_IP "Failed get local IP"
#define HTTP_HELPERS_MSG_NO_SOCKET "Cannot create socket. errno = %d ,sterror = %s"
#define HTTP_HELPERS_MSG_BIND_FAILED "Failed bind socket[%d] . errno = %d , errstr = %s"

/* Answers callers and peers take as they are. */
#define HTTP_HELPERS_DEFAULT_HTTP_PORT "http"
#define HTTP_HELPERS_DEFAULT_SSL_PORT "https"
#define HTTP_HELPERS_NO_LOCAL_IP "0.0.0.0"

#endif
