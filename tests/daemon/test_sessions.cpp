// Session rules of the level-2 machines through a real kvt1d, as one
// script of steps over several connections: check sessions open for every
// connection, the one management session held by one connection, and
// every request answered.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "kvt1.h"
#include "protocol/deamon_packet_bodies.h"
#include "support/daemon_runner.h"
#include "support/packet_client.h"
#include "support/wait.h"

namespace {

using kvt1test::daemon_runner;
using kvt1test::packet_client;
using kvt1test::packet_reply;
using kvt1test::read_status;

// Any answer but the refusals: the request reached its handler.
constexpr int kServed = -1;

// SEND waits for a reply and compares its result. The two closing operations read no reply, so the
// result in their rows is not checked.
enum op_t { SEND, CLOSE, SEND_HALF_AND_CLOSE };

// conn is an index into the connections of one run: steps with the same number talk over the same
// client, which is how a script tells a session's holder from the others.
struct step_t {
  const char *what;
  int conn;
  op_t op;
  uint32_t command = 0;
  int result = 0;
  // A close reaches the daemon in its own time: the request is asked again
  // until that answer comes (each refusal changes nothing).
  bool once_the_close_is_seen = false;
};

std::string body_for(uint32_t command) {
  if (command == 7) {
    std::string b = packet_client::body(DEAMON_BODY_CHECK3_SIZE);
    // The 17 bytes are the address without its terminating zero.
    memcpy(&b[172], "http://x.example/", 17);
    return b;
  }
  if (command == 18) return packet_client::body(DEAMON_BODY_USRDB_SIZE);
  return std::string();
}

// Must agree with body_for: variant 2 of command 7 goes with the check3 body size, and a
// mismatched size would be refused before any session rule is reached.
int32_t param2_for(uint32_t command) { return command == 7 ? 2 : 0; }

class Sessions : public ::testing::Test {
 protected:
  // Each test has its own daemon, so a session left open by one script cannot affect the next. The
  // setting is made before start so that the daemon comes up with it.
  void SetUp() override {
    d_.set_conf("TRACE_LOG_LEVEL", "4");
    ASSERT_TRUE(d_.start()) << d_.trace();
  }
  void TearDown() override { EXPECT_EQ(d_.stop(), 0); }

  /* One request; its result, or a value no daemon sends. */
  int ask(packet_client &c, uint32_t command) {
    // The two values tell a failed send from a missing reply in the failure message. Being
    // negative, they are not taken for kServed either.
    if (!c.send_request(command, 0, param2_for(command), body_for(command))) return -1000;
    packet_reply r;
    if (c.read_reply(r) != read_status::reply) return -1001;
    return r.param1;
  }

  static bool matches(int want, int got) {
    // A failing result still counts as served, such as a check without a database, as long as it
    // is neither of the two session refusals.
    if (want == kServed) return got >= 0 && got != KVT1_ERR_BADHANDLE && got != KVT1_ERR_LOCKFAIL;
    return want == got;
  }

  void run(const std::vector<step_t> &steps) {
    std::vector<std::unique_ptr<packet_client>> conns;
    for (const step_t &s : steps) {
      SCOPED_TRACE(s.what);
      while (static_cast<int>(conns.size()) <= s.conn) conns.emplace_back(new packet_client);
      packet_client &c = *conns[s.conn];
      // Clients are connected at their first step, so a script needs no separate connect
      // operation.
      if (c.fd() < 0) {
        ASSERT_TRUE(c.connect(d_.socket_path));
      }
      if (s.op == CLOSE || s.op == SEND_HALF_AND_CLOSE) {
        if (s.op == SEND_HALF_AND_CLOSE) {
          // The announced size is fixed, so this operation suits command 18 only. With a 20-byte
          // header and a 532-byte body, half is 276 bytes: the daemon has the full header and 256
          // bytes of body when the connection closes.
          std::string whole = packet_client::header(s.command, 0, 0, DEAMON_BODY_USRDB_SIZE) + body_for(s.command);
          ASSERT_TRUE(c.send_raw(whole.substr(0, whole.size() / 2)));
        }
        c.close();
        continue;
      }
      int got = ask(c, s.command);
      if (s.once_the_close_is_seen) {
        kvt1test::eventually([&] {
          // The answer already in hand is tested before asking again. This matters for command 10:
          // once a begin has returned 0, a repeat from the same holder would get
          // KVT1_ERR_LOCKFAIL.
          if (matches(s.result, got)) return true;
          got = ask(c, s.command);
          return matches(s.result, got);
        });
      }
      EXPECT_TRUE(matches(s.result, got))
          << "command " << s.command << " on " << s.conn << ": 0x" << std::hex << got << " want 0x" << s.result;
    }
  }

