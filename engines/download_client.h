/* The download client: a small blocking HTTP/1.0 client with optional TLS,
 * direct or through an HTTP proxy (absolute-form GET for plain requests,
 * a CONNECT tunnel for TLS), used by the database downloads and the
 * telemetry upload. Every operation runs on the calling thread and opens
 * and closes its own connection.
 *
 * A dl_client carries its own settings (proxy, source address, time
 * limits, ports, body cap, verification switch), so several users can run
 * operations at the same time with different settings. The engines use the
 * process-default settings through the download_* functions. */
#ifndef KVT1_DOWNLOAD_CLIENT_H
#define KVT1_DOWNLOAD_CLIENT_H

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <sys/socket.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

/* ---- results of the request operations ------------------------------ */
/* One code, one meaning; the engines map them to the public codes in one
 * place. The values of the codes shared with the POSTs travel to the
 * telemetry service (RESULT=) and stay as they are. */
enum dl_result_t_ {
  DL_RET_BAD_PROTOCOL = -2, /* FC_PROTOCOL neither "0" nor "1" */
  DL_RET_URL_REFUSED = -1,  /* URL of another scheme, unclean, or without a host */
  DL_RET_OK = 0,
  DL_RET_CONNECT_FAIL = 1,     /* dl_connect_server failed */
  DL_RET_TLS_FAIL = 2,         /* dl_start_ssl_connection failed */
  DL_RET_SEND_FAIL = 3,        /* request (or POST body / file) not sent */
  DL_RET_HEADER_READ_FAIL = 4, /* answer header block not read or unusable */
  DL_RET_NO_HEADER = 5,        /* answer had no header line */
  DL_RET_BAD_STATUS = 6,       /* HTTP status outside 200..299 */
  DL_RET_RESULT_LINE_FAIL = 7, /* result-code line not read */
  DL_RET_SERVER_ERROR = 9,     /* server result code other than 0 and 3 */
  DL_RET_TEXT_READ_FAIL = 10,  /* information GET / POST: reading lines failed */
  DL_RET_INFO_EXPIRED = 11,    /* information GET: server result code 3 */
  DL_RET_FILE_WRITE_FAIL = 12, /* file GET: writing the output file failed */
  DL_RET_CANCELLED = 13,       /* file GET: the callback cancelled */
  DL_RET_FILE_EXPIRED = 14,    /* file GET: server result code 3 */
  DL_RET_FILE_OPEN_FAIL = 15,  /* file GET: output file not opened */
  DL_RET_BODY_READ_FAIL = 16,  /* file GET: body not read whole (also empty, or over the cap) */
};

/* Results of dl_connect_server. */
enum dl_connect_result_t_ {
  DL_CONNECT_OK = 0,
  DL_CONNECT_RESOLVE_FAIL = 1,
  DL_CONNECT_SOCKET_FAIL = 2,
  DL_CONNECT_BIND_FAIL = 3,
  DL_CONNECT_CONNECT_FAIL = 4,
  DL_CONNECT_TUNNEL_BASE = 100, /* + the tunnel step's code below */
  DL_CONNECT_TUNNEL_SEND_FAIL = 101,
  DL_CONNECT_TUNNEL_READ_FAIL = 102,
  DL_CONNECT_TUNNEL_NO_HEADER = 103,
  DL_CONNECT_TUNNEL_BAD_STATUS = 104,
};

/* Results of dl_start_ssl_connection. */
enum dl_tls_result_t_ {
  DL_TLS_OK = 0,
  DL_TLS_CTX_FAIL = 4,
  DL_TLS_SSL_FAIL = 5,
  DL_TLS_FD_FAIL = 6,
  DL_TLS_HANDSHAKE_FAIL = 7, /* also a failed verification or a readiness wait that ran out */
  DL_TLS_HANDSHAKE_TIMEOUT = 8,
};

