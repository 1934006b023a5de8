/* Keyword database: decryption, reading into tables, and the keyword step
 * of check-3 matching. */
#include "database/keyword_db.h"

#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>

#include <picojson.h>

#include "common/log/trace_log.h"
#include "database/cs_match.h"

namespace {

/* Layout of the salted form that `openssl enc` writes. */
const size_t kMarkerLength = 8;
const size_t kSaltLength = 8;
// The salt sits in bytes 8 to 15 and the ciphertext starts at byte 16, so a file shorter than 16
// bytes holds no ciphertext at all.
const size_t kHeadLength = kMarkerLength + kSaltLength;
// Longest version text kept, in bytes. Update cuts a longer one to this length instead of
// rejecting the file.
const size_t kVersionMax = 1023;

/* A JSON value of the wrong type anywhere fails the whole read. */
struct KeywordTypeError : std::runtime_error {
  explicit KeywordTypeError(const std::string &what) : std::runtime_error(what) {}
};

// Carries the set being built down the recursion. Both pointers are borrowed: the tables belong to
// the CKeywordDB members, which Update releases if the read throws.
struct ReadContext {
  KeywordTables *tables;
  KeywordDefaultTable *defaults;
};

// The result points into the parsed document and is null only when the name is absent. A JSON null
// counts as present here, so handing it on to as_array or as_string throws.
const picojson::value *find_member(const picojson::object &o, const char *name) {
  picojson::object::const_iterator it = o.find(name);
  return it == o.end() ? nullptr : &it->second;
}

/* Present and not null. */
const picojson::value *find_value(const picojson::object &o, const char *name) {
  const picojson::value *v = find_member(o, name);
  return (v == nullptr || v->is<picojson::null>()) ? nullptr : v;
}

// Returns a reference into the document, valid only while the document lives. The name is used
// just for the error text.
const std::string &as_string(const picojson::value &v, const char *name) {
  if (!v.is<std::string>()) throw KeywordTypeError(std::string("type mismatch: \"") + name + "\" is not a string");
  return v.get<std::string>();
}

const picojson::array &as_array(const picojson::value &v, const char *name) {
  if (!v.is<picojson::array>()) throw KeywordTypeError(std::string("type mismatch: \"") + name + "\" is not an array");
  return v.get<picojson::array>();
}

const picojson::object &as_object(const picojson::value &v, const char *name) {
  if (!v.is<picojson::object>())
    throw KeywordTypeError(std::string("type mismatch: \"") + name + "\" is not an object");
  return v.get<picojson::object>();
}

// Stops at the first character that is not part of a number: "12" gives 12, and text with no
// leading number gives 0.
int read_decimal(const std::string &text) { return (int)strtol(text.c_str(), nullptr, 10); }

// regfree releases what regcomp allocated inside the structure, and free the structure itself,
// which came from malloc. Null is accepted because rows without keywords carry no expression.
void free_expression(regex_t *re) {
  if (re != nullptr) {
    regfree(re);
    free(re);
  }
}

/* One sub-category object at `level` and all it contains. */
int read_keyword_subtree(ReadContext &ctx, const picojson::object &object, int level, int category,
                         const std::string &parent_id) {
  // An object without a category is skipped together with everything below it. The callers go on
  // with its siblings, so the rest of the file is still read.
  const picojson::value *cv = find_value(object, "category");
  if (cv == nullptr) return -1;
  // The id grows by one part per level: parent "1" and category "2" give "1.2", which is then the
  // parent for the next level down.
  const std::string id = CKeywordDB::get_iab_category_long(parent_id, as_string(*cv, "category"));
  WriteLog(4, "read_keyword_subtree", "category=%s, level=%d, main_category_no=%d", id.c_str(), level, category);

  const picojson::value *dv = find_value(object, "default_category");
  if (dv != nullptr) {
    const std::string &d = as_string(*dv, "default_category");
    WriteLog(4, "read_keyword_subtree", "default_category != null , default_category=[%s]", d.c_str());
    // Only an existing default is replaced. Update enters the main category's default before it
    // descends, so a main category without one gets none from here. When several sub-categories
    // name a default, the last one visited wins. With id "1.2" and default "3" the entry becomes
    // "1.2.3".
    KeywordDefaultTable::iterator it = ctx.defaults->find(category);
    if (it != ctx.defaults->end()) {
      std::string full = CKeywordDB::get_iab_category_long(id, d);
      it->second.category = iab_category_t(full);
      WriteLog(4, "read_keyword_subtree", "update default category. [%d] = [%s]", category, full.c_str());
    }
  }

  // Keywords are mandatory, but the array may be empty. A missing member, or one that is null,
  // throws and fails the whole read.
  const picojson::value *kv = find_member(object, "keywords");
  if (kv == nullptr) throw KeywordTypeError("type mismatch: \"keywords\" is missing");
  const picojson::array &keywords = as_array(*kv, "keywords");
  std::string expression;
  // The keywords become alternatives of one expression, so a row needs a single regexec call: "a
  // b" and "c.d" give "a.*b|c\.d".
  for (size_t i = 0; i < keywords.size(); i++) {
    if (i > 0) expression += '|';
    expression += CKeywordDB::keyword_to_expression(as_string(keywords[i], "keywords"));
  }

  // Stays true for an empty keyword list, which gives a row with a null expression that Match3
  // passes over. It turns false only when the expression could not be allocated or compiled.
  bool add = true;
  regex_t *re = nullptr;
  if (!keywords.empty()) {
    re = (regex_t *)malloc(sizeof(regex_t));
    if (re == nullptr) {
      int e = errno;
      WriteLog(0, "read_keyword_subtree",
               "Failed to allocate memory. main_category_no=%d,level=%d,sub_category_id=%s,error=%d,strerror=%s",
               category, level, id.c_str(), e, strerror(e));
      add = false;
    } else {
      // REG_EXTENDED makes the bare '|' between keywords an alternation. Case is not ignored: the
      // keywords were lower-cased on the way in, so their letters match only lower-case text.
      int rc = regcomp(re, expression.c_str(), REG_EXTENDED | REG_NEWLINE);
      if (rc != 0) {
        char msg[256];
        // The message has to be fetched before re is freed, since regerror is given the structure.
        regerror(rc, re, msg, sizeof(msg));
        WriteLog(
            2, "read_keyword_subtree",
            "Failed to compile keyword. main_category_no=%d,level=%d,sub_category_id=%s,regerror=%d,strregerror=%s",
            category, level, id.c_str(), rc, msg);
        // Plain free, not free_expression: after a failed regcomp the contents are undefined and
        // must not go to regfree.
        free(re);
        re = nullptr;
        add = false;
      }
    }
  }
  // Once push_back succeeds the table owns the expression, and clear_keyword_cache frees it later.
  // If the insertion throws, nothing else refers to it, so it is freed here before the exception
  // goes on to Update.
  if (add) {
    SubCategory sub;
    sub.category = iab_category_t(id);
    sub.expression = re;
    try {
      (*ctx.tables)[category][level].push_back(sub);
    } catch (...) {
      free_expression(re);
      throw;
    }
  }

  // The children are read even when this object's own row was left out, so one bad expression
  // costs one row and not the subtree.
  const picojson::value *sv = find_member(object, "sub_categories");
  if (sv != nullptr) {
    const picojson::array &subs = as_array(*sv, "sub_categories");
    for (size_t i = 0; i < subs.size(); i++)
      read_keyword_subtree(ctx, as_object(subs[i], "sub_categories"), level + 1, category, id);
  }
  return 0;
}

/* Key and IV as `openssl enc -md md5` makes them (one MD5 round over pass
 * phrase and salt); AES-256-CBC with PKCS#7 padding. False when the
 * ciphertext does not decrypt to correctly padded data. */
bool decrypt_keyword_file(const std::vector<unsigned char> &file, const std::string &pass, std::string &text) {
  text.clear();
  if (file.size() < kHeadLength) return true; /* nothing to decrypt: the empty text */
  const unsigned char *salt = file.data() + kMarkerLength;
  const unsigned char *cipher = file.data() + kHeadLength;
  const size_t cipher_len = file.size() - kHeadLength;

  unsigned char key[EVP_MAX_KEY_LENGTH];
  unsigned char iv[EVP_MAX_IV_LENGTH];
  bool ok = false;
  // Returns the key length, 32 for AES-256, or 0 on failure. The count of 1 and the MD5 digest
  // must match how the file was encrypted, or the key comes out different.
  if (EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), salt, (const unsigned char *)pass.data(), (int)pass.size(), 1, key,
                     iv) == 32) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx != nullptr) {
      // EVP_DecryptUpdate may write up to one block more than its input, hence the extra room.
      std::vector<unsigned char> out(cipher_len + EVP_MAX_BLOCK_LENGTH);
      int len1 = 0, len2 = 0;
      // The EVP calls take int lengths, so the size is tested before the cast in the same
      // condition.
      if (EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) == 1 && cipher_len <= (size_t)INT32_MAX &&
          EVP_DecryptUpdate(ctx, out.data(), &len1, cipher, (int)cipher_len) == 1) {
        // The last block is held back until the padding has been checked, and is then written
        // behind the first len1 bytes. For 20 bytes of text in 32 of ciphertext, len1 is 16 and
        // len2 is 4. The text is assigned only when this step succeeds.
        ok = EVP_DecryptFinal_ex(ctx, out.data() + len1, &len2) == 1;
        if (ok) text.assign((const char *)out.data(), (size_t)(len1 + len2));
      }
      // The vector's destructor would free the plain text without wiping it. OPENSSL_cleanse is
      // used because a plain memset before a free may be optimised away.
      OPENSSL_cleanse(out.data(), out.size());
      EVP_CIPHER_CTX_free(ctx);
    }
  }
  OPENSSL_cleanse(key, sizeof(key));
  OPENSSL_cleanse(iv, sizeof(iv));
  return ok;
}

}  // namespace

