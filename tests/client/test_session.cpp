// Opening and closing sessions: kvt1.conf, the begin and end exchanges
// and the console log threshold a check session sets.
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "client_fixture.h"
#include "common/log/trace_log.h"
#include "src/linux/libkvt1_daemon_client/pt2_impl.h"

namespace {

using kvt1test::client_fixture;
using kvt1test::fake_answer;
using kvt1test::fake_daemon;
using kvt1test::fake_request;

class Session : public client_fixture {
 protected:
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the library opens it. Each call replaces the previous contents.
  void write_conf(const std::string &text) { std::ofstream(dir + "/kvt1.conf") << text; }
};

TEST_F(Session, ConfigurationLines) {
  struct conf_case {
    const char *name;
    std::string text;  // SOCK stands for the fake daemon's socket
    bool by_dir;
    int want;
  };
  const std::string key129(129, 'K');
  // A line that does not set SOCKET_NAME is skipped, and the connect then fails. An overlong key
  // fails the whole file even after a valid socket name. The last two names break different
  // limits: 512 characters is too long for the setting itself, while 201 is only too long for a
  // Unix socket address, whose path field has 108 bytes on Linux.
  const conf_case cases[] = {
      {"file path", "SOCKET_NAME=SOCK\n", false, 0},
      {"directory path", "SOCKET_NAME=SOCK\n", true, 0},
      {"blanks around = and behind the value", "SOCKET_NAME  =  SOCK  \r\n", false, 0},
      {"commented line", "#SOCKET_NAME=SOCK\n", false, KVT1_ERR_CONNECTFAIL},
      {"key that only begins with SOCKET_NAME", "SOCKET_NAMES=SOCK\n", false, KVT1_ERR_CONNECTFAIL},
      {"later line replaces earlier", "SOCKET_NAME=/nowhere\nSOCKET_NAME=SOCK\n", false, 0},
      {"key of 129 bytes", "SOCKET_NAME=SOCK\n" + key129 + "=1\n", false, KVT1_ERR_BUFFEROVERFLOW},
      {"socket name of 512 characters", "SOCKET_NAME=/" + std::string(511, 'a') + "\n", false, KVT1_ERR_BUFFEROVERFLOW},
      {"socket name too long for an address", "SOCKET_NAME=/" + std::string(200, 'a') + "\n", false,
       KVT1_ERR_BUFFEROVERFLOW},
  };
  for (const conf_case &c : cases) {
    SCOPED_TRACE(c.name);
    fake_daemon fake(dir);
    std::string text = c.text;
    // Looks for SOCK with a line end or blank behind it, because a bare search would also hit the
    // start of SOCKET_NAME. Only the four letters are replaced, so the blanks under test stay, and
    // the loop ends when no placeholder is left.
    for (size_t at; (at = text.find("SOCK\n")) != std::string::npos || (at = text.find("SOCK ")) != std::string::npos;)
      text.replace(at, 4, fake.socket_path);
    write_conf(text);
    // A marker value that is never dereferenced. Unlike null, it shows whether a failed begin
    // wrote to the variable at all.
    HCTE h = reinterpret_cast<HCTE>(0x1);
    int rc = kvt1_check_begin(c.by_dir ? dir.c_str() : (dir + "/kvt1.conf").c_str(), 0, &h);
    EXPECT_EQ(rc, c.want);
    if (rc == 0) {
      EXPECT_EQ(kvt1_check_end(h, 0), 0);
    } else {
      EXPECT_EQ(h, reinterpret_cast<HCTE>(0x1)) << "handle variable left untouched";
    }
  }
}

TEST_F(Session, BeginFailures) {
  HCTE h = nullptr;
  EXPECT_EQ(kvt1_check_begin(nullptr, 0, &h), KVT1_ERR_INVALIDPARAMETER);
  EXPECT_EQ(kvt1_check_begin(dir.c_str(), 0, nullptr), KVT1_ERR_INVALIDPARAMETER);
  EXPECT_EQ(kvt1_check_begin((dir + "/none.conf").c_str(), 0, &h), KVT1_ERR_FILEOPENFAIL);
  EXPECT_EQ(kvt1_check_begin(std::string(600, 'p').c_str(), 0, &h), KVT1_ERR_BUFFEROVERFLOW);
  EXPECT_EQ(h, nullptr);
}

TEST_F(Session, BeginSendsFlagsAndReturnsTheDaemonsRefusal) {
  // Only command 10 gets a scripted refusal. A false last member leaves the request to the fake's
  // standard reply, which is why the check session below can open.
  fake_daemon fake(dir, [](const fake_request &r) {
    if (r.command == 10) return fake_answer{fake_daemon::reply(KVT1_ERR_LOCKFAIL), false, true};
    return fake_answer{std::string(), false, false};
  });
  HCTE h = nullptr;
  EXPECT_EQ(kvt1_dbmng_begin(fake.conf_path.c_str(), 7, &h), KVT1_ERR_LOCKFAIL);
  EXPECT_EQ(h, nullptr);
  // The flags 7, 9 and 3 all differ, so a value sent with the wrong request would show in
  // `param1`. Three requests in total also prove that the refused begin is not followed by an end.
  ASSERT_EQ(kvt1_check_begin(fake.conf_path.c_str(), 9, &h), 0);
  EXPECT_EQ(kvt1_check_end(h, 3), 0);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].command, 10u);
  EXPECT_EQ(reqs[0].param1, 7);
  EXPECT_EQ(reqs[1].command, 4u);
  EXPECT_EQ(reqs[1].param1, 9);
  EXPECT_EQ(reqs[2].command, 5u);
  EXPECT_EQ(reqs[2].param1, 3);
}

