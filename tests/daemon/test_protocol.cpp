// The daemon socket under well-formed and malformed packets.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kvt1.h"
#include "support/daemon_runner.h"
#include "support/other_user.h"
#include "support/packet_client.h"
#include "support/temp_dir.h"

namespace {

using kvt1test::daemon_runner;
using kvt1test::packet_client;
using kvt1test::packet_reply;
using kvt1test::read_status;

// Any result will do.
constexpr int kAny = -1;

class Protocol : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    d_ = new daemon_runner;
    ASSERT_TRUE(d_->start()) << d_->trace();
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(d_->stop(), 0);
    delete d_;
    d_ = nullptr;
  }
  void TearDown() override {
    // Whatever a case sent, the daemon still serves.
    EXPECT_TRUE(served()) << d_->trace().substr(d_->trace().size() > 4000 ? d_->trace().size() - 4000 : 0);
  }
  static bool served(packet_client *c = nullptr) {
    packet_client own;
    if (!c) {
      c = &own;
      if (!c->connect(d_->socket_path)) return false;
    }
    packet_reply r;
    // Refused without a check session, failing without a database within
    // one (a session a case held may still be closing): answered either way.
    return c->send_request(6, 0, 0) && c->read_reply(r) == read_status::reply && r.command == 255 &&
           (r.param1 == KVT1_ERR_DBNOTREADY || r.param1 == KVT1_ERR_BADHANDLE);
  }
  // Sixteen clients (more than there are connection loops, so some share
  // a loop with whatever a case stalled) each answered ten times.
  static bool others_served() {
    std::vector<std::unique_ptr<packet_client>> others;
    for (int k = 0; k < 16; ++k) {
      others.emplace_back(new packet_client);
      if (!others.back()->connect(d_->socket_path)) return false;
    }
    for (int i = 0; i < 10; ++i)
      for (auto &o : others)
        if (!served(o.get())) return false;
    return true;
  }
  static daemon_runner *d_;
};
daemon_runner *Protocol::d_ = nullptr;

TEST_F(Protocol, BrokenHeadersCloseTheConnection) {
  struct row {
    const char *what;
    std::string bytes;
  } rows[] = {
      {"wrong magic", packet_client::header(6, 0, 0, 0, 20, "KVX")},
      {"length byte 0", packet_client::header(6, 0, 0, 0, 0)},
      {"length byte 19", packet_client::header(6, 0, 0, 0, 19)},
      {"length byte 21", packet_client::header(6, 0, 0, 0, 21)},
      {"a line of text", "GET / HTTP/1.0\r\n\r\n"},
  };
  for (const row &r : rows) {
    packet_client c;
    ASSERT_TRUE(c.connect(d_->socket_path));
    ASSERT_TRUE(c.send_raw(r.bytes));
    EXPECT_TRUE(c.wait_closed()) << r.what;
  }
  EXPECT_TRUE(d_->wait_trace("Readed data was broken."));
}

TEST_F(Protocol, BodySizeMustBeTheCommandsOwn) {
  struct row {
    const char *what;
    uint32_t command;
    int32_t param1, param2, body_size;
  } rows[] = {
      {"version request with a body", 6, 0, 0, 136},
      {"check2 body one byte short", 7, 0, 1, 5983},
      {"check3 size for a check2 request", 7, 0, 1, 11460},
      {"check with an unknown variant", 7, 0, 3, 5984},
      {"categorise without a body", 30, 0, 0, 0},
      {"categorise body too large", 30, 0, 0, 17221},
      {"negative body size", 4, 0, 0, -1},
      {"huge body size", 30, 0, 0, 0x7FFFFFFF},
      {"version-set reservation without its body", 19, 7, 0, 0},
      {"unknown command with a body", 40, 0, 0, 8},
  };
  for (const row &r : rows) {
    packet_client c;
    ASSERT_TRUE(c.connect(d_->socket_path));
    // Only the header: nothing may wait for, or allocate, the announced body.
    ASSERT_TRUE(c.send_raw(packet_client::header(r.command, r.param1, r.param2, r.body_size)));
    packet_reply reply;
    ASSERT_EQ(c.read_reply(reply), read_status::reply) << r.what;
    EXPECT_EQ(reply.param1, KVT1_ERR_INVALIDPARAMETER) << r.what;
    EXPECT_EQ(reply.body_size, 0) << r.what;
    EXPECT_TRUE(c.wait_closed()) << r.what;
  }
}

