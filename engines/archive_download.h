/* The download half the keyword-database and extra-data downloads share:
 * the information request for one archive, the version compared with the
 * installed version file, the archive fetched, and the server's version
 * line written to the pending version file. Unpacking and installation
 * differ and stay with each download. */
#ifndef KVT1_ENGINES_ARCHIVE_DOWNLOAD_H
#define KVT1_ENGINES_ARCHIVE_DOWNLOAD_H

#include <string>

#include "common/handle.h"

struct archive_download_t_ {
  const char *function = "";    /* function name of the request's log lines */
  int reqid = 0;                /* DL_REQID_* of the information request */
  std::string path;             /* request path */
  std::string dlkey;            /* sent when not empty */
  std::string name;             /* "keywordDB", "extraDB(ja)": what the log lines name */
  std::string version_name;     /* "keyworddb", "local extraDB(ja)": in "Getting %s version = [%s]" */
  std::string version_file;     /* installed version (its first 10 bytes) */
  std::string new_version_file; /* pending version, written after the fetch */
  std::string archive_file;     /* where the archive goes */
  bool force = false;           /* fetch even when the versions are equal */
};

/* The first 10 bytes of a version file; empty (logged at level 2) when it
 * is missing or shorter. */
std::string archive_download_local_version(const std::string &path, const std::string &version_name);

/* Writes the trimmed line and a newline to path. 0, KVT1_ERR_DL_OPENFAIL or
 * KVT1_ERR_DL_WRITEFAIL (logged). */
int archive_download_make_info_file(const std::string &path, const std::string &line);

/* Proxy and source address from the handle, then the request with the
 * engine's FC_DL_HOST / FC_PROTOCOL. 0 (archive and pending version file
 * written), KVT1_RET_DL_NONEEDED (same version, no force),
 * KVT1_ERR_INTERNAL (no engine configuration, FC_PROTOCOL neither "0" nor
 * "1"), KVT1_ERR_DL_SERVERERROR (fewer than two answer lines) or the
 * KVT1_ERR_DL_* code of the failed request or write. */
int archive_download_fetch(handle_t_ *handle, const archive_download_t_ &d,
                           int (*callback)(unsigned long, unsigned long));

#endif
