// Request layer of the download client: composing GETs, reading answers
// (status, headers, content length, the download server's result-code
// line, text lines or a file body), and the operations that the engines
// and the telemetry upload call. Each operation opens and closes its own
// connection.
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
#include "common/url_helpers.h"
#include "engines/download_client.h"

// The engine's current category version set. Weak so that the download
// client links on its own (tests, tools); where the URL engine is linked,
// its definition is used.
std::string fc_engine_cat_versionset() __attribute__((weak));

namespace {

std::string current_cat_versionset() {
  if (&fc_engine_cat_versionset == nullptr) return std::string();
  return fc_engine_cat_versionset();
}

// One operation's connection; whatever path leaves the operation closes
// TLS and the socket.
struct operation_t_ {
  explicit operation_t_(const char *name) : fn(name) {}
  ~operation_t_() { close_all(); }
  void close_all() {
    if (ctx.ssl_handle != nullptr || ctx.ssl_context != nullptr) close_ssl_connection(&ctx);
    if (ctx.socket_fd >= 0) {
      close(ctx.socket_fd);
      ctx.socket_fd = -1;
    }
  }
  // The traced close of a successful operation.
  void close_traced(int level) {
    if (ctx.ssl_handle != nullptr) {
      WriteLog(level, fn, "Close SSL connection.");
      close_ssl_connection(&ctx);
    }
    WriteLog(level, fn, "Close download server.");
    close_all();
  }
  const char *fn;
  dl_context_t_ ctx;
};

// Content-Length is a plain decimal count; anything else (signs, hex or
// octal prefixes, trailing text, overflow) is refused.
bool parse_content_length(const std::string &text, unsigned long &out) {
  if (text.empty() || text.size() > 19) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  out = v;
  return true;
}

// The result-code line holds a decimal number and nothing else; text that
// is no number must not read as 0, "Success".
bool parse_result_code(const std::string &text, int &out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || text.size() - i > 9) return false;
  int v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  out = negative ? -v : v;
  return true;
}

// Common frame steps 1 to 4: context, connect, TLS.
int frame_open(operation_t_ &op, int ssl, const std::string &host, const std::string &port, bool quiet,
               const char *connect_format) {
  init_ctx(&op.ctx, ssl);
  WriteLog(quiet ? 4 : 3, op.fn, connect_format, host.c_str(), port.c_str());
  if (connect_server(&op.ctx, host, port, quiet) != 0) {
    WriteLog(1, op.fn, "Failed conncet socket.");
    return DL_RET_CONNECT_FAIL;
  }
  if (ssl) {
    WriteLog(3, op.fn, "Start SSL connection.");
    if (start_ssl_connection(&op.ctx, host.c_str()) != 0) {
      WriteLog(1, op.fn, "Failed start SSL connection.");
      op.close_all();
      return DL_RET_TLS_FAIL;
    }
  }
  return DL_RET_OK;
}

// Common frame steps 6 to 10: header block, status, content length.
int frame_answer(operation_t_ &op, bool quiet, const char *header_format, unsigned long &content_length) {
  std::vector<std::string> headers;
  if (read_response_headers(&op.ctx, headers) != 0) {
    WriteLog(1, op.fn, "Failed read HTTP headers.");
    return DL_RET_HEADER_READ_FAIL;
  }
  for (size_t i = 0; i < headers.size(); ++i) {
    WriteLog(quiet ? 4 : 3, op.fn, header_format, static_cast<int>(i),
             download_mask_for_trace(trim(headers[i])).c_str());
  }
  if (headers.empty()) {
    WriteLog(1, op.fn, "Failed No HTTP headers.");
    return DL_RET_NO_HEADER;
  }
  int status = get_http_status(headers[0]);
  if (status < 200 || status > 299) {
    WriteLog(1, op.fn, "Invalid HTTP Status. value = %d", status);
    return DL_RET_BAD_STATUS;
  }
  std::string value = get_http_header_value(headers, "Content-Length", "0");
  if (!parse_content_length(value, content_length)) {
    WriteLog(1, op.fn, "Invalid Content-Length. value = [%s]", value.c_str());
    return DL_RET_HEADER_READ_FAIL;
  }
  return DL_RET_OK;
}

