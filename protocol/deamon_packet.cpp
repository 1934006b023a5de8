// The header and the request tables; the send and receive loops are in
// deamon_packet_stream.cpp.
#include "protocol/deamon_packet.h"

#include <cstring>

// Judges requests from their header fields alone, and builds or recognises the header itself; no
// function here keeps state or reads a body. One switch ties a command to the exact body size it
// may announce, a second picks out the privileged commands. Both answer 1 or 0 and leave acting on
// it to the caller.
int deamon_request_body_size_ok(uint32_t command, int32_t param1, int32_t param2, int32_t body_size) {
  switch (command) {
    case DEAMON_CMD_CHECK_URL:
      // param2 picks the layout: 1 takes 5984 bytes, 2 and 4 share 11460, and a 3 is refused at
      // any size, 0 included.
      if (param2 == 1) return body_size == DEAMON_BODY_CHECK2_SIZE;
      if (param2 == 2 || param2 == 4) return body_size == DEAMON_BODY_CHECK3_SIZE;
      return 0;
    case DEAMON_CMD_UPDATE: return body_size == 0 || body_size == DEAMON_BODY_EXTRA_SIZE;
    case DEAMON_CMD_RELOAD:
      // An echo of reply 12, which may come without a body.
      return body_size == 0 || body_size == DEAMON_BODY_UPDATE_SIZE;
    case DEAMON_CMD_DOWNLOAD_COMPLETE: return body_size == 0 || body_size == DEAMON_BODY_DOWNLOAD_SIZE;
    case DEAMON_CMD_ADD_USRDB: return body_size == DEAMON_BODY_USRDB_SIZE;
    // Sub-command 7 needs exactly 24 bytes; the others, unknown numbers too, need 0.
    case DEAMON_CMD_TOOL: return body_size == (param1 == DEAMON_TOOL_CAT_VERSIONSET ? DEAMON_BODY_CATVERSET_SIZE : 0);
    case DEAMON_CMD_ADD_USRCATEGORY: return body_size == DEAMON_BODY_USRCATEGORY_SIZE;
    case DEAMON_CMD_CATEGORIZE: return body_size == DEAMON_BODY_CATEGORIZE_SIZE;
    default:
      // Every other command, known or not, has no body.
      return body_size == 0;
  }
}

int deamon_request_is_privileged(uint32_t command, int32_t param1) {
  switch (command) {
    case DEAMON_CMD_DBMNG_BEGIN:
    case DEAMON_CMD_DBMNG_END:
    case DEAMON_CMD_UPDATE:
    case DEAMON_CMD_RELOAD:
    case DEAMON_CMD_DOWNLOAD:
    case DEAMON_CMD_DOWNLOAD_COMPLETE:
    case DEAMON_CMD_OPEN_USRDB:
    case DEAMON_CMD_CLOSE_USRDB:
    case DEAMON_CMD_ADD_USRDB:
    case DEAMON_CMD_EXTRA_DOWNLOAD:
    case DEAMON_CMD_EXTRA_DOWNLOAD_COMPLETE:
    case DEAMON_CMD_KEYWORD_DOWNLOAD:
    case DEAMON_CMD_KEYWORD_DOWNLOAD_COMPLETE:
    case DEAMON_CMD_OPEN_USRCATEGORY:
    case DEAMON_CMD_CLOSE_USRCATEGORY:
    case DEAMON_CMD_ADD_USRCATEGORY:
    case DEAMON_CMD_DEL_OLD_MMAP: return 1;
    // The exceptions are listed here, so an unknown tool number such as 9 yields 1, while an
    // unknown command falls to the default and yields 0.
    case DEAMON_CMD_TOOL: return param1 != DEAMON_TOOL_STATUS && param1 != DEAMON_TOOL_VERSION;
    default: return 0;
  }
}

void deamon_packet_make_header(deamon_packet_header_t_ *h, uint32_t command, int32_t param1, int32_t param2,
                               int32_t body_size) {
  h->header_length = DEAMON_PACKET_HEADER_LENGTH;
  // Copies three bytes, as magic has no room for a terminator.
  memcpy(h->magic, "KVT", 3);
  h->command = command;
  h->param1 = param1;
  h->param2 = param2;
  h->body_size = body_size;
}

// Reads only the first four bytes, so command and body_size are still unjudged after a 1.
int deamon_packet_header_valid(const unsigned char *bytes) {
  return bytes[0] == DEAMON_PACKET_HEADER_LENGTH && memcmp(bytes + 1, "KVT", 3) == 0;
}
