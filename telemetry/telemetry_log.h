/* The telemetry log: one record line per request, written by a thread of
 * its own to telemetry.log in the telemetry directory, per-name counts, the
 * upload copies (telemetry.log.tmp and its zlib-compressed .gz), clean-up
 * and the upload timer. One log per process. */
#ifndef KVT1_TELEMETRY_LOG_H
#define KVT1_TELEMETRY_LOG_H

#include <cstddef>
#include <cstdint>
#include <string>

/* Telemetry modes; the names are those of the upload protocol. */
enum {
  TELEMETRY_MODE_DISABLE = 0,
  TELEMETRY_MODE_ALL = 1,
  TELEMETRY_MODE_SUMMARY = 2,
};

/* kvt1.conf's X_LIBRARY_INVALID_TELEMETRY turns telemetry off when its
 * value holds this text anywhere. A fixed product switch, not a secret. */
constexpr const char kTelemetrySwitchOffCode[] = "Qm7vKe3w";
/* 1 when value (may be null) holds the switch-off code. */
int telemetry_switch_off_requested(const char *value);

/* "deamon" or "library"; the library form also starts the uploader thread
 * and never sweeps other processes' files. */
int telemetry_log_begin(const char *name);
int telemetry_log_end(void);
int telemetry_log_push(const std::string &name, std::string text);
/* The same for a text the log copies (len bytes at text). */
int telemetry_log_push(const char *name, const char *text, size_t len);
/* The same for a record the writer thread formats: fill(ctx, out) writes
 * at most `max` bytes into the log's storage (8-byte aligned) and returns
 * how many; format makes them into the record text (at most 8,192
 * characters) when the line is written. */
int telemetry_log_push_packed(const char *name, size_t max, size_t (*fill)(const void *ctx, char *out), const void *ctx,
                              size_t (*format)(const char *bytes, size_t size, char *out));
int telemetry_log_flush(void);
/* Wakes the writer thread and waits until every record pushed before the
 * call is in the file (or dropped for want of one). */
int telemetry_log_sync(void);
int telemetry_log_rotate(void);
int telemetry_log_set_path(const char *dir);
int telemetry_log_set_max(int kb);
/* The configured mode: also the highest mode the service may ask for. */
int telemetry_log_set_enabled(int mode);
int telemetry_log_get_enabled(void);
/* The mode the telemetry service asks for: applied when it is not above
 * the configured mode (ALL > SUMMARY > DISABLE); 0 applied, -1 refused. */
int telemetry_log_set_enabled_by_service(int mode);
int telemetry_log_disabled(void);
int telemetry_log_set_interval(int minutes);
int64_t telemetry_log_get_interval(void);
int telemetry_log_OnTimer(void);
int64_t telemetry_log_get_length(void);
int64_t telemetry_log_get_size(void);
/* Waits (at most about four seconds) for the file change that the last
 * telemetry_log_rotate asked for, then deflates the upload copy.
 * CCsCommon::Compress's result, or -1 when there is no upload copy. */
int telemetry_log_compress(void);
/* Deletes both upload copies and, outside the library, the 30-day sweep of
 * per-process leftovers. */
int telemetry_log_delete(void);
/* Deletes only the compressed copy (derived, remade for every upload) and
 * sweeps; the plain copy stays as unsent data. */
int telemetry_log_delete_compressed(void);
int64_t telemetry_log_upload_size(void);
/* Newly allocated (free) path of the file an upload sends. */
char *telemetry_log_upload_file(void);
/* Newly allocated (free) "name=count," pieces in byte order of the names. */
char *telemetry_log_summary(void);

/* Per-process file names (embedded library): "." and the process id. */
int telemetry_log_set_filename_suffix(const std::string &suffix);
/* Deletes this process's current log (embedded library at handle end). */
int telemetry_log_delete_for_pt1(void);
void telemetry_log_uploader_thread_func(void);

/* Paths of the three files for the present directory and suffix. */
std::string telemetry_log_current_path(void);
std::string telemetry_log_copy_path(void);
std::string telemetry_log_compressed_path(void);

#endif