  daemon_runner d_;
};

TEST_F(Sessions, CheckSessionsServeEveryConnection) {
  // Commands 4 and 5 begin and end a check session. Two begins on connection 0 are undone by one
  // end, so begins are not counted per connection; closing a connection ends its session as well.
  run({
      {"a check before any session is refused", 0, SEND, 7, KVT1_ERR_BADHANDLE},
      {"begin", 0, SEND, 4, 0},
      {"a second begin on the same connection", 0, SEND, 4, 0},
      {"another connection is served", 1, SEND, 7, kServed},
      {"end", 0, SEND, 5, 0},
      {"after the last end checks are refused again", 1, SEND, 7, KVT1_ERR_BADHANDLE},
      {"begin on the second connection", 1, SEND, 4, 0},
      {"served on the first", 0, SEND, 7, kServed},
      {"the session's connection closes", 1, CLOSE},
      {"no session is left", 0, SEND, 7, KVT1_ERR_BADHANDLE, true},
      {"management requests never belong to a check session", 0, SEND, 4, 0},
      {"a management request without its session", 0, SEND, 16, KVT1_ERR_BADHANDLE},
      {"unused commands are answered too", 0, SEND, 20, KVT1_ERR_NOTIMPL},
      {"and 21", 0, SEND, 21, KVT1_ERR_NOTIMPL},
  });
  // The trace log has its own writer thread: wait for the line.
  EXPECT_TRUE(d_.wait_trace("L2_1 Status [2] -> [1]")) << d_.trace();
}

TEST_F(Sessions, OneManagementSessionHeldByOneConnection) {
  // Commands 10 and 11 begin and end the management session. The refusal depends on its state:
  // KVT1_ERR_BADHANDLE when none is open, KVT1_ERR_LOCKFAIL when another connection holds it. The
  // last step therefore expects LOCKFAIL, because connection 2 is the holder by then.
  run({
      {"begin", 0, SEND, 10, 0},
      {"a second session from another connection", 1, SEND, 10, KVT1_ERR_LOCKFAIL},
      {"a second begin from the holder", 0, SEND, 10, KVT1_ERR_LOCKFAIL},
      {"the holder is served", 0, SEND, 16, kServed},
      {"another connection is refused", 1, SEND, 16, KVT1_ERR_LOCKFAIL},
      {"and cannot end the session", 1, SEND, 11, KVT1_ERR_LOCKFAIL},
      {"the session is still open", 0, SEND, 17, kServed},
      {"the holder ends it", 0, SEND, 11, 0},
      {"no session", 1, SEND, 16, KVT1_ERR_BADHANDLE},
      {"now another connection may begin", 1, SEND, 10, 0},
      {"its holder closes mid-request", 1, SEND_HALF_AND_CLOSE, 18, 0},
      {"the session is free again", 2, SEND, 10, 0, true},
      {"the new holder is served", 2, SEND, 16, kServed},
      {"the old one is not", 0, SEND, 16, KVT1_ERR_LOCKFAIL},
  });
  EXPECT_TRUE(d_.wait_trace("Another DBMNG session has started"));
}

}  // namespace
