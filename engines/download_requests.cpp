// Request layer of the download client: composing GETs, reading answers
// (status, headers, content length, the download server's result-code
// line, text lines or a file body), and the operations that the engines
// and the telemetry upload call. Each operation opens and closes its own
// connection and runs with the settings of its client.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "common/http_helpers.h"
#include "common/log/trace_log.h"
#include "common/tools.h"
#include "common/url_helpers.h"
#include "engines/download_client.h"
#include "engines/download_texts.h"

using namespace dl_text;

// The registered category version set (download_transport.cpp).
std::string dl_current_cat_versionset();

// Longest decimal Content-Length taken (19 digits fit an unsigned long).
static constexpr size_t kMaxContentLengthDigits = 19;

// Content-Length is a plain decimal count; anything else (signs, hex or
// octal prefixes, trailing text, overflow) is refused.
bool dl_parse_content_length(const std::string &text, unsigned long &out) {
  // The digit limit makes an overflow check in the loop needless where unsigned long has 64 bits:
  // the largest text, nineteen nines, is below 2 to the power of 64. Leading zeros count as
  // digits. On refusal out keeps its old value.
  if (text.empty() || text.size() > kMaxContentLengthDigits) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  out = v;
  return true;
}

namespace {

// A clean request text holds only the printable characters between these.
constexpr unsigned char kBlank = 0x20;
// Both bounds are themselves excluded, so 0x21 to 0x7E pass.
constexpr unsigned char kDelete = 0x7F;

// Longest decimal result code taken, sign aside.
constexpr size_t kMaxResultDigits = 9;

// Results of dl_write_response_body below 1.
constexpr long kBodyCancelled = 0;
// A finished body returns its byte count, which is above 0 because an empty body counts as a
// failure. That leaves 0 and the negative values free for the outcomes that are not success.
constexpr long kBodyReadFail = -1;
constexpr long kBodyWriteFail = -2;

// One operation's connection; whatever path leaves the operation closes
// TLS and the socket.
struct operation_t_ {
  // Only the pointer is kept, so the name must outlive the operation.
  explicit operation_t_(const char *name) : fn(name) {}
  ~operation_t_() { close_all(); }
  void close_all() {
    // TLS is closed while the descriptor is still open. Either pointer is reason enough to call
    // the close, since a context can exist without a session.
    if (ctx.ssl_handle != nullptr || ctx.ssl_context != nullptr) dl_close_ssl_connection(&ctx);
    if (ctx.socket_fd >= 0) {
      close(ctx.socket_fd);
      // Resetting the descriptor lets this run again from the destructor without closing a number
      // that the process may have reused for something else.
      ctx.socket_fd = -1;
    }
  }
  // The traced close of a successful operation.
  void close_traced(int level) {
    if (ctx.ssl_handle != nullptr) {
      WriteLog(level, fn, kCloseTls);
      dl_close_ssl_connection(&ctx);
    }
    WriteLog(level, fn, kCloseServer);
    close_all();
  }
  const char *fn;
  dl_context_t_ ctx;
};

// The result-code line holds a decimal number and nothing else; text that
// is no number must not read as 0, "Success".
bool parse_result_code(const std::string &text, int &out) {
  // An optional sign is taken first, and at least one digit must follow: "-12" gives -12, while
  // "+" alone and the empty text fail. Nine digits reach 999999999 at most, which fits a 32-bit
  // int.
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || text.size() - i > kMaxResultDigits) return false;
  int v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  out = negative ? -v : v;
  return true;
}

// Common frame steps 1 to 4: context, connect, TLS.
int frame_open(operation_t_ &op, const dl_client_settings_t_ &settings, int ssl, const std::string &host,
               const std::string &port, bool quiet, const char *connect_format) {
  // The context is set up before anything can fail, because the destructor of the operation looks
  // at its socket and TLS fields on every way out. The connection is ready for a request only when
  // DL_RET_OK is returned.
  dl_init_ctx(&op.ctx, ssl, settings);
  WriteLog(quiet ? 4 : 3, op.fn, connect_format, host.c_str(), port.c_str());
  if (dl_connect_server(&op.ctx, host, port, quiet) != DL_CONNECT_OK) {
    WriteLog(1, op.fn, kConnectFailed);
    return DL_RET_CONNECT_FAIL;
  }
  if (ssl) {
    WriteLog(3, op.fn, kStartTls);
    if (dl_start_ssl_connection(&op.ctx, host.c_str()) != DL_TLS_OK) {
      WriteLog(1, op.fn, kStartTlsFailed);
      op.close_all();
      return DL_RET_TLS_FAIL;
    }
  }
  return DL_RET_OK;
}

