/* The keyword database: IAB content categories and zol ratings per URL
 * category, read from the encrypted file "keyworddb". The main URL matcher
 * holds one CKeywordDB; a read fills a temporary set beside the current one,
 * a reload makes it current. Queries only read the current set. */
#ifndef KVT1_DATABASE_KEYWORD_DB_H
#define KVT1_DATABASE_KEYWORD_DB_H

#include <regex.h>

#include <map>
#include <string>
#include <vector>

#include "database/cs_common.h"
#include "database/url_match_result.h"

/* One IAB sub-category: its IAB id and the alternation of its keywords
 * (null for a sub-category without keywords). */
struct SubCategory {
  iab_category_t category;
  regex_t *expression;
};

struct IabDefaultCategory {
  iab_category_t category;
};

/* URL category id -> (level -> sub-categories in document order). */
typedef std::map<int, std::vector<SubCategory>> KeywordLevels;
typedef std::map<int, KeywordLevels> KeywordTables;
typedef std::map<int, IabDefaultCategory> KeywordDefaultTable;
typedef std::map<int, zol_category_t> KeywordZolTable;

/* Update status values. */
#define KEYWORDDB_STATUS_OK 0
#define KEYWORDDB_STATUS_OPENFAIL 1
#define KEYWORDDB_STATUS_INVALID 2

class CKeywordDB {
 public:
  CKeywordDB();
  ~CKeywordDB();
  CKeywordDB(const CKeywordDB &) = delete;
  CKeywordDB &operator=(const CKeywordDB &) = delete;

  /* Exactly "1" switches the database on; anything else changes nothing. */
  long SetEnable(const char *value);
  bool IsEnabled() const { return enabled_; }

  /* The pass phrase of the publisher, supplied by the deployment. It is
   * kept only in memory and never written to a log. */
  long SetPassPhrase(const char *pass_phrase);

  /* Reads `path` (or `path`.new when present) into the temporary set;
   * returns the update status. */
  int Update(const std::string &path);
  /* Makes the temporary set current after a successful update. */
  int Reload();
  long ClearTemporary();
  void Fini();
  const char *Version() const { return version_.c_str(); }
  int Status() const { return status_; }

  /* Adds IAB tiers, zol ratings and flag bit 0x01 to the items of `r`;
   * returns `result` unchanged. Read-only: safe on many threads at once. */
  int Match3(const char *matching_url, int option, url_match3_r_ *r, int result) const;

  /* parent + "." + id, or id alone when parent is empty. */
  static std::string get_iab_category_long(const std::string &parent, const std::string &id);
  /* Frees every compiled expression and the tables; null does nothing. */
  static long clear_keyword_cache(KeywordTables *tables);
  /* One keyword as a piece of an extended regular expression: lower-cased,
   * every metacharacter taken literally, a space standing for ".*". */
  static std::string keyword_to_expression(const std::string &keyword);

  /* Read access for the engine and tests. */
  const KeywordTables *CurrentTables() const { return current_tables_; }
  const KeywordDefaultTable *CurrentDefaults() const { return current_defaults_; }
  const KeywordZolTable *CurrentZol() const { return current_zol_; }

 private:
  void release_temporary();
  void release_current();

  bool enabled_;
  int status_;
  std::string pass_phrase_;

  KeywordTables *current_tables_;
  KeywordDefaultTable *current_defaults_;
  KeywordZolTable *current_zol_;
  std::string version_;

  KeywordTables *temp_tables_;
  KeywordDefaultTable *temp_defaults_;
  KeywordZolTable *temp_zol_;
  std::string temp_version_;
};

#endif
