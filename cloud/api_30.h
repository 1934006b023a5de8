/* Requests and answers of the cloud look-up service: an HTTP/1.1 POST
 * whose body is one JSON object, answered by a JSON object. Keeps no
 * state between look-ups and knows nothing of connections. */
#ifndef KVT1_CLOUD_API_30_H
#define KVT1_CLOUD_API_30_H

#include <array>
#include <string>
#include <vector>

#include "common/handle.h"

namespace API_CONSTANT {
inline constexpr char ACCEPT[] = "application/json";
inline constexpr char CONTENT_TYPE[] = "application/json";
}  // namespace API_CONSTANT

/* Parser results besides 0 and a non-zero "Status". */
enum api_parse_result_t_ {
  API_PARSE_OK = 0,
  API_PARSE_BAD_JSON = 1,
  API_PARSE_BAD_VERSION = 2,
  API_PARSE_BAD_FIELD = 3,
};

class API_30 {
 public:
  static constexpr char API_VERSION_30001[] = "3.0-001";
  static constexpr char API_VERSION_30002[] = "3.0-002";
  static constexpr char API_VERSION_40001[] = "4.0-001";

  struct requqest_body_t {
    std::string version, command, url, option;
  };
  struct requqest_body_ip_t {
    std::string version, command, url, option, option2, category_group_version;
  };
  struct requqest_header_t {
    std::string user_agent, host, accept, content_type, access, content_length;
  };
  typedef std::array<int, 3> triple_t;
  struct response_body_t {
    std::string version, status, command;
    int count = 0;
    std::vector<triple_t> categories;
    std::vector<int> flags, matched_index, matched_length, reputations, age_ratings;
  };
  struct response_ip_body_t {
    std::string version, status, command;
    int count = 0;
    std::vector<triple_t> categories;
    std::vector<int> flags, reputations, age_ratings;
    std::vector<std::string> country_codes, location_strings;
    std::vector<int> volume_indexes, category_group_counts;
    std::vector<std::vector<int>> category_groups;
  };

  explicit API_30(const handle_t_ &handle) : conf_handle(handle) {}

  /* '\' and '"' become ';'; control characters become \u00XX, so the
   * body is always valid JSON. */
  static std::string escape(const std::string &text);
  int make_request_post_body(std::vector<std::string> &lines, const requqest_body_t &body) const;
  int make_request_post_ip_body(std::vector<std::string> &lines, const requqest_body_ip_t &body) const;
  int make_request_post_header(std::vector<std::string> &lines, const requqest_header_t &header) const;

  /* 0; 1 not JSON; 2 another version; 3 a key missing or of another type
   * (a non-numeric "Status" among them); else the non-zero "Status". */
  int parse_response(const std::string &text, response_body_t &record) const;
  int parse_response_extra(const std::string &text, response_body_t &record) const;
  int parse_response_ip(const std::string &text, response_ip_body_t &record) const;

 private:
  const handle_t_ &conf_handle;
};

#endif
