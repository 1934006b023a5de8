// Feeds arbitrary bytes from the cloud look-up service to the answer
// reader (header block, status, Content-Length, body) over a socket pair,
// and the body, and the raw bytes, to the three JSON answer parsers.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/api_30.h"
#include "cloud/cloud_connection.h"
#include "cloud/cloud_settings.h"
#include "support/socket_feed.h"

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
  int fd = kvt1test::FeedSocketPair(data, size);
  if (fd < 0) return 0;
  CloudMatching::connection_context_t ctx;
  CloudMatching::apply_timing(&ctx, 1000, 1000);
  ctx.socket_fd = fd;
  std::string body;
  bool exact = false;
  if (CloudMatching::recv_answer(&ctx, body, &exact) == 0) parse_all(body);
  close(fd);
  return 0;
}
