/* Transport of one cloud connection: timed reads and writes over TLS or
 * the plain socket, request lines out, header lines in, the CONNECT
 * tunnel and the TLS close. The context and the I/O are the download
 * client's (engines/download_client.h); what is the cloud's own is the
 * timing taken from the cloud settings and the masking of its headers. */
#ifndef KVT1_CLOUD_TRANSPORT_H
#define KVT1_CLOUD_TRANSPORT_H

#include <string>
#include <vector>

#include "engines/download_client.h"

namespace CloudMatching {

/* ssl_enabled, proxy_enabled (through the proxy), proxy_auth_enabled,
 * socket_fd, the TLS objects and the proxy texts, as the download client
 * keeps them. */
typedef dl_context_t_ connection_context_t;

/* Longest answer body taken: a ten-item answer is a few KiB, an IP answer
 * with category groups a few more. */
constexpr unsigned long kMaxAnswerBody = 1UL << 20;

/* The readiness wait of a timed TLS step for a time-out in milliseconds:
 * 10 s above 19999, 1 s when timeout / 2000 is 0, else timeout / 2. */
long wait_span_ms(long timeout_ms);
/* Sets the context's time limits from the cloud settings: TLS reads and
 * writes limited to whole seconds of the send/receive time-out, the
 * handshake to three times the whole seconds of the connect time-out. */
void apply_timing(connection_context_t *ctx, int connect_timeout_ms, int sndrcv_timeout_ms);
/* Switches the readiness wait between the handshake's and the I/O's. */
void use_handshake_wait(connection_context_t *ctx, int connect_timeout_ms);
void use_io_wait(connection_context_t *ctx, int sndrcv_timeout_ms);

int write_ctx(connection_context_t *ctx, const void *buf, int len);
int read_ctx(connection_context_t *ctx, void *buf, int len);
/* 0, or KVT1_ERR_SENDFAIL. The whole joined text is written. */
int send_requests(connection_context_t *ctx, const std::vector<std::string> &lines);
/* Header lines with their line ends, the empty line last; 0 at the empty
 * line or the end of the stream, a negative value on a read failure (a
 * line or block over the download client's caps among them). */
int read_response_headers(connection_context_t *ctx, std::vector<std::string> &headers);
/* 0 tunnel open; 1 request not sent; 2 answer not read; 3 no answer
 * line; 4 status outside 200..299. */
int ready_proxy_by_connect(connection_context_t *ctx, const std::string &host, const std::string &port);
void close_ssl_connection(connection_context_t *ctx);
std::string get_last_error_message();

/* A request line as it may be traced: the lines that carry the access
 * value or the proxy credential keep only their header name. */
std::string mask_for_trace(const std::string &line);

}  // namespace CloudMatching

#endif
