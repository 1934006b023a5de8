/* BYTE-EXACT TEXTS of the download client: trace lines (and the function
 * names they are written under), request line fragments and the words of the
 * server result codes. Log parsers, the download server and proxies rely
 * on them as they stand, misspellings included ("conncet", "sterror",
 * "readed_size", "delt"): never tidy, reword or re-space them. */
#ifndef KVT1_DOWNLOAD_TEXTS_H
#define KVT1_DOWNLOAD_TEXTS_H

namespace dl_text {

/* ---- function names the trace lines are written under ---- */
inline constexpr char kFnInitialize[] = "download_initialize";
// These names are plain strings, not tied to any identifier, so renaming a function in the code
// leaves its trace name unchanged. Keep it that way, because log parsers match the string and not
// the C++ name.
inline constexpr char kFnFinalize[] = "download_finalize";
// This name and the next begin with upper-case CRYPTO_, unlike the download_ names around them; a
// parser that matches by case depends on that.
inline constexpr char kFnThreadSetup[] = "CRYPTO_THREAD_setup";
inline constexpr char kFnThreadCleanup[] = "CRYPTO_THREAD_cleanup";
inline constexpr char kFnSetProxy[] = "download_set_proxy";
inline constexpr char kFnSetSource[] = "download_set_source";
inline constexpr char kFnConnect[] = "connect_server";
inline constexpr char kFnTunnel[] = "ready_proxy_by_connect";
inline constexpr char kFnStartTls[] = "start_ssl_connection";
inline constexpr char kFnVerify[] = "verify_ssl_connection";
inline constexpr char kFnRead[] = "read_ctx";
inline constexpr char kFnWrite[] = "write_ctx";
inline constexpr char kFnCloseTls[] = "close_ssl_connection";
inline constexpr char kFnSend[] = "send_requests";
inline constexpr char kFnReadLine[] = "read_response_line";
inline constexpr char kFnReadHeaders[] = "read_response_headers";
inline constexpr char kFnMakeRequests[] = "make_requests";
inline constexpr char kFnWriteBody[] = "write_response_body";
inline constexpr char kFnSendFile[] = "send_requests_from_file";
inline constexpr char kFnInfoPlain[] = "download_get_info_by_plain";
inline constexpr char kFnInfoTls[] = "download_get_info_by_ssl";
inline constexpr char kFnFilePlain[] = "download_get_file_by_plain";
inline constexpr char kFnFileTls[] = "download_get_file_by_ssl";
inline constexpr char kFnGetFile[] = "download_get_file";
inline constexpr char kFnGetFileForceHttp[] = "download_get_file_force_http";
inline constexpr char kFnPostTextTls[] = "download_post_text_by_ssl";
inline constexpr char kFnPostTextPlain[] = "download_post_text_by_plain";
inline constexpr char kFnPostFileTls[] = "download_post_file_by_ssl";
inline constexpr char kFnProtocolGetInfo[] = "dl_protocol_get_info";
inline constexpr char kFnProtocolParse[] = "dl_protocol_parse_answer";
inline constexpr char kFnProtocolGetFile[] = "dl_protocol_get_file";

/* ---- request fragments (sent to servers and proxies) ---- */
inline constexpr char kCrLf[] = "\r\n";
// The blank at the end is part of the request line, which needs exactly one blank between method
// and target. The pieces join without further spacing: kGet, kGetCgi and kHttp10End give "GET
// /get.cgi HTTP/1.0" followed by CR LF.
inline constexpr char kGet[] = "GET ";
// The absolute form of the target is the one a proxy expects for plain HTTP. The scheme is already
// included, so the host must follow directly, then the port and path.
inline constexpr char kGetAbsolute[] = "GET http://";
// CONNECT takes host:port as its target, with no scheme and no path; the request line is then
// closed by kHttp10End.
inline constexpr char kConnect[] = "CONNECT ";
// It starts with the blank that ends the target and finishes with the line break, so adding kCrLf
// right after it would give an empty line and end the headers early. A server must not answer an
// HTTP/1.0 request with chunked coding, so a body is bounded by Content-Length or by the close of
// the connection.
inline constexpr char kHttp10End[] = " HTTP/1.0\r\n";
// There is no line break here: the value and then kCrLf have to follow, or the next header would
// run into the host name.
inline constexpr char kHostHeader[] = "Host: ";
// Unlike kHostHeader, this is a whole header line with its own line break and needs nothing after
// it.
inline constexpr char kProxyConnectionClose[] = "Proxy-Connection: Close\r\n";
// The Basic scheme expects the Base64 form of user:password after the blank, followed by kCrLf. An
// encoder that wraps its output would put a line break inside the header and cut it short.
inline constexpr char kProxyAuthBasic[] = "Proxy-Authorization: Basic ";
// This fragment and the next carry their own "&" and "=", so they can only follow a query that
// already has a first parameter. The kKey names below are bare and need the separators added.
inline constexpr char kQueryIpAddr[] = "&ipaddr=";
inline constexpr char kQueryCatVersionSet[] = "&category_versionset=";
// This is the bare header name, without colon or blank. HTTP header names are case-insensitive, so
// a comparison against received headers has to ignore case.
inline constexpr char kContentLength[] = "Content-Length";
// The first parameter takes "?" and later ones take "&". With the bare keys, two parameters a and
// b become "?reqid=a&dlkey=b".
inline constexpr char kQueryFirst[] = "?";
inline constexpr char kQueryNext[] = "&";
inline constexpr char kQueryIs[] = "=";
inline constexpr char kKeyReqid[] = "reqid";
inline constexpr char kKeyDlkey[] = "dlkey";
inline constexpr char kKeyKvtver[] = "kvtver";
inline constexpr char kKeyDbversion[] = "dbversion";
inline constexpr char kKeySignature[] = "signature";
inline constexpr char kGetCgi[] = "/get.cgi";
/* FC_PROTOCOL values. */
inline constexpr char kProtocolPlain[] = "0";
inline constexpr char kProtocolTls[] = "1";
// The name is also spelled out inside the text of kVerifyOff, so the two have to change together
// or the trace would point to the wrong variable.
inline constexpr char kVerifySwitchVariable[] = "KVT1_TLS_VERIFYCERT_ENABLE";

/* ---- words of the server result codes ---- */
inline constexpr char kWordSuccess[] = "Success";
// The full stop belongs to the word. Some of these words end with one and others, such as
// kWordSuccess and kWordUnknown, do not, so code that adds punctuation must not assume either
// form.
inline constexpr char kWordDeltaExpired[] = "Delta update files are expired.";
inline constexpr char kWordInvalidParameter[] = "Invalid parameter.";
inline constexpr char kWordDbError[] = "Internal database server error.";
inline constexpr char kWordWebError[] = "Internal web server error.";
inline constexpr char kWordUnknown[] = "Unknown Error";
// It differs from kWordUnknown in both case and wording, so the two are not interchangeable for a
// parser.
inline constexpr char kVerifyUnknown[] = "UNKNOWN";

/* ---- TLS library ---- */
inline constexpr char kAlreadyInitialized[] = "Already initialized Openssl library.";
inline constexpr char kInitializing[] = "Initializing Openssl library.";
inline constexpr char kNotSeeded[] =
    "The random generator could not be seeded from the system. TLS connections will fail.";
inline constexpr char kFinalizing[] = "Finalizing Openssl library.";
inline constexpr char kThreadSetupDone[] = "CRYPTO_THREAD_setup complete.";
inline constexpr char kThreadCleanupDone[] = "CRYPTO_THREAD_cleanup complete.";

/* ---- settings ---- */
inline constexpr char kProxyHost[] = "proxy_host = %s";
// Ports are printed with %s here and in the connect texts, so they are passed as text; an int in
// that place would be read as a pointer.
inline constexpr char kProxyPort[] = "proxy_port = %s";
inline constexpr char kProxyUser[] = "proxy_user = %s";
inline constexpr char kSourceIp[] = "source_ip_v4 = %s";
inline constexpr char kSourcePortSt[] = "source_port_st = %s";
inline constexpr char kSourcePortEd[] = "source_port_ed = %s";

/* ---- connecting ---- */
inline constexpr char kTryConnectProxy[] = "Try connect proxy server. [%s:%s]";
inline constexpr char kTryConnect[] = "Try connect server. [%s:%s]";
// The order is address, position, total. With the second of three addresses the line ends in "(2
// of 3)."
inline constexpr char kTryAddress[] = "Try address [%s] (%d of %d).";
inline constexpr char kConnectLimitReached[] =
    "Cannot connect server [%s:%s]. The connect time limit ran out before address %d of %d.";
// Failures of getaddrinfo are reported by its return value, and errno is meaningful only for
// EAI_SYSTEM, so the number and the text should come from the same source.
inline constexpr char kResolveFail[] = "Cannot obtain server IP address [%s:%s] , errno = %d , strerror = %s";
inline constexpr char kSocketFail[] = "Cannot create socket. errno = %d ,sterror = %s";
inline constexpr char kBindIp[] = "bind socket[%d] SOURCE_IP_V4[%s]";
// The "-" stands in the place of the address, so this format takes only the socket number, while
// kBindIp takes the socket and a string. kBindPort and kBindPortNone differ in the same way.
inline constexpr char kBindIpNone[] = "bind socket[%d] SOURCE_IP_V4[-]";
// The two range limits are strings but the chosen port is an int: "40000", "40010" and 40003 give
// "bind source_port_st[40000] source_port_ed[40010] random[40003]".
inline constexpr char kBindRandom[] = "bind source_port_st[%s] source_port_ed[%s] random[%d]";
inline constexpr char kBindPort[] = "bind socket[%d] SOURCE_PORT[%d]";
inline constexpr char kBindPortNone[] = "bind socket[%d] SOURCE_PORT[-]";
inline constexpr char kBindFail[] = "Failed bind socket[%d] . errno = %d , errstr = %s";
inline constexpr char kSockoptFail[] = "Cannot set sockopt. errno = %d ,sterror = %s";
inline constexpr char kConnectFail[] = "Cannot connect server [%s:%s]. errno = %d ,sterror = %s";

/* ---- proxy tunnel ---- */
inline constexpr char kTunnelSend[] = "Send proxy connect requests to server.";
inline constexpr char kProxyAuthorized[] = "Using proxy authorized.";
inline constexpr char kTunnelSendFail[] = "Failed send HTTP requests.(Proxy)";
inline constexpr char kTunnelReadFail[] = "Failed read HTTP headers.(Proxy)";
// In printf %i and %d mean the same, so the spelling makes no difference to the output.
inline constexpr char kTunnelHeaderLine[] = "Read HTTP response headers[%i] = [%s]";
inline constexpr char kTunnelNoHeader[] = "Failed No HTTP headers.(Proxy)";
inline constexpr char kTunnelBadStatus[] = "Invalid HTTP Status.(Proxy) value = %d";
// In TLS the client speaks first, so no bytes are expected from the far end between the proxy's
// answer and the handshake. Bytes already read past the answer would also be missing from the
// socket when the TLS library starts reading it.
inline constexpr char kTunnelExtraBytes[] =
    "Failed read HTTP headers.(Proxy) The proxy sent %d bytes after its answer.";
inline constexpr char kTunnelEstablished[] = "Established proxy connection.";

/* ---- TLS ---- */
inline constexpr char kCtxFail[] = "Cannot create CTX object. err=%s";
// This is a fragment without conversions, capital or full stop, in a form that fits an "err=%s"
// slot such as the one in kCtxFail.
inline constexpr char kNotSeededShort[] = "the random generator is not seeded";
inline constexpr char kSslFail[] = "Cannot create SSL object. err=%s";
inline constexpr char kSslFdFail[] = "Cannot connect to SSL file descriptor. err=%s";
// With SSL_ERROR_SYSCALL the cause is in errno, hence a single strerror argument. kHandshakeError
// instead takes the SSL_get_error number first and the text from the OpenSSL error queue second.
inline constexpr char kHandshakeSyscall[] = "Cannot perform SSL handshake. SSL_ERROR_SYSCALL,strerror=%s";
inline constexpr char kHandshakeError[] = "Cannot perform SSL handshake. SSL_get_error=%d , ERR_get_error=%s";
inline constexpr char kHandshakeTimeoutNote[] = "SSL_get_error = %d : timeout. (start_ssl_connection)";
inline constexpr char kHandshakeTimeout[] = "Failed SSL connect. timeout";
// A nonblocking handshake that wants to read or write more is not a failure, so this line marks a
// wait that goes on, while kHandshakeTimeout marks one that ran out.
inline constexpr char kHandshakeContinue[] = "SSL_get_error = %d : continue. (start_ssl_connection)";
inline constexpr char kHandshakeWaitFail[] =
    "Cannot perform SSL handshake. Failed select socket. errno = %d , strerror = %s";
inline constexpr char kHandshakeRetry[] = "Retry : SSL connect. (start_ssl_connection)";
inline constexpr char kVerifyOff[] =
    "Server certificate verification is turned off (KVT1_TLS_VERIFYCERT_ENABLE=0); the server [%s] is not "
    "authenticated.";
inline constexpr char kTlsStarted[] = "Success start SSL connection.";
inline constexpr char kVerifying[] = "Verify SSL connection.";
inline constexpr char kVerifyOk[] = "SSL_get_verify_result == X509_V_OK";
// SSL_get_verify_result returns a long, while %d reads an int, so the value has to be converted
// before it is passed.
inline constexpr char kVerifyResult[] = "SSL_get_verify_result = [%d]:[%s]";
inline constexpr char kVerifyFail[] = "Failed to verify_ssl_connection.";

/* ---- reads and writes ---- */
inline constexpr char kRecvFail[] = "Failed recv socket. errno = %d , strerror = %s";
inline constexpr char kSendFail[] = "Failed send socket. errno = %d , strerror = %s";
inline constexpr char kIoTimeoutNote[] = "SSL_get_error = %d : timeout.";
inline constexpr char kIoContinue[] = "SSL_get_error = %d : continue.";
inline constexpr char kReadTimeout[] = "Failed SSL_read. timeout";
inline constexpr char kReadWaitFail[] = "Cannot perform SSL read. Failed select socket. errno = %d , strerror = %s";
inline constexpr char kReadError[] = "Failed SSL_read. SSL_get_error=%d , ERR_get_error=%s";
inline constexpr char kReadRetry[] = "Retry : SSL read. (start_ssl_connection)";
inline constexpr char kReadSyscall[] = "Failed SSL_read. SSL_ERROR_SYSCALL,strerror=%s";
// At an end of stream errno can be 0, and strerror would then describe no error at all; this
// fragment gives a "strerror=%s" slot a useful text.
inline constexpr char kUnexpectedEnd[] = "unexpected end of stream";
inline constexpr char kWriteTimeout[] = "Failed SSL_write. timeout";
inline constexpr char kWriteWaitFail[] = "Cannot perform SSL write. Failed select socket. errno = %d , strerror = %s";
inline constexpr char kWriteError[] = "Failed SSL_write. SSL_get_error=%d , ERR_get_error=%s";
inline constexpr char kWriteRetry[] = "Retry : SSL write. (start_ssl_connection)";
inline constexpr char kWriteSyscall[] = "Failed SSL_write. SSL_ERROR_SYSCALL,strerror=%s";
// The (1) and (2) tell the two steps of a TLS close apart: SSL_shutdown first sends the close
// notice, and a second call waits for the one from the peer.
inline constexpr char kShutdown1[] = "Cannot shutdown SSL connection (1). err=%s";
inline constexpr char kShutdown2Syscall[] = "Cannot shutdown SSL connection (2). SSL_ERROR_SYSCALL,strerror=%s";
inline constexpr char kShutdown2Error[] = "Cannot shutdown SSL connection (2).. SSL_get_error=%d , ERR_get_error=%s";

/* ---- lines ---- */
inline constexpr char kSendLine[] = "Send HTTP requests = [%s]";
// The bound is inclusive: with a limit of 1024 the text reads "length >= 1024", so it also fits a
// line of exactly 1024. kTooManyHeaders words its limit the same way.
inline constexpr char kLineTooLong[] = "Too long line. length >= %d";
inline constexpr char kHeaderLine[] = "Read header[%d] = [%s]";
inline constexpr char kTooManyHeaders[] = "Too many header lines. count >= %d";

/* ---- requests ---- */
inline constexpr char kConnectInfo[] = "Connect download server . host=%s , port = %s";
// It differs from kConnectInfo only by the missing blank before the first full stop. The two must
// stay separate constants, since merging them would change the bytes of one trace line.
inline constexpr char kConnectFile[] = "Connect download server. host=%s , port = %s";
inline constexpr char kConnectFailed[] = "Failed conncet socket.";
inline constexpr char kStartTls[] = "Start SSL connection.";
inline constexpr char kStartTlsFailed[] = "Failed start SSL connection.";
inline constexpr char kSendRequestsFailed[] = "Failed send HTTP requests.";
// A blank would end the target inside the request line, and a CR LF would end the line itself and
// let the rest be read as further headers.
inline constexpr char kUncleanTarget[] = "Refused a request target with a blank or control character.";
inline constexpr char kSendDownload[] = "Send download requests to server.";
inline constexpr char kReadHeadersFailed[] = "Failed read HTTP headers.";
inline constexpr char kAnswerHeader[] = "Read HTTP response headers[%d] = [%s]";
inline constexpr char kAnswerHeaderTlsFile[] = "Read HTTP response headers[%i] = [%s]";
inline constexpr char kNoHeaders[] = "Failed No HTTP headers.";
inline constexpr char kBadStatus[] = "Invalid HTTP Status. value = %d";
inline constexpr char kBadContentLength[] = "Invalid Content-Length. value = [%s]";
// Both values are read as unsigned 64-bit numbers, size first and cap second; a plain int has to
// be widened before the call.
inline constexpr char kOverCap[] = "The answer body is larger than the cap. size = %llu , cap = %llu";
inline constexpr char kResultLineFailed[] = "Failed read result code.";
inline constexpr char kResultNotNumber[] = "Failed read result code. Not a number. line = [%s]";
// The number comes first and its word second, a pair that kWarningResult and kInvalidResult repeat
// in the same order.
inline constexpr char kResultCode[] = "Download server result code = [%d:%s]";
inline constexpr char kOverReading[] = "Over reading size. readed_size=%d , content_length=%d";
inline constexpr char kBodyReadFailed[] = "Failed read HTTP body";
// This text and kOverReading take int sizes, while kClosedBeforeWhole and kOverSize take long
// long. A 64-bit size passed to the %d forms would not print correctly, so the choice of text
// depends on the type of the counter.
inline constexpr char kBodyClosedEarly[] =
    "Failed read HTTP body. The connection closed early. readed_size=%d , content_length=%d";
inline constexpr char kStartBody[] = "Start reading response body. size = %d";
// The size is a long long and stands before the path. Passing an int here could make printf
// misread the path pointer that follows it.
inline constexpr char kStartFileBody[] = "Start reading response body. size = %lld , file = [%s]";
inline constexpr char kEndBody[] = "End reading response body. size = %d";
inline constexpr char kEndFileBody[] = "End reading response body. size = %lld";
// The TLS variant below has an extra blank before the full stop, so the two lines stay distinct
// for a parser.
inline constexpr char kTextLinePlain[] = "Read text body. line = [%s]";
inline constexpr char kTextLineTls[] = "Read text body . line = [%s]";
inline constexpr char kCloseTls[] = "Close SSL connection.";
inline constexpr char kCloseServer[] = "Close download server.";
inline constexpr char kWarningResult[] = "Warning result code. value = [%d:%s]";
inline constexpr char kInvalidResult[] = "Invalid result code. value = [%d:%s]";
inline constexpr char kOpenFileFailed[] = "Failed open file. path = %s , errno = %d ,strerror = %s";
// The first argument is a long long and the second a long. The two types differ in width on some
// platforms, so neither conversion can stand in for the other.
inline constexpr char kEmptyBodyByLength[] = "Empty response body. content_length = %lld , result line = %ld";
inline constexpr char kWriteFileFailed[] = "Failed write file. errno = %d ,strerror = %s";
inline constexpr char kSendHeaderFailed[] = "Failed send HTTP request header.";
inline constexpr char kSendBodyFailed[] = "Failed send HTTP request body.";
inline constexpr char kSendFileOpenFailed[] = "Failed to open file. errno=%d , strerror=%s , file=%s";
inline constexpr char kSendFileFailed[] = "Failed send HTTP request body from file.";
inline constexpr char kSendFileReadFailed[] = "Failed to read file. errno=%d , strerror=%s , file=%s";
inline constexpr char kSendFileDone[] = "Succeeded to send file. readed_size=%d";
inline constexpr char kInvalidUrl[] = "Invalid URL. url = [%s]";
inline constexpr char kBinaryData[] = "Download binary data. size = %lld";
inline constexpr char kEmptyBody[] = "Empty response body. size = %lld";
inline constexpr char kClosedBeforeWhole[] =
    "The connection closed before the whole body. readed_size = %lld , size = %lld";
inline constexpr char kOverSize[] = "Over size . readed_size = %lld , size = %lld";
// It takes the same two sizes in the same order as kOverSize and kClosedBeforeWhole, with the
// bytes read so far first and the expected size second.
inline constexpr char kCancel[] = "Cancel download file. readed_size = %lld , size = %lld";

/* ---- protocol ---- */
inline constexpr char kInvalidProtocol[] = "Invalid value FC_PROTOCOL = [%s]";
// Both arguments are ints, the request id first and then the number of lines, so swapping them
// would still compile and print a misleading trace.
inline constexpr char kTooFewLines[] = "Too few answer lines. reqid = %d , lines = %d";
inline constexpr char kInvalidVersionLine[] = "Invalid version line. reqid = %d , line = [%s]";
inline constexpr char kInvalidDigest[] = "Invalid digest in the delta list. line = [%s]";
inline constexpr char kInvalidDeltaUrl[] = "Invalid delta URL. line[%d]";
inline constexpr char kInvalidFileUrl[] = "Invalid file URL. reqid = %d";
// The "1" is written into the text and equals kProtocolTls, so this line fits only that setting;
// the sole argument is the refused URL.
inline constexpr char kRefusedPlainUrl[] = "Refused a URL that is not https while FC_PROTOCOL = 1. url = [%s]";

}  // namespace dl_text

#endif
