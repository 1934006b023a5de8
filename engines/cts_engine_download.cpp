// Database download: information request, full file or delta chain, MD5
// check. Everything happens in DB_PATH under names that nothing else
// reads; the current .now files and the images are never written here.
#include "engines/cts_engine_download.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <picojson.h>

#include "common/http_helpers.h"
#include "common/log/trace_log.h"
#include "common/md5.h"
#include "common/tools.h"
#include "database/cs_common.h"
#include "delta/kvt1_xdelta.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_messages.h"
#include "engines/cts_engine_update.h"
#include "engines/db_dir.h"
#include "engines/download_client.h"
#include "engines/download_protocol.h"
#include "engines/meta_json.h"
#include "kvt1.h"

namespace {

// Log name of the public entry point. delta_download_file also passes it to map_info_result, so a
// failed delta list request is logged under this name and not under its own.
const char *kFn = "fc_engine_download";

// lstat does not follow links, so a dangling symbolic link still counts as present and
// remove_tmp_files will unlink it. An lstat error of whatever sort counts as absent.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The empty string for an unknown kind lets fc_engine_download test the first character without a
// null check; there it also means that no path is configured for the kind.
const char *request_path(const fc_engine_conf_t_ *conf, int kind) {
  switch (kind) {
    case FC_DB_KIND_MAIN: return conf->FC_DL_PATH;
    case FC_DB_KIND_SMALL: return conf->FC_DL_PATH_SMALLDB;
    case FC_DB_KIND_IP: return conf->FC_DL_PATH_IPDB;
  }
  return "";
}

// Outcome of the delta chain: a result to hand back, or the full download.
struct delta_outcome_t_ {
  // When set, result has no meaning: fc_engine_download looks at this flag first and starts the
  // full download.
  bool fall_back = false;
  int result = 0;
};

// Ends in one of three ways: result 0 with a complete .new file, another result for the caller to
// hand back, or fall_back after a fault that the full file can make good. local_version must hold
// DL_VERSION_LENGTH characters, since it is both sent to the server and compared with the answer.
delta_outcome_t_ delta_download_file(handle_t_ *handle, const fc_engine_conf_t_ *conf, int kind,
                                     const char *local_version, fc_download_callback_t callback) {
  const char *fn = "delta_download_file";
  const char *db = handle->DB_PATH;
  delta_outcome_t_ out;

  dl_info_request_t_ req;
  req.reqid = DL_REQID_DELTALIST;
  req.path = request_path(conf, kind);
  dl_protocol_fill_identity(req);
  req.dbversion = local_version;
  std::vector<std::string> lines;
  int rc = fc_download::download_get_info(conf->FC_PROTOCOL, conf->FC_DL_HOST, dl_protocol_make_query(req), lines);
  // The size test also guards the reads of lines[0] below. Only these two cases lead to the full
  // file; another request error is returned as it is, with no full download tried.
  if (rc == DL_RET_INFO_EXPIRED || (rc == 0 && lines.size() < fc_download::INFO_MIN_LINES)) {
    WriteLog(3, fn, cts_msg::kNoDeltaThenFull, rc, static_cast<int>(lines.size()));
    out.fall_back = true;
    return out;
  }
  if (rc != 0) {
    out.result = fc_download::map_info_result(rc, kFn);
    return out;
  }
  if (strncmp(lines[0].c_str(), local_version, DL_VERSION_LENGTH) == 0) {
    out.result = KVT1_RET_DL_NONEEDED;
    return out;
  }
  dl_info_answer_t_ answer;
  if (dl_protocol_parse_answer(DL_REQID_DELTALIST, false, lines, answer) != DL_PARSE_OK) {
    // An unusable list is no reason to give up: the whole file still comes.
    out.fall_back = true;
    return out;
  }

  WriteLog(3, fn, cts_msg::kTryDeltaDownloadFCDB);
  if (kind == FC_DB_KIND_IP) WriteLog(3, fn, cts_msg::kTryDeltaDownloadIPDB);

  const std::string now_path = fc_download::file_of(db, kind, ".now");
  const std::string delta_gz = fc_download::file_of(db, kind, ".delta.gz");
  const std::string delta = fc_download::file_of(db, kind, ".delta");
  const std::string patched = fc_download::file_of(db, kind, ".patched");
  const std::string new_path = fc_download::file_of(db, kind, ".new");

  // The first delta is applied to the installed file, which is only read. With two deltas, .now
  // plus delta 1 gives .patched, then .patched plus delta 2 gives the new .patched.
  std::string source = now_path;
  bool ok = true;
  for (size_t i = 0; ok && i < answer.delta_urls.size(); ++i) {
    int step = static_cast<int>(i + 1);
    WriteLog(3, fn, cts_msg::kTryDownloadDelta, step);
    int r = fc_download::download_file(conf->FC_PROTOCOL, answer.delta_urls[i], delta_gz, delta, callback);
    // Cancelling is kept apart from other download errors, because those set ok to false and end
    // in the full download.
    if (r == KVT1_RET_DL_CANCEL) {
      // The caller asked to stop: nothing more is fetched, not even the
      // full file.
      fc_download::remove_tmp_files(db, kind);
      out.result = r;
      return out;
    }
    if (r != 0) {  // download_file has logged the fault
      ok = false;
      break;
    }
    // Each delta is applied as a chain of one as soon as it arrives, so a single unpacked delta is
    // on disk at a time. Source and output may both be .patched from the second step on, because
    // apply_delta_chain writes to .tmp first.
    std::vector<std::string> one(1, delta);
    r = fc_download::apply_delta_chain(db, kind, source, one, patched);
    if (r != 0) {
      ok = false;
      break;
    }
    source = patched;
    WriteLog(3, fn, cts_msg::kRemoveDelta, step);
    // The next step unpacks to this same name. A delta that cannot be removed ends the chain and
    // leads to the full file.
    if (unlink(delta.c_str()) != 0) {
      int e = errno;
      WriteLog(1, fn, cts_msg::kFailedRemoveDelt, delta.c_str(), e, strerror(e));
      ok = false;
    }
  }

  if (ok && !fc_download::check_file_md5sum(patched, lines[0])) ok = false;
  // The name .new appears only after the sum has matched, so a half-patched file never stands
  // under the name that means a finished download.
  if (ok && rename(patched.c_str(), new_path.c_str()) != 0) {
    int e = errno;
    WriteLog(1, fn, cts_msg::kRenameFailed, e, strerror(e), patched.c_str(), new_path.c_str());
    ok = false;
  }
  if (ok) {
    WriteLog(3, fn,
             kind == FC_DB_KIND_IP ? cts_msg::kSucceededDeltaDownloadIPDB : cts_msg::kSucceededDeltaDownloadFCDB);
    out.result = 0;
    return out;
  }
  // Clears what the broken chain left, including .delta.gz and .patched, before the full download
  // writes its own .new.gz and .new.
  fc_download::remove_tmp_files(db, kind);
  out.fall_back = true;
  return out;
}

// The installed file is current but the image in use was built from an
// older one (a fault came between the install and the saving of
// meta.json): the installed file is offered again as the download's
// result, so that the install, image update and reload that follow a
// download finish the job. True when <name>.new now stands for it.
bool offer_installed_file(handle_t_ *handle, int kind) {
  // The small database counts as in use only when the URL databases are enabled as well. For a
  // database that is not in use no image has to catch up, so the answer stays "not needed".
  const fc_engine_state_t_ &st = fc_engine_state();
  const bool in_use = kind == FC_DB_KIND_IP      ? st.enable_ipdb
                      : kind == FC_DB_KIND_SMALL ? st.enable_urldb && st.enable_smalldb
                                                 : st.enable_urldb;
  if (!in_use) return false;
  picojson::value meta;
  if (meta_json_read(handle->DB_PATH, &meta) != 0) return false;
  const std::string now_path = fc_download::file_of(handle->DB_PATH, kind, ".now");
  const std::string new_path = fc_download::file_of(handle->DB_PATH, kind, ".new");
  std::string named;
  if (!fc_update::image_is_older(handle->DB_PATH, &meta, fc_download::stem_of(kind), now_path, &named)) return false;
  WriteLog(2, kFn, cts_msg::kImageOlderOfferFileAgain, named.c_str(), now_path.c_str());
  // link() fails when the new name already exists, so an old .new has to go first. The result of
  // unlink is not looked at: if the name is still there, link reports it.
  unlink(new_path.c_str());
  // A second name for the same data: installing it only drops the name.
  if (link(now_path.c_str(), new_path.c_str()) != 0) {
    // errno is saved at once, because building the log line may change it.
    int e = errno;
    WriteLog(1, kFn, cts_msg::kFailedLink, new_path.c_str(), e, strerror(e));
    return false;
  }
  return true;
}

// info is the answer fc_engine_download already has, so no second information request is made. Its
// file line gives the URL; the data arrives as .new.gz and is unpacked to .new.
int full_download_file(const fc_engine_conf_t_ *conf, handle_t_ *handle, const std::vector<std::string> &info,
                       fc_download_callback_t callback, int kind) {
  const char *fn = "full_download_file";
  WriteLog(3, fn, cts_msg::kTryFullDownloadFCDB);
  const char *db = handle->DB_PATH;
  int r = fc_download::download_file(conf->FC_PROTOCOL, trim(info[fc_download::INFO_LINE_FILE]),
                                     fc_download::file_of(db, kind, ".new.gz"), fc_download::file_of(db, kind, ".new"),
                                     callback);
  if (r == 0) WriteLog(3, fn, cts_msg::kSucceededFullDownloadFCDB);
  return r;
}

}  // namespace