/* Download server result codes on the first body line. */
enum dl_server_code_t_ {
  DL_SERVER_SUCCESS = 0,
  DL_SERVER_DELTA_EXPIRED = 3,
  DL_SERVER_INVALID_PARAMETER = 100,
  DL_SERVER_DB_ERROR = 101,
  DL_SERVER_WEB_ERROR = 102,
};

/* Longest answer line (status, header or body line) accepted; a longer one
 * is a read failure rather than unbounded memory. */
#define DL_MAX_LINE_LENGTH 65536
/* Most header lines accepted in one answer block. */
#define DL_MAX_HEADER_LINES 256
/* Bytes moved per read or write of a body or a posted file. */
#define DL_CHUNK_SIZE 4096
/* HTTP statuses taken as success. */
#define DL_HTTP_STATUS_MIN 200
#define DL_HTTP_STATUS_MAX 299

/* Progress of a file GET: bytes written so far and the expected size (0
 * when the answer gives none); non-zero cancels the transfer. */
typedef int (*dl_progress_callback_t)(unsigned long done, unsigned long total);

/* One address to connect to, as name resolution gives it. */
struct dl_address_t_ {
  int family = AF_UNSPEC;
  int socktype = SOCK_STREAM;
  int protocol = 0;
  struct sockaddr_storage addr = {};
  socklen_t addr_len = 0;
};
/* Name resolution: fills out in the order to try; 0, or a getaddrinfo
 * error code. */
typedef std::function<int(const std::string &host, const std::string &port, std::vector<dl_address_t_> &out)>
    dl_resolver_t_;
/* The system's resolver (getaddrinfo: any family, stream, TCP). */
int dl_resolve_system(const std::string &host, const std::string &port, std::vector<dl_address_t_> &out);

/* When the server certificate is verified. */
enum dl_tls_verify_t_ {
  /* Always, unless KVT1_TLS_VERIFYCERT_ENABLE is exactly "0". */
  DL_TLS_VERIFY_UNLESS_SWITCHED_OFF = 0,
  /* Always; the environment switch is not consulted. */
  DL_TLS_VERIFY_ALWAYS = 1,
};

/* Proxy and local end of the connections; empty texts mean "not set". */
struct dl_proxy_settings_t_ {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
};
struct dl_source_settings_t_ {
  std::string ip_v4;
  std::string port_st;
  std::string port_ed;
};

/* Everything one client needs. The defaults are the production values;
 * tests and sample runs shorten the limits and point the service ports at
 * a loopback server. */
struct dl_client_settings_t_ {
  long socket_timeout_ms = 180000;  /* SO_RCVTIMEO / SO_SNDTIMEO, bounds one address's connect */
  long connect_limit_ms = 180000;   /* all addresses of one connect together */
  long tls_io_limit_ms = 180000;    /* one TLS read or write */
  long tls_wait_ms = 10000;         /* one readiness wait on a TLS path */
  long handshake_limit_ms = 540000; /* the whole TLS handshake */
  std::string http_port = "http";   /* port used for the "http" service */
  std::string https_port = "https"; /* port used for the "https" service */
  /* Most body bytes taken from one answer: the inflate step's output cap,
   * so an answer without (or with a huge) Content-Length cannot fill the
   * disk or the memory. */
  unsigned long long body_cap_bytes = 4ULL << 30;
  dl_tls_verify_t_ tls_verify = DL_TLS_VERIFY_UNLESS_SWITCHED_OFF;
  dl_proxy_settings_t_ proxy;
  dl_source_settings_t_ source;
  dl_resolver_t_ resolver; /* empty: dl_resolve_system */
};

/* The rules of download_set_proxy / download_set_source applied to one
 * settings object (an empty host clears the port, an empty user the
 * password; a port range is taken only when valid), traced the same way. */
void dl_settings_set_proxy(dl_client_settings_t_ &settings, const std::string &host, const std::string &port,
                           const std::string &user, const std::string &password);
void dl_settings_set_source(dl_client_settings_t_ &settings, const std::string &ip_v4, const std::string &port_range);

