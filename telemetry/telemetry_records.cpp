// Telemetry record formats.
//
// A record is formatted into one stack buffer with its own small number
// formatting and handed to the log as one string: the writers run on every
// request when telemetry is on, so they do no per-field allocation and no
// printf parsing. The text is the prefix of the whole record up to
// kTelemetryRecordMax characters; fields past the cut are not formatted.
// The log copies the text into an entry it keeps, so a steady stream of
// records allocates nothing.
#include "telemetry/telemetry_records.h"

#include <string.h>

#include <string>

#include "telemetry/telemetry_log.h"

namespace {

constexpr size_t kQualityMax = 255;  // one content-quality part, at most

// The widest piece written without a room check: ':' "0x" and eight hex
// digits, or ':' '-' and ten decimal digits.
constexpr size_t kSlack = 16;

// Every method works on local copies of the length and the limit: a store
// into the character buffer could alias the members, which would otherwise
// be loaded again after every character.
class Record {
 public:
  // Whether nothing more can show.
  bool full() const { return n_ >= limit_; }

  void put(const char *text, size_t len) {
    const size_t n = n_;
    const size_t room = limit_ - n;
    if (len > room) len = room;
    memcpy(buf_ + n, text, len);
    n_ = n + len;
  }
  template <size_t N>
  void lit(const char (&text)[N]) {
    const size_t n = n_;
    if (n + (N - 1) <= limit_) {
      memcpy(buf_ + n, text, N - 1);
      n_ = n + (N - 1);
    } else {
      put(text, N - 1);
    }
  }
  void str(const char *text) {
    if (text != nullptr) put(text, strlen(text));
  }

  // Pieces of at most kSlack characters are written whole into the slack
  // past the limit, then cut back.
  void ch(char c) {
    const size_t n = n_;
    buf_[n] = c;
    n_ = cut(n + 1, limit_);
  }
  void dec(int value) {
    const size_t lim = limit_;
    n_ = cut(static_cast<size_t>(put_dec(buf_ + n_, value) - buf_), lim);
  }
  void hex(unsigned int value) {
    const size_t lim = limit_;
    n_ = cut(static_cast<size_t>(put_hex(buf_ + n_, value) - buf_), lim);
  }

  // The first element, then ":" and each further one; flags are
  // hexadecimal.
  void numbers(const int *values, int elements, bool hex) {
    size_t n = n_;
    const size_t lim = limit_;
    for (int i = 0; i < elements && n < lim; ++i) {
      char *p = buf_ + n;
      if (i > 0) *p++ = ':';
      p = hex ? put_hex(p, static_cast<unsigned int>(values[i])) : put_dec(p, values[i]);
      n = cut(static_cast<size_t>(p - buf_), lim);
    }
    n_ = n;
  }

  // Tab, CR and LF as %09, %0D and %0A; text without them is copied as is.
  void escaped(const char *text, size_t len) {
    size_t plain = 0;
    while (plain < len && !needs_escape(text[plain])) ++plain;
    put(text, plain);
    if (plain == len) return;
    size_t n = n_;
    const size_t lim = limit_;
    for (size_t i = plain; i < len && n < lim; ++i) {
      const char c = text[i];
      if (needs_escape(c)) {
        char *p = buf_ + n;
        p[0] = '%';
        p[1] = '0';
        p[2] = c == '\t' ? '9' : c == '\r' ? 'D' : 'A';
        n = cut(n + 3, lim);
      } else {
        buf_[n++] = c;
      }
    }
    n_ = n;
  }
  void escaped(const char *text) {
    if (text == nullptr) return;
    // The common case, a URL without any of the three, takes one scan
    // that also finds the end.
    const size_t plain = strcspn(text, "\t\r\n");
    put(text, plain);
    if (text[plain] != '\0') escaped(text + plain, strlen(text + plain));
  }

  // A part cut to its own length when it ends, within the record's cut.
  size_t begin_part(size_t max) {
    const size_t outer = limit_;
    if (n_ + max < outer) limit_ = n_ + max;
    return outer;
  }
  void end_part(size_t outer) { limit_ = outer; }

