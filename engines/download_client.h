/* The download client: a small blocking HTTP/1.0 client with optional TLS,
 * direct or through an HTTP proxy (absolute-form GET for plain requests,
 * a CONNECT tunnel for TLS), used by the database downloads and the
 * telemetry upload. Every operation runs on the calling thread and opens
 * and closes its own connection. */
#ifndef KVT1_DOWNLOAD_CLIENT_H
#define KVT1_DOWNLOAD_CLIENT_H

#include <openssl/ssl.h>
#include <stdio.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

/* ---- results of the request operations ------------------------------ */
/* Some codes mean different things for information GETs, file GETs and
 * POSTs; the names give both where they differ. */
enum {
  DL_RET_OK = 0,
  DL_RET_CONNECT_FAIL = 1,       /* connect_server failed */
  DL_RET_TLS_FAIL = 2,           /* start_ssl_connection failed */
  DL_RET_SEND_FAIL = 3,          /* request (or POST body / file) not sent */
  DL_RET_HEADER_READ_FAIL = 4,   /* answer header block not read or unusable */
  DL_RET_NO_HEADER = 5,          /* answer had no header line */
  DL_RET_BAD_STATUS = 6,         /* HTTP status outside 200..299 */
  DL_RET_RESULT_LINE_FAIL = 7,   /* result-code line not read */
  DL_RET_SERVER_ERROR = 9,       /* server result code other than 0 and 3 */
  DL_RET_TEXT_READ_FAIL = 10,    /* information GET / POST: reading lines failed */
  DL_RET_FILE_OPEN_FAIL = 10,    /* file GET: output file not opened */
  DL_RET_INFO_EXPIRED = 11,      /* information GET: server result code 3 */
  DL_RET_BODY_READ_FAIL = 11,    /* file GET: body not read whole (also empty) */
  DL_RET_FILE_WRITE_FAIL = 12,   /* file GET: writing the output file failed */
  DL_RET_CANCELLED = 13,         /* file GET: the callback cancelled */
  DL_RET_FILE_EXPIRED = 14,      /* file GET: server result code 3 */
};

/* Results of connect_server. */
enum {
  DL_CONNECT_OK = 0,
  DL_CONNECT_RESOLVE_FAIL = 1,
  DL_CONNECT_SOCKET_FAIL = 2,
  DL_CONNECT_BIND_FAIL = 3,
  DL_CONNECT_CONNECT_FAIL = 4,
  DL_CONNECT_TUNNEL_SEND_FAIL = 101,
  DL_CONNECT_TUNNEL_READ_FAIL = 102,
  DL_CONNECT_TUNNEL_NO_HEADER = 103,
  DL_CONNECT_TUNNEL_BAD_STATUS = 104,
};

/* Results of start_ssl_connection. */
enum {
  DL_TLS_OK = 0,
  DL_TLS_CTX_FAIL = 4,
  DL_TLS_SSL_FAIL = 5,
  DL_TLS_FD_FAIL = 6,
  DL_TLS_HANDSHAKE_FAIL = 7, /* also a failed verification or a readiness wait that ran out */
  DL_TLS_HANDSHAKE_TIMEOUT = 8,
};

/* Longest answer line (status, header or body line) accepted; a longer one
 * is a read failure rather than unbounded memory. */
#define DL_MAX_LINE_LENGTH 65536
/* Most header lines accepted in one answer block. */
#define DL_MAX_HEADER_LINES 256

/* Progress of a file GET: bytes written so far and the expected size (0
 * when the answer gives none); non-zero cancels the transfer. */
typedef int (*dl_progress_callback_t)(unsigned long done, unsigned long total);

/* One connection; owned by one operation. "none" (nullopt) differs from an
 * empty text. socket_fd is -1 while no socket is open. */
struct dl_context_t_ {
  int ssl_enabled = 0;
  int proxy_enabled = 0;
  int proxy_auth_enabled = 0;
  int socket_fd = -1;
  SSL *ssl_handle = nullptr;
  SSL_CTX *ssl_context = nullptr;
  std::optional<std::string> proxy_host;
  std::optional<std::string> proxy_port;
  std::optional<std::string> proxy_user;
  std::optional<std::string> proxy_password;
  std::optional<std::string> source_ip_v4;
  std::optional<std::string> source_port_st;
  std::optional<std::string> source_port_ed;
};

/* Time limits and the ports that stand for the "http" and "https"
 * services. The defaults are the production values; tests and sample runs
 * shorten the limits and point the service ports at a loopback server. */
