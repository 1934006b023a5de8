/* One HTTP connection to the cloud look-up service: direct or through an
 * HTTP proxy (absolute-form requests in the clear, a CONNECT tunnel for
 * TLS), one request out and one answer in at a time. Used by one thread
 * at a time: the one the pool handed it to. */
#ifndef KVT1_CLOUD_CONNECTION_H
#define KVT1_CLOUD_CONNECTION_H

#include <stdint.h>

#include <string>
#include <vector>

#include "cloud/cloud_transport.h"

namespace CloudMatching {

/* One answer from the context: the steps of CConnection::recv_response
 * (same results). exact tells whether the framing allows the next request
 * on the same connection. */
int recv_answer(connection_context_t *ctx, std::string &text, bool *exact);

class CConnection {
 public:
  /* Reads the TLS switch, the proxy and the three time-outs now. */
  CConnection();
  ~CConnection();
  CConnection(const CConnection &) = delete;
  CConnection &operator=(const CConnection &) = delete;

  /* 0; -1 the peer does not resolve; KVT1_ERR_SOCKETFAIL,
   * KVT1_ERR_CONNECTFAIL (refused, tunnel or TLS failed) or
   * KVT1_ERR_CONNECTTIMEOUT. Nothing stays open on failure. */
  int connect();
  int disconnect();
  int reconnect();
  /* 0 or KVT1_ERR_SENDFAIL. */
  int send_request(const std::vector<std::string> &lines);
  /* Appends the answer body to text: 0; -1 headers not read; -2 no header
   * line; -3 status outside 200..299; -4 body not read (failed read, bad or
   * over-cap Content-Length, fewer bytes than announced). */
  int recv_response(std::string &text);

  void complete(bool flag) { completed_flag = flag ? 1 : 0; }
  bool is_completed() const { return completed_flag != 0; }
  bool is_connected() const { return connected_flag != 0; }
  bool is_closed() const { return closed_flag != 0; }
  bool is_keepalive_limit() const;
  /* True after an answer whose framing was exact (Content-Length read
   * whole, nothing after it, not chunked, no "Connection: close", HTTP/1.1):
   * only then may the next request go over the same connection. */
  bool is_reusable() const { return reusable_; }
  /* True when bytes (or the peer's close) wait unread on the socket: a
   * kept connection in that state must not carry the next request. */
  bool has_pending_input() const;

  int64_t get_last_used() const { return last_used; }
  void set_last_used(int64_t t) { last_used = t; }
  int socket_fd() const { return context.socket_fd; }

 private:
  int fail_socket(int fd, int code);

  connection_context_t context;
  uint8_t connected_flag = 0;
  uint8_t closed_flag = 0;
  uint8_t completed_flag = 0;
  int64_t last_used = 0;
  int keepalive_timeout = 0;
  int connect_timeout = 0;
  int sndrcv_timeout = 0;
  /* Dead peers on long-idle kept connections are found by TCP itself. */
  uint8_t tcp_keepalive = 1;
  bool reusable_ = false;
};

}  // namespace CloudMatching

#endif
