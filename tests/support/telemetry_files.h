/* Reading back the telemetry log in tests: a log started on a scratch
 * directory, the record texts of its lines, and the per-name counts. */
#ifndef KVT1_TEST_TELEMETRY_FILES_H
#define KVT1_TEST_TELEMETRY_FILES_H

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "telemetry/telemetry_log.h"

namespace kvt1test {
namespace telemetry {

/* Whether anything stands at path. */
inline bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

/* The per-name counts of telemetry_log_summary. */
inline std::map<std::string, int> counts() {
  std::map<std::string, int> out;
  char *text = telemetry_log_summary();
  std::string s = text ? text : "";
  free(text);
  size_t start = 0;
  while (start < s.size()) {
    size_t comma = s.find(',', start);
    std::string piece = s.substr(start, comma - start);
    size_t eq = piece.rfind('=');
    out[piece.substr(0, eq)] = atoi(piece.c_str() + eq + 1);
    start = comma == std::string::npos ? s.size() : comma + 1;
  }
  return out;
}

/* The record text of each line (date and time fields dropped). */
inline std::vector<std::string> records_of(const std::string &file_text) {
  std::vector<std::string> out;
  for (const std::string &line : logs::lines_of(file_text)) {
    size_t t1 = line.find('\t');
    size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    out.push_back(t2 == std::string::npos ? line : line.substr(t2 + 1));
  }
  return out;
}

/* Waits for pred, flushing the log between looks. */
inline bool wait_until(const std::function<bool()> &pred) {
  return eventually(pred, [] { telemetry_log_flush(); });
}

/* A telemetry log ("deamon" form) on a fresh directory, ended on scope exit. */
class ScratchLog {
 public:
  explicit ScratchLog(int mode = TELEMETRY_MODE_ALL, const char *name = "deamon") {
    dir_ = files::make_temp_dir("kvt1_telemetry_XXXXXX");
    telemetry_log_begin(name);
    telemetry_log_set_filename_suffix("");
    telemetry_log_set_enabled(mode);
    telemetry_log_set_max(0);
    telemetry_log_set_path(dir_.c_str());
    // The first file change opens the current log; from then on every
    // record pushed is kept.
    opened_ = wait_until([this] { return mode_off_or_open(); });
    if (!opened_) ADD_FAILURE() << "the telemetry log never opened its file in " << dir_;
  }
  ~ScratchLog() {
    End();
    files::remove_tree(dir_);
  }
  void End() {
    if (!ended_) telemetry_log_end();
    ended_ = true;
  }
  /* Ends the log and returns the record texts of the current log. */
  std::vector<std::string> EndAndRead() {
    End();
    return records_of(files::read_file(current()));
  }
  const std::string &dir() const { return dir_; }
  std::string current() const { return dir_ + "/telemetry.log"; }
  std::string copy() const { return dir_ + "/telemetry.log.tmp"; }
  std::string compressed() const { return dir_ + "/telemetry.log.tmp.gz"; }

 private:
  bool mode_off_or_open() const {
    struct stat st;
    return telemetry_log_get_enabled() == TELEMETRY_MODE_DISABLE || stat(current().c_str(), &st) == 0;
  }
  std::string dir_;
  bool ended_ = false;
  bool opened_ = false;
};

}  // namespace telemetry
}  // namespace kvt1test

#endif