TEST_F(Session, EndAfterTheDaemonIsGoneReturnsZero) {
  // Held by pointer so that the daemon can be destroyed while the session is still open.
  auto *fake = new fake_daemon(dir);
  HCTE h = nullptr;
  ASSERT_EQ(kvt1_check_begin(fake->conf_path.c_str(), 0, &h), 0);
  delete fake;
  // A lost peer is no error when closing, since the caller could do nothing about it; a null
  // handle is one.
  EXPECT_EQ(kvt1_check_end(h, 0), 0);
  EXPECT_EQ(kvt1_check_end(nullptr, 0), KVT1_ERR_BADHANDLE);
  EXPECT_EQ(kvt1_dbmng_end(nullptr, 0), KVT1_ERR_BADHANDLE);
}

TEST_F(Session, LibraryLogLevelSetsTheProcessThreshold) {
  // The leading number counts and trailing text is ignored, so "5abc" gives 5. A result of 0 is
  // believed only for the exact text "0"; "abc", "00" and "0x" fall back to 3, as the empty text
  // does.
  const struct {
    const char *text;
    int level;
  } cases[] = {{"", 3}, {"0", 0}, {"abc", 3}, {"00", 3}, {"0x", 3}, {"5abc", 5}, {"-1", -1}, {"4", 4}};
  fake_daemon fake(dir);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pt2::library_log_level(c.text), c.level);
    write_conf("SOCKET_NAME=" + fake.socket_path + "\nLIBRARY_LOG_LEVEL=" + c.text + "\n");
    // No case expects 2, so a matching level afterwards can only have been set by the begin call.
    trace_log_set_level(2);
    HCTE h = nullptr;
    ASSERT_EQ(kvt1_check_begin(dir.c_str(), 0, &h), 0);
    EXPECT_EQ(trace_log_get_level(), c.level);
    kvt1_check_end(h, 0);
  }
  // A management session leaves the threshold alone.
  trace_log_set_level(2);
  HCTE h = nullptr;
  // The file still holds level 4 from the last case, so a threshold that stays at 2 shows the
  // setting was not applied.
  ASSERT_EQ(kvt1_dbmng_begin(dir.c_str(), 0, &h), 0);
  EXPECT_EQ(trace_log_get_level(), 2);
  kvt1_dbmng_end(h, 0);
  // The threshold belongs to the whole process and would otherwise carry over into later tests.
  trace_log_set_level(3);
}

TEST_F(Session, ConnectFailureIsLoggedOnStandardError) {
  // Nothing listens on this path, so the file is read without trouble and only the connect fails.
  write_conf("SOCKET_NAME=" + dir + "/nobody.sock\n");
  testing::internal::CaptureStderr();
  HCTE h = nullptr;
  EXPECT_EQ(kvt1_check_begin(dir.c_str(), 0, &h), KVT1_ERR_CONNECTFAIL);
  std::string err = testing::internal::GetCapturedStderr();
  // Only the fixed part of the message is compared, as the descriptor number behind it varies.
  EXPECT_NE(err.find("Failed connect deamon , client fd = "), std::string::npos) << err;
}

}  // namespace
