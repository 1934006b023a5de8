/* What the download and update end-to-end tests share: one stand-in
 * download server per suite with the download client pointed at it, an
 * engine configuration that names it, a fresh directory per case, and
 * small file helpers. Header-only: kvt1_test_support does not link the
 * engines library. */
#ifndef KVT1_TEST_ENGINE_FIXTURE_H
#define KVT1_TEST_ENGINE_FIXTURE_H

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/tools.h"
#include "engines/cts_engine.h"
#include "engines/download_client.h"
#include "support/stand_in_download_server.h"

namespace kvt1test {

/* Short names the cases use; a case brings them in with using-declarations. */
namespace e2e {

inline bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

/* The file's bytes, "<missing>" when it cannot be read. */
inline std::string read_file(const std::string &path) {
  std::string s;
  if (!ReadFileBytes(path, &s)) return "<missing>";
  return s;
}

/* The names in a directory, without "." and "..". */
inline std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n);
  }
  closedir(d);
  return out;
}

/* Runs a shell command; a non-zero status fails the case. */
inline void sh(const std::string &cmd) { ASSERT_EQ(system(cmd.c_str()), 0) << cmd; }

}  // namespace e2e

/* A zeroed engine configuration (MY_MALLOC, so free_handle can free it)
 * for the stand-in server: FC_DL_HOST 127.0.0.1, FC_PROTOCOL "0". */
inline fc_engine_conf_t_ *NewStandInEngineConf() {
  fc_engine_conf_t_ *c = static_cast<fc_engine_conf_t_ *>(MY_MALLOC(sizeof(fc_engine_conf_t_)));
  if (c == nullptr) return nullptr;
  memset(c, 0, sizeof *c);
  c->size = sizeof *c;
  snprintf(c->FC_DL_HOST, sizeof c->FC_DL_HOST, "127.0.0.1");
  snprintf(c->FC_PROTOCOL, sizeof c->FC_PROTOCOL, "0");
  return c;
}

/* A suite sharing one plain-HTTP stand-in download server; the download
 * client is pointed at its port. The socket timeout is far beyond what a
 * loaded machine keeps the server waiting: these suites expect every
 * answer (a suite that tests a time-out sets its own). A derived suite
 * that needs more set-up calls these from its own SetUpTestSuite /
 * TearDownTestSuite. */
class StandInServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartServer(StandInDownloadServer::Options(), 120000, dl_client_settings_t_()); }
  /* Starts the server with o and sets the download client to settings s
   * with the server's port and the socket timeout. */
  static void StartServer(const StandInDownloadServer::Options &o, long socket_timeout_ms, dl_client_settings_t_ s) {
    server_ = new StandInDownloadServer();
    std::string err;
    ASSERT_TRUE(server_->Start(o, &err)) << err;
    s.socket_timeout_ms = socket_timeout_ms;
    s.http_port = server_->port_text();
    download_set_client_settings(s);
  }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
    server_ = nullptr;
  }

  /* Routes and requests of the previous case forgotten. */
  static void ResetServer() {
    server_->ClearRoutes();
    server_->ClearRequests();
  }

  /* The paths of the requests seen, in order. */
  static std::vector<std::string> RequestPaths() {
    std::vector<std::string> out;
    for (const auto &r : server_->Requests()) out.push_back(r.path);
    return out;
  }

  inline static StandInDownloadServer *server_ = nullptr;
};

}  // namespace kvt1test

#endif
