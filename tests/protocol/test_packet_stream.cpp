// The packet loops over a real socket pair: what a send puts on the wire
// and how a read takes it back, and the send loop's failure line in each
// peer's own words.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "protocol/deamon_packet.h"
#include "protocol/deamon_packet_bodies.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

struct socket_pair {
  int fd[2] = {-1, -1};
  socket_pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~socket_pair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

TEST(PacketStream, APacketCarriesTheBodyItsSizeWordNamesAndReadsBackWhole) {
  socket_pair s;
  deamon_packet_body_check3_t_ sent;
  memset(&sent, 0, sizeof sent);
  sent.size = sizeof sent;
  snprintf(sent.url, sizeof sent.url, "http://example.com/a");
  sent.variant = 3;
  ASSERT_EQ(send_packet(s.fd[0], DEAMON_CMD_CHECK_URL, 0x41000000, 4, &sent, DEAMON_SEND_TEXTS_CLIENT), 0);
  // A bodiless packet, and one whose size word names less than its buffer:
  // only the named bytes go.
  ASSERT_EQ(send_packet(s.fd[0], DEAMON_COMMAND_REPLY, 5, 6, nullptr, DEAMON_SEND_TEXTS_DAEMON), 0);
  deamon_packet_body_dbversion_t_ short_body;
  memset(&short_body, 0x55, sizeof short_body);
  short_body.size = 8;
  ASSERT_EQ(send_packet(s.fd[0], DEAMON_COMMAND_REPLY, 0, 0, &short_body, DEAMON_SEND_TEXTS_DAEMON), 0);

  deamon_packet_body_check3_t_ got;
  memset(&got, 0, sizeof got);
  int command = 0, p1 = 0, p2 = 0;
  ASSERT_EQ(read_packet(s.fd[1], &command, &p1, &p2, &got, sizeof got), 0);
  EXPECT_EQ(command, DEAMON_CMD_CHECK_URL);
  EXPECT_EQ(p1, 0x41000000);
  EXPECT_EQ(p2, 4);
  EXPECT_EQ(memcmp(&got, &sent, sizeof got), 0);

  ASSERT_EQ(read_packet(s.fd[1], &command, &p1, &p2, nullptr, 0), 0);
  EXPECT_EQ(command, static_cast<int>(DEAMON_COMMAND_REPLY));
  EXPECT_EQ(p1, 5);
  EXPECT_EQ(p2, 6);

  // Read without a buffer: the 8 bytes are dropped, nothing more waits.
  ASSERT_EQ(read_packet(s.fd[1], &command, &p1, &p2, nullptr, 0), 0);
  close(s.fd[0]);
  s.fd[0] = -1;
  unsigned char rest[1];
  EXPECT_EQ(recv(s.fd[1], rest, 1, 0), 0);
}

TEST(PacketStream, ASendToAGonePeerFailsWithThatSidesLine) {
  struct side_case {
    const char *name;
    const deamon_send_texts_t_ *texts;
    const char *line;
    const char *not_line;
  };
  const side_case cases[] = {
      {"daemon", &DEAMON_SEND_TEXTS_DAEMON, "Interrupt write by error , errno = ", "Interrupt send by error"},
      {"client", &DEAMON_SEND_TEXTS_CLIENT, "Interrupt send by error , errno = ", "Interrupt write by error"},
  };
  for (const side_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = kvt1test::files::make_temp_dir("kvt1_packet_XXXXXX");
    ASSERT_FALSE(dir.empty());
    int sent = 0;
    const std::string trace = kvt1test::logs::traced_in(dir, [&] {
      socket_pair s;
      close(s.fd[1]);
      s.fd[1] = -1;
      sent = send_packet(s.fd[0], DEAMON_CMD_CHECK_BEGIN, 0, 0, nullptr, *c.texts);
    });
    EXPECT_EQ(sent, -1);
    EXPECT_NE(trace.find(c.line), std::string::npos) << trace;
    EXPECT_EQ(trace.find(c.not_line), std::string::npos) << trace;
    kvt1test::files::remove_tree(dir);
  }
}

}  // namespace
