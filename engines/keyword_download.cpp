// Keyword-database download and unpacking (see keyword_download.h).
#include "engines/keyword_download.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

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

const char *kFn = "keyword_download_download";

std::string get_local_dbversion(const std::string &path) {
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
  WriteLog(3, fn, "Getting keyworddb version = [%s]", version);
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

// Appends the file's bytes to out; false on a read or write failure.
bool append_file(const std::string &path, int out) {
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  close(in);
  return ok;
}

void remove_archive(const std::string &archive) { unlink(archive.c_str()); }

}  // namespace

namespace keyword_download {
std::string version_file(const handle_t_ *handle) { return std::string(handle->DB_PATH) + "/keyworddb.info"; }
std::string new_version_file(const handle_t_ *handle) { return version_file(handle) + ".new"; }
std::string archive_file(const handle_t_ *handle) { return std::string(handle->DB_PATH) + "/keyworddb.new.tgz"; }
std::string new_database_file(const handle_t_ *handle) { return std::string(handle->DB_PATH) + "/keyworddb.new"; }
}  // namespace keyword_download

int keyword_download_init(int) { return 0; }
int keyword_download_uninit(int) { return 0; }

int keyword_download_read_conf_file(handle_t_ *handle, void **out) {
  static const char *fn = "keyword_download_read_conf_file";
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
  keyword_download_conf_t_ *c = static_cast<keyword_download_conf_t_ *>(MY_MALLOC(sizeof(keyword_download_conf_t_)));
  if (c == nullptr) {
    fclose(fp);
    return KVT1_ERR_NOTENOUGHMEMORY;
  }
  memset(c, 0, sizeof *c);
  c->size = sizeof *c;
  const kv_config_key_t keys[] = {
      {"KYWD_DL_PATH", c->KYWD_DL_PATH, sizeof c->KYWD_DL_PATH, 0},
  };
  r = kv_config_read_stream(fp, keys, 1, &options);
  fclose(fp);
  if (r != 0) {
    MY_FREE(c);
    return r;
  }
  WriteLog(3, "keyword_download_check_conf", "KYWD_DL_PATH = [%s]", c->KYWD_DL_PATH);
  *out = c;
  WriteLog(3, fn, "End reading config file.");
  return 0;
}

int keyword_download_download(handle_t_ *handle, int option, int (*callback)(unsigned long, unsigned long)) {
  if (handle == nullptr) return KVT1_ERR_INVALIDPARAMETER;
  const fc_engine_conf_t_ *fc = handle->fc_conf;
  const keyword_download_conf_t_ *conf = handle->keyword_download_conf;
  if (fc == nullptr || conf == nullptr) return KVT1_ERR_INTERNAL;

  WriteLog(3, kFn, "Try keyword download info.");
  download_set_proxy(handle->PROXY_HOST, handle->PROXY_PORT, handle->PROXY_USER, handle->PROXY_PASSWORD);
  download_set_source(handle->X_SOURCE_IP_V4, handle->X_SOURCE_PORT_RANGE);
  if (strcmp(fc->FC_PROTOCOL, "0") != 0 && strcmp(fc->FC_PROTOCOL, "1") != 0) {
    WriteLog(1, kFn, "Invalid value FC_PROTOCOL = [%s]", fc->FC_PROTOCOL);
    return KVT1_ERR_INTERNAL;
  }
  dl_server_settings_t_ server;
  server.host = fc->FC_DL_HOST;
  server.protocol = fc->FC_PROTOCOL;
  dl_info_request_t_ req;
  req.reqid = DL_REQID_KEYWORDINFO;
  req.path = dl_protocol_keyword_path(conf->KYWD_DL_PATH);
  dl_protocol_fill_identity(req);
  std::vector<std::string> lines;
  int rc = dl_protocol_get_info(server, req, lines);
  if (rc != 0) {
    WriteLog(1, kFn, "Failed download_get_info_by_ssl() ... return %d", rc);
    return fc_download::map_info_result(rc);
  }
  if (lines.size() < 2) return KVT1_ERR_DL_SERVERERROR;
  WriteLog(3, kFn, "Succeeded download keywordDB info.");

  std::string local = get_local_dbversion(keyword_download::version_file(handle));
  std::string server_version = lines[0].substr(0, DL_VERSION_LENGTH);
  if ((option & KEYWORD_DL_OPT_FORCE) == 0 && strncmp(server_version.c_str(), local.c_str(), DL_VERSION_LENGTH) == 0)
    return KVT1_RET_DL_NONEEDED;

  WriteLog(3, "full_download_file", "Try full download keywordDB file.");
  rc = dl_protocol_get_file(server, trim(lines[1]), keyword_download::archive_file(handle), callback);
  if (rc != 0) {
    WriteLog(1, "download_file", "Failed download_get_file() ... return %d", rc);
    return fc_download::map_file_result(rc);
  }
  WriteLog(3, "full_download_file", "Succeeded full download keywordDB file.");
  // The version is recorded as installed only once the completion has
  // unpacked the archive.
  return make_info_file(keyword_download::new_version_file(handle), lines[0]);
}

