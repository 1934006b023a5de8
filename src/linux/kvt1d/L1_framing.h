/* Packet framing of the daemon socket's input: what the bytes at the head
 * of a connection's stream are, without reading or writing anything. The
 * caller keeps the buffer and consumes what the answer says. */
#ifndef KVT1D_L1_FRAMING_H
#define KVT1D_L1_FRAMING_H

#include <stddef.h>

#include "protocol/deamon_packet.h"

enum l1_frame_kind_t_ {
  /* Not a whole packet yet: more bytes are needed (whole is known once
   * the header is). */
  L1_FRAME_NEED_MORE,
  /* The length byte is not 20, or the magic is not "KVT": the stream can
   * no longer be framed. */
  L1_FRAME_BROKEN,
  /* The header announces a body its command does not take: the rest of
   * the stream cannot be framed, and nothing is waited for or allocated. */
  L1_FRAME_BAD_SIZE,
  /* A command nobody serves (the wake-up packet, an unknown command):
   * whole bytes to drop, no reply. */
  L1_FRAME_SKIP,
  /* A whole request whose command needs a privileged peer, from one that
   * is not: whole bytes to drop, answered with a refusal. */
  L1_FRAME_REFUSED,
  /* A whole request: the header, then body_size bytes. */
  L1_FRAME_REQUEST,
};

struct l1_frame_t_ {
  l1_frame_kind_t_ kind = L1_FRAME_NEED_MORE;
  /* Valid once 20 bytes have arrived (every kind but NEED_MORE without
   * whole, and BROKEN). */
  deamon_packet_header_t_ header{};
  size_t body_size = 0;
  /* Header and body; 0 while the header is incomplete. */
  size_t whole = 0;
};

/* The packet at the head of a stream of which available bytes have
 * arrived; head holds the first min(available, 20) of them contiguously
 * (the body may sit elsewhere). privileged: the peer is root or the
 * daemon's own user. */
l1_frame_t_ l1_frame_next(const unsigned char *head, size_t available, bool privileged);

#endif
