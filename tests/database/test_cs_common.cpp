/*
 * Tests the 8-bit text code, URL splitting, the filling of burldata_ records, zlib file conversion
 * and the small helpers behind them. The file tests each work in their own temporary directory and
 * use python3's zlib as the other side, so a fault shared by Compress and Decompress cannot cancel
 * itself out. That needs python3 on the PATH. The record tests zero a burldata_ first and, where
 * both halves are filled, call SetDomain before SetPath, because the path step adds to the key
 * length left by the domain step.
 */
#include <dirent.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/url_components.h"
#include "database/cs_common.h"

extern char **environ;

namespace {

// A file that cannot be opened reads as an empty string, so comparing contents does not tell a
// missing file from an empty one. The tests also check result codes and the directory listing for
// that reason.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &data) {
  // The stream closes when the function returns, so the bytes are on disk before a child process
  // or CCsCommon opens the file. Old content is dropped.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

/* Runs python3 with the arguments; its exit status, or -1. */
int run_python(const std::vector<std::string> &args) {
  std::vector<std::string> all = {"python3"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // The pointers refer to the strings held in all, so that vector must not change between here and
  // the spawn.
  for (std::string &a : all) argv.push_back(&a[0]);
  // The spawned program finds the end of its arguments by this null pointer.
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A child ended by a signal has no exit status, so it is reported as -1 like a failed spawn.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// With -c, python puts "-c" in sys.argv[0], so the source is argument 1, the destination 2 and the
// compression level 3.
const char kPyCompress[] =
    "import sys, zlib; d = open(sys.argv[1], 'rb').read(); "
    "open(sys.argv[2], 'wb').write(zlib.compress(d, int(sys.argv[3])))";
// zlib.decompress raises an exception on a broken or incomplete stream, which makes python exit
// with a non-zero status that run_python passes on.
const char kPyDecompress[] =
    "import sys, zlib; d = zlib.decompress(open(sys.argv[1], 'rb').read()); "
    "open(sys.argv[2], 'wb').write(d)";

// googletest builds a new object for each test, so dir_ is not shared between tests. The listing
// from entries() serves both for cleaning up and for proving that no temporary file was left
// behind.
class CsCommonFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/kvt1_cs_common_XXXXXX";
    // If this fails the test body is skipped but TearDown still runs. dir_ is then empty, opendir
    // fails and no file is listed for deletion.
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the files go first. The names are collected before
    // the loop starts, so deleting does not disturb the directory reading. A subdirectory would
    // not be removed by unlink.
    for (const std::string &name : entries()) unlink((dir_ + "/" + name).c_str());
    rmdir(dir_.c_str());
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  // The result is a sorted set because readdir returns names in no fixed order.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    if (DIR *d = opendir(dir_.c_str())) {
      while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
      closedir(d);
    }
    return names;
  }
  static std::string random_bytes(size_t n, unsigned seed, bool compressible) {
    // The C++ standard fixes the output of mt19937 for a given seed, so a failing case can be
    // repeated with the same bytes.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    // Text from ten characters gives deflate something to shrink. The other kind uses the full
    // byte range and hardly shrinks at all.
    for (size_t i = 0; i < n; ++i) s[i] = compressible ? "ab/cd.efg?"[rng() % 10] : (char)(rng() & 0xff);
    return s;
  }
  int decompress(const std::string &src, const std::string &dst, uint64_t cap = CCsCommon::kDefaultInflateCap) {
    // The copies supply writable, zero-terminated buffers, which the const parameters cannot.
    std::string s = src, d = dst;
    return CCsCommon::Decompress(&s[0], &d[0], cap);
  }
  int compress(const std::string &src, const std::string &dst) {
    std::string s = src, d = dst;
    return CCsCommon::Compress(&s[0], &d[0]);
  }
  std::string dir_;
};

// The length is passed in, so zero bytes are kept and the input needs no terminator.
std::string blob(const unsigned char *p, size_t n) { return std::string(reinterpret_cast<const char *>(p), n); }

}  // namespace

/* ---- the 8-bit code ---- */

TEST(Code8bit, TableHoldsEachPrintableCharacterOnce) {
  // The range 0x20 to 0x7e holds exactly 95 values. When 95 entries lie in that range and the set
  // also ends up with 95 members, each character occurs once.
  std::set<char> seen;
  for (int i = 0; i < 95; ++i) {
    unsigned char c = (unsigned char)table_c8Bit[i];
    EXPECT_GE(c, 0x20);
    EXPECT_LE(c, 0x7e);
    seen.insert((char)c);
  }
  EXPECT_EQ(95u, seen.size());
  // The terminator is what allows the table to be turned into a std::string in a later test.
  EXPECT_EQ('\0', table_c8Bit[95]);
}

