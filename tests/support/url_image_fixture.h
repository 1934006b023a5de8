/* URL images for tests: build a database file with the URL writer, turn
 * it into an image with the real builder, and attach matchers to it.
 * Images are at least 128 MiB, so a test binary builds each distinct image
 * once (shared_url_image) and its cases share it; everything lives in one
 * scratch directory per process that is removed at exit. */
#ifndef KVT1_TESTS_SUPPORT_URL_IMAGE_FIXTURE_H
#define KVT1_TESTS_SUPPORT_URL_IMAGE_FIXTURE_H

#include <functional>
#include <memory>
#include <string>

#include "database/cs_match.h"
#include "url_db_writer.h"

namespace urldb {

/* The per-process scratch directory (created on first use). */
const std::string &scratch_dir();

/* Writes the database file `name` and builds `name`.map from it in the
 * scratch directory (small selects the small-database builder). Returns
 * the builder's result; *image_path gets the image's path. */
int build_image(const UrlDbWriter &writer, const std::string &name, std::string *image_path, bool small = false);

struct SharedImage {
  std::string db_path;
  std::string image_path;
  int build_result = -1;
};

/* The image of `key`, built from the writer that fill sets up the first
 * time the key is asked for, and kept for the rest of the process. */
const SharedImage &shared_url_image(const std::string &key, const std::function<void(UrlDbWriter &)> &fill,
                                    bool small = false);

/* Options of a matcher made by attach_matcher. */
struct MatcherOptions {
  bool small = false;
  bool user = false;
  std::string cat_versionset = "LATEST";
  std::string main_image_path; /* the small matcher's main image */
  bool ignore_protocol_port = false;
  bool unsupported_url_check = false;
};

/* A matcher with the image attached; *attach_result (when given) gets
 * url_dbattach's result. The matcher detaches when destroyed. */
std::unique_ptr<CCsMatch> attach_matcher(const std::string &image_path, const MatcherOptions &options = {},
                                         int *attach_result = nullptr);

}  // namespace urldb

#endif