namespace fc_download {

// The null for an unknown kind is what fc_engine_download uses to reject a bad kind before it
// builds a path or sends a request.
const char *stem_of(int kind) {
  switch (kind) {
    case FC_DB_KIND_MAIN: return cts_msg::kStemFcdb;
    case FC_DB_KIND_SMALL: return cts_msg::kStemFcdbSmall;
    case FC_DB_KIND_IP: return cts_msg::kStemIpdb;
  }
  return nullptr;
}

// Joins directory, stem and suffix: "/db", the stem "fcdb" and ".new" give "/db/fcdb.new". A null
// directory or an unknown kind adds an empty piece instead of crashing, so the kind has to be
// checked beforehand.
std::string file_of(const char *db_path, int kind, const char *suffix) {
  const char *stem = stem_of(kind);
  return std::string(db_path ? db_path : "") + "/" + (stem ? stem : "") + suffix;
}

// version needs room for DL_VERSION_LENGTH + 1 characters. The return value is 0 even on failure,
// so callers judge by the text: it is left untouched when the file cannot be opened and is shorter
// than DL_VERSION_LENGTH when the file is too short.
int get_local_dbversion(const char *db_path, char *version, int kind) {
  const char *fn = "get_local_dbversion";
  std::string path = file_of(db_path, kind, ".now");
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    int e = errno;
    WriteLog(2, fn, cts_msg::kFailedOpen, path.c_str(), e, strerror(e));
    return 0;
  }
  size_t n = fread(version, 1, DL_VERSION_LENGTH, f);
  // Taken before fclose, which may set errno itself.
  int e = errno;
  fclose(f);
  version[n < DL_VERSION_LENGTH ? n : DL_VERSION_LENGTH] = '\0';
  if (n < DL_VERSION_LENGTH) {
    WriteLog(2, fn, cts_msg::kFailedRead, path.c_str(), e, strerror(e));
    return 0;
  }
  const char *label = kind == FC_DB_KIND_SMALL ? cts_msg::kGettingLocalSmallDBVersion
                      : kind == FC_DB_KIND_IP  ? cts_msg::kGettingLocalIPDBVersion
                                               : cts_msg::kGettingLocalFCDBVersion;
  WriteLog(3, fn, label, version);
  return 0;
}

