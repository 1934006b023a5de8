/* One cloud look-up as the hybrid flows run it: a pooled connection, the
 * request, the answer (one reconnect and second try when a kept
 * connection turned out closed), complete, give back. Header-only: the
 * binary links kvt1_cloud. */
#ifndef KVT1_TEST_CLOUD_EXCHANGE_H
#define KVT1_TEST_CLOUD_EXCHANGE_H

#include <string>
#include <vector>

#include "cloud/api_30.h"
#include "cloud/cloud_settings.h"
#include "cloud/connection_pool.h"
#include "kvt1.h"

namespace kvt1test {

/* The request lines of one look-up with the handle's host and access. */
inline std::vector<std::string> CloudRequestLines(const handle_t_ &h, const std::string &command,
                                                  const std::string &version, const std::string &url,
                                                  const std::string &option = "0") {
  API_30 api(h);
  std::vector<std::string> body;
  if (command == "kvt1_categorize_ip") {
    api.make_request_post_ip_body(body, API_30::requqest_body_ip_t{version, command, url, option, "0", "1"});
  } else {
    api.make_request_post_body(body, API_30::requqest_body_t{version, command, url, option});
  }
  API_30::requqest_header_t head;
  head.user_agent = h.HYBRID_USER_AGENT;
  head.host = h.HYBRID_CLOUD_HOST;
  head.accept = API_CONSTANT::ACCEPT;
  head.content_type = API_CONSTANT::CONTENT_TYPE;
  head.access = h.HYBRID_HV_ACCESS;
  head.content_length = std::to_string(body[0].size());
  std::vector<std::string> lines;
  api.make_request_post_header(lines, head);
  lines.insert(lines.end(), body.begin(), body.end());
  return lines;
}

/* 0 with the answer body, or the failing step's result. */
inline int CloudExchange(const std::vector<std::string> &lines, std::string *body) {
  CloudMatching::CConnectionPool *pool = CloudMatching::CConnectionPool::instance();
  CloudMatching::CConnection *c = nullptr;
  int r = pool->get_connection(&c);
  if (r != 0) return r;
  body->clear();
  r = c->send_request(lines);
  if (r == 0) r = c->recv_response(*body);
  if (r == KVT1_ERR_SENDFAIL || r == -2) {
    r = c->reconnect();
    if (r == 0) r = c->send_request(lines);
    if (r == 0) {
      body->clear();
      r = c->recv_response(*body);
    }
  }
  if (r == 0) c->complete(true);
  pool->release_connection(c);
  return r;
}

}  // namespace kvt1test

#endif
