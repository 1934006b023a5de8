// Extra-data download and installation (see extra_download.h).
#include "engines/extra_download.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/http_helpers.h"
#include "common/kv_config.h"
#include "common/log/trace_log.h"
#include "common/tools.h"
#include "engines/archive_unpack.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_download.h"
#include "engines/download_client.h"
#include "engines/download_protocol.h"
#include "kvt1.h"

namespace {

bool is_directory(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string db_path(const handle_t_ *handle) { return handle->DB_PATH; }

// The first 10 bytes of the language's version file; empty when it is
// missing or shorter.
std::string get_local_dbversion(const std::string &path, const std::string &lang) {
  const char *fn = "get_local_dbversion";
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    int e = errno;
    WriteLog(2, fn, "Failed open file. file = %s , errno = %d , strerror = %s", path.c_str(), e, strerror(e));
    return std::string();
  }
  char version[DL_VERSION_LENGTH + 1] = {0};
  size_t n = fread(version, 1, DL_VERSION_LENGTH, f);
  int e = errno;
  fclose(f);
  if (n < DL_VERSION_LENGTH) {
    WriteLog(2, fn, "Failed read file. file = %s , errno = %d , strerror = %s", path.c_str(), e, strerror(e));
    return std::string();
  }
  WriteLog(3, fn, "Getting local extraDB(%s) version = [%s]", lang.c_str(), version);
  return std::string(version, DL_VERSION_LENGTH);
}

int make_info_file(const std::string &path, const std::string &line) {
  const char *fn = "make_info_file";
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) {
    int e = errno;
    WriteLog(1, fn, "Failed to open file. errno = [%d] , strerror = [%s], file = [%s]", e, strerror(e), path.c_str());
    return KVT1_ERR_DL_OPENFAIL;
  }
  std::string text = trim(line) + "\n";
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  int e = errno;
  if (fclose(f) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    WriteLog(1, fn, "Failed to write file. errno = [%d] , strerror = [%s], file = [%s]", e, strerror(e), path.c_str());
    return KVT1_ERR_DL_WRITEFAIL;
  }
  return 0;
}

int download_lang(handle_t_ *handle, const std::string &lang, int option,
                  int (*callback)(unsigned long, unsigned long)) {
  const char *fn = "extra_download_download_lang";
  const fc_engine_conf_t_ *fc = handle->fc_conf;
  const extra_download_conf_t_ *conf = handle->extra_download_conf;
  if (fc == nullptr || conf == nullptr) return KVT1_ERR_INTERNAL;
  if (!extra_download::lang_is_valid(lang)) {
    WriteLog(1, fn, "Invalid language code. lang = [%s]", lang.c_str());
    return KVT1_ERR_INVALIDVALUE;
  }

  WriteLog(3, fn, "Try extra download info.");
  download_set_proxy(handle->PROXY_HOST, handle->PROXY_PORT, handle->PROXY_USER, handle->PROXY_PASSWORD);
  download_set_source(handle->X_SOURCE_IP_V4, handle->X_SOURCE_PORT_RANGE);

  if (strcmp(fc->FC_PROTOCOL, "0") != 0 && strcmp(fc->FC_PROTOCOL, "1") != 0) {
    WriteLog(1, fn, "Invalid value FC_PROTOCOL = [%s]", fc->FC_PROTOCOL);
    return KVT1_ERR_INTERNAL;
  }
  dl_server_settings_t_ server;
  server.host = fc->FC_DL_HOST;
  server.protocol = fc->FC_PROTOCOL;
  dl_info_request_t_ req;
  req.reqid = DL_REQID_EXTRAINFO;
  req.path = dl_protocol_extra_path(conf->EXTRA_DL_PATH, lang);
  req.dlkey = conf->EXTRA_DL_KEY;
  dl_protocol_fill_identity(req);
  std::vector<std::string> lines;
  int rc = dl_protocol_get_info(server, req, lines);
  if (rc != 0) {
    WriteLog(1, fn, "Failed download_get_info_by_ssl() ... return %d", rc);
    return fc_download::map_info_result(rc);
  }
  if (lines.size() < 2) return KVT1_ERR_DL_SERVERERROR;
  WriteLog(3, fn, "Succeeded download extraDB(%s) info.", lang.c_str());

  std::string local = get_local_dbversion(extra_download::version_file(handle, lang), lang);
  std::string server_version = lines[0].substr(0, DL_VERSION_LENGTH);
  if ((option & EXTRA_DL_OPT_FORCE) == 0 && strncmp(server_version.c_str(), local.c_str(), DL_VERSION_LENGTH) == 0)
    return KVT1_RET_DL_NONEEDED;

  WriteLog(3, "full_download_file", "Try full download extraDB(%s) file.", lang.c_str());
  rc = dl_protocol_get_file(server, trim(lines[1]), extra_download::archive_file(handle, lang), callback);
  if (rc != 0) {
    WriteLog(1, "download_file", "Failed download_get_file() ... return %d", rc);
    return fc_download::map_file_result(rc);
  }
  WriteLog(3, "full_download_file", "Succeeded full download extraDB(%s) file.", lang.c_str());
  return make_info_file(extra_download::new_version_file(handle, lang), lines[0]);
}

