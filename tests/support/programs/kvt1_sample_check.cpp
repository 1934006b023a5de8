// The sample run's client: writes a small URL database, or downloads one
// from the stand-in download server on 127.0.0.1 through the engine's
// download path, installs it, builds the main image, begins the engine
// from meta.json and checks a few URLs through the check-3 front-end.
//
//   kvt1_sample_check write-db FILE
//       writes the sample URL database (version 2024010101) to FILE
//   kvt1_sample_check check PORT DB_DIR
//       downloads from http://127.0.0.1:PORT/fcdb/get.cgi into the empty
//       directory DB_DIR and prints "URL<TAB>result<TAB>categories" per
//       URL (categories shortest match first, comma-separated, "-" when
//       none). Exits 1 when a step fails or an answer is not the one the
//       sample database holds.
//   kvt1_sample_check install PORT DB_DIR
//       the download and image steps of check alone: leaves the image and
//       meta.json in DB_DIR for a daemon to begin on.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <picojson.h>

#include "common/handle.h"
#include "common/tools.h"
#include "common/url_components.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_check.h"
#include "engines/cts_engine_download.h"
#include "engines/cts_engine_update.h"
#include "engines/download_client.h"
#include "engines/meta_json.h"
#include "kvt1.h"
#include "support/url_db_writer.h"

namespace {

const char kVersion[] = "2024010101";
const char kInfoPath[] = "/fcdb/get.cgi";

int usage() {
  fprintf(stderr,
          "usage: kvt1_sample_check write-db FILE\n"
          "       kvt1_sample_check check PORT DB_DIR\n"
          "       kvt1_sample_check install PORT DB_DIR\n");
  return 2;
}

int write_db(const char *file) {
  urldb::UrlDbWriter w;
  w.version = kVersion;
  w.add_domain("example.com", 10);
  w.add_domain("news.example.com", 11);
  w.add_domain("shop.example", 20, urldb::kHttps);
  urldb::CategoryRec docs;
  docs.category = 30;
  w.add_paths("paths.example", {{"docs/", docs}});
  if (!w.write(file)) {
    fprintf(stderr, "cannot write %s\n", file);
    return 1;
  }
  return 0;
}

bool step(const char *name, int result, int want = 0) {
  if (result == want) return true;
  fprintf(stderr, "%s failed: %d\n", name, result);
  return false;
}

// The URLs checked and what the sample database answers for them.
struct Probe {
  const char *url;
  std::vector<int> categories;
};
const Probe kProbes[] = {
    {"http://www.example.com/", {10}},   {"http://news.example.com/today.html", {10, 11}},
    {"https://shop.example/cart", {20}}, {"http://paths.example/docs/index.html", {30}},
    {"http://paths.example/other/", {}}, {"http://unknown.test/", {}},
};

std::string join(const std::vector<int> &v) {
  if (v.empty()) return "-";
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s;
}

int check(const char *port, const char *dir, bool check_urls) {
  dl_client_settings_t_ settings;
  settings.socket_timeout_ms = 5000;
  settings.http_port = port;
  download_set_client_settings(settings);
  if (!step("fc_engine_init", fc_engine_init(0))) return 1;

  handle_t_ *handle = create_handle();
  if (!handle) return 1;
  snprintf(handle->DB_PATH, sizeof handle->DB_PATH, "%s", dir);
  snprintf(handle->URLDB_ENABLE, sizeof handle->URLDB_ENABLE, "1");
  snprintf(handle->IPDB_ENABLE, sizeof handle->IPDB_ENABLE, "0");
  snprintf(handle->X_KEYWORDDB_ENABLE, sizeof handle->X_KEYWORDDB_ENABLE, "0");
  auto *conf = static_cast<fc_engine_conf_t_ *>(MY_MALLOC(sizeof(fc_engine_conf_t_)));
  if (!conf) return 1;
  memset(conf, 0, sizeof *conf);
  conf->size = sizeof *conf;
  snprintf(conf->FC_DL_HOST, sizeof conf->FC_DL_HOST, "127.0.0.1");
  snprintf(conf->FC_DL_PATH, sizeof conf->FC_DL_PATH, "%s", kInfoPath);
  snprintf(conf->FC_PROTOCOL, sizeof conf->FC_PROTOCOL, "0");
  snprintf(conf->FC_PLACE, sizeof conf->FC_PLACE, "sample");
  snprintf(conf->FC_RELOAD_METHOD, sizeof conf->FC_RELOAD_METHOD, "1");
  snprintf(conf->X_FC_UNSUPPORTED_URL_CHECK_ENABLE, sizeof conf->X_FC_UNSUPPORTED_URL_CHECK_ENABLE, "0");
  snprintf(conf->X_KEYWORDDB_ENABLE, sizeof conf->X_KEYWORDDB_ENABLE, "0");
  snprintf(conf->CAT_VERSIONSET, sizeof conf->CAT_VERSIONSET, "LATEST");
  handle->fc_conf = conf;  // freed with the handle

  int failed = 1;
  picojson::value meta;
  char version[64];
  int version_len = sizeof version;
  if (step("fc_engine_set_enabled_db", fc_engine_set_enabled_db(handle, 0)) &&
      step("fc_engine_download", fc_engine_download(handle, 0, nullptr, FC_DB_KIND_MAIN)) &&
      step("fc_engine_download_complete", fc_engine_download_complete(handle, FC_UPDATE_OPT_MAIN)) &&
      step("meta_json_read", meta_json_read(dir, &meta)) &&
      step("fc_engine_update", fc_engine_update(handle, FC_UPDATE_OPT_MAIN, &meta)) &&
      step("meta_json_save", meta_json_save(dir, &meta)) && !check_urls) {
    printf("# database installed in %s\n", dir);
    failed = 0;
  } else if (check_urls && step("meta_json_read", meta_json_read(dir, &meta)) &&
             step("fc_engine_begin", fc_engine_begin(handle, &meta)) &&
             step("fc_engine_dbversion", fc_engine_dbversion(handle, version, &version_len))) {
    printf("# database %s downloaded from 127.0.0.1:%s, image %s\n", version, port,
           meta.get("fcdb").is<std::string>() ? meta.get("fcdb").get<std::string>().c_str() : "?");
    printf("# url\tresult\tcategories\n");
    failed = 0;
    for (const Probe &p : kProbes) {
      CUrlComponents url;
      int r = url.set(p.url, true, false, false, true);
      check3_result result;
      if (r == 0) r = fc_engine_check_url3(handle, url.matching_url().c_str(), 0, &result, url, 1);
      std::vector<int> got;
      for (const auto &item : result.items) got.push_back(item.category);
      printf("%s\t%d\t%s\n", p.url, r, join(got).c_str());
      if (r != 0 || got != p.categories) {
        fprintf(stderr, "unexpected answer for %s: want 0 and %s\n", p.url, join(p.categories).c_str());
        failed = 1;
      }
    }
    fflush(stdout);
  }
  fc_engine_end(handle, 0);
  free_handle(handle);
  fc_engine_uninit(0);
  return failed;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "write-db") == 0) return write_db(argv[2]);
  if (argc == 4 && strcmp(argv[1], "check") == 0) return check(argv[2], argv[3], true);
  if (argc == 4 && strcmp(argv[1], "install") == 0) return check(argv[2], argv[3], false);
  return usage();
}
