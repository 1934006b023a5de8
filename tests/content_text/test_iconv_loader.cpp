// The iconv look-up: the C library's iconv found and working, libraries
// that are missing or lack the names refused without touching the output.
#include <gtest/gtest.h>

#include <string>

#include "content/kvtext/dl_loader.h"

namespace {

// Runs a real conversion through the three looked-up pointers, so a pointer of the wrong kind
// would show here and not just a null one.
TEST(IconvLoader, CLibraryIconvConvertsLatin1) {
  iconv_open_fn open_fn = nullptr;
  iconv_fn conv_fn = nullptr;
  iconv_close_fn close_fn = nullptr;
  ASSERT_EQ(init_iconv("libc.so.6", &open_fn, &conv_fn, &close_fn), 0);
  ASSERT_TRUE(open_fn && conv_fn && close_fn);
  void *cd = open_fn("UTF-8", "ISO-8859-1");
  // iconv_open reports failure as -1 cast to a pointer, so a null check would miss it.
  ASSERT_NE(cd, reinterpret_cast<void *>(-1));
  char in[] = "caf\xE9";
  char out[16] = {0};
  char *ip = in, *op = out;
  // Four input bytes leave out the closing NUL. The byte E9 becomes the two bytes C3 A9, so five
  // bytes come out.
  size_t in_left = 4, out_left = sizeof out;
  EXPECT_EQ(conv_fn(cd, &ip, &in_left, &op, &out_left), 0u);
  // The conversion moves op past the last byte written, so the range from out to op is exactly the
  // output.
  EXPECT_EQ(std::string(out, op), "caf\xC3\xA9");
  EXPECT_EQ(close_fn(cd), 0);
}

TEST(IconvLoader, RefusedLibrariesLeaveTheOutputsAsTheyWere) {
  const std::string no_names = std::string(KVT1_BINARY_DIR) + "/tests/fake_mecab/libmecab.so";
  struct {
    const char *what;
    std::string library;
  } cases[] = {
      {"not on the loader path", "libkvt1-no-such-iconv.so"},
      {"a path that cannot be opened", std::string(KVT1_BINARY_DIR) + "/no/such/dir/libiconv.so"},
      {"a library without the three names", no_names},
  };
  for (auto &c : cases) {
    // Three different non-null marks, never called: a store of null or of a found address would
    // change them.
    iconv_open_fn open_fn = reinterpret_cast<iconv_open_fn>(0x1);
    iconv_fn conv_fn = reinterpret_cast<iconv_fn>(0x2);
    iconv_close_fn close_fn = reinterpret_cast<iconv_close_fn>(0x3);
    EXPECT_EQ(init_iconv(c.library.c_str(), &open_fn, &conv_fn, &close_fn), -1) << c.what;
    EXPECT_EQ(open_fn, reinterpret_cast<iconv_open_fn>(0x1)) << c.what;
    EXPECT_EQ(conv_fn, reinterpret_cast<iconv_fn>(0x2)) << c.what;
    EXPECT_EQ(close_fn, reinterpret_cast<iconv_close_fn>(0x3)) << c.what;
  }
}

}  // namespace
