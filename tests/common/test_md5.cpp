/*
 * Checks an MD5 implementation against fixed digests and OpenSSL, then the signature a program
 * derives from its own executable file. The expected signature is built with OpenSSL alone: the
 * MD5 of the file's hex digest followed by eight constant bytes. Since the signature is filled in
 * on a process's first call, two tests start this same binary again as a child, select one probe
 * test with a filter and an environment variable, and judge it by exit status and printed marker.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/md5.h"
#include "common/signature.h"

namespace {

std::string hex(const unsigned char *d) {
  char out[33];
  md5_digest_text(d, out);
  return out;
}

std::string ours_oneshot(const std::string &data) {
  unsigned char d[16];
  MD5(data.data(), data.size(), reinterpret_cast<char *>(d));
  return hex(d);
}

// Feeds the data in random pieces of 0 to 150 bytes, so that updates can be empty, stay inside a
// 64-byte MD5 block or span several. Empty data makes no update at all and goes straight to
// MD5Final.
std::string ours_pieces(const std::string &data, std::mt19937 &rng) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  size_t at = 0;
  while (at < data.size()) {
    size_t piece = std::uniform_int_distribution<size_t>(0, 150)(rng);
    piece = std::min(piece, data.size() - at);
    MD5Update(&ctx, data.data() + at, (unsigned int)piece);
    at += piece;
  }
  unsigned char d[16];
  MD5Final(d, &ctx);
  return hex(d);
}

std::string openssl_md5(const std::string &data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr));
  EXPECT_EQ(16u, n);
  return hex(d);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/* What the signature of a file with this content must be. */
std::string expected_signature(const std::string &content) {
  // The inner text is 32 hex digits plus 8 bytes, 40 in all; the explicit count copies the 8 bytes
  // whether or not a NUL follows.
  std::string inner = openssl_md5(content) + std::string(kvt1_signature_own_constant, 8);
  return openssl_md5(inner);
}

}  // namespace

TEST(Md5, Rfc1321VectorsWholeAndInPieces) {
  // The 62-character text needs 62 + 1 + 8 = 71 bytes with its padding, so it runs into a second
  // 64-byte block; the 80-character one fills a block before its end.
  struct Case {
    const char *text, *digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  std::mt19937 rng(1321);
  for (const Case &c : cases) {
    EXPECT_EQ(c.digest, ours_oneshot(c.text)) << c.text;
    for (int round = 0; round < 20; ++round) EXPECT_EQ(c.digest, ours_pieces(c.text, rng)) << c.text;
  }
}

TEST(Md5, MatchesOpenSslOnRandomInputsOfManyLengths) {
  std::mt19937 rng(20261221);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);  // every padding boundary
  for (size_t n : {511, 512, 513, 1023, 1024, 1025, 4095, 4096, 4097, 65535, 65536, 1000003}) lengths.push_back(n);
  for (size_t n : lengths) {
    std::string data(n, '\0');
    for (char &ch : data) ch = (char)(rng() & 0xff);
    std::string want = openssl_md5(data);
    ASSERT_EQ(want, ours_oneshot(data)) << "length " << n;
    ASSERT_EQ(want, ours_pieces(data, rng)) << "length " << n;
  }
}

TEST(Md5, FinalClearsTheContext) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, "secret text", 11);
  unsigned char d[16];
  MD5Final(d, &ctx);
  MD5_CTX zero;
  // The comparison is on raw bytes, so the whole context must be zero, its padding included.
  memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(0, memcmp(&ctx, &zero, sizeof(ctx)));
}

/* Runs `program` under the name argv0 in `cwd` as a probe child that runs
 * only the test `filter`; true when it exits with 0. Its standard output
 * goes to *output. */
bool run_probe(const std::string &program, const char *argv0, const char *filter, const char *cwd,
               std::string *output) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  // The directory changes before the program starts, so program has to be an absolute path.
  posix_spawn_file_actions_addchdir_np(&actions, cwd);
  std::vector<std::string> args = {argv0, std::string("--gtest_filter=") + filter};
  std::vector<char *> argv;
  // argv points into the strings of args, which must not grow or go away before the spawn.
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // This is the child's whole environment; nothing of the parent's is passed on.
  std::vector<std::string> env_store = {"KVT1_SIGNATURE_PROBE=1"};
  std::vector<char *> envp;
  for (std::string &e : env_store) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go before reading starts, or read would never see the end of the
  // output.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return false;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) output->append(buf, (size_t)n);
  close(pipefd[0]);
  // Waiting comes after the pipe is drained: a child with more output than the pipe holds would
  // otherwise block forever.
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* Run by the probe child that SignatureTest spawns; does nothing otherwise. */
TEST(SignatureProbe, PrintSignature) {
  if (!getenv("KVT1_SIGNATURE_PROBE")) GTEST_SKIP() << "runs only as the probe child";
  printf("SIGNATURE=%s\n", signature_kvt1());
  fflush(stdout);
}