  const char *data() const { return buf_; }
  size_t size() const { return n_; }

 private:
  static bool needs_escape(char c) { return c == '\t' || c == '\r' || c == '\n'; }
  static size_t cut(size_t end, size_t limit) { return end < limit ? end : limit; }

  static char *put_dec(char *p, int value) {
    unsigned int v = static_cast<unsigned int>(value);
    if (value < 0) {
      *p++ = '-';
      v = 0u - v;
    }
    return digits(p, v);
  }

  static char *put_hex(char *p, unsigned int value) {
    *p++ = '0';
    *p++ = 'x';
    const int width = (32 - __builtin_clz(value | 1) + 3) / 4;
    for (int k = width - 1; k >= 0; --k) {
      p[k] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    }
    return p + width;
  }

  // Two digits at a time from the end; the width is known first.
  static char *digits(char *p, unsigned int v) {
    static const char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    int width = 1;
    for (unsigned int bound = 10; width < 10 && v >= bound; bound *= 10) ++width;
    char *end = p + width;
    char *q = end;
    while (v >= 100) {
      const unsigned int pair = (v % 100) * 2;
      v /= 100;
      q -= 2;
      q[0] = kPairs[pair];
      q[1] = kPairs[pair + 1];
    }
    if (v >= 10) {
      q[-2] = kPairs[v * 2];
      q[-1] = kPairs[v * 2 + 1];
    } else {
      q[-1] = static_cast<char>('0' + v);
    }
    return end;
  }