CKeywordDB::CKeywordDB()
    : enabled_(false),
      status_(KEYWORDDB_STATUS_OK),
      current_tables_(nullptr),
      current_defaults_(nullptr),
      current_zol_(nullptr),
      temp_tables_(nullptr),
      temp_defaults_(nullptr),
      temp_zol_(nullptr) {}

// Both generations of tables may exist at this point: the set in use and one that was read but
// never installed.
CKeywordDB::~CKeywordDB() {
  release_temporary();
  release_current();
  if (!pass_phrase_.empty()) OPENSSL_cleanse(&pass_phrase_[0], pass_phrase_.size());
}

// Only the exact text "1" has an effect. Any other value, null included, leaves the switch as it
// was, so this call cannot turn the database off again.
long CKeywordDB::SetEnable(const char *value) {
  if (value != nullptr && strcmp(value, "1") == 0) enabled_ = true;
  return 0;
}

// The old phrase is wiped before the assignment, because a longer new one may move the string to
// another buffer and leave the old bytes in freed memory. Null is stored as empty, which Update
// reports as not configured.
long CKeywordDB::SetPassPhrase(const char *pass_phrase) {
  if (!pass_phrase_.empty()) OPENSSL_cleanse(&pass_phrase_[0], pass_phrase_.size());
  pass_phrase_.assign(pass_phrase != nullptr ? pass_phrase : "");
  return 0;
}

