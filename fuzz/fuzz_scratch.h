/* A directory of its own for the files a fuzz target writes, made on first
 * use and removed with all it holds when the process exits (libFuzzer ends
 * its runs with exit), so runs leave nothing under /tmp or /dev/shm. */
#ifndef KVT1_FUZZ_SCRATCH_H
#define KVT1_FUZZ_SCRATCH_H

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kvt1fuzz {

/* "<base>/kvt1_fuzz_<name>_XXXXXX"; the base is /dev/shm (memory) when
 * in_memory and it can be written, else /tmp. Aborts when none can be made. */
inline const std::string &scratch_dir(const char *name, bool in_memory = false) {
  static std::string dir;
  if (!dir.empty()) return dir;
  const char *base = in_memory && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  const std::string pattern = std::string(base) + "/kvt1_fuzz_" + name + "_XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) abort();
  dir = buf.data();
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  return dir;
}

}  // namespace kvt1fuzz

#endif
