// Telemetry record formats.
#include "telemetry/telemetry_records.h"

#include <stdio.h>
#include <string.h>

#include <charconv>
#include <string>

#include "telemetry/telemetry_log.h"

namespace {

constexpr size_t kListMax = 4095;     // a list of numbers, at most
constexpr size_t kQualityMax = 255;   // one content-quality part, at most
constexpr int kGroupsPerItem = 16;

void append_cut(std::string &out, const char *piece, size_t max) {
  size_t room = out.size() < max ? max - out.size() : 0;
  out.append(piece, strnlen(piece, room));
}

// The first element, then ":" and each further one, while the text stays
// within max characters; flags are hexadecimal.
std::string number_list(const unsigned int *values, int elements, bool hex, size_t max) {
  std::string out;
  char piece[32];
  for (int i = 0; i < elements && out.size() < max; ++i) {
    char *p = piece;
    if (i > 0) *p++ = ':';
    if (hex) {
      *p++ = '0';
      *p++ = 'x';
      p = std::to_chars(p, piece + sizeof piece, values[i], 16).ptr;
    } else {
      p = std::to_chars(p, piece + sizeof piece, static_cast<int>(values[i])).ptr;
    }
    size_t n = static_cast<size_t>(p - piece);
    size_t room = max - out.size();
    out.append(piece, n < room ? n : room);
  }
  return out;
}

std::string ids(const unsigned int *values, int elements, size_t max = kListMax) {
  return values == nullptr ? std::string() : number_list(values, elements, false, max);
}

// Lists of the check version 3 and categorise forms: a given array shows
// at least its first element.
int given_elements(int count) { return count > 1 ? count : 1; }

std::string v3_ids(const unsigned int *values, int count) {
  return values == nullptr ? std::string() : ids(values, given_elements(count));
}

std::string v3_flags(const unsigned int *values, int count) {
  return values == nullptr ? std::string() : number_list(values, given_elements(count), true, kListMax);
}

std::string quality_part(const char *key, const unsigned int *values, int count) {
  if (values == nullptr) return std::string();
  std::string out = std::string("\t") + key + "=";
  out += ids(values, given_elements(count), kQualityMax);
  if (out.size() > kQualityMax) out.resize(kQualityMax);
  return out;
}

std::string texts(char (*values)[256], int count) {
  if (values == nullptr) return std::string();
  std::string out;
  for (int i = 0; i < given_elements(count) && out.size() < kListMax; ++i) {
    if (i > 0) out += ":";
    out += telemetry_record_field(std::string(values[i], strnlen(values[i], 256)).c_str());
  }
  if (out.size() > kListMax) out.resize(kListMax);
  return out;
}

std::string category_groups(int count, unsigned int *group_count, unsigned int (*groups)[16]) {
  std::string out;
  if (groups == nullptr || group_count == nullptr || count <= 0) return out;
  char piece[32];
  bool first_item = true;
  for (int i = 0; i < count && out.size() < kListMax; ++i) {
    int n = static_cast<int>(group_count[i] > kGroupsPerItem ? kGroupsPerItem : group_count[i]);
    if (n == 0) continue;
    for (int g = 0; g < n; ++g) {
      snprintf(piece, sizeof piece, g == 0 ? (first_item ? "%d" : ":%d") : ",%d", static_cast<int>(groups[i][g]));
      append_cut(out, piece, kListMax);
    }
    first_item = false;
  }
  return out;
}

int push(const char *name, const std::string &text) {
  std::string record = text.size() > kTelemetryRecordMax ? text.substr(0, kTelemetryRecordMax) : text;
  telemetry_log_push(name != nullptr ? name : "", std::move(record));
  return 0;
}

const char *s(const char *text) { return text != nullptr ? text : ""; }

std::string head(const char *name, int option, int result) {
  char buf[64];
  snprintf(buf, sizeof buf, "\toption=0x%x\tresult=0x%x", static_cast<unsigned int>(option),
           static_cast<unsigned int>(result));
  return std::string("name=") + s(name) + buf;
}

}  // namespace

std::string telemetry_record_field(const char *text) {
  std::string out;
  if (text == nullptr) return out;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p == '\t')
      out += "%09";
    else if (*p == '\r')
      out += "%0D";
    else if (*p == '\n')
      out += "%0A";
    else
      out.push_back(*p);
  }
  return out;
}

int WriteTelemetryLog(const char *name, int option, int result) {
  if (telemetry_log_get_enabled() == TELEMETRY_MODE_DISABLE) return 0;
  return push(name, head(name, option, result));
}

int WriteTelemetryLog(const char *name, int option, int result, int value) {
  if (telemetry_log_get_enabled() == TELEMETRY_MODE_DISABLE) return 0;
  return push(name, head(name, option, result) + "\tvalue=" + std::to_string(value));
}

int WriteTelemetryLog(const char *name, int option, int result, const char *value) {
  if (telemetry_log_get_enabled() == TELEMETRY_MODE_DISABLE) return 0;
  return push(name, head(name, option, result) + "\tvalue=" + telemetry_record_field(value));
}

