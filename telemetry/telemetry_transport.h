/* The one place where the telemetry upload meets the download client: a
 * POST over TLS on a client of the upload's own, so an upload never
 * changes (nor reads) the settings that database downloads use. */
#ifndef KVT1_TELEMETRY_TRANSPORT_H
#define KVT1_TELEMETRY_TRANSPORT_H

#include <string>
#include <vector>

#include "engines/download_client.h"
#include "telemetry/telemetry_upload.h"

/* The client settings of the upload: https port, time limits, TLS
 * verification (and a resolver for tests). The proxy and source parts are
 * replaced per request by those of telemetry_upload_settings_t_. Until
 * set, the production defaults of dl_client_settings_t_. */
void telemetry_transport_set_client_settings(const dl_client_settings_t_ &settings);
dl_client_settings_t_ telemetry_transport_get_client_settings(void);

/* The settings one request is sent with: the client settings above with
 * the proxy and source of settings applied as download_set_proxy and
 * download_set_source apply them. */
dl_client_settings_t_ telemetry_transport_request_settings(const telemetry_upload_settings_t_ &settings);

/* Sends the header lines, the body lines and, when file is given, the
 * file's bytes to settings.host; the answer's body lines go to answer.
 * 0, or the download client's failure code. */
int telemetry_transport_post(const telemetry_upload_settings_t_ &settings, std::vector<std::string> &header_lines,
                             std::vector<std::string> &body_lines, const std::string *file,
                             std::vector<std::string> &answer);

#endif
