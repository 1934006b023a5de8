// Writes the tests' content configuration into a directory, for the
// process tests of kvt1check_contents.
//
//   kvt1_content_site DIR EXTRA_DL_LANG
#include <cstdio>

#include "content_site.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kvt1_content_site DIR EXTRA_DL_LANG\n");
    return 1;
  }
  content_site::write_site(argv[1], argv[2]);
  return 0;
}