/* Probe child: threads that make the process's first calls at once all get
 * the one buffer, filled once and completely. */
TEST(SignatureProbe, ConcurrentFirstCalls) {
  if (!getenv("KVT1_SIGNATURE_PROBE")) GTEST_SKIP() << "runs only as the probe child";
  // Worked out without signature_kvt1, so the threads below still make the process's first calls.
  const std::string want = expected_signature(read_file("/proc/self/exe"));
  constexpr int kThreads = 8, kCalls = 200;
  std::atomic<int> ready{0};
  std::vector<const char *> first(kThreads, nullptr);
  // One slot for each call keeps the threads apart without a lock: thread 2 writes slots 400 to
  // 599.
  std::vector<std::string> seen(kThreads * kCalls);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ++ready;
      // Spins until all eight threads have started, so that their first calls can overlap.
      while (ready < kThreads) {
      }
      for (int i = 0; i < kCalls; ++i) {
        const char *s = signature_kvt1();
        if (i == 0) first[t] = s;
        // Copies the text at once, so a buffer still being filled would show up in the comparison.
        seen[t * kCalls + i] = s;
      }
    });
  for (auto &th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(first[t], first[0]);
  for (const std::string &s : seen) ASSERT_EQ(s, want);
  printf("CONCURRENT=ok\n");
  fflush(stdout);
}

TEST(Signature, FirstCallsFromManyThreadsAtOnceAgree) {
  std::string output;
  EXPECT_TRUE(run_probe("/proc/self/exe", "test_common_md5", "SignatureProbe.ConcurrentFirstCalls", "/", &output))
      << output;
  // A skipped probe also exits with 0; only the marker proves that the checks ran to the end.
  EXPECT_NE(std::string::npos, output.find("CONCURRENT=ok")) << output;
}

TEST(Signature, IsTheDigestOfTheProgramFileAndStable) {
  const char *first = signature_kvt1();
  const char *second = signature_kvt1();
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, second);
  EXPECT_EQ(32u, strlen(first));
  EXPECT_EQ(expected_signature(read_file("/proc/self/exe")), first);
}

TEST(Signature, UnreadableFileGivesBadSignature) {
  char out[33];
  EXPECT_EQ(-1, signature_kvt1_of_file("/nonexistent/kvt1/program", out));
  EXPECT_STREQ(KVT1_BAD_SIGNATURE, out);
  EXPECT_EQ(-1, signature_kvt1_of_file("/", out));  // a directory opens but cannot be read
  EXPECT_STREQ(KVT1_BAD_SIGNATURE, out);
}

/* The program started under a bare name that leads nowhere and from another
 * working directory must still digest its own file. */
TEST(Signature, ProgramStartedUnderAnotherNameStillDigestsItsFile) {
  char dir_template[] = "/tmp/kvt1_sig_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir_template));
  std::string dir = dir_template;
  std::string copy = dir + "/probe_bin";
  {
    std::string self = read_file("/proc/self/exe");
    std::ofstream out(copy, std::ios::binary);
    out << self;
  }
  // The block above has closed the stream by now: Linux refuses to run a file that is still open
  // for writing.
  ASSERT_EQ(0, chmod(copy.c_str(), 0755));

  std::string output;
  EXPECT_TRUE(run_probe(copy, "kvt1-no-such-program", "SignatureProbe.PrintSignature", "/", &output)) << output;

  size_t at = output.find("SIGNATURE=");
  ASSERT_NE(std::string::npos, at) << output;
  // SIGNATURE= is 10 characters long, and 32 hex digits follow it.
  std::string sig = output.substr(at + 10, 32);
  EXPECT_EQ(expected_signature(read_file(copy)), sig);
  EXPECT_STRNE(KVT1_BAD_SIGNATURE, sig.c_str());
  EXPECT_EQ(std::string(signature_kvt1()), sig);  // same bytes, same signature

  unlink(copy.c_str());
  rmdir(dir.c_str());
}