TEST(Code8bit, EveryPrintableCharacterRoundTripsLowerCased) {
  CCsCommon c;
  for (int ch = 0x20; ch <= 0x7e; ++ch) {
    unsigned char in[2] = {(unsigned char)ch, 0}, coded[2] = {0, 0}, back[2] = {0, 0};
    ASSERT_EQ(1u, c.Enc8bit(coded, in, 1)) << ch;
    // A code is the table index plus one, so 1 to 95 are in use and 0 stays free as the end of
    // coded text.
    EXPECT_GE(coded[0], 1);
    EXPECT_LE(coded[0], 95);
    // Upper case is lowered before coding, so it codes as its lower-case letter.
    EXPECT_EQ((unsigned char)tolower(ch), (unsigned char)table_c8Bit[coded[0] - 1]);
    // Without a fourth argument Dec8bit returns lower case: 'A' is coded as 'a' and comes back as
    // 'a'.
    ASSERT_EQ(1u, c.Dec8bit(back, coded, 1));
    EXPECT_EQ((unsigned char)tolower(ch), back[0]);
  }
}

TEST(Code8bit, CodesAreDistinctAndDecodeCaseOnRequest) {
  CCsCommon c;
  std::set<int> codes;
  for (int ch = 0x20; ch <= 0x7e; ++ch) {
    unsigned char in[1] = {(unsigned char)ch}, out[2] = {0, 0};
    c.Enc8bit(out, in, 1);
    // Capitals are left out because they share the codes of their small letters. The other 69
    // characters must each have a code of their own.
    if (!(ch >= 'A' && ch <= 'Z')) codes.insert(out[0]);
  }
  EXPECT_EQ(95u - 26u, codes.size());

  unsigned char all[96] = {0}, lower[96] = {0}, kept[96] = {0};
  // Feeding in the codes 1 to 95 in order makes the decoder spell out the whole table. The arrays
  // have a 96th byte, which stays zero as terminator.
  for (int i = 0; i < 95; ++i) all[i] = (unsigned char)(i + 1);
  // Passing false returns the table's characters in their stored case, while the default call
  // further down lowers them.
  EXPECT_EQ(95u, c.Dec8bit(kept, all, 95, false));
  EXPECT_EQ(std::string(table_c8Bit), blob(kept, 95));
  EXPECT_EQ(95u, c.Dec8bit(lower, all, 95));
  for (int i = 0; i < 95; ++i) EXPECT_EQ((unsigned char)tolower((unsigned char)table_c8Bit[i]), lower[i]);
}

TEST(Code8bit, BytesWithoutACodeLeaveTheOutputAlone) {
  CCsCommon c;
  // 0x01 and 0x80 have no code. They sit between letters so that the test shows what happens after
  // a gap as well as before it.
  const unsigned char in[] = {'a', 'B', 0x01, 'c', 0x80, 'd'};
  unsigned char out[8] = {0};
  EXPECT_EQ(2u, c.Enc8bit(out, in, sizeof(in)));  // coded text ends at the control byte
  EXPECT_EQ(0, out[2]);
  // Each code goes to the position of its input byte, so 'c' at index 3 is still coded after the
  // gap at index 2. The returned 2 counts just the codes in front of that gap.
  EXPECT_NE(0, out[3]);
  EXPECT_EQ(0, out[4]);

  // These values lie outside 1 to 95, so the prefilled x, y and z must survive and still count in
  // the result of 3.
  const unsigned char codes[] = {0, 96, 200};
  unsigned char dec[4] = {'x', 'y', 'z', 0};
  EXPECT_EQ(3u, c.Dec8bit(dec, codes, 3));
  EXPECT_EQ("xyz", std::string(reinterpret_cast<char *>(dec)));

  // A null buffer on either side gives 0 in both directions.
  EXPECT_EQ(0u, c.Enc8bit(nullptr, in, 1));
  EXPECT_EQ(0u, c.Enc8bit(out, nullptr, 1));
  EXPECT_EQ(0u, c.Dec8bit(nullptr, in, 1));
  EXPECT_EQ(0u, c.Dec8bit(out, nullptr, 1, false));
}

/* ---- URL split ---- */