// Common frame steps 6 to 10: header block, status, content length (not
// above the body cap).
int frame_answer(operation_t_ &op, bool quiet, const char *header_format, unsigned long &content_length) {
  std::vector<std::string> headers;
  if (dl_read_response_headers(&op.ctx, headers) != 0) {
    WriteLog(1, op.fn, kReadHeadersFailed);
    return DL_RET_HEADER_READ_FAIL;
  }
  // Header lines may carry addresses or credentials, so they pass through the masking helper
  // before they reach the trace.
  for (size_t i = 0; i < headers.size(); ++i) {
    WriteLog(quiet ? 4 : 3, op.fn, header_format, static_cast<int>(i),
             download_mask_for_trace(trim(headers[i])).c_str());
  }
  if (headers.empty()) {
    WriteLog(1, op.fn, kNoHeaders);
    return DL_RET_NO_HEADER;
  }
  // The status line is the first entry of the header block, which is why an empty block has to be
  // turned away above.
  int status = get_http_status(headers[0]);
  if (status < DL_HTTP_STATUS_MIN || status > DL_HTTP_STATUS_MAX) {
    WriteLog(1, op.fn, kBadStatus, status);
    return DL_RET_BAD_STATUS;
  }
  // A missing header reads as "0", and from here on 0 means that no length was announced. An
  // announced length of zero is handled the same way: the body then ends when the peer closes.
  std::string value = get_http_header_value(headers, kContentLength, "0");
  if (!dl_parse_content_length(value, content_length)) {
    WriteLog(1, op.fn, kBadContentLength, value.c_str());
    return DL_RET_HEADER_READ_FAIL;
  }
  const unsigned long long cap = op.ctx.settings.body_cap_bytes;
  // A length equal to the cap is accepted. Checking here stops an oversized answer before any of
  // its body is read.
  if (static_cast<unsigned long long>(content_length) > cap) {
    WriteLog(1, op.fn, kOverCap, static_cast<unsigned long long>(content_length), cap);
    return DL_RET_HEADER_READ_FAIL;
  }
  return DL_RET_OK;
}

// Reads and names the result-code line; n receives its byte count.
int read_result_code(operation_t_ &op, long &n, int &code) {
  std::string line;
  // The byte count is handed on because this line is part of the body and so is included in
  // Content-Length. Callers subtract it or start their counter with it.
  n = dl_read_response_line(&op.ctx, line);
  if (n < 1) {
    WriteLog(1, op.fn, kResultLineFailed);
    return DL_RET_RESULT_LINE_FAIL;
  }
  // The line is parsed without its surrounding white space; a leftover carriage return would make
  // parse_result_code refuse a valid code.
  std::string text = trim(line);
  if (!parse_result_code(text, code)) {
    WriteLog(1, op.fn, kResultNotNumber, text.c_str());
    return DL_RET_RESULT_LINE_FAIL;
  }
  WriteLog(3, op.fn, kResultCode, code, dl_result_code_string(code));
  return DL_RET_OK;
}

// The result code other than success: the expired code and every other
// one, traced. DL_RET_OK for success.
int server_code_result(operation_t_ &op, int code, int expired_result) {
  // Expiry is an expected outcome and is traced as a warning. The caller supplies the return code
  // for it, so that an information request and a file download stay distinguishable.
  if (code == DL_SERVER_SUCCESS) return DL_RET_OK;
  if (code == DL_SERVER_DELTA_EXPIRED) {
    WriteLog(2, op.fn, kWarningResult, code, dl_result_code_string(code));
    return expired_result;
  }
  WriteLog(1, op.fn, kInvalidResult, code, dl_result_code_string(code));
  return DL_RET_SERVER_ERROR;
}

