// Client side of the database download protocol: query building, answer
// parsing and the choice of transport for the requests and the files.
#include "engines/download_protocol.h"

#include <ctype.h>
#include <string.h>

#include "common/http_helpers.h"
#include "common/log/trace_log.h"
#include "common/signature.h"
#include "common/url_helpers.h"
#include "common/version_strings.h"
#include "engines/download_texts.h"

using namespace dl_text;

namespace {

// Characters before the version on line 0 of a small-database answer.
constexpr size_t kSmallDbVersionOffset = 3;
// Between the version and the digest of a delta list's line 0.
constexpr size_t kDeltaSeparatorLength = 1;

bool is_hex_text(const std::string &text, size_t length) {
  if (text.size() != length) return false;
  // The unsigned type matters: isxdigit is defined only for EOF and the values of an unsigned
  // char, so a plain char holding a byte from 0x80 up could be passed as an invalid negative
  // number.
  for (unsigned char c : text) {
    if (!isxdigit(c)) return false;
  }
  return true;
}

// Versions name local files (version files, image names): only letters
// and digits (and - _ .) are taken, so a server cannot steer a path.
bool take_version(const std::string &line, size_t start, std::string *version) {
  // Only a minimum length is asked for: with start 3 the line needs 13 characters, and whatever
  // follows them is left to the caller. The output is written only after every character has
  // passed.
  if (line.size() < start + DL_VERSION_LENGTH) return false;
  std::string v = line.substr(start, DL_VERSION_LENGTH);
  for (unsigned char c : v) {
    if (!isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  *version = v;
  return true;
}

// A file URL from an answer: trimmed, clean, "http" or "https", with a host.
bool take_url(const std::string &line, std::string *url) {
  // Answer lines arrive untrimmed from the download client, and the clean test refuses blanks and
  // line breaks, so trimming has to come first. A blank inside the URL still fails.
  std::string u = trim(line);
  if (!download_url_is_clean(u)) return false;
  std::string scheme = get_scheme_from_url(u);
  if (scheme != "http" && scheme != "https") return false;
  if (get_host_from_url(u).empty()) return false;
  *url = u;
  return true;
}

// Declared here so that dl_protocol_parse_answer can wrap it before its definition further down.
int parse_answer(int reqid, bool smalldb, const std::vector<std::string> &lines, dl_info_answer_t_ &answer);

}  // namespace

std::string dl_protocol_make_query(const dl_info_request_t_ &req) {
  std::string q = req.path;
  // The separator starts as the one for the first parameter and add switches it after each use, so
  // reqid, added first, opens the query. The path must therefore come without a query of its own.
  const char *sep = kQueryFirst;
  auto add = [&q, &sep](const char *key, const std::string &value) {
    q += sep;
    q += key;
    q += kQueryIs;
    q += value;
    sep = kQueryNext;
  };
  add(kKeyReqid, std::to_string(req.reqid));
  if (req.reqid == DL_REQID_EXTRAINFO) add(kKeyDlkey, req.dlkey);
  add(kKeyKvtver, req.kvtver);
  if (req.reqid == DL_REQID_DELTALIST) add(kKeyDbversion, req.dbversion);
  if (req.reqid == DL_REQID_DBINFO || req.reqid == DL_REQID_DELTALIST) add(kKeySignature, req.signature);
  return q;
}

// Set reqid before this call and call it before the query is built: the id decides whether a
// signature is filled in. A null text from either source becomes an empty value, since a
// std::string must not be built from a null pointer.
void dl_protocol_fill_identity(dl_info_request_t_ &req) {
  const char *number = version_get_number();
  req.kvtver = number ? number : "";
  if (req.reqid == DL_REQID_DBINFO || req.reqid == DL_REQID_DELTALIST) {
    const char *sig = signature_kvt1();
    req.signature = sig ? sig : "";
  }
}

std::string dl_protocol_extra_path(const std::string &extra_dl_path, const std::string &lang) {
  return extra_dl_path + lang + kGetCgi;
}

std::string dl_protocol_keyword_path(const std::string &kywd_dl_path) { return kywd_dl_path + kGetCgi; }

int dl_protocol_get_info(const dl_server_settings_t_ &server, const dl_info_request_t_ &req,
                         std::vector<std::string> &lines) {
  std::string target = dl_protocol_make_query(req);
  // The setting selects only the transport; ports, proxy and limits come from the client's
  // process-default settings.
  if (server.protocol == kProtocolPlain) return download_get_info_by_plain(server.host, target, lines);
  if (server.protocol == kProtocolTls) return download_get_info_by_ssl(server.host, target, lines);
  WriteLog(1, kFnProtocolGetInfo, kInvalidProtocol, server.protocol.c_str());
  return DL_RET_BAD_PROTOCOL;
}

int dl_protocol_parse_answer(int reqid, bool smalldb, const std::vector<std::string> &lines,
                             dl_info_answer_t_ &answer) {
  int rc = parse_answer(reqid, smalldb, lines, answer);
  if (rc != DL_PARSE_OK) answer = dl_info_answer_t_();  // nothing half-taken
  return rc;
}

namespace {
int parse_answer(int reqid, bool smalldb, const std::vector<std::string> &lines, dl_info_answer_t_ &answer) {
  const char *fn = kFnProtocolParse;
  answer = dl_info_answer_t_();
  if (lines.size() < 2) {
    WriteLog(1, fn, kTooFewLines, reqid, static_cast<int>(lines.size()));
    return DL_PARSE_TOO_FEW_LINES;
  }
  const std::string &line0 = lines[0];
  // A small-database line of 13 characters is read from position 3 and just fits. A line of three
  // characters or fewer is read from 0 and then fails the length test in take_version.
  size_t start = smalldb && line0.size() > kSmallDbVersionOffset ? kSmallDbVersionOffset : 0;
  if (!take_version(line0, start, &answer.version)) {
    WriteLog(1, fn, kInvalidVersionLine, reqid, trim(line0).c_str());
    return DL_PARSE_BAD_VERSION;
  }
  if (reqid == DL_REQID_DELTALIST) {
    // version, one separator character, digest.
    const size_t md5_at = DL_VERSION_LENGTH + kDeltaSeparatorLength;
    // The version takes positions 0 to 9 and the separator position 10, so the digest runs from 11
    // to 42 and the line needs at least 43 characters. A shorter line gives an empty text, which
    // is_hex_text refuses by its length.
    std::string md5 =
        line0.size() >= md5_at + DL_MD5_TEXT_LENGTH ? line0.substr(md5_at, DL_MD5_TEXT_LENGTH) : std::string();
    if (!is_hex_text(md5, DL_MD5_TEXT_LENGTH)) {
      WriteLog(1, fn, kInvalidDigest, trim(line0).c_str());
      return DL_PARSE_BAD_VERSION;
    }
    answer.md5 = md5;
    // One bad URL fails the whole list, because deltas are applied in order and a gap would break
    // the chain. The traced index is the position in lines, so the first URL is number 1.
    for (size_t i = 1; i < lines.size(); ++i) {
      std::string url;
      if (!take_url(lines[i], &url)) {
        WriteLog(1, fn, kInvalidDeltaUrl, static_cast<int>(i));
        return DL_PARSE_BAD_URL;
      }
      answer.delta_urls.push_back(url);
    }
    // There are at least two lines here and each URL line was either stored or ended the call, so
    // the list has a first element.
    answer.url = answer.delta_urls.front();
    return DL_PARSE_OK;
  }
  if (!take_url(lines[1], &answer.url)) {
    WriteLog(1, fn, kInvalidFileUrl, reqid);
    return DL_PARSE_BAD_URL;
  }
  return DL_PARSE_OK;
}
}  // namespace

int dl_protocol_get_file(const dl_server_settings_t_ &server, const std::string &url, const std::string &file,
                         dl_progress_callback_t callback) {
  const char *fn = kFnProtocolGetFile;
  // The URL's scheme is not consulted on this branch.
  if (server.protocol == kProtocolPlain) return download_get_file_force_http(url, file, callback);
  if (server.protocol == kProtocolTls) {
    // Under TLS every file comes over TLS too: a plain URL in the answer
    // would let anyone on the path replace the file.
    if (get_scheme_from_url(url) != "https") {
      WriteLog(1, fn, kRefusedPlainUrl, download_mask_for_trace(url).c_str());
      return DL_RET_URL_REFUSED;
    }
    return download_get_file(url, file, callback);
  }
  WriteLog(1, fn, kInvalidProtocol, server.protocol.c_str());
  return DL_RET_BAD_PROTOCOL;
}

bool dl_protocol_md5_equal(const std::string &a, const std::string &b) {
  // Both lengths are fixed at 32 before the comparison, so it covers each text whole. Two empty
  // digests count as different, which keeps a missing digest from matching another missing one.
  if (!is_hex_text(a, DL_MD5_TEXT_LENGTH) || !is_hex_text(b, DL_MD5_TEXT_LENGTH)) return false;
  return strncasecmp(a.c_str(), b.c_str(), DL_MD5_TEXT_LENGTH) == 0;
}