void remove_tmp_files(const handle_t_ *handle, const std::string &lang) {
  const char *fn = "remove_tmp_files";
  const std::string paths[] = {extra_download::archive_file(handle, lang), extra_download::new_version_file(handle, lang)};
  for (const std::string &p : paths) {
    if (unlink(p.c_str()) != 0 && errno != ENOENT) {
      int e = errno;
      WriteLog(2, fn, "Failed to remove file (%s).  errno = [%d] , strerror = [%s]", p.c_str(), e, strerror(e));
    }
  }
}

int complete_lang(handle_t_ *handle, const std::string &lang) {
  const char *fn = "extra_download_complete_lang";
  if (!extra_download::lang_is_valid(lang)) {
    WriteLog(1, fn, "Invalid language code. lang = [%s]", lang.c_str());
    return KVT1_ERR_INVALIDVALUE;
  }
  const std::string info_new = extra_download::new_version_file(handle, lang);
  const std::string info = extra_download::version_file(handle, lang);
  const std::string archive = extra_download::archive_file(handle, lang);
  const std::string classifier = extra_download::classifier_dir(handle);
  if (!exists(info_new)) {
    WriteLog(3, fn, "New extraDB(%s) info file not found", lang.c_str());
    return 0;
  }

  WriteLog(3, fn, "Try overwrite extraDB(%s) file.", lang.c_str());
  WriteLog(4, fn, "Extract extraDB(%s) = [%s]", lang.c_str(), archive.c_str());
  archive_accept_t_ accept;
  accept.file = [&lang](const std::string &name) { return extra_download::is_language_file(lang, name); };
  const std::string lang_dir = lang + "_db";
  accept.directory = [lang_dir](const std::string &name) { return name == lang_dir; };
  std::string staging, command;
  std::vector<std::string> files;
  archive_tar_status_t_ status;
  int rc = archive_extract_to_staging(archive, classifier, accept, true, &staging, &files, &command, &status);
  if (!command.empty()) WriteLog(4, fn, "Extract command line=[%s]", command.c_str());
  if (rc != ARCHIVE_OK) {
    int e = errno;
    WriteLog(1, fn, "Failed to execute cmdline(2). errno = [%d] , strerror = [%s], [%s]", e, strerror(e),
             command.empty() ? archive.c_str() : command.c_str());
    return KVT1_ERR_DL_WRITEFAIL;
  }

  // Every member has passed: move them into place one by one (each rename
  // replaces the old file whole).
  int result = 0;
  for (const std::string &name : files) {
    if (name.find('/') != std::string::npos) {
      int e = archive_make_dirs(classifier + "/" + lang_dir, 0755);
      if (e != 0) {
        WriteLog(1, fn, "Failed creating directory. errno = %d , strerror = %s", e, strerror(e));
        result = KVT1_ERR_DL_WRITEFAIL;
        break;
      }
    }
    std::string from = staging + "/" + name;
    std::string to = classifier + "/" + name;
    if (rename(from.c_str(), to.c_str()) != 0) {
      int e = errno;
      WriteLog(1, fn, "Failed to rename. errno = [%d] , strerror = [%s], [%s] -> [%s] ", e, strerror(e), from.c_str(),
               to.c_str());
      result = KVT1_ERR_DL_WRITEFAIL;
      break;
    }
  }
  archive_remove_tree(staging);
  if (result != 0) return result;

  // The version names what is installed, so it moves only now.
  WriteLog(3, fn, "Try overwrite extraDB(%s) info file.", lang.c_str());
  if (rename(info_new.c_str(), info.c_str()) != 0) {
    int e = errno;
    WriteLog(1, fn, "Failed to rename. errno = [%d] , strerror = [%s], [%s] -> [%s] ", e, strerror(e),
             info_new.c_str(), info.c_str());
    return KVT1_ERR_DL_WRITEFAIL;
  }
  if (unlink(archive.c_str()) != 0) {
    int e = errno;
    WriteLog(1, fn, "Failed to unlink. errno = [%d] , strerror = [%s], [%s]", e, strerror(e), archive.c_str());
    return KVT1_ERR_DL_WRITEFAIL;
  }
  WriteLog(3, fn, "Succeeded overwrite extraDB(%s) file.", lang.c_str());
  return 0;
}

}  // namespace

