/* The one reader of the key-value configuration files (kvt1.conf,
 * properties.conf). Every reader of the daemon, the engines, the client
 * library and the embedded library describes its keys as a table of fixed
 * text slots and lets this module parse the lines:
 *
 *   - lines of up to 8,191 characters; a longer line is read to its end and
 *     only its first 8,191 characters count (its tail is never taken for a
 *     line of its own);
 *   - a line whose first character is '#' is a comment; the line is cut at
 *     its first CR and its first LF; a line without '=' is skipped;
 *   - the key is the text before the first '=' (at most 128 bytes, else
 *     KVT1_ERR_BUFFEROVERFLOW, logged with the line number and the key's
 *     first characters only); key and value are trimmed with tools_trim;
 *   - the key is compared exactly with the table; a value that does not fit
 *     its slot (length >= slot size) fails the read with
 *     KVT1_ERR_BUFFEROVERFLOW; a later line for a key overwrites the value;
 *     unknown keys are ignored.
 *
 * Defaults, value checks and what is copied where stay with each reader;
 * the number and switch helpers below give them one reading of a value. */
#ifndef KVT1_KV_CONFIG_H
#define KVT1_KV_CONFIG_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KV_CONFIG_LINE_MAX 8192 /* bytes of one line, NUL included */
#define KV_CONFIG_KEY_MAX 128   /* longest key in bytes */
#define KV_CONFIG_PATH_MAX 1024 /* bytes of a resolved file path */

/* Key flags. */
#define KV_CONFIG_SECRET 0x1u /* value is never written to the log */
#define KV_CONFIG_PERCENT_ENCODE                         \
  0x2u /* value is percent-encoded (tools_url_prcnt_enc) \
          before it is trimmed, so blanks at its ends    \
          stay as %20 */

/* A log level that writes no line. */
#define KV_CONFIG_NO_LOG (-1)

/* One known key: its name, the slot its value is copied into (NUL-terminated,
 * so the longest value is slot_size - 1 characters) and flags. */
typedef struct kv_config_key_s {
  const char *name;
  char *slot;
  size_t slot_size;
  unsigned flags;
} kv_config_key_t;

/* How one reader logs. Levels are WriteLog levels or KV_CONFIG_NO_LOG. */
typedef struct kv_config_options_s {
  /* Function name of every line written by the reader. */
  const char *function;
  /* Level of "Fail open file . file = %s , errno = %d, strerror = %s". */
  int open_fail_level;
  /* Not null: "Start reading <kind> file. file = [%s]" at level 3 after
   * the file has been opened ("config", "property"). */
  const char *kind;
  /* Level of "Invalid length. %s = %d" (where the key is, the key's length).
   * The subject is "line <n>, key <its first 16 characters>...", never the
   * line itself, which may hold a secret value. */
  int key_overflow_level;
  /* Level of "Invalid length %s = %d" (the key, the value's length). */
  int value_overflow_level;
  /* Level of "%s = [%s]" for each value taken (secret keys are never logged). */
  int value_level;
} kv_config_options_t;

/* The usual settings: open failure at level 1, "config", key overflow at
 * level 1, value overflow and values at level 4, function name as given. */
kv_config_options_t kv_config_default_options(const char *function);

/* Opens path for reading. KVT1_ERR_FILEOPENFAIL (logged as the options say)
 * or 0 with *out set; then logs the start line when options->kind is set. */
int kv_config_open(const char *path, const kv_config_options_t *options, FILE **out);

/* Reads every line of an open file into the table. Does not close fp.
 * 0, or KVT1_ERR_BUFFEROVERFLOW (over-long key or value: the read stops
 * there, the slots keep what was taken before). */
int kv_config_read_stream(FILE *fp, const kv_config_key_t *keys, size_t key_count, const kv_config_options_t *options);

/* kv_config_open, kv_config_read_stream, close. 0, KVT1_ERR_FILEOPENFAIL or
 * KVT1_ERR_BUFFEROVERFLOW. */
int kv_config_read(const char *path, const kv_config_key_t *keys, size_t key_count, const kv_config_options_t *options);

/* The file name_in_dir ("kvt1.conf") for a configuration path that names
 * either that file or its directory: "<conf_path>/<name>" when conf_path is
 * an existing directory, else conf_path itself. 0, or
 * KVT1_ERR_BUFFEROVERFLOW when the result does not fit out_size. */
int kv_config_conf_file_path(const char *conf_path, const char *name, char *out, size_t out_size);

/* The directory of the configuration: conf_path when it is an existing
 * directory, else its directory part (tools_extract_file_path). 0, or
 * KVT1_ERR_BUFFEROVERFLOW. */
int kv_config_conf_dir(const char *conf_path, char *out, size_t out_size);

/* A file beside the configuration ("properties.conf"): "<dir>/<name>" with
 * the directory of kv_config_conf_dir. 0, or KVT1_ERR_BUFFEROVERFLOW. */
int kv_config_sibling_file_path(const char *conf_path, const char *name, char *out, size_t out_size);

/* A value as a number: base 10 as strtol reads it (leading blanks and sign,
 * then digits; an empty or non-numeric text reads as 0). */
long kv_config_number(const char *value);

/* 1 when kv_config_number(value) lies in [low, high], else 0. Negative
 * values fail a range that starts at 0. */
int kv_config_in_range(const char *value, long low, long high);

/* 1 when the whole text is "1" (a switch that is on), else 0. */
int kv_config_is_on(const char *value);

#ifdef __cplusplus
}
#endif

#endif
