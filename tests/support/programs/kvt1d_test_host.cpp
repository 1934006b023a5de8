// kvt1d for tests: the daemon's own core and main, with what a test needs
// that the configuration files cannot say. The daemon ignores arguments
// after its two, so they carry the test options:
//
//   kvt1d_test_host CONF PIDFILE [telemetry_port=N] [download_port=N]
//       [push=N socket=PATH [tag=TEXT] [upload=1]] [incomplete_ms=N]
//
// download_port   the database download client's http port (a stand-in
//                 download server on the loopback);
// telemetry_port  the upload client's https port, with time limits of a
//                 few seconds instead of minutes;
// push            once the daemon's socket exists (its telemetry settings
//                 are in force by then), N check records are written to
//                 its telemetry log, URLs http://<tag><i>.example/ (tag
//                 "pushed" unless given);
// upload=1        once the pushed records are in the file, the upload is
//                 handed to the worker pool, as the timer does;
// incomplete_ms   how long a request may stay incomplete before its
//                 connection is dropped (instead of the daemon's fixed time).
// Test support only; no deliverable is built from it.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>

#include "engines/download_client.h"
#include "src/linux/kvt1d/L1_impl.h"
#include "src/linux/kvt1d/kvt1d.h"
#include "telemetry/telemetry_log.h"
#include "telemetry/telemetry_records.h"
#include "telemetry/telemetry_transport.h"
#include "telemetry/telemetry_upload.h"

namespace {

std::string option(int argc, char **argv, const std::string &key) {
  for (int i = 3; i < argc; ++i) {
    if (strncmp(argv[i], (key + "=").c_str(), key.size() + 1) == 0) return argv[i] + key.size() + 1;
  }
  return std::string();
}

std::atomic<bool> g_daemon_ended{false};

bool socket_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void push_records(int count, std::string socket_path, std::string tag, bool upload) {
  for (int i = 0; i < 2000 && !socket_exists(socket_path); ++i) {
    if (g_daemon_ended.load()) return;
    struct timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  if (!socket_exists(socket_path)) return;
  const int categories[] = {101};
  for (int i = 0; i < count; ++i) {
    std::string url = "http://" + tag + std::to_string(i) + ".example/";
    telemetry_record::check2("kvt1_check_url2", 0, 0).items(1).categories(categories).url(url.c_str()).write();
  }
  telemetry_log_flush();
  if (!upload) return;
  // Records still in a buffer would go to the log after the rotation:
  // the upload waits until they are in the file.
  for (int i = 0; i < 2000 && telemetry_log_get_length() < count; ++i) {
    struct timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    telemetry_log_flush();
  }
  TelemetryUpload(0, 0);
}

}  // namespace

int main(int argc, char **argv) {
  const std::string port = option(argc, argv, "telemetry_port");
  if (!port.empty()) {
    dl_client_settings_t_ s;
    s.socket_timeout_ms = 2000;
    s.connect_limit_ms = 3000;
    s.tls_io_limit_ms = 3000;
    s.tls_wait_ms = 2000;
    s.handshake_limit_ms = 5000;
    s.https_port = port;
    telemetry_transport_set_client_settings(s);
  }
  const std::string dl_port = option(argc, argv, "download_port");
  if (!dl_port.empty()) {
    dl_client_settings_t_ s;
    s.socket_timeout_ms = 5000;
    s.http_port = dl_port;
    download_set_client_settings(s);
  }
  const std::string incomplete = option(argc, argv, "incomplete_ms");
  if (!incomplete.empty()) g_l1_incomplete_limit_ms = atoi(incomplete.c_str());
  std::thread pusher;
  const std::string push = option(argc, argv, "push");
  if (!push.empty()) {
    // Started with every signal blocked, so SIGTERM stays the daemon's
    // signal thread's to take.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::string tag = option(argc, argv, "tag");
    pusher = std::thread(push_records, atoi(push.c_str()), option(argc, argv, "socket"),
                         tag.empty() ? std::string("pushed") : tag, option(argc, argv, "upload") == "1");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  int rc = kvt1d_main(argc, argv);
  g_daemon_ended = true;
  if (pusher.joinable()) pusher.join();
  return rc;
}
