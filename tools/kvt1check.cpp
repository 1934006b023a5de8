// kvt1check: address checks, id lists, the database version and the
// category version sets, asked of the daemon through the client library.
//
//   kvt1check PATH COMMAND
//
// Check commands read one address per line from standard input and print
// tab-separated lines on standard output.
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "common/log/trace_log.h"
#include "kvt1.h"
#include "tools/kvt1check_messages.h"
#include "tools/kvt1check_texts.h"
#include "tools/tool_frame.h"

namespace {

// Looks up the command word in a table, which gives a family and a number, and lets the family
// choose one of four runners: lists, database version, version sets or the check loop. Each runner
// opens its own session, prints results to standard output and returns 0 or a library code, which
// main turns into an error text and an exit status. The check loop reads addresses one by one, has
// check_one fill the record of that family and passes it to the matching printer. Once a session
// has begun, it is ended on success and on failure alike.
const char *const kUsage[] = {KC_USAGE_LINES};
constexpr int kUsageLines = sizeof kUsage / sizeof kUsage[0];

// Exit statuses.
constexpr int kExitList = 2;
constexpr int kExitCheck = 3;
constexpr int kExitVersion = 4;
constexpr int kExitUnknown = 5;

// Says which library call a command uses and how its answer is printed. Commands that differ only
// in their option share a family. A new check family needs a case in check_one, and a place in
// check3_style if it takes bit 0.
enum class family {
  list,
  list_detail,
  version,
  versionset,
  check2,
  check2_mc,
  check2_mc_extra,
  check3_matching,
  check3_age,
  categorize,
  check3_iab,
  iab_rev2,
};

// How value is read depends on fam. For list_age it is 3, used both as the kind sent to the daemon
// and as the index into kListFailures; for check2_cascade it is 0x100, passed on as the option.
struct command_t {
  const char *word;
  family fam;
  int value;  // option word, list kind or header flag
};

// Bit 0 is or-ed into the option of the check3-style families below.
const command_t kCommands[] = {
    {"list", family::list, 0},
    {"list_with_detail", family::list_detail, 0},
    {"list_rep", family::list, 1},
    {"list_rep_with_detail", family::list_detail, 1},
    {"list_iab", family::list, 2},
    {"list_iab_with_detail", family::list_detail, 2},
    {"list_age", family::list, 3},
    {"list_age_with_detail", family::list_detail, 3},
    {"list_category_group", family::list, 4},
    {"list_category_group_with_detail", family::list_detail, 4},
    {"version", family::version, 0},
    {"list_cat_versionset", family::versionset, 0},
    {"list_cat_versionset_without_header", family::versionset, 0},
    {"list_cat_versionset_with_header", family::versionset, 1},
    {"check2", family::check2, 0},
    {"check2_longest", family::check2, 0},
    {"check2_cascade", family::check2, 0x100},
    {"check2_mc", family::check2_mc, 0x1000000},
    {"check2_mc_longest", family::check2_mc, 0x1000000},
    {"check2_mc_cascade", family::check2_mc, 0x1000100},
    {"check2_mc_extra", family::check2_mc_extra, 0x41000000},
    {"check2_mc_extra_longest", family::check2_mc_extra, 0x41000000},
    {"check2_mc_extra_cascade", family::check2_mc_extra, 0x41000100},
    {"check2_mc_extra_for_loganalysis", family::check2_mc_extra, 0x41000010},
    {"check3_mc_with_matching_info", family::check3_matching, 0x1000000},
    {"check3_mc_longest_with_matching_info", family::check3_matching, 0x1000100},
    {"check3_mc_cascade_with_matching_info", family::check3_matching, 0x1000200},
    {"check3_mc_simple_with_matching_info", family::check3_matching, 0x1000400},
    {"check3_mc_domainonly_with_matching_info", family::check3_matching, 0x1000800},
    {"check3_hybrid_with_matching_info", family::check3_matching, 0x3000000},
    {"check3_hybrid_longest_with_matching_info", family::check3_matching, 0x3000100},
    {"check3_hybrid_local_with_matching_info", family::check3_matching, 0x3000003},
    {"check3_hybrid_cloud_with_matching_info", family::check3_matching, 0x3000004},
    {"check3_hybrid_longest_local_with_matching_info", family::check3_matching, 0x3000103},
    {"check3_hybrid_longest_cloud_with_matching_info", family::check3_matching, 0x3000104},
    {"check3_mc_with_age", family::check3_age, 0x41000000},
    {"check3_mc_longest_with_age", family::check3_age, 0x41000100},
    {"check3_mc_cascade_with_age", family::check3_age, 0x41000200},
    {"check3_mc_simple_with_age", family::check3_age, 0x41000400},
    {"check3_mc_domainonly_with_age", family::check3_age, 0x41000800},
    {"check3_hybrid_with_age", family::check3_age, 0x43000000},
    {"check3_hybrid_longest_with_age", family::check3_age, 0x43000100},
    {"check3_hybrid_local_with_age", family::check3_age, 0x43000003},
    {"check3_hybrid_cloud_with_age", family::check3_age, 0x43000004},
    {"check3_hybrid_longest_local_with_age", family::check3_age, 0x43000103},
    {"check3_hybrid_longest_cloud_with_age", family::check3_age, 0x43000104},
    {"check_categorize", family::categorize, 0},
    {"check_categorize_longest", family::categorize, 0x100},
    {"check_categorize_cascade", family::categorize, 0x200},
    {"check_categorize_simple", family::categorize, 0x400},
    {"check_categorize_domainonly", family::categorize, 0x800},
    {"check_categorize_hybrid", family::categorize, 0x1000},
    {"check_categorize_hybrid_local", family::categorize, 0x1003},
    {"check_categorize_hybrid_cloud", family::categorize, 0x1004},
    {"check_categorize_hybrid_longest", family::categorize, 0x1100},
    {"check_categorize_hybrid_longest_local", family::categorize, 0x1103},
    {"check_categorize_hybrid_longest_cloud", family::categorize, 0x1104},
    {"check3_iab", family::check3_iab, 0x10000000},
    {"check3_iab_longest", family::check3_iab, 0x10000100},
    {"check3_iab_cascade", family::check3_iab, 0x10000200},
    {"check3_iab_simple", family::check3_iab, 0x10000400},
    {"check3_iab_domainonly", family::check3_iab, 0x10000800},
    {"check_url3_with_iab_rev2", family::iab_rev2, 0x31000000},
    {"check_url3_with_iab_longest_rev2", family::iab_rev2, 0x31000100},
    {"check_url3_with_iab_cascade_rev2", family::iab_rev2, 0x31000200},
    {"check_url3_with_iab_simple_rev2", family::iab_rev2, 0x31000400},
    {"check_url3_with_iab_domainonly_rev2", family::iab_rev2, 0x31000800},
};

// Indexed by the list kind, 0 to 4, so the order must follow the values of the list rows in
// kCommands. A new kind needs an entry here, or main would read past the end.
const char *const kListFailures[] = {KC_ERR_LIST_CATEGORIES, KC_ERR_LIST_REPUTATIONS, KC_ERR_LIST_IAB, KC_ERR_LIST_AGE,
                                     KC_ERR_LIST_GROUPS};

const char *name_of(int code) { return kvt1_error_string(code); }

// Ends the session; true when it ended cleanly.
bool end_session(HCTE handle) {
  // A failure here is logged at level 2, while the other failed calls use level 0. Callers turn
  // false into KVT1_ERR_SENDFAIL, but only when nothing failed earlier, so the first error is the
  // one reported.
  int rc = kvt1_check_end(handle, 0);
  if (rc == 0) return true;
  WriteLog(2, "main", KC_LOG_END, rc, name_of(rc));
  return false;
}

// Only a return of 0 leaves a session that must be ended; after any other code the callers return
// at once without calling end_session.
int begin_session(const char *path, HCTE *handle) {
  int rc = kvt1_check_begin(path, 0, handle);
  if (rc != 0) WriteLog(0, "main", KC_LOG_BEGIN, rc, name_of(rc));
  return rc;
}

// 0, or the failed call's code.
int run_list(const char *path, int kind, bool detail) {
  HCTE handle = nullptr;
  int rc = begin_session(path, &handle);
  if (rc != 0) return rc;
  static int ids[1024];
  // Goes in as the room in ids and comes back as the number of entries to print, so it must match
  // the array's size.
  int count = 1024;
  rc = kvt1_get_info_list(handle, kind, ids, &count);
  if (rc != 0) {
    WriteLog(0, "main", KC_LOG_INFO_LIST, rc, name_of(rc));
  } else {
    for (int i = 0; i < count; ++i) {
      category_info_s info;
      rc = kvt1_get_info_detail(handle, kind, ids[i], &info);
      if (rc != 0) {
        WriteLog(0, "main", KC_LOG_INFO_DETAIL, rc, name_of(rc));
        // Leaves the loop with rc still set, so the command fails although the entries before this
        // one have been printed. The session is still ended below.
        break;
      }
      if (detail)
        printf("%d\t%s\t%s\t%s\n", ids[i], info.name, info.description, info.extra_info);
      else
        printf("%d\t%s\n", ids[i], info.name);
    }
  }
  // A bad end turns a good list into a failure, but never replaces a code from the calls above.
  if (!end_session(handle) && rc == 0) rc = KVT1_ERR_SENDFAIL;
  return rc;
}

int run_version(const char *path) {
  HCTE handle = nullptr;
  int rc = begin_session(path, &handle);
  if (rc != 0) return rc;
  char text[1024];
  // Passed by address with the size of the buffer. The text is then printed up to its terminating
  // zero; the returned length is not used.
  int length = sizeof text;
  rc = kvt1_check_dbversion(handle, text, &length);
  if (rc != 0)
    WriteLog(0, "main", KC_LOG_DBVERSION, rc, name_of(rc));
  else
    printf("DB Version:%s\n", text);
  if (!end_session(handle) && rc == 0) rc = KVT1_ERR_SENDFAIL;
  return rc;
}

int run_versionset(const char *path, int header) {
  HCTE handle = nullptr;
  int rc = begin_session(path, &handle);
  if (rc != 0) return rc;
  list_result_s *list = nullptr;
  rc = kvt1_check_list_cat_versionset(handle, header, &list);
  if (rc != 0) {
    WriteLog(0, "main", KC_LOG_VERSIONSET, rc, name_of(rc));
  } else {
    // A null list with a return of 0 counts as success and prints nothing. The free call below is
    // made in that case too.
    if (list) {
      for (int r = 0; r < list->list_count; ++r) {
        // The separator goes before every column but the first, so three columns give "a,b,c" with
        // no trailing comma.
        for (int c = 0; c < list->column_count; ++c) printf("%s%s", c ? "," : "", list->items[r]->columns[c]);
        printf("\n");
      }
    }
    // Must come before the session ends, since it needs the handle. Its code replaces rc, so a
    // failed free makes the command fail even though the rows are printed.
    rc = kvt1_check_free_list_cat_versionset(handle, list);
    if (rc != 0) WriteLog(0, "main", KC_LOG_FREE_VERSIONSET, rc, name_of(rc));
  }
  if (!end_session(handle) && rc == 0) rc = KVT1_ERR_SENDFAIL;
  return rc;
}

// ---- check loop ----

struct records {
  category_result2_s r2;
  category_result2_extra_s r2x;
  category_result3_with_matching_info_s r3m;
  category_result3_with_age_rating_s r3a;
  categorize_result_s cat;
  iab_category_result3_s iab;
  category_result3_with_iab_rev2_s iab2;
};

// Takes the columns as separate arrays because the plain and the extra record are different types.
// For check2 and check2_mc the callers pass null for reputation and age, so only the last branch
// may read those two.
void print_check2(HCTE h, family fam, const char *addr, int count, const int *category, const char (*matched)[256],
                  const unsigned char *flag, const int *index, const int *length, const int *second, const int *third,
                  const int *reputation, const int *age) {
  // No result still gives one short line with category 0, so the address shows up in the output. A
  // negative count prints nothing at all.
  if (count == 0) {
    printf("Uncategorized\t%d\t%s\n", 0, addr);
    return;
  }
  if (count < 0) return;
  // The word is decided once for all rows: with categories 0 and 12, both lines begin with
  // "Categorized". print_check3 decides it row by row instead.
  const char *word = "Uncategorized";
  for (int i = 0; i < count; ++i)
    if (category[i] != 0) word = "Categorized";
  for (int i = 0; i < count; ++i) {
    // Kept in a local string so that the pointer handed to printf stays valid during the call.
    std::string marked = get_matched_url(addr, index[i], length[i]);
    if (fam == family::check2) {
      printf("%s\t%d\t%s\t%s\t0x%02x(%02d)\t%d\t%d\t%s\n", word, category[i], addr, matched[i], flag[i], flag[i],
             index[i], length[i], marked.c_str());
    } else if (fam == family::check2_mc) {
      printf("%s\t%d\t%d\t%d\t%s\t%s\t0x%02x(%02d)\t%d\t%d\t%s\n", word, category[i], second[i], third[i], addr,
             matched[i], flag[i], flag[i], index[i], length[i], marked.c_str());
    } else {
      // The low byte is what gets looked up by name, and the full value follows in brackets: 261
      // is 0x105, so it prints as 5(261).
      int rep = reputation[i] & 0xff, ag = age[i] & 0xff;
      std::string rep_name = get_reputation_name(h, rep);
      printf("%s\t%d\t%d\t%d\t%s\t%s\t0x%02x(%02d)\t%d\t%d\t%s\t%d(%d)\t%s\t%d(%d)\t%s\n", word, category[i], second[i],
             third[i], addr, matched[i], flag[i], flag[i], index[i], length[i], marked.c_str(), rep, reputation[i],
             rep_name.c_str(), ag, age[i], get_age_rating_name(h, ag));
    }
  }
}

// "%d\t%s\t" with a number and the text a name function gives for it.
void piece(std::string &line, int value, const char *text) {
  line += std::to_string(value);
  line += '\t';
  line += text;
  line += '\t';
}

void piece_hex(std::string &line, int value, const char *text) {
  // Ample even for a negative value: "0x", eight hex digits, the tab and the terminating zero take
  // 12 bytes. A flag of 10 gives 0x0a.
  char b[32];
  snprintf(b, sizeof b, "0x%02x\t", value);
  line += b;
  line += text;
  line += '\t';
}

// Serves the record with matching details and the one with age ratings. The age argument affects
// only the placeholder line for an empty answer; in normal rows the record type decides. Callers
// must therefore pass true exactly for the age rating record.
template <class R>
void print_check3(HCTE h, const R &r, const char *addr, bool age) {
  // The placeholder has no matched domain, matched path or more-flag columns: it is 14 fields
  // wide, or 16 with age, against 18 and 20 for a normal row.
  if (r.count == 0) {
    if (age)
      printf("%s\t%d\t%d\t%d\t%s\t%d\t%s\t%d\t%s\t%d\t%s\t0x%02x\t%s\t%d\t%s\t%s\n", "Uncategorized", 1, 0, 0, "-", 0,
             "-", 0, "-", 0, "-", 0, "-", 0, "-", addr);
    else
      printf("%s\t%d\t%d\t%d\t%s\t%d\t%s\t%d\t%s\t%d\t%s\t0x%02x\t%s\t%s\n", "Uncategorized", 1, 0, 0, "-", 0, "-", 0,
             "-", 0, "-", 0, "-", addr);
  }
  // The record's count is not trusted beyond ten rows, so a count of 12 prints ten and stays
  // within the arrays read here.
  for (int i = 0; i < r.count && i < 10; ++i) {
    std::string line = r.category[i] != 0 ? "Categorized\t" : "Uncategorized\t";
    line += std::to_string(i + 1) + "\t" + std::to_string(r.level[i]) + "\t";
    piece(line, r.category[i], get_category_name(h, r.category[i]));
    piece(line, r.category_secondary[i], get_category_name(h, r.category_secondary[i]));
    piece(line, r.category_security[i], get_category_name(h, r.category_security[i]));
    piece(line, r.reputation[i], get_reputation_name(h, r.reputation[i]));
    piece_hex(line, r.flag[i], get_flag_string(h, r.flag[i]));
    // strnlen stops at 256 bytes, so a field filled to the end without a terminating zero is not
    // read past its limit.
    line += std::string(r.matched_domain[i], strnlen(r.matched_domain[i], 256)) + "\t";
    line += std::string(r.matched_path[i], strnlen(r.matched_path[i], 256)) + "\t";
    char b[32];
    snprintf(b, sizeof b, "0x%02x(%02d)\t", r.hasmoreflag[i], r.hasmoreflag[i]);
    line += b;
    line += get_hasmoreflag_string(h, r.hasmoreflag[i]);
    line += '\t';
    // Decided at compile time, so the branch is dropped for the other record type, which then
    // needs no age_rating member.
    if constexpr (std::is_same_v<R, category_result3_with_age_rating_s>)
      piece(line, r.age_rating[i], get_age_rating_name(h, r.age_rating[i]));
    line += addr;
    printf("%s\n", line.c_str());
  }
  // An empty line closes the block of each address, also after the placeholder, so a reader can
  // tell where one address's rows end.
  printf("\n");
}

void print_categorize(HCTE h, const categorize_result_s &r, const char *addr) {
  // Returns before the closing empty line, so an address without a result takes exactly one line
  // here, unlike in print_check3.
  if (r.count == 0) {
    printf("%s\t%s\n", "Uncategorized", addr);
    return;
  }
  for (int i = 0; i < r.count && i < 10; ++i) {
    // Category 0 alone is not enough for "Uncategorized"; the row's type must be 0x10000 as well.
    // Category 0 with type 0x20000 is printed as "Categorized".
    std::string line = (r.category[i] == 0 && r.type[i] == 0x10000) ? "Uncategorized\t" : "Categorized\t";
    line += std::to_string(i + 1) + "\t";
    piece(line, r.category[i], get_category_name(h, r.category[i]));
    piece(line, r.category_secondary[i], get_category_name(h, r.category_secondary[i]));
    piece(line, r.category_security[i], get_category_name(h, r.category_security[i]));
    piece(line, r.reputation[i], get_reputation_name(h, r.reputation[i]));
    piece_hex(line, r.flag[i], get_flag_string(h, r.flag[i]));
    piece(line, r.age_rating[i], get_age_rating_name(h, r.age_rating[i]));
    // The two empty fields stand where a row of type 0x20000 has its country code and location, so
    // the later columns line up between the two types.
    if (r.type[i] == 0x10000) {
      line += "\t\t";
    } else if (r.type[i] == 0x20000) {
      line += std::string(r.country_code[i], strnlen(r.country_code[i], 256)) + "\t";
      line += std::string(r.location_string[i], strnlen(r.location_string[i], 256)) + "\t";
    }
    // Limits the inner loop to 16 entries: a count of 20 prints 16, and zero or less prints none.
    int groups = r.category_group_count[i] < 16 ? r.category_group_count[i] : 16;
    // The number printed is the stored value, while the name is looked up by the entry's position
    // counted from 1. The third entry prints category_group[i][2] with the name for 3.
    for (int j = 1; j <= groups; ++j) piece(line, r.category_group[i][j - 1], get_category_group_name(h, j));
    piece(line, r.volume_index[i], get_volume_index_string(h, r.volume_index[i]));
    line += addr;
    printf("%s\n", line.c_str());
  }
  printf("\n");
}

// The four ratings share one name function, so each lookup gets its own high bits. A value of 3 is
// looked up as 0x10003, 0x20003, 0x30003 and 0x40003, yet is printed as 3 each time. The values
// must stay below 0x10000 or they would run into those bits.
void print_iab_ratings(HCTE h, std::string &line, int rating, int non_standard, int illegal, int brand_safe) {
  piece(line, rating, get_iab_category_name(h, rating | 0x10000));
  piece(line, non_standard, get_iab_category_name(h, non_standard | 0x20000));
  piece(line, illegal, get_iab_category_name(h, illegal | 0x30000));
  piece(line, brand_safe, get_iab_category_name(h, brand_safe | 0x40000));
}

void print_iab(HCTE h, const iab_category_result3_s &r, const char *addr) {
  // The placeholder has the same 22 fields as a normal row, so the address is in the last column
  // either way. A negative count skips both this and the loop and leaves just the closing empty
  // line.
  if (r.count == 0) {
    printf("%s\t%d\t%d\t%d\t%s\t%d\t%s\t%d\t%s\t%d\t%s\t%d\t%s\t%d\t%s\t%d\t%s\t%d\t%s\t0x%02x\t%s\t%s\n",
           "Uncategorized", 1, 0, 0, "-", 0, "-", 0, "-", 0, "-", 0, "-", 0, "-", 0, "-", 0, "-", 0, "-", addr);
  }
  for (int i = 0; i < r.count && i < 10; ++i) {
    std::string line = "Categorized\t" + std::to_string(i + 1) + "\t" + std::to_string(r.level[i]) + "\t";
    piece(line, r.iab_t1_category[i], get_iab_category_name(h, r.iab_t1_category[i]));
    piece(line, r.iab_t2_category[i], get_iab_category_name(h, r.iab_t2_category[i]));
    piece(line, r.iab_t3_category[i], get_iab_category_name(h, r.iab_t3_category[i]));
    piece(line, r.iab_t4_category[i], get_iab_category_name(h, r.iab_t4_category[i]));
    print_iab_ratings(h, line, r.zol_content_rating[i], r.zol_non_standard[i], r.zol_illegal_content[i],
                      r.zol_brand_safe[i]);
    piece_hex(line, r.flag[i], get_flag_string(h, r.flag[i]));
    line += addr;
    printf("%s\n", line.c_str());
  }
  printf("\n");
}

void print_iab_rev2(HCTE h, const category_result3_with_iab_rev2_s &r, const char *addr) {
  // The dashes and zeros follow the column order of the rows below; a column added to one must be
  // added to the other.
  if (r.count == 0) {
    printf(
        "%s\t%d\t%d\t%d\t%s\t%d\t%s\t%d\t%s\t%d\t%s\t%d\t%s\t%d\t%s\t%d\t%s\t%d\t%s\t%d\t%s\t%d\t%s\t%d\t%s\t%d\t%"
        "s\t0x%02x\t%s\t%d\t%s\t%"
        "s\n",
        "Uncategorized", 1, 0, 0, "-", 0, "-", 0, "-", 0, "-", 0, "-", 0, "-", 0, "-", 0, "-", 0, "-", 0, "-", 0, "-",
        0, "-", 0, "-", 0, "-", addr);
  }
  for (int i = 0; i < r.count && i < 10; ++i) {
    std::string line = "Categorized\t" + std::to_string(i + 1) + "\t" + std::to_string(r.level[i]) + "\t";
    piece(line, r.category[i], get_category_name(h, r.category[i]));
    piece(line, r.category_secondary[i], get_category_name(h, r.category_secondary[i]));
    piece(line, r.category_security[i], get_category_name(h, r.category_security[i]));
    piece(line, r.iab_t1_category[i], get_iab_category_name(h, r.iab_t1_category[i]));
    piece(line, r.iab_t2_category[i], get_iab_category_name(h, r.iab_t2_category[i]));
    piece(line, r.iab_t3_category[i], get_iab_category_name(h, r.iab_t3_category[i]));
    piece(line, r.iab_t4_category[i], get_iab_category_name(h, r.iab_t4_category[i]));
    print_iab_ratings(h, line, r.zol_content_rating[i], r.zol_non_standard[i], r.zol_illegal_content[i],
                      r.zol_brand_safe[i]);
    piece(line, r.reputation[i], get_reputation_name(h, r.reputation[i]));
    piece_hex(line, r.flag[i], get_flag_string(h, r.flag[i]));
    piece(line, r.age_rating[i], get_age_rating_name(h, r.age_rating[i]));
    line += addr;
    printf("%s\n", line.c_str());
  }
  printf("\n");
}

// Used twice by run_check: to set bit 0 of the option, and to print the empty line after an error
// so that failed addresses end their block too.
bool check3_style(family f) {
  return f == family::check3_matching || f == family::check3_age || f == family::categorize ||
         f == family::check3_iab || f == family::iab_rev2;
}

// One address; the call's code.
int check_one(HCTE h, family fam, int option, const char *addr, records &rec) {
  int rc = 0;
  switch (fam) {
    case family::check2:
    case family::check2_mc:
      rc = kvt1_check_url2(h, addr, option, &rec.r2);
      if (rc == 0)
        print_check2(h, fam, addr, rec.r2.count, rec.r2.category, rec.r2.matched_url, rec.r2.flag, rec.r2.matched_index,
                     rec.r2.matched_length, rec.r2.category_secondary, rec.r2.category_security, nullptr, nullptr);
      break;
    case family::check2_mc_extra:
      rc = kvt1_check_url2_extra(h, addr, option, &rec.r2x);
      if (rc == 0)
        print_check2(h, fam, addr, rec.r2x.count, rec.r2x.category, rec.r2x.matched_url, rec.r2x.flag,
                     rec.r2x.matched_index, rec.r2x.matched_length, rec.r2x.category_secondary,
                     rec.r2x.category_security, rec.r2x.reputation, rec.r2x.age_rating);
      break;
    case family::check3_matching:
      rec.r3m.size = 8728;
      rc = kvt1_check_url3_with_matching_info(h, addr, option, &rec.r3m);
      if (rc == 0) {
        // print_check3 would also print just an empty line for a negative count, since neither its
        // placeholder nor its loop would apply; this branch says so openly.
        if (rec.r3m.count < 0)
          printf("\n");
        else
          print_check3(h, rec.r3m, addr, false);
      }
      break;
    case family::check3_age:
      rec.r3a.size = 8792;
      rc = kvt1_check_url3_with_age_rating(h, addr, option, &rec.r3a);
      if (rc == 0) {
        if (rec.r3a.count < 0)
          printf("\n");
        else
          print_check3(h, rec.r3a, addr, true);
      }
      break;
    case family::categorize:
      // This record is cleared for every address, so no field of the previous answer can show up
      // in the next one. The size has to be set after the clearing.
      memset(&rec.cat, 0, sizeof rec.cat);
      rec.cat.size = 9928;
      // 0x30000 is 0x10000 and 0x20000 together, the two row types that print_categorize tells
      // apart.
      rc = kvt1_categorize(h, addr, option, 0x30000, &rec.cat);
      if (rc == 0) {
        if (rec.cat.count < 0)
          printf("\n");
        else
          print_categorize(h, rec.cat, addr);
      }
      break;
    case family::check3_iab:
      rec.iab.size = 648;
      rc = kvt1_check_iab3(h, addr, option, &rec.iab);
      if (rc == 0) print_iab(h, rec.iab, addr);
      break;
    case family::iab_rev2:
      rec.iab2.size = 968;
      rc = kvt1_check_url3_with_iab_rev2(h, addr, option, &rec.iab2);
      if (rc == 0) print_iab_rev2(h, rec.iab2, addr);
      break;
    default: break;
  }
  return rc;
}

// The address: the line before its first LF, CR, space or tab.
void cut_address(char *line) {
  static const char kEnds[] = {'\n', '\r', ' ', '\t'};
  // Each pass works on the line as already shortened, so the order of the characters does not
  // matter and the earliest one wins: "example.com/a b" followed by a line feed becomes
  // "example.com/a". An empty line becomes an empty address and is still checked.
  for (char c : kEnds) {
    char *p = strchr(line, c);
    if (p) *p = '\0';
  }
}

// 0; or the code that stopped the loop (a lost daemon among them) or
// that ended the session badly.
int run_check(const char *path, family fam, int option) {
  HCTE handle = nullptr;
  int rc = begin_session(path, &handle);
  if (rc != 0) return rc;
  // Turns 0x1000100 into 0x1000101, while an option such as 0x3000003 already has the bit and
  // stays as it is.
  if (check3_style(fam)) option |= 0x1;
  std::unique_ptr<records> rec(new records());
  // Kept apart from rc, which may still hold an error that was passed over. Such errors are
  // printed but do not make the command fail.
  int stopped = 0;
  char line[4096];
  while (fgets(line, sizeof line, stdin)) {
    cut_address(line);
    rc = check_one(handle, fam, option, line, *rec);
    if (rc == 0) continue;
    printf("Error\t%s\t%s\n", name_of(rc), line);
    if (check3_style(fam)) printf("\n");
    // These three codes concern the one address, so the loop goes on with the next line. Any other
    // code ends the loop, leaves the remaining input unread and becomes the result.
    if (rc == KVT1_ERR_CATEGORISE_BLOCKED_CSL || rc == KVT1_ERR_CATEGORISE_BLOCKED_NPI || rc == KVT1_ERR_INVALIDURL)
      continue;
    stopped = rc;
    break;
  }
  // Writes out the buffered results before the session ends and before main can report an error,
  // so that they come first when both outputs go to the same place.
  fflush(stdout);
  if (!end_session(handle) && stopped == 0) stopped = KVT1_ERR_SENDFAIL;
  return stopped;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) return tool_invalid_parameters(argc, true, stderr, kUsage, kUsageLines);
  const char *path = argv[1];
  const char *word = argv[2];
  const command_t *cmd = nullptr;
  // The whole word must match, case included. The search is done before any session opens, so an
  // unknown word never reaches the daemon.
  for (const command_t &c : kCommands)
    if (strcmp(c.word, word) == 0) {
      cmd = &c;
      break;
    }
  if (!cmd) return tool_unknown_command(word, true, KC_ERR_UNKNOWN_COMMAND, stderr, kUsage, kUsageLines, kExitUnknown);
  int rc = 0;
  switch (cmd->fam) {
    case family::list:
    case family::list_detail:
      rc = run_list(path, cmd->value, cmd->fam == family::list_detail);
      if (rc != 0) return tool_fail(kListFailures[cmd->value], rc, kExitList);
      break;
    case family::version:
      rc = run_version(path);
      if (rc != 0) return tool_fail(KC_ERR_VERSION, rc, kExitVersion);
      break;
    case family::versionset:
      rc = run_versionset(path, cmd->value);
      // Version sets share the exit status of the check commands; the error text tells the two
      // apart.
      if (rc != 0) return tool_fail(KC_ERR_VERSIONSET, rc, kExitCheck);
      break;
    // Takes every family not named above, all of which read addresses. A new family that does not
    // must get its own case before this one.
    default:
      rc = run_check(path, cmd->fam, cmd->value);
      if (rc != 0) return tool_fail(KC_ERR_CHECK, rc, kExitCheck);
      break;
  }
  fflush(stdout);
  return 0;
}
