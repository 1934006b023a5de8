// Information request and archive fetch shared by the keyword and extra
// downloads (see archive_download.h).
#include "engines/archive_download.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "common/http_helpers.h"
#include "common/log/trace_log.h"
#include "common/tools.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_download.h"
#include "engines/download_client.h"
#include "engines/download_protocol.h"
#include "engines/engine_messages.h"
#include "kvt1.h"

// Asks the server for an archive's information lines, compares the version there with the one in a
// local file, and downloads the archive when they differ or the caller forces it. The server's
// version line then goes to a separate new-version file, so the file compared here is left as it
// was. A version file that is missing or too short reads as an empty string, which differs from
// any non-empty server version and so leads to a full download.
std::string archive_download_local_version(const std::string &path, const std::string &version_name) {
  const char *fn = "get_local_dbversion";
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    int e = errno;
    WriteLog(2, fn, engine_msg::kFailedOpenFile, path.c_str(), e, strerror(e));
    return std::string();
  }
  char version[DL_VERSION_LENGTH + 1] = {0};
  size_t n = fread(version, 1, DL_VERSION_LENGTH, f);
  // Saved before fclose, which may overwrite errno.
  int e = errno;
  fclose(f);
  if (n < DL_VERSION_LENGTH) {
    WriteLog(2, fn, engine_msg::kFailedReadFile, path.c_str(), e, strerror(e));
    return std::string();
  }
  WriteLog(3, fn, engine_msg::kGettingVersion, version_name.c_str(), version);
  return std::string(version, DL_VERSION_LENGTH);
}

int archive_download_make_info_file(const std::string &path, const std::string &line) {
  const char *fn = "make_info_file";
  FILE *f = tools_fopen_nofollow(path.c_str(), "wb");
  if (f == nullptr) {
    int e = errno;
    WriteLog(1, fn, engine_msg::kFailedToOpenFile, e, strerror(e), path.c_str());
    return KVT1_ERR_DL_OPENFAIL;
  }
  std::string text = trim(line) + "\n";
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  int e = errno;
  // fclose flushes buffered bytes, so a full disk may show up only here. It comes first in the
  // condition so that the file is closed even after a failed write, whose own error is then kept.
  if (fclose(f) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    WriteLog(1, fn, engine_msg::kFailedToWriteFile, e, strerror(e), path.c_str());
    return KVT1_ERR_DL_WRITEFAIL;
  }
  return 0;
}

// Returns 0 once the archive and its new-version file are written, or KVT1_RET_DL_NONEEDED when
// the versions match. Proxy and source settings are applied before the first request.
int archive_download_fetch(handle_t_ *handle, const archive_download_t_ &d,
                           int (*callback)(unsigned long, unsigned long)) {
  const char *fn = d.function;
  const fc_engine_conf_t_ *fc = handle->fc_conf;
  if (fc == nullptr) return KVT1_ERR_INTERNAL;
  download_set_proxy(handle->PROXY_HOST, handle->PROXY_PORT, handle->PROXY_USER, handle->PROXY_PASSWORD);
  download_set_source(handle->X_SOURCE_IP_V4, handle->X_SOURCE_PORT_RANGE);
  if (strcmp(fc->FC_PROTOCOL, "0") != 0 && strcmp(fc->FC_PROTOCOL, "1") != 0) {
    WriteLog(1, fn, engine_msg::kInvalidFcProtocol, fc->FC_PROTOCOL);
    return KVT1_ERR_INTERNAL;
  }
  dl_server_settings_t_ server;
  server.host = fc->FC_DL_HOST;
  server.protocol = fc->FC_PROTOCOL;
  dl_info_request_t_ req;
  req.reqid = d.reqid;
  req.path = d.path;
  req.dlkey = d.dlkey;
  dl_protocol_fill_identity(req);
  std::vector<std::string> lines;
  int rc = dl_protocol_get_info(server, req, lines);
  if (rc != 0) {
    return fc_download::map_info_result(rc, fn);
  }
  // The lines are indexed below without further checks, so a shorter answer has to stop here.
  if (lines.size() < fc_download::INFO_MIN_LINES) return KVT1_ERR_DL_SERVERERROR;
  WriteLog(3, fn, engine_msg::kSucceededDownloadInfo, d.name.c_str());

  std::string local = archive_download_local_version(d.version_file, d.version_name);
  std::string server_version = lines[fc_download::INFO_LINE_VERSION].substr(0, DL_VERSION_LENGTH);
  // Tests for difference, not for newer: an older version on the server is fetched too.
  if (!d.force && strncmp(server_version.c_str(), local.c_str(), DL_VERSION_LENGTH) == 0) return KVT1_RET_DL_NONEEDED;

  WriteLog(3, "full_download_file", engine_msg::kTryFullDownload, d.name.c_str());
  rc = dl_protocol_get_file(server, trim(lines[fc_download::INFO_LINE_FILE]), d.archive_file, callback);
  if (rc != 0) {
    return fc_download::map_file_result(rc, "download_file");
  }
  WriteLog(3, "full_download_file", engine_msg::kSucceededFullDownload, d.name.c_str());
  // The version is recorded as installed only once the completion has
  // unpacked the archive.
  return archive_download_make_info_file(d.new_version_file, lines[fc_download::INFO_LINE_VERSION]);
}
