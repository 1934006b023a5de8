/* The telemetry upload: confirm, upload and complete, three HTTP/1.0 POSTs
 * over TLS to the telemetry service, with retries, and the answers that
 * lower the mode and change the upload interval. At most one upload runs
 * at a time. */
#ifndef KVT1_TELEMETRY_UPLOAD_H
#define KVT1_TELEMETRY_UPLOAD_H

#include <string>
#include <vector>

/* TELEMETRY_HOST when properties.conf names none (a build setting: set
 * -DKVT1_TELEMETRY_DEFAULT_HOST=... for a deployment; the reserved name
 * never resolves, so nothing is sent until a host is configured). */
#ifndef KVT1_TELEMETRY_DEFAULT_HOST
#define KVT1_TELEMETRY_DEFAULT_HOST "telemetry.invalid"
#endif

/* What the steps read of the configuration. The https port and the time
 * limits are the upload's own client settings
 * (telemetry_transport_set_client_settings). */
struct telemetry_upload_settings_t_ {
  std::string host = KVT1_TELEMETRY_DEFAULT_HOST; /* TELEMETRY_HOST */
  std::string place;                              /* FC_PLACE */
  std::string proxy_host, proxy_port, proxy_user, proxy_password;
  std::string source_ip_v4, source_port_range; /* X_SOURCE_IP_V4, X_SOURCE_PORT_RANGE */
};
void telemetry_upload_set_settings(const telemetry_upload_settings_t_ &settings);
telemetry_upload_settings_t_ telemetry_upload_get_settings(void);

/* A job as the daemon's worker pool runs it: (event code, socket, event). */
typedef int (*telemetry_job_t)(int, int, void *);
/* Hands a job to a worker thread; 0 when queued. */
typedef int (*telemetry_job_queue_t)(telemetry_job_t job);
/* The daemon registers its worker pool here; without one (the embedded
 * library, or a null queue) TelemetryUpload runs the upload on the
 * calling thread. */
void telemetry_upload_set_job_queue(telemetry_job_queue_t queue);

/* Starts an upload: manual 0 from the timer, 1 from the tool command. */
int TelemetryUpload(int manual, int unused);
/* The worker job: refused, with a log line, while another upload runs. */
int TelemetryUpload_byThread(int, int, void *event);
/* The upload job itself, logged under function. With wait 0 it is refused
 * while another upload runs; with wait 1 it waits for that one (the
 * shut-down upload, the embedded library's upload at handle end).
 * 0 when it ran, 1 when it was refused. */
int telemetry_upload_run(const char *function, int wait);

int doTelemetryConfirm(int length, int size);
int doTelemetryUpload(int unused);
int doTelemetryComplete(int result);

/* The value of key (any case) on the answer's lines after the first, trimmed;
 * def when there is none or it is empty. */
std::string get_telemetry_response_value(const std::vector<std::string> &lines, const std::string &key,
                                         const std::string &def);
std::string string_printf(const char *format, const char *value);
std::string string_printf(const char *format, int value);

/* Step outcomes kept for the caller's inspection (service's answers are
 * outside input; the fuzz target drives these). */
/* RESULT of an answer: 0, or -1 when it is not 0 or not a number. */
int telemetry_answer_result(const char *step, const std::vector<std::string> &lines);
/* Applies a confirm answer's TELEMETRY_ENABLE to the mode. */
void telemetry_apply_confirm_answer(const std::vector<std::string> &lines);
/* Applies a complete answer's NEXT to the interval. */
void telemetry_apply_complete_answer(const std::vector<std::string> &lines);

#endif
