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
#include "engines/archive_download.h"
#include "engines/archive_unpack.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_download.h"
#include "engines/download_client.h"
#include "engines/download_protocol.h"
#include "engines/engine_conf.h"
#include "engines/keyword_download_messages.h"
#include "kvt1.h"

namespace {

// The name under which the fetch logs its lines; keyword_download_download also hands it to
// archive_download_fetch as d.function.
const char *kFn = "keyword_download_download";

// Appends the file's bytes to out; false on a read or write failure.
bool append_file(const std::string &path, int out) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so a link
  // among the unpacked members is never read through.
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    // write may take fewer bytes than asked. After a read of 65536 bytes and a write of 40000, the
    // next turn starts at buf + 40000 with 25536 left.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write of 0 bytes counts as a failure too, since done would not move and the loop would
      // never end.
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
// These four names are the contract between the download and the completion: one stores under
// them, the other picks up from them. All lie in DB_PATH, so the renames between them stay within
// one directory.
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
  keyword_download_conf_t_ *c = nullptr;
  // The key table comes from a function of the conf pointer because its slot lies inside that
  // object, and c is still null when the call is made.
  int r = engine_conf_read(handle, fn, out, &c, [](keyword_download_conf_t_ *c) {
    return std::vector<kv_config_key_t>{
        {"KYWD_DL_PATH", c->KYWD_DL_PATH, sizeof c->KYWD_DL_PATH, 0},
    };
  });
  if (r != 0) return r;
  WriteLog(3, "keyword_download_check_conf", keyword_msg::kKywdDlPath, c->KYWD_DL_PATH);
  *out = c;
  WriteLog(3, fn, keyword_msg::kEndReadingConfig);
  return 0;
}

// Fills in a description of the keyword archive and leaves the transfer to archive_download_fetch,
// whose result is returned unchanged. Both confs must hang on the handle first, otherwise the
// answer is KVT1_ERR_INTERNAL.
int keyword_download_download(handle_t_ *handle, int option, int (*callback)(unsigned long, unsigned long)) {
  if (handle == nullptr) return KVT1_ERR_INVALIDPARAMETER;
  const fc_engine_conf_t_ *fc = handle->fc_conf;
  const keyword_download_conf_t_ *conf = handle->keyword_download_conf;
  if (fc == nullptr || conf == nullptr) return KVT1_ERR_INTERNAL;

  WriteLog(3, kFn, keyword_msg::kTryKeywordDownloadInfo);
  archive_download_t_ d;
  d.function = kFn;
  d.reqid = DL_REQID_KEYWORDINFO;
  d.path = dl_protocol_keyword_path(conf->KYWD_DL_PATH);
  d.name = "keywordDB";
  d.version_name = "keyworddb";
  d.version_file = keyword_download::version_file(handle);
  // The new version goes to its own file, so keyworddb.info keeps its old content until
  // keyword_download_complete has the database in place.
  d.new_version_file = keyword_download::new_version_file(handle);
  d.archive_file = keyword_download::archive_file(handle);
  // Only bit 0x100 counts here: option 0x101 forces the download, 0x001 does not.
  d.force = (option & KEYWORD_DL_OPT_FORCE) != 0;
  return archive_download_fetch(handle, d, callback);
}

