// The library as shipped: installed with cmake --install, a C program
// built with only kvt1.h and the pkg-config file's flags, run against the
// test databases.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "embedded_fixture.h"
#include "support/exported_symbols.h"

using namespace kvt1emb;

namespace {
const ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new EmbeddedImages);

std::string run(const std::string &cmd, int *status) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  *status = pclose(p);
  return out;
}

// Builds one of c_program/ against an installed tree through the named
// pkg-config file only; the program's path, or "" with the log in *log.
std::string build_with_pkg_config(const std::string &prefix, const std::string &source, const std::string &package,
                                  std::string *log) {
  // Searched only in the installed tree, whatever the machine has installed.
  const std::string pc = "PKG_CONFIG_LIBDIR='" + prefix + "/lib/pkgconfig' PKG_CONFIG_PATH= PKG_CONFIG_SYSROOT_DIR= ";
  const std::string exe = prefix + "/" + source.substr(0, source.rfind('.'));
  int status = -1;
  // A sanitized library needs the same sanitizer's runtime in the program.
  *log = run("cc -std=c99 -Wall -Werror " KVT1_SANITIZER_FLAGS " -o '" + exe +
                 "' '" KVT1_SOURCE_DIR "/tests/embedded/c_program/" + source + "' $(" + pc +
                 "pkg-config --cflags --libs " + package + ") 2>&1",
             &status);
  return status == 0 ? exe : std::string();
}

// Runs a program built against the installed tree, finding the libraries
// there only; output and status.
std::string run_installed(const std::string &prefix, const std::string &args, int *status) {
  return run("LD_LIBRARY_PATH='" + prefix + "/lib' ASAN_OPTIONS=detect_leaks=0 " + args + " 2>&1", status);
}
}  // namespace

TEST(CProgram, BuildsAgainstTheInstalledLibraryAndAnswers) {
  const std::string prefix = urldb::scratch_dir() + "/install";
  int status = -1;
  std::string log = run("cmake --install '" KVT1_BINARY_DIR "' --prefix '" + prefix + "' 2>&1", &status);
  ASSERT_EQ(0, status) << log;
  const std::string exe = build_with_pkg_config(prefix, "check_url.c", "kvt1_embedded_client", &log);
  ASSERT_FALSE(exe.empty()) << log;
  const std::string conf = make_conf("cprog", "");
  log = run_installed(prefix, "'" + exe + "' '" + conf + "' http://www.example.com/ http://unknown.test/ ''", &status);
  EXPECT_EQ(0, status) << log;
  EXPECT_EQ(
      "http://www.example.com/ KVT1_ERR_END 10\n"
      "http://unknown.test/ KVT1_ERR_END\n"
      " KVT1_ERR_INVALIDURL\n"
      "end KVT1_ERR_END\n",
      log);
}

// Every pkg-config file locates the tree it was installed into, whatever
// the prefix: a program built through it finds kvt1.h and its library.
TEST(CProgram, EveryPkgConfigFileFollowsTheInstallPrefix) {
  const std::string prefix = urldb::scratch_dir() + "/elsewhere/opt-kvt1";
  int status = -1;
  std::string log = run("cmake --install '" KVT1_BINARY_DIR "' --prefix '" + prefix + "' 2>&1", &status);
  ASSERT_EQ(0, status) << log;
  struct row {
    const char *package, *source, *args, *output;
  } rows[] = {
      {"kvt1_embedded_client", "check_url.c", " /nonexistent/kvt1.conf", "begin KVT1_ERR_FILEOPENFAIL\n"},
      {"kvt1_daemon_client", "client_session.c", " /nonexistent/kvt1.conf", "begin failed\n"},
      {"kvt1_extra1", "strip_page.c", "", "Installed words\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.package);
    log = run("PKG_CONFIG_LIBDIR='" + prefix + "/lib/pkgconfig' pkg-config --variable=prefix " + r.package, &status);
    while (!log.empty() && (log.back() == '\n' || log.back() == '/')) log.pop_back();
    char *real = realpath(log.c_str(), nullptr);
    EXPECT_EQ(prefix, real ? std::string(real) : log);
    free(real);
    const std::string exe = build_with_pkg_config(prefix, r.source, r.package, &log);
    ASSERT_FALSE(exe.empty()) << log;
    log = run_installed(prefix, "'" + exe + "'" + r.args, &status);
    EXPECT_EQ(r.output, log);
  }
}

// Every deliverable is in the installed tree, and the programs and
// libraries find what they link there, not in the build tree.
TEST(CProgram, InstallPutsEveryDeliverableInPlace) {
  const std::string prefix = urldb::scratch_dir() + "/install-all";
  int status = -1;
  std::string log = run("cmake --install '" KVT1_BINARY_DIR "' --prefix '" + prefix + "' 2>&1", &status);
  ASSERT_EQ(0, status) << log;
  const char *const files[] = {
      "sbin/kvt1d",
      "bin/kvt1check",
      "bin/kvt1dbmng",
      "bin/kvt1tool",
      "bin/kvt1check_contents",
      "include/kvt1.h",
      "lib/libkvt1_daemon_client.so.1",
      "lib/libkvt1_embedded_client.so.1",
      "lib/libkvt1_extra1.so.1",
      "lib/libkvt1_language_detection.so",
      "lib/libkvt1_daemon_client_java.so",
      "lib/kvt1.jar",
      "lib/pkgconfig/kvt1_daemon_client.pc",
      "lib/pkgconfig/kvt1_embedded_client.pc",
      "lib/pkgconfig/kvt1_extra1.pc",
  };
  for (const char *f : files) {
    const std::string path = prefix + "/" + f;
    EXPECT_EQ(0, ::access(path.c_str(), R_OK)) << path;
  }
  for (const char *f :
       {"sbin/kvt1d", "bin/kvt1check_contents", "lib/libkvt1_extra1.so.1", "lib/libkvt1_daemon_client_java.so"}) {
    const std::string path = prefix + "/" + f;
    log = run("ldd '" + path + "' 2>&1", &status);
    EXPECT_EQ(0, status) << path << "\n" << log;
    EXPECT_EQ(std::string::npos, log.find("not found")) << path << "\n" << log;
    EXPECT_EQ(std::string::npos, log.find(KVT1_BINARY_DIR)) << path << " links the build tree\n" << log;
  }
}

// The library exports the public calls and nothing of the engines linked
// into it.
TEST(CProgram, LibraryExportsExactlyItsVersionScript) {
  EXPECT_EQ("", kvt1test::exports::mismatch(
                    KVT1_BINARY_DIR "/src/linux/libkvt1_embedded_client/libkvt1_embedded_client.so",
                    KVT1_SOURCE_DIR "/src/linux/libkvt1_embedded_client/libkvt1_embedded_client.map"));
}
