/* URL normalisation codes and the C-linkage form of the normaliser. The
 * member functions of CUrlComponents (url_components.h) run the same
 * algorithm; set() uses those. */
#ifndef KVT1_URL_NORMALIZE_H
#define KVT1_URL_NORMALIZE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the normalisers; 0 is success and the text is then rewritten,
 * otherwise the text is left as it was. */
#define URL_NORM_OK 0
#define URL_NORM_NO_AUTHORITY 1 /* no "://" */
#define URL_NORM_TOO_SHORT 2    /* text ends at or right after the first host character */
#define URL_NORM_DOUBLE_DOT 3   /* ".." in the authority */
#define URL_NORM_BAD_BRACKET 4  /* '[' without ']' (member); ':' + non-digit (C form) */
#define URL_NORM_BAD_PORT 5     /* second ':', too long, non-digit or above 65535 */
#define URL_NORM_BAD_EDGE 6     /* begins with '.', or ends with two of ':' and '.' */
#define URL_NORM_BAD_START 7    /* begins with '#', '/', ':' or '?' (member only) */
/* The text is too long for the int offsets of the interface. */
#define URL_NORM_TOO_LONG 0x10004 /* KVT1_ERR_BUFFEROVERFLOW */

/* Rewrites the NUL-terminated url in place; the buffer must hold one byte
 * more than the text and its terminator. authority_start receives the
 * offset after "://", rest_position where the rewritten rest begins. */
int url_normalization(char *url, int *authority_start, int *rest_position);

#ifdef __cplusplus
}
#endif

#endif
