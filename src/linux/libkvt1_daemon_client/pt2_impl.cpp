// Sessions, kvt1.conf and the packet exchange of the client library.
#include "src/linux/libkvt1_daemon_client/pt2_impl.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include "common/kv_config.h"
#include "common/log/trace_log.h"
#include "common/tools.h"
#include "src/linux/libkvt1_daemon_client/pt2_messages.h"

namespace pt2 {

long send_stream(int sock, const unsigned char *data, int len) {
  static const char fn[] = "send_stream";
  if (len <= 0) return 0;
  long sent = 0;
  while (sent < len) {
    ssize_t n = send(sock, data + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n == 0) {
      WriteLog(4, fn, PT2_MSG_SEND_CLOSED);
      return 0;
    }
    if (errno == EINTR) {
      WriteLog(4, fn, PT2_MSG_SEND_EINTR);
      continue;
    }
    int err = errno;
    WriteLog(1, fn, PT2_MSG_SEND_ERROR, err, strerror(err));
    return -1;
  }
  return sent;
}

namespace {

// 1 byte received, 0 peer closed, -1 error; EINTR repeated.
int recv_some(int sock, unsigned char *buffer, size_t n, ssize_t *got) {
  static const char fn[] = "read_stream";
  for (;;) {
    ssize_t r = recv(sock, buffer, n, 0);
    if (r > 0) {
      *got = r;
      return 1;
    }
    if (r == 0) {
      WriteLog(4, fn, PT2_MSG_RECV_CLOSED);
      return 0;
    }
    if (errno == EINTR) {
      WriteLog(4, fn, PT2_MSG_RECV_EINTR);
      continue;
    }
    int err = errno;
    WriteLog(1, fn, PT2_MSG_RECV_ERROR, err, strerror(err));
    return -1;
  }
}

bool header_valid(const unsigned char *bytes) {
  return bytes[0] == DEAMON_PACKET_HEADER_LENGTH && memcmp(bytes + 1, "KVT", 3) == 0;
}

// Header bytes, validated; -1 on a failure (a broken header shuts the
// socket down).
int read_header(int sock, deamon_packet_header_t_ *h) {
  unsigned char bytes[sizeof(deamon_packet_header_t_)];
  ssize_t got = 0;
  if (recv_some(sock, bytes, 1, &got) != 1) return -1;
  int length = bytes[0];
  if (length != DEAMON_PACKET_HEADER_LENGTH) {
    // Another length: the stream is not ours to read on.
    WriteLog(1, "read_packet", PT2_MSG_BROKEN);
    shutdown(sock, SHUT_RDWR);
    return -1;
  }
  if (read_stream(sock, length - 1, bytes + 1) <= 0) return -1;
  if (!header_valid(bytes)) {
    WriteLog(1, "read_packet", PT2_MSG_BROKEN);
    shutdown(sock, SHUT_RDWR);
    return -1;
  }
  memcpy(h, bytes, sizeof *h);
  return 0;
}

// The largest body a reply read without a buffer may carry; it is read
// and dropped so the next exchange starts at a header.
constexpr int kDropMax = DEAMON_BODY_REQUEST_MAX;

}  // namespace

long read_stream(int sock, int len, unsigned char *buffer) {
  if (len <= 0) return 0;
  long have = 0;
  while (have < len) {
    ssize_t got = 0;
    if (recv_some(sock, buffer + have, static_cast<size_t>(len - have), &got) != 1) return -1;
    have += got;
  }
  return have;
}

int send_packet(int sock, int command, int param1, int param2, const void *body) {
  uint32_t body_size = 0;
  if (body) memcpy(&body_size, body, sizeof body_size);
  deamon_packet_header_t_ h;
  h.header_length = DEAMON_PACKET_HEADER_LENGTH;
  memcpy(h.magic, "KVT", 3);
  h.command = static_cast<uint32_t>(command);
  h.param1 = param1;
  h.param2 = param2;
  h.body_size = static_cast<int32_t>(body_size);
  if (send_stream(sock, reinterpret_cast<const unsigned char *>(&h), sizeof h) <= 0) return -1;
  if (body_size > 0 && send_stream(sock, static_cast<const unsigned char *>(body), static_cast<int>(body_size)) <= 0)
    return -1;
  return 0;
}

int read_packet(int sock, int *command, int *param1, int *param2, void *body, int capacity) {
  deamon_packet_header_t_ h;
  if (read_header(sock, &h) != 0) return -1;
  if (h.body_size > 0) {
    if (body && h.body_size <= capacity) {
      if (read_stream(sock, h.body_size, static_cast<unsigned char *>(body)) <= 0) return -1;
    } else if (!body && h.body_size <= kDropMax) {
      std::vector<unsigned char> drop(static_cast<size_t>(h.body_size));
      if (read_stream(sock, h.body_size, drop.data()) <= 0) return -1;
    } else {
      WriteLog(1, "read_packet", PT2_MSG_BODY_TOO_BIG, h.body_size, body ? capacity : 0);
      shutdown(sock, SHUT_RDWR);
      return -1;
    }
  }
  if (command) *command = static_cast<int>(h.command);
  if (param1) *param1 = h.param1;
  if (param2) *param2 = h.param2;
  return 0;
}

int read_packet_dyn_body(int sock, int *command, int *param1, int *param2, dyn_body_t_ *holder) {
  deamon_packet_header_t_ h;
  if (read_header(sock, &h) != 0) return -1;
  if (h.body_size > 0) {
    if (!holder && h.body_size <= kDropMax) {
      std::vector<unsigned char> drop(static_cast<size_t>(h.body_size));
      if (read_stream(sock, h.body_size, drop.data()) <= 0) return -1;
    } else if (!holder) {
      WriteLog(1, "read_packet_dyn_body", PT2_MSG_BODY_TOO_BIG, h.body_size, 0);
      shutdown(sock, SHUT_RDWR);
      return -1;
    } else {
      if (h.body_size < 8) {
        WriteLog(1, "read_packet_dyn_body", PT2_MSG_DYN_BODY_BAD, h.body_size, 0u);
        shutdown(sock, SHUT_RDWR);
        return -1;
      }
      unsigned char head[8];
      if (read_stream(sock, 8, head) <= 0) return -1;
      uint32_t size, second;
      memcpy(&size, head, 4);
      memcpy(&second, head + 4, 4);
      // The head's size must describe exactly the bytes that follow, or
      // the payload copy would run past what arrived.
      if (size != static_cast<uint32_t>(h.body_size)) {
        WriteLog(1, "read_packet_dyn_body", PT2_MSG_DYN_BODY_BAD, h.body_size, size);
        shutdown(sock, SHUT_RDWR);
        return -1;
      }
      size_t rest = size - 8;
      unsigned char *payload = static_cast<unsigned char *>(malloc(rest ? rest : 1));
      if (!payload) {
        WriteLog(1, "read_packet_dyn_body", PT2_MSG_DYN_BODY_NOMEM, h.body_size);
        shutdown(sock, SHUT_RDWR);
        return -2;
      }
      if (rest > 0 && read_stream(sock, static_cast<int>(rest), payload) <= 0) {
        free(payload);
        return -1;
      }
      holder->size = size;
      holder->second = second;
      holder->payload = payload;
    }
  }
  if (command) *command = static_cast<int>(h.command);
  if (param1) *param1 = h.param1;
  if (param2) *param2 = h.param2;
  return 0;
}

int exchange(handle_t_ *h, int command, int param1, int param2, const void *request, void *reply, int reply_capacity,
             int *reply_param1, int *reply_param2) {
  if (send_packet(h->fd, command, param1, param2, request) != 0) return KVT1_ERR_SENDFAIL;
  int cmd = 0, p1 = 0, p2 = 0;
  if (read_packet(h->fd, &cmd, &p1, &p2, reply, reply_capacity) != 0) return KVT1_ERR_RECVFAIL;
  if (reply_param1) *reply_param1 = p1;
  if (reply_param2) *reply_param2 = p2;
  if (cmd != static_cast<int>(DEAMON_COMMAND_REPLY)) return KVT1_ERR_INTERNAL;
  return p1;
}

int library_log_level(const char *text) {
  if (!text[0]) return 3;
  long v = strtol(text, nullptr, 10);
  if (v == 0 && strcmp(text, "0") != 0) return 3;
  return static_cast<int>(v);
}

int read_conf_file(handle_t_ *h, int dbmng) {
  const char *fn = dbmng ? "read_dbmng_conf_file" : "read_check_conf_file";
  char path[KV_CONFIG_PATH_MAX];
  int rc = kv_config_conf_file_path(h->conf_path, "kvt1.conf", path, sizeof path);
  if (rc != 0) return rc;
  WriteLog(4, fn, PT2_MSG_CONF_PATH, path);
  snprintf(h->HYBRID_ENABLE, sizeof h->HYBRID_ENABLE, "0");
  const kv_config_key_t keys[] = {
      {"SOCKET_NAME", h->SOCKET_NAME, sizeof h->SOCKET_NAME, 0},
      {"SOCKET_PORT", h->SOCKET_PORT, sizeof h->SOCKET_PORT, 0},
      {"LIBRARY_LOG_LEVEL", h->LIBRARY_LOG_LEVEL, sizeof h->LIBRARY_LOG_LEVEL, 0},
      {"HYBRID_ENABLE", h->HYBRID_ENABLE, sizeof h->HYBRID_ENABLE, 0},
  };
  kv_config_options_t options = kv_config_default_options(fn);
  // The caller reports a missing file by its code; the console stays quiet.
  options.open_fail_level = 4;
  options.key_overflow_level = 4;
  // A caller's (or tool's) standard output is its own.
  options.kind = nullptr;
  rc = kv_config_read(path, keys, dbmng ? 4 : 3, &options);
  if (rc != 0) return rc;
  h->library_log_level = library_log_level(h->LIBRARY_LOG_LEVEL);
  if (dbmng) {
    bool on = h->HYBRID_ENABLE[0] && kv_config_number(h->HYBRID_ENABLE) == 1;
    snprintf(h->HYBRID_ENABLE, sizeof h->HYBRID_ENABLE, "%s", on ? "1" : "0");
  }
  return 0;
}

void copy_text(char *out, size_t out_size, const char *slot, size_t slot_size, size_t max) {
  if (out_size == 0) return;
  size_t limit = max < out_size - 1 ? max : out_size - 1;
  if (limit > slot_size) limit = slot_size;
  size_t n = strnlen(slot, limit);
  memcpy(out, slot, n);
  out[n] = '\0';
}

}  // namespace pt2

