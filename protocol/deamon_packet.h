/* The daemon socket's packets, as the daemon, the client library and the
 * tools speak them: a 20-byte header, then an optional body that begins
 * with its own u32 size. Integers travel in host byte order (little-endian
 * on every machine the daemon and its clients share). */
#ifndef KVT1_PROTOCOL_DEAMON_PACKET_H
#define KVT1_PROTOCOL_DEAMON_PACKET_H

#include <stddef.h>
#include <stdint.h>

struct deamon_packet_header_t_ {
  uint8_t header_length; /* 20 */
  char magic[3];         /* "KVT" */
  uint32_t command;
  int32_t param1;
  int32_t param2;
  int32_t body_size;
};
static_assert(sizeof(deamon_packet_header_t_) == 20, "the header is 20 bytes on the wire");

constexpr uint8_t DEAMON_PACKET_HEADER_LENGTH = 20;
constexpr uint32_t DEAMON_COMMAND_FIRST = 4;
constexpr uint32_t DEAMON_COMMAND_LAST = 31;
constexpr uint32_t DEAMON_COMMAND_REPLY = 255;
constexpr uint32_t DEAMON_COMMAND_WAKEUP = 256;

/* Request commands. */
enum deamon_command_t_ {
  DEAMON_CMD_CHECK_BEGIN = 4,
  DEAMON_CMD_CHECK_END = 5,
  DEAMON_CMD_DBVERSION = 6,
  DEAMON_CMD_CHECK_URL = 7,
  DEAMON_CMD_INFO_LIST = 8,
  DEAMON_CMD_INFO_DETAIL = 9,
  DEAMON_CMD_DBMNG_BEGIN = 10,
  DEAMON_CMD_DBMNG_END = 11,
  DEAMON_CMD_UPDATE = 12,
  DEAMON_CMD_RELOAD = 13,
  DEAMON_CMD_DOWNLOAD = 14,
  DEAMON_CMD_DOWNLOAD_COMPLETE = 15,
  DEAMON_CMD_OPEN_USRDB = 16,
  DEAMON_CMD_CLOSE_USRDB = 17,
  DEAMON_CMD_ADD_USRDB = 18,
  DEAMON_CMD_TOOL = 19,
  DEAMON_CMD_EXTRA_DOWNLOAD = 22,
  DEAMON_CMD_EXTRA_DOWNLOAD_COMPLETE = 23,
  DEAMON_CMD_KEYWORD_DOWNLOAD = 24,
  DEAMON_CMD_KEYWORD_DOWNLOAD_COMPLETE = 25,
  DEAMON_CMD_CAT_VERSIONSET_LIST = 26,
  DEAMON_CMD_OPEN_USRCATEGORY = 27,
  DEAMON_CMD_CLOSE_USRCATEGORY = 28,
  DEAMON_CMD_ADD_USRCATEGORY = 29,
  DEAMON_CMD_CATEGORIZE = 30,
  DEAMON_CMD_DEL_OLD_MMAP = 31,
};

/* Tool sub-commands (param1 of command 19). */
enum deamon_tool_t_ {
  DEAMON_TOOL_TRACE_LEVEL = 0,
  DEAMON_TOOL_LOG_ROTATE = 1,
  DEAMON_TOOL_STATUS = 2,
  DEAMON_TOOL_DOWNLOAD_STOP = 3,
  DEAMON_TOOL_TELEMETRY_UPLOAD = 4,
  DEAMON_TOOL_VERSION = 5,
  DEAMON_TOOL_SHUTDOWN = 6,
  DEAMON_TOOL_CAT_VERSIONSET = 7,
};

