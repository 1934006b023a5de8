#include "src/linux/kvt1d/L1_framing.h"

#include <cstring>

l1_frame_t_ l1_frame_next(const unsigned char *head, size_t available, bool privileged) {
  l1_frame_t_ f;
  const size_t hl = sizeof(deamon_packet_header_t_);
  if (available == 0) return f;
  if (head[0] != DEAMON_PACKET_HEADER_LENGTH) {
    f.kind = L1_FRAME_BROKEN;
    return f;
  }
  // The magic is refused as soon as it is there, before the whole header.
  if (available >= 4 && memcmp(head + 1, "KVT", 3) != 0) {
    f.kind = L1_FRAME_BROKEN;
    return f;
  }
  if (available < hl) return f;

  memcpy(&f.header, head, hl);
  const deamon_packet_header_t_ &h = f.header;
  if (!deamon_request_body_size_ok(h.command, h.param1, h.param2, h.body_size)) {
    f.kind = L1_FRAME_BAD_SIZE;
    return f;
  }
  f.body_size = h.body_size > 0 ? static_cast<size_t>(h.body_size) : 0;
  f.whole = hl + f.body_size;
  if (h.command < DEAMON_COMMAND_FIRST || h.command > DEAMON_COMMAND_LAST) {
    // Every such command has no body (see deamon_request_body_size_ok).
    f.kind = L1_FRAME_SKIP;
    return f;
  }
  if (available < f.whole) return f;
  f.kind = deamon_request_is_privileged(h.command, h.param1) && !privileged ? L1_FRAME_REFUSED : L1_FRAME_REQUEST;
  return f;
}