namespace extra_download {

std::vector<std::string> lang_list(const handle_t_ *handle) {
  std::vector<std::string> out;
  if (handle == nullptr || handle->extra_download_conf == nullptr) return out;
  for (const std::string &piece : split_text(handle->extra_download_conf->EXTRA_DL_LANG, ",")) {
    std::string lang = trim(piece);
    if (!lang.empty()) out.push_back(lang);
  }
  return out;
}

bool lang_is_valid(const std::string &lang) {
  if (lang.empty()) return false;
  for (unsigned char c : lang) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string classifier_dir(const handle_t_ *handle) { return db_path(handle) + "/classifier"; }
std::string version_file(const handle_t_ *handle, const std::string &lang) {
  return classifier_dir(handle) + "/uc.info." + lang;
}
std::string new_version_file(const handle_t_ *handle, const std::string &lang) {
  return version_file(handle, lang) + ".new";
}
std::string archive_file(const handle_t_ *handle, const std::string &lang) {
  return classifier_dir(handle) + "/new_" + lang + ".tgz";
}

bool is_language_file(const std::string &lang, const std::string &name) {
  const std::string d = lang + "_db/";
  return name == "uc.conf." + lang || name == d + "urldb.r.cat" || name == d + "urldb.r.db" ||
         name == d + "-urldb.r.cat" || name == d + "-urldb.r.db";
}

}  // namespace extra_download

int extra_download_init(int) { return 0; }
int extra_download_uninit(int) { return 0; }

int extra_download_read_conf_file(handle_t_ *handle, void **out) {
  static const char *fn = "extra_download_read_conf_file";
  if (handle == nullptr || out == nullptr) return KVT1_ERR_INVALIDPARAMETER;
  kv_config_options_t options = kv_config_default_options(fn);
  options.key_overflow_level = KV_CONFIG_NO_LOG;

  char path[KV_CONFIG_PATH_MAX];
  if (kv_config_conf_file_path(handle->conf_path, "kvt1.conf", path, sizeof path) != 0) {
    WriteLog(1, fn, "Fail open file . file = %s , errno = %d, strerror = %s", handle->conf_path, ENAMETOOLONG,
             strerror(ENAMETOOLONG));
    *out = nullptr;
    return KVT1_ERR_FILEOPENFAIL;
  }
  FILE *fp = nullptr;
  int r = kv_config_open(path, &options, &fp);
  if (r != 0) {
    *out = nullptr;
    return r;
  }
  extra_download_conf_t_ *c = static_cast<extra_download_conf_t_ *>(MY_MALLOC(sizeof(extra_download_conf_t_)));
  if (c == nullptr) {
    fclose(fp);
    return KVT1_ERR_NOTENOUGHMEMORY;
  }
  memset(c, 0, sizeof *c);
  c->size = sizeof *c;
  const kv_config_key_t keys[] = {
      {"EXTRA_DL_PATH", c->EXTRA_DL_PATH, sizeof c->EXTRA_DL_PATH, 0},
      {"EXTRA_DL_KEY", c->EXTRA_DL_KEY, sizeof c->EXTRA_DL_KEY, KV_CONFIG_SECRET},
      {"EXTRA_DL_LANG", c->EXTRA_DL_LANG, sizeof c->EXTRA_DL_LANG, 0},
  };
  r = kv_config_read_stream(fp, keys, sizeof keys / sizeof keys[0], &options);
  fclose(fp);
  if (r != 0) {
    explicit_bzero(c, sizeof *c);
    MY_FREE(c);
    return r;
  }
  WriteLog(3, "extra_download_check_conf", "EXTRA_DL_PATH = [%s]", c->EXTRA_DL_PATH);
  WriteLog(3, "extra_download_check_conf", "EXTRA_DL_LANG = [%s]", c->EXTRA_DL_LANG);
  *out = c;
  WriteLog(3, fn, "End reading config file.");
  return 0;
}

int extra_download_download(handle_t_ *handle, int option, int (*callback)(unsigned long, unsigned long)) {
  static const char *fn = "extra_download_download";
  if (handle == nullptr) return KVT1_ERR_INVALIDPARAMETER;
  const std::string classifier = extra_download::classifier_dir(handle);
  if (!is_directory(classifier)) {
    WriteLog(3, fn, "Creating directory. [%s]", classifier.c_str());
    if (mkdir(classifier.c_str(), 0755) != 0) {
      int e = errno;
      WriteLog(1, fn, "Failed creating directory. errno = %d , strerror = %s", e, strerror(e));
      return KVT1_ERR_DL_WRITEFAIL;
    }
  }
  std::vector<std::string> langs = extra_download::lang_list(handle);
  if (langs.empty()) return KVT1_RET_DL_NONEEDED;
  int downloaded = 0;
  for (const std::string &lang : langs) {
    WriteLog(3, fn, "Try to extra download target lang = [%s]", lang.c_str());
    int r = download_lang(handle, lang, option, callback);
    if (r == KVT1_RET_DL_NONEEDED) {
      WriteLog(3, fn, "Succeeded to extra_download_download_lang(%s). ret=%d:KVT1_RET_DL_NONEEDED", lang.c_str(), r);
    } else if (r == 0) {
      ++downloaded;
    } else {
      WriteLog(1, fn, "Failed to extra_download_download_lang(%s). ret=%d", lang.c_str(), r);
      return r;
    }
  }
  return downloaded > 0 ? 0 : KVT1_RET_DL_NONEEDED;
}

int extra_download_complete(handle_t_ *handle, int) {
  static const char *fn = "extra_download_complete";
  if (handle == nullptr) return KVT1_ERR_INVALIDPARAMETER;
  for (const std::string &lang : extra_download::lang_list(handle)) {
    WriteLog(3, fn, "Try to extra download complate. target lang = [%s]", lang.c_str());
    int r = complete_lang(handle, lang);
    if (extra_download::lang_is_valid(lang)) remove_tmp_files(handle, lang);
    if (r != 0) {
      WriteLog(1, fn, "Failed to extra_download_complete_lang(%s). ret=%d", lang.c_str(), r);
      return r;
    }
  }
  return 0;
}

int extra_download_cancel_download() {
  WriteLog(2, "extra_download_cancel_download", "this method is not impl.");
  return 0;
}