int keyword_download_complete(handle_t_ *handle, int) {
  static const char *fn = "keyword_download_complete";
  if (handle == nullptr) return KVT1_ERR_INVALIDPARAMETER;
  const std::string archive = keyword_download::archive_file(handle);
  const std::string target = keyword_download::new_database_file(handle);
  const std::string partial = target + ".tmp";
  const std::string info_new = keyword_download::new_version_file(handle);
  WriteLog(3, fn, "Try overwrite keywordDB file.");
  WriteLog(4, fn, "Extract keywordDB = [%s]", archive.c_str());

  archive_accept_t_ accept;
  accept.file = [](const std::string &) { return true; };  // names already cleaned
  accept.directory = [](const std::string &) { return true; };
  std::string staging, command;
  std::vector<std::string> files;
  archive_tar_status_t_ status;
  int rc = archive_extract_to_staging(archive, handle->DB_PATH, accept, false, &staging, &files, &command, &status);
  if (!command.empty()) WriteLog(4, fn, "Extract command line=[%s]", command.c_str());
  if (rc != ARCHIVE_OK) {
    int e = errno;
    const char *cmd = command.empty() ? archive.c_str() : command.c_str();
    if (!status.started || status.signal != 0) {
      WriteLog(4, fn, "WIFEXITED == false return by system() ... [%d,%d]", status.wait_status,
               (status.wait_status >> 8) & 0xff);
      remove_archive(archive);
      unlink(info_new.c_str());
      WriteLog(1, fn, "Failed to execute cmdline(1). errno = [%d] , strerror = [%s], [%s]", e, strerror(e), cmd);
      return KVT1_ERR_DL_WRITEFAIL;
    }
    WriteLog(4, fn, "WIFEXITED == true return by system() ... [%d,%d]", status.wait_status, status.exit_status);
    remove_archive(archive);
    unlink(info_new.c_str());
    WriteLog(1, fn, "Failed to execute cmdline(2). errno = [%d] , strerror = [%s], [%s]", e, strerror(e), cmd);
    return KVT1_ERR_DL_WRITEFAIL;
  }
  WriteLog(4, fn, "WIFEXITED == true return by system() ... [%d,%d]", status.wait_status, status.exit_status);

  // The members one after the other, into a new file renamed into place.
  bool ok = true;
  int out = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) ok = false;
  for (size_t i = 0; ok && i < files.size(); ++i) ok = append_file(staging + "/" + files[i], out);
  if (out >= 0 && close(out) != 0) ok = false;
  int e = errno;
  archive_remove_tree(staging);
  if (ok && rename(partial.c_str(), target.c_str()) != 0) {
    e = errno;
    ok = false;
  }
  if (!ok) {
    unlink(partial.c_str());
    remove_archive(archive);
    unlink(info_new.c_str());
    WriteLog(1, fn, "Failed to execute cmdline(2). errno = [%d] , strerror = [%s], [%s]", e, strerror(e),
             command.c_str());
    return KVT1_ERR_DL_WRITEFAIL;
  }

  // Only a keyword database that is in place may be named by the version file.
  if (rename(info_new.c_str(), keyword_download::version_file(handle).c_str()) != 0 && errno != ENOENT) {
    e = errno;
    WriteLog(1, fn, "Failed to rename. errno = [%d] , strerror = [%s], [%s] -> [%s] ", e, strerror(e),
             info_new.c_str(), keyword_download::version_file(handle).c_str());
    remove_archive(archive);
    return KVT1_ERR_DL_WRITEFAIL;
  }
  if (unlink(archive.c_str()) != 0) {
    e = errno;
    WriteLog(1, fn, "Failed to unlink. errno = [%d] , strerror = [%s], [%s]", e, strerror(e), archive.c_str());
    return KVT1_ERR_DL_WRITEFAIL;
  }
  WriteLog(3, fn, "Succeeded overwrite keywordDB file.");
  return 0;
}

int keyword_download_cancel_download() {
  WriteLog(2, "keyword_download_cancel_download", "this method is not impl.");
  return 0;
}
