// The send loop both peers use and the client's receive side.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <vector>

#include "common/log/trace_log.h"
#include "protocol/deamon_packet.h"
#include "protocol/deamon_packet_bodies.h"
#include "protocol/deamon_packet_messages.h"

// Moves whole packets over a stream socket: a fixed header, then an optional body whose first four
// bytes give its own total size. Sending goes from send_packet through send_stream, which repeats
// until every byte is taken, and the caller picks the log texts of its side. Reading takes the
// header first, checks it, and only then decides from its body size whether to store, drop or
// refuse the body. A stream whose next header can no longer be found is shut down, but the
// descriptor stays open for its owner to close.
const deamon_send_texts_t_ DEAMON_SEND_TEXTS_DAEMON = {DP_MSG_SEND_EINTR, DP_MSG_DAEMON_SEND_CLOSED,
                                                       DP_MSG_DAEMON_SEND_ERROR};
const deamon_send_texts_t_ DEAMON_SEND_TEXTS_CLIENT = {DP_MSG_SEND_EINTR, DP_MSG_CLIENT_SEND_CLOSED,
                                                       DP_MSG_CLIENT_SEND_ERROR};

// Returns len once all bytes are sent, 0 if send itself returned 0, and -1 on an error. A short
// send only advances the offset: with len 100 and 60 taken, the next round offers the remaining
// 40.
long send_stream(int sock, const unsigned char *data, int len, const deamon_send_texts_t_ &texts) {
  static const char fn[] = "send_stream";
  long sent = 0;
  while (sent < len) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error here; without it SIGPIPE
    // could end the process.
    ssize_t n = send(sock, data + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n == 0) {
      WriteLog(4, fn, "%s", texts.closed);
      return 0;
    }
    if (errno == EINTR) {
      WriteLog(4, fn, "%s", texts.eintr);
      continue;
    }
    // Saved first, because the logging call may change errno.
    int err = errno;
    WriteLog(1, fn, texts.error, err, strerror(err));
    return -1;
  }
  return sent;
}

int send_packet(int sock, int command, int param1, int param2, const void *body, const deamon_send_texts_t_ &texts) {
  uint32_t body_size = 0;
  // The size counts these four bytes too, so the body is sent from its start. A body that says 12
  // goes out as 20 header bytes and then 12 more. A null body sends the header alone.
  if (body) memcpy(&body_size, body, sizeof body_size);
  deamon_packet_header_t_ h;
  deamon_packet_make_header(&h, static_cast<uint32_t>(command), param1, param2, static_cast<int32_t>(body_size));
  if (send_stream(sock, reinterpret_cast<const unsigned char *>(&h), sizeof h, texts) != static_cast<long>(sizeof h))
    return -1;
  if (body_size > 0 && send_stream(sock, static_cast<const unsigned char *>(body), static_cast<int>(body_size),
                                   texts) != static_cast<long>(body_size))
    return -1;
  return 0;
}

namespace {

// 1 byte received, 0 peer closed, -1 error; EINTR repeated.
int recv_some(int sock, unsigned char *buffer, size_t n, ssize_t *got) {
  static const char fn[] = "read_stream";
  for (;;) {
    ssize_t r = recv(sock, buffer, n, 0);
    if (r > 0) {
      *got = r;
      return 1;
    }
    if (r == 0) {
      WriteLog(4, fn, DP_MSG_RECV_CLOSED);
      return 0;
    }
    if (errno == EINTR) {
      WriteLog(4, fn, DP_MSG_RECV_EINTR);
      continue;
    }
    int err = errno;
    WriteLog(1, fn, DP_MSG_RECV_ERROR, err, strerror(err));
    return -1;
  }
}

// Header bytes, validated; -1 on a failure (a broken header shuts the
// socket down).
int read_header(int sock, deamon_packet_header_t_ *h) {
  unsigned char bytes[sizeof(deamon_packet_header_t_)];
  ssize_t got = 0;
  // The length byte is read alone so that a wrong one is refused at once, without waiting for 19
  // more bytes that may never come.
  if (recv_some(sock, bytes, 1, &got) != 1) return -1;
  int length = bytes[0];
  if (length != DEAMON_PACKET_HEADER_LENGTH) {
    // Another length: the stream is not ours to read on.
    WriteLog(1, "read_packet", DP_MSG_BROKEN);
    shutdown(sock, SHUT_RDWR);
    return -1;
  }
  if (read_stream(sock, length - 1, bytes + 1) <= 0) return -1;
  if (!deamon_packet_header_valid(bytes)) {
    WriteLog(1, "read_packet", DP_MSG_BROKEN);
    shutdown(sock, SHUT_RDWR);
    return -1;
  }
  memcpy(h, bytes, sizeof *h);
  return 0;
}

// The largest body a packet read without a buffer may carry; it is read
// and dropped so the next exchange starts at a header.
constexpr int kDropMax = DEAMON_BODY_REQUEST_MAX;

// size must be above 0: read_stream answers 0 for an empty read, which would count as a failure
// here.
int drop_body(int sock, int size) {
  std::vector<unsigned char> drop(static_cast<size_t>(size));
  return read_stream(sock, size, drop.data()) <= 0 ? -1 : 0;
}

void put_header(const deamon_packet_header_t_ &h, int *command, int *param1, int *param2) {
  if (command) *command = static_cast<int>(h.command);
  if (param1) *param1 = h.param1;
  if (param2) *param2 = h.param2;
}

}  // namespace

