// Packet framing over a buffer, without sockets: what the head of a
// client's stream is, and the same packets whatever pieces they arrive in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/linux/kvt1d/L1_framing.h"
#include "support/packet_client.h"

namespace {

using kvt1test::packet_client;

// Gives kinds a readable form for failure messages. The table test compares these texts, so a new
// kind needs its own case: two unlisted kinds would both read "?" and pass as equal.
const char *kind_name(l1_frame_kind_t_ k) {
  switch (k) {
    case L1_FRAME_NEED_MORE: return "need more";
    case L1_FRAME_BROKEN: return "broken";
    case L1_FRAME_BAD_SIZE: return "bad size";
    case L1_FRAME_SKIP: return "skip";
    case L1_FRAME_REFUSED: return "refused";
    case L1_FRAME_REQUEST: return "request";
  }
  return "?";
}

// Treats the whole string as the bytes that have arrived so far; its size, not a terminator, marks
// the end, so zero bytes in headers and bodies count.
l1_frame_t_ frame(const std::string &bytes, bool privileged = true) {
  return l1_frame_next(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), privileged);
}

// Builds a complete packet of 20 + body_size bytes. With body_size 0 it is the header alone; rows
// that need a header without its announced body call packet_client::header directly.
std::string request(uint32_t command, int32_t param1, int32_t param2, uint32_t body_size) {
  return packet_client::header(command, param1, param2, static_cast<int32_t>(body_size)) +
         (body_size ? packet_client::body(body_size) : std::string());
}

TEST(Framing, TheHeadOfAStream) {
  const std::string check3 = packet_client::header(7, 0, 2, 11460);
  struct row {
    const char *what;
    // In the literal rows \x14 is the length byte, 20. The escape ends there because K is not a
    // hex digit.
    std::string bytes;
    bool privileged;
    l1_frame_kind_t_ kind;
    // Full packet length, header included, or 0 when none is known: too few header bytes, a broken
    // head or a bad size. It is set as soon as the header is complete, so a waiting check of 11460
    // body bytes already gives 20 + 11460 = 11480.
    size_t whole;
  } rows[] = {
      {"nothing yet", "", true, L1_FRAME_NEED_MORE, 0},
      {"the length byte alone", "\x14", true, L1_FRAME_NEED_MORE, 0},
      {"magic not complete", "\x14KV", true, L1_FRAME_NEED_MORE, 0},
      {"wrong magic before the header is whole", "\x14KVX", true, L1_FRAME_BROKEN, 0},
      {"length byte 19", packet_client::header(6, 0, 0, 0, 19), true, L1_FRAME_BROKEN, 0},
      {"length byte 21", packet_client::header(6, 0, 0, 0, 21), true, L1_FRAME_BROKEN, 0},
      {"a line of text", "GET / HTTP/1.0\r\n", true, L1_FRAME_BROKEN, 0},
      {"19 bytes of a header", packet_client::header(6, 0, 0, 0).substr(0, 19), true, L1_FRAME_NEED_MORE, 0},
      {"a bodiless request", packet_client::header(6, 0, 0, 0), true, L1_FRAME_REQUEST, 20},
      {"a header waiting for its body", check3, true, L1_FRAME_NEED_MORE, 20 + 11460},
      {"all but the last body byte", request(7, 0, 2, 11460).substr(0, 20 + 11459), true, L1_FRAME_NEED_MORE,
       20 + 11460},
      {"a whole check", request(7, 0, 2, 11460), true, L1_FRAME_REQUEST, 20 + 11460},
      {"the next packet's bytes behind it", request(6, 0, 0, 0) + "\x14K", true, L1_FRAME_REQUEST, 20},
      {"a check2 size for a check3 request", packet_client::header(7, 0, 2, 5984), true, L1_FRAME_BAD_SIZE, 0},
      {"an unknown variant", packet_client::header(7, 0, 3, 5984), true, L1_FRAME_BAD_SIZE, 0},
      {"a negative body size", packet_client::header(4, 0, 0, -1), true, L1_FRAME_BAD_SIZE, 0},
      {"a huge body size", packet_client::header(30, 0, 0, 0x7FFFFFFF), true, L1_FRAME_BAD_SIZE, 0},
      {"an unknown command", packet_client::header(40, 0, 0, 0), true, L1_FRAME_SKIP, 20},
      {"the wake-up packet", packet_client::header(256, 2, 0, 0), true, L1_FRAME_SKIP, 20},
      {"an unknown command with a body", packet_client::header(40, 0, 0, 8), true, L1_FRAME_BAD_SIZE, 0},
      {"management begin, privileged", packet_client::header(10, 0, 0, 0), true, L1_FRAME_REQUEST, 20},
      {"management begin, unprivileged", packet_client::header(10, 0, 0, 0), false, L1_FRAME_REFUSED, 20},
      {"status text, unprivileged", packet_client::header(19, 2, 0, 0), false, L1_FRAME_REQUEST, 20},
      {"shut-down, unprivileged", packet_client::header(19, 6, 0, 0), false, L1_FRAME_REFUSED, 20},
      // A refusal waits for the whole packet, so the stream stays in step.
      {"a refused request before its body", packet_client::header(18, 0, 0, 532), false, L1_FRAME_NEED_MORE, 20 + 532},
      {"a refused request with its body", request(18, 0, 0, 532), false, L1_FRAME_REFUSED, 20 + 532},
  };
  for (const row &r : rows) {
    const l1_frame_t_ f = frame(r.bytes, r.privileged);
    EXPECT_STREQ(kind_name(f.kind), kind_name(r.kind)) << r.what;
    EXPECT_EQ(f.whole, r.whole) << r.what;
    // Skipped for 0, where the unsigned r.whole - 20 would wrap round to a huge number.
    if (f.whole) EXPECT_EQ(f.body_size, r.whole - 20) << r.what;
  }
}