// Reads and names the result-code line; n receives its byte count.
int read_result_code(operation_t_ &op, long &n, int &code) {
  std::string line;
  n = read_response_line(&op.ctx, line);
  if (n < 1) {
    WriteLog(1, op.fn, "Failed read result code.");
    return DL_RET_RESULT_LINE_FAIL;
  }
  std::string text = trim(line);
  if (!parse_result_code(text, code)) {
    WriteLog(1, op.fn, "Failed read result code. Not a number. line = [%s]", text.c_str());
    return DL_RET_RESULT_LINE_FAIL;
  }
  WriteLog(3, op.fn, "Download server result code = [%d:%s]", code, get_result_code_string(code));
  return DL_RET_OK;
}

// One line, ended also when limit bytes (limit > 0) have been read.
long read_line_limited(dl_context_t_ *ctx, std::string &line, unsigned long limit) {
  if (limit == 0) return read_response_line(ctx, line);
  line.clear();
  long count = 0;
  while (static_cast<unsigned long>(count) < limit) {
    unsigned char c;
    int r = read_ctx(ctx, &c, 1);
    if (r < 0) return r;
    if (r == 0) return count;
    ++count;
    if (c != '\0') line += static_cast<char>(c);
    if (c == '\n') break;
    if (count >= DL_MAX_LINE_LENGTH) return -1;
  }
  return count;
}

// Reads text lines into out until the peer closes or content_length bytes
// (counted from count) have been read. 0, or DL_RET_TEXT_READ_FAIL.
int read_text_body(operation_t_ &op, bool cut_at_length, unsigned long content_length, unsigned long &count,
                   const char *line_format, std::vector<std::string> &out) {
  for (;;) {
    if (content_length != 0 && count >= content_length) {
      WriteLog(4, op.fn, "Over reading size. readed_size=%d , content_length=%d", static_cast<int>(count),
               static_cast<int>(content_length));
      return DL_RET_OK;
    }
    std::string line;
    unsigned long limit = cut_at_length && content_length != 0 ? content_length - count : 0;
    long r = read_line_limited(&op.ctx, line, limit);
    if (r < 0) {
      WriteLog(1, op.fn, "Failed read HTTP body");
      return DL_RET_TEXT_READ_FAIL;
    }
    if (r == 0) {
      // A body shorter than announced is a cut answer, not a whole one.
      if (content_length != 0 && count < content_length) {
        WriteLog(1, op.fn, "Failed read HTTP body. The connection closed early. readed_size=%d , content_length=%d",
                 static_cast<int>(count), static_cast<int>(content_length));
        return DL_RET_TEXT_READ_FAIL;
      }
      return DL_RET_OK;
    }
    WriteLog(4, op.fn, line_format, trim(line).c_str());
    out.push_back(line);
    count += static_cast<unsigned long>(r);
  }
}

dl_client_settings_t_ settings_now() { return download_get_client_settings(); }

int info_get(bool ssl, const std::string &host, std::string path, std::vector<std::string> &lines) {
  operation_t_ op(ssl ? "download_get_info_by_ssl" : "download_get_info_by_plain");
  const dl_client_settings_t_ settings = settings_now();
  const std::string port = ssl ? settings.https_port : settings.http_port;
  int rc = frame_open(op, ssl ? 1 : 0, host, port, false, "Connect download server . host=%s , port = %s");
  if (rc != 0) return rc;

  path += "&ipaddr=" + get_local_ip(op.ctx.socket_fd);
  path += "&category_versionset=" + current_cat_versionset();
  if (send_requests(&op.ctx, make_requests(&op.ctx, host, port, path)) != 0) {
    WriteLog(1, op.fn, "Failed send HTTP requests.");
    return DL_RET_SEND_FAIL;
  }
  unsigned long content_length = 0;
  rc = frame_answer(op, false, "Read HTTP response headers[%d] = [%s]", content_length);
  if (rc != 0) return rc;

  long n = 0;
  int code = 0;
  rc = read_result_code(op, n, code);
  if (rc != 0) return rc;
  if (code == 0) {
    WriteLog(3, op.fn, "Start reading response body. size = %d", static_cast<int>(content_length));
    unsigned long count = static_cast<unsigned long>(n);
    rc = read_text_body(op, ssl, content_length, count,
                        ssl ? "Read text body . line = [%s]" : "Read text body. line = [%s]", lines);
    if (rc != 0) return rc;
    WriteLog(3, op.fn, "End reading response body. size = %d", static_cast<int>(count));
    op.close_traced(3);
    return DL_RET_OK;
  }
  if (code == 3) {
    WriteLog(2, op.fn, "Warning result code. value = [%d:%s]", code, get_result_code_string(code));
    return DL_RET_INFO_EXPIRED;
  }
  WriteLog(1, op.fn, "Invalid result code. value = [%d:%s]", code, get_result_code_string(code));
  return DL_RET_SERVER_ERROR;
}

