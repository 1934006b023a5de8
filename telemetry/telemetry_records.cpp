// Telemetry record formats.
//
// A record is packed on the caller's thread: its fields copied, as they are,
// into the telemetry log's own storage in one compact form. The log's writer
// thread formats the text from the packed fields when it writes the line,
// with its own small number formatting and no printf parsing; the caller
// does no formatting and allocates nothing. The text is the prefix of the
// whole record up to kTelemetryRecordMax characters, so a field is packed
// only as far as it can show (a text's first kTelemetryRecordMax bytes, a
// list's first kListShown elements, text items and groups while the ones
// before them are shorter than the record), which keeps a packed record
// bounded whatever it is given.
#include "telemetry/telemetry_records.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "telemetry/telemetry_log.h"

namespace {

constexpr size_t kQualityMax = 255;  // one content-quality part, at most

// The widest piece written without a room check: ':' "0x" and eight hex
// digits, or ':' '-' and ten decimal digits.
constexpr size_t kSlack = 16;

// A list's first element takes at least one character, every further one
// at least two (':' and a digit): no more than this many can show.
constexpr uint32_t kListShown = kTelemetryRecordMax / 2 + 1;

// Every method works on local copies of the length and the limit: a store
// into the character buffer could alias the members, which would otherwise
// be loaded again after every character.
class Record {
 public:
  // buf holds kTelemetryRecordMax + kSlack characters.
  explicit Record(char *buf) : buf_(buf) {}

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
  void numbers(const int32_t *values, uint32_t elements, bool hex) {
    size_t n = n_;
    const size_t lim = limit_;
    for (uint32_t i = 0; i < elements && n < lim; ++i) {
      char *p = buf_ + n;
      if (i > 0) *p++ = ':';
      p = hex ? put_hex(p, static_cast<unsigned int>(values[i])) : put_dec(p, values[i]);
      n = cut(static_cast<size_t>(p - buf_), lim);
    }
    n_ = n;
  }

  // Tab, CR and LF as %09, %0D and %0A; text without them is copied as is.
  void escaped(const char *text, size_t len) {
    // The common case, a URL without any of the three, is one copy.
    size_t plain = plain_prefix(text, len);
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
  // How many bytes at text need no escape: eight at a time while none of
  // them is below 14 (tab, LF and CR are 9, 10 and 13).
  static size_t plain_prefix(const char *text, size_t len) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
      uint64_t v;
      memcpy(&v, text + i, sizeof v);
      if (((v - kOnes * 14) & ~v & kHigh) != 0) break;
    }
    while (i < len && !needs_escape(text[i])) ++i;
    return i;
  }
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
    // Ids and codes are mostly below 1,000.
    if (v < 10) {
      *p = static_cast<char>('0' + v);
      return p + 1;
    }
    if (v < 100) {
      memcpy(p, kPairs + v * 2, 2);
      return p + 2;
    }
    if (v < 1000) {
      p[0] = static_cast<char>('0' + v / 100);
      memcpy(p + 1, kPairs + (v % 100) * 2, 2);
      return p + 3;
    }
    int width = 4;
    for (unsigned int bound = 10000; width < 10 && v >= bound; bound *= 10) ++width;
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

  char *buf_;
  size_t n_ = 0;
  size_t limit_ = kTelemetryRecordMax;
};

// ---- packed records ----
//
// A head, then the record's fields in this order, each only when its form
// has it: the name; the texts (value, URL, the four user-category texts);
// the lists; the country and location items; the groups. A text is its
// length and bytes; a list its elements (as many as the head says show,
// the same for every list); items their count, then per item its length
// and bytes; groups the number of items that have any, then per such item
// the number that shows and the groups. Every length starts 4-byte
// aligned.

struct packed_head_t {
  int32_t form, option, option2, result, id, number, count;
  uint32_t lists;  // bit per list that is given
  uint32_t shown;  // elements of each list
};

size_t align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// The bytes of a text that can show, and of a text item.
size_t shown_bytes(const char *text) { return text != nullptr ? strnlen(text, kTelemetryRecordMax) : 0; }

