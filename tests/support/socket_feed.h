/* Bytes as a peer would send them: a socket pair whose read end holds the
 * bytes and then the peer's close. For readers that take a socket. */
#ifndef KVT1_TEST_SOCKET_FEED_H
#define KVT1_TEST_SOCKET_FEED_H

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace kvt1test {

/* The read end (the caller closes it), or -1 when no pair could be made.
 * The bytes are all written before it returns, so they must fit in a
 * socket buffer. */
inline int FeedSocketPair(const uint8_t *data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
  size_t done = 0;
  while (done < size) {
    ssize_t w = write(fds[1], data + done, size - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  close(fds[1]);
  return fds[0];
}

}  // namespace kvt1test

#endif
