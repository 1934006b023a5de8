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

// The leading :: is needed: inside pt2 the bare name would find this function and not the packet
// layer's one, which takes the extra argument.
int send_packet(int sock, int command, int param1, int param2, const void *body) {
  return ::send_packet(sock, command, param1, param2, body, DEAMON_SEND_TEXTS_CLIENT);
}

int exchange(handle_t_ *h, int command, int param1, int param2, const void *request, void *reply, int reply_capacity,
             int *reply_param1, int *reply_param2) {
  // The request has been sent whole before anything is read, which is why reply may point to the
  // same memory.
  if (send_packet(h->fd, command, param1, param2, request) != 0) return KVT1_ERR_SENDFAIL;
  int cmd = 0, p1 = 0, p2 = 0;
  if (::read_packet(h->fd, &cmd, &p1, &p2, reply, reply_capacity) != 0) return KVT1_ERR_RECVFAIL;
  // Handed out before the command is tested, so they are also set when the result is
  // KVT1_ERR_INTERNAL; after a send or receive failure they are left untouched.
  if (reply_param1) *reply_param1 = p1;
  if (reply_param2) *reply_param2 = p2;
  if (cmd != static_cast<int>(DEAMON_COMMAND_REPLY)) return KVT1_ERR_INTERNAL;
  // Zero is success; any other value is the daemon's own code and goes up to the caller as it is.
  return p1;
}

// "4" and "4x" give 4 and "0" gives 0. "abc" reads as 0 without being "0" and gives 3, and so does
// "00". The value is not limited to a range. The text must not be null.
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
  // A check session does not read this key, so the "0" set here is the value its handle keeps.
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
  // The count selects the keys: 3 leaves out the last table entry. HYBRID_ENABLE must therefore
  // stay last, and a key meant for both kinds of session belongs before it.
  rc = kv_config_read(path, keys, dbmng ? 4 : 3, &options);
  if (rc != 0) return rc;
  h->library_log_level = library_log_level(h->LIBRARY_LOG_LEVEL);
  if (dbmng) {
    // Reduces the text to exactly "1" or "0", because kvt1_dbmng_update compares it as a string
    // with "1".
    bool on = h->HYBRID_ENABLE[0] && kv_config_number(h->HYBRID_ENABLE) == 1;
    snprintf(h->HYBRID_ENABLE, sizeof h->HYBRID_ENABLE, "%s", on ? "1" : "0");
  }
  return 0;
}

// The limit is the smallest of max, out_size - 1 and slot_size: an out of 256 bytes, a max of 1023
// and a slot of 1024 give 255. Copying ends earlier at a NUL. With out_size 0 nothing is written,
// not even the terminator.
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

// Opens a session in order: handle, configuration, socket, connection, begin request. Each failing
// step releases what the earlier ones took, and *handle is written only at the very end, so after
// an error the caller's variable is unchanged.
int begin_impl(const char *path, int flags, HCTE *handle, int dbmng) {
  if (!handle || !path) return KVT1_ERR_INVALIDPARAMETER;
  // A path that would not fit is refused here, so the snprintf below cannot cut it into a
  // different path.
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
  // Only a check session applies the configured level; a management session leaves the trace log
  // as it finds it.
  if (!dbmng) trace_log_set_level(h->library_log_level);
  if (strlen(h->SOCKET_NAME) > kSunPathMax) {
    // kvt1.conf takes 511 characters, a socket address only 107.
    free_handle(h);
    return KVT1_ERR_BUFFEROVERFLOW;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Saved at once, since the logging call may itself change errno.
    int err = errno;
    if (!dbmng) WriteLog(1, "check_begin_impl", PT2_MSG_SOCKET_FAIL, h->SOCKET_NAME, err, strerror(err));
    free_handle(h);
    return KVT1_ERR_SOCKETFAIL;
  }
  sockaddr_un addr;
  // The name is copied below without its terminator; the zeroed address supplies it, and the
  // length test above guarantees room for it.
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
  // A connected socket is not yet a session: the daemon must also answer the begin request with 0,
  // or the connection is closed and its code returned.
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

// Always gives the handle up. Problems in telling the daemon are only logged, so the result is 0
// for any non-null handle, and the handle must not be used afterwards.
int end_impl(HCTE handle, int flags, int dbmng) {
  const char *fn = dbmng ? "dbmng_end_impl" : "check_end_impl";
  if (!handle) return KVT1_ERR_BADHANDLE;
  handle_t_ *h = static_cast<handle_t_ *>(handle);
  if (pt2::send_packet(h->fd, dbmng ? DEAMON_CMD_DBMNG_END : DEAMON_CMD_CHECK_END, flags, 0, nullptr) != 0) {
    WriteLog(2, fn, PT2_MSG_END_SEND, -1, fn);
  } else {
    int cmd = 0, p1 = 0, p2 = 0;
    if (read_packet(h->fd, &cmd, &p1, &p2, nullptr, 0) != 0)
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

// The last argument, 0 for check and 1 for management, selects the begin or end command, the keys
// read and the logging.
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
