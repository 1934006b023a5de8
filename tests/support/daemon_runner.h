/* Runs a real kvt1d on a throw-away directory: its own kvt1.conf,
 * properties.conf, socket path, pid file and logs. */
#ifndef KVT1_TEST_DAEMON_RUNNER_H
#define KVT1_TEST_DAEMON_RUNNER_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/wait.h"

namespace kvt1test {

/* The kvt1d program of this build. */
std::string kvt1d_program();
/* A program of this build's test support (tests/ binary directory). */
std::string support_program(const std::string &name);

class daemon_runner {
 public:
  /* Makes the directory (db/, log/) and the default settings: a small
   * worker pool, hybrid mode off, trace level 4 into log/. */
  daemon_runner();
  ~daemon_runner();
  daemon_runner(const daemon_runner &) = delete;
  daemon_runner &operator=(const daemon_runner &) = delete;

  std::string dir, conf_path, properties_path, socket_path, pid_path, trace_path;
  /* Lines written by write_files, in order; a key set to "\x01" is left out. */
  std::vector<std::pair<std::string, std::string>> conf, properties;
  bool write_properties = true;
  /* Raw text appended to kvt1.conf after the lines above. */
  std::string conf_tail;
  /* The program to run; empty = kvt1d_program(). */
  std::string program;
  /* Argument vector after the program name; empty = {dir, pid_path}. */
  std::vector<std::string> args;
  /* When set before the start, the daemon's standard error goes to
   * stderr_path (in dir) instead of the test's. */
  bool capture_stderr = false;
  std::string stderr_path;
  std::string stderr_text() const;
  /* The daemon's descriptor limit (RLIMIT_NOFILE); 0 = inherited. */
  long open_files_limit = 0;

  void set_conf(const std::string &key, const std::string &value);
  void set_property(const std::string &key, const std::string &value);
  void write_files();

  /* Writes the files, starts the daemon and waits until its socket answers
   * a connect. False when it exited or did not answer within timeout_ms. */
  bool start(int timeout_ms = kPatienceMs);
  /* Starts without waiting for the socket. */
  bool spawn();
  /* Sends sig and waits for the exit. The exit status, or -1. */
  int stop(int sig = 15, int timeout_ms = kPatienceMs);
  /* Waits for the process to end; its exit status, or -1 on time-out or a
   * death by signal (the process is then killed). */
  int wait_exit(int timeout_ms = kPatienceMs);
  pid_t pid() const { return pid_; }
  bool running();

  std::string trace() const;
  bool wait_trace(const std::string &needle, int timeout_ms = kPatienceMs) const;

 private:
  pid_t pid_ = -1;
};

}  // namespace kvt1test

#endif
