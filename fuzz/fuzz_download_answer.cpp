// Feeds arbitrary bytes from a download server to the client's buffered
// answer reader (header block, then lines with and without a length
// limit, then raw reads) over a socket pair, and as answer lines to the
// answer parser of every request kind.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engines/download_client.h"
#include "engines/download_protocol.h"
#include "support/socket_feed.h"

namespace {

// Libfuzzer inputs stay far below a socket buffer, so the peer's bytes are
// all written before the reader starts.
constexpr size_t kMaxInput = 64 * 1024;

void read_as_answer(const uint8_t *data, size_t size) {
  int fd = kvt1test::FeedSocketPair(data, size);
  if (fd < 0) return;
  dl_context_t_ ctx;
  dl_init_ctx(&ctx, 0, dl_client_settings_t_());
  ctx.socket_fd = fd;
  std::vector<std::string> headers;
  if (dl_read_response_headers(&ctx, headers) == 0) {
    std::string line;
    unsigned long limit = size > 0 ? data[0] : 0;
    while (dl_read_response_line(&ctx, line, limit) > 0) {
      limit = limit > 1 ? limit - 1 : 0;
    }
    unsigned char buf[256];
    while (dl_read_ctx(&ctx, buf, sizeof(buf)) > 0) {
    }
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput) return 0;
  read_as_answer(data, size);

  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  lines.push_back(cur);
  for (int reqid : {DL_REQID_DBINFO, DL_REQID_DELTALIST, DL_REQID_EXTRAINFO, DL_REQID_KEYWORDINFO}) {
    for (bool small : {false, true}) {
      dl_info_answer_t_ answer;
      dl_protocol_parse_answer(reqid, small, lines, answer);
    }
  }
  return 0;
}