TEST(SplitURL, Cases) {
  struct Case {
    const char *url;
    int rc;
    const char *scheme, *host, *sep, *path;  // path nullptr: left as the caller set it
  } cases[] = {
      {"http://a.bb.ccc/a?b", 0, "http", "a.bb.ccc", "/", "a?b"},
      {"http://a.bb.ccc?x", 0, "http", "a.bb.ccc", "?", "x"},
      {"http://a.bb.ccc#f/g", 0, "http", "a.bb.ccc", "#", "f/g"},
      {"https://a.bb.ccc/", 0, "https", "a.bb.ccc", "/", ""},
      {"ftp://host", 0, "ftp", "host", "", nullptr},
      {"http://[::1]:8/p", 0, "http", "[::1]:8", "/", "p"},
  };
  for (const Case &c : cases) {
    // SplitURL cuts the text in place. After the call the start of the buffer reads as the scheme
    // alone, so each case needs its own writable copy.
    std::string buf = c.url;
    unsigned char *host = nullptr, *path = nullptr, sep[2] = {0, 0};
    unsigned char *u = reinterpret_cast<unsigned char *>(&buf[0]);
    ASSERT_EQ(c.rc, CCsCommon::SplitURL(u, &host, &path, sep)) << c.url;
    EXPECT_STREQ(c.scheme, reinterpret_cast<char *>(u)) << c.url;
    EXPECT_STREQ(c.host, reinterpret_cast<char *>(host)) << c.url;
    EXPECT_STREQ(c.sep, reinterpret_cast<char *>(sep)) << c.url;
    // A URL ending in a separator has an empty path, while one with no separator leaves the
    // caller's pointer as it was. Starting from null makes the two cases distinguishable.
    if (c.path) {
      ASSERT_NE(nullptr, path) << c.url;
      EXPECT_STREQ(c.path, reinterpret_cast<char *>(path)) << c.url;
    } else {
      EXPECT_EQ(nullptr, path) << c.url;
    }
  }
  // Neither text contains "://", which gives result 1. A scheme with nothing behind it is a
  // separate case and gives 2.
  for (const char *bad : {"http:/a.b", "a.b/c"}) {
    std::string buf = bad;
    unsigned char *host = nullptr, *path = nullptr;
    EXPECT_EQ(1, CCsCommon::SplitURL(reinterpret_cast<unsigned char *>(&buf[0]), &host, &path, nullptr)) << bad;
  }
  std::string buf = "http://";
  unsigned char *host = nullptr, *path = nullptr;
  EXPECT_EQ(2, CCsCommon::SplitURL(reinterpret_cast<unsigned char *>(&buf[0]), &host, &path, nullptr));
}

/* ---- burldata_ ---- */

namespace {
const unsigned char *u(const char *s) { return reinterpret_cast<const unsigned char *>(s); }
}  // namespace

TEST(SetDomain, PortsLabelsAndKey) {
  struct Case {
    const char *scheme, *host;
    int port, code;
    // Label lengths are stored from the right: "a.bb.ccc" gives 3, 2, 1. The first four are
    // compared, so for "files.x.y.z.org" the fifth label shows up in the key but not here.
    uint8_t lens[4];
    // The key is the labels joined from right to left without dots, so "a.bb.ccc" becomes
    // "cccbba". A null key marks an address in brackets, for which just the start of the stored
    // text is checked.
    const char *key;
  } cases[] = {
      {"http", "a.bb.ccc:8080", 8080, BURL_SCHEME_HTTP, {3, 2, 1, 0}, "cccbba"},
      {"http", "a.bb.ccc", 80, BURL_SCHEME_HTTP, {3, 2, 1, 0}, "cccbba"},
      {"https", "www.example.com", 443, BURL_SCHEME_HTTPS, {3, 7, 3, 0}, "comexamplewww"},
      {"ftp", "files.x.y.z.org:2121", 2121, BURL_SCHEME_FTP, {3, 1, 1, 1}, "orgzyxfiles"},
      {"http", "[2001:0db8:0000:0000:0000:0000:0000:0001]", 80, BURL_SCHEME_HTTP, {0, 0, 0, 0}, nullptr},
      {"http", "[2001:0db8:0000:0000:0000:0000:0000:0001]:8080", 8080, BURL_SCHEME_HTTP, {0, 0, 0, 0}, nullptr},
      {"http", "localhost", 80, BURL_SCHEME_HTTP, {9, 0, 0, 0}, "localhost"},
  };
  for (const Case &c : cases) {
    burldata_ rec;
    // The record starts zeroed so that fields a call does not write have a known value.
    memset(&rec, 0, sizeof(rec));
    std::vector<std::string> labels;
    ASSERT_EQ(0, CCsCommon::SetDomain(&rec, u(c.scheme), u(c.host), labels, false)) << c.host;
    EXPECT_EQ(c.port, rec.port) << c.host;
    EXPECT_EQ(c.code, rec.scheme) << c.host;
    if (c.key) {
      EXPECT_EQ(0, memcmp(c.lens, rec.domain_len, 4)) << c.host;
      EXPECT_STREQ(c.key, reinterpret_cast<char *>(rec.domain)) << c.host;
      EXPECT_EQ(strlen(c.key), rec.domain_key_len) << c.host;
      // key_len is the domain key plus a fixed 7: the six characters of "cccbba" give 13.
      EXPECT_EQ(7 + (int)strlen(c.key), rec.key_len) << c.host;
    } else {
      // The address's colons stay in the host: only the text after ']' is a port.
      EXPECT_NE(nullptr, strstr(reinterpret_cast<char *>(rec.domain), "[2001")) << c.host;
    }
  }
}

