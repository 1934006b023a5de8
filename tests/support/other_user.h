/* Runs a program of this build as another user. That user may not be able
 * to read the checkout at all (a clone under /root is mode 0700), so the
 * program is copied into a temporary directory the user can read, and a
 * sanitizer option that names a file of the checkout (the ThreadSanitizer
 * suppressions, say) is handed over as a copy there: a sanitizer runtime
 * that cannot read its option file exits before the program runs.
 * Header-only. The program must be linked without libraries of the build
 * tree (the test programs are). */
#ifndef KVT1_TEST_OTHER_USER_H
#define KVT1_TEST_OTHER_USER_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

extern char **environ;

namespace kvt1test {

class other_user_program {
 public:
  explicit other_user_program(const std::string &program) {
    dir_ = files::make_temp_dir("kvt1_other_XXXXXX");
    if (dir_.empty() || chmod(dir_.c_str(), 0755) != 0) return;
    std::string name = program.substr(program.rfind('/') + 1);
    program_ = dir_ + "/" + name;
    if (!copy(program, program_, 0755)) {
      program_.clear();
      return;
    }
    for (char **e = environ; *e; ++e) env_.push_back(handed_over(*e));
  }
  ~other_user_program() {
    if (!dir_.empty()) files::remove_tree(dir_);
  }
  other_user_program(const other_user_program &) = delete;
  other_user_program &operator=(const other_user_program &) = delete;

  bool ok() const { return !program_.empty(); }
  const std::string &dir() const { return dir_; }

  /* Runs the copy as user:group (names or numbers) with the supplementary
   * groups given (a comma-separated list; empty: none) and input as its
   * standard input. Standard output and error together into *out; the
   * exit status, -1 if it did not exit. */
  int run(const std::string &user, const std::string &group, const std::vector<std::string> &args, std::string *out,
          const std::string &groups = "", const std::string &input = "") const {
    if (!ok()) return -1;
    command cmd(*this, user, group, groups, args);
    std::string out_path = dir_ + "/output", in_path = dir_ + "/input";
    {
      std::ofstream in(in_path, std::ios::binary | std::ios::trunc);
      in << input;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    int rc = posix_spawnp(&pid, "setpriv", &fa, nullptr, cmd.argv.data(), cmd.envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
    }
    if (out) *out = files::read_file(out_path);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  /* Starts the copy as user:group (no supplementary groups) without
   * waiting: its standard input and output are pipes whose other ends go
   * to *to_child and *from_child. The child's pid (for waitpid), or -1. */
  pid_t start(const std::string &user, const std::string &group, const std::vector<std::string> &args, int *to_child,
              int *from_child) const {
    if (!ok()) return -1;
    command cmd(*this, user, group, "", args);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid;
    int rc = posix_spawnp(&pid, "setpriv", &fa, nullptr, cmd.argv.data(), cmd.envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      return -1;
    }
    *to_child = in[1];
    *from_child = out[0];
    return pid;
  }

 private:
  /* setpriv's argument vector and the environment handed over. */
  struct command {
    std::vector<std::string> argv_s;
    std::vector<char *> argv, envp;
    command(const other_user_program &p, const std::string &user, const std::string &group, const std::string &groups,
            const std::vector<std::string> &args)
        : argv_s{"setpriv", "--reuid=" + user, "--regid=" + group,
                 groups.empty() ? std::string("--clear-groups") : "--groups=" + groups, p.program_} {
      argv_s.insert(argv_s.end(), args.begin(), args.end());
      for (const std::string &a : argv_s) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      for (const std::string &e : p.env_) envp.push_back(const_cast<char *>(e.c_str()));
      envp.push_back(nullptr);
    }
  };

  static bool copy(const std::string &from, const std::string &to, mode_t mode) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    {
      std::ofstream o(to, std::ios::binary);
      o << in.rdbuf();
      if (!o) return false;
    }
    return chmod(to.c_str(), mode) == 0;
  }

  /* NAME=VALUE, with each option of a sanitizer's *SAN_OPTIONS whose value
   * is a file copied into the directory and renamed there. */
  std::string handed_over(const std::string &entry) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) return entry;
    std::string name = entry.substr(0, eq);
    if (name.size() < 9 || name.compare(name.size() - 8, 8, "_OPTIONS") != 0 || name.find("SAN") == std::string::npos)
      return entry;
    std::string value = entry.substr(eq + 1), result;
    size_t pos = 0;
    while (pos <= value.size()) {
      size_t end = value.find_first_of(": ", pos);
      if (end == std::string::npos) end = value.size();
      std::string opt = value.substr(pos, end - pos);
      size_t oeq = opt.find('=');
      if (oeq != std::string::npos && oeq + 1 < opt.size() && opt[oeq + 1] == '/') {
        struct stat st;
        std::string file = opt.substr(oeq + 1);
        std::string copy_path = dir_ + "/" + name + "." + opt.substr(0, oeq);
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && copy(file, copy_path, 0644))
          opt = opt.substr(0, oeq + 1) + copy_path;
      }
      result += opt;
      if (end < value.size()) result += value[end];
      pos = end + 1;
    }
    return name + "=" + result;
  }

  std::string dir_, program_;
  std::vector<std::string> env_;
};

}  // namespace kvt1test

#endif
