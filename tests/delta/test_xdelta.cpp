// libkvt1_xdelta against deltas made by the real xdelta3 encoder.
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delta/kvt1_xdelta.h"
#include "support/exported_symbols.h"
#include "support/stand_in_download_server.h"
#include "support/test_certs.h"

namespace {

// Each test gets a new fixture object and its own directory with a source, a target and a delta
// between them, so no test sees another's output.
class XdeltaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvt1_xdelta_XXXXXX";
    // mkdtemp writes the chosen name over the X characters, which is why the template is a
    // writable array and is copied to dir_ only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    source_.assign(300000, '\0');
    // Computed, not random, so source and delta input are the same on each run.
    for (size_t i = 0; i < source_.size(); ++i) source_[i] = static_cast<char>((i * 2654435761u) >> 13);
    target_ = source_;
    // The replacement keeps the length; the insertion then moves the rest by 14 bytes, giving a
    // target of 300014. The decoder thus has to handle both changed and shifted data.
    target_.replace(5000, 100, std::string(100, 'Z'));
    target_.insert(200000, "inserted block");
    ASSERT_TRUE(kvt1test::WriteFileBytes(path("src"), source_));
    ASSERT_TRUE(kvt1test::WriteFileBytes(path("dst"), target_));
    std::string error;
    ASSERT_TRUE(kvt1test::MakeXdelta(path("src"), path("dst"), path("delta"), &error)) << error;
  }
  void TearDown() override { kvt1test::RunProgram({"rm", "-rf", dir_}); }
  std::string path(const char *name) const { return dir_ + "/" + name; }

  // The call as the database download makes it: xdelta3 -d -fs src delta out.
  int decode(const std::string &src, const std::string &delta, const std::string &out) {
    std::vector<std::string> args = {"xdelta3", "-d", "-fs", src, delta, out};
    std::vector<char *> argv;
    // These pointers lead into the strings of args, so args must not grow or be reassigned before
    // the call returns.
    for (std::string &a : args) argv.push_back(&a[0]);
    std::vector<std::string> before = args;
    int rc = kvt1_xdelta_cmdline_exec(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(args, before);  // the vector is the caller's and stays as it was
    return rc;
  }
  std::string read(const char *name) {
    std::string b;
    kvt1test::ReadFileBytes(path(name), &b);
    return b;
  }

  std::string dir_;
  std::string source_;
  std::string target_;
};

TEST_F(XdeltaTest, ValidDeltaGivesTheTargetAndOverwritesTheOutput) {
  ASSERT_TRUE(kvt1test::WriteFileBytes(path("out"), "an older output, longer or shorter"));
  EXPECT_EQ(decode(path("src"), path("delta"), path("out")), 0);
  EXPECT_EQ(read("out"), target_);
}

TEST_F(XdeltaTest, BrokenInputsFail) {
  std::string delta = read("delta");
  ASSERT_GT(delta.size(), 40u);
  ASSERT_TRUE(kvt1test::WriteFileBytes(path("truncated"), delta.substr(0, delta.size() / 2)));
  std::string corrupt = delta;
  // The first 20 bytes stay intact, so the file still begins like a delta. XOR with 0x5A changes
  // each byte it touches, and a size above 40 ensures at least three are touched.
  for (size_t i = 20; i < corrupt.size(); i += 7) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5A);
  ASSERT_TRUE(kvt1test::WriteFileBytes(path("corrupt"), corrupt));
  // Same length as the real source, so only the content can give the mismatch away.
  ASSERT_TRUE(kvt1test::WriteFileBytes(path("other_src"), std::string(300000, 'q')));

  EXPECT_NE(decode(path("src"), path("truncated"), path("out")), 0);
  EXPECT_NE(decode(path("src"), path("corrupt"), path("out")), 0);
  EXPECT_NE(decode(path("missing"), path("delta"), path("out")), 0);
  EXPECT_NE(decode(path("src"), path("missing"), path("out")), 0);
  EXPECT_NE(decode(path("other_src"), path("delta"), path("out")), 0);  // checksum of the source window
  EXPECT_NE(decode(path("src"), path("delta"), dir_ + "/no/dir/out"), 0);
}

TEST_F(XdeltaTest, BadArgumentVectors) {
  EXPECT_NE(kvt1_xdelta_cmdline_exec(0, nullptr), 0);
  char name[] = "xdelta3";
  char *one[] = {name, nullptr};
  EXPECT_NE(kvt1_xdelta_cmdline_exec(2, one), 0);  // a null entry inside argc
  char bad[] = "--no-such-option";
  char *two[] = {name, bad};
  EXPECT_NE(kvt1_xdelta_cmdline_exec(2, two), 0);
  // Arguments are passed as they are, never through a shell.
  char d[] = "-d", fs[] = "-fs";
  // As a plain file name this delta does not exist, so decoding must fail. A shell would instead
  // split it at the semicolon and create the file looked for below.
  std::string src = path("src"), delta = path("delta") + ";touch " + path("pwned"), out = path("out");
  char *three[] = {name, d, fs, &src[0], &delta[0], &out[0]};
  EXPECT_NE(kvt1_xdelta_cmdline_exec(6, three), 0);
  EXPECT_NE(access(path("pwned").c_str(), F_OK), 0);
}

TEST(XdeltaLibrary, ExportsOnlyTheEntryWithItsSoname) {
  const std::string lib = std::string(KVT1_BINARY_DIR) + "/delta/libkvt1_xdelta.so.6.5.17";
  // An empty text means that the library's exports agree with the map file; otherwise the text
  // shown by the failed check is the difference.
  EXPECT_EQ("", kvt1test::exports::mismatch(lib, KVT1_SOURCE_DIR "/delta/kvt1_xdelta.map"));
  std::string out;
  ASSERT_EQ(kvt1test::RunProgram({"readelf", "-d", lib}, &out), 0);
  EXPECT_NE(out.find("Library soname: [libkvt1_xdelta.so.6.5.17]"), std::string::npos) << out;
}

}  // namespace