int WriteTelemetryLog(const char *name, int option, int result, int category_id, const char *url) {
  if (telemetry_log_get_enabled() == TELEMETRY_MODE_DISABLE) return 0;
  return push(name, head(name, option, result) + "\tcategory_id=" + std::to_string(category_id) +
                        "\turl=" + telemetry_record_field(url));
}

int WriteTelemetryLog(const char *name, int option, int result, unsigned int *categories, int count,
                      const char *url) {
  if (telemetry_log_get_enabled() == TELEMETRY_MODE_DISABLE) return 0;
  std::string list = count > 0 ? ids(categories, count) : std::string();
  return push(name, head(name, option, result) + "\tcategories=" + list +
                        "\tcategories_count=" + std::to_string(count) + "\turl=" + telemetry_record_field(url));
}

int WriteTelemetryLog(const char *name, int option, int result, unsigned int *categories, int count,
                      unsigned int *iab_t1, unsigned int *iab_t2, unsigned int *secondary, unsigned int *security,
                      const char *url, unsigned int *flag, unsigned int *iab_t3, unsigned int *iab_t4,
                      unsigned int *content_rating, unsigned int *non_standard, unsigned int *illegal_content,
                      unsigned int *brand_safe) {
  if (telemetry_log_get_enabled() == TELEMETRY_MODE_DISABLE) return 0;
  std::string r = head(name, option, result);
  r += "\tcategories=" + v3_ids(categories, count);
  r += "\tcategories_count=" + std::to_string(count);
  r += "\tiab_t1_categories=" + v3_ids(iab_t1, count);
  r += "\tiab_t2_categories=" + v3_ids(iab_t2, count);
  r += "\tsecondary_categories=" + v3_ids(secondary, count);
  r += "\tsecurity_categories=" + v3_ids(security, count);
  r += "\tflag=" + v3_flags(flag, count);
  r += quality_part("iab_t3_categories", iab_t3, count);
  r += quality_part("iab_t4_categories", iab_t4, count);
  r += quality_part("zol_content_rating", content_rating, count);
  r += quality_part("zol_non_standard", non_standard, count);
  r += quality_part("zol_illegal_content", illegal_content, count);
  r += quality_part("zol_brand_safe", brand_safe, count);
  r += "\turl=" + telemetry_record_field(url);
  return push(name, r);
}

int WriteTelemetryLog(const char *name, int option, int result, const char *category_number,
                      const char *category_name, const char *description, const char *extra_info) {
  if (telemetry_log_get_enabled() == TELEMETRY_MODE_DISABLE) return 0;
  return push(name, head(name, option, result) + "\tcategory_number=" + telemetry_record_field(category_number) +
                        "\tcategory_name=" + telemetry_record_field(category_name) +
                        "\tdescription=" + telemetry_record_field(description) +
                        "\textra_info=" + telemetry_record_field(extra_info));
}

int WriteTelemetryLog_for_category_detail(const char *name, int option, int id, int result, const char *value) {
  if (telemetry_log_get_enabled() == TELEMETRY_MODE_DISABLE) return 0;
  char buf[256];
  snprintf(buf, sizeof buf, "\toption=0x%x\tid=%d\tresult=0x%x\tvalue=", static_cast<unsigned int>(option), id,
           static_cast<unsigned int>(result));
  return push(name, std::string("name=") + s(name) + buf + telemetry_record_field(value));
}

int WriteTelemetryLog_for_categorize(const char *name, int option1, int option2, int result, const char *url,
                                     int count, unsigned int *categories, unsigned int *secondary,
                                     unsigned int *security, unsigned int *flag, unsigned int *reputation,
                                     unsigned int *age_rating, char (*country_code)[256],
                                     char (*location_string)[256], unsigned int *group_count,
                                     unsigned int (*groups)[16], unsigned int *volume_index) {
  if (telemetry_log_get_enabled() == TELEMETRY_MODE_DISABLE) return 0;
  char buf[256];
  snprintf(buf, sizeof buf, "\toption1=0x%x\toption2=0x%x\tresult=0x%x\tcategories_count=%d",
           static_cast<unsigned int>(option1), static_cast<unsigned int>(option2), static_cast<unsigned int>(result),
           count);
  std::string r = std::string("name=") + s(name) + buf;
  r += "\tcategories=" + v3_ids(categories, count);
  r += "\tsecondary_categories=" + v3_ids(secondary, count);
  r += "\tsecurity_categories=" + v3_ids(security, count);
  r += "\tflag=" + v3_flags(flag, count);
  r += "\treputation=" + v3_ids(reputation, count);
  r += "\tage_rating=" + v3_ids(age_rating, count);
  r += "\tcountry_code=" + texts(country_code, count);
  r += "\tlocation_string=" + texts(location_string, count);
  r += "\tcategory_group=" + category_groups(count, group_count, groups);
  r += "\tvolume_index=" + v3_ids(volume_index, count);
  r += "\turl=" + telemetry_record_field(url);
  return push(name, r);
}
