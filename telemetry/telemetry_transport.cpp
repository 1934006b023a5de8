// Every use of the download client by the telemetry upload. The upload
// keeps a client of its own: the process-default settings belong to the
// database downloads, which may run on another worker at the same time.
#include "telemetry/telemetry_transport.h"

#include <mutex>

namespace {

std::mutex g_client_mutex;
dl_client_settings_t_ &client_settings() {
  static dl_client_settings_t_ *s = new dl_client_settings_t_;
  return *s;
}

}  // namespace

void telemetry_transport_set_client_settings(const dl_client_settings_t_ &settings) {
  std::lock_guard<std::mutex> lock(g_client_mutex);
  client_settings() = settings;
}

dl_client_settings_t_ telemetry_transport_get_client_settings(void) {
  std::lock_guard<std::mutex> lock(g_client_mutex);
  return client_settings();
}

dl_client_settings_t_ telemetry_transport_request_settings(const telemetry_upload_settings_t_ &settings) {
  dl_client_settings_t_ s = telemetry_transport_get_client_settings();
  dl_settings_set_proxy(s, settings.proxy_host, settings.proxy_port, settings.proxy_user, settings.proxy_password);
  dl_settings_set_source(s, settings.source_ip_v4, settings.source_port_range);
  return s;
}

int telemetry_transport_post(const telemetry_upload_settings_t_ &settings, std::vector<std::string> &header_lines,
                             std::vector<std::string> &body_lines, const std::string *file,
                             std::vector<std::string> &answer) {
  const dl_client client(telemetry_transport_request_settings(settings));
  if (file != nullptr) {
    return client.post_file_by_ssl(settings.host, header_lines, body_lines, *file, answer);
  }
  return client.post_text_by_ssl(settings.host, header_lines, body_lines, answer);
}