// Removes the working files of one kind; .now is not in the table, so the installed file stays. A
// file that cannot be removed is only logged, and the loop goes on with the rest.
void remove_tmp_files(const char *db_path, int kind) {
  const char *fn = "remove_tmp_files";
  struct item_t_ {
    const char *suffix;
    const char *text;
  };
  static const item_t_ items[] = {
      {".new", cts_msg::kFailedRemoveNew},       {".tmp", cts_msg::kFailedRemoveTmp},
      {".delta", cts_msg::kFailedRemoveDelt},    {".patched", cts_msg::kFailedRemoveTmp},
      {".delta.gz", cts_msg::kFailedRemoveDelt}, {".new.gz", cts_msg::kFailedRemoveNew},
  };
  for (const item_t_ &it : items) {
    std::string path = file_of(db_path, kind, it.suffix);
    // Most downloads leave only some of these names, so an absent one is passed over without a log
    // line.
    if (!exists(path)) continue;
    if (unlink(path.c_str()) != 0) {
      int e = errno;
      WriteLog(2, fn, it.text, path.c_str(), e, strerror(e));
    }
  }
}

// The protocol is compared as exact text: "0" is plain, "1" is TLS, and other text, the empty one
// included, is refused before a connection is made.
int download_get_info(const std::string &protocol, const std::string &host, const std::string &request,
                      std::vector<std::string> &lines) {
  if (protocol == "0") return download_get_info_by_plain(host, request, lines);
  if (protocol == "1") return download_get_info_by_ssl(host, request, lines);
  WriteLog(1, "download_get_info", cts_msg::kInvalidFcProtocol, protocol.c_str());
  return KVT1_ERR_INTERNAL;
}