/* The process-default settings that the download_* functions use. Set
 * replaces all of them (proxy and source included); get gives a copy. */
void download_set_client_settings(const dl_client_settings_t_ &settings);
dl_client_settings_t_ download_get_client_settings();
/* Replace only the proxy / source part of the process default. */
long download_set_proxy(std::string host, std::string port, std::string user, std::string password);
long download_set_source(std::string ip_v4, std::string port_range);

/* What the download client asks of the engines: the category version set
 * named in every information request. The URL engine registers one at
 * init; without one the set is empty. */
class dl_versionset_source {
 public:
  virtual ~dl_versionset_source() = default;
  virtual std::string cat_versionset() const = 0;
};
/* Registers the source (null unregisters); it must outlive its use. */
void download_set_versionset_source(const dl_versionset_source *source);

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
  /* The client's settings as the context was made. */
  dl_client_settings_t_ settings;
  /* Bytes read from the connection and not yet handed out: lines are cut
   * from here, and later reads take these first. */
  std::vector<unsigned char> in_buf;
  size_t in_pos = 0;
};

/* ---- TLS library start and finish (shared with the cloud client) ----- */
extern int download_openssl_proc_count;
extern std::recursive_mutex download_openssl_proc_count_mutex;

long download_initialize();
long download_finalize();
int dl_crypto_thread_setup();
int dl_crypto_thread_cleanup();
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
/* The cloud connection pool registers here how its idle connections are
 * closed; fini_connection runs it before the count goes down. */
void set_idle_release(void (*release)());
}  // namespace CloudMatching

/* ---- transport ------------------------------------------------------- */
/* Resets the context and copies the settings into it. */
void dl_init_ctx(dl_context_t_ *ctx, int ssl, const dl_client_settings_t_ &settings);
/* Tries the addresses of the target in order until one connects, within
 * connect_limit_ms for all of them. DL_CONNECT_* result. */
int dl_connect_server(dl_context_t_ *ctx, const std::string &host, const std::string &port, bool quiet);
int dl_start_ssl_connection(dl_context_t_ *ctx, const char *host);
/* One read of at most len bytes (buffered bytes first); > 0 bytes, 0 the
 * peer closed, < 0 failure. */
int dl_read_ctx(dl_context_t_ *ctx, unsigned char *buf, unsigned long len);
int dl_write_ctx(dl_context_t_ *ctx, const unsigned char *buf, unsigned long len);
void dl_close_ssl_connection(dl_context_t_ *ctx);
int dl_send_requests(dl_context_t_ *ctx, const std::vector<std::string> &lines);
/* One line with its line end; with limit > 0 the line also ends once limit
 * bytes are consumed. Bytes consumed, 0 when the peer closed before the
 * first byte, < 0 on failure. A NUL byte is counted but not kept. */
long dl_read_response_line(dl_context_t_ *ctx, std::string &line, unsigned long limit = 0);
int dl_read_response_headers(dl_context_t_ *ctx, std::vector<std::string> &headers);
/* The CONNECT exchange on a socket already connected to the proxy: the
 * tunnel to host:port (a service name becomes its number). 0 open; 1 the
 * request was not sent; 2 the answer was not read (or bytes followed it);
 * 3 no answer line; 4 a status outside 200..299. */
int dl_ready_proxy_by_connect(dl_context_t_ *ctx, const std::string &host, const std::string &port);
/* Content-Length as a plain decimal count; false for anything else (signs,
 * base prefixes, trailing text, more digits than fit). */
bool dl_parse_content_length(const std::string &text, unsigned long &out);

/* Name of an X.509 verification result for the trace ("UNKNOWN" when not
 * in the table). */
const char *download_verify_result_name(long code);

/* The text of a request line or header as it may be traced: the value of
 * a Proxy-Authorization or Authorization header and the values of query
 * keys that carry a key, token or password (dlkey among them) are masked. */
std::string download_mask_for_trace(const std::string &line);

