// Telemetry record formats, written through a real telemetry log and read
// back from its file.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/telemetry_files.h"
#include "telemetry/telemetry_log.h"
#include "telemetry/telemetry_records.h"

using kvt1test::telemetry::counts;
using kvt1test::telemetry::ScratchLog;

namespace {

struct RecordCase {
  const char *what;
  std::function<void()> write;
  std::string expected;
};

std::string written_by(const std::function<void()> &write) {
  ScratchLog log;
  write();
  std::vector<std::string> records = log.EndAndRead();
  return records.size() == 1 ? records[0] : "<" + std::to_string(records.size()) + " records>";
}

unsigned int kCats[] = {101, 102, 103};
unsigned int kIab1[] = {1, 2, 3};
unsigned int kIab2[] = {21, 22, 23};
unsigned int kSecondary[] = {7, 8, 9};
unsigned int kSecurity[] = {60, 61, 62};
unsigned int kFlags[] = {0x10104, 0x100, 0x20000};
unsigned int kQ1[] = {31, 32, 33};
unsigned int kQ2[] = {41, 42, 43};
unsigned int kBig[] = {0xFFFFFFFFu, 5};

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
         WriteTelemetryLog("kvt1_check_url3", 0, 0, kCats, 2, nullptr, nullptr, nullptr, nullptr, "c.example", kFlags,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
       },
       "name=kvt1_check_url3\toption=0x0\tresult=0x0\tcategories=101:102\tcategories_count=2\tiab_t1_categories=\t"
       "iab_t2_categories=\tsecondary_categories=\tsecurity_categories=\tflag=0x10104:0x100\turl=c.example"},
      {"check version 3 with count 0 prints each given list's first element",
       [] {
         WriteTelemetryLog("kvt1_check_url3", 0x11000000, 1, kCats, 0, kIab1, kIab2, kSecondary, kSecurity,
                           "d.example", kFlags, kQ1, nullptr, nullptr, nullptr, nullptr, kQ2);
       },
       "name=kvt1_check_url3\toption=0x11000000\tresult=0x1\tcategories=101\tcategories_count=0\t"
       "iab_t1_categories=1\tiab_t2_categories=21\tsecondary_categories=7\tsecurity_categories=60\t"
       "flag=0x10104\tiab_t3_categories=31\tzol_brand_safe=41\turl=d.example"},
      {"check version 3 with every list",
       [] {
         WriteTelemetryLog("kvt1_check_url3", 0x10000000, 0, kCats, 3, kIab1, kIab2, kSecondary, kSecurity,
                           "e.example", kFlags, kQ1, kQ2, kQ1, kQ2, kQ1, kQ2);
       },
       "name=kvt1_check_url3\toption=0x10000000\tresult=0x0\tcategories=101:102:103\tcategories_count=3\t"
       "iab_t1_categories=1:2:3\tiab_t2_categories=21:22:23\tsecondary_categories=7:8:9\t"
       "security_categories=60:61:62\tflag=0x10104:0x100:0x20000\tiab_t3_categories=31:32:33\t"
       "iab_t4_categories=41:42:43\tzol_content_rating=31:32:33\tzol_non_standard=41:42:43\t"
       "zol_illegal_content=31:32:33\tzol_brand_safe=41:42:43\turl=e.example"},
      {"ids print signed",
       [] { WriteTelemetryLog("kvt1_check_url2", 0, 0, kBig, 2, "f.example"); },
       "name=kvt1_check_url2\toption=0x0\tresult=0x0\tcategories=-1:5\tcategories_count=2\turl=f.example"},
      {"user category",
       [] { WriteTelemetryLog("kvt1_dbmng_add_usrcategory", 0, 0, "1001", "Mine", "my own", "x"); },
       "name=kvt1_dbmng_add_usrcategory\toption=0x0\tresult=0x0\tcategory_number=1001\tcategory_name=Mine\t"
       "description=my own\textra_info=x"},
      {"category detail",
       [] { WriteTelemetryLog_for_category_detail("kvt1_get_info_detail", 5, 0x1234, 1, "Games"); },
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
  char location[3][256] = {"Tokyo", "New\tYork", "Berlin"};
  unsigned int group_count[] = {2, 0, 1};
  unsigned int groups[3][16] = {{501, 502}, {999}, {7}};
  unsigned int volume[] = {3, 4, 5};
  std::string text = written_by([&] {
    WriteTelemetryLog_for_categorize("kvt1_categorize", 0x1000, 0x2, 0, "http://g.example/", 3, cats, sec, secu,
                                     flags, rep, age, country, location, group_count, groups, volume);
  });
  EXPECT_EQ(text,
            "name=kvt1_categorize\toption1=0x1000\toption2=0x2\tresult=0x0\tcategories_count=3\t"
            "categories=11:12:13\tsecondary_categories=1:2:3\tsecurity_categories=4:5:6\t"
            "flag=0x10004:0x8:0x2\treputation=80:81:82\tage_rating=0:18:12\tcountry_code=JP:US:DE\t"
            "location_string=Tokyo:New%09York:Berlin\tcategory_group=501,502:7\tvolume_index=3:4:5\t"
            "url=http://g.example/");

  // Nothing given: every list empty, no group separators.
  text = written_by([] {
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
  EXPECT_NE(text.find("\tcategory_group=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16\t"), std::string::npos) << text;
}

TEST(TelemetryRecords, LineBreaksAndTabsInFieldsAreEscaped) {
  struct Case {
    const char *what;
    std::function<void()> write;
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

TEST(TelemetryRecords, LongRecordIsCutAndStillCounted) {
  struct Case {
    size_t url_length;
    size_t expected_length;
  };
  const std::string head = "name=kvt1_check_url2\toption=0x0\tresult=0x0\tcategories=\tcategories_count=0\turl=";
  const std::vector<Case> cases = {
      {kTelemetryRecordMax - head.size(), kTelemetryRecordMax},
      {kTelemetryRecordMax - head.size() + 1, kTelemetryRecordMax},
      {10000, kTelemetryRecordMax},
      {100, head.size() + 100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url_length);
    const int before = counts()["kvt1_check_url2"];
    std::string url(c.url_length, 'u');
    std::string text = written_by([&] { WriteTelemetryLog("kvt1_check_url2", 0, 0, kCats, 0, url.c_str()); });
    EXPECT_EQ(text.size(), c.expected_length);
    EXPECT_EQ(text.compare(0, head.size(), head), 0);
    EXPECT_EQ(counts()["kvt1_check_url2"], before + 1);
  }
  // Escapes count towards the cut too: a record of line breaks stays one line.
  std::string breaks(3000, '\n');
  std::string text = written_by([&] { WriteTelemetryLog("kvt1_check_dbversion", 0, 0, breaks.c_str()); });
  EXPECT_EQ(text.size(), kTelemetryRecordMax);
}

TEST(TelemetryRecords, ModeDecidesWhetherAnythingIsPushed) {
  struct Case {
    int mode;
    bool written;
  };
  for (const Case &c : {Case{TELEMETRY_MODE_DISABLE, false}, Case{TELEMETRY_MODE_ALL, true},
                        Case{TELEMETRY_MODE_SUMMARY, true}}) {
    SCOPED_TRACE(c.mode);
    ScratchLog log(TELEMETRY_MODE_ALL);
    telemetry_log_set_enabled(c.mode);
    const auto before = counts();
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
    EXPECT_EQ(log.EndAndRead().size(), c.written ? 4u : 0u);
  }
}

}  // namespace
