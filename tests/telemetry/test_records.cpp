// Telemetry record formats, written through a real telemetry log and read
// back from its file.
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <array>
#include <charconv>
#include <chrono>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/telemetry_files.h"
#include "telemetry/telemetry_log.h"
#include "telemetry/telemetry_records.h"

using kvt1test::telemetry::counts;
using kvt1test::telemetry::ScratchLog;

namespace {

// One row of the table below: write is run against a fresh log and must leave exactly one record
// whose text equals expected to the last character. The what text only labels the failure trace.
struct RecordCase {
  const char *what;
  std::function<void()> write;
  std::string expected;
};

// The log is set up before write runs, because the writers take no log argument and go to
// whichever log is open. Any number of records other than one comes back as a text such as "<0
// records>" or "<2 records>", which matches no expected record and puts the count in the failure
// message.
std::string written_by(const std::function<void()> &write) {
  ScratchLog log;
  write();
  std::vector<std::string> records = log.EndAndRead();
  return records.size() == 1 ? records[0] : "<" + std::to_string(records.size()) + " records>";
}

// These lists hold different values, so an argument passed on in the wrong place shows up as wrong
// numbers under a key. Each has three elements, so a count of 2 also shows that the third is left
// out.
unsigned int kCats[] = {101, 102, 103};
unsigned int kIab1[] = {1, 2, 3};
unsigned int kIab2[] = {21, 22, 23};
unsigned int kSecondary[] = {7, 8, 9};
unsigned int kSecurity[] = {60, 61, 62};
unsigned int kFlags[] = {0x10104, 0x100, 0x20000};
unsigned int kQ1[] = {31, 32, 33};
unsigned int kQ2[] = {41, 42, 43};
// The first element does not fit a signed int. Ids are printed as int, so it must come out as -1,
// not as 4294967295.
unsigned int kBig[] = {0xFFFFFFFFu, 5};

// The expected texts are spelled out by hand, so they pin the keys, their order and the number
// base of each field. Fields are parted by tabs and list elements by colons. Option, result and
// flags are hexadecimal with 0x, while ids, counts and values are decimal.
TEST(TelemetryRecords, EachFormatAgainstItsText) {
  const std::vector<RecordCase> cases = {
      {"basic", [] { WriteTelemetryLog("kvt1_check_begin", 0x10, 0); },
       "name=kvt1_check_begin\toption=0x10\tresult=0x0"},
      {"refused database-management begin", [] { WriteTelemetryLog("kvt1_dbmng_begin", 0, 0x10002); },
       "name=kvt1_dbmng_begin\toption=0x0\tresult=0x10002"},
      {"negative option in hexadecimal", [] { WriteTelemetryLog("kvt1tool_status", -1, 0x10007); },
       "name=kvt1tool_status\toption=0xffffffff\tresult=0x10007"},
      {"number value", [] { WriteTelemetryLog("kvt1_get_info_list", 2, 0, 1024); },
       "name=kvt1_get_info_list\toption=0x2\tresult=0x0\tvalue=1024"},
      {"text value", [] { WriteTelemetryLog("kvt1_check_dbversion", 0, 0, "url=2024070301"); },
       "name=kvt1_check_dbversion\toption=0x0\tresult=0x0\tvalue=url=2024070301"},
      {"category id and URL", [] { WriteTelemetryLog("kvt1_dbmng_add_usrdb", 1, 0, 150, "http://a.example/x"); },
       "name=kvt1_dbmng_add_usrdb\toption=0x1\tresult=0x0\tcategory_id=150\turl=http://a.example/x"},
      {"check version 2 with hits", [] { WriteTelemetryLog("kvt1_check_url2", 0x100, 0, kCats, 3, "a.example"); },
       "name=kvt1_check_url2\toption=0x100\tresult=0x0\tcategories=101:102:103\tcategories_count=3\turl=a.example"},
      {"check version 2 without hits", [] { WriteTelemetryLog("kvt1_check_url2", 0, 1, kCats, 0, "b.example"); },
       "name=kvt1_check_url2\toption=0x0\tresult=0x1\tcategories=\tcategories_count=0\turl=b.example"},
      {"check version 3 without the optional lists",
       [] {
         // Missing lists are treated in two ways here. The two IAB lists, secondary and security
         // before the flags keep their key with nothing after it, while the six lists after the
         // flags leave out the whole field. Count 2 takes two of the three elements of kCats and
         // kFlags.
         WriteTelemetryLog("kvt1_check_url3", 0, 0, kCats, 2, nullptr, nullptr, nullptr, nullptr, "c.example", kFlags,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
       },
       "name=kvt1_check_url3\toption=0x0\tresult=0x0\tcategories=101:102\tcategories_count=2\tiab_t1_categories=\t"
       "iab_t2_categories=\tsecondary_categories=\tsecurity_categories=\tflag=0x10104:0x100\turl=c.example"},
      {"check version 3 with count 0 prints each given list's first element",
       [] {
         // A count of 0 still reads one element of every list that is given, so each list passed
         // must hold at least one. This differs from check version 2, where count 0 prints an
         // empty list even though kCats is passed. Of the six later lists just the first and the
         // last are given, so the gap between them must leave no empty keys.
         WriteTelemetryLog("kvt1_check_url3", 0x11000000, 1, kCats, 0, kIab1, kIab2, kSecondary, kSecurity, "d.example",
                           kFlags, kQ1, nullptr, nullptr, nullptr, nullptr, kQ2);
       },
       "name=kvt1_check_url3\toption=0x11000000\tresult=0x1\tcategories=101\tcategories_count=0\t"
       "iab_t1_categories=1\tiab_t2_categories=21\tsecondary_categories=7\tsecurity_categories=60\t"
       "flag=0x10104\tiab_t3_categories=31\tzol_brand_safe=41\turl=d.example"},
      {"check version 3 with every list",
       [] {
         // The argument order is not the record order: the URL is passed before the flags but
         // printed after all the lists. Neighbouring lists alternate between kQ1 and kQ2, so
         // swapping two neighbours changes the text.
         WriteTelemetryLog("kvt1_check_url3", 0x10000000, 0, kCats, 3, kIab1, kIab2, kSecondary, kSecurity, "e.example",
                           kFlags, kQ1, kQ2, kQ1, kQ2, kQ1, kQ2);
       },
       "name=kvt1_check_url3\toption=0x10000000\tresult=0x0\tcategories=101:102:103\tcategories_count=3\t"
       "iab_t1_categories=1:2:3\tiab_t2_categories=21:22:23\tsecondary_categories=7:8:9\t"
       "security_categories=60:61:62\tflag=0x10104:0x100:0x20000\tiab_t3_categories=31:32:33\t"
       "iab_t4_categories=41:42:43\tzol_content_rating=31:32:33\tzol_non_standard=41:42:43\t"
       "zol_illegal_content=31:32:33\tzol_brand_safe=41:42:43\turl=e.example"},
      {"ids print signed", [] { WriteTelemetryLog("kvt1_check_url2", 0, 0, kBig, 2, "f.example"); },
       "name=kvt1_check_url2\toption=0x0\tresult=0x0\tcategories=-1:5\tcategories_count=2\turl=f.example"},
      {"user category", [] { WriteTelemetryLog("kvt1_dbmng_add_usrcategory", 0, 0, "1001", "Mine", "my own", "x"); },
       "name=kvt1_dbmng_add_usrcategory\toption=0x0\tresult=0x0\tcategory_number=1001\tcategory_name=Mine\t"
       "description=my own\textra_info=x"},
      {"category detail", [] { WriteTelemetryLog_for_category_detail("kvt1_get_info_detail", 5, 0x1234, 1, "Games"); },
       "name=kvt1_get_info_detail\toption=0x5\tid=4660\tresult=0x1\tvalue=Games"},
  };
  for (const RecordCase &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(written_by(c.write), c.expected);
  }
}

TEST(TelemetryRecords, CategoriseListsGroupsAndTexts) {
  unsigned int cats[] = {11, 12, 13};
  unsigned int sec[] = {1, 2, 3};
  unsigned int secu[] = {4, 5, 6};
  unsigned int flags[] = {0x10004, 0x8, 0x2};
  unsigned int rep[] = {80, 81, 82};
  unsigned int age[] = {0, 18, 12};
  char country[3][256] = {"JP", "US", "DE"};
  // The tab inside the second item must come out as %09, since a raw one would read as the start
  // of a new field.
  char location[3][256] = {"Tokyo", "New\tYork", "Berlin"};
  // Says how many entries of each row of groups are in use. Item 0 gives "501,502", item 1 has
  // none and leaves neither its 999 nor an extra colon, and item 2 gives "7", so the field reads
  // 501,502:7.
  unsigned int group_count[] = {2, 0, 1};
  unsigned int groups[3][16] = {{501, 502}, {999}, {7}};
  unsigned int volume[] = {3, 4, 5};
  std::string text = written_by([&] {
    WriteTelemetryLog_for_categorize("kvt1_categorize", 0x1000, 0x2, 0, "http://g.example/", 3, cats, sec, secu, flags,
                                     rep, age, country, location, group_count, groups, volume);
  });
  EXPECT_EQ(text,
            "name=kvt1_categorize\toption1=0x1000\toption2=0x2\tresult=0x0\tcategories_count=3\t"
            "categories=11:12:13\tsecondary_categories=1:2:3\tsecurity_categories=4:5:6\t"
            "flag=0x10004:0x8:0x2\treputation=80:81:82\tage_rating=0:18:12\tcountry_code=JP:US:DE\t"
            "location_string=Tokyo:New%09York:Berlin\tcategory_group=501,502:7\tvolume_index=3:4:5\t"
            "url=http://g.example/");

  // Nothing given: every list empty, no group separators.
  text = written_by([] {
    // Null wins over the rule that a list prints at least one element: with count 0 a given list
    // would show its first element, but a null one must not be read at all.
    WriteTelemetryLog_for_categorize("kvt1_categorize", 0, 0, 0x10007, "h.example", 0, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(text,
            "name=kvt1_categorize\toption1=0x0\toption2=0x0\tresult=0x10007\tcategories_count=0\tcategories=\t"
            "secondary_categories=\tsecurity_categories=\tflag=\treputation=\tage_rating=\tcountry_code=\t"
            "location_string=\tcategory_group=\tvolume_index=\turl=h.example");

  // More groups claimed than an item holds: only its 16 are read.
  unsigned int many[] = {40};
  unsigned int row[1][16] = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  text = written_by([&] {
    WriteTelemetryLog_for_categorize("kvt1_categorize", 0, 0, 0, "i.example", 1, cats, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, many, row, nullptr);
  });
  // The tab on either side of the searched text matters: it shows that the list starts at 1 and
  // stops right after 16, which a search for the bare numbers would not.
  EXPECT_NE(text.find("\tcategory_group=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16\t"), std::string::npos) << text;
}

// A tab parts fields and a line break ends a record, so either one raw inside a text would change
// how the file is read. The URL case carries "\r\nname=x", which looks like the start of another
// record and has to stay inside the url field. Each text field of the user category gets its own
// break, so none can miss the escaping unnoticed.
TEST(TelemetryRecords, LineBreaksAndTabsInFieldsAreEscaped) {
  struct Case {
    const char *what;
    std::function<void()> write;
    // The part of the record to look for. It starts with the tab before the key, so it can match
    // only at the start of a field.
    const char *field;
  };
  const std::vector<Case> cases = {
      {"URL", [] { WriteTelemetryLog("kvt1_dbmng_add_usrdb", 0, 0, 1, "http://a/\tb\r\nname=x"); },
       "\turl=http://a/%09b%0D%0Aname=x"},
      {"text value", [] { WriteTelemetryLog("kvt1_check_dbversion", 0, 0, "v\n1"); }, "\tvalue=v%0A1"},
      {"check version 2 URL", [] { WriteTelemetryLog("kvt1_check_url2", 0, 0, kCats, 1, "a\nb"); }, "\turl=a%0Ab"},
      {"user category texts", [] { WriteTelemetryLog("kvt1_dbmng_add_usrcategory", 0, 0, "1\t", "n\r", "d\n", "e\t"); },
       "\tcategory_number=1%09\tcategory_name=n%0D\tdescription=d%0A\textra_info=e%09"},
      {"category detail value", [] { WriteTelemetryLog_for_category_detail("kvt1_get_info_detail", 1, 2, 0, "a\tb"); },
       "\tvalue=a%09b"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = written_by(c.write);
    EXPECT_NE(text.find(c.field), std::string::npos) << text;
  }
}

// Checks the length limit of a whole record from both sides: a URL that fills it exactly, one
// character more, one far beyond, and a short one that must stay whole. Cutting a record must not
// keep it from being counted under its name.
TEST(TelemetryRecords, LongRecordIsCutAndStillCounted) {
  struct Case {
    size_t url_length;
    size_t expected_length;
  };
  // Has to be the exact text the writer puts before the URL for these arguments, because the URL
  // lengths below are worked out from its size. If the format changes, this text must change with
  // it.
  const std::string head = "name=kvt1_check_url2\toption=0x0\tresult=0x0\tcategories=\tcategories_count=0\turl=";
  const std::vector<Case> cases = {
      {kTelemetryRecordMax - head.size(), kTelemetryRecordMax},
      {kTelemetryRecordMax - head.size() + 1, kTelemetryRecordMax},
      {10000, kTelemetryRecordMax},
      {100, head.size() + 100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url_length);
    // The counter is read before and after, and only the difference is checked, so records that
    // other tests wrote under the same name do not matter.
    const int before = counts()["kvt1_check_url2"];
    std::string url(c.url_length, 'u');
    std::string text = written_by([&] { WriteTelemetryLog("kvt1_check_url2", 0, 0, kCats, 0, url.c_str()); });
    EXPECT_EQ(text.size(), c.expected_length);
    // The start of the record must be intact, which shows that the cut takes characters from the
    // end.
    EXPECT_EQ(text.compare(0, head.size(), head), 0);
    EXPECT_EQ(counts()["kvt1_check_url2"], before + 1);
  }
  // Escapes count towards the cut too: a record of line breaks stays one line.
  std::string breaks(3000, '\n');
  // Each line break becomes the three characters %0A, so 3000 of them grow to 9000. The limit has
  // to be applied to the escaped text, not to the length of the input.
  std::string text = written_by([&] { WriteTelemetryLog("kvt1_check_dbversion", 0, 0, breaks.c_str()); });
  EXPECT_EQ(text.size(), kTelemetryRecordMax);
}

// Steps set fields, the form orders them: a builder whose steps come in
// another order, or carry fields its form has not, writes the same record.
TEST(TelemetryRecords, BuilderStepsInAnyOrderGiveTheFormsRecord) {
  // The builder takes signed arrays here, where the functions above were given unsigned ones. The
  // -2 must print as it is, while the -1 among the flags must print as 0xffffffff.
  const int cats[] = {101, -2};
  const int flags[] = {0x10104, -1};
  const int iab[] = {5, 6};
  struct Case {
    const char *what;
    std::function<void()> write;
    std::string expected;
  };
  // Shared by the first two cases, so forward and backward steps are held to the very same text.
  // Lists that no step sets follow the rule for null lists: iab_t2 keeps its empty key, and iab_t3
  // is absent.
  const std::string check3 =
      "name=kvt1_check_url3\toption=0x0\tresult=0x0\tcategories=101:-2\tcategories_count=2\t"
      "iab_t1_categories=5:6\tiab_t2_categories=\tsecondary_categories=\tsecurity_categories=\t"
      "flag=0x10104:0xffffffff\tzol_brand_safe=5:6\turl=a.example";
  const std::vector<Case> cases = {
      {"check version 3 in the record's order",
       [&] {
         // The item count comes first here, so the length of each list is already known when the
         // list is given.
         telemetry_record::check3("kvt1_check_url3", 0, 0)
             .items(2)
             .categories(cats)
             .iab_t1(iab)
             .flags(flags)
             .zol_brand_safe(iab)
             .url("a.example")
             .write();
       },
       check3},
      {"check version 3 backwards, with fields of other forms",
       [&] {
         // The item count comes last here, after all the lists. A list step therefore cannot
         // settle the list's text by itself; the count must still apply when write() runs. The
         // value and reputation steps belong to other forms and must leave no trace in this
         // record.
         telemetry_record::check3("kvt1_check_url3", 0, 0)
             .url("a.example")
             .zol_brand_safe(iab)
             .value(7)
             .reputation(iab)
             .flags(flags)
             .iab_t1(iab)
             .categories(cats)
             .items(2)
             .write();
       },
       check3},
      {"category detail puts the id between option and result",
       [] { telemetry_record::category_detail("kvt1_get_info_detail", 5, 1).value("Games").id(20).write(); },
       "name=kvt1_get_info_detail\toption=0x5\tid=20\tresult=0x1\tvalue=Games"},
      {"the IAB and quality lists of a body or result record, each under its own key",
       [] {
         // Stands in for a record type with these eight member arrays. Each holds a different
         // number from 1 to 8, so a member printed under another one's key is seen at once.
         // Categories, secondary, security and flags are not set, so their keys stay empty even
         // with a count of 1.
         struct {
           int iab_t1_category[1] = {1}, iab_t2_category[1] = {2}, iab_t3_category[1] = {3}, iab_t4_category[1] = {4};
           int zol_content_rating[1] = {5}, zol_non_standard[1] = {6}, zol_illegal_content[1] = {7};
           int zol_brand_safe[1] = {8};
         } items;
         telemetry_record::check3("kvt1_check_url3", 0, 0).items(1).iab_and_quality(items).url("b.example").write();
       },
       "name=kvt1_check_url3\toption=0x0\tresult=0x0\tcategories=\tcategories_count=1\tiab_t1_categories=1\t"
       "iab_t2_categories=2\tsecondary_categories=\tsecurity_categories=\tflag=\tiab_t3_categories=3\t"
       "iab_t4_categories=4\tzol_content_rating=5\tzol_non_standard=6\tzol_illegal_content=7\tzol_brand_safe=8\t"
       "url=b.example"},
      {"a basic record ignores a value",
       [] { telemetry_record::basic("kvt1_check_begin", 1, 0).value(3).url("x").write(); },
       "name=kvt1_check_begin\toption=0x1\tresult=0x0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(written_by(c.write), c.expected);
  }
}

// The record formatter as first written, on std::string and printf: the
// fast writers must give the same text for any input.
namespace reference {

// The longest text of one list, in characters and not in elements. Three-digit ids need 3
// characters for the first and 4 for each further one, so 1024 of them fill it exactly: 3 + 4 *
// 1023 = 4095.
constexpr size_t kListMax = 4095;
// The longest text of one of the optional lists, counted with its leading tab, key and equals
// sign.
constexpr size_t kQualityMax = 255;
// The width of a row in the groups array. Reading past it would run into the next item's row.
constexpr int kGroupsPerItem = 16;

// Null gives an empty text, so the callers can print the key without a check of their own. An
// escaped character takes three places, so the result can be three times as long as the input, and
// the limits are applied after this step.
std::string field(const char *text) {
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

// Appends as much of piece as still fits under max. The comparison comes first because the sizes
// are unsigned: once out is past max, the subtraction would wrap round to a huge room.
void append_cut(std::string &out, const char *piece, size_t max) {
  size_t room = out.size() < max ? max - out.size() : 0;
  out.append(piece, strnlen(piece, room));
}

// Stops as soon as the text is full, and the last number may be cut in the middle. A count of zero
// or less gives an empty text. The longest piece is a colon with "-2147483648", 12 characters, so
// to_chars cannot run out of space in the 32.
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
      // The cast makes ids above INT_MAX print as negative numbers, while the hexadecimal branch
      // prints the unsigned value.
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

// Gives the rule that a list which is present prints at least its first element: counts of 0 and
// below become 1. Callers test for null first, since this says nothing about whether there is a
// list to read.
int given_elements(int count) { return count > 1 ? count : 1; }

std::string v3_ids(const unsigned int *values, int count) {
  return values == nullptr ? std::string() : ids(values, given_elements(count));
}

std::string v3_flags(const unsigned int *values, int count) {
  return values == nullptr ? std::string() : number_list(values, given_elements(count), true, kListMax);
}

// A missing list drops the whole field, key included. The limit is applied twice: first to the
// numbers, then to the entire part. With "\tiab_t3_categories=" taking 19 characters, 236 remain
// for the numbers, so the second cut is the one that decides.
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
  // Items are appended whole and the surplus is cut off after the loop, which may split an escape.
  // An empty item still gets its colon, so positions stay aligned with the other lists.
  for (int i = 0; i < given_elements(count) && out.size() < kListMax; ++i) {
    if (i > 0) out += ":";
    // An item may fill all 256 bytes without a terminating zero. The bounded length and the copy
    // into a string give field() a text that does end.
    out += field(std::string(values[i], strnlen(values[i], 256)).c_str());
  }
  if (out.size() > kListMax) out.resize(kListMax);
  return out;
}

// Groups of one item are joined by commas, and items by colons. A count of 0 gives an empty text
// here, unlike the other lists, where the first element would be printed.
std::string category_groups(int count, unsigned int *group_count, unsigned int (*groups)[16]) {
  std::string out;
  if (groups == nullptr || group_count == nullptr || count <= 0) return out;
  char piece[32];
  // Tracks the first item that prints anything, which need not be item 0. With group counts {0, 2}
  // a test for i > 0 would put a colon in front of the very first group.
  bool first_item = true;
  for (int i = 0; i < count && out.size() < kListMax; ++i) {
    // The comparison is made on the unsigned value, before the cast. Cast first, 0xFFFFFFFF would
    // be -1 and pass the limit as a negative number instead of becoming 16.
    int n = static_cast<int>(group_count[i] > kGroupsPerItem ? kGroupsPerItem : group_count[i]);
    // An item without groups leaves no colon behind, so the items in this field cannot be matched
    // to the other lists by position.
    if (n == 0) continue;
    for (int g = 0; g < n; ++g) {
      snprintf(piece, sizeof piece, g == 0 ? (first_item ? "%d" : ":%d") : ",%d", static_cast<int>(groups[i][g]));
      append_cut(out, piece, kListMax);
    }
    first_item = false;
  }
  return out;
}

// The last step of each format, applied to the finished record, so what is lost is always its end.
std::string cut(const std::string &text) {
  return text.size() > kTelemetryRecordMax ? text.substr(0, kTelemetryRecordMax) : text;
}

// Building a std::string from a null pointer is undefined, so a null name is turned into an empty
// one first.
const char *s(const char *text) { return text != nullptr ? text : ""; }

// The buffer holds just the two numbers, at most 36 characters and the final zero. The name is
// joined outside it, because it can be thousands of characters long. The casts give %x the
// unsigned type it expects and turn -1 into ffffffff.
std::string head(const char *name, int option, int result) {
  char buf[64];
  snprintf(buf, sizeof buf, "\toption=0x%x\tresult=0x%x", static_cast<unsigned int>(option),
           static_cast<unsigned int>(result));
  return std::string("name=") + s(name) + buf;
}

std::string basic(const char *name, int option, int result) { return cut(head(name, option, result)); }

std::string number(const char *name, int option, int result, int value) {
  return cut(head(name, option, result) + "\tvalue=" + std::to_string(value));
}

std::string text(const char *name, int option, int result, const char *value) {
  return cut(head(name, option, result) + "\tvalue=" + field(value));
}

std::string id_url(const char *name, int option, int result, int category_id, const char *url) {
  return cut(head(name, option, result) + "\tcategory_id=" + std::to_string(category_id) + "\turl=" + field(url));
}

std::string check2(const char *name, int option, int result, unsigned int *categories, int count, const char *url) {
  // Here a count of 0 or less means no ids at all, even when a list is given. The count itself is
  // printed as passed, negative values included.
  std::string list = count > 0 ? ids(categories, count) : std::string();
  return cut(head(name, option, result) + "\tcategories=" + list + "\tcategories_count=" + std::to_string(count) +
             "\turl=" + field(url));
}

// The lists follow the rule of at least one element, but categories_count shows the count as it
// was passed. A record can thus say categories_count=0 next to one category.
std::string check3(const char *name, int option, int result, unsigned int *categories, int count, unsigned int *iab_t1,
                   unsigned int *iab_t2, unsigned int *secondary, unsigned int *security, const char *url,
                   unsigned int *flag, unsigned int *iab_t3, unsigned int *iab_t4, unsigned int *content_rating,
                   unsigned int *non_standard, unsigned int *illegal_content, unsigned int *brand_safe) {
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
  r += "\turl=" + field(url);
  return cut(r);
}

std::string user_category(const char *name, int option, int result, const char *category_number,
                          const char *category_name, const char *description, const char *extra_info) {
  return cut(head(name, option, result) + "\tcategory_number=" + field(category_number) + "\tcategory_name=" +
             field(category_name) + "\tdescription=" + field(description) + "\textra_info=" + field(extra_info));
}

// Does not use head(), because the id sits between option and result. The id is decimal, while its
// two neighbours are hexadecimal.
std::string category_detail(const char *name, int option, int id, int result, const char *value) {
  char buf[256];
  snprintf(buf, sizeof buf, "\toption=0x%x\tid=%d\tresult=0x%x\tvalue=", static_cast<unsigned int>(option), id,
           static_cast<unsigned int>(result));
  return cut(std::string("name=") + s(name) + buf + field(value));
}

// Builds its own start of the record, as there are two options and the count comes before the
// categories, not after them as in check version 3. Null lists keep their keys here, so every
// record of this format has the same fields unless the final cut removes some.
std::string categorize(const char *name, int option1, int option2, int result, const char *url, int count,
                       unsigned int *categories, unsigned int *secondary, unsigned int *security, unsigned int *flag,
                       unsigned int *reputation, unsigned int *age_rating, char (*country_code)[256],
                       char (*location_string)[256], unsigned int *group_count, unsigned int (*groups)[16],
                       unsigned int *volume_index) {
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
  r += "\turl=" + field(url);
  return cut(r);
}

}  // namespace reference

// Random record inputs: numbers across the whole range, lists that are
// missing, short or long enough to meet the cut, texts with and without
// tabs and line breaks, text items that fill all 256 bytes.
class RandomInputs {
 public:
  // The same seed gives the same run on every platform, since the standard fixes the output of
  // mt19937. The seed in a failure trace is therefore enough to repeat it.
  explicit RandomInputs(uint32_t seed) : rng_(seed) {}

  int number() {
    switch (below(6)) {
      case 0: return static_cast<int>(below(10));
      case 1: return -static_cast<int>(below(1000));
      case 2: return INT_MIN;
      case 3: return INT_MAX;
      // Covers picks 4 and 5, so a third of the numbers come from the whole 32-bit range. The
      // others stay near zero or at the two ends of int.
      default: return static_cast<int>(rng_());
    }
  }

  int count() {
    // Includes negative counts and 0, where the rules of the formats differ. From 400 elements on,
    // even one-digit ids need 799 characters, well past the 255 of the optional lists.
    static const int kCounts[] = {-3, -1, 0, 1, 2, 3, 5, 17, 40, 400, 1500};
    return kCounts[below(sizeof kCounts / sizeof kCounts[0])];
  }

  std::string name() {
    static const char *const kNames[] = {"kvt1_check_url3", "kvt1_categorize", "kvt1_dbmng_add_usrcategory", "n", ""};
    if (below(40) == 0) return std::string(4000 + below(200), 'n');
    return kNames[below(sizeof kNames / sizeof kNames[0])];
  }

  // A list for count elements (at least one), or none.
  std::vector<unsigned int> *list(int count) {
    if (below(4) == 0) return nullptr;
    // Allocates one element even for counts of 0 and below, because the formats with the
    // at-least-one rule read it.
    lists_.emplace_back(static_cast<size_t>(count > 1 ? count : 1));
    for (unsigned int &v : lists_.back()) v = below(3) == 0 ? static_cast<unsigned int>(rng_()) : below(300);
    return &lists_.back();
  }

  const char *text() {
    if (below(8) == 0) return nullptr;
    static const char kPlain[] = "abcxyz019/.:?=&%-_~ ";
    const size_t length = below(30) == 0 ? 3000 + below(3000) : below(90);
    const bool breaks = below(2) == 0;
    std::string t;
    for (size_t i = 0; i < length; ++i) {
      const uint32_t pick = below(breaks ? 24 : 20);
      // kPlain has 20 characters, so picks 20 to 23 select from the four breaks. When breaks is
      // false the pick stays below 20 and the text holds no character that needs escaping.
      t.push_back(pick < 20 ? kPlain[pick] : "\t\r\n\t"[pick - 20]);
    }
    texts_.push_back(t);
    return texts_.back().c_str();
  }

  std::vector<std::array<char, 256>> *items(int count) {
    if (below(4) == 0) return nullptr;
    items_.emplace_back(static_cast<size_t>(count > 1 ? count : 1));
    for (auto &item : items_.back()) {
      item.fill('\0');
      // One item in ten fills all 256 bytes and has no terminating zero, so a writer that looks
      // for the end without a bound would run into the next item.
      const size_t length = below(10) == 0 ? 256 : below(12);
      for (size_t i = 0; i < length; ++i) item[i] = "AZaz09\t\r\n-"[below(10)];
    }
    return &items_.back();
  }

  // Plain remainder instead of a standard distribution, whose results differ between libraries and
  // would make a seed mean different inputs. The argument n must not be 0.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

 private:
  std::mt19937 rng_;
  // The inputs are kept for the life of the object because callers hold bare pointers into them. A
  // deque does not move its elements when it grows at the end; in a vector, growth would
  // invalidate the returned vector pointers and the characters of short strings.
  std::deque<std::vector<unsigned int>> lists_;
  std::deque<std::string> texts_;
  std::deque<std::vector<std::array<char, 256>>> items_;
};

unsigned int *data(std::vector<unsigned int> *v) { return v != nullptr ? v->data() : nullptr; }
// Views the items as the rows of 256 characters that the writers take. Null is passed through, so
// a missing list stays missing.
char (*data(std::vector<std::array<char, 256>> *v))[256] {
  return v != nullptr ? reinterpret_cast<char(*)[256]>(v->data()) : nullptr;
}

// Each round writes nine records, one per format, and stores the reference text right after each
// call. Records are matched by position alone, so a new format needs its write, its expected text
// and its label added together and in the same order.
TEST(TelemetryRecords, SameTextAsTheReferenceFormatterForRandomInputs) {
  for (uint32_t seed : {1u, 2u, 3u, 20240703u}) {
    SCOPED_TRACE(seed);
    RandomInputs in(seed);
    std::vector<std::string> expected;
    std::vector<std::string> what;
    ScratchLog log;
    for (int round = 0; round < 60; ++round) {
      const std::string name = in.name();
      const char *n = name.c_str();
      const int option = in.number(), result = in.number(), value = in.number();
      const int count = in.count();

      WriteTelemetryLog(n, option, result);
      expected.push_back(reference::basic(n, option, result));
      what.push_back("basic");

      WriteTelemetryLog(n, option, result, value);
      expected.push_back(reference::number(n, option, result, value));
      what.push_back("number");

      const char *t = in.text();
      WriteTelemetryLog(n, option, result, t);
      expected.push_back(reference::text(n, option, result, t));
      what.push_back("text");

      const char *url = in.text();
      WriteTelemetryLog(n, option, result, value, url);
      expected.push_back(reference::id_url(n, option, result, value, url));
      what.push_back("category id and URL");

      unsigned int *cats = data(in.list(count));
      WriteTelemetryLog(n, option, result, cats, count, url);
      expected.push_back(reference::check2(n, option, result, cats, count, url));
      what.push_back("check version 2");

      unsigned int *l[12];
      // Twelve lists of the same count serve two formats: check version 3 takes the first eleven,
      // and categorize uses the first five again with the last one as its volume index.
      for (auto &p : l) p = data(in.list(count));
      WriteTelemetryLog(n, option, result, cats, count, l[0], l[1], l[2], l[3], url, l[4], l[5], l[6], l[7], l[8], l[9],
                        l[10]);
      expected.push_back(reference::check3(n, option, result, cats, count, l[0], l[1], l[2], l[3], url, l[4], l[5],
                                           l[6], l[7], l[8], l[9], l[10]));
      what.push_back("check version 3");

      // A braced list is evaluated from left to right, so the random texts are drawn in a fixed
      // order. As arguments of one call their order would be up to the compiler, and a seed would
      // no longer give the same input everywhere.
      const char *u[4] = {in.text(), in.text(), in.text(), in.text()};
      WriteTelemetryLog(n, option, result, u[0], u[1], u[2], u[3]);
      expected.push_back(reference::user_category(n, option, result, u[0], u[1], u[2], u[3]));
      what.push_back("user category");

      WriteTelemetryLog_for_category_detail(n, option, value, result, t);
      expected.push_back(reference::category_detail(n, option, value, result, t));
      what.push_back("category detail");

      const int option2 = in.number();
      char(*country)[256] = data(in.items(count));
      char(*location)[256] = data(in.items(count));
      unsigned int *group_count = nullptr;
      std::vector<std::array<unsigned int, 16>> groups;
      if (in.below(4) != 0 && count > 0) {
        // The list may come back null while the rows below are still filled, so the case of groups
        // without their counts is covered too.
        group_count = data(in.list(count));
        if (group_count != nullptr) {
          for (int i = 0; i < count; ++i) {
            const uint32_t pick = in.below(8);
            // Replaces the random values with ones that matter here: a count far beyond the row,
            // which would be -1 as an int, a count of 0, and otherwise 0 to 19, which falls on
            // both sides of the 16 a row holds.
            group_count[i] = pick == 0 ? 0xFFFFFFFFu : pick == 1 ? 0 : in.below(20);
          }
        }
        groups.resize(static_cast<size_t>(count));
        for (auto &row : groups)
          for (unsigned int &g : row) g = in.below(3) == 0 ? static_cast<unsigned int>(in.number()) : in.below(999);
      }
      // With no rows at all the writer is given null, so the format must also cope with missing
      // groups while the count is above 0.
      unsigned int(*rows)[16] = groups.empty() ? nullptr : reinterpret_cast<unsigned int(*)[16]>(groups.data());
      WriteTelemetryLog_for_categorize(n, option, option2, result, url, count, cats, l[0], l[1], l[4], l[2], l[3],
                                       country, location, group_count, rows, l[11]);
      expected.push_back(reference::categorize(n, option, option2, result, url, count, cats, l[0], l[1], l[4], l[2],
                                               l[3], country, location, group_count, rows, l[11]));
      what.push_back("categorize");
      // Let the writer take its buffer now and then, so later records go
      // into entries that held longer and shorter texts before.
      if (round % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    const std::vector<std::string> written = log.EndAndRead();
    // Stops the test when the numbers differ, because the loop below uses one index for both
    // vectors. Four seeds aside, each run expects 60 * 9 = 540 records.
    ASSERT_EQ(written.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      // ASSERT ends the whole test at the first difference, so later records and seeds are not
      // compared. The label names the format of the failing record.
      ASSERT_EQ(written[i], expected[i]) << "record " << i << ", " << what[i];
    }
  }
}

// Checks two effects of the mode separately: whether the per-name counters grow and whether
// records reach the file. Both must stay unchanged when disabled, and summary mode must still
// produce every record, just as the full mode does.
TEST(TelemetryRecords, ModeDecidesWhetherAnythingIsPushed) {
  struct Case {
    int mode;
    bool written;
  };
  for (const Case &c :
       {Case{TELEMETRY_MODE_DISABLE, false}, Case{TELEMETRY_MODE_ALL, true}, Case{TELEMETRY_MODE_SUMMARY, true}}) {
    SCOPED_TRACE(c.mode);
    ScratchLog log(TELEMETRY_MODE_ALL);
    // The mode is changed after the log has been opened in full mode, so this tests the check made
    // at each write and not the choice made when opening.
    telemetry_log_set_enabled(c.mode);
    // Plain auto makes a copy, so this snapshot does not change with the writes that follow.
    const auto before = counts();
    // A const map has no operator[], and a name never counted has no entry, so a missing one is
    // read as 0.
    auto count_of = [](const std::map<std::string, int> &m, const char *k) {
      auto it = m.find(k);
      return it == m.end() ? 0 : it->second;
    };
    WriteTelemetryLog("kvt1_check_end", 1, 0);
    WriteTelemetryLog("kvt1_check_url2", 0, 0, kCats, 1, "m.example");
    WriteTelemetryLog("kvt1_check_url3", 0, 0, kCats, 1, nullptr, nullptr, nullptr, nullptr, "m.example", kFlags,
                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    WriteTelemetryLog_for_categorize("kvt1_categorize", 0, 0, 0, "m.example", 0, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    const auto after = counts();
    const int grown = c.written ? 1 : 0;
    for (const char *name : {"kvt1_check_end", "kvt1_check_url2", "kvt1_check_url3", "kvt1_categorize"}) {
      EXPECT_EQ(count_of(after, name), count_of(before, name) + grown) << name;
    }
    // Four records because there is one call for each of the four names, which between them use
    // four different formats.
    EXPECT_EQ(log.EndAndRead().size(), c.written ? 4u : 0u);
  }
}

}  // namespace
