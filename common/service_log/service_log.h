/* The service log: one line per answered check (result, categories, URL),
 * written to service.log in SERVICE_LOG_PATH by its own writer thread.
 * Internal calls of the daemon; the library is kvt1_service_log. */
#ifndef KVT1_SERVICE_LOG_H
#define KVT1_SERVICE_LOG_H

#include <string>

int service_log_begin(const char *name);
int service_log_end(void);
int service_log_set_path(const char *dir);
/* The size limit in KB (0: rotate on command only). 0, or -1 for a value
 * below 0, which keeps the previous limit. */
int service_log_set_max(int kb);
int service_log_flush(void);
int service_log_rotate(void);
/* How many rotated service files are kept (kvt1_log_rotated_kept unless
 * set; 0 keeps every one). */
int service_log_set_rotated_kept(int files);
int service_log_push(std::string text);

/* Builds and queues one record "result<TAB>count<TAB>c1:c2:...<TAB>url".
 * Tabs and line ends inside the URL are written as %09, %0D and %0A, so a
 * record stays one line of six fields, and the password of URL user
 * information is written as "***". */
int WriteServiceLog(const char *url, int result, int *categories, int count);

/* The URL as WriteServiceLog writes it (escaped, password masked). */
std::string service_log_url_field(const char *url);

#endif
