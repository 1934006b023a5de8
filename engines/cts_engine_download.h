/* Download of the URL database engine's three databases (main URL, small
 * URL, IP) from the database download server: the information request,
 * then nothing, a full file, or a chain of delta patches applied in turn
 * and checked against the server's MD5 digest. A successful download
 * leaves <name>.new in DB_PATH; nothing that queries use (the .now files,
 * the images) is touched. Installation and the image update live in
 * cts_engine_update.h.
 *
 * Files of one download, for a stem <name> (fcdb, fcdbsmall, ipdb):
 *   <name>.new.gz   a full download as received (zlib stream)
 *   <name>.delta.gz one delta patch as received
 *   <name>.delta    the inflated patch
 *   <name>.tmp      output of one delta application
 *   <name>.patched  result of the patches applied so far; it becomes
 *                   <name>.new only after the whole chain has passed the
 *                   MD5 check, so <name>.new is always a whole, checked
 *                   file (or a whole inflated full download)
 *   <name>.new      the result */
#ifndef KVT1_ENGINES_CTS_ENGINE_DOWNLOAD_H
#define KVT1_ENGINES_CTS_ENGINE_DOWNLOAD_H

#include <stddef.h>

#include <string>
#include <vector>

#include "common/handle.h"

/* Database kinds of the single-database form. */
enum {
  FC_DB_KIND_MAIN = 1,  /* fcdb, FC_DL_PATH, delta patches */
  FC_DB_KIND_SMALL = 2, /* fcdbsmall, FC_DL_PATH_SMALLDB, always a full download */
  FC_DB_KIND_IP = 3,    /* ipdb, FC_DL_PATH_IPDB, delta patches */
};

typedef int (*fc_download_callback_t)(unsigned long received, unsigned long expected);

/* One download of one database kind. 0 (<name>.new is the new file),
 * KVT1_RET_DL_CANCEL, KVT1_RET_DL_NONEEDED, KVT1_ERR_INTERNAL (no engine
 * configuration, FC_PROTOCOL neither "0" nor "1", no request path for the
 * kind), KVT1_ERR_INVALIDPARAMETER (unknown kind) or a KVT1_ERR_DL_* code. */
int fc_engine_download(handle_t_ *handle, int option, int (*callback)(unsigned long, unsigned long), int kind);

/* The URL form: the main database, then (when that gave 0 or
 * KVT1_RET_DL_NONEEDED and FC_DL_PATH_SMALLDB is set) the small one:
 *   main 0, small 0 or NONEEDED  -> 0
 *   main 0, small failed         -> KVT1_ERR_DL_SMALLDBFAIL
 *   main NONEEDED, small 0       -> KVT1_RET_DL_NONEEDED_LARGEDB
 *   main NONEEDED, small NONEEDED-> KVT1_RET_DL_NONEEDED
 *   main NONEEDED, small failed  -> KVT1_ERR_DL_SMALLDBFAIL_NOT_NEED_TO_UPDATE
 *   any other main result        -> that result, small not tried. */
int fc_engine_download(handle_t_ *handle, int option, int (*callback)(unsigned long, unsigned long));

/* The steps of a download, usable on their own (tests, benchmarks). */
namespace fc_download {

/* Lines of an information answer: the server's version line, then the
 * address of the whole file; an answer with fewer lines is unusable. */
enum { INFO_LINE_VERSION = 0, INFO_LINE_FILE = 1, INFO_MIN_LINES = 2 };

/* A small database's version is the main version without its first
 * characters. */
const size_t kSmallVersionSkip = 3;

/* "fcdb", "fcdbsmall", "ipdb"; null for another kind. */
const char *stem_of(int kind);
/* db_path + "/" + stem + suffix. */
std::string file_of(const char *db_path, int kind, const char *suffix);

/* The first 10 bytes of the kind's .now file into version (at least 11
 * bytes, zero-filled by the caller); a missing or short file leaves what
 * was read. Always 0. */
int get_local_dbversion(const char *db_path, char *version, int kind);

/* Removes <name>.new, .tmp, .delta, .patched and the received .gz files
 * where they exist; a failed removal is logged and the next one tried. */
void remove_tmp_files(const char *db_path, int kind);

/* Information request by FC_PROTOCOL ("0" plain, "1" TLS); any other
 * protocol gives KVT1_ERR_INTERNAL without a request. Download client
 * result code otherwise; the answer lines are appended to lines. */
int download_get_info(const std::string &protocol, const std::string &host, const std::string &request,
                      std::vector<std::string> &lines);

/* Downloads url into compressed_path, inflates it into output_path and
 * removes the compressed file. 0 or a public result code. */
int download_file(const std::string &protocol, const std::string &url, const std::string &compressed_path,
                  const std::string &output_path, fc_download_callback_t callback);

/* MD5 of a file as 32 lower-case hexadecimal digits; false when it cannot
 * be read. */
bool get_file_md5sum(const std::string &path, std::string *md5);
/* True when the file's digest equals the 32 hexadecimal digits of the
 * delta list's line 0 that start at its 12th character (case ignored). */
bool check_file_md5sum(const std::string &path, const std::string &list_line0);

/* Applies the delta files (already inflated, in order) to source through
 * the delta library; the result goes to output. Work files: <name>.tmp and
 * <name>.patched of the kind. 0, or the first failing step's status. */
int apply_delta_chain(const char *db_path, int kind, const std::string &source, const std::vector<std::string> &deltas,
                      const std::string &output);

/* Public result codes for download client results of an information
 * request (also the delta list) and of a file request: the one place the
 * client's codes become public ones. With fn the failure is also logged
 * under fn ("Failed download_get_info_by_ssl() ... return %d" /
 * "Failed download_get_file() ... return %d"). */
int map_info_result(int client_result, const char *fn = nullptr);
int map_file_result(int client_result, const char *fn = nullptr);

}  // namespace fc_download

#endif