TEST(SetDomain, KeyLengthAndPathTogether) {
  burldata_ rec;
  memset(&rec, 0, sizeof(rec));
  std::vector<std::string> labels;
  ASSERT_EQ(0, CCsCommon::SetDomain(&rec, u("http"), u("a.bb.ccc:8080"), labels, false));
  EXPECT_EQ(13, rec.key_len);
  // The caller's list is filled in the same right-to-left order as the key.
  EXPECT_EQ((std::vector<std::string>{"ccc", "bb", "a"}), labels);
  // A null path means no segments at all: count 0, level 1 and one more in key_len, 13 to 14. An
  // empty string is different, as it counts as one empty segment.
  ASSERT_EQ(0, CCsCommon::SetPath(&rec, nullptr));
  EXPECT_EQ(14, rec.key_len);
  EXPECT_EQ(1, rec.path_level);
  EXPECT_EQ(0, rec.path_count);
}

TEST(SetDomain, UnsupportedSchemeAndKeep) {
  burldata_ rec;
  memset(&rec, 0, sizeof(rec));
  std::vector<std::string> labels;
  // Scheme names are matched whole and in lower case, so "HTTP" and the prefix "ft" are refused. A
  // refused call adds no labels.
  for (const char *scheme : {"gopher", "HTTP", "", "ft"})
    EXPECT_EQ(1, CCsCommon::SetDomain(&rec, u(scheme), u("a.b"), labels, false)) << scheme;
  EXPECT_EQ(1, CCsCommon::SetDomain(&rec, nullptr, u("a.b"), labels, false));
  EXPECT_TRUE(labels.empty());

  ASSERT_EQ(0, CCsCommon::SetDomain(&rec, u("https"), u("long.example.com:444"), labels, false));
  labels.clear();
  // With the last argument true, scheme and port stay as the previous call set them, although
  // "http" alone would mean port 80. The domain fields are replaced as usual.
  ASSERT_EQ(0, CCsCommon::SetDomain(&rec, u("http"), u("x.org"), labels, true));
  EXPECT_EQ(BURL_SCHEME_HTTPS, rec.scheme);  // kept
  EXPECT_EQ(444, rec.port);                  // kept
  EXPECT_STREQ("orgx", reinterpret_cast<char *>(rec.domain));
  // The previous key was "comexamplelong", with 'a' at index 5. The terminator of "orgx" covers
  // just index 4, so a zero here shows that the rest of the buffer was cleared too.
  EXPECT_EQ(0, rec.domain[5]);  // the longer previous key is gone
  uint8_t lens[4] = {3, 1, 0, 0};
  EXPECT_EQ(0, memcmp(lens, rec.domain_len, 4));
}

TEST(SetDomain, MoreThanTwentyLabelsLoseTheLeftmost) {
  std::string host;
  // Builds "a.b.c" and so on up to "y", 25 labels. Reading from the right, the 20 kept ones run
  // from y down to f, and a to e are dropped. The key length is then 7 plus 20.
  for (int i = 0; i < 25; ++i) host += std::string(1, (char)('a' + i)) + (i < 24 ? "." : "");
  burldata_ rec;
  memset(&rec, 0, sizeof(rec));
  std::vector<std::string> labels;
  ASSERT_EQ(0, CCsCommon::SetDomain(&rec, u("http"), u(host.c_str()), labels, false));
  EXPECT_EQ(20u, labels.size());
  EXPECT_STREQ("yxwvutsrqponmlkjihgf", reinterpret_cast<char *>(rec.domain));
  EXPECT_EQ(27, rec.key_len);

  // A host of 300 characters is cut to 255 bytes.
  std::string big(300, 'q');
  memset(&rec, 0, sizeof(rec));
  labels.clear();
  ASSERT_EQ(0, CCsCommon::SetDomain(&rec, u("http"), u(big.c_str()), labels, false));
  EXPECT_EQ(255, rec.domain_key_len);
  // 255 characters and the terminator at index 255 fill 256 bytes of the domain field.
  EXPECT_EQ(0, rec.domain[255]);
}

