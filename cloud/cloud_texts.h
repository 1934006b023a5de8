/* Log texts and fixed texts of the cloud look-up client. BYTE-EXACT: log
 * readers and the service rely on them as written, typos included. */
#ifndef KVT1_CLOUD_TEXTS_H
#define KVT1_CLOUD_TEXTS_H

namespace cloud_text {

/* ---- DNS cache ---- */
inline constexpr char kLockName[] = "dns_cache_lock_";
// The conversions in these formats fix what a caller passes: %d reads an int and %s a
// null-terminated char pointer, so a std::string goes in through c_str().
inline constexpr char kSetLimit[] = " Set internal dns cache limit = [%d]";
inline constexpr char kSetTimeout[] = " Set internal dns cache timeout_sec = [%d]";
inline constexpr char kAddrByCache[] = "Succeeded to get host address by cache [%s:%s]";
inline constexpr char kNameByCache[] = "Succeeded to get host name by cache . [%s:%s]";
inline constexpr char kClearCache[] = "Clear to dns cache [%d:%d]";
inline constexpr char kLockFail[] = "Failed to acquire lock. [%s]";
// The address form writes "count=" and a slash after the number, the name form below only a comma,
// so one log pattern does not match both.
inline constexpr char kInsertAddr[] = "Insert to dns cache [count=%d/%s:%s]";
inline constexpr char kInsertName[] = "Insert to dns cache [%d,%s:%s]";
// A log search for "Succeeded" finds the two cache lines above, but neither this text nor the
// next.
inline constexpr char kGotAddr[] = "Succeedt to get host address [%s:%s]";
inline constexpr char kGotName[] = "Succeedt to get host name [%s:%s]";
// The unspecified IPv4 address as text; no remote host can have it, so it cannot be mistaken for a
// resolved one.
inline constexpr char kUnresolved[] = "0.0.0.0";

/* ---- transport ---- */
inline constexpr char kSendLine[] = "Send HTTP requests = [%s]";
// The three header names include the colon because mask_for_trace compares the start of a line
// with them, ignoring case, and cuts the line after the match: "hv-access: abc" is traced as
// "hv-access:".
inline constexpr char kProxyAuthHeader[] = "Proxy-Authorization:";
inline constexpr char kAccessHeader[] = "HV-Access:";
inline constexpr char kUserAgentHeader[] = "User-Agent:";

/* ---- connection ---- */
inline constexpr char kTryConnectProxy[] = "Try connect proxy server. [%s:%s]";
inline constexpr char kTryConnect[] = "Try connect server. [%s:%s]";
inline constexpr char kResolvFail[] = "Failed to resolv hostname. host=%s";
inline constexpr char kTryResolv[] = "Try to resolv server IP [%s:%s]";
// Three strings, one more than the line above; the third follows the closing bracket.
inline constexpr char kNoServerIp[] = "Cannot obtain server IP address [%s:%s]. %s";
inline constexpr char kTryCreateSocket[] = "Try to create socket.";
inline constexpr char kSocketFail[] = "Cannot create socket. %s";
inline constexpr char kSockoptFail[] = "Cannot set sockopt. %s";
inline constexpr char kTryNonBlocking[] = "Try to set non blocking mode.";
inline constexpr char kNonBlockingFail[] = "Cannot set non blocking mode. ioctl failed. %s";
inline constexpr char kTryConnectServer[] = "Try to connect server.";
inline constexpr char kConnectTimeout[] = "Cannot connect server by timeout [%s:%s]. %s";
inline constexpr char kConnectFail[] = "Cannot connect server [%s:%s]. %s";
inline constexpr char kTryBlocking[] = "Try to set blocking mode.";
inline constexpr char kBlockingFail[] = "Cannot set blocking mode. ioctl failed. %s";
inline constexpr char kProxyFail[] = "Cannot connect proxy server [%s:%s].";
inline constexpr char kStartSsl[] = "Start SSL connection.";
inline constexpr char kStartSslFail[] = "Cannot start SSL connection [%s:%s].";
inline constexpr char kConnected[] = "Succeeded to connect server.";
inline constexpr char kSocketClosed[] = "socket has been closed.";
inline constexpr char kTryCloseSsl[] = "Try to close SSL connection.";
inline constexpr char kClosedSsl[] = "Succeeded to close SSL connection.";
inline constexpr char kTryCloseSocket[] = "Try to close socket.";
inline constexpr char kClosedSocket[] = "Succeeded to close socket.";
inline constexpr char kTryReconnect[] = "Try to reconnect connection.";
inline constexpr char kSendClosed[] = "Failed to send request. socket has been closed.";
inline constexpr char kReadHeadersFail[] = "Failed read HTTP headers.";
inline constexpr char kHeaderLine[] = "Read HTTP response headers[%d] = [%s]";
inline constexpr char kNoHeaders[] = "Failed No HTTP headers.";
inline constexpr char kBadStatus[] = "Invalid HTTP Status. value = %d";
inline constexpr char kStartBody[] = "Start reading response body. size = %d";
inline constexpr char kBodyFail[] = "Failed read HTTP body";
inline constexpr char kBodyLine[] = "Read text body . line = [%s]";
inline constexpr char kBadContentLength[] = "Invalid Content-Length. value = [%s]";
// Both values are unsigned long, the type of kMaxAnswerBody, which prints as 1048576; another
// integer type needs a cast first.
inline constexpr char kOverCap[] = "The answer body is larger than the cap. size = %lu , cap = %lu";
// Takes two ints, unlike kOverCap; counts up to kMaxAnswerBody fit.
inline constexpr char kBodyShort[] =
    "Failed read HTTP body. The connection closed early. readed_size=%d , content_length=%d";
inline constexpr char kNotReusable[] = "The answer framing was not exact; the connection will not be kept.";

/* ---- pool ---- */
inline constexpr char kMaxReached[] = "Failed to get connection. connection max = %d";
inline constexpr char kCreate[] = "Create connection.";
// The count is taken before the connection leaves the idle list: with three idle it prints 3, and
// two remain.
inline constexpr char kGetIdle[] = "Get connection. count=%d";
inline constexpr char kGetFailDestroy[] = "Failed to get connection. destroy connection.";
inline constexpr char kTimeoutReconnect[] = "Connection has been closed by timeout. reconnect connection.";
inline constexpr char kStaleReconnect[] =
    "Connection has unread bytes or was closed by the server. reconnect connection.";
// Shared by both reconnect paths of the pool, for unread input and for the keep-alive limit; the
// line logged before it tells which one failed.
inline constexpr char kReconnectFailDestroy[] = "Failed to get connection and reconnect. destroy connection.";
// Idle connections first, then the configured maximum. The maximum is checked against connections
// in use, so the two numbers are not a fill level.
inline constexpr char kPoolSize[] = "Connection pool size=%d/%d";
inline constexpr char kNotCompleted[] = "Connection was not completed . Try to remove connection. size=%d/%d";
inline constexpr char kCloseNoKeepAlive[] = "Try to close connection. keep-alive disabeled.";
inline constexpr char kCloseIdle[] = "Try to close connection.";

/* ---- look-up API ---- */
inline constexpr char kUserAgentPrefix[] = "User-Agent: Quorvanta SDK/";
inline constexpr char kPostDirect[] = "POST / HTTP/1.1\r\n";
inline constexpr char kPostAbsolute[] = "POST http://";
inline constexpr char kPostAbsoluteEnd[] = "/ HTTP/1.1\r\n";

}  // namespace cloud_text

#endif
