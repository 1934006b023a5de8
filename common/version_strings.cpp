/* The release's identity, fixed at build time. */
#include "common/version_strings.h"

#include <stdio.h>
#include <stdlib.h>

#include <mutex>

namespace {

// Builds four process-wide identity texts from the constants below, each formatted on the first
// call of its getter and returned unchanged afterwards. A getter passes through its own once flag
// to its own buffer, so the getters may be called in any order and from several threads. The
// returned pointers refer to static storage, which callers must not free.
const char kMaker[] = "Halvern Inc.";
const char kSdkName[] = "KVTSDK";
const char kUrlEngine[] = "ZIZ-adur";
const char kUserDbEngine[] = "DA-VUVOR-edov";
const char kBannerSuffix[] = "";
const int kProduct[4] = {3, 4, 2, 31};
const int kSdkVersion[3] = {3, 1, 0};
const char kRevision[] = "ec5877f1a26283ad5e84c0e373c95aa8a55f3cc5";
const char kBuildNumberText[] = " 3525";
const char kBuildType[] = "RELEASE";
const char kOs[] = "Linux";
const char kCpu[] = "AMD64";
// The date on which this source file was compiled; rebuilding other files alone leaves it as it
// was.
const char kBuildDate[] = __DATE__;
const int kFurther[4] = {20, 1, 4, 2};

// strtol skips the leading space, so " 3525" gives 3525.
int build_number() { return (int)strtol(kBuildNumberText, nullptr, 10); }

char g_banner[1024];
char g_number[1024];
char g_short_number[1024];
char g_sdk_revision[128];
// One flag per buffer: a shared flag would leave the other three texts empty after the first
// getter ran.
std::once_flag g_banner_once, g_number_once, g_short_once, g_sdk_revision_once;

}  // namespace

/* Each text never changes within a run: formatting it once keeps
 * concurrent callers from writing a buffer while another reads it. */

extern "C" const char *version_get_string(void) {
  std::call_once(g_banner_once, [] {
    snprintf(g_banner, sizeof(g_banner), "%s %s [%s:%s]%s - ver %d.%d.%d commitid %s build %d (%s) - %s (%s) - %s",
             kMaker, kSdkName, kUrlEngine, kUserDbEngine, kBannerSuffix, kSdkVersion[0], kSdkVersion[1], kSdkVersion[2],
             kRevision, build_number(), kBuildType, kOs, kCpu, kBuildDate);
  });
  return g_banner;
}

extern "C" const char *version_get_number(void) {
  std::call_once(g_number_once, [] {
    snprintf(g_number, sizeof(g_number), "%02d.%02d.%d.%d:%d.%d.%d:%s.%d:%d:%d.%d:%d", kProduct[0], kProduct[1],
             kProduct[2], kProduct[3], kSdkVersion[0], kSdkVersion[1], kSdkVersion[2], kRevision, build_number(),
             kFurther[0], kFurther[1], kFurther[2], kFurther[3]);
  });
  return g_number;
}

extern "C" const char *version_get_short_number(void) {
  std::call_once(g_short_once, [] {
    snprintf(g_short_number, sizeof(g_short_number), "%02d.%02d.%d.%d:%d.%d.%d", kProduct[0], kProduct[1], kProduct[2],
             kProduct[3], kSdkVersion[0], kSdkVersion[1], kSdkVersion[2]);
  });
  return g_short_number;
}

extern "C" const char *version_get_sdk_and_revision(void) {
  std::call_once(g_sdk_revision_once, [] {
    // "3.1.0:" and the 40-digit revision take 46 characters of the 128; snprintf would cut a
    // longer text.
    snprintf(g_sdk_revision, sizeof(g_sdk_revision), "%d.%d.%d:%s", kSdkVersion[0], kSdkVersion[1], kSdkVersion[2],
             kRevision);
  });
  return g_sdk_revision;
}