// An empty parent marks the first level and adds no dot: "" and "1" give "1", while "1" and "2"
// give "1.2".
std::string CKeywordDB::get_iab_category_long(const std::string &parent, const std::string &id) {
  if (parent.empty()) return id;
  return parent + "." + id;
}

// Turns a keyword into an extended regular expression: letters are lower-cased, a space matches
// any run of characters, and operators are escaped to stand for themselves. "A b+" becomes
// "a.*b\+".
std::string CKeywordDB::keyword_to_expression(const std::string &keyword) {
  std::string out;
  // Each input character yields at most two output characters, so this avoids any regrowth.
  out.reserve(keyword.size() * 2);
  for (size_t i = 0; i < keyword.size(); i++) {
    // tolower is defined only for EOF and unsigned char values, so bytes above 127 need the inner
    // cast.
    unsigned char ch = (unsigned char)tolower((unsigned char)keyword[i]);
    if (ch == '\0') break; /* the expression is a C string: a NUL would cut the rest */
    if (ch == ' ') {
      out += ".*";
    } else if (strchr(".[\\()*+?{|^$", ch) != nullptr) {
      out += '\\';
      out += (char)ch;
    } else {
      out += (char)ch;
    }
  }
  return out;
}

// The rows hold raw pointers, so deleting the map alone would leak every compiled expression. Null
// is accepted, which lets the release methods call this without a check.
long CKeywordDB::clear_keyword_cache(KeywordTables *tables) {
  if (tables == nullptr) return 0;
  for (KeywordTables::iterator c = tables->begin(); c != tables->end(); ++c)
    for (KeywordLevels::iterator l = c->second.begin(); l != c->second.end(); ++l)
      for (size_t i = 0; i < l->second.size(); i++) free_expression(l->second[i].expression);
  delete tables;
  return 0;
}