struct dl_client_settings_t_ {
  long socket_timeout_ms = 180000;    /* SO_RCVTIMEO / SO_SNDTIMEO, bounds connect */
  long tls_io_limit_ms = 180000;      /* one TLS read or write */
  long tls_wait_ms = 10000;           /* one readiness wait on a TLS path */
  long handshake_limit_ms = 540000;   /* the whole TLS handshake */
  std::string http_port = "http";     /* port used for the "http" service */
  std::string https_port = "https";   /* port used for the "https" service */
};
void download_set_client_settings(const dl_client_settings_t_ &settings);
dl_client_settings_t_ download_get_client_settings();

/* ---- TLS library start and finish (shared with the cloud client) ----- */
extern int download_openssl_proc_count;
extern std::recursive_mutex download_openssl_proc_count_mutex;

long download_initialize();
long download_finalize();
int CRYPTO_THREAD_setup();
int CRYPTO_THREAD_cleanup();
/* True while the one-mutex lock table exists (for tests and the cloud client). */
bool download_lock_table_exists();
/* One more / one less user of the TLS library, traced under the caller's
 * function name: the bodies of download_initialize / download_finalize. */
void download_openssl_acquire(const char *function);
void download_openssl_release(const char *function);

namespace CloudMatching {
/* Count one more / one less user of the TLS library; the cloud client
 * calls these at its start and stop. */
void init_connection();
void fini_connection();
}  // namespace CloudMatching

/* ---- process-wide proxy and source settings -------------------------- */
long download_set_proxy(std::string host, std::string port, std::string user, std::string password);
long download_set_source(std::string ip_v4, std::string port_range);

/* ---- transport ------------------------------------------------------- */
void init_ctx(dl_context_t_ *ctx, int ssl);
int connect_server(dl_context_t_ *ctx, std::string host, std::string port, bool quiet);
int start_ssl_connection(dl_context_t_ *ctx, const char *host);
int read_ctx(dl_context_t_ *ctx, unsigned char *buf, unsigned long len);
int write_ctx(dl_context_t_ *ctx, const unsigned char *buf, unsigned long len);
void close_ssl_connection(dl_context_t_ *ctx);
int send_requests(dl_context_t_ *ctx, std::vector<std::string> lines);
long read_response_line(dl_context_t_ *ctx, std::string &line);
int read_response_headers(dl_context_t_ *ctx, std::vector<std::string> &headers);

/* Name of an X.509 verification result for the trace ("UNKNOWN" when not
 * in the table). */
const char *download_verify_result_name(long code);

/* The text of a request line or header as it may be traced: the value of
 * a Proxy-Authorization or Authorization header and the values of query
 * keys that carry a key, token or password (dlkey among them) are masked. */
std::string download_mask_for_trace(const std::string &line);

/* ---- requests -------------------------------------------------------- */
/* Word naming a download server result code for the trace. */
const char *get_result_code_string(int code);

std::vector<std::string> make_requests(dl_context_t_ *ctx, std::string host, std::string port,
                                       std::string path);
long write_response_body(dl_context_t_ *ctx, unsigned long size, FILE *file,
                         dl_progress_callback_t callback);

int download_get_info_by_plain(std::string host, std::string path, std::vector<std::string> &lines);
int download_get_info_by_ssl(std::string host, std::string path, std::vector<std::string> &lines);

int download_get_file_by_plain(std::string host, std::string port, std::string path, std::string file,
                               dl_progress_callback_t callback);
int download_get_file_by_ssl(std::string host, std::string port, std::string path, std::string file,
                             dl_progress_callback_t callback);
/* By URL: "https" over TLS, "http" plain; -1 for another scheme or a URL
 * that holds blanks or control characters, or names no host. */
int download_get_file(std::string url, std::string file, dl_progress_callback_t callback);
/* Always plain HTTP to the URL's host and port (the "http" service when
 * the URL names none); -1 for a URL that holds blanks or control
 * characters or names no host. */
int download_get_file_force_http(std::string url, std::string file, dl_progress_callback_t callback);

int download_post_text_by_ssl(std::string host, std::string port, std::vector<std::string> &header_lines,
                              std::vector<std::string> &body_lines, std::vector<std::string> &answer);
int download_post_text_by_plain(std::string host, std::string port, std::string text,
                                std::vector<std::string> &header_lines, std::vector<std::string> &body_lines,
                                std::vector<std::string> &answer, bool quiet);
int download_post_file_by_ssl(std::string host, std::string port, std::vector<std::string> &header_lines,
                              std::vector<std::string> &body_lines, std::string file,
                              std::vector<std::string> &answer);

/* True when the URL text is fit to go into a request line: no blank, no
 * control character, no byte >= 0x7F. */
bool download_url_is_clean(const std::string &url);

#endif
