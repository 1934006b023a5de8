/* Reading back what the trace and service logs wrote: lines of a file,
 * waiting for a writer thread, and the trace lines of one piece of code.
 * Header-only: the test binary links the log variant it tests. */
#ifndef KVT1_TEST_LOG_CAPTURE_H
#define KVT1_TEST_LOG_CAPTURE_H

#include <sstream>
#include <string>
#include <vector>

#include "common/log/trace_log.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kvt1test {
/* Short names the cases use; a case brings them in with using-declarations. */
namespace logs {

inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

/* Waits (calling flush between looks) until a writer thread has put
 * `needle` into the file. */
inline bool wait_for_text(const std::string &path, const std::string &needle, int (*flush)(void)) {
  return eventually([&] { return files::read_file(path).find(needle) != std::string::npos; }, [&] { flush(); });
}

/* The trace lines written to log_dir (an existing directory) at level 4
 * while `body` runs; the trace log is stopped afterwards. */
template <class F>
std::string traced_in(const std::string &log_dir, F &&body) {
  trace_log_begin("");
  trace_log_set_level(4);
  trace_log_set_path(log_dir.c_str());
  body();
  trace_log_end();
  return files::read_file(log_dir + "/trace.log");
}

}  // namespace logs
}  // namespace kvt1test

#endif
