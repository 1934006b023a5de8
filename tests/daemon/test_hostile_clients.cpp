// The daemon against clients that misuse it: replies never read. Real kvt1d,
// real sockets; every wait is for an event the daemon shows (a log line,
// a reply, a closed socket).
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>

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

}  // namespace
