/* Client side of the database download protocol: the information requests
 * (60 database information, 61 delta list, 70 extra data, 80 keyword
 * database), the layout of their text answers and the file downloads that
 * follow. What the engines do with the answers is theirs. */
#ifndef KVT1_DOWNLOAD_PROTOCOL_H
#define KVT1_DOWNLOAD_PROTOCOL_H

#include <string>
#include <vector>

#include "engines/download_client.h"

enum dl_reqid_t_ {
  DL_REQID_DBINFO = 60,
  DL_REQID_DELTALIST = 61,
  DL_REQID_EXTRAINFO = 70,
  DL_REQID_KEYWORDINFO = 80,
};

/* Length of a version text on an answer's line 0, and of an MD5 text. */
#define DL_VERSION_LENGTH 10
#define DL_MD5_TEXT_LENGTH 32

/* The engine configuration fields that the exchanges read: FC_DL_HOST and
 * FC_PROTOCOL ("0" plain HTTP, "1" TLS). The engines fill it from their
 * own configuration record. */
struct dl_server_settings_t_ {
  std::string host;
  std::string protocol;
};

/* One information request. path is the joined request path (see the path
 * helpers below); the other fields are the query values, each sent only
 * for the request ids that carry it. */
struct dl_info_request_t_ {
  int reqid = DL_REQID_DBINFO;
  std::string path;
  std::string dlkey;     /* 70 */
  std::string kvtver;    /* all */
  std::string dbversion; /* 61 */
  std::string signature; /* 60, 61 */
};

/* A parsed answer (the lines after the result-code line). */
struct dl_info_answer_t_ {
  std::string version;                 /* 10 characters */
  std::string md5;                     /* 61: 32 hexadecimal digits, as sent */
  std::string url;                     /* 60, 70, 80: the file; 61: the first delta */
  std::vector<std::string> delta_urls; /* 61: every delta URL in order of application */
};

/* Results of dl_protocol_parse_answer. */
enum dl_parse_result_t_ {
  DL_PARSE_OK = 0,
  DL_PARSE_TOO_FEW_LINES = 1, /* fewer than two answer lines */
  DL_PARSE_BAD_VERSION = 2,   /* line 0 holds no usable version (or digest) */
  DL_PARSE_BAD_URL = 3,       /* a URL line is unusable */
};

/* "?reqid=...&kvtver=..." etc. appended to req.path, values unchanged; the
 * client itself adds ipaddr and category_versionset when sending. */
std::string dl_protocol_make_query(const dl_info_request_t_ &req);
/* Fills kvtver (the SDK version number) and, for 60 and 61, signature. */
void dl_protocol_fill_identity(dl_info_request_t_ &req);

/* EXTRA_DL_PATH + language + "/get.cgi"; KYWD_DL_PATH + "/get.cgi". */
std::string dl_protocol_extra_path(const std::string &extra_dl_path, const std::string &lang);
std::string dl_protocol_keyword_path(const std::string &kywd_dl_path);

/* Sends the information request by FC_PROTOCOL and appends the answer
 * lines (after the result-code line) to lines. Download client result
 * code; DL_RET_BAD_PROTOCOL when FC_PROTOCOL is neither "0" nor "1". */
int dl_protocol_get_info(const dl_server_settings_t_ &server, const dl_info_request_t_ &req,
                         std::vector<std::string> &lines);

/* Parses the answer lines of a result-code-0 answer. For the small URL
 * database (smalldb) the first three characters of line 0 are skipped when
 * it is longer than three. Versions must be 10 letters or digits, digests
 * 32 hexadecimal digits, URLs clean "http" or "https" URLs with a host. */
int dl_protocol_parse_answer(int reqid, bool smalldb, const std::vector<std::string> &lines, dl_info_answer_t_ &answer);

/* Fetches one URL from an answer into file: FC_PROTOCOL "0" always plain
 * HTTP to the URL's host and port; "1" by the URL's scheme, which must be
 * "https" (a plain URL in a TLS answer is refused). Download client result
 * code; DL_RET_URL_REFUSED for a refused URL, DL_RET_BAD_PROTOCOL for
 * another FC_PROTOCOL. */
int dl_protocol_get_file(const dl_server_settings_t_ &server, const std::string &url, const std::string &file,
                         dl_progress_callback_t callback);

/* Digest texts compared without regard to case; false unless both are 32
 * hexadecimal digits. */
bool dl_protocol_md5_equal(const std::string &a, const std::string &b);

#endif
