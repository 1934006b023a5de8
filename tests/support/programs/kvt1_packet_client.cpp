// Talks to a daemon socket as whoever runs it (setpriv, runuser), so a
// test can be another user:
//   kvt1_packet_client <socket> <command> <param1> <param2> [body_size]
//     sends one request and prints "result=<param1> command=<command>
//     body=<bytes>". Exit 0 with a reply, 1 when the connect failed, 2 when
//     the connection closed or timed out without a reply, 3 on bad
//     arguments.
//   kvt1_packet_client <socket> hold <count>
//     opens count connections, each answered once (a version request),
//     prints "accepted=<answered> refused=<closed or failed>", keeps the
//     answered ones open until standard input ends, then exits 0.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "support/packet_client.h"

namespace {

int hold(const char *socket_path, int count) {
  std::vector<std::unique_ptr<kvt1test::packet_client>> held;
  int refused = 0;
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<kvt1test::packet_client> c(new kvt1test::packet_client);
    kvt1test::packet_reply r;
    if (c->connect(socket_path) && c->send_request(6, 0, 0) && c->read_reply(r) == kvt1test::read_status::reply)
      held.push_back(std::move(c));
    else
      ++refused;
  }
  printf("accepted=%d refused=%d\n", static_cast<int>(held.size()), refused);
  fflush(stdout);
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[2], "hold") == 0) return hold(argv[1], atoi(argv[3]));
  if (argc < 5) {
    fprintf(stderr, "usage: %s <socket> <command> <param1> <param2> [body_size]\n", argv[0]);
    fprintf(stderr, "       %s <socket> hold <count>\n", argv[0]);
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