TEST(SetPath, SegmentsLevelsAndLowerCase) {
  struct Case {
    const char *path;
    // The level is one more than the number of segments. A trailing slash opens another, empty
    // segment, so "Dir/" counts 2 and has level 3.
    int count, level;
    // In these rows the last segment's length stays 0. It follows from the total: "abbc.html" has
    // 9 characters, less 1 and 2 for the first two segments leaves 6 for "c.html".
    std::vector<int> lens;
    const char *key;
  } cases[] = {
      {"a/bb/c.html", 3, 4, {1, 2, 0}, "abbc.html"},
      {"", 1, 2, {0}, ""},
      {"Dir/", 2, 3, {3, 0}, "dir"},
      {"A/B?X=Y", 2, 3, {1, 0}, "ab?x=y"},
  };
  for (const Case &c : cases) {
    burldata_ rec;
    memset(&rec, 0, sizeof(rec));
    ASSERT_EQ(0, CCsCommon::SetPath(&rec, u(c.path)));
    EXPECT_EQ(c.count, rec.path_count) << c.path;
    EXPECT_EQ(c.level, rec.path_level) << c.path;
    for (size_t i = 0; i < c.lens.size(); ++i) EXPECT_EQ(c.lens[i], rec.path_len[i]) << c.path << " " << i;
    // The slashes between segments are dropped and the text is lowered. A query belongs to the
    // last segment, so "A/B?X=Y" becomes "ab?x=y".
    EXPECT_STREQ(c.key, reinterpret_cast<char *>(rec.path)) << c.path;
    EXPECT_EQ(strlen(c.key), rec.path_key_len);
    // No domain was set in this record, and the path alone does not start a key length.
    EXPECT_EQ(0, rec.key_len);
  }
}

TEST(SetPath, SixteenSegmentLimit) {
  // 20 segments: 16 are walked, the rest keeps its own '/'s.
  std::string path;
  for (int i = 0; i < 20; ++i) path += std::string(1, (char)('a' + i)) + "/";
  burldata_ rec;
  memset(&rec, 0, sizeof(rec));
  ASSERT_EQ(0, CCsCommon::SetPath(&rec, u(path.c_str())));
  EXPECT_EQ(16, rec.path_count);
  EXPECT_EQ(17, rec.path_level);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(1, rec.path_len[i]);
  // a to p are the 16 walked segments and lose their slashes, while "q/r/s/t/" is appended
  // unchanged. That remainder is not counted, so the count stays at 16.
  EXPECT_STREQ("abcdefghijklmnopq/r/s/t/", reinterpret_cast<char *>(rec.path));

  // 15 slashes: the rest is the 16th segment and is counted.
  path.clear();
  for (int i = 0; i < 15; ++i) path += "x/";
  path += "last";
  memset(&rec, 0, sizeof(rec));
  ASSERT_EQ(0, CCsCommon::SetPath(&rec, u(path.c_str())));
  EXPECT_EQ(16, rec.path_count);
  // Unlike the last segment of a shorter path, the 16th one does get its length stored.
  EXPECT_EQ(4, rec.path_len[15]);

  // An over-long path is cut to 255 bytes.
  std::string big(400, 'p');
  memset(&rec, 0, sizeof(rec));
  ASSERT_EQ(0, CCsCommon::SetPath(&rec, u(big.c_str())));
  EXPECT_EQ(255, rec.path_key_len);
}

/* ---- zlib files ---- */

TEST_F(CsCommonFiles, InflatesStreamsOfAnotherProducer) {
  // The sizes lie at and around multiples of 4096, with an empty input and large ones added. Level
  // 0 makes zlib store the data without compressing it.
  struct {
    size_t size;
    bool compressible;
    int level;
  } cases[] = {{0, true, 6},     {1, true, 6},    {4095, false, 1},  {4096, true, 9},
               {4097, false, 6}, {8192, true, 0}, {300000, true, 6}, {200000, false, 6}};
  unsigned seed = 1;
  for (const auto &c : cases) {
    std::string data = random_bytes(c.size, seed++, c.compressible);
    write_file(path("plain"), data);
    // zlib.compress writes the zlib format, not gzip, whatever the file name suggests.
    ASSERT_EQ(0, run_python({"-c", kPyCompress, path("plain"), path("z.gz"), std::to_string(c.level)}));
    // From the second case on "out" already exists, so success also has to replace an older file.
    // Each case has another size or seed, so stale content would not match.
    ASSERT_EQ(CS_INFLATE_OK, decompress(path("z.gz"), path("out"))) << c.size;
    EXPECT_EQ(data, read_file(path("out"))) << c.size;
  }
  EXPECT_EQ((std::set<std::string>{"plain", "z.gz", "out"}), entries());  // no temporary left over
}