// The codes up to the result line, the same for both request kinds; 0 for
// the others.
static int map_request_result(int r) {
  switch (r) {
    case DL_RET_CONNECT_FAIL:
    case DL_RET_TLS_FAIL: return KVT1_ERR_DL_CONNECTFAIL;
    case DL_RET_SEND_FAIL: return KVT1_ERR_DL_SENDFAIL;
    case DL_RET_HEADER_READ_FAIL: return KVT1_ERR_DL_READFAIL;
    case DL_RET_NO_HEADER:
    case DL_RET_BAD_STATUS: return KVT1_ERR_DL_BADSTATUS;
    case DL_RET_RESULT_LINE_FAIL: return KVT1_ERR_DL_BADRESPONSE;
    case DL_RET_SERVER_ERROR: return KVT1_ERR_DL_SERVERERROR;
  }
  // 0 means "not a shared code", which lets the two callers go on to the codes of their own
  // request kind.
  return 0;
}

// Meant for a failed request only: there is no success case, and a code not known here becomes
// KVT1_ERR_INTERNAL. A null fn leaves out the log line.
int map_info_result(int r, const char *fn) {
  if (fn != nullptr) WriteLog(1, fn, cts_msg::kFailedDownloadGetInfoBySsl, r);
  if (int mapped = map_request_result(r)) return mapped;
  if (r == DL_RET_TEXT_READ_FAIL) return KVT1_ERR_DL_READFAIL;
  return KVT1_ERR_INTERNAL;  // 11 (expired, where it is not the delta list) and anything else
}

// Cancelling passes through here as KVT1_RET_DL_CANCEL, the value delta_download_file looks for to
// stop without fetching the full file.
int map_file_result(int r, const char *fn) {
  if (fn != nullptr) WriteLog(1, fn, cts_msg::kFailedDownloadGet, r);
  if (int mapped = map_request_result(r)) return mapped;
  switch (r) {
    case DL_RET_FILE_OPEN_FAIL: return KVT1_ERR_DL_OPENFAIL;
    case DL_RET_BODY_READ_FAIL: return KVT1_ERR_DL_READFAIL;
    case DL_RET_FILE_WRITE_FAIL: return KVT1_ERR_DL_WRITEFAIL;
    case DL_RET_CANCELLED: return KVT1_RET_DL_CANCEL;
  }
  return KVT1_ERR_INTERNAL;
}