int file_get(bool ssl, const std::string &host, const std::string &port, const std::string &path,
             const std::string &file, dl_progress_callback_t callback) {
  operation_t_ op(ssl ? "download_get_file_by_ssl" : "download_get_file_by_plain");
  const dl_client_settings_t_ settings = settings_now();
  const std::string connect_port = !port.empty() ? port : (ssl ? settings.https_port : settings.http_port);
  int rc = frame_open(op, ssl ? 1 : 0, host, connect_port, false, "Connect download server. host=%s , port = %s");
  if (rc != 0) return rc;

  std::vector<std::string> request = make_requests(&op.ctx, host, port, path);
  WriteLog(3, op.fn, "Send download requests to server.");
  if (send_requests(&op.ctx, request) != 0) {
    WriteLog(1, op.fn, "Failed send HTTP requests.");
    return DL_RET_SEND_FAIL;
  }
  unsigned long content_length = 0;
  rc = frame_answer(op, false, ssl ? "Read HTTP response headers[%i] = [%s]" : "Read HTTP response headers[%d] = [%s]",
                    content_length);
  if (rc != 0) return rc;

  long n = 0;
  int code = 0;
  rc = read_result_code(op, n, code);
  if (rc != 0) return rc;
  if (code == 3) {
    WriteLog(2, op.fn, "Warning result code. value = [%d:%s]", code, get_result_code_string(code));
    return DL_RET_FILE_EXPIRED;
  }
  if (code != 0) {
    WriteLog(1, op.fn, "Invalid result code. value = [%d:%s]", code, get_result_code_string(code));
    return DL_RET_SERVER_ERROR;
  }

  FILE *fp = fopen(file.c_str(), "wb");
  if (fp == nullptr) {
    int e = errno;
    WriteLog(1, op.fn, "Failed open file. path = %s , errno = %d ,strerror = %s", file.c_str(), e, strerror(e));
    return DL_RET_FILE_OPEN_FAIL;
  }
  WriteLog(3, op.fn, "Start reading response body. size = %lld , file = [%s]",
           static_cast<long long>(content_length), file.c_str());
  long r;
  if (content_length != 0 && content_length <= static_cast<unsigned long>(n)) {
    // The announced length leaves nothing for the file: an empty body.
    WriteLog(1, op.fn, "Empty response body. content_length = %lld , result line = %ld",
             static_cast<long long>(content_length), n);
    r = -1;
  } else {
    unsigned long expected = content_length != 0 ? content_length - static_cast<unsigned long>(n) : 0;
    r = write_response_body(&op.ctx, expected, fp, callback);
  }
  WriteLog(3, op.fn, "End reading response body. size = %lld", static_cast<long long>(r));
  if (fclose(fp) != 0 && r > 0) {
    int e = errno;
    WriteLog(1, op.fn, "Failed write file. errno = %d ,strerror = %s", e, strerror(e));
    r = -2;
  }
  if (r > 0) {
    op.close_traced(3);
    return DL_RET_OK;
  }
  if (r == 0) return DL_RET_CANCELLED;
  return r == -1 ? DL_RET_BODY_READ_FAIL : DL_RET_FILE_WRITE_FAIL;
}

// Sends the file in blocks after the body lines; 0 or DL_RET_SEND_FAIL.
int send_requests_from_file(operation_t_ &op, const std::string &file) {
  const char *fn = "send_requests_from_file";
  FILE *fp = fopen(file.c_str(), "rb");
  if (fp == nullptr) {
    int e = errno;
    WriteLog(1, fn, "Failed to open file. errno=%d , strerror=%s , file=%s", e, strerror(e), file.c_str());
    WriteLog(1, op.fn, "Failed send HTTP request body from file.");
    return DL_RET_SEND_FAIL;
  }
  unsigned char buf[4096];
  unsigned long total = 0;
  for (;;) {
    size_t got = fread(buf, 1, sizeof(buf), fp);
    if (got > 0) {
      total += got;
      size_t done = 0;
      while (done < got) {
        int w = write_ctx(&op.ctx, buf + done, got - done);
        if (w <= 0) {
          fclose(fp);
          WriteLog(1, op.fn, "Failed send HTTP request body from file.");
          return DL_RET_SEND_FAIL;
        }
        done += static_cast<size_t>(w);
      }
    }
    if (got < sizeof(buf)) {
      if (ferror(fp)) {
        int e = errno;
        fclose(fp);
        WriteLog(1, fn, "Failed to read file. errno=%d , strerror=%s , file=%s", e, strerror(e), file.c_str());
        WriteLog(1, op.fn, "Failed send HTTP request body from file.");
        return DL_RET_SEND_FAIL;
      }
      break;
    }
  }
  fclose(fp);
  WriteLog(3, fn, "Succeeded to send file. readed_size=%d", static_cast<int>(total));
  return DL_RET_OK;
}

