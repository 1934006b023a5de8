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
#include "engines/archive_download.h"
#include "engines/archive_unpack.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_download.h"
#include "engines/download_client.h"
#include "engines/download_protocol.h"
#include "engines/engine_conf.h"
#include "engines/extra_download_messages.h"
#include "kvt1.h"

namespace {

// Follows symbolic links, so a link to a directory counts as one. A failing stat also reads as "no
// directory"; extra_download_download then tries mkdir, whose errno gets logged.
bool is_directory(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat looks at the entry itself, so a dangling link counts as present.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string db_path(const handle_t_ *handle) { return handle->DB_PATH; }

// Describes one language's archive and leaves the transfer to archive_download_fetch. The
// installed and the new version have separate names, for "ja" uc.info.ja and uc.info.ja.new;
// complete_lang later looks for the second to decide whether there is anything to install.
int download_lang(handle_t_ *handle, const std::string &lang, int option,
                  int (*callback)(unsigned long, unsigned long)) {
  const char *fn = "extra_download_download_lang";
  const fc_engine_conf_t_ *fc = handle->fc_conf;
  const extra_download_conf_t_ *conf = handle->extra_download_conf;
  if (fc == nullptr || conf == nullptr) return KVT1_ERR_INTERNAL;
  // Tested before any path is built, because the code becomes part of the request path and of
  // three local file names.
  if (!extra_download::lang_is_valid(lang)) {
    WriteLog(1, fn, extra_msg::kInvalidLanguageCode, lang.c_str());
    return KVT1_ERR_INVALIDVALUE;
  }

  WriteLog(3, fn, extra_msg::kTryExtraDownloadInfo);
  archive_download_t_ d;
  d.function = fn;
  d.reqid = DL_REQID_EXTRAINFO;
  d.path = dl_protocol_extra_path(conf->EXTRA_DL_PATH, lang);
  d.dlkey = conf->EXTRA_DL_KEY;
  d.name = "extraDB(" + lang + ")";
  d.version_name = "local " + d.name;
  d.version_file = extra_download::version_file(handle, lang);
  d.new_version_file = extra_download::new_version_file(handle, lang);
  d.archive_file = extra_download::archive_file(handle, lang);
  // Only this bit of option counts: 0x101 forces the download, 0x001 does not.
  d.force = (option & EXTRA_DL_OPT_FORCE) != 0;
  return archive_download_fetch(handle, d, callback);
}

// Called after complete_lang whatever its result. A successful installation has already renamed
// the one file and deleted the other, so ENOENT is expected; other failures are logged and change
// no result.
void remove_tmp_files(const handle_t_ *handle, const std::string &lang) {
  const char *fn = "remove_tmp_files";
  const std::string paths[] = {extra_download::archive_file(handle, lang),
                               extra_download::new_version_file(handle, lang)};
  for (const std::string &p : paths) {
    if (unlink(p.c_str()) != 0 && errno != ENOENT) {
      int e = errno;
      WriteLog(2, fn, extra_msg::kFailedRemove, p.c_str(), e, strerror(e));
    }
  }
}

// Installs one language: unpacks into a staging directory, renames the files into classifier, then
// moves the version file and deletes the archive. A failure in the first two steps leaves the
// installed version file as it was.
int complete_lang(handle_t_ *handle, const std::string &lang) {
  const char *fn = "extra_download_complete_lang";
  if (!extra_download::lang_is_valid(lang)) {
    WriteLog(1, fn, extra_msg::kInvalidLanguageCode, lang.c_str());
    return KVT1_ERR_INVALIDVALUE;
  }
  const std::string info_new = extra_download::new_version_file(handle, lang);
  const std::string info = extra_download::version_file(handle, lang);
  const std::string archive = extra_download::archive_file(handle, lang);
  const std::string classifier = extra_download::classifier_dir(handle);
  // The new version file is the sign that an archive waits. Without it the result is 0, so a
  // language that needed no download does not fail the completion.
  if (!exists(info_new)) {
    WriteLog(3, fn, extra_msg::kNewExtraDBInfoNotFound, lang.c_str());
    return 0;
  }

  WriteLog(3, fn, extra_msg::kTryOverwriteExtraDB, lang.c_str());
  WriteLog(4, fn, extra_msg::kExtractExtraDB, lang.c_str(), archive.c_str());
  // For "ja" the filters accept uc.conf.ja, four files below ja_db/, and ja_db as the only
  // directory. The file filter holds lang by reference, so accept must not outlive this call.
  archive_accept_t_ accept;
  accept.file = [&lang](const std::string &name) { return extra_download::is_language_file(lang, name); };
  const std::string lang_dir = lang + "_db";
  accept.directory = [lang_dir](const std::string &name) { return name == lang_dir; };
  std::string staging, command;
  std::vector<std::string> files;
  archive_tar_status_t_ status;
  int rc = archive_extract_to_staging(archive, classifier, accept, true, &staging, &files, &command, &status);
  if (!command.empty()) WriteLog(4, fn, extra_msg::kExtractCommandLine, command.c_str());
  if (rc != ARCHIVE_OK) {
    int e = errno;
    WriteLog(1, fn, extra_msg::kFailedExecuteCmdline2, e, strerror(e),
             command.empty() ? archive.c_str() : command.c_str());
    return KVT1_ERR_DL_WRITEFAIL;
  }

  // Every member has passed: move them into place one by one (each rename
  // replaces the old file whole).
  int result = 0;
  for (const std::string &name : files) {
    // rename creates no directories: uc.conf.ja goes straight into classifier, while
    // ja_db/urldb.r.db needs classifier/ja_db first.
    if (name.find('/') != std::string::npos) {
      int e = archive_make_dirs(classifier + "/" + lang_dir, 0755);
      if (e != 0) {
        WriteLog(1, fn, extra_msg::kFailedCreatingDirectory, e, strerror(e));
        result = KVT1_ERR_DL_WRITEFAIL;
        break;
      }
    }
    std::string from = staging + "/" + name;
    std::string to = classifier + "/" + name;
    // rename does not cross file systems, so staging has to lie on the same one as classifier.
    if (rename(from.c_str(), to.c_str()) != 0) {
      int e = errno;
      WriteLog(1, fn, extra_msg::kFailedRename, e, strerror(e), from.c_str(), to.c_str());
      result = KVT1_ERR_DL_WRITEFAIL;
      break;
    }
  }
  // Reached after success and after a failed move alike, which is why the loop breaks instead of
  // returning. Files moved before a failure stay in place.
  archive_remove_tree(staging);
  if (result != 0) return result;

  // The version names what is installed, so it moves only now.
  WriteLog(3, fn, extra_msg::kTryOverwriteExtraDBInfo, lang.c_str());
  if (rename(info_new.c_str(), info.c_str()) != 0) {
    int e = errno;
    WriteLog(1, fn, extra_msg::kFailedRename, e, strerror(e), info_new.c_str(), info.c_str());
    return KVT1_ERR_DL_WRITEFAIL;
  }
  // The files and their version are installed by now; a failure here is returned as an error but
  // undoes nothing.
  if (unlink(archive.c_str()) != 0) {
    int e = errno;
    WriteLog(1, fn, extra_msg::kFailedUnlink, e, strerror(e), archive.c_str());
    return KVT1_ERR_DL_WRITEFAIL;
  }
  WriteLog(3, fn, extra_msg::kSucceededOverwriteExtraDB, lang.c_str());
  return 0;
}

}  // namespace

namespace extra_download {

// An empty list makes the download answer KVT1_RET_DL_NONEEDED and the completion 0. Codes are
// neither validated nor made unique here: "ja, en,,ja" gives ja, en, ja.
std::vector<std::string> lang_list(const handle_t_ *handle) {
  std::vector<std::string> out;
  if (handle == nullptr || handle->extra_download_conf == nullptr) return out;
  for (const std::string &piece : split_text(handle->extra_download_conf->EXTRA_DL_LANG, ",")) {
    std::string lang = trim(piece);
    if (!lang.empty()) out.push_back(lang);
  }
  return out;
}

// The ASCII ranges are spelled out, so the locale has no influence. '/' and '.' fail, hence "../x"
// is refused and a passing code cannot lead a path out of classifier.
bool lang_is_valid(const std::string &lang) {
  if (lang.empty()) return false;
  for (unsigned char c : lang) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// With DB_PATH "/db" and "ja" the helpers give /db/classifier/uc.info.ja, the same with ".new",
// and /db/classifier/new_ja.tgz. They do not check the code; callers run lang_is_valid before
// touching the files.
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

// Whole names are compared, so "ja_db/sub/urldb.r.db" is refused for "ja".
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
  extra_download_conf_t_ *c = nullptr;
  // The slots point into the new record itself. No defaults are set, so they start as the empty
  // strings of the zeroed memory.
  int r = engine_conf_read(handle, fn, out, &c, [](extra_download_conf_t_ *c) {
    return std::vector<kv_config_key_t>{
        {"EXTRA_DL_PATH", c->EXTRA_DL_PATH, sizeof c->EXTRA_DL_PATH, 0},
        {"EXTRA_DL_KEY", c->EXTRA_DL_KEY, sizeof c->EXTRA_DL_KEY, KV_CONFIG_SECRET},
        {"EXTRA_DL_LANG", c->EXTRA_DL_LANG, sizeof c->EXTRA_DL_LANG, 0},
    };
  });
  // The record is already freed on this path. *out was set to null only if the file did not open;
  // after other failures it keeps its old value.
  if (r != 0) return r;
  WriteLog(3, "extra_download_check_conf", extra_msg::kExtraDlPath, c->EXTRA_DL_PATH);
  WriteLog(3, "extra_download_check_conf", extra_msg::kExtraDlLang, c->EXTRA_DL_LANG);
  *out = c;
  WriteLog(3, fn, extra_msg::kEndReadingConfig);
  return 0;
}

int extra_download_download(handle_t_ *handle, int option, int (*callback)(unsigned long, unsigned long)) {
  static const char *fn = "extra_download_download";
  if (handle == nullptr) return KVT1_ERR_INVALIDPARAMETER;
  const std::string classifier = extra_download::classifier_dir(handle);
  if (!is_directory(classifier)) {
    WriteLog(3, fn, extra_msg::kCreatingDirectory, classifier.c_str());
    // mkdir makes a single level, so DB_PATH itself must exist.
    if (mkdir(classifier.c_str(), 0755) != 0) {
      int e = errno;
      WriteLog(1, fn, extra_msg::kFailedCreatingDirectory, e, strerror(e));
      return KVT1_ERR_DL_WRITEFAIL;
    }
  }
  std::vector<std::string> langs = extra_download::lang_list(handle);
  if (langs.empty()) return KVT1_RET_DL_NONEEDED;
  int downloaded = 0;
  for (const std::string &lang : langs) {
    WriteLog(3, fn, extra_msg::kTryDownloadLang, lang.c_str());
    int r = download_lang(handle, lang, option, callback);
    if (r == KVT1_RET_DL_NONEEDED) {
      WriteLog(3, fn, extra_msg::kDownloadLangNotNeeded, lang.c_str(), r);
    } else if (r == 0) {
      ++downloaded;
    } else {
      WriteLog(1, fn, extra_msg::kFailedDownloadLang, lang.c_str(), r);
      // The first failure, a cancel included, ends the run. What was fetched for earlier languages
      // stays on disk for the completion.
      return r;
    }
  }
  // One language fetched out of three gives 0; KVT1_RET_DL_NONEEDED means that not one was.
  return downloaded > 0 ? 0 : KVT1_RET_DL_NONEEDED;
}

int extra_download_complete(handle_t_ *handle, int) {
  static const char *fn = "extra_download_complete";
  if (handle == nullptr) return KVT1_ERR_INVALIDPARAMETER;
  for (const std::string &lang : extra_download::lang_list(handle)) {
    WriteLog(3, fn, extra_msg::kTryCompleteLang, lang.c_str());
    int r = complete_lang(handle, lang);
    // Runs before the result is tested, so a failed installation leaves no files behind for a
    // second attempt either. The guard keeps a code that complete_lang refused out of the paths
    // given to unlink.
    if (extra_download::lang_is_valid(lang)) remove_tmp_files(handle, lang);
    if (r != 0) {
      WriteLog(1, fn, extra_msg::kFailedCompleteLang, lang.c_str(), r);
      // Languages after the failing one are not visited, and their downloaded files remain.
      return r;
    }
  }
  return 0;
}

int extra_download_cancel_download() {
  WriteLog(2, "extra_download_cancel_download", extra_msg::kThisMethodNotImpl);
  return 0;
}