TEST_F(CsCommonFiles, DeflatedFilesInflateWithAnotherConsumer) {
  unsigned seed = 100;
  for (size_t size : {(size_t)0, (size_t)10, (size_t)4096, (size_t)12288, (size_t)250001}) {
    // Even sizes get compressible text. The odd 250001 gets random bytes.
    std::string data = random_bytes(size, seed++, size % 2 == 0);
    write_file(path("plain"), data);
    ASSERT_EQ(CS_DEFLATE_OK, compress(path("plain"), path("z.gz"))) << size;
    ASSERT_EQ(0, run_python({"-c", kPyDecompress, path("z.gz"), path("back")})) << size;
    EXPECT_EQ(data, read_file(path("back"))) << size;
    ASSERT_EQ(CS_INFLATE_OK, decompress(path("z.gz"), path("ours"))) << size;
    EXPECT_EQ(data, read_file(path("ours"))) << size;
  }
  EXPECT_EQ((std::set<std::string>{"plain", "z.gz", "back", "ours"}), entries());
}

TEST_F(CsCommonFiles, TruncatedCorruptAndOverlongStreamsLeaveNoFile) {
  std::string data = random_bytes(100000, 7, false);
  write_file(path("plain"), data);
  ASSERT_EQ(0, run_python({"-c", kPyCompress, path("plain"), path("good"), "6"}));
  std::string good = read_file(path("good"));
  ASSERT_GT(good.size(), 100u);

  std::string corrupt_header = good;
  // The low four bits of the first byte name the compression method, and zlib accepts only 8
  // there. 0x12 has 2.
  corrupt_header[0] = 0x12;
  std::string corrupt_body = good;
  // An exclusive or with a non-zero value changes the byte whatever it was. Such damage may still
  // decode without complaint and then shows up only in the checksum.
  corrupt_body[good.size() / 2] ^= 0x55;
  std::string bad_checksum = good;
  // A zlib stream ends with a four-byte checksum, so this leaves the data whole and spoils just
  // the check.
  bad_checksum[good.size() - 1] ^= 0x01;
  // The last row is less obvious: 'x' is 0x78, the usual first byte of a zlib stream. It fails on
  // the header check, since 0x7878 is 30840 and not a multiple of 31.
  struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"header only", good.substr(0, 2)},
      {"cut in the middle", good.substr(0, good.size() / 2)},
      {"checksum missing", good.substr(0, good.size() - 2)},
      {"corrupt header", corrupt_header},
      {"corrupt body", corrupt_body},
      {"bad checksum", bad_checksum},
      {"not zlib at all", std::string(5000, 'x')},
  };
  for (const auto &c : cases) {
    write_file(path("bad.gz"), c.bytes);
    // The target holds known text before the call, so a failure that had emptied or partly written
    // it would be seen.
    write_file(path("dst"), "previous content");
    EXPECT_EQ(CS_INFLATE_ERR_STREAM, decompress(path("bad.gz"), path("dst"))) << c.name;
    EXPECT_EQ("previous content", read_file(path("dst"))) << c.name;  // the old file is untouched
    EXPECT_EQ((std::set<std::string>{"plain", "good", "bad.gz", "dst"}), entries()) << c.name;
  }

  // Output beyond the cap is refused and nothing appears under the name.
  unlink(path("dst").c_str());
  // The data is 100000 bytes long. A cap of 50000 stops it halfway, while a cap equal to the size
  // lets it pass, so the cap is inclusive.
  EXPECT_EQ(CS_INFLATE_ERR_STREAM, decompress(path("good"), path("dst"), 50000));
  EXPECT_EQ((std::set<std::string>{"plain", "good", "bad.gz"}), entries());
  EXPECT_EQ(CS_INFLATE_OK, decompress(path("good"), path("dst"), data.size()));  // exactly at the cap
  EXPECT_EQ(data, read_file(path("dst")));
}

TEST_F(CsCommonFiles, DataAfterTheStreamIsIgnored) {
  std::string data = random_bytes(5000, 9, true);
  write_file(path("plain"), data);
  ASSERT_EQ(0, run_python({"-c", kPyCompress, path("plain"), path("z"), "6"}));
  // The argument is evaluated before write_file truncates the file, so reading and rewriting the
  // same path works. The end of a stream is marked inside it, which is how the extra text can be
  // told apart.
  write_file(path("z"), read_file(path("z")) + "trailing garbage after the stream");
  EXPECT_EQ(CS_INFLATE_OK, decompress(path("z"), path("out")));
  EXPECT_EQ(data, read_file(path("out")));
}

TEST_F(CsCommonFiles, OpenFailures) {
  EXPECT_EQ(CS_INFLATE_ERR_OPENSRC, decompress(path("missing"), path("out")));
  EXPECT_EQ(CS_DEFLATE_ERR_OPENSRC, compress(path("missing"), path("out")));
  write_file(path("plain"), "abc");
  EXPECT_EQ(CS_INFLATE_ERR_STREAM, decompress(path("plain"), path("no/such/dir/out")));
  EXPECT_EQ(CS_DEFLATE_ERR_OPENDST, compress(path("plain"), path("no/such/dir/out")));
  // Failing on a missing source must not create the destination, so "out" may not appear here.
  EXPECT_EQ((std::set<std::string>{"plain"}), entries());
}