// A GET answer up to its body: header block, status, content length, the
// result-code line (n its bytes) and a result code of success.
int answer_to_body(operation_t_ &op, const char *header_format, int expired_result, unsigned long &content_length,
                   long &n) {
  // The order follows the bytes on the connection: the result-code line can be read only once the
  // header block has been consumed. On DL_RET_OK the connection stands at the first byte after
  // that line.
  int rc = frame_answer(op, false, header_format, content_length);
  if (rc != DL_RET_OK) return rc;
  int code = 0;
  rc = read_result_code(op, n, code);
  if (rc != DL_RET_OK) return rc;
  return server_code_result(op, code, expired_result);
}

// Reads text lines into out until the peer closes or content_length bytes
// (counted from count) have been read; a body without a length ends at the
// cap. 0, or DL_RET_TEXT_READ_FAIL.
int read_text_body(operation_t_ &op, bool cut_at_length, unsigned long content_length, unsigned long &count,
                   const char *line_format, std::vector<std::string> &out) {
  const unsigned long long cap = op.ctx.settings.body_cap_bytes;
  for (;;) {
    // Suppose 100 bytes are announced and the result-code line took 3: count enters as 3, and
    // reading ends once the lines have added another 97. With no announced length this test is
    // skipped, and the peer's close or the cap ends the loop.
    if (content_length != 0 && count >= content_length) {
      WriteLog(4, op.fn, kOverReading, static_cast<int>(count), static_cast<int>(content_length));
      return DL_RET_OK;
    }
    std::string line;
    // With the cut requested, the read is given the number of bytes still due. Otherwise it gets
    // 0, and a last line may carry count past the announced length, which the test at the top of
    // the loop accepts as the end.
    unsigned long limit = cut_at_length && content_length != 0 ? content_length - count : 0;
    long r = dl_read_response_line(&op.ctx, line, limit);
    if (r < 0) {
      WriteLog(1, op.fn, kBodyReadFailed);
      return DL_RET_TEXT_READ_FAIL;
    }
    if (r == 0) {
      // A body shorter than announced is a cut answer, not a whole one.
      if (content_length != 0 && count < content_length) {
        WriteLog(1, op.fn, kBodyClosedEarly, static_cast<int>(count), static_cast<int>(content_length));
        return DL_RET_TEXT_READ_FAIL;
      }
      return DL_RET_OK;
    }
    // The sum is tested before the line is stored, so out does not receive the line that would
    // exceed the cap.
    if (static_cast<unsigned long long>(count) + static_cast<unsigned long long>(r) > cap) {
      WriteLog(1, op.fn, kOverCap, static_cast<unsigned long long>(count) + static_cast<unsigned long long>(r), cap);
      return DL_RET_TEXT_READ_FAIL;
    }
    WriteLog(4, op.fn, line_format, trim(line).c_str());
    // The line is stored as read; trimming is done only for the trace. Lines stored before a later
    // failure stay in out, so callers must go by the return code and not by whether out has
    // content.
    out.push_back(line);
    count += static_cast<unsigned long>(r);
  }
}

