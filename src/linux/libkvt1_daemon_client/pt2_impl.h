/* The client library's own side of the daemon socket: sessions, the
 * reading of kvt1.conf, and the exchange every call uses over the packets
 * of protocol/. Internal: only the kvt1_* calls of kvt1.h are exported. */
#ifndef KVT1_PT2_IMPL_H
#define KVT1_PT2_IMPL_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "common/handle.h"
#include "kvt1.h"
#include "protocol/deamon_packet.h"
#include "protocol/deamon_packet_bodies.h"
#include "src/linux/libkvt1_daemon_client/pt2_tool.h"

namespace pt2 {

/* One request (send_packet with the client's texts). 0, or -1 when either
 * part was not sent whole. */
int send_packet(int sock, int command, int param1, int param2, const void *body);

/* One request and one reply on the handle's socket, with the common
 * result mapping: KVT1_ERR_SENDFAIL, KVT1_ERR_RECVFAIL, KVT1_ERR_INTERNAL
 * (reply not 255), else the reply's param1. reply may equal request. */
int exchange(handle_t_ *h, int command, int param1, int param2, const void *request, void *reply, int reply_capacity,
             int *reply_param1 = nullptr, int *reply_param2 = nullptr);

/* Reads the client keys of kvt1.conf into the handle. dbmng also takes
 * HYBRID_ENABLE. 0, KVT1_ERR_FILEOPENFAIL or KVT1_ERR_BUFFEROVERFLOW. */
int read_conf_file(handle_t_ *h, int dbmng);

/* The threshold LIBRARY_LOG_LEVEL gives: 3 for an empty text or a text
 * that reads 0 without being "0", else its base-10 value. */
int library_log_level(const char *text);

/* Copies at most max characters of a text slot of slot_size bytes into
 * out (out_size bytes), always terminated; never reads past the slot. */
void copy_text(char *out, size_t out_size, const char *slot, size_t slot_size, size_t max);

}  // namespace pt2

/* Session calls behind the public begin and end calls. */
int check_begin_impl(const char *path, int flags, HCTE *handle);
int check_end_impl(HCTE handle, int flags);
int dbmng_begin_impl(const char *path, int flags, HCTE *handle);
int dbmng_end_impl(HCTE handle, int flags);

/* The version-3 check without IAB data; no exported name leads to it. */
int check_url3_rev2_impl(HCTE handle, const char *url, int option, category_result3_rev2_s *result);

/* Splits a payload of NUL-terminated names into rows of one column each;
 * bytes after the last NUL are dropped. */
void pt2_split_names(const unsigned char *data, size_t size, std::vector<std::vector<std::string>> &rows);

#endif