TEST_F(CsCommonFiles, FileExists) {
  write_file(path("f"), "x");
  EXPECT_EQ(1, CCsCommon::file_exists(path("f").c_str()));
  // A directory exists under its name but does not count as a file.
  EXPECT_EQ(0, CCsCommon::file_exists(dir_.c_str()));
  EXPECT_EQ(0, CCsCommon::file_exists(path("none").c_str()));
  EXPECT_EQ(0, CCsCommon::file_exists(nullptr));
}

TEST_F(CsCommonFiles, LittleEndianReads) {
  write_file(path("n"), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 10));
  FILE *f = fopen(path("n").c_str(), "rb");
  ASSERT_NE(nullptr, f);
  uint32_t v32 = 0;
  // The lowest byte comes first, so 01 02 03 04 reads as 0x04030201.
  EXPECT_EQ(1, CCsCommon::read_uint_by_little_endian(&v32, f));
  EXPECT_EQ(0x04030201u, v32);
  uint64_t v64 = 0;
  EXPECT_EQ(0, CCsCommon::read_uint64_by_little_endian(&v64, f));  // only 6 bytes remain
  // Besides going back to the start, rewind clears the end-of-file state left by the short read.
  rewind(f);
  EXPECT_EQ(1, CCsCommon::read_uint64_by_little_endian(&v64, f));
  EXPECT_EQ(0x0807060504030201ull, v64);
  // Eight of the ten bytes are used up, and the two left are too few for a 32-bit value.
  EXPECT_EQ(0, CCsCommon::read_uint_by_little_endian(&v32, f));
  rewind(f);
  uint32_t words[3] = {0, 0, 0};
  // Three items of four bytes are asked for, but ten bytes hold two whole ones. The result counts
  // whole items.
  EXPECT_EQ(2u, CCsCommon::myfread_uint(words, 4, 3, f));
  EXPECT_EQ(0x08070605u, words[1]);
  fclose(f);
}

/* ---- small helpers ---- */

TEST(Md5sum, DigestsTheConcatenation) {
  char out[33];
  // Room for 32 hex digits and the terminator. The filling makes a missing terminator visible in
  // the string comparison.
  memset(out, 'x', sizeof(out));
  CCsCommon::md5sum("a", "bc", out);
  EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", out);
  CCsCommon::md5sum("", "", out);
  EXPECT_STREQ("d41d8cd98f00b204e9800998ecf8427e", out);
  CCsCommon::md5sum("message ", "digest", out);
  EXPECT_STREQ("f96b697d7cb7938d525a2f31aaf161d0", out);
}

TEST(ConvertOption, Bits) {
  struct {
    // The rows show how bits depend on each other. 0x1000 turns into 0x02000000. Bit 2 survives
    // only together with 1 and 0x1000: 0x1003 keeps 3, but 0x3 gives 1 and 0x1002 gives 0. Bit 4
    // needs 0x1000 as well. The 0xf00 bits pass unchanged and the high input bits are dropped.
    int in, out;
  } cases[] = {
      {0, 0x41000000},      {0x1107, 0x43000107}, {0x1001, 0x43000001}, {0x3, 0x41000001}, {0x0f00, 0x41000f00},
      {0x1003, 0x43000003}, {0x1002, 0x43000000}, {0x1004, 0x43000004}, {0x4, 0x41000000}, {0x7fff0000, 0x41000000},
  };
  for (const auto &c : cases) EXPECT_EQ(c.out, CCsCommon::convert_option(c.in)) << std::hex << c.in;
}

TEST(SmallDb, Switch) {
  CCsCommon c;
  EXPECT_FALSE(c.IsSmallDB());
  EXPECT_EQ(0, c.SetSmallDB(true));
  EXPECT_TRUE(c.IsSmallDB());
  EXPECT_EQ(0, c.SetSmallDB(false));
  EXPECT_FALSE(c.IsSmallDB());
}

