/* Telemetry records: one tab-separated line of key=value fields per
 * request, pushed to the telemetry log under the record name (which also
 * counts it). Nothing is written in mode 0. URL and text fields have tab,
 * CR and LF written as %09, %0D and %0A, as the service log writes them, so
 * a record stays one line; a record is cut at kTelemetryRecordMax
 * characters.
 *
 * Callers build a record by its form and named steps, then write it:
 *
 *   telemetry_record::check3("kvt1_check_url3", option, result)
 *       .items(count).categories(body->category).flags(body->flag)
 *       .url(text).write();
 *
 * The form fixes the record's fields and their order; each step sets one
 * field, in any order, and a step for a field the form does not have
 * changes nothing. A list is an array of the form's item count: a
 * version-2 list shows its count elements, a version-3 or categorise list
 * shows at least its first element, a list that is not set is empty. */
#ifndef KVT1_TELEMETRY_RECORDS_H
#define KVT1_TELEMETRY_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kTelemetryRecordMax = 4094;

/* Texts and groups per item of the categorise form. */
constexpr size_t kTelemetryTextItem = 256;
constexpr int kTelemetryGroupsPerItem = 16;

class telemetry_record {
 public:
  /* The forms, each with the fields every record has. */
  static telemetry_record basic(const char *name, int option, int result) { return {kBasic, name, option, result}; }
  /* value (number) */
  static telemetry_record number_value(const char *name, int option, int result) {
    return {kNumberValue, name, option, result};
  }
  /* value (text) */
  static telemetry_record text_value(const char *name, int option, int result) {
    return {kTextValue, name, option, result};
  }
  /* category_id, url */
  static telemetry_record category_id_url(const char *name, int option, int result) {
    return {kCategoryIdUrl, name, option, result};
  }
  /* items, categories, url */
  static telemetry_record check2(const char *name, int option, int result) { return {kCheck2, name, option, result}; }
  /* items, categories, iab_t1, iab_t2, secondary, security, flags, the
   * optional iab_t3, iab_t4 and zol parts, url */
  static telemetry_record check3(const char *name, int option, int result) { return {kCheck3, name, option, result}; }
  /* category_number, category_name, description, extra_info */
  static telemetry_record user_category(const char *name, int option, int result) {
    return {kUserCategory, name, option, result};
  }
  /* id (between option and result), value (text) */
  static telemetry_record category_detail(const char *name, int option, int result) {
    return {kCategoryDetail, name, option, result};
  }
  /* items, categories, secondary, security, flags, reputation, age_rating,
   * country_code, location_string, category_groups, volume_index, url */
  static telemetry_record categorize(const char *name, int option1, int option2, int result) {
    telemetry_record r{kCategorize, name, option1, result};
    r.option2_ = option2;
    return r;
  }

  telemetry_record &id(int v) { return set(id_, v); }
  telemetry_record &value(int v) { return set(number_, v); }
  telemetry_record &value(const char *v) { return set(text_, v); }
  telemetry_record &category_id(int v) { return set(number_, v); }
  telemetry_record &url(const char *v) { return set(url_, v); }
  telemetry_record &category_number(const char *v) { return set(user_[0], v); }
  telemetry_record &category_name(const char *v) { return set(user_[1], v); }
  telemetry_record &description(const char *v) { return set(user_[2], v); }
  telemetry_record &extra_info(const char *v) { return set(user_[3], v); }

