/* A raw client of the daemon socket that can send well-formed and
 * malformed packets and read replies with a time limit. */
#ifndef KVT1_TEST_PACKET_CLIENT_H
#define KVT1_TEST_PACKET_CLIENT_H

#include <stdint.h>

#include <string>

#include "support/wait.h"

namespace kvt1test {

struct packet_reply {
  uint8_t header_length = 0;
  std::string magic;
  uint32_t command = 0;
  int32_t param1 = 0;
  int32_t param2 = 0;
  int32_t body_size = 0;
  std::string body;
};

/* What read_reply saw. */
enum class read_status { reply, closed, timeout, broken };

class packet_client {
 public:
  packet_client() = default;
  ~packet_client();
  packet_client(const packet_client &) = delete;
  packet_client &operator=(const packet_client &) = delete;

  /* Connects to the socket path; false (errno kept) on failure. */
  bool connect(const std::string &path);
  void close();
  int fd() const { return fd_; }

  /* A header with every byte chosen by the caller. */
  static std::string header(uint32_t command, int32_t param1, int32_t param2, int32_t body_size,
                            uint8_t header_length = 20, const char *magic = "KVT");
  /* A body of size bytes, zero but for its u32 size field. */
  static std::string body(uint32_t size);

  /* Sends all bytes; false when the peer is gone. */
  bool send_raw(const std::string &bytes);
  /* A well-formed request: header with body_size = body length, then body. */
  bool send_request(uint32_t command, int32_t param1, int32_t param2, const std::string &body = std::string());

  /* Reads one reply (header and its body) within timeout_ms. */
  read_status read_reply(packet_reply &out, int timeout_ms = kPatienceMs);
  /* True when the daemon closed the connection within timeout_ms (input
   * that arrives first is skipped). */
  bool wait_closed(int timeout_ms = kPatienceMs);
  /* True when nothing arrives within timeout_ms and the connection stays open. */
  bool quiet_for(int timeout_ms);

 private:
  /* 1 byte read, 0 closed, -1 timeout, -2 error. */
  int read_exact(char *buf, size_t n, int timeout_ms);
  int fd_ = -1;
};

}  // namespace kvt1test

#endif