// The pointers are set to null so that a repeated call does nothing. temp_version_ is left alone;
// Update and ClearTemporary clear it themselves.
void CKeywordDB::release_temporary() {
  clear_keyword_cache(temp_tables_);
  temp_tables_ = nullptr;
  delete temp_defaults_;
  temp_defaults_ = nullptr;
  delete temp_zol_;
  temp_zol_ = nullptr;
}

// With current_tables_ null, Match3 returns at once and leaves its record untouched. version_ is
// not changed here.
void CKeywordDB::release_current() {
  clear_keyword_cache(current_tables_);
  current_tables_ = nullptr;
  delete current_defaults_;
  current_defaults_ = nullptr;
  delete current_zol_;
  current_zol_ = nullptr;
}

// Reads, decrypts and parses the file, then builds a complete set in the temp_ members. The set in
// use is not touched, so matching goes on with the old tables until Reload installs the new ones.
// The outcome is kept in status_, which Reload tests.
int CKeywordDB::Update(const std::string &path) {
  if (!enabled_) {
    status_ = KEYWORDDB_STATUS_OK;
    return status_;
  }
  const std::string new_path = path + ".new";
  struct stat st;
  // A waiting ".new" file takes precedence, and is renamed over the normal path only after it has
  // been read successfully.
  const bool has_new = stat(new_path.c_str(), &st) == 0;
  const std::string &file = has_new ? new_path : path;
  WriteLog(3, "UpdateKeywordDB", "Current keyword db version = [%s]", version_.c_str());
  WriteLog(3, "UpdateKeywordDB", "Start reading keyword db file. file = [%s]", file.c_str());

  FILE *f = fopen(file.c_str(), "rb");
  if (f == nullptr) {
    int e = errno;
    WriteLog(0, "UpdateKeywordDB", "Failed to open keyword db file. errno=%d,strerror=%s", e, strerror(e));
    status_ = KEYWORDDB_STATUS_OPENFAIL;
    return status_;
  }
  // The size comes from the open handle, so it belongs to the file being read even if the name has
  // since been given to another one.
  if (fstat(fileno(f), &st) != 0) {
    fclose(f);
    status_ = KEYWORDDB_STATUS_OK;
    return status_;
  }

  std::vector<unsigned char> data;
  try {
    // An allocation failure is turned into a status here instead of leaving Update as an exception
    // with the file still open.
    data.resize((size_t)st.st_size);
  } catch (...) {
    int e = ENOMEM;
    fclose(f);
    WriteLog(0, "UpdateKeywordDB", "Failed to allocate memory. file=%s,error=%d,strerror=%s", file.c_str(), e,
             strerror(e));
    status_ = KEYWORDDB_STATUS_INVALID;
    return status_;
  }
  // An empty vector may have a null data pointer, so fread is not called for an empty file.
  size_t got = data.empty() ? 0 : fread(data.data(), 1, data.size(), f);
  fclose(f);
  if (got != data.size()) {
    WriteLog(0, "UpdateKeywordDB", "Failed to read keyword db file. file=%s,size=%zu,read=%zu", file.c_str(),
             data.size(), got);
    status_ = KEYWORDDB_STATUS_INVALID;
    return status_;
  }

  if (pass_phrase_.empty()) {
    WriteLog(0, "UpdateKeywordDB", "Keyword db pass phrase is not configured.");
    status_ = KEYWORDDB_STATUS_INVALID;
    return status_;
  }
  std::string text;
  if (!decrypt_keyword_file(data, pass_phrase_, text)) {
    WriteLog(0, "UpdateKeywordDB", "Failed to decrypt keyword db file. file=%s", file.c_str());
    status_ = KEYWORDDB_STATUS_INVALID;
    return status_;
  }

  picojson::value doc;
  std::string err;
  try {
    // This form of parse reports syntax errors through err, so an empty err afterwards is the sign
    // of success.
    picojson::parse(doc, text.begin(), text.end(), &err);
  } catch (const std::exception &e) {
    /* The parser throws on numbers out of range of a double. */
    err = std::string("number out of range ") + e.what();
  }
  // The parsed values are copies, so the decrypted text can be wiped before the document is used,
  // and on the error path as well.
  if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
  if (!err.empty()) {
    WriteLog(0, "UpdateKeywordDB", "Failed to parse keyword db file. %s", err.c_str());
    status_ = KEYWORDDB_STATUS_INVALID;
    return status_;
  }
  WriteLog(3, "UpdateKeywordDB", "End reading keyword db file.");

  // Failures before this point leave an earlier unread set in place, but their status keeps Reload
  // from installing it. From here on it is dropped. Clearing the version matters too: a document
  // without one leaves it empty, and Reload then installs nothing.
  release_temporary();
  temp_version_.clear();
  try {
    temp_tables_ = new KeywordTables();
    temp_defaults_ = new KeywordDefaultTable();
    temp_zol_ = new KeywordZolTable();
    ReadContext ctx = {temp_tables_, temp_defaults_};

    const picojson::object &top = as_object(doc, "top level");
    for (picojson::object::const_iterator m = top.begin(); m != top.end(); ++m) {
      if (m->first == "version") {
        temp_version_ = as_string(m->second, "version").substr(0, kVersionMax);
        continue;
      }
      // Keys that read as the same number share one category: with "01" and "1" the keyword rows
      // add up, while the ratings read later replace the earlier ones.
      const int c = read_decimal(m->first);
      const picojson::object &cat = as_object(m->second, m->first.c_str());

      // This has to come before the sub-categories, because read_keyword_subtree only updates a
      // default that is already in the table.
      const picojson::value *dv = find_value(cat, "default_category");
      if (dv != nullptr) {
        const std::string &d = as_string(*dv, "default_category");
        IabDefaultCategory def;
        def.category = iab_category_t(d);
        (*temp_defaults_)[c] = def;
        WriteLog(4, "UpdateKeywordDB", "update default category. [%d] = [%s]", c, d.c_str());
      }
      // Main categories hold no rows themselves; their sub-categories start at level 1 with an
      // empty parent id.
      const picojson::value *sv = find_member(cat, "sub_categories");
      if (sv != nullptr) {
        const picojson::array &subs = as_array(*sv, "sub_categories");
        for (size_t i = 0; i < subs.size(); i++)
          read_keyword_subtree(ctx, as_object(subs[i], "sub_categories"), 1, c, std::string());
      }
      static const char *const names[4] = {"content_rating", "non_standard", "illegal_content", "brand_safe"};
      // A rating that is missing or null stays 0. One that is present must be a JSON string
      // holding a number, since a bare JSON number fails as_string and with it the whole read.
      int rating[4] = {0, 0, 0, 0};
      for (int k = 0; k < 4; k++) {
        const picojson::value *rv = find_value(cat, names[k]);
        if (rv != nullptr) {
          rating[k] = read_decimal(as_string(*rv, names[k]));
          WriteLog(4, "UpdateKeywordDB", "category[%d]:%s=%d", c, names[k], rating[k]);
        }
      }
      (*temp_zol_)[c] = zol_category_t(rating[0], rating[1], rating[2], rating[3]);
    }
  } catch (const std::exception &e) {
    // Allocation failures arrive here too, as bad_alloc derives from std::exception. The
    // half-built set is discarded with its version, so a partly read file can never be installed.
    release_temporary();
    temp_version_.clear();
    WriteLog(0, "UpdateKeywordDB", "Failed to parse keyword db file. %s", e.what());
    status_ = KEYWORDDB_STATUS_INVALID;
    return status_;
  }

  // The files are exchanged only now, so a damaged ".new" file never displaces a good one.
  // Failures here are merely logged: the tables are already in memory and the update still counts
  // as successful.
  if (has_new) {
    WriteLog(3, "UpdateKeywordDB", "Start to delete old keyword file. file=%s", path.c_str());
    if (unlink(path.c_str()) != 0) {
      int e = errno;
      WriteLog(1, "UpdateKeywordDB", "Failed to delete old keyword db file. error=%d,strerror=%s", e, strerror(e));
    }
    WriteLog(3, "UpdateKeywordDB", "Start to rename keyword db file. [%s -> %s]", new_path.c_str(), path.c_str());
    if (rename(new_path.c_str(), path.c_str()) != 0) {
      int e = errno;
      WriteLog(1, "UpdateKeywordDB", "Failed to rename keyword db file. error=%d,strerror=%s", e, strerror(e));
    }
  }
  status_ = KEYWORDDB_STATUS_OK;
  return status_;
}

