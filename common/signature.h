/* The SDK signature: a 32-hex-digit text that identifies the build of the
 * running program, sent with every database download request. */
#ifndef KVT1_SIGNATURE_H
#define KVT1_SIGNATURE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Text stored when the program file cannot be read. */
#define KVT1_BAD_SIGNATURE "__BAD_SIGNATURE__"

/* The 8 printable characters mixed into every signature of this SDK. */
extern const char kvt1_signature_own_constant[9];

/* The signature of the program or shared-library file that holds the
 * caller; computed once, by the first call (other threads calling
 * meanwhile wait for it), then returned as stored. */
const char *signature_kvt1(void);

/* The signature of the file at path into out (33 bytes): MD5 text of the
 * MD5 text of the file followed by the own constant. 0, or -1 with
 * KVT1_BAD_SIGNATURE in out when the file cannot be read. */
int signature_kvt1_of_file(const char *path, char *out);

#ifdef __cplusplus
}
#endif

#endif
