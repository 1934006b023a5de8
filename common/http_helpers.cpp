/* Helpers of the HTTP clients. */
#include "common/http_helpers.h"

#include "common/http_helpers_messages.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log/trace_log.h"

// Turns each 3 input bytes into 24 bits and writes them as four 6-bit alphabet indexes: "Man"
// gives "TWFu". Input length comes from strlen, so data holding a NUL byte is encoded only up to
// it.
extern "C" void encbase64(const unsigned char *in, char *out) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (!in || !out) return;
  size_t len = strlen(reinterpret_cast<const char *>(in));
  size_t o = 0;
  size_t i = 0;
  // Written as i + 2 < len because len is unsigned: len - 2 would wrap round for inputs of 0 or 1
  // byte.
  for (; i + 2 < len; i += 3) {
    uint32_t v = ((uint32_t)in[i] << 16) | ((uint32_t)in[i + 1] << 8) | in[i + 2];
    out[o++] = alphabet[(v >> 18) & 0x3f];
    out[o++] = alphabet[(v >> 12) & 0x3f];
    out[o++] = alphabet[(v >> 6) & 0x3f];
    out[o++] = alphabet[v & 0x3f];
  }
  // One byte left fills two characters, its low bits padded with zeros, so "M" gives "TQ==". Two
  // bytes left fill three: "Ma" gives "TWE=".
  if (len - i == 1) {
    uint32_t v = (uint32_t)in[i] << 16;
    out[o++] = alphabet[(v >> 18) & 0x3f];
    out[o++] = alphabet[(v >> 12) & 0x3f];
    out[o++] = '=';
    out[o++] = '=';
  } else if (len - i == 2) {
    uint32_t v = ((uint32_t)in[i] << 16) | ((uint32_t)in[i + 1] << 8);
    out[o++] = alphabet[(v >> 18) & 0x3f];
    out[o++] = alphabet[(v >> 12) & 0x3f];
    out[o++] = alphabet[(v >> 6) & 0x3f];
    out[o++] = '=';
  }
}

std::string get_basic_auth(std::string user, std::string password) {
  /* Sized from the credentials, so long ones are encoded whole rather
   * than cut or overrun a fixed area. */
  std::string credentials = user + ":" + password;
  /* The encoder stops at a NUL, as the text form of the header would. */
  credentials.resize(strlen(credentials.c_str()));
  // Rounds up to whole groups of three: 5 bytes need (5 + 2) / 3 * 4 = 8 characters. The extra
  // zero byte is the terminator that encbase64 does not write and the strlen below relies on.
  std::string encoded((credentials.size() + 2) / 3 * 4 + 1, '\0');
  encbase64(reinterpret_cast<const unsigned char *>(credentials.c_str()), &encoded[0]);
  encoded.resize(strlen(encoded.c_str()));
  return encoded;
}

std::string trim(std::string text) {
  size_t begin = 0, end = text.size();
  while (begin < end && isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

std::vector<std::string> split_text(const char *text, const char *delimiters) {
  std::vector<std::string> tokens;
  if (!text) return tokens;
  if (!delimiters) delimiters = "";
  std::string copy(text);
  char *save = nullptr;
  // strtok_r overwrites delimiters with NULs, hence the private copy. It keeps its position in
  // save, so concurrent calls do not disturb each other.
  for (char *tok = strtok_r(&copy[0], delimiters, &save); tok; tok = strtok_r(nullptr, delimiters, &save))
    tokens.emplace_back(tok);
  return tokens;
}

int get_http_status(std::string response) {
  // "HTTP/1.1 200 OK" splits into "HTTP/1.1", "200" and "OK", and the second token is the code. A
  // second token without leading digits yields 0, not -1.
  std::vector<std::string> tokens = split_text(response.c_str(), "\r\n \t");
  if (tokens.size() < 2) {
    WriteLog(1, HTTP_HELPERS_FN_STATUS, HTTP_HELPERS_MSG_BAD_STATUS, response.c_str());
    return -1;
  }
  return (int)strtol(tokens[1].c_str(), nullptr, 10);
}

std::string get_http_header_value(std::vector<std::string> lines, std::string name, std::string default_value) {
  // Starts at 1 to pass over the status line, which may itself contain a colon.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string &line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (strcasecmp(line.substr(0, colon).c_str(), name.c_str()) != 0) continue;
    // Nothing at all follows the colon, so the search goes on to a later header of the same name.
    if (colon + 1 >= line.size()) continue;
    return trim(line.substr(colon + 1));
  }
  return default_value;
}

std::string get_default_http_port() { return HTTP_HELPERS_DEFAULT_HTTP_PORT; }

std::string get_default_ssl_port() { return HTTP_HELPERS_DEFAULT_SSL_PORT; }

std::string get_port_number(std::string service) {
  struct servent entry;
  struct servent *found = nullptr;
  std::vector<char> buffer(4096);
  for (;;) {
    int rc = getservbyname_r(service.c_str(), "tcp", &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer is too small for the entry's strings. It doubles from 4096 bytes up
    // to 1 MiB; after that the lookup counts as not found and the caller gets its own text back.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) found = nullptr;
    break;
  }
  if (!found) return service;
  char text[16];
  // s_port is in network byte order, so it is converted before printing.
  snprintf(text, sizeof(text), "%d", (int)ntohs((uint16_t)found->s_port));
  return text;
}

std::string get_local_ip(int socket) {
  struct sockaddr_storage address;
  socklen_t length = sizeof(address);
  char host[1025] = {0};
  memset(&address, 0, sizeof(address));
  if (getsockname(socket, reinterpret_cast<struct sockaddr *>(&address), &length) != 0 ||
      getnameinfo(reinterpret_cast<struct sockaddr *>(&address), length, host, sizeof(host), nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    WriteLog(2, HTTP_HELPERS_FN_LOCAL_IP, HTTP_HELPERS_MSG_NO_LOCAL_IP);
    return HTTP_HELPERS_NO_LOCAL_IP;
  }
  return host;
}

int get_random_port(int low, int high) {
  if (high < low) return low;
  // Computed in long so that a wide range does not overflow int. The + 1 makes high reachable: 5
  // to 7 gives span 3 and offsets 0 to 2.
  long span = (long)high - (long)low + 1;
  return (int)(low + rand() % span);
}

int port_is_available(const char *address, int port) {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    // errno is saved first, since later calls may change it.
    int err = errno;
    WriteLog(1, HTTP_HELPERS_FN_PORT, HTTP_HELPERS_MSG_NO_SOCKET, err, strerror(err));
    return PORT_NO_SOCKET;
  }
  int on = 1;
  // Lets the bind succeed while old connections on the port linger in TIME_WAIT.
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_port = htons((uint16_t)port);
  // The address must be numeric IPv4 text, as inet_addr resolves no host names.
  sin.sin_addr.s_addr = address ? inet_addr(address) : htonl(INADDR_ANY);
  int result = PORT_AVAILABLE;
  if (bind(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) != 0) {
    int err = errno;
    WriteLog(1, HTTP_HELPERS_FN_PORT, HTTP_HELPERS_MSG_BIND_FAILED, sock, err, strerror(err));
    result = PORT_BIND_FAILED;
  }
  // Closing releases the port again, so the result describes this moment and reserves nothing.
  close(sock);
  return result;
}
