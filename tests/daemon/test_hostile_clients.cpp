// The daemon against clients that misuse it: replies never read, requests
// left half-sent, connections held until descriptors run out. Real kvt1d,
// real sockets; every wait is for an event the daemon shows (a log line,
// a reply, a closed socket).
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kvt1.h"
#include "protocol/deamon_packet_bodies.h"
#include "support/daemon_runner.h"
#include "support/other_user.h"
#include "support/packet_client.h"

namespace {

using kvt1test::daemon_runner;
using kvt1test::packet_client;
using kvt1test::packet_reply;
using kvt1test::read_status;

/* A kB figure of /proc/<pid>/status ("VmRSS", "VmHWM"); -1 when unknown. */
long status_kb(pid_t pid, const std::string &key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size() + 1, key + ":") == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

std::string check3_request(const std::string &url) {
  deamon_packet_body_check3_t_ b;
  memset(&b, 0, sizeof b);
  b.size = sizeof b;
  strncpy(b.url, url.c_str(), sizeof b.url - 1);
  return packet_client::header(7, 0, 2, sizeof b) + std::string(reinterpret_cast<const char *>(&b), sizeof b);
}

bool begin_check_session(packet_client &c) {
  packet_reply r;
  return c.send_request(4, 0, 0) && c.read_reply(r) == read_status::reply && r.param1 == 0;
}

/* The descriptors the trace names right after prefix. */
std::set<int> fds_in_trace(const daemon_runner &d, const std::string &prefix) {
  std::set<int> fds;
  const std::string t = d.trace();
  for (size_t at = t.find(prefix); at != std::string::npos; at = t.find(prefix, at + 1))
    fds.insert(atoi(t.c_str() + at + prefix.size()));
  return fds;
}

/* Polls the trace until at least n descriptors follow prefix, or the
 * deadline passes. */
bool wait_fds_in_trace(const daemon_runner &d, const std::string &prefix, size_t n, int timeout_ms = 30000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    if (fds_in_trace(d, prefix).size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

const char kNotRead[] = "Replies are not read. fd = ";

// Sanitizer builds keep freed memory in quarantine and shadow what is
// used, so their daemon grows more for the same work.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kGrowthBoundKb = 512 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr long kGrowthBoundKb = 512 * 1024;
#else
constexpr long kGrowthBoundKb = 64 * 1024;
#endif
#else
constexpr long kGrowthBoundKb = 64 * 1024;
#endif

TEST(HostileClients, RepliesNeverReadHoldBoundedMemory) {
  daemon_runner d;
  // A queue that would hold everything: only the per-connection limit
  // bounds what the daemon keeps.
  d.set_property("WORKER_THREAD_QUEUE_MAX", "1000000");
  d.set_conf("TRACE_LOG_MAX", "1000000");  // every pause line stays in one file
  ASSERT_TRUE(d.start()) << d.trace();
  packet_client holder;
  ASSERT_TRUE(holder.connect(d.socket_path));
  ASSERT_TRUE(begin_check_session(holder));
  const long before_kb = status_kb(d.pid(), "VmRSS");
  ASSERT_GT(before_kb, 0);

  constexpr int kClients = 50;
  constexpr int kRequestsEach = 1000;  // far more than the limit lets in
  const std::string request = check3_request("http://www.never-read.example/page.html");
  std::vector<std::unique_ptr<packet_client>> clients;
  std::vector<std::thread> senders;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(new packet_client);
    ASSERT_TRUE(clients.back()->connect(d.socket_path));
  }
  for (auto &c : clients)
    senders.emplace_back([&request, p = c.get()] {
      for (int k = 0; k < kRequestsEach && p->send_raw(request); ++k) {
      }
    });
  // Each connection stops being read once its replies wait.
  const bool all_paused = wait_fds_in_trace(d, kNotRead, kClients);
  // A request queued behind theirs is still served.
  packet_reply r;
  ASSERT_TRUE(holder.send_raw(request));
  EXPECT_EQ(holder.read_reply(r), read_status::reply);
  const long peak_kb = status_kb(d.pid(), "VmHWM");
  for (auto &c : clients) shutdown(c->fd(), SHUT_RDWR);
  for (auto &t : senders) t.join();
  EXPECT_TRUE(all_paused) << fds_in_trace(d, kNotRead).size() << " of " << kClients;
  // 50 clients, each held to a limit of queued replies and of requests in
  // flight: a few MB, far from the GB that 50,000 unread replies take.
  EXPECT_LT(peak_kb - before_kb, kGrowthBoundKb) << "peak " << peak_kb << " kB, before " << before_kb << " kB";
  packet_client after;
  ASSERT_TRUE(after.connect(d.socket_path));
  ASSERT_TRUE(after.send_raw(request));
  EXPECT_EQ(after.read_reply(r), read_status::reply);
  EXPECT_EQ(d.stop(), 0);
}

TEST(HostileClients, RequestsLeftIncompleteAreDropped) {
  daemon_runner d;
  d.program = kvt1test::support_program("kvt1d_test_host");
  d.args = {d.dir, d.pid_path, "incomplete_ms=300"};
  ASSERT_TRUE(d.start()) << d.trace();
  packet_client idle, half_header, half_body, whole;
  ASSERT_TRUE(idle.connect(d.socket_path));
  ASSERT_TRUE(whole.connect(d.socket_path));
  ASSERT_TRUE(begin_check_session(whole));
  ASSERT_TRUE(half_header.connect(d.socket_path));
  ASSERT_TRUE(half_header.send_raw(packet_client::header(6, 0, 0, 0).substr(0, 11)));
  ASSERT_TRUE(half_body.connect(d.socket_path));
  const std::string request = check3_request("http://www.incomplete.example/");
  ASSERT_TRUE(half_body.send_raw(request.substr(0, 20 + 5000)));
  // The daemon ends both; the deadline here only bounds a failure.
  EXPECT_TRUE(half_header.wait_closed(20000));
  EXPECT_TRUE(half_body.wait_closed(20000));
  EXPECT_TRUE(d.wait_trace("Request incomplete for ")) << d.trace();
  // A connection with nothing pending is not incomplete, however long it
  // idles, and a whole request is served.
  packet_reply r;
  ASSERT_TRUE(idle.send_request(6, 0, 0));
  EXPECT_EQ(idle.read_reply(r), read_status::reply);
  ASSERT_TRUE(whole.send_raw(request));
  EXPECT_EQ(whole.read_reply(r), read_status::reply);
  EXPECT_EQ(d.stop(), 0);
}

/* kvt1_packet_client run as nobody (from a copy nobody can read), with its
 * standard input and output on pipes. */
struct other_user_client {
  kvt1test::other_user_program program{kvt1test::support_program("kvt1_packet_client")};
  pid_t pid = -1;
  int to_child = -1;
  FILE *from_child = nullptr;

  bool start(const std::vector<std::string> &args) {
    int out = -1;
    pid = program.start("nobody", "nogroup", args, &to_child, &out);
    if (pid < 0) return false;
    from_child = fdopen(out, "r");
    return from_child != nullptr;
  }
  std::string line() {
    char buf[256];
    return fgets(buf, sizeof buf, from_child) ? std::string(buf) : std::string();
  }
  int finish() {
    if (to_child >= 0) close(to_child);
    to_child = -1;
    if (from_child) fclose(from_child);
    from_child = nullptr;
    int st = 0;
    if (pid > 0) waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  ~other_user_client() { finish(); }
};

TEST(HostileClients, HeldConnectionsLeaveRoomForRootAndTheDaemonsUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hold connections as nobody";
  if (system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is not installed";
  const group *nogroup = getgrnam("nogroup");
  if (!getpwnam("nobody") || !nogroup) GTEST_SKIP() << "no user nobody or group nogroup";
  daemon_runner d;
  // 300 descriptors: the clients of other users stop at 256, the rest is
  // the daemon's own and room for privileged peers.
  d.open_files_limit = 300;
  ASSERT_TRUE(d.start()) << d.trace();
  ASSERT_EQ(chmod(d.dir.c_str(), 0755), 0);
  ASSERT_EQ(chown(d.socket_path.c_str(), 0, nogroup->gr_gid), 0);

  other_user_client holder;
  ASSERT_TRUE(holder.program.ok());
  ASSERT_TRUE(holder.start({d.socket_path, "hold", "300"}));
  const std::string held = holder.line();
  int accepted = 0, refused = 0;
  ASSERT_EQ(sscanf(held.c_str(), "accepted=%d refused=%d", &accepted, &refused), 2) << held;
  EXPECT_GT(refused, 0) << held;
  EXPECT_TRUE(d.wait_trace("Failed to accept. g_client_fd_count is over _SC_OPEN_MAX."));

  // Root still gets in for status and management.
  packet_client root;
  ASSERT_TRUE(root.connect(d.socket_path));
  ASSERT_TRUE(begin_check_session(root));
  packet_reply r;
  ASSERT_TRUE(root.send_request(19, 2, 0));
  ASSERT_EQ(root.read_reply(r), read_status::reply);
  EXPECT_EQ(r.param1, 0);
  EXPECT_NE(r.body.find("connection_count="), std::string::npos);
  ASSERT_TRUE(root.send_request(10, 0, 0));
  ASSERT_EQ(root.read_reply(r), read_status::reply);
  EXPECT_EQ(r.param1, 0);
  EXPECT_TRUE(d.wait_trace("Accepted over the client limit for a privileged peer"));

  // Privileged peers beyond every descriptor: each still gets in, and the
  // idle-longest connections of the other user make the room.
  std::vector<std::unique_ptr<packet_client>> more;
  for (int i = 0; i < 60; ++i) {
    more.emplace_back(new packet_client);
    ASSERT_TRUE(more.back()->connect(d.socket_path)) << i;
    ASSERT_TRUE(more.back()->send_request(6, 0, 0)) << i;
    ASSERT_EQ(more.back()->read_reply(r), read_status::reply) << i << "\n" << d.trace().substr(d.trace().size() - 3000);
  }
  EXPECT_TRUE(d.wait_trace("Out of descriptors: closed the connection idle longest of an unprivileged peer"));
  EXPECT_EQ(holder.finish(), 0);
  more.clear();
  EXPECT_EQ(d.stop(), 0);
}

}  // namespace