// Packing steps over a cursor: each returns where the next field goes.
char *put_u32(char *p, uint32_t v) {
  memcpy(p, &v, sizeof v);
  return p + sizeof v;
}
// The padding after a text is never read.
char *put_text(char *p, const char *text, size_t len) {
  p = put_u32(p, static_cast<uint32_t>(len));
  if (len) memcpy(p, text, len);
  return p + align4(len);
}
// Lists are a few elements: copied one by one, not by a string move.
char *put_list(char *p, const int *values, uint32_t n) {
  p = put_u32(p, n);
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t v = values[i];
    memcpy(p, &v, sizeof v);
    p += sizeof v;
  }
  return p;
}
size_t text_bound(size_t len) { return sizeof(uint32_t) + align4(len); }

// A packed record read back: pointers into the packed bytes.
struct view_t {
  struct text_t {
    const char *p = nullptr;
    size_t n = 0;
  };
  struct list_t {
    const int32_t *p = nullptr;  // null: not given
    uint32_t n = 0;
  };
  struct items_t {
    const char *p = nullptr;  // null: not given
    uint32_t n = 0;
  };
  packed_head_t head;
  text_t name, value, url, user[4];
  list_t lists[telemetry_record::kLists];
  items_t country, location, groups;
};

class reader_t {
 public:
  reader_t(const char *p) : p_(p) {}
  template <typename T>
  T pod() {
    T v;
    memcpy(&v, p_, sizeof v);
    p_ += sizeof v;
    return v;
  }
  view_t::text_t text() {
    view_t::text_t t;
    t.n = pod<uint32_t>();
    t.p = p_;
    p_ += align4(t.n);
    return t;
  }
  view_t::list_t list(uint32_t n) {
    view_t::list_t l;
    l.n = n;
    l.p = reinterpret_cast<const int32_t *>(p_);
    p_ += sizeof(int32_t) * n;
    return l;
  }
  // Items or groups: their count, then a walk that the formatter makes.
  view_t::items_t items() {
    view_t::items_t it;
    it.n = pod<uint32_t>();
    it.p = p_;
    for (uint32_t i = 0; i < it.n; ++i) p_ += sizeof(uint32_t) + align4(peek_u32());
    return it;
  }
  view_t::items_t groups() {
    view_t::items_t g;
    g.n = pod<uint32_t>();
    g.p = p_;
    for (uint32_t i = 0; i < g.n; ++i) p_ += sizeof(uint32_t) + sizeof(int32_t) * peek_u32();
    return g;
  }

 private:
  uint32_t peek_u32() const {
    uint32_t v;
    memcpy(&v, p_, sizeof v);
    return v;
  }
  const char *p_;
};

// ---- the forms' fields ----

void list_part(Record &r, const view_t::list_t &l, bool hex) {
  if (l.p != nullptr) r.numbers(l.p, l.n, hex);
}

template <size_t N>
void quality_part(Record &r, const char (&key)[N], const view_t::list_t &l) {
  if (l.p == nullptr) return;
  const size_t outer = r.begin_part(kQualityMax);
  r.ch('\t');
  r.lit(key);
  r.ch('=');
  r.numbers(l.p, l.n, false);
  r.end_part(outer);
}

void text_items(Record &r, const view_t::items_t &it) {
  const char *p = it.p;
  for (uint32_t i = 0; i < it.n && !r.full(); ++i) {
    uint32_t len;
    memcpy(&len, p, sizeof len);
    p += sizeof len;
    if (i > 0) r.ch(':');
    r.escaped(p, len);
    p += align4(len);
  }
}

void group_items(Record &r, const view_t::items_t &g) {
  const char *p = g.p;
  for (uint32_t i = 0; i < g.n && !r.full(); ++i) {
    uint32_t shown;
    memcpy(&shown, p, sizeof shown);
    p += sizeof shown;
    for (uint32_t k = 0; k < shown; ++k) {
      int32_t v;
      memcpy(&v, p + sizeof v * k, sizeof v);
      if (k > 0)
        r.ch(',');
      else if (i > 0)
        r.ch(':');
      r.dec(v);
    }
    p += sizeof(int32_t) * shown;
  }
}