// One information request from connect to close. The path is taken by value because the client's
// own parameters are appended to it.
int info_get(const dl_client_settings_t_ &settings, bool ssl, const std::string &host, std::string path,
             std::vector<std::string> &lines) {
  operation_t_ op(ssl ? kFnInfoTls : kFnInfoPlain);
  const std::string port = ssl ? settings.https_port : settings.http_port;
  int rc = frame_open(op, settings, ssl ? 1 : 0, host, port, false, kConnectInfo);
  if (rc != DL_RET_OK) return rc;

  // The local address is taken from the connected socket, so this cannot move above frame_open.
  // The path must already carry a query for these parameters to continue.
  path += kQueryIpAddr + get_local_ip(op.ctx.socket_fd);
  path += kQueryCatVersionSet + dl_current_cat_versionset();
  // Outside texts end up in the request line: a blank or a line break
  // there would change the request or add headers.
  if (!download_url_is_clean(path)) {
    WriteLog(1, op.fn, kUncleanTarget);
    WriteLog(1, op.fn, kSendRequestsFailed);
    return DL_RET_SEND_FAIL;
  }
  if (dl_send_requests(&op.ctx, dl_make_requests(&op.ctx, host, port, path)) != 0) {
    WriteLog(1, op.fn, kSendRequestsFailed);
    return DL_RET_SEND_FAIL;
  }
  unsigned long content_length = 0;
  long n = 0;
  rc = answer_to_body(op, kAnswerHeader, DL_RET_INFO_EXPIRED, content_length, n);
  if (rc != DL_RET_OK) return rc;
  WriteLog(3, op.fn, kStartBody, static_cast<int>(content_length));
  // Counting starts with the result-code line, as the announced length includes it.
  unsigned long count = static_cast<unsigned long>(n);
  // The ssl flag also serves as the cut flag: under TLS each line read is bounded by the bytes
  // still due, while over plain HTTP it is not.
  rc = read_text_body(op, ssl, content_length, count, ssl ? kTextLineTls : kTextLinePlain, lines);
  if (rc != DL_RET_OK) return rc;
  WriteLog(3, op.fn, kEndBody, static_cast<int>(count));
  op.close_traced(3);
  return DL_RET_OK;
}

// Downloads one body into a local file. The file handle is closed on every path after it was
// opened, and the operation object closes the connection.
int file_get(const dl_client_settings_t_ &settings, bool ssl, const std::string &host, const std::string &port,
             const std::string &path, const std::string &file, dl_progress_callback_t callback) {
  operation_t_ op(ssl ? kFnFileTls : kFnFilePlain);
  // An empty port selects the configured one for connecting only.
  const std::string connect_port = !port.empty() ? port : (ssl ? settings.https_port : settings.http_port);
  int rc = frame_open(op, settings, ssl ? 1 : 0, host, connect_port, false, kConnectFile);
  if (rc != DL_RET_OK) return rc;

  // The original port is passed on, possibly empty, so a proxy request names a port only when the
  // caller gave one.
  std::vector<std::string> request = dl_make_requests(&op.ctx, host, port, path);
  WriteLog(3, op.fn, kSendDownload);
  if (dl_send_requests(&op.ctx, request) != 0) {
    WriteLog(1, op.fn, kSendRequestsFailed);
    return DL_RET_SEND_FAIL;
  }
  unsigned long content_length = 0;
  long n = 0;
  rc = answer_to_body(op, ssl ? kAnswerHeaderTlsFile : kAnswerHeader, DL_RET_FILE_EXPIRED, content_length, n);
  if (rc != DL_RET_OK) return rc;

  // Opening with "wb" empties an existing file, so it waits until the server has reported success.
  // An expired or refused download leaves the earlier file as it was.
  FILE *fp = tools_fopen_nofollow(file.c_str(), "wb");
  if (fp == nullptr) {
    int e = errno;
    WriteLog(1, op.fn, kOpenFileFailed, file.c_str(), e, strerror(e));
    return DL_RET_FILE_OPEN_FAIL;
  }
  WriteLog(3, op.fn, kStartFileBody, static_cast<long long>(content_length), file.c_str());
  long r;
  // With a length of 3 and a result-code line of 3 bytes nothing remains. The subtraction below
  // would yield 0, which dl_write_response_body reads as "length unknown", and for a length
  // smaller than n it would wrap to a huge number.
  if (content_length != 0 && content_length <= static_cast<unsigned long>(n)) {
    // The announced length leaves nothing for the file: an empty body.
    WriteLog(1, op.fn, kEmptyBodyByLength, static_cast<long long>(content_length), n);
    r = kBodyReadFail;
  } else {
    // For example, an announced 1003 bytes less a 3-byte result-code line leave 1000 for the file.
    unsigned long expected = content_length != 0 ? content_length - static_cast<unsigned long>(n) : 0;
    r = dl_write_response_body(&op.ctx, expected, fp, callback);
  }
  WriteLog(3, op.fn, kEndFileBody, static_cast<long long>(r));
  // Buffered data may reach the disk only at fclose, so a full disk can first show up here. The
  // test on r keeps an earlier read failure, write failure or cancellation from being overwritten
  // by this one.
  if (fclose(fp) != 0 && r > 0) {
    int e = errno;
    WriteLog(1, op.fn, kWriteFileFailed, e, strerror(e));
    r = kBodyWriteFail;
  }
  if (r > 0) {
    op.close_traced(3);
    return DL_RET_OK;
  }
  // On cancellation or failure the partly written file stays in place; the caller must not use it
  // and has to dispose of it.
  if (r == kBodyCancelled) return DL_RET_CANCELLED;
  return r == kBodyReadFail ? DL_RET_BODY_READ_FAIL : DL_RET_FILE_WRITE_FAIL;
}