// Installs the set built by the last successful Update, and otherwise leaves the current one in
// force. It frees tables that Match3 reads and takes no lock, so the two must not run at the same
// time on one object.
int CKeywordDB::Reload() {
  if (status_ == KEYWORDDB_STATUS_OK && !temp_version_.empty() && temp_tables_ != nullptr) {
    WriteLog(3, "ReloadKeywordDB", "Keyword db version is changed [%s -> %s]", version_.c_str(), temp_version_.c_str());
    version_ = temp_version_;
    release_current();
    current_tables_ = temp_tables_;
    current_defaults_ = temp_defaults_;
    current_zol_ = temp_zol_;
    // Ownership has moved to the current_ members. Without these resets the next release_temporary
    // would free the tables in use.
    temp_tables_ = nullptr;
    temp_defaults_ = nullptr;
    temp_zol_ = nullptr;
  }
  temp_version_.clear();
  // Asks the allocator to hand freed memory back to the system, as a whole set of tables may just
  // have been released.
  malloc_trim(0);
  return status_;
}

// Also resets the status, so an earlier failed Update is no longer reported by Reload.
long CKeywordDB::ClearTemporary() {
  release_temporary();
  temp_version_.clear();
  status_ = KEYWORDDB_STATUS_OK;
  malloc_trim(0);
  return 0;
}

