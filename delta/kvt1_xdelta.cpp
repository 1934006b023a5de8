// The delta entry. The decoder is the system's xdelta3 program, started
// from its absolute path with posix_spawn (no shell, no PATH search), so
// nothing in the arguments can change what runs.
#include "delta/kvt1_xdelta.h"

#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <stdlib.h>

#ifndef KVT1_XDELTA3_PROGRAM
#define KVT1_XDELTA3_PROGRAM "/usr/bin/xdelta3"
#endif

extern char **environ;

extern "C" int kvt1_xdelta_cmdline_exec(int argc, char **argv) {
  if (argc < 1 || argv == nullptr) return 1;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) return 1;
  }
  // posix_spawn wants a null-terminated vector; the caller's need not be.
  // Plain C allocation keeps the library free of the C++ runtime.
  char **args = static_cast<char **>(calloc(static_cast<size_t>(argc) + 1, sizeof(char *)));
  if (args == nullptr) return 1;
  for (int i = 0; i < argc; ++i) args[i] = argv[i];

  pid_t pid = -1;
  // The environment goes along unchanged: xdelta3 reads extra options from
  // XDELTA as it would on a command line.
  int rc = posix_spawn(&pid, KVT1_XDELTA3_PROGRAM, nullptr, nullptr, args, environ);
  free(args);
  if (rc != 0) {
    fprintf(stderr, "kvt1_xdelta: cannot run %s: %s\n", KVT1_XDELTA3_PROGRAM, strerror(rc));
    return 1;
  }
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, 0);
    if (w == pid) break;
    if (w < 0 && errno == EINTR) continue;
    return 1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);  // xdelta3's own status: 0 or its failure code
  return 1;                                           // killed by a signal
}