namespace {

// Socket addresses hold at most this many characters.
constexpr size_t kSunPathMax = sizeof(((sockaddr_un *)nullptr)->sun_path) - 1;

int begin_impl(const char *path, int flags, HCTE *handle, int dbmng) {
  if (!handle || !path) return KVT1_ERR_INVALIDPARAMETER;
  if (strlen(path) >= sizeof(((handle_t_ *)nullptr)->conf_path)) return KVT1_ERR_BUFFEROVERFLOW;
  handle_t_ *h = create_handle();
  if (!h) return KVT1_ERR_NOTENOUGHMEMORY;
  h->fd = -1;
  h->flags = flags;
  snprintf(h->conf_path, sizeof h->conf_path, "%s", path);
  int rc = pt2::read_conf_file(h, dbmng);
  if (rc != 0) {
    free_handle(h);
    return rc;
  }
  if (!dbmng) trace_log_set_level(h->library_log_level);
  if (strlen(h->SOCKET_NAME) > kSunPathMax) {
    // kvt1.conf takes 511 characters, a socket address only 107.
    free_handle(h);
    return KVT1_ERR_BUFFEROVERFLOW;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    if (!dbmng) WriteLog(1, "check_begin_impl", PT2_MSG_SOCKET_FAIL, h->SOCKET_NAME, err, strerror(err));
    free_handle(h);
    return KVT1_ERR_SOCKETFAIL;
  }
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, h->SOCKET_NAME, strlen(h->SOCKET_NAME));
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    int err = errno;
    if (!dbmng) WriteLog(1, "check_begin_impl", PT2_MSG_CONNECT_FAIL, fd, err, strerror(err));
    close(fd);
    free_handle(h);
    return KVT1_ERR_CONNECTFAIL;
  }
  h->fd = fd;
  rc = pt2::exchange(h, dbmng ? DEAMON_CMD_DBMNG_BEGIN : DEAMON_CMD_CHECK_BEGIN, flags, 0, nullptr, nullptr, 0);
  if (rc != 0) {
    close(fd);
    h->fd = -1;
    free_handle(h);
    return rc;
  }
  *handle = h;
  return 0;
}

