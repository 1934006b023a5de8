/* BYTE-EXACT TEXTS of the configuration reader.
 *
 * Log readers match these texts as they are, spacing included ("Invalid
 * length." with the dot for a key, without it for a value). Do not reword,
 * re-space or correct them. */
#ifndef KVT1_KV_CONFIG_MESSAGES_H
#define KVT1_KV_CONFIG_MESSAGES_H

#define KV_CONFIG_FN_DEFAULT "kv_config_read"
/* The kind of file of the default options, in KV_CONFIG_MSG_START. */
#define KV_CONFIG_KIND_CONFIG "config"

#define KV_CONFIG_MSG_OPEN_FAILED "Fail open file . file = %s , errno = %d, strerror = %s"
#define KV_CONFIG_MSG_START "Start reading %s file. file = [%s]"
/* The subject is KV_CONFIG_KEY_OVERFLOW_SUBJECT, never the line: the line
 * may carry a secret value. */
#define KV_CONFIG_MSG_KEY_OVERFLOW "Invalid length. %s = %d"
#define KV_CONFIG_MSG_VALUE_OVERFLOW "Invalid length %s = %d"
#define KV_CONFIG_MSG_VALUE "%s = [%s]"

/* Where the over-long key is: its line number and its first characters. */
#define KV_CONFIG_KEY_OVERFLOW_SUBJECT "line %lu, key %.*s..."
#define KV_CONFIG_KEY_OVERFLOW_SHOWN 16

#endif