// Sends the file in blocks after the body lines; 0 or DL_RET_SEND_FAIL.
int send_requests_from_file(operation_t_ &op, const std::string &file) {
  const char *fn = kFnSendFile;
  FILE *fp = fopen(file.c_str(), "rb");
  if (fp == nullptr) {
    int e = errno;
    WriteLog(1, fn, kSendFileOpenFailed, e, strerror(e), file.c_str());
    WriteLog(1, op.fn, kSendFileFailed);
    return DL_RET_SEND_FAIL;
  }
  unsigned char buf[DL_CHUNK_SIZE];
  unsigned long total = 0;
  for (;;) {
    // A short count means end of file or a read error, and ferror tells them apart below. If the
    // size is an exact multiple of the block, one more pass reads 0 bytes and ends the loop.
    size_t got = fread(buf, 1, sizeof(buf), fp);
    if (got > 0) {
      total += got;
      size_t done = 0;
      // A write may take only part of the block, so the rest is offered again from the first
      // unsent byte. A result of 0 or less ends the operation, as otherwise the loop could not
      // advance.
      while (done < got) {
        int w = dl_write_ctx(&op.ctx, buf + done, got - done);
        if (w <= 0) {
          fclose(fp);
          WriteLog(1, op.fn, kSendFileFailed);
          return DL_RET_SEND_FAIL;
        }
        done += static_cast<size_t>(w);
      }
    }
    if (got < sizeof(buf)) {
      if (ferror(fp)) {
        // The error number is saved before fclose, which may change it.
        int e = errno;
        fclose(fp);
        WriteLog(1, fn, kSendFileReadFailed, e, strerror(e), file.c_str());
        WriteLog(1, op.fn, kSendFileFailed);
        return DL_RET_SEND_FAIL;
      }
      break;
    }
  }
  fclose(fp);
  WriteLog(3, fn, kSendFileDone, static_cast<int>(total));
  return DL_RET_OK;
}

// Sends header lines, body lines and optionally a file, then collects the whole answer as text.
// The lines go out as given: no header is derived from the body or the file, so the caller must
// supply the length, the blank line and the line ends. Unlike a GET, the answer has no result-code
// line to interpret.
int post(const dl_client_settings_t_ &settings, bool ssl, const std::string &host, const std::string &port,
         const std::vector<std::string> &header_lines, const std::vector<std::string> &body_lines,
         const std::string *file, std::vector<std::string> &answer, bool quiet, const char *name) {
  operation_t_ op(name);
  const int level = quiet ? 4 : 3;
  int rc = frame_open(op, settings, ssl ? 1 : 0, host, port, quiet, kConnectInfo);
  if (rc != DL_RET_OK) return rc;
  if (dl_send_requests(&op.ctx, header_lines) != 0) {
    WriteLog(1, op.fn, kSendHeaderFailed);
    return DL_RET_SEND_FAIL;
  }
  if (dl_send_requests(&op.ctx, body_lines) != 0) {
    WriteLog(1, op.fn, kSendBodyFailed);
    return DL_RET_SEND_FAIL;
  }
  // The file follows the last body line directly on the same connection, so the body lines must
  // hold everything that belongs before its contents.
  if (file != nullptr) {
    rc = send_requests_from_file(op, *file);
    if (rc != DL_RET_OK) return rc;
  }
  unsigned long content_length = 0;
  rc = frame_answer(op, quiet, kAnswerHeader, content_length);
  if (rc != DL_RET_OK) return rc;
  WriteLog(level, op.fn, kStartBody, static_cast<int>(content_length));
  // No part of the body has been consumed at this point, hence the count of 0.
  unsigned long count = 0;
  // Lines are not cut at the announced length here, on either transport.
  rc = read_text_body(op, false, content_length, count, kTextLineTls, answer);
  if (rc != DL_RET_OK) return rc;
  WriteLog(level, op.fn, kEndBody, static_cast<int>(count));
  op.close_traced(level);
  return DL_RET_OK;
}

