// The handles' trace lines in the file that UC_TRACE_LOG_FILE names: the
// life of a multi-language handle, the language it chose, and the
// failures that are reported instead of passed over.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "content_site.h"
#include "kvt1.h"
#include "support/temp_dir.h"

namespace {

namespace files = kvt1test::files;

// Runs a multi-language handle through begin, two checks and end, then provokes two failures, a
// second end and a missing database, with tracing directed to a file in the test's own directory.
// The file is read once after the last call, and each expected line is searched for on its own, so
// their order is not tested.
TEST(Trace, HandleLinesReachTheTraceFile) {
  const std::string dir = files::make_temp_dir("kvt1_iface_trace_XXXXXX");
  // The site lists "zz" as a language, yet begin still answers 0: the failed language shows only
  // in the trace.
  content_site::write_site(dir, "de,en,zz");
  const std::string log = dir + "/trace.log";
  // Set before the first begin, because the creation of the handles is itself among the lines
  // looked for.
  setenv("UC_TRACE_LOG_FILE", log.c_str(), 1);
  setenv("UC_TRACE_LOG_LEVEL", "4", 1);

  HCTE h = nullptr;
  ASSERT_EQ(kvt1_extra1_begin(dir.c_str(), 0, &h), 0);
  category_result_ex1_s r;
  ASSERT_EQ(kvt1_extra1_check_contents(h, content_site::page("de", 0).c_str(), 0, &r), 0);
  // No French handle exists, so the trace shows "fr" not found and then "en" taken in its place.
  ASSERT_EQ(kvt1_extra1_check_contents(h, content_site::page("fr", 0).c_str(), 0, &r), 0);
  EXPECT_EQ(kvt1_extra1_end(h, 0), 0);
  EXPECT_EQ(kvt1_extra1_end(h, 0), KVT1_ERR_BADHANDLE);

  // The English settings now name a database that is not there, so opening the handle fails.
  content_site::write(dir + "/db/classifier/uc.conf.en", content_site::uc_conf("en", 10, "gone_db"));
  EXPECT_EQ(kvt1_extra1_begin2(dir.c_str(), 0, "en", &h), KVT1_ERR_FILEOPENFAIL);

  const std::string text = files::read_file(log);
  for (const char *line : {
           "[ create ] - Create handle = kvt1_extra_handle_m_impl_t [!]",
           "[ create ] - Create handle = kvt1_extra_handle_t",
           "[ init ] - EXTRA_DL_LANG=de,en,zz",
           "[ init ] - Failed to init extra handle. lang=zz",
           "[ check_contents ] - kvt1_extra_handle_m_impl_t::check_contents [!]",
           "[ check_contents ] - language_detection = [de]",
           "[ check_contents ] - Target language_detection = [de] exists(0).",
           "[ check_contents ] - Target language_detection = [fr] not exists(1).",
           "[ check_contents ] - Target language_detection = [en] exists(2).",
           "[ ~kvt1_extra_handle_impl_t ] - Ddestory handle = kvt1_extra_handle_impl_t",
           "[ ~kvt1_extra_handle_m_impl_t ] - Ddestory handle = kvt1_extra_handle_m_impl_t [!]",
           "[ kvt1_extra1_end ] - Refused handle. function=kvt1_extra1_end",
           "Failed to open database. file=",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text.substr(0, 2000);
  unsetenv("UC_TRACE_LOG_FILE");
  unsetenv("UC_TRACE_LOG_LEVEL");
  files::remove_tree(dir);
}

}  // namespace