// Fetches to compressed_path, unpacks to output_path and then drops the compressed file. Returns 0
// or an engine code that is already logged. After a failure nothing is removed here; clearing the
// working files is left to the caller.
int download_file(const std::string &protocol, const std::string &url, const std::string &compressed_path,
                  const std::string &output_path, fc_download_callback_t callback) {
  const char *fn = "download_file";
  dl_server_settings_t_ server;
  server.protocol = protocol;
  int rc = dl_protocol_get_file(server, url, compressed_path, callback);
  if (rc != 0) {
    return map_file_result(rc, fn);
  }
  // Decompress is given writable, zero-terminated buffers, which a const std::string cannot
  // provide, so both paths are copied.
  std::vector<char> src(compressed_path.begin(), compressed_path.end());
  src.push_back('\0');
  std::vector<char> dst(output_path.begin(), output_path.end());
  dst.push_back('\0');
  int r = CCsCommon::Decompress(src.data(), dst.data());
  if (r != 0) {
    WriteLog(1, fn, cts_msg::kFailedCssetshmDecompress, r);
    switch (r) {
      case CS_INFLATE_ERR_OPENSRC: return KVT1_ERR_DL_OPENFAIL;
      case CS_INFLATE_ERR_STREAM:
      case CS_INFLATE_ERR_WRITE: return KVT1_ERR_DL_WRITEFAIL;
    }
    return KVT1_ERR_INTERNAL;
  }
  // A compressed file that cannot be removed makes the whole call fail, even though the output has
  // been unpacked by then.
  if (remove(compressed_path.c_str()) != 0) {
    WriteLog(1, fn, cts_msg::kFailedRemove, -1);
    return KVT1_ERR_INTERNAL;
  }
  return 0;
}

// *md5 is written only on success. The file is read in blocks, so its size does not matter for
// memory: 10000 bytes are hashed as 4096, 4096 and 1808.
bool get_file_md5sum(const std::string &path, std::string *md5) {
  const char *fn = "get_file_md5sum";
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    int e = errno;
    WriteLog(2, fn, cts_msg::kFailedToOpenFile, path.c_str(), e, strerror(e));
    return false;
  }
  MD5_CTX ctx;
  MD5Init(&ctx);
  unsigned char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) MD5Update(&ctx, buf, static_cast<unsigned int>(n));
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart, and
  // it has to be asked before fclose. Without it the sum of a partly read file would pass as the
  // sum of the whole.
  bool failed = ferror(f) != 0;
  fclose(f);
  unsigned char digest[16];
  MD5Final(digest, &ctx);
  if (failed) {
    WriteLog(2, fn, cts_msg::kFailedToReadFile, path.c_str());
    return false;
  }
  // 16 digest bytes make 32 hexadecimal digits, plus the terminating zero.
  char text[33];
  md5_digest_text(digest, text);
  *md5 = text;
  WriteLog(4, fn, cts_msg::kSucceededGetMd5sumFrom, text, path.c_str());
  return true;
}

bool check_file_md5sum(const std::string &path, const std::string &list_line0) {
  const char *fn = "check_file_md5sum";
  // The line holds the version, one separating character and then the MD5 text. The length is
  // tested first because substr throws when its start lies beyond the end of the string.
  std::string input = list_line0.size() >= DL_VERSION_LENGTH + 1 + DL_MD5_TEXT_LENGTH
                          ? list_line0.substr(DL_VERSION_LENGTH + 1, DL_MD5_TEXT_LENGTH)
                          : std::string();
  std::string file;
  if (!get_file_md5sum(path, &file)) return false;
  WriteLog(4, fn, cts_msg::kInputMd5sum, input.c_str());
  WriteLog(4, fn, cts_msg::kFileMd5sum, file.c_str());
  if (!dl_protocol_md5_equal(input, file)) {
    WriteLog(1, fn, cts_msg::kFailedGetMd5sumInput, input.c_str(), file.c_str());
    return false;
  }
  return true;
}