void head(Record &r, const view_t &v) {
  r.lit("name=");
  r.put(v.name.p, v.name.n);
  r.lit("\toption=");
  r.hex(static_cast<unsigned int>(v.head.option));
  r.lit("\tresult=");
  r.hex(static_cast<unsigned int>(v.head.result));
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

// ---- packing ----

namespace {

// Lists of the check version 3 and categorise forms: a given array shows
// at least its first element.
uint32_t given_elements(int count) { return static_cast<uint32_t>(count > 1 ? count : 1); }

// The record's cut in characters, which no part of a field beyond can
// reach.
constexpr size_t kCut = kTelemetryRecordMax;

}  // namespace

namespace {

// Per form: its lists (a bit per list number) and its texts (bit 0 value,
// 1 URL, 2 to 5 the user-category texts).
struct form_fields_t {
  uint32_t lists;
  uint32_t texts;
};
using R = telemetry_record;
constexpr uint32_t bit(int k) { return 1u << k; }
constexpr form_fields_t kFormFields[] = {
    /* basic */ {0, 0},
    /* number value */ {0, 0},
    /* text value */ {0, 1},
    /* category id and URL */ {0, 2},
    /* check version 2 */ {bit(R::kCategories), 2},
    /* check version 3 */
    {bit(R::kCategories) | bit(R::kSecondary) | bit(R::kSecurity) | bit(R::kFlags) | bit(R::kIabT1) | bit(R::kIabT2) |
         bit(R::kIabT3) | bit(R::kIabT4) | bit(R::kContentRating) | bit(R::kNonStandard) | bit(R::kIllegalContent) |
         bit(R::kBrandSafe),
     2},
    /* user category */ {0, 0x3c},
    /* category detail */ {0, 1},
    /* categorise */
    {bit(R::kCategories) | bit(R::kSecondary) | bit(R::kSecurity) | bit(R::kFlags) | bit(R::kReputation) |
         bit(R::kAgeRating) | bit(R::kVolumeIndex),
     2},
};

int bits_set(uint32_t v) {
  int n = 0;
  for (; v != 0; v &= v - 1) ++n;
  return n;
}

}  // namespace

// What a record's packing needs from its write.
struct telemetry_record::pack_job_t {
  const telemetry_record *record;
  const form_fields_t *fields;
  const char *const *texts;
  size_t name_size;
  const size_t *sizes;
  uint32_t shown, lists;
};

uint32_t telemetry_record::texts_of_form() const { return kFormFields[form_].texts; }

// Items of a text list: while those before them are shorter than the cut
// (a later one never shows).
uint32_t telemetry_record::items_shown(const char (*items)[kTelemetryTextItem]) const {
  if (items == nullptr) return 0;
  uint32_t n = 0;
  for (size_t before = 0; n < given_elements(count_) && before < kCut; ++n)
    before += (n > 0) + strnlen(items[n], kTelemetryTextItem);
  return n;
}

// The items that have groups, while those before are shorter than the
// cut; a group count reads as unsigned, at most a row.
uint32_t telemetry_record::items_with_groups() const {
  if (groups_ == nullptr || group_counts_ == nullptr || count_ <= 0) return 0;
  uint32_t with = 0;
  size_t before = 0;
  for (int i = 0; i < count_ && before < kCut; ++i) {
    const uint32_t n = groups_shown(i);
    if (n == 0) continue;
    ++with;
    before += 2 * n;
  }
  return with;
}

uint32_t telemetry_record::groups_shown(int item) const {
  return std::min(static_cast<uint32_t>(group_counts_[item]), static_cast<uint32_t>(kTelemetryGroupsPerItem));
}

// The categorise form's items and groups.
char *telemetry_record::pack_items(char *p) const {
  for (const char(*items)[kTelemetryTextItem] : {country_, location_}) {
    const uint32_t n = items_shown(items);
    p = put_u32(p, n);
    for (uint32_t i = 0; i < n; ++i) p = put_text(p, items[i], strnlen(items[i], kTelemetryTextItem));
  }
  const uint32_t with = items_with_groups();
  p = put_u32(p, with);
  for (int i = 0, written = 0; static_cast<uint32_t>(written) < with; ++i) {
    const uint32_t n = groups_shown(i);
    if (n == 0) continue;
    p = put_list(p, groups_[i], n);
    ++written;
  }
  return p;
}

size_t telemetry_record::items_bound() const {
  size_t n = 0;
  for (const char(*items)[kTelemetryTextItem] : {country_, location_})
    n += sizeof(uint32_t) + items_shown(items) * text_bound(kTelemetryTextItem);
  return n + sizeof(uint32_t) + items_with_groups() * (sizeof(uint32_t) + sizeof(int32_t) * kTelemetryGroupsPerItem);
}

size_t telemetry_record::format_packed(const char *bytes, size_t, char *out) {
  reader_t in(bytes);
  view_t v;
  v.head = in.pod<packed_head_t>();
  const telemetry_record shape(static_cast<form_t>(v.head.form), nullptr, 0, 0);
  v.name = in.text();
  const uint32_t form_texts = shape.texts_of_form();
  view_t::text_t *texts[6] = {&v.value, &v.url, &v.user[0], &v.user[1], &v.user[2], &v.user[3]};
  for (int t = 0; t < 6; ++t)
    if (form_texts >> t & 1) *texts[t] = in.text();
  for (int i = 0; i < kLists; ++i)
    if (v.head.lists >> i & 1) v.lists[i] = in.list(v.head.shown);
  if (v.head.form == kCategorize) {
    v.country = in.items();
    v.location = in.items();
    v.groups = in.groups();
  }
  Record r(out);
  const view_t::list_t *l = v.lists;
  switch (v.head.form) {
    case kBasic: head(r, v); break;
    case kNumberValue:
      head(r, v);
      r.lit("\tvalue=");
      r.dec(v.head.number);
      break;
    case kTextValue:
      head(r, v);
      r.lit("\tvalue=");
      r.escaped(v.value.p, v.value.n);
      break;
    case kCategoryIdUrl:
      head(r, v);
      r.lit("\tcategory_id=");
      r.dec(v.head.number);
      r.lit("\turl=");
      r.escaped(v.url.p, v.url.n);
      break;
    case kCheck2:
      head(r, v);
      r.lit("\tcategories=");
      list_part(r, l[kCategories], false);
      r.lit("\tcategories_count=");
      r.dec(v.head.count);
      r.lit("\turl=");
      r.escaped(v.url.p, v.url.n);
      break;
    case kCheck3:
      head(r, v);
      r.lit("\tcategories=");
      list_part(r, l[kCategories], false);
      r.lit("\tcategories_count=");
      r.dec(v.head.count);
      r.lit("\tiab_t1_categories=");
      list_part(r, l[kIabT1], false);
      r.lit("\tiab_t2_categories=");
      list_part(r, l[kIabT2], false);
      r.lit("\tsecondary_categories=");
      list_part(r, l[kSecondary], false);
      r.lit("\tsecurity_categories=");
      list_part(r, l[kSecurity], false);
      r.lit("\tflag=");
      list_part(r, l[kFlags], true);
      quality_part(r, "iab_t3_categories", l[kIabT3]);
      quality_part(r, "iab_t4_categories", l[kIabT4]);
      quality_part(r, "zol_content_rating", l[kContentRating]);
      quality_part(r, "zol_non_standard", l[kNonStandard]);
      quality_part(r, "zol_illegal_content", l[kIllegalContent]);
      quality_part(r, "zol_brand_safe", l[kBrandSafe]);
      r.lit("\turl=");
      r.escaped(v.url.p, v.url.n);
      break;
    case kUserCategory:
      head(r, v);
      r.lit("\tcategory_number=");
      r.escaped(v.user[0].p, v.user[0].n);
      r.lit("\tcategory_name=");
      r.escaped(v.user[1].p, v.user[1].n);
      r.lit("\tdescription=");
      r.escaped(v.user[2].p, v.user[2].n);
      r.lit("\textra_info=");
      r.escaped(v.user[3].p, v.user[3].n);
      break;
    case kCategoryDetail:
      r.lit("name=");
      r.put(v.name.p, v.name.n);
      r.lit("\toption=");
      r.hex(static_cast<unsigned int>(v.head.option));
      r.lit("\tid=");
      r.dec(v.head.id);
      r.lit("\tresult=");
      r.hex(static_cast<unsigned int>(v.head.result));
      r.lit("\tvalue=");
      r.escaped(v.value.p, v.value.n);
      break;
    case kCategorize:
      r.lit("name=");
      r.put(v.name.p, v.name.n);
      r.lit("\toption1=");
      r.hex(static_cast<unsigned int>(v.head.option));
      r.lit("\toption2=");
      r.hex(static_cast<unsigned int>(v.head.option2));
      r.lit("\tresult=");
      r.hex(static_cast<unsigned int>(v.head.result));
      r.lit("\tcategories_count=");
      r.dec(v.head.count);
      r.lit("\tcategories=");
      list_part(r, l[kCategories], false);
      r.lit("\tsecondary_categories=");
      list_part(r, l[kSecondary], false);
      r.lit("\tsecurity_categories=");
      list_part(r, l[kSecurity], false);
      r.lit("\tflag=");
      list_part(r, l[kFlags], true);
      r.lit("\treputation=");
      list_part(r, l[kReputation], false);
      r.lit("\tage_rating=");
      list_part(r, l[kAgeRating], false);
      r.lit("\tcountry_code=");
      text_items(r, v.country);
      r.lit("\tlocation_string=");
      text_items(r, v.location);
      r.lit("\tcategory_group=");
      group_items(r, v.groups);
      r.lit("\tvolume_index=");
      list_part(r, l[kVolumeIndex], false);
      r.lit("\turl=");
      r.escaped(v.url.p, v.url.n);
      break;
  }
  return r.size();
}

int telemetry_record::write() const {
  if (telemetry_log_get_enabled() == TELEMETRY_MODE_DISABLE) return 0;
  const form_fields_t &f = kFormFields[form_];
  const char *const texts[6] = {text_, url_, user_[0], user_[1], user_[2], user_[3]};
  const size_t name_size = shown_bytes(name_);
  size_t sizes[6] = {};
  size_t bound = sizeof(packed_head_t) + text_bound(name_size);
  for (uint32_t rest = f.texts; rest != 0; rest &= rest - 1) {
    const int t = __builtin_ctz(rest);
    sizes[t] = shown_bytes(texts[t]);
    bound += text_bound(sizes[t]);
  }
  // A version-2 list shows count elements, the others at least one.
  uint32_t shown = form_ == kCheck2 ? (count_ > 0 ? static_cast<uint32_t>(count_) : 0) : given_elements(count_);
  if (shown > kListShown) shown = kListShown;
  const uint32_t lists = lists_ & f.lists;
  bound += sizeof(int32_t) * shown * static_cast<size_t>(bits_set(lists));
  if (form_ == kCategorize) bound += items_bound();
  const pack_job_t job{this, &f, texts, name_size, sizes, shown, lists};
  telemetry_log_push_packed(name_ != nullptr ? name_ : "", bound, fill_packed, &job, format_packed);
  return 0;
}

size_t telemetry_record::fill_packed(const void *ctx, char *out) {
  const pack_job_t &job = *static_cast<const pack_job_t *>(ctx);
  return job.record->pack(job, out);
}

size_t telemetry_record::pack(const pack_job_t &job, char *p) const {
  char *const start = p;
  packed_head_t h;
  h.form = form_;
  h.option = option_;
  h.option2 = option2_;
  h.result = result_;
  h.id = id_;
  h.number = number_;
  h.count = count_;
  h.lists = job.lists;
  h.shown = job.shown;
  memcpy(p, &h, sizeof h);
  p = put_text(p + sizeof h, name_, job.name_size);
  const form_fields_t &f = *job.fields;
  for (uint32_t rest = f.texts; rest != 0; rest &= rest - 1) {
    const int t = __builtin_ctz(rest);
    p = put_text(p, job.texts[t], job.sizes[t]);
  }
  // The lists' elements, list after list, in the order of their numbers;
  // lists are short, copied element by element.
  const uint32_t shown = job.shown;
  for (uint32_t rest = job.lists; rest != 0; rest &= rest - 1) {
    const int *values = list_[__builtin_ctz(rest)];
    for (uint32_t i = 0; i < shown; ++i) {
      const int32_t v = values[i];
      memcpy(p, &v, sizeof v);
      p += sizeof v;
    }
  }
  if (form_ == kCategorize) p = pack_items(p);
  return static_cast<size_t>(p - start);
}

namespace {
const int *as_ints(const unsigned int *values) { return reinterpret_cast<const int *>(values); }
}  // namespace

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
