// The library as shipped: installed with cmake --install, a C program
// built with only kvt1.h and the pkg-config file's flags, run against the
// test databases.
#include <stdio.h>
#include <stdlib.h>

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
