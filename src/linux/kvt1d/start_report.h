/* The one standard-error line of a daemon start that failed. The start
 * steps (pid file, kvt1.conf, properties.conf, the engines' settings, the
 * socket) each name what they work on; the first error logged during the
 * step is its reason. Needed because the trace log is not open yet when
 * kvt1.conf cannot be read, and an operator starting the daemon by hand
 * looks at the terminal first. */
#ifndef KVT1_START_REPORT_H
#define KVT1_START_REPORT_H

/* Starts listening to the errors logged on the calling (event-loop) thread. */
void start_report_begin(void);
/* A new step working on subject (a file, a key or a path; may be null):
 * the reason is cleared. */
void start_report_step(const char *subject);
/* The step for the file `name` beside the configuration path (kvt1.conf
 * or its directory), as the readers resolve it. */
void start_report_step_conf_file(const char *conf_path, const char *name, bool sibling);
/* The start is done: nothing more is listened to. */
void start_report_end(void);
/* Writes the line for the current step to standard error. */
void start_report_print(void);

#endif