int end_impl(HCTE handle, int flags, int dbmng) {
  const char *fn = dbmng ? "dbmng_end_impl" : "check_end_impl";
  if (!handle) return KVT1_ERR_BADHANDLE;
  handle_t_ *h = static_cast<handle_t_ *>(handle);
  if (pt2::send_packet(h->fd, dbmng ? DEAMON_CMD_DBMNG_END : DEAMON_CMD_CHECK_END, flags, 0, nullptr) != 0) {
    WriteLog(2, fn, PT2_MSG_END_SEND, -1, fn);
  } else {
    int cmd = 0, p1 = 0, p2 = 0;
    if (pt2::read_packet(h->fd, &cmd, &p1, &p2, nullptr, 0) != 0)
      WriteLog(2, fn, PT2_MSG_END_READ, -1, fn);
    else if (cmd != static_cast<int>(DEAMON_COMMAND_REPLY))
      WriteLog(2, fn, PT2_MSG_END_COMMAND, cmd, fn);
    else if (p1 != 0)
      WriteLog(2, fn, PT2_MSG_END_RETURN, p1, fn);
  }
  if (h->fd >= 0) close(h->fd);
  h->fd = -1;
  free_handle(h);
  return 0;
}

}  // namespace

int check_begin_impl(const char *path, int flags, HCTE *handle) { return begin_impl(path, flags, handle, 0); }
int check_end_impl(HCTE handle, int flags) { return end_impl(handle, flags, 0); }
int dbmng_begin_impl(const char *path, int flags, HCTE *handle) { return begin_impl(path, flags, handle, 1); }
int dbmng_end_impl(HCTE handle, int flags) { return end_impl(handle, flags, 1); }

extern "C" {

int kvt1_check_begin(const char *conf_path, int flags, HCTE *handle) {
  return check_begin_impl(conf_path, flags, handle);
}
int kvt1_check_end(HCTE handle, int flags) { return check_end_impl(handle, flags); }
int kvt1_dbmng_begin(const char *conf_path, int flags, HCTE *handle) {
  return dbmng_begin_impl(conf_path, flags, handle);
}
int kvt1_dbmng_end(HCTE handle, int flags) { return dbmng_end_impl(handle, flags); }

}  // extern "C"