TEST(PrivateAddress, Ipv4Octets) {
  struct {
    // The second octet decides in three ranges: 172 is private from 16 to 31, 169 with 254 and 192
    // with 168. The zero rows take the neighbours just outside, such as 172.15 and 172.32.
    int o[4];
    int want;
  } cases[] = {
      {{10, 0, 0, 1}, 1},       {{127, 0, 0, 1}, 1},   {{169, 254, 1, 1}, 1}, {{172, 16, 0, 1}, 1},
      {{172, 31, 255, 255}, 1}, {{192, 168, 0, 1}, 1}, {{172, 15, 0, 1}, 0},  {{172, 32, 0, 1}, 0},
      {{169, 253, 1, 1}, 0},    {{192, 169, 0, 1}, 0}, {{8, 8, 8, 8}, 0},     {{11, 0, 0, 1}, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.want, CCsCommon::is_private_ipv4(c.o)) << c.o[0] << "." << c.o[1] << "." << c.o[2];
}

TEST(PrivateAddress, UrlHosts) {
  struct {
    // fc00::/7 covers both fc and fd, and fe80::/10 runs up to febf, so fec0 is the first value
    // outside. An IPv4 address inside ::ffff: is judged by its IPv4 part. A host name is not an
    // address and gives 0.
    const char *url;
    int want;
  } cases[] = {
      {"http://10.1.2.3/", 1},
      {"http://172.16.0.1/x", 1},
      {"http://8.8.8.8/", 0},
      {"http://[::1]/", 1},
      {"http://[fc00::1]/", 1},
      {"http://[fd12:3456::1]/", 1},
      {"http://[fe80::1]/", 1},
      {"http://[febf:1::1]/", 1},
      {"http://[fec0::1]/", 0},
      {"http://[2001:db8::1]/", 0},
      {"http://[::2]/", 0},
      {"http://example.com/", 0},
      {"http://[::ffff:192.168.1.1]/", 1},
  };
  for (const auto &c : cases) {
    CUrlComponents url;
    ASSERT_EQ(0, url.set(c.url, true, false, false, true)) << c.url;
    EXPECT_EQ(c.want, CCsCommon::is_private_ip_address(url)) << c.url;
  }
}

TEST(CompleteUrl, BareAddressesAndMissingSchemes) {
  {
    CUrlComponents url;
    std::string text = "::1";
    EXPECT_EQ(0, CCsCommon::set_ipadress(url, text));
    EXPECT_TRUE(url.is_ipv6format());
  }
  // Colons alone do not make an address: "zz" is not hexadecimal, so the second text is refused
  // like a plain name.
  for (const char *t : {"example.com", "a:b:zz:q"}) {
    CUrlComponents url;
    std::string text = t;
    EXPECT_EQ(-1, CCsCommon::set_ipadress(url, text)) << t;
  }
  struct {
    // A missing scheme is derived from the port: 443 gives https, 21 gives ftp, and 8080 or no
    // port gives http. A scheme in the text is kept, and the colons of a bare IPv6 address are not
    // read as a port.
    const char *text, *scheme;
  } cases[] = {
      {"example.com/x", "http"},         {"example.com:443/x", "https"}, {"example.com:21", "ftp"},
      {"https://example.com/", "https"}, {"ftp://example.com/", "ftp"},  {"example.com:8080", "http"},
      {"2001:db8::1", "http"},
  };
  for (const auto &c : cases) {
    CUrlComponents url;
    std::string text = c.text;
    ASSERT_EQ(0, CCsCommon::complement_url(url, text, false, false, false)) << c.text;
    EXPECT_EQ(c.scheme, url.scheme()) << c.text;
  }
}

TEST(CategoryValues, IabTiersAndSplit) {
  iab_category_t none;
  EXPECT_EQ(0, none.t1() + none.t2() + none.t3() + none.t4());
  iab_category_t a("7.12");
  EXPECT_EQ(7, a.t1());
  EXPECT_EQ(12, a.t2());
  EXPECT_EQ(0, a.t3());
  EXPECT_EQ(0, a.t4());
  EXPECT_STREQ("7.12", a.c_str());
  // Four tiers are kept and the fifth part is ignored.
  iab_category_t b("1.2.3.4.5");
  EXPECT_EQ(4, b.t4());
  // A part that is not a number counts as 0 and does not stop the parts after it from being read.
  iab_category_t c("x.3");
  EXPECT_EQ(0, c.t1());
  EXPECT_EQ(3, c.t2());
  iab_category_t copy = a;
  EXPECT_EQ(12, copy.t2());

  using V = std::vector<std::string>;
  // Empty parts at the front and in the middle are kept, but a trailing separator adds none. The
  // extra parentheses keep the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ((V{"a", "", "b"}), iab_category_t::split("a..b.", '.'));
  EXPECT_EQ((V{"", "a"}), iab_category_t::split(".a", '.'));
  EXPECT_EQ(V{}, iab_category_t::split("", '.'));

  zol_category_t z(1, 2, 3, 4), zero;
  EXPECT_EQ(1, z.content_rating());
  EXPECT_EQ(2, z.non_standard());
  EXPECT_EQ(3, z.illegal_content());
  EXPECT_EQ(4, z.brand_safe());
  EXPECT_EQ(0, zero.brand_safe());
}