int post(bool ssl, const std::string &host, const std::string &port, std::vector<std::string> &header_lines,
         std::vector<std::string> &body_lines, const std::string *file, std::vector<std::string> &answer, bool quiet,
         const char *name) {
  operation_t_ op(name);
  const int level = quiet ? 4 : 3;
  int rc = frame_open(op, ssl ? 1 : 0, host, port, quiet, "Connect download server . host=%s , port = %s");
  if (rc != 0) return rc;
  if (send_requests(&op.ctx, header_lines) != 0) {
    WriteLog(1, op.fn, "Failed send HTTP request header.");
    return DL_RET_SEND_FAIL;
  }
  if (send_requests(&op.ctx, body_lines) != 0) {
    WriteLog(1, op.fn, "Failed send HTTP request body.");
    return DL_RET_SEND_FAIL;
  }
  if (file != nullptr) {
    rc = send_requests_from_file(op, *file);
    if (rc != 0) return rc;
  }
  unsigned long content_length = 0;
  rc = frame_answer(op, quiet, "Read HTTP response headers[%d] = [%s]", content_length);
  if (rc != 0) return rc;
  WriteLog(level, op.fn, "Start reading response body. size = %d", static_cast<int>(content_length));
  unsigned long count = 0;
  rc = read_text_body(op, false, content_length, count, "Read text body . line = [%s]", answer);
  if (rc != 0) return rc;
  WriteLog(level, op.fn, "End reading response body. size = %d", static_cast<int>(count));
  op.close_traced(level);
  return DL_RET_OK;
}

// A URL handed over by a server: clean, with a host.
bool usable_url(const std::string &url, const char *fn) {
  if (!download_url_is_clean(url) || get_host_from_url(url).empty()) {
    WriteLog(1, fn, "Invalid URL. url = [%s]", download_mask_for_trace(url).c_str());
    return false;
  }
  return true;
}

}  // namespace

const char *get_result_code_string(int code) {
  struct row_t_ {
    int code;
    const char *word;
  };
  static const row_t_ errors[] = {
      {0, "Success"},
      {3, "Delta update files are expired."},
      {100, "Invalid parameter."},
      {101, "Internal database server error."},
      {102, "Internal web server error."},
  };
  for (const row_t_ &row : errors) {
    if (row.code == code) return row.word;
  }
  return "Unknown Error";
}