// A URL handed over by a server: clean, with a host.
bool usable_url(const std::string &url, const char *fn) {
  // The clean test runs first, so the URL helper is asked only about non-empty printable text. The
  // refused URL is masked before it is traced.
  if (!download_url_is_clean(url) || get_host_from_url(url).empty()) {
    WriteLog(1, fn, kInvalidUrl, download_mask_for_trace(url).c_str());
    return false;
  }
  return true;
}

}  // namespace

const char *dl_result_code_string(int code) {
  struct row_t_ {
    int code;
    const char *word;
  };
  static const row_t_ errors[] = {
      {DL_SERVER_SUCCESS, kWordSuccess},
      {DL_SERVER_DELTA_EXPIRED, kWordDeltaExpired},
      {DL_SERVER_INVALID_PARAMETER, kWordInvalidParameter},
      {DL_SERVER_DB_ERROR, kWordDbError},
      {DL_SERVER_WEB_ERROR, kWordWebError},
  };
  // A code that is not in the table yields a fixed word, so the result is never null and can go
  // straight into a format string.
  for (const row_t_ &row : errors) {
    if (row.code == code) return row.word;
  }
  return kWordUnknown;
}

bool download_url_is_clean(const std::string &url) {
  if (url.empty()) return false;
  // Bytes from 0x80 up also fall outside the range, so text that is not ASCII has to be
  // percent-encoded beforehand. This one test guards request targets as well as URLs from answers.
  for (unsigned char c : url) {
    if (c <= kBlank || c >= kDelete) return false;
  }
  return true;
}

std::vector<std::string> dl_make_requests(const dl_context_t_ *ctx, const std::string &host, const std::string &port,
                                          const std::string &path) {
  std::vector<std::string> lines;
  // Under TLS, or without a proxy, the target is just the path, and proxy headers are left out
  // even if a proxy is configured. Over plain HTTP through a proxy the target must be an absolute
  // URL, because the proxy learns the destination from it.
  if (ctx->ssl_enabled || !ctx->proxy_enabled) {
    lines.push_back(kGet + path + kHttp10End);
    lines.push_back(kHostHeader + host + kCrLf);
    // An empty line ends the header block; without it the server would go on waiting for headers.
    lines.push_back(kCrLf);
    return lines;
  }
  if (!port.empty()) {
    lines.push_back(kGetAbsolute + host + ":" + get_port_number(port) + path + kHttp10End);
  } else {
    lines.push_back(kGetAbsolute + host + path + kHttp10End);
  }
  lines.push_back(kHostHeader + host + kCrLf);
  if (ctx->proxy_auth_enabled) {
    WriteLog(4, kFnMakeRequests, kProxyAuthorized);
    // A user name or password that is not set is encoded as an empty text.
    lines.push_back(kProxyAuthBasic + get_basic_auth(ctx->proxy_user.value_or(""), ctx->proxy_password.value_or("")) +
                    kCrLf);
  }
  lines.push_back(kProxyConnectionClose);
  lines.push_back(kCrLf);
  return lines;
}

