// Exhausted memory at every stage of the exported calls: each answers a
// result code (never an exception, never a crash), hands out no handle
// and no text, and the calls work again once memory is back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "content_site.h"
#include "kvt1.h"
#include "kvt1_language_detection.h"
#include "support/temp_dir.h"

namespace {

// The allocation (counted from 1) that fails; 0: none fails. Only the
// test's own thread counts, so other threads are left alone.
thread_local long fail_at = 0;
thread_local long allocations = 0;

void *allocate(size_t size) {
  if (fail_at > 0 && ++allocations == fail_at) throw std::bad_alloc();
  if (void *p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Replaced for the whole process, the shared library included.
void *operator new(size_t size) { return allocate(size); }
void *operator new[](size_t size) { return allocate(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }

namespace {

namespace files = kvt1test::files;

struct failing_from {
  explicit failing_from(long n) {
    allocations = 0;
    fail_at = n;
  }
  ~failing_from() { fail_at = 0; }
};

/* The allocation numbers tried: every one up to 64, then growing by a
 * quarter, until the call went through without meeting its failure. */
long next_trial(long n) { return n < 64 ? n + 1 : n + n / 4; }

class Memory : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(files::make_temp_dir("kvt1_iface_memory_XXXXXX"));
    content_site::write_site(*dir_, "de,en");
  }
  static void TearDownTestSuite() {
    files::remove_tree(*dir_);
    delete dir_;
  }
  static std::string *dir_;
};
std::string *Memory::dir_ = nullptr;

TEST_F(Memory, BeginHandsOutNothingOnFailure) {
  for (const char *lang : {"en", static_cast<const char *>(nullptr)}) {
    int failures = 0;
    for (long n = 1;; n = next_trial(n)) {
      HCTE h = reinterpret_cast<HCTE>(0x1234);
      int rc;
      long used;
      {
        failing_from f(n);
        rc = kvt1_extra1_begin2(dir_->c_str(), 0, lang, &h);
        used = allocations;
      }
      if (rc == 0) {
        EXPECT_EQ(kvt1_extra1_end(h, 0), 0);
        if (used < n) break;  // went through without meeting the failure
        continue;             // the failure was met and absorbed inside
      }
      // Streams turn a failed allocation into a read error: the INI
      // reader then fails (internal), the category list reads short
      // (no database).
      if (rc == KVT1_ERR_NOTENOUGHMEMORY) ++failures;
      EXPECT_TRUE(rc == KVT1_ERR_NOTENOUGHMEMORY || rc == KVT1_ERR_INTERNAL || rc == KVT1_ERR_FILEOPENFAIL)
          << n << " " << rc;
      EXPECT_EQ(h, reinterpret_cast<HCTE>(0x1234)) << n;
    }
    EXPECT_GT(failures, 0) << (lang ? lang : "multi");
  }
}

TEST_F(Memory, CheckAndStripAnswerCodes) {
  const std::string page = content_site::page("de", 0);
  for (const char *lang : {"de", static_cast<const char *>(nullptr)}) {
    HCTE h = nullptr;
    ASSERT_EQ(kvt1_extra1_begin2(dir_->c_str(), 0, lang, &h), 0);
    int failures = 0;
    for (long n = 1;; n = next_trial(n)) {
      category_result_ex1_s r;
      std::memset(&r, 0, sizeof r);
      int rc;
      long used;
      {
        failing_from f(n);
        rc = kvt1_extra1_check_contents(h, page.c_str(), 0, &r);
        used = allocations;
      }
      if (used < n) {
        ASSERT_EQ(rc, 0);
        break;
      }
      if (rc != 0) {
        ++failures;
        EXPECT_EQ(rc, KVT1_ERR_NOTENOUGHMEMORY) << n;
      }
    }
    EXPECT_GT(failures, 0);
    // The handle still answers as before.
    category_result_ex1_s r;
    std::memset(&r, 0, sizeof r);
    ASSERT_EQ(kvt1_extra1_check_contents(h, page.c_str(), 0, &r), 0);
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.category[0], content_site::number_of("de", 0));
    EXPECT_EQ(kvt1_extra1_end(h, 0), 0);
  }

  int failures = 0;
  for (long n = 1;; n = next_trial(n)) {
    char *out = reinterpret_cast<char *>(0x1);
    int rc;
    long used;
    {
      failing_from f(n);
      rc = kvt1_extra1_strip_html(nullptr, page.c_str(), 0, &out);
      used = allocations;
    }
    if (rc == 0) {
      ASSERT_NE(out, nullptr);
      std::free(out);
      if (used < n) break;
      continue;
    }
    ++failures;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_GT(failures, 0);
}

TEST(MemoryDetection, DetectorAnswersWithoutThrowing) {
  const std::string text = content_site::page("fr", 0);
  int failures = 0;
  for (long n = 1;; n = next_trial(n)) {
    char language[64];
    std::memset(language, 'x', sizeof language);
    double score = -1.0;
    int rc;
    long used;
    {
      failing_from f(n);
      rc = kvt1_language_detection(nullptr, text.c_str(), 0, language, &score);
      used = allocations;
    }
    EXPECT_EQ(rc, 0) << n;
    ASSERT_NE(std::memchr(language, '\0', sizeof language), nullptr) << n;
    if (used < n) {
      EXPECT_STREQ(language, "fr");
      break;
    }
    if (std::string(language) == "null") ++failures;
  }
  EXPECT_GT(failures, 0);
}

}  // namespace
