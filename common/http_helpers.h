/* Helpers of the HTTP clients: Base64 and the Basic authorisation value,
 * trimming and tokenising, status and header readers, service-name to
 * port conversion, the local address of a socket, local port picking. */
#ifndef KVT1_HTTP_HELPERS_H
#define KVT1_HTTP_HELPERS_H

#ifdef __cplusplus
#include <string>
#include <vector>
extern "C" {
#endif

/* Base64 (RFC 4648 alphabet, '=' padding) of the NUL-terminated in, into
 * out, which the caller zero-fills and sizes for 4 * ceil(strlen(in) / 3)
 * bytes plus the terminator: no terminator is written. */
void encbase64(const unsigned char *in, char *out);

#ifdef __cplusplus
}

/* Base64 of "user:password": the value after "Proxy-Authorization: Basic ". */
std::string get_basic_auth(std::string user, std::string password);
/* The text without isspace characters at either end. */
std::string trim(std::string text);
/* The non-empty tokens between runs of delimiter characters, in order. */
std::vector<std::string> split_text(const char *text, const char *delimiters);
/* The status code of the status line, or -1 (logged) without one. */
int get_http_status(std::string response);
/* lines: the response's lines without line ends, status line first. The
 * trimmed value of the first header named name (any case) that has a
 * value, or default_value. */
std::string get_http_header_value(std::vector<std::string> lines, std::string name, std::string default_value);
std::string get_default_http_port(); /* "http" */
std::string get_default_ssl_port();  /* "https" */
/* The decimal TCP port of a service name, or service itself. Thread-safe. */
std::string get_port_number(std::string service);
/* The numeric address of the socket's local end, or "0.0.0.0". */
std::string get_local_ip(int socket);
/* A port from low to high inclusive (low when high < low). */
int get_random_port(int low, int high);
/* Results of port_is_available. */
enum port_availability_e {
  PORT_AVAILABLE = 0,   /* a TCP socket binds to address (null: any) and port */
  PORT_NO_SOCKET = 1,   /* no socket can be made */
  PORT_BIND_FAILED = 2, /* the bind fails */
};
int port_is_available(const char *address, int port);

#endif

#endif
