/* Byte-exact texts of the client library's log lines: log readers and
 * tests compare them, typos and blanks included. */
#ifndef KVT1_PT2_MESSAGES_H
#define KVT1_PT2_MESSAGES_H

#define PT2_MSG_SEND_EINTR "Interrupt read by systemcall"
#define PT2_MSG_SEND_CLOSED "connection close send return 0"
#define PT2_MSG_SEND_ERROR "Interrupt send by error , errno = %d , errorstr = %s"
#define PT2_MSG_RECV_EINTR "Interrupt recv by systemcall"
#define PT2_MSG_RECV_CLOSED "connection close recv return 0"
#define PT2_MSG_RECV_ERROR "Interrupt recv by error , errno = %d , errorstr = %s"
#define PT2_MSG_BROKEN "Readed data was broken."
#define PT2_MSG_CONF_PATH "Config File Path = [%s]"
#define PT2_MSG_SOCKET_FAIL "Failed create socket , server_addr.sun_path  = %s , errno = %d ,strerror = %s"
#define PT2_MSG_CONNECT_FAIL "Failed connect deamon , client fd = %d , errno = %d ,strerror = %s"
#define PT2_MSG_END_SEND "Fail send_packet ... [%d] , continue %s"
#define PT2_MSG_END_READ "Fail read_packet ... [%d] , continue %s"
#define PT2_MSG_END_COMMAND "Bad command ... [%d] , continue %s"
#define PT2_MSG_END_RETURN "Bad return ... [%d] , continue %s"
/* Not in the daemon's texts: a reply the client cannot take whole. */
#define PT2_MSG_BODY_TOO_BIG "Reply body too large , body_size = %d , buffer = %d"
#define PT2_MSG_DYN_BODY_BAD "Reply body malformed , body_size = %d , head size = %u"
#define PT2_MSG_DYN_BODY_NOMEM "Failed allocate reply body , body_size = %d"

#endif