TEST_F(Protocol, WellFormedRequestsEachGetOneReply) {
  struct row {
    uint32_t command;
    int32_t param1, param2;
    uint32_t body_size;
    bool session;  // a session begin or end, or a request served without a database: answered with 0
  } rows[] = {
      {4, 0, 0, 0, true},       {5, 0, 0, 0, true},      {4, 0, 0, 0, true},         {6, 0, 0, 0, false},
      {7, 0, 1, 5984, false},   {7, 0, 2, 11460, false}, {7, 0, 4, 11460, false},    {8, 0, 0, 0, true},
      {9, 1, 0, 0, false},      {19, 2, 0, 0, true},     {19, 5, 0, 0, true},        {26, 1, 0, 0, false},
      {30, 0, 0, 17220, false}, {10, 0, 0, 0, true},     {12, 0x10, 0, 1032, false}, {13, 0, 0, 32, false},
      {18, 0, 0, 532, false},   {19, 7, 0, 24, false},   {29, 0, 0, 2328, false},    {31, 1, 0, 0, false},
      {11, 0, 0, 0, true},      {5, 0, 0, 0, true},
  };
  packet_client c;
  ASSERT_TRUE(c.connect(d_->socket_path));
  for (const row &r : rows) {
    ASSERT_TRUE(c.send_request(r.command, r.param1, r.param2, r.body_size ? packet_client::body(r.body_size) : ""));
    packet_reply reply;
    ASSERT_EQ(c.read_reply(reply), read_status::reply) << r.command;
    EXPECT_EQ(reply.command, 255u);
    EXPECT_EQ(reply.magic, "KVT");
    if (r.session)
      EXPECT_EQ(reply.param1, 0) << r.command;
    else if (r.command != 30)  // an empty address with no database chosen is categorised as nothing
      EXPECT_NE(reply.param1, 0) << r.command << ": no database, or not served yet: a failing code";
  }
}

TEST_F(Protocol, UnknownCommandsAndWakeupsAreDroppedWithoutReply) {
  packet_client c;
  ASSERT_TRUE(c.connect(d_->socket_path));
  for (uint32_t cmd : {0u, 3u, 32u, 40u, 255u, 256u, 1000u}) {
    ASSERT_TRUE(c.send_raw(packet_client::header(cmd, 0, 0, 0)));
    EXPECT_TRUE(c.quiet_for(50)) << cmd;
  }
  // Commands 20 and 21 have no handler, yet the client waits for a reply.
  for (uint32_t cmd : {20u, 21u}) {
    ASSERT_TRUE(c.send_request(cmd, 0, 0));
    packet_reply r;
    ASSERT_EQ(c.read_reply(r), read_status::reply) << cmd;
    EXPECT_EQ(r.param1, KVT1_ERR_NOTIMPL) << cmd;
  }
  // The connection is still in step.
  EXPECT_TRUE(served(&c));
}

TEST_F(Protocol, PipelinedRequestsAreAnsweredInFull) {
  packet_client c;
  ASSERT_TRUE(c.connect(d_->socket_path));
  std::string burst;
  for (int i = 0; i < 500; ++i) burst += packet_client::header(6, 0, 0, 0);
  // Split at odd places, so headers arrive in pieces.
  for (size_t at = 0; at < burst.size(); at += 7) ASSERT_TRUE(c.send_raw(burst.substr(at, 7)));
  for (int i = 0; i < 500; ++i) {
    packet_reply r;
    ASSERT_EQ(c.read_reply(r), read_status::reply) << i;
  }
  EXPECT_TRUE(c.quiet_for(50));
}