// Works in stages: unpack into a staging directory, join the members into a temporary file, rename
// that to keyworddb.new, install the version file, drop the archive. A failure before the database
// rename leaves an earlier keyworddb.new as it was.
int keyword_download_complete(handle_t_ *handle, int) {
  static const char *fn = "keyword_download_complete";
  if (handle == nullptr) return KVT1_ERR_INVALIDPARAMETER;
  const std::string archive = keyword_download::archive_file(handle);
  const std::string target = keyword_download::new_database_file(handle);
  const std::string partial = target + ".tmp";
  const std::string info_new = keyword_download::new_version_file(handle);
  WriteLog(3, fn, keyword_msg::kTryOverwriteKeywordDB);
  WriteLog(4, fn, keyword_msg::kExtractKeywordDB, archive.c_str());

  archive_accept_t_ accept;
  accept.file = [](const std::string &) { return true; };  // names already cleaned
  accept.directory = [](const std::string &) { return true; };
  std::string staging, command;
  std::vector<std::string> files;
  archive_tar_status_t_ status;
  int rc = archive_extract_to_staging(archive, handle->DB_PATH, accept, false, &staging, &files, &command, &status);
  if (!command.empty()) WriteLog(4, fn, keyword_msg::kExtractCommandLine, command.c_str());
  if (rc != ARCHIVE_OK) {
    int e = errno;
    const char *cmd = command.empty() ? archive.c_str() : command.c_str();
    // Tells a command that never started or was ended by a signal from one that ran and exited
    // with an error; the log lines differ, the clean-up and the result do not.
    if (!status.started || status.signal != 0) {
      // The second number is the exit code byte of the wait status: 0x0200 gives 2, while 9, a
      // process killed by signal 9, gives 0.
      WriteLog(4, fn, keyword_msg::kWifexitedFalseBySystem, status.wait_status, (status.wait_status >> 8) & 0xff);
      remove_archive(archive);
      unlink(info_new.c_str());
      WriteLog(1, fn, keyword_msg::kFailedExecuteCmdline1, e, strerror(e), cmd);
      return KVT1_ERR_DL_WRITEFAIL;
    }
    WriteLog(4, fn, keyword_msg::kWifexitedTrueBySystem, status.wait_status, status.exit_status);
    // The archive and the new version file go together. A version file left behind could be
    // installed by a later completion for a database it does not describe.
    remove_archive(archive);
    unlink(info_new.c_str());
    WriteLog(1, fn, keyword_msg::kFailedExecuteCmdline2, e, strerror(e), cmd);
    return KVT1_ERR_DL_WRITEFAIL;
  }
  WriteLog(4, fn, keyword_msg::kWifexitedTrueBySystem, status.wait_status, status.exit_status);

  // The members one after the other, into a new file renamed into place.
  bool ok = true;
  // O_TRUNC drops what an interrupted earlier run left in the temporary file.
  int out = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) ok = false;
  for (size_t i = 0; ok && i < files.size(); ++i) ok = append_file(staging + "/" + files[i], out);
  // A delayed write error may show up only at close, so its result decides as well before the file
  // is renamed.
  if (out >= 0 && close(out) != 0) ok = false;
  // Kept now because removing the staging tree can change errno; a failed rename below replaces
  // it.
  int e = errno;
  archive_remove_tree(staging);
  // The rename swaps the file in one step, so a reader of keyworddb.new finds the old database or
  // the complete new one.
  if (ok && rename(partial.c_str(), target.c_str()) != 0) {
    e = errno;
    ok = false;
  }
  if (!ok) {
    unlink(partial.c_str());
    remove_archive(archive);
    unlink(info_new.c_str());
    WriteLog(1, fn, keyword_msg::kFailedExecuteCmdline2, e, strerror(e), command.c_str());
    return KVT1_ERR_DL_WRITEFAIL;
  }

  // Only a keyword database that is in place may be named by the version file.
  if (rename(info_new.c_str(), keyword_download::version_file(handle).c_str()) != 0 && errno != ENOENT) {
    // ENOENT does not lead here: without a new version file the installed one simply stays.
    e = errno;
    WriteLog(1, fn, keyword_msg::kFailedRename, e, strerror(e), info_new.c_str(),
             keyword_download::version_file(handle).c_str());
    remove_archive(archive);
    return KVT1_ERR_DL_WRITEFAIL;
  }
  // The archive goes last, when database and version file are both in place. Failing to remove it
  // still returns an error, although the new database stays installed.
  if (unlink(archive.c_str()) != 0) {
    e = errno;
    WriteLog(1, fn, keyword_msg::kFailedUnlink, e, strerror(e), archive.c_str());
    return KVT1_ERR_DL_WRITEFAIL;
  }
  WriteLog(3, fn, keyword_msg::kSucceededOverwriteKeywordDB);
  return 0;
}

// Nothing is stopped: the call logs at level 2 and reports success, and a running fetch goes on.
int keyword_download_cancel_download() {
  WriteLog(2, "keyword_download_cancel_download", keyword_msg::kThisMethodNotImpl);
  return 0;
}
