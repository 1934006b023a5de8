// kvt1dbmng: the daemon's database management from the shell, one command
// per run in one database-management session.
//
//   kvt1dbmng PATH COMMAND [OPTION]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <string>
#include <vector>

#include "common/log/trace_log.h"
#include "kvt1.h"
#include "tools/kvt1dbmng_messages.h"
#include "tools/tool_frame.h"

namespace {

const char *const kUsage[] = {KD_USAGE_LINES};
constexpr int kUsageLines = sizeof kUsage / sizeof kUsage[0];

// These are process exit statuses, separate from the library's result codes. Some values are
// shared: 2 stands for a failed update or delete, and 4 for a failed user-database command or an
// unknown command, so a script needs the command or the stderr text to tell them apart.
constexpr int kExitUpdate = 2;
constexpr int kExitDelete = 2;
constexpr int kExitDownload = 3;
constexpr int kExitUserDb = 4;
constexpr int kExitUnknown = 4;
constexpr int kExitCache = 5;
constexpr int kExitExtra = 6;
constexpr int kExitKeyword = 7;

// Longest address or hash text of a user-database line.
constexpr size_t kUserDbTextMax = 255;

const char *name_of(int rc) { return kvt1_error_string(rc); }

// Adds the newline itself, so the KD_OUT texts carry none. The flush after each line lets a reader
// on a pipe see progress while a command is still running.
void out(const char *line) {
  fputs(line, stdout);
  fputs("\n", stdout);
  fflush(stdout);
}

// A command that gets a nonzero code here returns at once and does not call end. After a zero
// code, each path out of the command has to pass through end.
int begin(const char *path, HCTE *handle) {
  int rc = kvt1_dbmng_begin(path, 0, handle);
  if (rc != 0) WriteLog(0, "main", KD_LOG_BEGIN, rc, name_of(rc));
  return rc;
}

// A failed close is logged, but the commands ignore the returned code, so the result of the work
// itself decides the exit status.
int end(HCTE handle) {
  int rc = kvt1_dbmng_end(handle, 0);
  if (rc != 0) WriteLog(2, "main", KD_LOG_END, rc, name_of(rc));
  return rc;
}

// Drops what the usage printer returns and answers the caller's status instead: 1 by default,
// while del_old_mmap passes its own 2.
int invalid(int argc, int status = 1) {
  tool_invalid_parameters(argc, false, stderr, kUsage, kUsageLines);
  return status;
}

/* ---- Commands: each answers the command's result code ---- */

int run_update(const char *path, int value) {
  HCTE h = nullptr;
  int rc = begin(path, &h);
  if (rc != 0) return rc;
  rc = kvt1_dbmng_update(h, value);
  if (rc == 0)
    out(KD_OUT_UPDATE);
  else
    WriteLog(0, "main", KD_LOG_UPDATE, rc, name_of(rc));
  end(h);
  return rc;
}

int run_clear(const char *path, int value, const char *domain) {
  HCTE h = nullptr;
  int rc = begin(path, &h);
  if (rc != 0) return rc;
  rc = kvt1_dbmng_clear_cachedb(h, value, domain);
  if (rc == 0)
    out(KD_OUT_CLEAR);
  else
    WriteLog(0, "main", KD_LOG_CLEAR, rc, name_of(rc));
  end(h);
  return rc;
}

int run_stat(const char *path) {
  HCTE h = nullptr;
  int rc = begin(path, &h);
  if (rc != 0) return rc;
  rc = kvt1_dbmng_stat_cachedb(h, 32);
  if (rc == 0)
    out(KD_OUT_STAT);
  else
    WriteLog(0, "main", KD_LOG_STAT, rc, name_of(rc));
  end(h);
  return rc;
}

// A part of the download that failed is a failed download: the small
// database results that the older tool took for success fail here too.
int run_download(const char *path, int value, bool with_codes) {
  HCTE h = nullptr;
  int rc = begin(path, &h);
  if (rc != 0) return rc;
  rc = kvt1_dbmng_download(h, value);
  // Each case sets the line and the default branch returns early, so the pointer is not null when
  // it is printed. A new case must set it too.
  const char *line = nullptr;
  switch (rc) {
    case 0: line = KD_OUT_DL; break;
    case KVT1_RET_DL_CANCEL: line = KD_OUT_DL_CANCEL; break;
    case KVT1_RET_DL_NONEEDED: line = KD_OUT_DL_NONEED; break;
    case KVT1_RET_DL_NONEEDED_LARGEDB: line = KD_OUT_DL_SMALL; break;
    case KVT1_ERR_DL_SMALLDBFAIL: line = KD_OUT_DL_SMALLFAIL; break;
    case KVT1_ERR_DL_SMALLDBFAIL_NOT_NEED_TO_UPDATE: line = KD_OUT_DL_SMALLFAIL_NONEED; break;
    default:
      WriteLog(0, "main", KD_LOG_DOWNLOAD, rc, name_of(rc));
      end(h);
      return rc;
  }
  // A plain success prints the same line in both forms. Other listed results get the code and its
  // name appended in the second form only.
  if (rc == 0 || !with_codes) {
    out(line);
  } else {
    printf("%s.. %d , %s\n", line, rc, name_of(rc));
    fflush(stdout);
  }
  end(h);
  // The second form hands nonzero results back unchanged, so even a cancel or a "nothing new"
  // answer ends in fail_download and exit status 3.
  if (with_codes) return rc;
  // The first form reports the cancel and the two "nothing new" answers as
  // done; a small database that failed is still a failure.
  return rc == KVT1_ERR_DL_SMALLDBFAIL || rc == KVT1_ERR_DL_SMALLDBFAIL_NOT_NEED_TO_UPDATE ? rc : 0;
}

// The keyword flag selects the library call and the matching texts. Cancel and "no need" are
// printed but answered as 0, so main treats both as done.
int run_extra(const char *path, bool keyword) {
  HCTE h = nullptr;
  int rc = begin(path, &h);
  if (rc != 0) return rc;
  rc = keyword ? kvt1_dbmng_keyword_download(h, 0) : kvt1_dbmng_extra_download(h, 0);
  if (rc == KVT1_RET_DL_CANCEL)
    out(keyword ? KD_OUT_KEYWORD_CANCEL : KD_OUT_EXTRA_CANCEL);
  else if (rc == KVT1_RET_DL_NONEEDED)
    out(KD_OUT_DL_NONEED);
  else if (rc == 0)
    out(keyword ? KD_OUT_KEYWORD : KD_OUT_EXTRA);
  else
    WriteLog(0, "main", keyword ? KD_LOG_KEYWORD : KD_LOG_EXTRA, rc, name_of(rc));
  end(h);
  return rc == KVT1_RET_DL_CANCEL || rc == KVT1_RET_DL_NONEEDED ? 0 : rc;
}

int run_del_old(const char *path, int dry_run) {
  HCTE h = nullptr;
  int rc = begin(path, &h);
  if (rc != 0) return rc;
  list_result_s *list = nullptr;
  rc = kvt1_dbmng_del_old_mmap(h, dry_run, &list);
  // Having no old files counts as success: it is logged, nothing goes to standard output, and the
  // exit status is 0.
  if (rc == KVT1_ERR_DATANOTFOUND) {
    WriteLog(3, "main", KD_LOG_NO_OLD);
    end(h);
    return 0;
  }
  if (rc != 0) {
    WriteLog(0, "main", KD_LOG_DEL, rc, name_of(rc));
    end(h);
    return rc;
  }
  // The heading goes out before the rows, so a reader knows from the first line that the list
  // comes from a dry run.
  if (dry_run) out(KD_OUT_DRY_RUN);
  for (int i = 0; i < list->list_count; ++i) {
    std::string line;
    for (int c = 0; c < list->column_count; ++c) {
      // Columns are joined with bare commas and no quoting, so columns a and b become a,b, and a
      // comma inside a value is not marked.
      if (c) line += ",";
      line += list->items[i]->columns[c];
    }
    out(line.c_str());
  }
  // The list is given back through the same handle, so this must come before end, and after the
  // last row has been copied out. If it fails, the closing success line is not printed and the
  // command fails, although the rows are already out.
  rc = kvt1_dbmng_free_del_old_mmap(h, list);
  if (rc != 0) {
    WriteLog(0, "main", KD_LOG_FREE, rc, name_of(rc));
    end(h);
    return rc;
  }
  out(KD_OUT_SUCCESS);
  end(h);
  return 0;
}

// A run of separators counts as one, so no field is ever empty: ADD, two tabs, then 5 gives two
// fields. A trailing carriage return disappears the same way.
std::vector<std::string> split_runs(const std::string &line) {
  std::vector<std::string> fields;
  std::string cur;
  for (char c : line) {
    if (c == '\t' || c == '\r' || c == '\n') {
      if (!cur.empty()) fields.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) fields.push_back(cur);
  return fields;
}

// Each separator starts a new field, so empty columns keep their place: I, tab, 5, two tabs, x
// gives four fields with the third empty. A trailing carriage return therefore adds one empty
// field at the end.
std::vector<std::string> split_each(const std::string &line) {
  // Starting with one field means even an empty line yields f[0], which the caller logs without
  // checking the size.
  std::vector<std::string> fields(1);
  for (char c : line) {
    if (c == '\t' || c == '\r' || c == '\n')
      fields.emplace_back();
    else
      fields.back().push_back(c);
  }
  return fields;
}

// Text that does not start with a number becomes 0, and anything after the digits is ignored: 12ab
// gives 12.
int number(const std::string &text) { return static_cast<int>(strtol(text.c_str(), nullptr, 10)); }

// Log lines name the input line by its number (from 1). A bad address line
// stops the reading, a bad hash line is skipped; what was added before is
// committed either way.
int run_make_usrdb(const char *path) {
  HCTE h = nullptr;
  int rc = begin(path, &h);
  if (rc != 0) return rc;
  rc = kvt1_dbmng_open_usrdb(h, 0);
  if (rc != 0) {
    WriteLog(0, "main", KD_LOG_OPEN_USRDB, rc, name_of(rc));
    end(h);
    return rc;
  }
  std::string line;
  int line_no = 0;
  while (std::getline(std::cin, line)) {
    // Counted before blank lines are skipped, so the logged number matches the line's position in
    // the input.
    ++line_no;
    const std::vector<std::string> f = split_runs(line);
    if (f.empty()) continue;
    const bool add = f[0] == "ADD";
    const bool hash = f[0] == "HASH";
    // An unknown first word stops the reading, as a bad address line does.
    if (!add && !hash) {
      WriteLog(1, "main", KD_LOG_FORMAT, line_no, f[0].c_str());
      break;
    }
    // The first four fields are used and further ones ignored. The check must come before f[1] to
    // f[3] are read.
    if (f.size() < 4) {
      WriteLog(1, "main", KD_LOG_FORMAT, line_no, f[0].c_str());
      if (add) break;
      continue;
    }
    // This check also bounds the copy below: 255 bytes are accepted and 256 refused, so the zeroed
    // 512-byte buffer keeps a terminator.
    if (f[3].size() > kUserDbTextMax) {
      WriteLog(1, "main", KD_LOG_URL_LENGTH, line_no, f[0].c_str());
      if (add) break;
      continue;
    }
    char text[512] = {0};
    memcpy(text, f[3].data(), f[3].size());
    int r = kvt1_dbmng_add_usrdb(h, number(f[1]), number(f[2]), text, add ? 0 : 1);
    // The entry's code stays in r, apart from rc. A refused entry is logged, while the result of
    // the run comes from closing the database.
    if (r != 0) {
      WriteLog(1, "main", KD_LOG_ADD_USRDB, r, name_of(r));
      if (add) break;
    }
  }
  // After an early stop the rest of the input is dropped unread. Nothing may read std::cin after
  // this point.
  fclose(stdin);
  rc = kvt1_dbmng_close_usrdb(h, 0);
  if (rc != 0) WriteLog(0, "main", KD_LOG_CLOSE_USRDB, rc, name_of(rc));
  end(h);
  // A commit that failed lost the entries: the run failed.
  return rc;
}

bool digits_only(const std::string &s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int run_make_usrcategory(const char *path) {
  HCTE h = nullptr;
  int rc = begin(path, &h);
  if (rc != 0) return rc;
  rc = kvt1_dbmng_open_usrcategory(h, 0);
  if (rc != 0) {
    WriteLog(0, "main", KD_LOG_OPEN_USRCAT, rc, name_of(rc));
    end(h);
    return rc;
  }
  std::string line;
  int line_no = 0;
  while (std::getline(std::cin, line)) {
    ++line_no;
    const std::vector<std::string> f = split_each(line);
    // The size test comes first because f[1] exists only with two or more fields. A blank line has
    // one empty field and so stops the reading here, whereas make_usrdb skips it.
    if (f.size() < 5 || f[0] != "I" || !digits_only(f[1])) {
      WriteLog(1, "main", KD_LOG_FORMAT, line_no, f[0].c_str());
      break;
    }
    // Long fields are cut by bytes, not refused: a 300-byte name keeps its first 255. The strings
    // are named locals because the call below takes pointers into them.
    const std::string id = f[1].substr(0, 7), name = f[2].substr(0, 255), first = f[3].substr(0, 1023),
                      second = f[4].substr(0, 1023);
    int r = kvt1_dbmng_add_usrcategory(h, 0, "I", id.c_str(), name.c_str(), first.c_str(), second.c_str());
    if (r != 0) {
      WriteLog(1, "main", KD_LOG_ADD_USRCAT, r, name_of(r));
      break;
    }
  }
  fclose(stdin);
  rc = kvt1_dbmng_close_usrcategory(h, 0);
  if (rc != 0) WriteLog(0, "main", KD_LOG_CLOSE_USRCAT, rc, name_of(rc));
  end(h);
  return rc;
}

// Cancel and the two "nothing new" answers already have their line on standard output, so they set
// the status without an error text. Other codes go through tool_fail.
int fail_download(int rc) {
  if (rc == KVT1_RET_DL_CANCEL || rc == KVT1_RET_DL_NONEEDED || rc == KVT1_RET_DL_NONEEDED_LARGEDB) {
    fflush(stdout);
    return kExitDownload;
  }
  return tool_fail(KD_ERR_DOWNLOAD, rc, kExitDownload);
}

int fail_extra(int rc, bool keyword) {
  if (rc == KVT1_RET_DL_CANCEL || rc == KVT1_RET_DL_NONEEDED) return keyword ? kExitKeyword : kExitExtra;
  return tool_fail(keyword ? KD_ERR_KEYWORD : KD_ERR_EXTRA, rc, keyword ? kExitKeyword : kExitExtra);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return tool_invalid_parameters(argc, true, stderr, kUsage, kUsageLines);
  const char *path = argv[1];
  const std::string cmd = argv[2];
  // Null when no option was given, so each use has to follow a check of argc.
  const char *opt = argc >= 4 ? argv[3] : nullptr;
  int rc;

  if (cmd == "urldb_update") {
    // Naming default is the same as giving no option. 31 joins the four narrower values: 17 + 2 +
    // 4 + 8.
    int value = 31;
    if (argc == 4) {
      const std::string o = opt;
      if (o == "default")
        value = 31;
      else if (o == "hvdb")
        value = 17;
      else if (o == "usrdb")
        value = 2;
      else if (o == "keyworddb")
        value = 4;
      else if (o == "smalldb")
        value = 8;
      else
        return invalid(argc);
    }
    rc = run_update(path, value);
    return rc == 0 ? 0 : tool_fail(KD_ERR_UPDATE, rc, kExitUpdate);
  }
  if (cmd == "ipdb_update" || cmd == "alldb_update") {
    rc = run_update(path, cmd == "ipdb_update" ? 0x11000 : 0xFFFF);
    return rc == 0 ? 0 : tool_fail(KD_ERR_UPDATE, rc, kExitUpdate);
  }
  if (cmd == "stat_cachedb") {
    rc = run_stat(path);
    return rc == 0 ? 0 : tool_fail(KD_ERR_UPDATE, rc, kExitUpdate);
  }
  if (cmd == "urldb_clear_cachedb") {
    // Stays null both without an option and with all. Any other word needs a dot to count as a
    // domain: example.com is accepted, example is refused.
    const char *domain = nullptr;
    if (argc > 4) return invalid(argc);
    if (argc == 4) {
      if (strcmp(opt, "all") != 0) {
        if (!strchr(opt, '.')) return invalid(argc);
        domain = opt;
      }
    }
    rc = run_clear(path, 16, domain);
    return rc == 0 ? 0 : tool_fail(KD_ERR_CACHE, rc, kExitCache);
  }
  if (cmd == "ipdb_clear_cachedb") {
    if (argc != 3) return invalid(argc);
    rc = run_clear(path, 0x10000, nullptr);
    // A cache that was not cleared is reported, as for the URL cache.
    return rc == 0 ? 0 : tool_fail(KD_ERR_CACHE, rc, kExitCache);
  }
  if (cmd == "urldb_download" || cmd == "ipdb_download" || cmd == "urldb_download2" || cmd == "ipdb_download2") {
    // The first four characters choose the database and the last one the reporting form:
    // ipdb_download2 runs with 0x1000 and with codes.
    const bool ip = cmd.compare(0, 4, "ipdb") == 0;
    rc = run_download(path, ip ? 0x1000 : 0, cmd.back() == '2');
    return rc == 0 ? 0 : fail_download(rc);
  }
  if (cmd == "extra_download" || cmd == "keyword_download") {
    const bool keyword = cmd == "keyword_download";
    rc = run_extra(path, keyword);
    return rc == 0 ? 0 : fail_extra(rc, keyword);
  }
  if (cmd == "del_old_mmap") {
    int dry = 0;
    // Only the exact word dry_run is accepted, so a mistyped option is refused instead of starting
    // a run with dry left at 0.
    if (argc > 4 || (argc == 4 && strcmp(opt, "dry_run") != 0)) return invalid(argc, kExitDelete);
    if (argc == 4) dry = 1;
    rc = run_del_old(path, dry);
    return rc == 0 ? 0 : tool_fail(KD_ERR_DEL, rc, kExitDelete);
  }
  if (cmd == "make_usrdb") {
    rc = run_make_usrdb(path);
    return rc == 0 ? 0 : tool_fail(KD_ERR_USRDB, rc, kExitUserDb);
  }
  if (cmd == "make_usrcategory") {
    rc = run_make_usrcategory(path);
    return rc == 0 ? 0 : tool_fail(KD_ERR_USRCAT, rc, kExitUserDb);
  }
  return tool_unknown_command(cmd.c_str(), true, KD_ERR_UNKNOWN, stderr, kUsage, kUsageLines, kExitUnknown);
}
