/* One table of questions and answers for every front door of the SDK (the
 * daemon socket, the client library, the embedded library): database files
 * written by the test writers (main, small, IP and user databases), the
 * inputs, and the result code and items each input must give. The
 * databases are built from the files by the real builders of whichever
 * front door runs the table. */
#ifndef KVT1_TESTS_SUPPORT_ANSWER_TABLE_H
#define KVT1_TESTS_SUPPORT_ANSWER_TABLE_H

#include <string>
#include <utility>
#include <vector>

namespace answers {

/* The category version set every table of the databases belongs to. */
constexpr long long kCatVersionSet = 2021090101;

/* Writes fcdb.now, fcdbsmall.now, ipdb.now and scdb.now into db_dir.
 * False when a file could not be written. */
bool write_databases(const std::string &db_dir);

/* kvt1.conf keys the front door needs for these databases (small database
 * configured, private-address check on, the version set). */
std::vector<std::pair<std::string, std::string>> conf_keys();

enum class kind_t { check2, check3, categorize };

/* Unset expectations are not compared. */
struct expect_t {
  int result = 0;
  std::vector<int> categories = {};
  std::vector<int> flags = {}; /* check3 and categorise: int flag words; check2: the flag byte */
  std::vector<int> reputations = {};
  std::vector<int> age_ratings = {};
  std::vector<int> category_2nd = {};
  std::vector<int> category_3rd = {};
  std::vector<int> types = {};             /* categorise */
  std::vector<std::string> countries = {}; /* categorise */
  std::vector<std::string> locations = {}; /* categorise */
  /* categorise, item 0: group count and the 16 entries. */
  int group_count = -1;
  std::vector<int> groups = {};
};

struct case_t {
  const char *name;
  kind_t kind;
  std::string url;
  int option = 0;  /* check option (param1), categorise option1 */
  int param2 = 2;  /* check: 1 version 2, 2 version 3, 4 version 3 with variant */
  int variant = 0; /* check3 body word, with param2 4 */
  int option2 = 0; /* categorise */
  expect_t expect;
};

/* Item flag words the daemon and the libraries write. */
constexpr int kItem = 0x100;
constexpr int kEmbedded = 0x200;
constexpr int kUser = 0x400;
constexpr int kHasRep = 0x800;
constexpr int kHasAge = 0x1000;
constexpr int kLocal = 0x4;
constexpr int kUrlType = 0x10000;
constexpr int kIpType = 0x20000;

const std::vector<case_t> &cases();

}  // namespace answers

#endif