/* ---- requests -------------------------------------------------------- */
/* Word naming a download server result code for the trace. */
const char *dl_result_code_string(int code);

std::vector<std::string> dl_make_requests(const dl_context_t_ *ctx, const std::string &host, const std::string &port,
                                          const std::string &path);
/* Bytes received (> 0), 0 cancelled, -1 read failure (or over the cap),
 * -2 write failure. */
long dl_write_response_body(dl_context_t_ *ctx, unsigned long size, FILE *file, dl_progress_callback_t callback);

/* True when the URL text is fit to go into a request line: no blank, no
 * control character, no byte >= 0x7F. */
bool download_url_is_clean(const std::string &url);

/* The operations, with one client's settings. */
class dl_client {
 public:
  /* A copy of the process-default settings as they are now. */
  dl_client();
  explicit dl_client(dl_client_settings_t_ settings);
  const dl_client_settings_t_ &settings() const { return settings_; }

  int get_info_by_plain(const std::string &host, const std::string &path, std::vector<std::string> &lines) const;
  int get_info_by_ssl(const std::string &host, const std::string &path, std::vector<std::string> &lines) const;
  int get_file_by_plain(const std::string &host, const std::string &port, const std::string &path,
                        const std::string &file, dl_progress_callback_t callback) const;
  int get_file_by_ssl(const std::string &host, const std::string &port, const std::string &path,
                      const std::string &file, dl_progress_callback_t callback) const;
  /* By URL: "https" over TLS, "http" plain; DL_RET_URL_REFUSED for another
   * scheme or a URL that holds blanks or control characters, or names no
   * host. */
  int get_file(const std::string &url, const std::string &file, dl_progress_callback_t callback) const;
  /* Always plain HTTP to the URL's host and port (the "http" service when
   * the URL names none). */
  int get_file_force_http(const std::string &url, const std::string &file, dl_progress_callback_t callback) const;
  /* To the "https" service port of these settings. */
  int post_text_by_ssl(const std::string &host, const std::vector<std::string> &header_lines,
                       const std::vector<std::string> &body_lines, std::vector<std::string> &answer) const;
  int post_text_by_plain(const std::string &host, const std::string &port, const std::vector<std::string> &header_lines,
                         const std::vector<std::string> &body_lines, std::vector<std::string> &answer,
                         bool quiet) const;
  int post_file_by_ssl(const std::string &host, const std::vector<std::string> &header_lines,
                       const std::vector<std::string> &body_lines, const std::string &file,
                       std::vector<std::string> &answer) const;

 private:
  dl_client_settings_t_ settings_;
};

/* The same operations with the process-default settings. */
int download_get_info_by_plain(std::string host, std::string path, std::vector<std::string> &lines);
int download_get_info_by_ssl(std::string host, std::string path, std::vector<std::string> &lines);
int download_get_file_by_plain(std::string host, std::string port, std::string path, std::string file,
                               dl_progress_callback_t callback);
int download_get_file_by_ssl(std::string host, std::string port, std::string path, std::string file,
                             dl_progress_callback_t callback);
int download_get_file(std::string url, std::string file, dl_progress_callback_t callback);
int download_get_file_force_http(std::string url, std::string file, dl_progress_callback_t callback);
/* The port argument of the TLS members is not used (always "https"); the
 * plain text POST's text argument is not used. */
int download_post_text_by_ssl(std::string host, std::string port, std::vector<std::string> &header_lines,
                              std::vector<std::string> &body_lines, std::vector<std::string> &answer);
int download_post_text_by_plain(std::string host, std::string port, std::string text,
                                std::vector<std::string> &header_lines, std::vector<std::string> &body_lines,
                                std::vector<std::string> &answer, bool quiet);
int download_post_file_by_ssl(std::string host, std::string port, std::vector<std::string> &header_lines,
                              std::vector<std::string> &body_lines, std::string file, std::vector<std::string> &answer);

#endif