// Returns exactly len or -1, and 0 only when len is not positive. A peer that closes midway also
// gives -1, so a partial read is never reported as success.
long read_stream(int sock, int len, unsigned char *buffer) {
  if (len <= 0) return 0;
  long have = 0;
  while (have < len) {
    ssize_t got = 0;
    if (recv_some(sock, buffer + have, static_cast<size_t>(len - have), &got) != 1) return -1;
    have += got;
  }
  return have;
}

// The output values are written only on success. A null body means the caller expects none: up to
// kDropMax bytes are then discarded.
int read_packet(int sock, int *command, int *param1, int *param2, void *body, int capacity) {
  deamon_packet_header_t_ h;
  if (read_header(sock, &h) != 0) return -1;
  if (h.body_size > 0) {
    if (body && h.body_size <= capacity) {
      if (read_stream(sock, h.body_size, static_cast<unsigned char *>(body)) <= 0) return -1;
    } else if (!body && h.body_size <= kDropMax) {
      if (drop_body(sock, h.body_size) != 0) return -1;
    } else {
      WriteLog(1, "read_packet", DP_MSG_BODY_TOO_BIG, h.body_size, body ? capacity : 0);
      // The unread body would be taken for the next header, so the connection cannot be used
      // further.
      shutdown(sock, SHUT_RDWR);
      return -1;
    }
  }
  put_header(h, command, param1, param2);
  return 0;
}

// On success with a body, the caller owns holder->payload and releases it with free. A packet
// without a body leaves holder untouched, so set it up before the call. Returns -2 when memory
// runs out, -1 on other failures.
int read_packet_dyn_body(int sock, int *command, int *param1, int *param2, deamon_packet_body_dyn_body_t_ *holder) {
  static const char fn[] = "read_packet_dyn_body";
  deamon_packet_header_t_ h;
  if (read_header(sock, &h) != 0) return -1;
  if (h.body_size > 0) {
    if (!holder && h.body_size <= kDropMax) {
      if (drop_body(sock, h.body_size) != 0) return -1;
    } else if (!holder) {
      WriteLog(1, fn, DP_MSG_BODY_TOO_BIG, h.body_size, 0);
      shutdown(sock, SHUT_RDWR);
      return -1;
    } else {
      // The two head fields take 8 bytes; a smaller body would make the subtraction below wrap
      // around.
      if (h.body_size < 8) {
        WriteLog(1, fn, DP_MSG_DYN_BODY_BAD, h.body_size, 0u);
        shutdown(sock, SHUT_RDWR);
        return -1;
      }
      unsigned char head[8];
      if (read_stream(sock, 8, head) <= 0) return -1;
      uint32_t size, second;
      memcpy(&size, head, 4);
      memcpy(&second, head + 4, 4);
      // The head's size must describe exactly the bytes that follow, or
      // the payload copy would run past what arrived.
      if (size != static_cast<uint32_t>(h.body_size)) {
        WriteLog(1, fn, DP_MSG_DYN_BODY_BAD, h.body_size, size);
        shutdown(sock, SHUT_RDWR);
        return -1;
      }
      // For a body of 20 bytes, 8 are already read and 12 remain.
      size_t rest = size - 8;
      // At least one byte is requested, so a null result can only mean failure, even with no
      // payload.
      unsigned char *payload = static_cast<unsigned char *>(malloc(rest ? rest : 1));
      if (!payload) {
        WriteLog(1, fn, DP_MSG_DYN_BODY_NOMEM, h.body_size);
        shutdown(sock, SHUT_RDWR);
        return -2;
      }
      if (rest > 0 && read_stream(sock, static_cast<int>(rest), payload) <= 0) {
        free(payload);
        return -1;
      }
      // Filled only after the whole payload has arrived, so a failed read leaves holder as it was.
      holder->size = size;
      holder->second = second;
      holder->payload = payload;
    }
  }
  put_header(h, command, param1, param2);
  return 0;
}
