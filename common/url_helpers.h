/* Escapes of URL texts, and the parts of a URL or path cut out of a text
 * without building a CUrlComponents. */
#ifndef KVT1_URL_HELPERS_H
#define KVT1_URL_HELPERS_H

#include <string>

/* '+' becomes a space, "%XX" its byte, any other '%' a '?'. out needs
 * strlen(in) + 1 bytes (decoding never grows a text). Returns the bytes
 * written, without the NUL. */
int UrlDecode(const char *in, char *out);
/* UrlDecode of the text; the result ends at the first decoded NUL. */
std::string UrlDecodeString(const std::string &in);
/* Space becomes '+', letters, digits and -_.!~*'() are kept, every other
 * byte becomes "%XX". Writes at most out_size bytes, NUL included: returns
 * the bytes written without the NUL, or -1 (out left empty when out_size
 * is not 0) when the whole encoding does not fit. 3 * strlen(in) + 1
 * bytes always fit. */
int UrlEncode(const char *in, char *out, unsigned out_size);
std::string UrlEncodeString(const std::string &in);

extern "C" {
/* Percent-encodes everything but ASCII letters, digits and !'()*-._~.
 * Takes no size: out must hold 3 * strlen(in) + 1 bytes. Returns the bytes
 * written, without the NUL. */
int url_prcnt_enc(const char *in, char *out);
}

/* The text before the first ':'; empty without one. */
std::string get_scheme_from_url(std::string url);
/* The host of "scheme://[userinfo@]host[:port]...": userinfo is skipped,
 * an IPv6 literal keeps its brackets ("[::1]"; strip them before name
 * resolution). Empty when the first ':' is not followed by "//". */
std::string get_host_from_url(std::string url);
/* The port after the host (after a bracketed literal's ']'), empty when
 * the URL names none or the first ':' is not followed by "//". */
std::string get_port_from_url(std::string url);
/* From the first '/', '?' or '#' after "//" to the end ('/' put in front
 * of a '?' or '#'); "/" otherwise. */
std::string get_path_from_url(std::string url);
/* The path up to '?' or '#', from its last '/' on (when that '/' is not
 * the first character), else all of it. */
std::string get_file_from_path(std::string path);
/* From the first '?' on; empty without one. */
std::string get_param_from_path(std::string path);
/* From the last '.' on; empty without one. */
std::string get_extention_from_file(std::string file);

#endif