TEST_F(Protocol, PipelinedRepliesLeaveInRequestOrder) {
  // Requests answered in different places (sessions and tool commands by
  // the level-2 machines, hybrid checks on the workers, local checks where
  // they were read) sent at once: the replies come back in request order.
  struct row {
    uint32_t command;
    int32_t param1, param2;
    uint32_t body_size;
    int result;          // the reply's result, or kAny
    int32_t reply_body;  // the reply's body size, or -1 for any
  } rows[] = {
      {4, 0, 0, 0, 0, 0},
      {6, 0, 0, 0, KVT1_ERR_DBNOTREADY, 0},
      {7, 0x3000000, 2, 11460, kAny, 11460},
      {19, 2, 0, 0, 0, 1032},
      {7, 0, 2, 11460, kAny, 11460},
      {8, 0, 0, 0, kAny, -1},
      {7, 0, 1, 5984, kAny, 5984},
      {5, 0, 0, 0, 0, 0},
      {7, 0, 2, 11460, KVT1_ERR_BADHANDLE, 0},
      {20, 0, 0, 0, KVT1_ERR_NOTIMPL, 0},
  };
  packet_client c;
  ASSERT_TRUE(c.connect(d_->socket_path));
  std::string burst;
  for (const row &r : rows) {
    burst += packet_client::header(r.command, r.param1, r.param2, static_cast<int32_t>(r.body_size));
    if (r.body_size) burst += packet_client::body(r.body_size);
  }
  ASSERT_TRUE(c.send_raw(burst));
  for (const row &r : rows) {
    packet_reply reply;
    ASSERT_EQ(c.read_reply(reply), read_status::reply) << r.command;
    if (r.result != kAny) EXPECT_EQ(reply.param1, r.result) << r.command << " " << r.param1;
    if (r.reply_body >= 0) EXPECT_EQ(reply.body_size, r.reply_body) << r.command << " " << r.param1;
  }
  EXPECT_TRUE(c.quiet_for(20));
}

TEST_F(Protocol, HalfABodyStallsNobodyElse) {
  packet_client slow;
  ASSERT_TRUE(slow.connect(d_->socket_path));
  std::string request = packet_client::header(30, 0, 0, 17220) + packet_client::body(17220);
  ASSERT_TRUE(slow.send_raw(request.substr(0, 20 + 8000)));
  packet_client cut;
  ASSERT_TRUE(cut.connect(d_->socket_path));
  ASSERT_TRUE(cut.send_raw(packet_client::header(6, 0, 0, 0).substr(0, 11)));
  // Other clients are answered at once, many times over, those that share
  // a connection loop with the stalled ones among them.
  EXPECT_TRUE(others_served());
  // The slow client finishes its body and gets its reply.
  ASSERT_TRUE(slow.send_raw(request.substr(20 + 8000)));
  packet_reply r;
  EXPECT_EQ(slow.read_reply(r), read_status::reply);
  // A header cut in the middle and then a close leaves nothing behind.
  cut.close();
}

TEST_F(Protocol, ThousandConnectionsOpenedAndClosed) {
  for (int i = 0; i < 1000; ++i) {
    packet_client c;
    ASSERT_TRUE(c.connect(d_->socket_path)) << i;
    if (i % 3 == 0) {
      ASSERT_TRUE(c.send_request(6, 0, 0));  // closed before its reply is read
    }
  }
  // Many open at once, then all closed.
  std::vector<std::unique_ptr<packet_client>> many;
  for (int i = 0; i < 200; ++i) {
    many.emplace_back(new packet_client);
    ASSERT_TRUE(many.back()->connect(d_->socket_path)) << i;
  }
  for (auto &c : many) ASSERT_TRUE(served(c.get()));
  many.clear();
  ASSERT_TRUE(d_->wait_trace("L1 Status [5] -> [4]"));
}