  /* The item count: categories_count, and how many elements lists show. */
  telemetry_record &items(int count) { return set(count_, count); }
  telemetry_record &categories(const int *v) { return list(kCategories, v); }
  telemetry_record &secondary(const int *v) { return list(kSecondary, v); }
  telemetry_record &security(const int *v) { return list(kSecurity, v); }
  /* Written in hexadecimal. */
  telemetry_record &flags(const int *v) { return list(kFlags, v); }
  telemetry_record &iab_t1(const int *v) { return list(kIabT1, v); }
  telemetry_record &iab_t2(const int *v) { return list(kIabT2, v); }
  telemetry_record &iab_t3(const int *v) { return list(kIabT3, v); }
  telemetry_record &iab_t4(const int *v) { return list(kIabT4, v); }
  telemetry_record &zol_content_rating(const int *v) { return list(kContentRating, v); }
  telemetry_record &zol_non_standard(const int *v) { return list(kNonStandard, v); }
  telemetry_record &zol_illegal_content(const int *v) { return list(kIllegalContent, v); }
  telemetry_record &zol_brand_safe(const int *v) { return list(kBrandSafe, v); }
  /* The four IAB tiers and the four content-quality lists of a reply body
   * or result record, which name them alike. */
  template <typename Items>
  telemetry_record &iab_and_quality(const Items &r) {
    iab_t1(r.iab_t1_category).iab_t2(r.iab_t2_category).iab_t3(r.iab_t3_category).iab_t4(r.iab_t4_category);
    zol_content_rating(r.zol_content_rating).zol_non_standard(r.zol_non_standard);
    return zol_illegal_content(r.zol_illegal_content).zol_brand_safe(r.zol_brand_safe);
  }
  telemetry_record &reputation(const int *v) { return list(kReputation, v); }
  telemetry_record &age_rating(const int *v) { return list(kAgeRating, v); }
  telemetry_record &volume_index(const int *v) { return list(kVolumeIndex, v); }
  /* kTelemetryTextItem bytes per item, each ended by NUL or the size. */
  telemetry_record &country_code(const char (*v)[kTelemetryTextItem]) { return set(country_, v); }
  telemetry_record &location_string(const char (*v)[kTelemetryTextItem]) { return set(location_, v); }
  /* Per item the number of groups used and its kTelemetryGroupsPerItem
   * groups; counts above that many read that many. */
  telemetry_record &category_groups(const int *counts, const int (*groups)[kTelemetryGroupsPerItem]) {
    group_counts_ = counts;
    groups_ = groups;
    return *this;
  }

  /* Formats the record and pushes it (nothing in mode 0). 0. */
  int write() const;

 public:
  /* The forms and lists as a packed record names them. */
  enum form_t {
    kBasic,
    kNumberValue,
    kTextValue,
    kCategoryIdUrl,
    kCheck2,
    kCheck3,
    kUserCategory,
    kCategoryDetail,
    kCategorize,
  };
  enum list_t {
    kCategories,
    kSecondary,
    kSecurity,
    kFlags,
    kIabT1,
    kIabT2,
    kIabT3,
    kIabT4,
    kContentRating,
    kNonStandard,
    kIllegalContent,
    kBrandSafe,
    kReputation,
    kAgeRating,
    kVolumeIndex,
    kLists
  };

 private:
  telemetry_record(form_t form, const char *name, int option, int result)
      : form_(form), name_(name), option_(option), result_(result) {}
  template <typename T>
  telemetry_record &set(T &field, T v) {
    field = v;
    return *this;
  }
  // A list given (v not null) or taken back.
  telemetry_record &list(list_t k, const int *v) {
    list_[k] = v;
    lists_ = v != nullptr ? lists_ | 1u << k : lists_ & ~(1u << k);
    return *this;
  }
  // The fields as the log keeps them until its writer formats the line.
  uint32_t texts_of_form() const;
  uint32_t items_shown(const char (*items)[kTelemetryTextItem]) const;
  uint32_t items_with_groups() const;
  uint32_t groups_shown(int item) const;
  size_t items_bound() const;
  char *pack_items(char *out) const;
  struct pack_job_t;
  size_t pack(const pack_job_t &job, char *out) const;
  static size_t fill_packed(const void *job, char *out);
  static size_t format_packed(const char *bytes, size_t size, char *out);

  form_t form_;
  const char *name_;
  int option_, result_, option2_ = 0, id_ = 0, number_ = 0, count_ = 0;
  const char *text_ = nullptr, *url_ = nullptr;
  const char *user_[4] = {nullptr, nullptr, nullptr, nullptr};
  uint32_t lists_ = 0;       // bit per list given
  const int *list_[kLists];  // read only where lists_ has its bit
  const char (*country_)[kTelemetryTextItem] = nullptr;
  const char (*location_)[kTelemetryTextItem] = nullptr;
  const int *group_counts_ = nullptr;
  const int (*groups_)[kTelemetryGroupsPerItem] = nullptr;
};

/* The record writers by their forms' parameters, each one record built as
 * above. */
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
int WriteTelemetryLog_for_categorize(const char *name, int option1, int option2, int result, const char *url, int count,
                                     unsigned int *categories, unsigned int *secondary, unsigned int *security,
                                     unsigned int *flag, unsigned int *reputation, unsigned int *age_rating,
                                     char (*country_code)[256], char (*location_string)[256], unsigned int *group_count,
                                     unsigned int (*groups)[16], unsigned int *volume_index);

/* A URL or text as records carry it: tab, CR and LF escaped. */
std::string telemetry_record_field(const char *text);

#endif
