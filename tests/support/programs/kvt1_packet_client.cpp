// Sends one request to a daemon socket and prints the reply, so a test can
// talk to the daemon as another user (setpriv, runuser).
//   kvt1_packet_client <socket> <command> <param1> <param2> [body_size]
// Prints "result=<param1> command=<command> body=<bytes>". Exit 0 with a
// reply, 1 when the connect failed, 2 when the connection closed or timed
// out without a reply, 3 on bad arguments.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/packet_client.h"

int main(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s <socket> <command> <param1> <param2> [body_size]\n", argv[0]);
    return 3;
  }
  kvt1test::packet_client c;
  if (!c.connect(argv[1])) {
    printf("connect failed errno=%d %s\n", errno, strerror(errno));
    return 1;
  }
  uint32_t body_size = argc > 5 ? static_cast<uint32_t>(strtoul(argv[5], nullptr, 10)) : 0;
  std::string body = body_size ? kvt1test::packet_client::body(body_size) : std::string();
  if (!c.send_request(static_cast<uint32_t>(strtoul(argv[2], nullptr, 10)), atoi(argv[3]), atoi(argv[4]), body))
    return 2;
  kvt1test::packet_reply r;
  if (c.read_reply(r) != kvt1test::read_status::reply) {
    printf("no reply\n");
    return 2;
  }
  printf("result=%d command=%u body=%d\n", r.param1, r.command, r.body_size);
  return 0;
}