// Copies the rest of the body into the file, which the caller opens and closes. A size of 0 means
// that the length is unknown. The result is a positive count on success, or one of the values for
// cancelled, failed read and failed write.
long dl_write_response_body(dl_context_t_ *ctx, unsigned long size, FILE *file, dl_progress_callback_t callback) {
  const char *fn = kFnWriteBody;
  WriteLog(4, fn, kBinaryData, static_cast<long long>(size));
  const unsigned long long cap = ctx->settings.body_cap_bytes;
  unsigned long total = 0;
  unsigned char buf[DL_CHUNK_SIZE];
  for (;;) {
    int r = dl_read_ctx(ctx, buf, sizeof(buf));
    if (r < 0) return kBodyReadFail;
    if (r == 0) {
      // The peer closed. Nothing at all, or less than announced, is a
      // failed transfer, never a finished one.
      if (total == 0) {
        WriteLog(1, fn, kEmptyBody, static_cast<long long>(size));
        return kBodyReadFail;
      }
      if (size != 0 && total < size) {
        WriteLog(1, fn, kClosedBeforeWhole, static_cast<long long>(total), static_cast<long long>(size));
        return kBodyReadFail;
      }
      return static_cast<long>(total);
    }
    unsigned long new_total = total + static_cast<unsigned long>(r);
    // The peer sent more than announced. With size 1000, 900 bytes already written and a block of
    // 200, only 100 are stored, yet 1100 is returned. The result can thus exceed the file's
    // length, and the callback is not called for this last block.
    if (size != 0 && new_total > size) {
      WriteLog(4, fn, kOverSize, static_cast<long long>(new_total), static_cast<long long>(size));
      unsigned long fit = total < size ? size - total : 0;
      if (fit > 0 && fwrite(buf, 1, fit, file) != fit) {
        int e = errno;
        WriteLog(1, fn, kWriteFileFailed, e, strerror(e));
        return kBodyWriteFail;
      }
      return static_cast<long>(new_total);
    }
    // Without a length the body ends with the close, but never beyond the cap.
    if (static_cast<unsigned long long>(new_total) > cap) {
      WriteLog(1, fn, kOverCap, static_cast<unsigned long long>(new_total), cap);
      return kBodyReadFail;
    }
    // A short write counts as a failure even if some bytes were stored, since the file would have
    // a gap before the next block.
    if (fwrite(buf, 1, static_cast<size_t>(r), file) != static_cast<size_t>(r)) {
      int e = errno;
      WriteLog(1, fn, kWriteFileFailed, e, strerror(e));
      return kBodyWriteFail;
    }
    total = new_total;
    // The block is written before progress is reported, so total matches what was handed to the
    // file. The callback sees a size of 0 when the length is unknown and must not divide by it. A
    // non-zero return cancels even if this was the last block.
    if (callback != nullptr && callback(total, size) != 0) {
      WriteLog(2, fn, kCancel, static_cast<long long>(total), static_cast<long long>(size));
      return kBodyCancelled;
    }
    // Everything announced is here: no need to wait for the peer's close.
    if (size != 0 && total == size) return static_cast<long>(total);
  }
}

// ---- the client -----------------------------------------------------------

dl_client::dl_client() : settings_(download_get_client_settings()) {}

// The client holds its own copy of the settings, so later changes to the caller's object do not
// affect it.
dl_client::dl_client(dl_client_settings_t_ settings) : settings_(std::move(settings)) {}

// Answer lines are appended; a caller that reuses a vector has to clear it first.
int dl_client::get_info_by_plain(const std::string &host, const std::string &path,
                                 std::vector<std::string> &lines) const {
  return info_get(settings_, false, host, path, lines);
}

int dl_client::get_info_by_ssl(const std::string &host, const std::string &path,
                               std::vector<std::string> &lines) const {
  return info_get(settings_, true, host, path, lines);
}

int dl_client::get_file_by_plain(const std::string &host, const std::string &port, const std::string &path,
                                 const std::string &file, dl_progress_callback_t callback) const {
  return file_get(settings_, false, host, port, path, file, callback);
}

// With an empty port the configured HTTPS port is used.
int dl_client::get_file_by_ssl(const std::string &host, const std::string &port, const std::string &path,
                               const std::string &file, dl_progress_callback_t callback) const {
  return file_get(settings_, true, host, port, path, file, callback);
}

// The scheme alone decides between TLS and plain HTTP, and any other scheme is refused before a
// connection is made.
int dl_client::get_file(const std::string &url, const std::string &file, dl_progress_callback_t callback) const {
  std::string scheme = get_scheme_from_url(url);
  if (scheme != "https" && scheme != "http") return DL_RET_URL_REFUSED;
  if (!usable_url(url, kFnGetFile)) return DL_RET_URL_REFUSED;
  return file_get(settings_, scheme == "https", get_host_from_url(url), get_port_from_url(url), get_path_from_url(url),
                  file, callback);
}