bool download_url_is_clean(const std::string &url) {
  if (url.empty()) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

std::vector<std::string> make_requests(dl_context_t_ *ctx, std::string host, std::string port, std::string path) {
  std::vector<std::string> lines;
  if (ctx->ssl_enabled || !ctx->proxy_enabled) {
    lines.push_back("GET " + path + " HTTP/1.0\r\n");
    lines.push_back("Host: " + host + "\r\n");
    lines.push_back("\r\n");
    return lines;
  }
  if (!port.empty()) {
    lines.push_back("GET http://" + host + ":" + get_port_number(port) + path + " HTTP/1.0\r\n");
  } else {
    lines.push_back("GET http://" + host + path + " HTTP/1.0\r\n");
  }
  lines.push_back("Host: " + host + "\r\n");
  if (ctx->proxy_auth_enabled) {
    WriteLog(4, "make_requests", "Using proxy authorized.");
    lines.push_back("Proxy-Authorization: Basic " +
                    get_basic_auth(ctx->proxy_user.value_or(""), ctx->proxy_password.value_or("")) + "\r\n");
  }
  lines.push_back("Proxy-Connection: Close\r\n");
  lines.push_back("\r\n");
  return lines;
}

long write_response_body(dl_context_t_ *ctx, unsigned long size, FILE *file, dl_progress_callback_t callback) {
  const char *fn = "write_response_body";
  WriteLog(4, fn, "Download binary data. size = %lld", static_cast<long long>(size));
  unsigned long total = 0;
  unsigned char buf[4096];
  for (;;) {
    int r = read_ctx(ctx, buf, sizeof(buf));
    if (r < 0) return -1;
    if (r == 0) {
      // The peer closed. Nothing at all, or less than announced, is a
      // failed transfer, never a finished one.
      if (total == 0) {
        WriteLog(1, fn, "Empty response body. size = %lld", static_cast<long long>(size));
        return -1;
      }
      if (size != 0 && total < size) {
        WriteLog(1, fn, "The connection closed before the whole body. readed_size = %lld , size = %lld",
                 static_cast<long long>(total), static_cast<long long>(size));
        return -1;
      }
      return static_cast<long>(total);
    }
    unsigned long new_total = total + static_cast<unsigned long>(r);
    if (size != 0 && new_total > size) {
      WriteLog(4, fn, "Over size . readed_size = %lld , size = %lld", static_cast<long long>(new_total),
               static_cast<long long>(size));
      unsigned long fit = total < size ? size - total : 0;
      if (fit > 0 && fwrite(buf, 1, fit, file) != fit) {
        int e = errno;
        WriteLog(1, fn, "Failed write file. errno = %d ,strerror = %s", e, strerror(e));
        return -2;
      }
      return static_cast<long>(new_total);
    }
    if (fwrite(buf, 1, static_cast<size_t>(r), file) != static_cast<size_t>(r)) {
      int e = errno;
      WriteLog(1, fn, "Failed write file. errno = %d ,strerror = %s", e, strerror(e));
      return -2;
    }
    total = new_total;
    if (callback != nullptr && callback(total, size) != 0) {
      WriteLog(2, fn, "Cancel download file. readed_size = %lld , size = %lld", static_cast<long long>(total),
               static_cast<long long>(size));
      return 0;
    }
    // Everything announced is here: no need to wait for the peer's close.
    if (size != 0 && total == size) return static_cast<long>(total);
  }
}

int download_get_info_by_plain(std::string host, std::string path, std::vector<std::string> &lines) {
  return info_get(false, host, path, lines);
}

int download_get_info_by_ssl(std::string host, std::string path, std::vector<std::string> &lines) {
  return info_get(true, host, path, lines);
}

int download_get_file_by_plain(std::string host, std::string port, std::string path, std::string file,
                               dl_progress_callback_t callback) {
  return file_get(false, host, port, path, file, callback);
}

int download_get_file_by_ssl(std::string host, std::string port, std::string path, std::string file,
                             dl_progress_callback_t callback) {
  return file_get(true, host, port, path, file, callback);
}

int download_get_file(std::string url, std::string file, dl_progress_callback_t callback) {
  std::string scheme = get_scheme_from_url(url);
  if (scheme != "https" && scheme != "http") return -1;
  if (!usable_url(url, "download_get_file")) return -1;
  if (scheme == "https") {
    return download_get_file_by_ssl(get_host_from_url(url), get_port_from_url(url), get_path_from_url(url), file,
                                    callback);
  }
  return download_get_file_by_plain(get_host_from_url(url), get_port_from_url(url), get_path_from_url(url), file,
                                    callback);
}

int download_get_file_force_http(std::string url, std::string file, dl_progress_callback_t callback) {
  if (!usable_url(url, "download_get_file_force_http")) return -1;
  return download_get_file_by_plain(get_host_from_url(url), get_port_from_url(url), get_path_from_url(url), file,
                                    callback);
}

int download_post_text_by_ssl(std::string host, std::string port, std::vector<std::string> &header_lines,
                              std::vector<std::string> &body_lines, std::vector<std::string> &answer) {
  (void)port;  // always the "https" service
  return post(true, host, settings_now().https_port, header_lines, body_lines, nullptr, answer, false,
              "download_post_text_by_ssl");
}

int download_post_text_by_plain(std::string host, std::string port, std::string text,
                                std::vector<std::string> &header_lines, std::vector<std::string> &body_lines,
                                std::vector<std::string> &answer, bool quiet) {
  (void)text;
  return post(false, host, port, header_lines, body_lines, nullptr, answer, quiet, "download_post_text_by_plain");
}

int download_post_file_by_ssl(std::string host, std::string port, std::vector<std::string> &header_lines,
                              std::vector<std::string> &body_lines, std::string file,
                              std::vector<std::string> &answer) {
  (void)port;
  return post(true, host, settings_now().https_port, header_lines, body_lines, &file, answer, false,
              "download_post_file_by_ssl");
}
