// The library as shipped: installed with cmake --install, a C program
// built with only kvt1.h and the pkg-config file's flags, run against the
// test databases.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "embedded_fixture.h"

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
}  // namespace

TEST(CProgram, BuildsAgainstTheInstalledLibraryAndAnswers) {
  const std::string prefix = urldb::scratch_dir() + "/install";
  int status = -1;
  std::string log = run("cmake --install '" KVT1_BINARY_DIR "' --prefix '" + prefix + "' 2>&1", &status);
  ASSERT_EQ(0, status) << log;
  const std::string pc = "PKG_CONFIG_PATH='" + prefix + "/lib/pkgconfig:" + prefix +
                         "/lib/x86_64-linux-gnu/pkgconfig' PKG_CONFIG_SYSROOT_DIR= ";
  const std::string exe = urldb::scratch_dir() + "/check_url";
#ifdef KVT1_SANITIZED
  // A sanitized library needs its runtime in the program too.
  const std::string extra = " -fsanitize=address,undefined";
#else
  const std::string extra;
#endif
  log = run("cc -std=c99 -Wall -Werror" + extra + " -o '" + exe +
                "' '" KVT1_SOURCE_DIR "/tests/embedded/c_program/check_url.c' $(" + pc +
                "pkg-config --cflags --libs kvt1_embedded_client) 2>&1",
            &status);
  ASSERT_EQ(0, status) << log;
  const std::string conf = make_conf("cprog", "");
  log = run("LD_LIBRARY_PATH='" + prefix + "/lib:" + prefix + "/lib/x86_64-linux-gnu' ASAN_OPTIONS=detect_leaks=0 '" +
                exe + "' '" + conf + "' http://www.example.com/ http://unknown.test/ '' 2>&1",
            &status);
  EXPECT_EQ(0, status) << log;
  EXPECT_EQ(
      "http://www.example.com/ KVT1_ERR_END 10\n"
      "http://unknown.test/ KVT1_ERR_END\n"
      " KVT1_ERR_INVALIDURL\n"
      "end KVT1_ERR_END\n",
      log);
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