TEST_F(Protocol, RepliesReachTheConnectionThatAsked) {
  // Clients that close with requests in flight, beside clients that count
  // their replies: each counting client gets exactly one reply per request.
  std::vector<std::unique_ptr<packet_client>> counting;
  for (int i = 0; i < 16; ++i) {
    counting.emplace_back(new packet_client);
    ASSERT_TRUE(counting.back()->connect(d_->socket_path));
  }
  for (int round = 0; round < 20; ++round) {
    for (int k = 0; k < 8; ++k) {
      packet_client leaving;
      ASSERT_TRUE(leaving.connect(d_->socket_path));
      std::string burst;
      for (int i = 0; i < 50; ++i) burst += packet_client::header(6, 0, 0, 0);
      ASSERT_TRUE(leaving.send_raw(burst));
    }
    for (auto &c : counting) ASSERT_TRUE(c->send_request(6, round, 0));
    for (auto &c : counting) {
      packet_reply r;
      ASSERT_EQ(c->read_reply(r), read_status::reply) << round;
    }
  }
  for (auto &c : counting) EXPECT_TRUE(c->quiet_for(20));
}

TEST_F(Protocol, AClientThatStopsReadingRepliesStallsNobodyAndLosesNone) {
  // More replies than the socket and the daemon's reply buffer hold: the
  // daemon stops reading from this client, serves the others meanwhile,
  // and goes on once the client reads again, every reply delivered.
  constexpr int kRequests = 100000;
  packet_client greedy;
  ASSERT_TRUE(greedy.connect(d_->socket_path));
  std::string burst;
  for (int i = 0; i < kRequests; ++i) burst += packet_client::header(6, i, 0, 0);
  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = greedy.send_raw(burst); });
  // Others, those on the greedy client's connection loop among them.
  EXPECT_TRUE(others_served());
  EXPECT_FALSE(sent.load()) << "the daemon read every request without its replies being read";
  int replies = 0;
  packet_reply r;
  while (replies < kRequests && greedy.read_reply(r) == read_status::reply) ++replies;
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(replies, kRequests);
  EXPECT_TRUE(greedy.quiet_for(20));
}

// Why a client cannot be run as nobody of nogroup here; empty when it can.
std::string cannot_run_as_nobody(const passwd **nobody, const group **nogroup) {
  if (geteuid() != 0) return "needs root to run a client as nobody";
  if (system("command -v setpriv >/dev/null 2>&1") != 0) return "setpriv is not installed";
  *nobody = getpwnam("nobody");
  *nogroup = getgrnam("nogroup");
  if (!*nobody || !*nogroup) return "no user nobody or group nogroup";
  return std::string();
}

