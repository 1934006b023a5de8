/* Scratch directories and whole-file helpers for unit tests that work on
 * real files. Header-only, so a test binary needs no more libraries. */
#ifndef KVT1_TEST_TEMP_DIR_H
#define KVT1_TEST_TEMP_DIR_H

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kvt1test {
/* Short names the cases use; a case brings them in with using-declarations. */
namespace files {

/* A new directory under the test temp directory from a mkdtemp template
 * ("kvt1_x_XXXXXX"); empty on failure. */
inline std::string make_temp_dir(const char *name) {
  std::string tmpl = ::testing::TempDir() + name;
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

/* Removes a directory and what it holds; a failure is ignored. */
inline void remove_tree(const std::string &dir) {
  std::string cmd = "rm -rf '" + dir + "'";
  (void)system(cmd.c_str());
}

/* The file's bytes; empty when it cannot be read. */
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

/* The names in a directory, without "." and "..", sorted. */
inline std::vector<std::string> list_dir(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace files
}  // namespace kvt1test

#endif
