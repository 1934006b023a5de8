/* Byte-exact: log lines and texts of the content library that log
 * readers and callers match. Do not tidy. */
#ifndef KVT1_CONTENT_MESSAGES_H
#define KVT1_CONTENT_MESSAGES_H

// configuration
#define UC_MSG_FILE_NOT_EXISTS "File not exists. file=%s"
#define UC_MSG_DB_PATH "DB_PATH=%s"
// The single-language init logs this twice: first the value as read from kvt1.conf, possibly
// empty, then the uc.conf path finally chosen.
#define UC_MSG_CONFIG_PATH "config_path=%s"
// Reports only a missing per-language uc.conf, after which the init falls back to the plain one.
#define UC_MSG_FILE_NOT_FOUND "File not found. file = %s"
#define UC_MSG_INIT_FAILED "Failed to init. file not exists. file=%s"
#define UC_MSG_EXTRA_DL_LANG "EXTRA_DL_LANG=%s"
#define UC_MSG_MAKE_CONFIG_VALUE "make_config_value"
#define UC_MSG_CONF_LANG "conf_lang=%s"
#define UC_MSG_HAN2ZEN "han2zen=%s"
#define UC_MSG_ENCODINGS "encodings=%s"
#define UC_MSG_SPLIT "split=%s"
#define UC_MSG_MECAB_DIC "mecab_dic=%s"
// Carries the key alone, so the rejected value stays out of the log.
#define UC_MSG_REFUSED_VALUE "Refused value. key=%s"

// hash database
#define UC_MSG_FAILED_TO_OPEN "Failed to open. file=%s"
// WriteLog is checked as printf-style, so the size argument has to be an unsigned long long, as
// has the offset in the next text.
#define UC_MSG_BAD_TABLE "Bad table. file=%s size=%llu slots=%u"
#define UC_MSG_BAD_BLOCK "Bad block. file=%s offset=%llu"
#define UC_MSG_REFUSED_CATEGORY "Refused category name. file=%s index=%d"
#define UC_MSG_TOO_MANY_CATEGORIES "Too many categories. file=%s limit=%d"
// Leaves the element and its quoted attribute open, so whatever is appended has to close both.
#define UC_MSG_MMAP_OPEN_ERROR_HEAD "<error msg='mmap open error "
#define UC_MSG_MMAP_OPEN_FAILED "open file failed"
#define UC_MSG_MMAP_ERROR "mmap error "
#define UC_MSG_NO_SUCH_KEY "There is no such key in cache"

// classifier
#define UC_MSG_GET_RESULTS "get_results(): (category,value) =(%s,%1.4f)"
#define UC_MSG_DROP "drop: (max_count,w) = (%d,%0.1f)"
#define UC_MSG_PROCESS_ENTER "window_osb_t::process()"
#define UC_MSG_PROCESS_RETURN "window_osb_t::process() return"
#define UC_MSG_PROCESS_COUNT "c=%d:result=%s,"
#define UC_MSG_RESULT_SET "default"

#endif
