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
constexpr int kGroupsPerItem = 16;
constexpr size_t kTextItemMax = 256;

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
  void numbers(const unsigned int *values, int elements, bool hex) {
    size_t n = n_;
    const size_t lim = limit_;
    for (int i = 0; i < elements && n < lim; ++i) {
      char *p = buf_ + n;
      if (i > 0) *p++ = ':';
      p = hex ? put_hex(p, values[i]) : put_dec(p, static_cast<int>(values[i]));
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

void v3_ids(Record &r, const unsigned int *values, int count) {
  if (values != nullptr) r.numbers(values, given_elements(count), false);
}

void v3_flags(Record &r, const unsigned int *values, int count) {
  if (values != nullptr) r.numbers(values, given_elements(count), true);
}

template <size_t N>
void quality_part(Record &r, const char (&key)[N], const unsigned int *values, int count) {
  if (values == nullptr) return;
  const size_t outer = r.begin_part(kQualityMax);
  r.ch('\t');
  r.lit(key);
  r.ch('=');
  v3_ids(r, values, count);
  r.end_part(outer);
}

void texts(Record &r, char (*values)[kTextItemMax], int count) {
  if (values == nullptr) return;
  for (int i = 0; i < given_elements(count) && !r.full(); ++i) {
    if (i > 0) r.ch(':');
    r.escaped(values[i], strnlen(values[i], kTextItemMax));
  }
}

void category_groups(Record &r, int count, const unsigned int *group_count, unsigned int (*groups)[16]) {
  if (groups == nullptr || group_count == nullptr || count <= 0) return;
  bool first_item = true;
  for (int i = 0; i < count && !r.full(); ++i) {
    const int n = static_cast<int>(group_count[i] > kGroupsPerItem ? kGroupsPerItem : group_count[i]);
    if (n == 0) continue;
    for (int g = 0; g < n; ++g) {
      if (g > 0)
        r.ch(',');
      else if (!first_item)
        r.ch(':');
      r.dec(static_cast<int>(groups[i][g]));
    }
    first_item = false;
  }
}

int push(const char *name, const Record &r) {
  telemetry_log_push(name != nullptr ? name : "", r.data(), r.size());
  return 0;
}

void head(Record &r, const char *name, int option, int result) {
  r.lit("name=");
  r.str(name);
  r.lit("\toption=");
  r.hex(static_cast<unsigned int>(option));
  r.lit("\tresult=");
  r.hex(static_cast<unsigned int>(result));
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
  Record r;
  head(r, name, option, result);
  return push(name, r);
}

int WriteTelemetryLog(const char *name, int option, int result, int value) {
  if (telemetry_log_get_enabled() == TELEMETRY_MODE_DISABLE) return 0;
  Record r;
  head(r, name, option, result);
  r.lit("\tvalue=");
  r.dec(value);
  return push(name, r);
}

int WriteTelemetryLog(const char *name, int option, int result, const char *value) {
  if (telemetry_log_get_enabled() == TELEMETRY_MODE_DISABLE) return 0;
  Record r;
  head(r, name, option, result);
  r.lit("\tvalue=");
  r.escaped(value);
  return push(name, r);
}

int WriteTelemetryLog(const char *name, int option, int result, int category_id, const char *url) {
  if (telemetry_log_get_enabled() == TELEMETRY_MODE_DISABLE) return 0;
  Record r;
  head(r, name, option, result);
  r.lit("\tcategory_id=");
  r.dec(category_id);
  r.lit("\turl=");
  r.escaped(url);
  return push(name, r);
}

int WriteTelemetryLog(const char *name, int option, int result, unsigned int *categories, int count, const char *url) {
  if (telemetry_log_get_enabled() == TELEMETRY_MODE_DISABLE) return 0;
  Record r;
  head(r, name, option, result);
  r.lit("\tcategories=");
  if (count > 0 && categories != nullptr) r.numbers(categories, count, false);
  r.lit("\tcategories_count=");
  r.dec(count);
  r.lit("\turl=");
  r.escaped(url);
  return push(name, r);
}

int WriteTelemetryLog(const char *name, int option, int result, unsigned int *categories, int count,
                      unsigned int *iab_t1, unsigned int *iab_t2, unsigned int *secondary, unsigned int *security,
                      const char *url, unsigned int *flag, unsigned int *iab_t3, unsigned int *iab_t4,
                      unsigned int *content_rating, unsigned int *non_standard, unsigned int *illegal_content,
                      unsigned int *brand_safe) {
  if (telemetry_log_get_enabled() == TELEMETRY_MODE_DISABLE) return 0;
  Record r;
  head(r, name, option, result);
  r.lit("\tcategories=");
  v3_ids(r, categories, count);
  r.lit("\tcategories_count=");
  r.dec(count);
  r.lit("\tiab_t1_categories=");
  v3_ids(r, iab_t1, count);
  r.lit("\tiab_t2_categories=");
  v3_ids(r, iab_t2, count);
  r.lit("\tsecondary_categories=");
  v3_ids(r, secondary, count);
  r.lit("\tsecurity_categories=");
  v3_ids(r, security, count);
  r.lit("\tflag=");
  v3_flags(r, flag, count);
  quality_part(r, "iab_t3_categories", iab_t3, count);
  quality_part(r, "iab_t4_categories", iab_t4, count);
  quality_part(r, "zol_content_rating", content_rating, count);
  quality_part(r, "zol_non_standard", non_standard, count);
  quality_part(r, "zol_illegal_content", illegal_content, count);
  quality_part(r, "zol_brand_safe", brand_safe, count);
  r.lit("\turl=");
  r.escaped(url);
  return push(name, r);
}

int WriteTelemetryLog(const char *name, int option, int result, const char *category_number, const char *category_name,
                      const char *description, const char *extra_info) {
  if (telemetry_log_get_enabled() == TELEMETRY_MODE_DISABLE) return 0;
  Record r;
  head(r, name, option, result);
  r.lit("\tcategory_number=");
  r.escaped(category_number);
  r.lit("\tcategory_name=");
  r.escaped(category_name);
  r.lit("\tdescription=");
  r.escaped(description);
  r.lit("\textra_info=");
  r.escaped(extra_info);
  return push(name, r);
}

int WriteTelemetryLog_for_category_detail(const char *name, int option, int id, int result, const char *value) {
  if (telemetry_log_get_enabled() == TELEMETRY_MODE_DISABLE) return 0;
  Record r;
  r.lit("name=");
  r.str(name);
  r.lit("\toption=");
  r.hex(static_cast<unsigned int>(option));
  r.lit("\tid=");
  r.dec(id);
  r.lit("\tresult=");
  r.hex(static_cast<unsigned int>(result));
  r.lit("\tvalue=");
  r.escaped(value);
  return push(name, r);
}

int WriteTelemetryLog_for_categorize(const char *name, int option1, int option2, int result, const char *url, int count,
                                     unsigned int *categories, unsigned int *secondary, unsigned int *security,
                                     unsigned int *flag, unsigned int *reputation, unsigned int *age_rating,
                                     char (*country_code)[256], char (*location_string)[256], unsigned int *group_count,
                                     unsigned int (*groups)[16], unsigned int *volume_index) {
  if (telemetry_log_get_enabled() == TELEMETRY_MODE_DISABLE) return 0;
  Record r;
  r.lit("name=");
  r.str(name);
  r.lit("\toption1=");
  r.hex(static_cast<unsigned int>(option1));
  r.lit("\toption2=");
  r.hex(static_cast<unsigned int>(option2));
  r.lit("\tresult=");
  r.hex(static_cast<unsigned int>(result));
  r.lit("\tcategories_count=");
  r.dec(count);
  r.lit("\tcategories=");
  v3_ids(r, categories, count);
  r.lit("\tsecondary_categories=");
  v3_ids(r, secondary, count);
  r.lit("\tsecurity_categories=");
  v3_ids(r, security, count);
  r.lit("\tflag=");
  v3_flags(r, flag, count);
  r.lit("\treputation=");
  v3_ids(r, reputation, count);
  r.lit("\tage_rating=");
  v3_ids(r, age_rating, count);
  r.lit("\tcountry_code=");
  texts(r, country_code, count);
  r.lit("\tlocation_string=");
  texts(r, location_string, count);
  r.lit("\tcategory_group=");
  category_groups(r, count, group_count, groups);
  r.lit("\tvolume_index=");
  v3_ids(r, volume_index, count);
  r.lit("\turl=");
  r.escaped(url);
  return push(name, r);
}
