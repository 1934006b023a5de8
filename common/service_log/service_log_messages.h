/* BYTE-EXACT TEXTS of the service log.
 *
 * Log readers match these texts as they are, spelling included ("strerrno"
 * is what they expect). Do not reword, re-space or correct them; a change
 * here is a change of the file format. */
#ifndef KVT1_SERVICE_LOG_MESSAGES_H
#define KVT1_SERVICE_LOG_MESSAGES_H

/* Files: "<dir>/service.log", rotated to "<dir>/serviceYYYYMMDDhhmmss.log". */
#define KVT1_SERVICE_FILE_FORMAT "%s/service.log"
#define KVT1_SERVICE_ROTATED_STEM "service"

/* One line: KVT1_LOG_DATED_LINE_FORMAT of common/log/log_messages.h, which
 * the telemetry log shares. */

/* The URL field: what stands for the password of URL user information,
 * and the escapes that keep a record on one line of six fields. */
#define KVT1_SERVICE_PASSWORD_MASK "***"
#define KVT1_SERVICE_ESCAPED_TAB "%09"
#define KVT1_SERVICE_ESCAPED_LF "%0A"
#define KVT1_SERVICE_ESCAPED_CR "%0D"
/* Joins the categories of a record. */
#define KVT1_SERVICE_FIRST_CATEGORY_FORMAT "%d"
#define KVT1_SERVICE_NEXT_CATEGORY_FORMAT ":%d"

/* Function names of its trace lines. */
#define KVT1_SERVICE_FN_BEGIN "service_log_begin"
#define KVT1_SERVICE_FN_END "service_log_end"
#define KVT1_SERVICE_FN_FILE_CHANGE "service_log_file_change"

/* Its trace lines. */
#define KVT1_SERVICE_MSG_START "Start Service Log"
#define KVT1_SERVICE_MSG_STOP "Stop Service Log"
#define KVT1_SERVICE_MSG_ROTATED "Service Log file rotated."
#define KVT1_SERVICE_MSG_OPEN_FAILED "Failed open file [%s] , errno = %d , strerrno = %s"
#define KVT1_SERVICE_MSG_RENAME_FAILED "Failed rename file [%s] -> [%s] , errno = %d , strerrno = %s"
#define KVT1_SERVICE_MSG_REMOVE_FAILED "Failed remove old file [%s] , errno = %d , strerrno = %s"
#define KVT1_SERVICE_MSG_THREAD_FAILED "Failed start service log thread , errno = %d , strerror = %s"

#endif
