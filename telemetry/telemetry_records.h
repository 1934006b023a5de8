/* Telemetry record writers: one tab-separated line of key=value fields per
 * request, pushed to the telemetry log under the record name (which also
 * counts it). Every writer returns 0 and writes nothing in mode 0. URL and
 * text fields have tab, CR and LF written as %09, %0D and %0A, as the
 * service log writes them, so a record stays one line; a record is cut at
 * kTelemetryRecordMax characters. */
#ifndef KVT1_TELEMETRY_RECORDS_H
#define KVT1_TELEMETRY_RECORDS_H

#include <cstddef>
#include <string>

constexpr size_t kTelemetryRecordMax = 4094;

int WriteTelemetryLog(const char *name, int option, int result);
int WriteTelemetryLog(const char *name, int option, int result, int value);
int WriteTelemetryLog(const char *name, int option, int result, const char *value);
int WriteTelemetryLog(const char *name, int option, int result, int category_id, const char *url);
int WriteTelemetryLog(const char *name, int option, int result, unsigned int *categories, int count, const char *url);
int WriteTelemetryLog(const char *name, int option, int result, unsigned int *categories, int count,
                      unsigned int *iab_t1, unsigned int *iab_t2, unsigned int *secondary, unsigned int *security,
                      const char *url, unsigned int *flag, unsigned int *iab_t3, unsigned int *iab_t4,
                      unsigned int *content_rating, unsigned int *non_standard, unsigned int *illegal_content,
                      unsigned int *brand_safe);
int WriteTelemetryLog(const char *name, int option, int result, const char *category_number, const char *category_name,
                      const char *description, const char *extra_info);
int WriteTelemetryLog_for_category_detail(const char *name, int option, int id, int result, const char *value);
/* country_code and location_string: one 256-byte text per item; groups:
 * 16 ids per item, of which group_count[i] are used. */
int WriteTelemetryLog_for_categorize(const char *name, int option1, int option2, int result, const char *url, int count,
                                     unsigned int *categories, unsigned int *secondary, unsigned int *security,
                                     unsigned int *flag, unsigned int *reputation, unsigned int *age_rating,
                                     char (*country_code)[256], char (*location_string)[256], unsigned int *group_count,
                                     unsigned int (*groups)[16], unsigned int *volume_index);

/* A URL or text as records carry it: tab, CR and LF escaped. */
std::string telemetry_record_field(const char *text);

#endif