TEST(Framing, TheBodyMayFollowTheHeaderElsewhere) {
  // The reader may hold the header in one buffer and the body in another:
  // only the count of bytes that arrived decides.
  const std::string h = packet_client::header(30, 0, 0, 17220);
  // Only the 20 header bytes exist behind this pointer although the calls below claim thousands
  // more, so l1_frame_next must not read past the header.
  const auto *head = reinterpret_cast<const unsigned char *>(h.data());
  EXPECT_EQ(l1_frame_next(head, 20 + 17219, true).kind, L1_FRAME_NEED_MORE);
  // The 100 surplus bytes belong to whatever follows; body_size must stay at the 17220 the header
  // announces.
  const l1_frame_t_ f = l1_frame_next(head, 20 + 17220 + 100, true);
  EXPECT_EQ(f.kind, L1_FRAME_REQUEST);
  EXPECT_EQ(f.header.command, 30u);
  EXPECT_EQ(f.body_size, 17220u);
}

struct outcome {
  l1_frame_kind_t_ kind;
  uint32_t command;
  // Lets whole sequences of outcomes be compared with one vector ==.
  bool operator==(const outcome &o) const { return kind == o.kind && command == o.command; }
};

// Feeds the stream in pieces of `piece` bytes and consumes each framed
// packet as the connection does; stops at the first broken or bad one.
std::vector<outcome> drive(const std::string &stream, size_t piece, bool privileged) {
  std::vector<outcome> seen;
  std::string buf;
  // substr shortens the last piece to what is left, and at may then step past the end, which ends
  // the loop.
  for (size_t at = 0; at < stream.size();) {
    buf += stream.substr(at, piece);
    at += piece;
    // One piece can complete several packets, so framing repeats until more bytes are needed. An
    // emptied buffer also gives that answer.
    for (;;) {
      const l1_frame_t_ f = frame(buf, privileged);
      if (f.kind == L1_FRAME_NEED_MORE) break;
      // Recorded before the stop below, so a broken or badly sized packet is the last outcome in
      // the list.
      seen.push_back({f.kind, f.header.command});
      if (f.kind == L1_FRAME_BROKEN || f.kind == L1_FRAME_BAD_SIZE) return seen;
      // Skipped and refused packets are removed too; left in place, they would be framed again
      // without end.
      buf.erase(0, f.whole);
    }
  }
  return seen;
}

TEST(Framing, AnyPiecesGiveTheSamePackets) {
  // Eleven packets, but ten outcomes: the tenth announces 7 body bytes, a bad size for its
  // command, so the request behind it must not show up.
  const std::string stream = request(4, 0, 0, 0) + request(7, 0, 2, 11460) + request(40, 0, 0, 0) +
                             request(7, 0, 1, 5984) + request(10, 0, 0, 0) + request(18, 0, 0, 532) +
                             request(30, 0, 0, 17220) + request(256, 0, 0, 0) + request(6, 0, 0, 0) +
                             packet_client::header(7, 0, 2, 7) + request(6, 0, 0, 0);
  const std::vector<outcome> unprivileged{{L1_FRAME_REQUEST, 4},  {L1_FRAME_REQUEST, 7},  {L1_FRAME_SKIP, 40},
                                          {L1_FRAME_REQUEST, 7},  {L1_FRAME_REFUSED, 10}, {L1_FRAME_REFUSED, 18},
                                          {L1_FRAME_REQUEST, 30}, {L1_FRAME_SKIP, 256},   {L1_FRAME_REQUEST, 6},
                                          {L1_FRAME_BAD_SIZE, 7}};
  // Size 1 stops at each possible boundary, 19 to 21 fall just around the 20-byte header, and
  // stream.size() delivers everything in one piece.
  for (size_t piece :
       {size_t(1), size_t(3), size_t(7), size_t(19), size_t(20), size_t(21), size_t(4096), stream.size()}) {
    EXPECT_TRUE(drive(stream, piece, false) == unprivileged) << "pieces of " << piece;
    const std::vector<outcome> privileged = drive(stream, piece, true);
    // ASSERT, because the indexing below would run past a shorter list.
    ASSERT_EQ(privileged.size(), unprivileged.size()) << piece;
    // Entries 4 and 5 are commands 10 and 18, refused in the unprivileged run and accepted as
    // requests here.
    EXPECT_EQ(privileged[4].kind, L1_FRAME_REQUEST) << piece;
    EXPECT_EQ(privileged[5].kind, L1_FRAME_REQUEST) << piece;
  }
}

}  // namespace