int dl_client::get_file_force_http(const std::string &url, const std::string &file,
                                   dl_progress_callback_t callback) const {
  // The scheme is not tested here, so an "https" URL is fetched without TLS as well. Host, port
  // and path are still taken from the URL.
  if (!usable_url(url, kFnGetFileForceHttp)) return DL_RET_URL_REFUSED;
  return file_get(settings_, false, get_host_from_url(url), get_port_from_url(url), get_path_from_url(url), file,
                  callback);
}

int dl_client::post_text_by_ssl(const std::string &host, const std::vector<std::string> &header_lines,
                                const std::vector<std::string> &body_lines, std::vector<std::string> &answer) const {
  // The null pointer tells post that no file follows the body lines.
  return post(settings_, true, host, settings_.https_port, header_lines, body_lines, nullptr, answer, false,
              kFnPostTextTls);
}

int dl_client::post_text_by_plain(const std::string &host, const std::string &port,
                                  const std::vector<std::string> &header_lines,
                                  const std::vector<std::string> &body_lines, std::vector<std::string> &answer,
                                  bool quiet) const {
  // The given port is used as it is: post has no fallback to a configured port as file_get has.
  // The quiet flag moves routine trace lines to level 4, while errors stay at level 1.
  return post(settings_, false, host, port, header_lines, body_lines, nullptr, answer, quiet, kFnPostTextPlain);
}

int dl_client::post_file_by_ssl(const std::string &host, const std::vector<std::string> &header_lines,
                                const std::vector<std::string> &body_lines, const std::string &file,
                                std::vector<std::string> &answer) const {
  // Passing the address of file is enough, as post finishes with it before returning.
  return post(settings_, true, host, settings_.https_port, header_lines, body_lines, &file, answer, false,
              kFnPostFileTls);
}

// ---- with the process-default settings ----------------------------------------

int download_get_info_by_plain(std::string host, std::string path, std::vector<std::string> &lines) {
  // Each of these functions builds a temporary client, so the process-default settings are fetched
  // anew for every call.
  return dl_client().get_info_by_plain(host, path, lines);
}

int download_get_info_by_ssl(std::string host, std::string path, std::vector<std::string> &lines) {
  return dl_client().get_info_by_ssl(host, path, lines);
}

int download_get_file_by_plain(std::string host, std::string port, std::string path, std::string file,
                               dl_progress_callback_t callback) {
  return dl_client().get_file_by_plain(host, port, path, file, callback);
}

// The strings are passed by value, so the call works on its own copies.
int download_get_file_by_ssl(std::string host, std::string port, std::string path, std::string file,
                             dl_progress_callback_t callback) {
  return dl_client().get_file_by_ssl(host, port, path, file, callback);
}

// A refused URL returns DL_RET_URL_REFUSED before the local file is opened, so an existing file is
// not emptied.
int download_get_file(std::string url, std::string file, dl_progress_callback_t callback) {
  return dl_client().get_file(url, file, callback);
}

int download_get_file_force_http(std::string url, std::string file, dl_progress_callback_t callback) {
  return dl_client().get_file_force_http(url, file, callback);
}

int download_post_text_by_ssl(std::string host, std::string port, std::vector<std::string> &header_lines,
                              std::vector<std::string> &body_lines, std::vector<std::string> &answer) {
  (void)port;  // always the "https" service
  return dl_client().post_text_by_ssl(host, header_lines, body_lines, answer);
}

int download_post_text_by_plain(std::string host, std::string port, std::string text,
                                std::vector<std::string> &header_lines, std::vector<std::string> &body_lines,
                                std::vector<std::string> &answer, bool quiet) {
  (void)text;
  // The request body is made up of body_lines alone.
  return dl_client().post_text_by_plain(host, port, header_lines, body_lines, answer, quiet);
}

int download_post_file_by_ssl(std::string host, std::string port, std::vector<std::string> &header_lines,
                              std::vector<std::string> &body_lines, std::string file,
                              std::vector<std::string> &answer) {
  (void)port;
  // The connection goes to the HTTPS port of the default settings.
  return dl_client().post_file_by_ssl(host, header_lines, body_lines, file, answer);
}
