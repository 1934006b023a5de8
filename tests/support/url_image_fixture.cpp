/* URL images for tests; see url_image_fixture.h. */
#include "url_image_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "database/cs_setshm.h"

namespace urldb {

namespace {

// Builds database images in a scratch directory and opens matchers on them. A writer's records go
// to a .now file, CCsSetshm turns that into a .map image, and the image's path is what
// attach_matcher() takes. scratch_dir() sets g_scratch once and an exit handler removes the
// directory; shared_url_image() keeps its results in a map under g_mutex.
std::string g_scratch;

void remove_scratch() {
  if (g_scratch.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(g_scratch, ec);
}

std::mutex g_mutex;

}  // namespace

const std::string &scratch_dir() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvt1-urlimage-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) {
      g_scratch.assign(buf.data());
      // Registered after g_scratch was constructed, so the handler runs before that string is
      // destroyed.
      atexit(remove_scratch);
    }
  });
  return g_scratch;
}

int build_image(const UrlDbWriter &writer, const std::string &name, std::string *image_path, bool small) {
  std::string db = scratch_dir() + "/" + name + ".now";
  std::string image = scratch_dir() + "/" + name + ".map";
  if (!writer.write(db)) return -1;
  CCsSetshm builder;
  builder.SetSmallDB(small);
  int rc = builder.CreateNewShm(db, image);
  // Set even when the builder failed, so callers must check the result; a failed write returns
  // earlier and leaves it untouched.
  if (image_path != nullptr) *image_path = image;
  return rc;
}

const SharedImage &shared_url_image(const std::string &key, const std::function<void(UrlDbWriter &)> &fill,
                                    bool small) {
  static std::map<std::string, SharedImage> images;
  // Held during the build, so a second caller waits for the image, and fill must not call this
  // function itself. A failed build is kept too.
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = images.find(key);
  if (it != images.end()) return it->second;
  UrlDbWriter writer;
  fill(writer);
  SharedImage img;
  img.db_path = scratch_dir() + "/" + key + ".now";
  img.build_result = build_image(writer, key, &img.image_path, small);
  return images.emplace(key, img).first->second;
}

// The matcher is returned even when url_dbattach fails; only *attach_result tells.
std::unique_ptr<CCsMatch> attach_matcher(const std::string &image_path, const MatcherOptions &options,
                                         int *attach_result) {
  std::unique_ptr<CCsMatch> m(new CCsMatch());
  m->SetSmallDB(options.small);
  m->SetUserDB(options.user);
  m->SetCurrentCatVersionSet(options.cat_versionset);
  if (options.ignore_protocol_port) m->SetIgnoreProtocolPortMatching("1");
  if (options.unsupported_url_check) m->SetUnsupportedUrlCheck("1");
  int rc = m->url_dbattach(0, image_path.c_str(),
                           options.main_image_path.empty() ? nullptr : options.main_image_path.c_str());
  if (attach_result != nullptr) *attach_result = rc;
  return m;
}

}  // namespace urldb
