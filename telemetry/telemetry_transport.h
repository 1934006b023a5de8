/* The one place where the telemetry upload meets the download client: a
 * POST over TLS with the proxy and source settings applied first. */
#ifndef KVT1_TELEMETRY_TRANSPORT_H
#define KVT1_TELEMETRY_TRANSPORT_H

#include <string>
#include <vector>

#include "telemetry/telemetry_upload.h"

/* Sends the header lines, the body lines and, when file is given, the
 * file's bytes to settings.host; the answer's body lines go to answer.
 * 0, or the download client's failure code. */
int telemetry_transport_post(const telemetry_upload_settings_t_ &settings, std::vector<std::string> &header_lines,
                             std::vector<std::string> &body_lines, const std::string *file,
                             std::vector<std::string> &answer);

#endif
