/* BYTE-EXACT TEXTS of the daemon's own standard-error lines.
 *
 * Operators and the scripts that start the daemon read these lines; do
 * not reword them once written. */
#ifndef KVT1_DEAMON_MESSAGES_H
#define KVT1_DEAMON_MESSAGES_H

/* Fewer than two arguments. */
#define KVT1D_USAGE "Usage: kvt1d <configuration path> <pid file>\n"

/* A start that failed: the file, key or path of the failing step, then the
 * first error that step logged. */
#define KVT1D_START_FAILED "kvt1d: cannot start: %s: %s\n"
#define KVT1D_START_FAILED_NO_SUBJECT "kvt1d: cannot start: %s\n"
/* The step failed without logging an error of its own. */
#define KVT1D_START_FAILED_UNKNOWN "failed, see the trace log"

/* SIGBUS: the address, then the cause, as one line written with write(2). */
#define KVT1D_SIGBUS_HEAD "kvt1d: SIGBUS at address "
#define KVT1D_SIGBUS_TAIL \
  ": a mapped database image was truncated or could not be read from its disk; exiting with status 6\n"

#endif