TEST_F(Protocol, OnlyRootOrTheDaemonsUserMayManage) {
  const passwd *nobody = nullptr;
  const group *nogroup = nullptr;
  const std::string why = cannot_run_as_nobody(&nobody, &nogroup);
  if (!why.empty()) GTEST_SKIP() << why;
  // nobody may not be able to read the checkout: the client runs from a copy.
  kvt1test::other_user_program client(kvt1test::support_program("kvt1_packet_client"));
  ASSERT_TRUE(client.ok());
  auto run_as = [&client](const char *user, const char *group, const std::vector<std::string> &args, std::string *out) {
    return client.run(user, group, args, out);
  };
  // Let nobody reach the socket through the group, as a deployment would.
  ASSERT_EQ(chmod(d_->dir.c_str(), 0755), 0);
  ASSERT_EQ(chown(d_->socket_path.c_str(), 0, nogroup->gr_gid), 0);
  std::string out;
  // A check session open elsewhere, so the check requests of nobody reach
  // their handlers; the refused ones never get that far.
  packet_client holder;
  ASSERT_TRUE(holder.connect(d_->socket_path));
  ASSERT_TRUE(holder.send_request(4, 0, 0));
  packet_reply begun;
  ASSERT_EQ(holder.read_reply(begun), read_status::reply);
  ASSERT_EQ(begun.param1, 0);
  struct row {
    std::vector<std::string> request;  // command, param1, param2 [, body size]
    int result;
  } rows[] = {
      {{"10", "0", "0"}, KVT1_ERR_BADHANDLE},
      {{"14", "0", "0"}, KVT1_ERR_BADHANDLE},
      {{"31", "1", "0"}, KVT1_ERR_BADHANDLE},
      {{"19", "6", "0"}, KVT1_ERR_BADHANDLE},
      {{"19", "0", "4"}, KVT1_ERR_BADHANDLE},
      {{"19", "7", "0", "24"}, KVT1_ERR_BADHANDLE},
      {{"6", "0", "0"}, KVT1_ERR_DBNOTREADY},
      {{"19", "2", "0"}, 0},
      {{"19", "5", "0"}, 0},
  };
  for (const row &r : rows) {
    std::vector<std::string> args{d_->socket_path};
    args.insert(args.end(), r.request.begin(), r.request.end());
    ASSERT_EQ(run_as("nobody", "nogroup", args, &out), 0) << out;
    EXPECT_NE(out.find("result=" + std::to_string(r.result)), std::string::npos) << r.request[0] << " " << out;
  }
  EXPECT_TRUE(d_->wait_trace("Refused command = 10 , param1 = 0 from peer uid = " + std::to_string(nobody->pw_uid)));
  // Outside the socket's group nobody cannot connect at all.
  EXPECT_EQ(run_as("nobody", "12345", {d_->socket_path, "6", "0", "0"}, &out), 1) << out;
  ASSERT_EQ(chown(d_->socket_path.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(d_->dir.c_str(), 0700), 0);
}

// The socket made in a set-group-id directory (as an operator makes it
// with install -d -m 2770 -g GROUP) takes the directory's group: a member
// of that group checks through the client library, is still refused
// management, and a user outside the group cannot connect.
TEST(SocketGroup, MembersOfTheDirectorysGroupCheckAndDoNotManage) {
  const passwd *nobody = nullptr;
  const group *nogroup = nullptr;
  const std::string why = cannot_run_as_nobody(&nobody, &nogroup);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string tools = std::string(KVT1_BINARY_DIR) + "/tools/";
  kvt1test::other_user_program check(tools + "kvt1check"), manage(tools + "kvt1dbmng");
  ASSERT_TRUE(check.ok() && manage.ok());
  const std::string run_dir = check.dir() + "/run";
  ASSERT_EQ(mkdir(run_dir.c_str(), 0700), 0);
  ASSERT_EQ(chown(run_dir.c_str(), 0, nogroup->gr_gid), 0);
  ASSERT_EQ(chmod(run_dir.c_str(), 02770), 0);
  const std::string socket = run_dir + "/kvt1.sock";
  // What the tools read, where nobody can read it.
  const std::string conf = check.dir() + "/kvt1.conf";
  kvt1test::files::write_file(conf, "SOCKET_NAME=" + socket + "\n");
  ASSERT_EQ(chmod(conf.c_str(), 0644), 0);

  daemon_runner d;
  d.socket_path = socket;
  d.set_conf("SOCKET_NAME", socket);
  ASSERT_TRUE(d.start()) << d.trace();
  struct stat st;
  ASSERT_EQ(lstat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, nogroup->gr_gid);
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  std::string out;
  // No database is loaded: the session opens and the check is answered
  // by its handler (the tool then stops on the failed answer).
  check.run("nobody", "nogroup", {conf, "check2"}, &out, "", "http://www.example.com/\n");
  EXPECT_NE(out.find("Error\tKVT1_ERR_DBNOTREADY\thttp://www.example.com/\n"), std::string::npos) << out;
  EXPECT_EQ(manage.run("nobody", "nogroup", {conf, "urldb_update"}, &out), 2) << out;
  EXPECT_NE(out.find("Error Failed update DB ... KVT1_ERR_BADHANDLE"), std::string::npos) << out;
  EXPECT_TRUE(d.wait_trace("Refused command = 10 , param1 = 0 from peer uid = " + std::to_string(nobody->pw_uid)));
  EXPECT_EQ(check.run("nobody", "12345", {conf, "check2"}, &out, "", "http://www.example.com/\n"), 3) << out;
  EXPECT_EQ(out.find("http://www.example.com/"), std::string::npos) << out;
  EXPECT_EQ(d.stop(), 0);
}

}  // namespace