// Applies the deltas in order, each to the result of the one before. Returns 0, the status of the
// failing xdelta run, or -1 when memory or a rename fails. With no deltas it returns 0 and creates
// no output.
int apply_delta_chain(const char *db_path, int kind, const std::string &source, const std::vector<std::string> &deltas,
                      const std::string &output) {
  const char *fn = "delta_download_file";
  const std::string tmp = file_of(db_path, kind, ".tmp");
  std::string from = source;
  for (size_t i = 0; i < deltas.size(); ++i) {
    const int kArgc = 6;  // xdelta3 -d -fs <source> <delta> <output>
    const std::string *texts[kArgc];
    const std::string prog = "xdelta3", dflag = "-d", fsflag = "-fs";
    texts[0] = &prog;
    texts[1] = &dflag;
    texts[2] = &fsflag;
    texts[3] = &from;
    texts[4] = &deltas[i];
    texts[5] = &tmp;
    // All entries start as null, so that after a failed allocation the release loop frees just
    // those that were filled.
    char *argv[kArgc] = {nullptr};
    bool alloc_ok = true;
    for (int k = 0; k < kArgc; ++k) {
      size_t size = texts[k]->size() + 1;
      argv[k] = static_cast<char *>(MY_MALLOC(size));
      if (argv[k] == nullptr) {
        int e = errno;
        WriteLog(1, fn, cts_msg::kFailedMallocMemorySize, static_cast<int>(size), e, strerror(e));
        alloc_ok = false;
        break;
      }
      memcpy(argv[k], texts[k]->c_str(), size);
    }
    int status = 1;
    if (alloc_ok) {
      WriteLog(3, fn, cts_msg::kCallXdelta3, from.c_str(), deltas[i].c_str(), tmp.c_str());
      status = kvt1_xdelta_cmdline_exec(kArgc, argv);
      WriteLog(4, fn, cts_msg::kReturnByXdeltaCmdlineExec, status);
    }
    // The arguments are released before the status is examined, so every return below leaves
    // nothing allocated.
    for (int k = 0; k < kArgc; ++k) {
      if (argv[k]) MY_FREE(argv[k]);
    }
    if (!alloc_ok) return -1;
    // Only the partial .tmp is dropped; output still holds the result of the previous step, if
    // there was one.
    if (status != 0) {
      WriteLog(1, fn, cts_msg::kFailedKvt1XdeltaCmdlineExec, status);
      unlink(tmp.c_str());
      return status;
    }
    // The decoder has finished reading by now, so output may be replaced even when it was the
    // source of this step.
    if (rename(tmp.c_str(), output.c_str()) != 0) {
      int e = errno;
      WriteLog(1, fn, cts_msg::kRenameFailed, e, strerror(e), tmp.c_str(), output.c_str());
      return -1;
    }
    from = output;
  }
  return 0;
}

}  // namespace fc_download

