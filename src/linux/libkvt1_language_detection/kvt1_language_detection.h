/* Language detection: the language of a UTF-8 text among the 47 of the
 * built-in profile, as a code ("de", "zh-cn", ...), "unknown" or "empty",
 * with a score. */
#ifndef KVT1_LANGUAGE_DETECTION_H
#define KVT1_LANGUAGE_DETECTION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The SDK's opaque handle (as in kvt1.h; the same typedef may repeat). */
typedef void *HCTE;

/* contents: NUL-terminated UTF-8; language: at least 64 bytes. handle and
 * option are ignored. Returns 0. */
int kvt1_language_detection(HCTE handle, const char *contents, int option, char *language, double *score);
/* length bytes at data (NULs allowed); lang: at least 8 bytes. */
void langdetect_detect_with_score(const char *data, uint32_t length, char *lang, double *score);
void langdetect_detect(const char *data, uint32_t length, char *lang);

#ifdef __cplusplus
}
#endif

#endif