// Releases only the set in use. A set waiting in the temp_ members stays, and a later Reload can
// still install it.
void CKeywordDB::Fini() {
  WriteLog(3, "FiniKeywordDB", "FiniKeywordDB");
  release_current();
  malloc_trim(0);
}

// Fills the category and rating fields for each entry of the record and returns result unchanged
// in every case. Each entry tries the keyword expressions first, then the default category; the
// ratings are looked up separately and do not depend on a match.
int CKeywordDB::Match3(const char *matching_url, int option, url_match3_r_ *r, int result) const {
  if (!enabled_ || (option & URL_MATCH_OPT_KEYWORD) == 0 || current_tables_ == nullptr || r == nullptr ||
      r->count < 1 || matching_url == nullptr)
    return result;
  // The count comes from the caller's record and is capped at the size of its arrays.
  const int count = r->count > URL_MATCH3_R_MAX_CATEGORIES ? URL_MATCH3_R_MAX_CATEGORIES : r->count;
  const bool by_result = (option & URL_MATCH_OPT_RETURNED) != 0;
  for (int i = 0; i < count; i++) {
    // With URL_MATCH_OPT_RETURNED every entry is looked up under the returned category instead of
    // its own.
    const int k = by_result ? result : r->category[i];
    // Cleared first so that values from an earlier use of the record cannot pass for a match; the
    // default step below relies on four zeros meaning nothing was found. The flag is not cleared,
    // only bit 0x01 is ever added.
    r->iab_t1_category[i] = r->iab_t2_category[i] = r->iab_t3_category[i] = r->iab_t4_category[i] = 0;
    r->zol_content_rating[i] = r->zol_non_standard[i] = r->zol_illegal_content[i] = r->zol_brand_safe[i] = 0;

    KeywordTables::const_iterator ct = current_tables_->find(k);
    if (ct != current_tables_->end()) {
      bool found = false;
      // Deepest level first, so the most specific category wins: if rows at levels 1 and 2 both
      // match, level 2 is reported. Within a level the first matching row in file order is taken.
      for (int level = 4; level >= 0 && !found; level--) {
        WriteLog(4, "keyworddb_match3", "try to matching iab level = %d", level);
        KeywordLevels::const_iterator lt = ct->second.find(level);
        if (lt == ct->second.end()) continue;
        for (size_t e = 0; e < lt->second.size(); e++) {
          const SubCategory &sub = lt->second[e];
          if (sub.expression == nullptr) continue;
          // Only a yes or no is needed, so no match positions are requested.
          int rc = regexec(sub.expression, matching_url, 0, nullptr, 0);
          if (rc == 0) {
            WriteLog(4, "keyworddb_match3", "succeeded to matching iab level = %d", level);
            r->iab_t1_category[i] = sub.category.t1();
            r->iab_t2_category[i] = sub.category.t2();
            r->iab_t3_category[i] = sub.category.t3();
            r->iab_t4_category[i] = sub.category.t4();
            r->flag[i] |= 0x01;
            found = true;
            break;
          }
          // An error while matching, such as running out of memory, is logged and treated like no
          // match: the next row is tried.
          if (rc != REG_NOMATCH) {
            char msg[256];
            regerror(rc, sub.expression, msg, sizeof(msg));
            WriteLog(4, "keyworddb_match3", "Failed to match. regerror=%d,strregerror=%s", rc, msg);
          }
        }
      }
    }
    // Tests the values and not found, so a matched row whose four category parts are all zero also
    // falls back to the default.
    if (r->iab_t1_category[i] == 0 && r->iab_t2_category[i] == 0 && r->iab_t3_category[i] == 0 &&
        r->iab_t4_category[i] == 0) {
      WriteLog(4, "keyworddb_match3", "try to set iab default category");
      KeywordDefaultTable::const_iterator d =
          current_defaults_ ? current_defaults_->find(k) : KeywordDefaultTable::const_iterator();
      // The null test must come first: without a table, d is a default-constructed iterator that
      // may not be compared.
      if (current_defaults_ != nullptr && d != current_defaults_->end()) {
        r->iab_t1_category[i] = d->second.category.t1();
        r->iab_t2_category[i] = d->second.category.t2();
        r->iab_t3_category[i] = d->second.category.t3();
        r->iab_t4_category[i] = d->second.category.t4();
        r->flag[i] |= 0x01;
      } else {
        WriteLog(4, "keyworddb_match3", "default category not found.");
      }
    }
    if (r->iab_t1_category[i] > 0 || r->iab_t2_category[i] > 0 || r->iab_t3_category[i] > 0 ||
        r->iab_t4_category[i] > 0)
      r->flag[i] |= 0x01;

    KeywordZolTable::const_iterator z;
    // z is assigned inside the condition, so it is read only when the table exists and holds the
    // category.
    if (current_zol_ != nullptr && (z = current_zol_->find(k)) != current_zol_->end()) {
      r->zol_content_rating[i] = z->second.content_rating();
      r->zol_non_standard[i] = z->second.non_standard();
      r->zol_illegal_content[i] = z->second.illegal_content();
      r->zol_brand_safe[i] = z->second.brand_safe();
    } else {
      WriteLog(4, "keyworddb_match3", "zol category not found.");
    }
    WriteLog(4, "keyworddb_match3", "r->iab_t1_category[%d] = %d", i, r->iab_t1_category[i]);
    WriteLog(4, "keyworddb_match3", "r->iab_t2_category[%d] = %d", i, r->iab_t2_category[i]);
    WriteLog(4, "keyworddb_match3", "r->iab_t3_category[%d] = %d", i, r->iab_t3_category[i]);
    WriteLog(4, "keyworddb_match3", "r->iab_t4_category[%d] = %d", i, r->iab_t4_category[i]);
    WriteLog(4, "keyworddb_match3", "r->zol_content_rating[%d] = %d", i, r->zol_content_rating[i]);
    WriteLog(4, "keyworddb_match3", "r->zol_non_standard[%d] = %d", i, r->zol_non_standard[i]);
    WriteLog(4, "keyworddb_match3", "r->zol_illegal_content[%d] = %d", i, r->zol_illegal_content[i]);
    WriteLog(4, "keyworddb_match3", "r->zol_brand_safe[%d] = %d", i, r->zol_brand_safe[i]);
  }
  return result;
}

/* The matcher's keyword calls: the tables live in its CKeywordDB. */

long CCsMatch::InitKeywordDB() { return 0; }

long CCsMatch::SetKeywordDBEnable(const char *value) { return keyworddb_.SetEnable(value); }

long CCsMatch::SetKeywordDBPassword(const char *pass_phrase) { return keyworddb_.SetPassPhrase(pass_phrase); }

// Only prepares the new tables; ReloadKeywordDB must follow before matching uses them.
int CCsMatch::UpdateKeywordDB(std::string &path) { return keyworddb_.Update(path); }

int CCsMatch::ReloadKeywordDB() { return keyworddb_.Reload(); }

long CCsMatch::ClearTemporaryKeywordDB() { return keyworddb_.ClearTemporary(); }

const void *CCsMatch::FiniKeywordDB() {
  keyworddb_.Fini();
  return nullptr;
}

const char *CCsMatch::GetKeywordDBVersionString() { return keyworddb_.Version(); }

// The parsed URL parts are ignored, as keywords are matched against the URL text alone.
int CCsMatch::keyworddb_match3(const char *matching_url, int option, url_match3_r_ *r, CUrlComponents &, int result) {
  return keyworddb_.Match3(matching_url, option, r, result);
}