// Gets one database file: asks for the server's version, compares it with the installed one, then
// takes the delta chain or the full file. 0 means that .new is ready to be installed, which is not
// done here; KVT1_RET_DL_NONEEDED means that nothing has to follow.
int fc_engine_download(handle_t_ *handle, int option, int (*callback)(unsigned long, unsigned long), int kind) {
  (void)option;
  if (handle == nullptr || handle->fc_conf == nullptr) return KVT1_ERR_INTERNAL;
  const fc_engine_conf_t_ *conf = handle->fc_conf;
  if (fc_download::stem_of(kind) == nullptr) {
    WriteLog(1, kFn, cts_msg::kInvalidDatabaseKind, kind);
    return KVT1_ERR_INVALIDPARAMETER;
  }
  WriteLog(3, kFn, cts_msg::kTryDownloadFCDBInfo);
  if (request_path(conf, kind)[0] == '\0') {
    WriteLog(1, kFn, cts_msg::kNoDownloadPath, kind);
    return KVT1_ERR_INTERNAL;
  }
  // What earlier downloads left goes first (a full disk keeps failing
  // otherwise); nothing this one makes is removed while it runs.
  db_dir_work_t_ work(handle->DB_PATH);

  // Proxy and source address are not arguments of the requests below, so they have to be set
  // before the first one.
  download_set_proxy(handle->PROXY_HOST, handle->PROXY_PORT, handle->PROXY_USER, handle->PROXY_PASSWORD);
  download_set_source(handle->X_SOURCE_IP_V4, handle->X_SOURCE_PORT_RANGE);

  dl_info_request_t_ req;
  req.reqid = DL_REQID_DBINFO;
  req.path = request_path(conf, kind);
  dl_protocol_fill_identity(req);
  std::vector<std::string> info;
  int rc = fc_download::download_get_info(conf->FC_PROTOCOL, conf->FC_DL_HOST, dl_protocol_make_query(req), info);
  if (rc != 0) {
    return fc_download::map_info_result(rc, kFn);
  }
  // Guards the reads of the version and file lines by index, here and in full_download_file.
  if (info.size() < fc_download::INFO_MIN_LINES) {
    WriteLog(1, kFn, cts_msg::kTooFewLines, static_cast<int>(info.size()));
    return KVT1_ERR_DL_SERVERERROR;
  }
  WriteLog(3, kFn, cts_msg::kSucceededDownloadFCDBInfo);

  std::string server_version = info[fc_download::INFO_LINE_VERSION];
  // The small database's version line has leading characters that the local version is compared
  // without. A line too short to have them is left whole, which also keeps substr within the
  // string.
  if (kind == FC_DB_KIND_SMALL && server_version.size() > fc_download::kSmallVersionSkip)
    server_version = server_version.substr(fc_download::kSmallVersionSkip);
  char local[DL_VERSION_LENGTH + 1];
  // get_local_dbversion leaves the buffer alone when there is no file, so the zeros are what make
  // strlen give 0 and force the full download.
  memset(local, 0, sizeof(local));
  fc_download::get_local_dbversion(handle->DB_PATH, local, kind);
  // A short or missing local file has no version to be current with.
  const bool have_local = strlen(local) == DL_VERSION_LENGTH;
  if (have_local && strncmp(server_version.c_str(), local, DL_VERSION_LENGTH) == 0)
    return offer_installed_file(handle, kind) ? 0 : KVT1_RET_DL_NONEEDED;

  // Deltas need a complete local version to start from and are not used for the small database.
  // strtol gives 0 for "0", for an empty setting and for text without a leading number, so each of
  // these means full files; "1" allows deltas.
  bool full = !have_local || kind == FC_DB_KIND_SMALL || strtol(g_deamon_property.FCDB_DELTA_UPDATE, nullptr, 10) == 0;
  if (!full) {
    delta_outcome_t_ d = delta_download_file(handle, conf, kind, local, callback);
    if (d.fall_back) return full_download_file(conf, handle, info, callback, kind);
    // The delta list can report the local version as current although the first request did not,
    // so the check for an older image is made here too.
    if (d.result == KVT1_RET_DL_NONEEDED && offer_installed_file(handle, kind)) return 0;
    return d.result;
  }
  return full_download_file(conf, handle, info, callback, kind);
}

// Gets the main file, then the small one when a path for it is configured, and folds both results
// into one code.
int fc_engine_download(handle_t_ *handle, int option, int (*callback)(unsigned long, unsigned long)) {
  if (handle == nullptr || handle->fc_conf == nullptr) return KVT1_ERR_INTERNAL;
  // One piece of work for both files: fcdb.new waits while the small one comes.
  db_dir_work_t_ work(handle->DB_PATH);
  int m = fc_engine_download(handle, option, callback, FC_DB_KIND_MAIN);
  // A main download that failed or was cancelled ends the work here; the small file is only tried
  // when the main one is new or current.
  if ((m != 0 && m != KVT1_RET_DL_NONEEDED) || handle->fc_conf->FC_DL_PATH_SMALLDB[0] == '\0') return m;
  int s = fc_engine_download(handle, option, callback, FC_DB_KIND_SMALL);
  // From here on the code tells which file is new. Main new and small new or current gives 0; main
  // new and small failed gives KVT1_ERR_DL_SMALLDBFAIL; main current and small new gives
  // KVT1_RET_DL_NONEEDED_LARGEDB. A cancelled small download counts as failed.
  if (m == 0) return (s == 0 || s == KVT1_RET_DL_NONEEDED) ? 0 : KVT1_ERR_DL_SMALLDBFAIL;
  if (s == 0) return KVT1_RET_DL_NONEEDED_LARGEDB;
  if (s == KVT1_RET_DL_NONEEDED) return KVT1_RET_DL_NONEEDED;
  return KVT1_ERR_DL_SMALLDBFAIL_NOT_NEED_TO_UPDATE;
}