/* Fixed body sizes, from the layouts of the bodies. */
constexpr int DEAMON_BODY_CHECK2_SIZE = 5984;
constexpr int DEAMON_BODY_CHECK3_SIZE = 11460;
constexpr int DEAMON_BODY_CATEGORIZE_SIZE = 17220;
constexpr int DEAMON_BODY_DBVERSION_SIZE = 136;
constexpr int DEAMON_BODY_INFO_LIST_SIZE = 4108;
constexpr int DEAMON_BODY_INFO_DETAIL_SIZE = 2312;
constexpr int DEAMON_BODY_EXTRA_SIZE = 1032;
constexpr int DEAMON_BODY_UPDATE_SIZE = 32;
constexpr int DEAMON_BODY_DOWNLOAD_SIZE = 20;
constexpr int DEAMON_BODY_USRDB_SIZE = 532;
constexpr int DEAMON_BODY_USRCATEGORY_SIZE = 2328;
constexpr int DEAMON_BODY_CATVERSET_SIZE = 24;
/* The largest request body any command takes. */
constexpr int DEAMON_BODY_REQUEST_MAX = DEAMON_BODY_CATEGORIZE_SIZE;

/* 1 when a request of this command and parameters may carry a body of
 * body_size bytes: every command takes exactly the body its layout fixes
 * (or none), so a size from the header is never trusted for more. */
int deamon_request_body_size_ok(uint32_t command, int32_t param1, int32_t param2, int32_t body_size);

/* 1 for the commands that change the daemon or open what does: the
 * database-management session and every request served in it, and the
 * tool commands other than status and version text. */
int deamon_request_is_privileged(uint32_t command, int32_t param1);

/* The log texts of a send loop: the daemon and the client word them apart
 * (deamon_packet_messages.h). */
struct deamon_send_texts_t_ {
  const char *eintr;  /* level 4, the send is repeated */
  const char *closed; /* level 4 */
  const char *error;  /* level 1, errno and its text */
};
extern const deamon_send_texts_t_ DEAMON_SEND_TEXTS_DAEMON;
extern const deamon_send_texts_t_ DEAMON_SEND_TEXTS_CLIENT;

/* Sends all len bytes (MSG_NOSIGNAL), looping over partial sends and EINTR.
 * The number of bytes sent; 0 when the peer closed or len <= 0; -1 on an
 * error. */
long send_stream(int sock, const unsigned char *data, int len, const deamon_send_texts_t_ &texts);

/* Sends a header (length 20, "KVT", body_size = the body's size field)
 * and the body. 0, or -1 when either part was not sent whole. */
int send_packet(int sock, int command, int param1, int param2, const void *body, const deamon_send_texts_t_ &texts);

/* The client's receive side (blocking socket). Each logs under the
 * client's texts and, where the stream cannot be read on (a broken header,
 * a body that does not fit), shuts the socket down. */

/* Receives exactly len bytes. len, 0 when len <= 0, -1 when the peer
 * closed or on an error. */
long read_stream(int sock, int len, unsigned char *buffer);

/* One packet into a fixed buffer of capacity bytes (body may be null: a
 * body is then read and dropped when it is no larger than the largest
 * request body). 0, or -1 on a failure. The out values are left unchanged
 * on failure. */
int read_packet(int sock, int *command, int *param1, int *param2, void *body, int capacity);

struct deamon_packet_body_dyn_body_t_;
/* One packet with a variable-size body. On success with a body,
 * holder->payload is a malloc block of holder->size - 8 bytes (the caller
 * frees it); without a body the payload pointer stays as given. 0; -1 on
 * a failure (a body shorter than its 8 head bytes or whose head size
 * differs from the header's body size also shuts the socket down); -2
 * when the body could not be allocated (socket shut down). */
int read_packet_dyn_body(int sock, int *command, int *param1, int *param2, deamon_packet_body_dyn_body_t_ *holder);

/* Fills a header. */
void deamon_packet_make_header(deamon_packet_header_t_ *h, uint32_t command, int32_t param1, int32_t param2,
                               int32_t body_size);

/* 1 when a header's length byte is 20 and its magic "KVT". */
int deamon_packet_header_valid(const unsigned char *bytes);

#endif
