// Replies a real daemon never sends: each fails the call with a transport
// code, reads nothing past a buffer and leaves the session unusable
// rather than out of step.
#include <signal.h>
#include <string.h>

#include "client_fixture.h"
#include "protocol/deamon_packet.h"

namespace {

using kvt1test::answer;
using kvt1test::client_fixture;
using kvt1test::fake_answer;
using kvt1test::fake_daemon;
using kvt1test::fake_request;

class OddReplies : public client_fixture {};

// One scripted reply: `bytes` goes out exactly as given, `close` makes the fake daemon hang up
// afterwards, and `want` is the code the client call must return. Cutting `bytes` short needs
// `close` set as well, or the client would wait for the rest.
struct odd_case {
  const char *name;
  std::string bytes;
  bool close;
  int want;
};

// Builds a header that announces `body_size` while no body bytes follow, so a client has to reject
// the size from the header alone instead of waiting for the data.
std::string header_only(int32_t body_size) { return fake_daemon::reply(0, 0, std::string(), body_size); }

TEST_F(OddReplies, FixedBodyRepliesFailWithoutReadingPastTheBuffer) {
  // Each bad reply starts from one with a 136-byte body and differs in one respect, so the result
  // can be pinned on that change. Here one byte of the magic is altered, and below only the first
  // byte, which carries the header length.
  std::string wrong_magic = fake_daemon::reply(0, 0, fake_daemon::body(136));
  wrong_magic[2] = 'X';
  std::string long_header = fake_daemon::reply(0, 0, fake_daemon::body(136));
  long_header[0] = 21;
  const odd_case cases[] = {
      {"body one byte larger than the buffer", fake_daemon::reply(0, 0, fake_daemon::body(137)), false,
       KVT1_ERR_RECVFAIL},
      {"body size far beyond the buffer", header_only(0x7fffffff), false, KVT1_ERR_RECVFAIL},
      {"wrong magic", wrong_magic, false, KVT1_ERR_RECVFAIL},
      {"header length 21", long_header, false, KVT1_ERR_RECVFAIL},
      {"close inside the header", fake_daemon::reply(0).substr(0, 9), true, KVT1_ERR_RECVFAIL},
      {"close inside the body", fake_daemon::reply(0, 0, fake_daemon::body(136)).substr(0, 60), true,
       KVT1_ERR_RECVFAIL},
      {"close before any reply", std::string(), true, KVT1_ERR_RECVFAIL},
      {"command other than a reply", fake_daemon::reply(0, 0, fake_daemon::body(136), -1, 7), false, KVT1_ERR_INTERNAL},
  };
  // Every case gets its own daemon and session, because a failed reply leaves the old connection
  // unusable.
  for (const odd_case &c : cases) {
    SCOPED_TRACE(c.name);
    open(answer(6, c.bytes, c.close));
    char text[256] = "unchanged";
    int size = sizeof text;
    // The caller's text and size must both survive a failure, so nothing may be copied out before
    // the whole reply has been accepted. With size 256 passed in, 256 must still be there
    // afterwards.
    EXPECT_EQ(kvt1_check_dbversion(handle, text, &size), c.want);
    EXPECT_STREQ(text, "unchanged");
    EXPECT_EQ(size, static_cast<int>(sizeof text));
    // The wrong-command case is left out here: its reply is complete and well formed, so the
    // stream is not cut off, and the test makes no demand on later calls.
    if (c.want == KVT1_ERR_RECVFAIL) {
      // The stream is out of step or gone: later calls fail, never hang.
      int again = kvt1_check_dbversion(handle, text, &size);
      EXPECT_TRUE(again == KVT1_ERR_SENDFAIL || again == KVT1_ERR_RECVFAIL) << again;
    }
    // Ending a broken session still gives 0. The handle is dead from here on, so it is cleared
    // before the next round opens another.
    EXPECT_EQ(kvt1_check_end(handle, 0), 0);
    handle = nullptr;
    fake.reset();
  }
}

TEST_F(OddReplies, VariableBodyRepliesThatDoNotHoldTogetherFail) {
  // The first integer of the body states a size that is checked against what arrived: it claims 8
  // + 96 * 4 = 392 bytes, but the body holds only 8 + 96 = 104. Trusting it would read 288 bytes
  // past the end.
  std::string head_larger = fake_daemon::body(8 + 96);
  fake_daemon::put_i32(head_larger, 0, 8 + 96 * 4);
  // Only malformed or cut replies count as transport failures. A correct reply without a body
  // means there is no table, which has its own code, DATANOTFOUND.
  const odd_case cases[] = {
      {"body shorter than its 8 head bytes", fake_daemon::reply(0, 0, std::string(5, '\0')), false, KVT1_ERR_RECVFAIL},
      {"head size beyond the body", fake_daemon::reply(0, 0, head_larger), false, KVT1_ERR_RECVFAIL},
      {"close inside the payload", fake_daemon::reply(0, 0, fake_daemon::body(8 + 96)).substr(0, 60), true,
       KVT1_ERR_RECVFAIL},
      {"command other than a reply", fake_daemon::reply(0, 0, fake_daemon::body(8 + 96), -1, 9), false,
       KVT1_ERR_INTERNAL},
      {"no body", fake_daemon::reply(0), false, KVT1_ERR_DATANOTFOUND},
  };
  for (const odd_case &c : cases) {
    SCOPED_TRACE(c.name);
    open(answer(26, c.bytes, c.close));
    list_result_s *list = nullptr;
    EXPECT_EQ(kvt1_check_list_cat_versionset(handle, 0, &list), c.want);
    // No list may be handed out on failure, since the caller would have nothing valid to free.
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(kvt1_check_end(handle, 0), 0);
    handle = nullptr;
    fake.reset();
  }
}

TEST_F(OddReplies, ACountAboveTenCopiesTenItems) {
  std::string b = fake_daemon::body(DEAMON_BODY_CHECK2_SIZE);
  // The count sits at offset 8 and the items follow from offset 12, four bytes each. Item 9 is
  // therefore at 12 + 36 = 48 and holds 109, the last one that may be copied although the count
  // says 1000.
  fake_daemon::put_i32(b, 8, 1000);
  for (int i = 0; i < 10; ++i) fake_daemon::put_i32(b, 12 + 4 * i, 100 + i);
  open(answer(7, fake_daemon::reply(0, 0, b)));
  category_result2_s r;
  // The non-zero fill makes a field the call forgot to write show up as 0x5a5a5a5a instead of
  // passing for a plausible 0.
  memset(&r, 0x5a, sizeof r);
  ASSERT_EQ(kvt1_check_url2(handle, "http://a.example/", 0, &r), 0);
  EXPECT_EQ(r.count, 10);
  EXPECT_EQ(r.category[9], 109);
}

TEST_F(OddReplies, GroupCountAboveSixteenIsCutToTheRow) {
  std::string b = fake_daemon::body(DEAMON_BODY_CATEGORIZE_SIZE);
  fake_daemon::put_i32(b, 656, 1);
  fake_daemon::put_i32(b, 660, 0x10000);
  // The first row's group count claims 5000, but a row has 16 places. The value 7 is put in the
  // last place, at 16540 + 60 = 16600, so the test sees both that the count is cut to 16 and that
  // the whole row is still copied.
  fake_daemon::put_i32(b, 16500, 5000);
  fake_daemon::put_i32(b, 16540 + 15 * 4, 7);
  open(answer(30, fake_daemon::reply(0, 0, b)));
  categorize_result_s r;
  memset(&r, 0, sizeof r);
  ASSERT_EQ(kvt1_categorize(handle, "http://a.example/", 0, 0x30000, &r), 0);
  EXPECT_EQ(r.category_group_count[0], 16);
  EXPECT_EQ(r.category_group[0][15], 7);
}

TEST_F(OddReplies, ADaemonGoneBeforeTheRequestDoesNotKillTheCaller) {
  // Default SIGPIPE action: a send without MSG_NOSIGNAL would end the test.
  signal(SIGPIPE, SIG_DFL);
  // Command 4, the begin request, is answered properly and the connection closed right after, so
  // the session opens but its peer is already gone when the first check is sent.
  open([](const fake_request &r) {
    if (r.command == 4) return fake_answer{fake_daemon::reply(0), true, true};
    return fake_answer{std::string(), true, true};
  });
  // Gives the close time to take effect, so that the calls below really meet a dead peer.
  usleep(100 * 1000);
  category_result3_with_matching_info_s r;
  for (int i = 0; i < 3; ++i) {
    int rc = kvt1_check_url3_with_matching_info(handle, "http://a.example/", 0, &r);
    // Either code is right: it depends on whether the send or the following read notices the
    // closed connection first.
    EXPECT_TRUE(rc == KVT1_ERR_SENDFAIL || rc == KVT1_ERR_RECVFAIL) << rc;
  }
  EXPECT_EQ(kvt1_check_end(handle, 0), 0);
  handle = nullptr;
}

}  // namespace