  size_t n_ = 0;
  size_t limit_ = kTelemetryRecordMax;
  char buf_[kTelemetryRecordMax + kSlack];
};

// Lists of the check version 3 and categorise forms: a given array shows
// at least its first element.
int given_elements(int count) { return count > 1 ? count : 1; }

void v3_ids(Record &r, const int *values, int count) {
  if (values != nullptr) r.numbers(values, given_elements(count), false);
}

void v3_flags(Record &r, const int *values, int count) {
  if (values != nullptr) r.numbers(values, given_elements(count), true);
}

template <size_t N>
void quality_part(Record &r, const char (&key)[N], const int *values, int count) {
  if (values == nullptr) return;
  const size_t outer = r.begin_part(kQualityMax);
  r.ch('\t');
  r.lit(key);
  r.ch('=');
  v3_ids(r, values, count);
  r.end_part(outer);
}

void texts(Record &r, const char (*values)[kTelemetryTextItem], int count) {
  if (values == nullptr) return;
  for (int i = 0; i < given_elements(count) && !r.full(); ++i) {
    if (i > 0) r.ch(':');
    r.escaped(values[i], strnlen(values[i], kTelemetryTextItem));
  }
}

// Counts read as unsigned: a negative one takes the item's whole row.
void group_list(Record &r, int count, const int *group_count, const int (*groups)[kTelemetryGroupsPerItem]) {
  if (groups == nullptr || group_count == nullptr || count <= 0) return;
  constexpr unsigned int kRow = kTelemetryGroupsPerItem;
  bool first_item = true;
  for (int i = 0; i < count && !r.full(); ++i) {
    const unsigned int used = static_cast<unsigned int>(group_count[i]);
    const int n = static_cast<int>(used > kRow ? kRow : used);
    if (n == 0) continue;
    for (int g = 0; g < n; ++g) {
      if (g > 0)
        r.ch(',');
      else if (!first_item)
        r.ch(':');
      r.dec(groups[i][g]);
    }
    first_item = false;
  }
}

void head(Record &r, const char *name, int option, int result) {
  r.lit("name=");
  r.str(name);
  r.lit("\toption=");
  r.hex(static_cast<unsigned int>(option));
  r.lit("\tresult=");
  r.hex(static_cast<unsigned int>(result));
}

const int *as_ints(const unsigned int *values) { return reinterpret_cast<const int *>(values); }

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

int telemetry_record::write() const {
  if (telemetry_log_get_enabled() == TELEMETRY_MODE_DISABLE) return 0;
  Record r;
  const int *const *l = list_;
  switch (form_) {
    case kBasic: head(r, name_, option_, result_); break;
    case kNumberValue:
      head(r, name_, option_, result_);
      r.lit("\tvalue=");
      r.dec(number_);
      break;
    case kTextValue:
      head(r, name_, option_, result_);
      r.lit("\tvalue=");
      r.escaped(text_);
      break;
    case kCategoryIdUrl:
      head(r, name_, option_, result_);
      r.lit("\tcategory_id=");
      r.dec(number_);
      r.lit("\turl=");
      r.escaped(url_);
      break;
    case kCheck2:
      head(r, name_, option_, result_);
      r.lit("\tcategories=");
      if (count_ > 0 && l[kCategories] != nullptr) r.numbers(l[kCategories], count_, false);
      r.lit("\tcategories_count=");
      r.dec(count_);
      r.lit("\turl=");
      r.escaped(url_);
      break;
    case kCheck3:
      head(r, name_, option_, result_);
      r.lit("\tcategories=");
      v3_ids(r, l[kCategories], count_);
      r.lit("\tcategories_count=");
      r.dec(count_);
      r.lit("\tiab_t1_categories=");
      v3_ids(r, l[kIabT1], count_);
      r.lit("\tiab_t2_categories=");
      v3_ids(r, l[kIabT2], count_);
      r.lit("\tsecondary_categories=");
      v3_ids(r, l[kSecondary], count_);
      r.lit("\tsecurity_categories=");
      v3_ids(r, l[kSecurity], count_);
      r.lit("\tflag=");
      v3_flags(r, l[kFlags], count_);
      quality_part(r, "iab_t3_categories", l[kIabT3], count_);
      quality_part(r, "iab_t4_categories", l[kIabT4], count_);
      quality_part(r, "zol_content_rating", l[kContentRating], count_);
      quality_part(r, "zol_non_standard", l[kNonStandard], count_);
      quality_part(r, "zol_illegal_content", l[kIllegalContent], count_);
      quality_part(r, "zol_brand_safe", l[kBrandSafe], count_);
      r.lit("\turl=");
      r.escaped(url_);
      break;
    case kUserCategory:
      head(r, name_, option_, result_);
      r.lit("\tcategory_number=");
      r.escaped(user_[0]);
      r.lit("\tcategory_name=");
      r.escaped(user_[1]);
      r.lit("\tdescription=");
      r.escaped(user_[2]);
      r.lit("\textra_info=");
      r.escaped(user_[3]);
      break;
    case kCategoryDetail:
      r.lit("name=");
      r.str(name_);
      r.lit("\toption=");
      r.hex(static_cast<unsigned int>(option_));
      r.lit("\tid=");
      r.dec(id_);
      r.lit("\tresult=");
      r.hex(static_cast<unsigned int>(result_));
      r.lit("\tvalue=");
      r.escaped(text_);
      break;
    case kCategorize:
      r.lit("name=");
      r.str(name_);
      r.lit("\toption1=");
      r.hex(static_cast<unsigned int>(option_));
      r.lit("\toption2=");
      r.hex(static_cast<unsigned int>(option2_));
      r.lit("\tresult=");
      r.hex(static_cast<unsigned int>(result_));
      r.lit("\tcategories_count=");
      r.dec(count_);
      r.lit("\tcategories=");
      v3_ids(r, l[kCategories], count_);
      r.lit("\tsecondary_categories=");
      v3_ids(r, l[kSecondary], count_);
      r.lit("\tsecurity_categories=");
      v3_ids(r, l[kSecurity], count_);
      r.lit("\tflag=");
      v3_flags(r, l[kFlags], count_);
      r.lit("\treputation=");
      v3_ids(r, l[kReputation], count_);
      r.lit("\tage_rating=");
      v3_ids(r, l[kAgeRating], count_);
      r.lit("\tcountry_code=");
      texts(r, country_, count_);
      r.lit("\tlocation_string=");
      texts(r, location_, count_);
      r.lit("\tcategory_group=");
      group_list(r, count_, group_counts_, groups_);
      r.lit("\tvolume_index=");
      v3_ids(r, l[kVolumeIndex], count_);
      r.lit("\turl=");
      r.escaped(url_);
      break;
  }
  telemetry_log_push(name_ != nullptr ? name_ : "", r.data(), r.size());
  return 0;
}

int WriteTelemetryLog(const char *name, int option, int result) {
  return telemetry_record::basic(name, option, result).write();
}

int WriteTelemetryLog(const char *name, int option, int result, int value) {
  return telemetry_record::number_value(name, option, result).value(value).write();
}

int WriteTelemetryLog(const char *name, int option, int result, const char *value) {
  return telemetry_record::text_value(name, option, result).value(value).write();
}

int WriteTelemetryLog(const char *name, int option, int result, int category_id, const char *url) {
  return telemetry_record::category_id_url(name, option, result).category_id(category_id).url(url).write();
}

int WriteTelemetryLog(const char *name, int option, int result, unsigned int *categories, int count, const char *url) {
  return telemetry_record::check2(name, option, result).items(count).categories(as_ints(categories)).url(url).write();
}

int WriteTelemetryLog(const char *name, int option, int result, unsigned int *categories, int count,
                      unsigned int *iab_t1, unsigned int *iab_t2, unsigned int *secondary, unsigned int *security,
                      const char *url, unsigned int *flag, unsigned int *iab_t3, unsigned int *iab_t4,
                      unsigned int *content_rating, unsigned int *non_standard, unsigned int *illegal_content,
                      unsigned int *brand_safe) {
  return telemetry_record::check3(name, option, result)
      .items(count)
      .categories(as_ints(categories))
      .iab_t1(as_ints(iab_t1))
      .iab_t2(as_ints(iab_t2))
      .secondary(as_ints(secondary))
      .security(as_ints(security))
      .flags(as_ints(flag))
      .iab_t3(as_ints(iab_t3))
      .iab_t4(as_ints(iab_t4))
      .zol_content_rating(as_ints(content_rating))
      .zol_non_standard(as_ints(non_standard))
      .zol_illegal_content(as_ints(illegal_content))
      .zol_brand_safe(as_ints(brand_safe))
      .url(url)
      .write();
}

int WriteTelemetryLog(const char *name, int option, int result, const char *category_number, const char *category_name,
                      const char *description, const char *extra_info) {
  return telemetry_record::user_category(name, option, result)
      .category_number(category_number)
      .category_name(category_name)
      .description(description)
      .extra_info(extra_info)
      .write();
}

int WriteTelemetryLog_for_category_detail(const char *name, int option, int id, int result, const char *value) {
  return telemetry_record::category_detail(name, option, result).id(id).value(value).write();
}

int WriteTelemetryLog_for_categorize(const char *name, int option1, int option2, int result, const char *url, int count,
                                     unsigned int *categories, unsigned int *secondary, unsigned int *security,
                                     unsigned int *flag, unsigned int *reputation, unsigned int *age_rating,
                                     char (*country_code)[256], char (*location_string)[256], unsigned int *group_count,
                                     unsigned int (*groups)[16], unsigned int *volume_index) {
  return telemetry_record::categorize(name, option1, option2, result)
      .items(count)
      .categories(as_ints(categories))
      .secondary(as_ints(secondary))
      .security(as_ints(security))
      .flags(as_ints(flag))
      .reputation(as_ints(reputation))
      .age_rating(as_ints(age_rating))
      .country_code(country_code)
      .location_string(location_string)
      .category_groups(as_ints(group_count), reinterpret_cast<const int(*)[kTelemetryGroupsPerItem]>(groups))
      .volume_index(as_ints(volume_index))
      .url(url)
      .write();
}
