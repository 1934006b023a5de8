/* Byte-exact texts of the client library's log lines: log readers and
 * tests compare them, typos and blanks included. */
#ifndef KVT1_PT2_MESSAGES_H
#define KVT1_PT2_MESSAGES_H

#define PT2_MSG_CONF_PATH "Config File Path = [%s]"
#define PT2_MSG_SOCKET_FAIL "Failed create socket , server_addr.sun_path  = %s , errno = %d ,strerror = %s"
#define PT2_MSG_CONNECT_FAIL "Failed connect deamon , client fd = %d , errno = %d ,strerror = %s"
#define PT2_MSG_END_SEND "Fail send_packet ... [%d] , continue %s"
#define PT2_MSG_END_READ "Fail read_packet ... [%d] , continue %s"
#define PT2_MSG_END_COMMAND "Bad command ... [%d] , continue %s"
#define PT2_MSG_END_RETURN "Bad return ... [%d] , continue %s"

#endif
