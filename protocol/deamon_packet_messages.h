/* Byte-exact texts of the packet loops' log lines: log readers and tests
 * compare them, typos and blanks included. The daemon and the client
 * library word their send loops apart. */
#ifndef KVT1_PROTOCOL_DEAMON_PACKET_MESSAGES_H
#define KVT1_PROTOCOL_DEAMON_PACKET_MESSAGES_H

/* Both send loops. */
#define DP_MSG_SEND_EINTR "Interrupt read by systemcall"
/* The daemon's send loop. */
#define DP_MSG_DAEMON_SEND_CLOSED "connection close write return 0"
#define DP_MSG_DAEMON_SEND_ERROR "Interrupt write by error , errno = %d , errorstr = %s"
/* The client's send loop. */
#define DP_MSG_CLIENT_SEND_CLOSED "connection close send return 0"
#define DP_MSG_CLIENT_SEND_ERROR "Interrupt send by error , errno = %d , errorstr = %s"

/* The client's receive side. */
#define DP_MSG_RECV_EINTR "Interrupt recv by systemcall"
#define DP_MSG_RECV_CLOSED "connection close recv return 0"
#define DP_MSG_RECV_ERROR "Interrupt recv by error , errno = %d , errorstr = %s"
#define DP_MSG_BROKEN "Readed data was broken."
/* Not in the daemon's texts: a packet the client cannot take whole. */
#define DP_MSG_BODY_TOO_BIG "Reply body too large , body_size = %d , buffer = %d"
#define DP_MSG_DYN_BODY_BAD "Reply body malformed , body_size = %d , head size = %u"
#define DP_MSG_DYN_BODY_NOMEM "Failed allocate reply body , body_size = %d"

#endif
