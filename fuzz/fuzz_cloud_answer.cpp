// Feeds arbitrary bytes from the cloud look-up service to the answer
// reader (header block, status, Content-Length, body) over a socket pair,
// and the body, and the raw bytes, to the three JSON answer parsers.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/api_30.h"
#include "cloud/cloud_connection.h"
#include "cloud/cloud_settings.h"

namespace {

// Libfuzzer inputs stay far below a socket buffer, so the peer's bytes are
// all written before the reader starts.
constexpr size_t kMaxInput = 64 * 1024;

void parse_all(const std::string &text) {
  static handle_t_ handle = [] {
    handle_t_ h{};
    CloudMatching::set_default_cloud_conf(&h);
    return h;
  }();
  API_30 api(handle);
  API_30::response_body_t a, b;
  API_30::response_ip_body_t c;
  api.parse_response(text, a);
  api.parse_response_extra(text, b);
  api.parse_response_ip(text, c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput) return 0;
  parse_all(std::string(reinterpret_cast<const char *>(data), size));
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t w = write(fds[1], data + done, size - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  close(fds[1]);
  CloudMatching::connection_context_t ctx;
  CloudMatching::apply_timing(&ctx, 1000, 1000);
  ctx.socket_fd = fds[0];
  std::string body;
  bool exact = false;
  if (CloudMatching::recv_answer(&ctx, body, &exact) == 0) parse_all(body);
  close(fds[0]);
  return 0;
}
