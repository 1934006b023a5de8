// Every use of the download client by the telemetry upload. The client's
// proxy and source settings are process-wide today, so each attempt sets
// them, as database downloads do with the same configured values; the
// https port and the time limits are the client's own settings.
#include "telemetry/telemetry_transport.h"

#include "engines/download_client.h"

int telemetry_transport_post(const telemetry_upload_settings_t_ &settings, std::vector<std::string> &header_lines,
                             std::vector<std::string> &body_lines, const std::string *file,
                             std::vector<std::string> &answer) {
  download_set_proxy(settings.proxy_host, settings.proxy_port, settings.proxy_user, settings.proxy_password);
  download_set_source(settings.source_ip_v4, settings.source_port_range);
  if (file != nullptr) {
    return download_post_file_by_ssl(settings.host, std::string(), header_lines, body_lines, *file, answer);
  }
  return download_post_text_by_ssl(settings.host, std::string(), header_lines, body_lines, answer);
}
