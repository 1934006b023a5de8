/* The release's identity as text. Each call formats into a process-wide
 * buffer that the next call rewrites: callers copy the text at once. */
#ifndef KVT1_VERSION_STRINGS_H
#define KVT1_VERSION_STRINGS_H

#ifdef __cplusplus
extern "C" {
#endif

const char *version_get_string(void);           /* the banner */
const char *version_get_number(void);           /* the full version number */
const char *version_get_short_number(void);     /* product release and SDK version */
const char *version_get_sdk_and_revision(void); /* formatted once, then kept */

#ifdef __cplusplus
}
#endif

#endif
