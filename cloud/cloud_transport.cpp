// Cloud transport over the download client's context and I/O.
#include "cloud/cloud_transport.h"

#include <errno.h>
#include <string.h>
#include <strings.h>

#include <climits>

#include "cloud/cloud_texts.h"
#include "common/http_helpers.h"
#include "common/log/trace_log.h"
#include "kvt1.h"

using namespace cloud_text;

namespace CloudMatching {

// Runs the download client's context under the cloud's own time limits and trace masking.
// apply_timing sets the limits and leaves the I/O wait in place; use_handshake_wait and
// use_io_wait then replace only that wait, so a handshake belongs between the two calls.
// send_requests traces each line masked, joins the lines and writes them through write_ctx until
// nothing is left. The state lives in the context passed in.
long wait_span_ms(long timeout_ms) {
  if (timeout_ms > 19999) return 10000;
  // Integer division gives 0 for 0 to 1999, so these wait a full second; 2000 gives 1000 and 19999
  // gives 9999.
  if (timeout_ms / 2000 == 0) return 1000;
  return timeout_ms / 2;
}

void apply_timing(connection_context_t *ctx, int connect_timeout_ms, int sndrcv_timeout_ms) {
  dl_client_settings_t_ &s = ctx->settings;
  s.socket_timeout_ms = sndrcv_timeout_ms;
  s.connect_limit_ms = connect_timeout_ms;
  s.tls_io_limit_ms = static_cast<long>(sndrcv_timeout_ms / 1000) * 1000;
  // Cut to whole seconds before tripling: 5900 gives 15000, not 17700.
  s.handshake_limit_ms = static_cast<long>(connect_timeout_ms / 1000) * 3 * 1000;
  s.tls_wait_ms = wait_span_ms(sndrcv_timeout_ms);
  s.tls_verify = DL_TLS_VERIFY_UNLESS_SWITCHED_OFF;
  s.body_cap_bytes = kMaxAnswerBody;
}

void use_handshake_wait(connection_context_t *ctx, int connect_timeout_ms) {
  ctx->settings.tls_wait_ms = wait_span_ms(connect_timeout_ms);
}

void use_io_wait(connection_context_t *ctx, int sndrcv_timeout_ms) {
  ctx->settings.tls_wait_ms = wait_span_ms(sndrcv_timeout_ms);
}

int write_ctx(connection_context_t *ctx, const void *buf, int len) {
  // A negative length must stop here, since the cast to unsigned long would make it huge.
  if (len <= 0) return 0;
  return dl_write_ctx(ctx, static_cast<const unsigned char *>(buf), static_cast<unsigned long>(len));
}

int read_ctx(connection_context_t *ctx, void *buf, int len) {
  if (len <= 0) return 0;
  return dl_read_ctx(ctx, static_cast<unsigned char *>(buf), static_cast<unsigned long>(len));
}

std::string mask_for_trace(const std::string &line) {
  static const char *const kSecretHeaders[] = {kProxyAuthHeader, kAccessHeader, kUserAgentHeader};
  for (const char *h : kSecretHeaders) {
    size_t n = strlen(h);
    if (line.size() >= n && strncasecmp(line.c_str(), h, n) == 0) return line.substr(0, n);
  }
  return download_mask_for_trace(line);
}

int send_requests(connection_context_t *ctx, const std::vector<std::string> &lines) {
  std::string all;
  for (const std::string &line : lines) {
    // Only the trace gets the trimmed, masked copy; the line sent keeps its line end.
    WriteLog(4, "send_requests", kSendLine, mask_for_trace(trim(line)).c_str());
    all += line;
  }
  // A short plain send is continued: half a request must not go out as
  // a whole one.
  size_t done = 0;
  while (done < all.size()) {
    size_t left = all.size() - done;
    int w = write_ctx(ctx, all.data() + done, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    // Zero counts as failure too: done would not advance and the loop would not end.
    if (w <= 0) return KVT1_ERR_SENDFAIL;
    done += static_cast<size_t>(w);
  }
  return 0;
}

int read_response_headers(connection_context_t *ctx, std::vector<std::string> &headers) {
  return dl_read_response_headers(ctx, headers);
}

int ready_proxy_by_connect(connection_context_t *ctx, const std::string &host, const std::string &port) {
  // The exchange runs in the clear on the socket, TLS or not.
  return dl_ready_proxy_by_connect(ctx, host, port);
}

void close_ssl_connection(connection_context_t *ctx) { dl_close_ssl_connection(ctx); }

std::string get_last_error_message() { return strerror(errno); }

}  // namespace CloudMatching
