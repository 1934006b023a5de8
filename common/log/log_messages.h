/* BYTE-EXACT TEXTS of the trace log and its console variants.
 *
 * Log readers and the tools that watch these files match these texts as
 * they are, spelling and spacing included. Do not reword, re-space or
 * correct them; a change here is a change of the file format. */
#ifndef KVT1_LOG_MESSAGES_H
#define KVT1_LOG_MESSAGES_H

/* File names: "<dir>/<prefix>trace.log"; a rotated file takes
 * "<dir>/<prefix>traceYYYYMMDDhhmmss.log". */
#define KVT1_TRACE_FILE_FORMAT "%s/%strace.log"
#define KVT1_TRACE_ROTATED_STEM_FORMAT "%strace"
#define KVT1_LOG_ROTATED_FORMAT "%s/%s%04d%02d%02d%02d%02d%02d.log"
/* A second rotation within one second. */
#define KVT1_LOG_ROTATED_AGAIN_FORMAT "%s/%s%04d%02d%02d%02d%02d%02d_%d.log"

/* One trace line: date, time, process id, then the text, which starts with
 * the thread id, the level and the function name. */
#define KVT1_TRACE_LINE_FORMAT "%04d/%02d/%02d %02d:%02d:%02d %d %s\n"
#define KVT1_TRACE_TEXT_PREFIX_FORMAT "0x%08X %d [ %s ] - "

/* One line of the service and telemetry logs: date, tab, time, tab, record. */
#define KVT1_LOG_DATED_LINE_FORMAT "%04d/%02d/%02d\t%02d:%02d:%02d\t%s\n"

/* Written on standard error, without a line end: the trace log cannot
 * report its own failures through itself. */
#define KVT1_TRACE_MSG_OPEN_FAILED "Failed open file [%s] , errno = %d , strerror = %s"
#define KVT1_TRACE_MSG_RENAME_FAILED "Failed rename file [%s] -> [%s] , errno = %d , strerror = %s"
#define KVT1_TRACE_MSG_REMOVE_FAILED "Failed remove old file [%s] , errno = %d , strerror = %s"
#define KVT1_TRACE_MSG_THREAD_FAILED "Failed start trace log thread , errno = %d , strerror = %s"

/* GetCurrentTimeMillis. */
#define KVT1_TIME_STAMP_FORMAT "TIMESTAMP[%s] : %d/%02d/%02d %02d:%02d:%02d.%06ld"

#endif
