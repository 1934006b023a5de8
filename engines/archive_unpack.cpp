// Safe unpacking of downloaded tar archives (see archive_unpack.h).
#include "engines/archive_unpack.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

#include "common/log/trace_log.h"
#include "engines/engine_messages.h"

namespace {

// Longest listing accepted; a longer one is no archive of ours.
const size_t kMaxListingBytes = 4u << 20;
// Deepest directory nesting walked in a staging directory.
const int kMaxDepth = 16;

// tar finds gzip through PATH; give it the system directories only, and a
// fixed locale so member names are listed the same way everywhere.
char kEnvPath[] = "PATH=/usr/bin:/bin";
char kEnvLocale[] = "LC_ALL=C";
// This replaces the daemon's whole environment for tar, so variables that change its behaviour,
// such as TAR_OPTIONS, do not reach it.
char *kEnv[] = {kEnvPath, kEnvLocale, nullptr};

std::string join(const std::vector<std::string> &argv) {
  std::string s;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) s += ' ';
    s += argv[i];
  }
  return s;
}

// Blocks until the child ends and reaps it. exit_status keeps its -1 when a signal ended tar, so
// callers can tell that from a real exit code.
int wait_child(pid_t pid, archive_tar_status_t_ *status) {
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0) {
    if (errno != EINTR) return ARCHIVE_TAR_START_FAIL;
  }
  status->wait_status = ws;
  if (WIFEXITED(ws)) {
    status->exit_status = WEXITSTATUS(ws);
    return status->exit_status == 0 ? ARCHIVE_OK : ARCHIVE_TAR_FAILED;
  }
  status->signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : -1;
  return ARCHIVE_TAR_KILLED;
}

// Starts tar; stdout/stderr as archive_run_tar describes. pid on success.
int spawn_tar(const std::vector<std::string> &argv_in, int out_fd, int err_fd, pid_t *pid,
              archive_tar_status_t_ *status) {
  std::string tar = archive_tar_path();
  if (tar.empty()) return ARCHIVE_TAR_NOT_FOUND;
  std::vector<std::string> argv = argv_in;
  // The program is chosen by the absolute path given to posix_spawn; argv[0] is only the name tar
  // sees, but it has to exist.
  if (argv.empty()) argv.push_back("tar");
  std::vector<char *> args;
  // The pointers refer to the strings of the local copy, so argv must not be changed between here
  // and the spawn.
  for (std::string &a : argv) args.push_back(&a[0]);
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) return ARCHIVE_TAR_START_FAIL;
  // With an empty standard input tar can neither wait for input nor consume the caller's.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // -1 discards the messages; another negative value such as -2 adds no action, so tar inherits
  // the caller's stderr.
  if (err_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  else if (err_fd == -1)
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(pid, tar.c_str(), &fa, nullptr, args.data(), kEnv);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number instead of setting errno, so it is copied there for
  // callers that report it.
  if (rc != 0) {
    errno = rc;
    return ARCHIVE_TAR_START_FAIL;
  }
  status->started = true;
  return ARCHIVE_OK;
}

// Walks what tar left in the staging directory. Every entry must be an
// accepted directory or an accepted, singly linked regular file.
int walk(const std::string &root, const std::string &rel, int depth, const archive_accept_t_ &accept,
         std::set<std::string> *files) {
  // The staging root is depth 0, so directories down to depth 16 are read and one at depth 17
  // fails the archive.
  if (depth > kMaxDepth) return ARCHIVE_BAD_MEMBER;
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return ARCHIVE_IO_FAIL;
  int rc = ARCHIVE_OK;
  while (rc == ARCHIVE_OK) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    struct dirent *de = readdir(d);
    if (de == nullptr) {
      if (errno != 0) rc = ARCHIVE_IO_FAIL;
      break;
    }
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    std::string child = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    // lstat, not stat: a symbolic link must be seen as a link and reach the refusing branch, not
    // pass as the file it points to.
    if (lstat((root + "/" + child).c_str(), &st) != 0) {
      rc = ARCHIVE_IO_FAIL;
    } else if (S_ISDIR(st.st_mode)) {
      if (!accept.directory || !accept.directory(child)) {
        WriteLog(1, "archive_extract_to_staging", engine_msg::kRefusedDirectoryMember, child.c_str());
        rc = ARCHIVE_BAD_MEMBER;
      } else {
        // A failure below ends the loop at every level above it, while each level still reaches
        // its closedir.
        rc = walk(root, child, depth + 1, accept, files);
      }
    } else if (S_ISREG(st.st_mode) && st.st_nlink == 1 && accept.file && accept.file(child)) {
      files->insert(child);
    } else {
      WriteLog(1, "archive_extract_to_staging", engine_msg::kRefusedIrregularMember, child.c_str());
      rc = ARCHIVE_BAD_MEMBER;
    }
  }
  closedir(d);
  return rc;
}

}  // namespace

std::string archive_tar_path() {
  static const char *const candidates[] = {"/usr/bin/tar", "/bin/tar"};
  for (const char *c : candidates) {
    struct stat st;
    // stat follows links, so a tar that is a symbolic link to an executable regular file is
    // accepted.
    if (stat(c, &st) == 0 && S_ISREG(st.st_mode) && access(c, X_OK) == 0) return c;
  }
  return std::string();
}

// Works on the text alone and never touches the file system. For example "./ja/words.dat" gives
// "ja/words.dat" and "ja/" gives "ja", while "/ja", "ja//x" and "ja/../x" give the empty string.
std::string archive_clean_member_name(const std::string &name) {
  for (unsigned char c : name) {
    // GNU tar lists unusual bytes as backslash escapes, so a name with a backslash may not be the
    // name that lands on disk.
    if (c < 0x20 || c == 0x7f || c == '\\') return std::string();
  }
  if (name.empty() || name[0] == '/') return std::string();
  std::string s = name;
  // Slashes after each "./" go too: ".//x" becomes "x", where a remaining "/x" would fail below on
  // its empty first component.
  while (s.compare(0, 2, "./") == 0) {
    s.erase(0, 2);
    while (!s.empty() && s[0] == '/') s.erase(0, 1);
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return std::string();
  size_t start = 0;
  // Checks each component between slashes. For the last one end is the string's length, so start
  // moves past it and the loop stops.
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return std::string();
    start = end + 1;
  }
  return s;
}

// Blocks until tar has ended. The status is reset first, so a caller that reuses one does not see
// values of an earlier run.
int archive_run_tar(const std::vector<std::string> &argv, int out_fd, int err_fd, archive_tar_status_t_ *status) {
  archive_tar_status_t_ local;
  if (status == nullptr) status = &local;
  *status = archive_tar_status_t_();
  pid_t pid;
  int rc = spawn_tar(argv, out_fd, err_fd, &pid, status);
  if (rc != ARCHIVE_OK) return rc;
  return wait_child(pid, status);
}

namespace {

// Runs a listing and splits its standard output into lines.
int list_lines(const std::vector<std::string> &argv, std::vector<std::string> *lines, archive_tar_status_t_ *status) {
  *status = archive_tar_status_t_();
  lines->clear();
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of spawned programs; tar gets just the copy
  // on its standard output. A write end held elsewhere would keep the read loop from seeing the
  // end.
  if (pipe2(fds, O_CLOEXEC) != 0) return ARCHIVE_IO_FAIL;
  pid_t pid;
  int rc = spawn_tar(argv, fds[1], -1, &pid, status);
  // The parent's write end has to be closed before reading, or read would never report the end of
  // the output.
  close(fds[1]);
  if (rc != ARCHIVE_OK) {
    close(fds[0]);
    return rc;
  }
  std::string out;
  bool too_long = false;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of output and a read error both stop here; tar's exit status, checked below, decides
    // whether the listing counts.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxListingBytes) {
      too_long = true;
      // tar may still be writing; killing it lets the wait below return soon.
      kill(pid, SIGKILL);
      break;
    }
  }
  close(fds[0]);
  // Waiting comes after the reading, since tar would block on a full pipe and never exit if nobody
  // emptied it.
  rc = wait_child(pid, status);
  // Tested before rc, because the kill above would otherwise be reported as ARCHIVE_TAR_KILLED
  // instead of a refused archive.
  if (too_long) return ARCHIVE_BAD_MEMBER;
  if (rc != ARCHIVE_OK) return rc;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // A last line without a newline still counts as a line.
    if (end == std::string::npos) end = out.size();
    lines->push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return ARCHIVE_OK;
}

}  // namespace

// Skips two blank-separated fields and reads the digits that follow: "-rw-r--r-- root/root 1234
// ..." gives 1234. A device's "8,0" stops at the comma and gives ARCHIVE_NO_SIZE.
uint64_t archive_listing_size(const std::string &line) {
  size_t i = 0;
  const size_t n = line.size();
  // Two fields (mode, owner/group) and the blanks after each.
  for (int field = 0; field < 2; ++field) {
    while (i < n && line[i] != ' ') ++i;
    while (i < n && line[i] == ' ') ++i;
  }
  const size_t start = i;
  uint64_t size = 0;
  while (i < n && line[i] >= '0' && line[i] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(line[i] - '0');
    // Tests before multiplying, so the value cannot wrap, and keeps the result at most
    // ARCHIVE_NO_SIZE - 1, so a parsed size never equals the marker.
    if (size > (ARCHIVE_NO_SIZE - 1 - digit) / 10) return ARCHIVE_NO_SIZE;
    size = size * 10 + digit;
    ++i;
  }
  if (i == start || i >= n || line[i] != ' ') return ARCHIVE_NO_SIZE;
  return size;
}

int archive_list(const std::string &archive, std::vector<std::string> *names, std::vector<char> *types,
                 archive_tar_status_t_ *status, std::vector<uint64_t> *sizes) {
  archive_tar_status_t_ local;
  if (status == nullptr) status = &local;
  // Names as stored: absolute names must be seen to be refused.
  int rc = list_lines({"tar", "--absolute-names", "-tzf", archive}, names, status);
  // Without types one tar run is enough, and sizes is then left untouched.
  if (rc != ARCHIVE_OK || types == nullptr) return rc;
  // The long listing gives each member's type in its first column, one
  // line per member in the same order (names with line breaks are quoted).
  std::vector<std::string> long_lines;
  rc = list_lines({"tar", "--absolute-names", "-tvzf", archive}, &long_lines, status);
  if (rc != ARCHIVE_OK) return rc;
  // Names, types and sizes are matched by index alone, so a differing line count would pair a name
  // with another member's type.
  if (long_lines.size() != names->size()) return ARCHIVE_BAD_MEMBER;
  types->clear();
  for (const std::string &l : long_lines) types->push_back(l.empty() ? '?' : l[0]);
  if (sizes != nullptr) {
    sizes->clear();
    for (const std::string &l : long_lines) sizes->push_back(archive_listing_size(l));
  }
  return ARCHIVE_OK;
}

int archive_extract_to_staging(const std::string &archive, const std::string &staging_parent,
                               const archive_accept_t_ &accept, bool keep_stderr, std::string *staging_dir,
                               std::vector<std::string> *files, std::string *argv_log, archive_tar_status_t_ *status) {
  static const char *fn = "archive_extract_to_staging";
  archive_tar_status_t_ local;
  if (status == nullptr) status = &local;
  // Cleared first, so after any failure the caller sees no directory and no files.
  staging_dir->clear();
  files->clear();

  // 1. Every member name must be one the caller accepts, before anything
  //    is unpacked.
  std::vector<std::string> names;
  std::vector<char> types;
  std::vector<uint64_t> sizes;
  int rc = archive_list(archive, &names, &types, status, &sizes);
  if (rc != ARCHIVE_OK) {
    WriteLog(1, fn, engine_msg::kFailedListArchive, rc, status->exit_status, archive.c_str());
    return rc;
  }
  std::vector<std::string> listed_files;
  std::set<std::string> seen;
  uint64_t total = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string &raw = names[i];
    const char type = types[i];
    // The entry for the archive's root cleans to an empty name and would be refused below, so it
    // is skipped when it is a directory.
    if ((raw == "." || raw == "./") && type == 'd') continue;
    std::string clean = archive_clean_member_name(raw);
    // Compared after cleaning: "a" and "./a" are the same path, and the second would overwrite the
    // first, so a repeated name fails the archive.
    bool ok = !clean.empty() && seen.insert(clean).second;
    if (ok) {
      // Only directories and plain regular files: no links, devices, fifos.
      if (type == 'd')
        ok = accept.directory && accept.directory(clean);
      else if (type == '-')
        ok = raw.back() != '/' && accept.file && accept.file(clean);
      else
        ok = false;
      if (ok && type == '-') listed_files.push_back(clean);
    }
    if (!ok) {
      WriteLog(1, fn, engine_msg::kRefusedMember, raw.c_str(), archive.c_str());
      return ARCHIVE_BAD_MEMBER;
    }
    if (type == '-') {
      // Sized before unpacking: tar itself would write whatever it holds.
      const uint64_t size = sizes[i];
      // total never exceeds max_total_size, so the subtraction cannot wrap, whereas adding size to
      // total could. With a limit of 100 and a total of 70, a member of 30 fits and one of 31 does
      // not.
      const bool fits =
          size != ARCHIVE_NO_SIZE && size <= accept.max_member_size && size <= accept.max_total_size - total;
      if (!fits) {
        WriteLog(1, fn, engine_msg::kRefusedMemberTooLarge, raw.c_str(), static_cast<unsigned long long>(size),
                 archive.c_str());
        return ARCHIVE_BAD_MEMBER;
      }
      total += size;
    }
  }

  // 2. Unpack into a fresh directory that only we can enter.
  std::string tmpl = staging_parent + "/.unpack.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated copy. The
  // directory it makes has mode 0700.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    // Saved at once, since logging may change errno.
    int e = errno;
    WriteLog(1, fn, engine_msg::kFailedCreateStagingDirectory, e, strerror(e), tmpl.c_str());
    return ARCHIVE_IO_FAIL;
  }
  std::string dir = buf.data();
  // These options make tar apply the umask and leave the files owned by the running user instead
  // of restoring what the archive records. Unlike the listing, extraction does not ask for
  // absolute names.
  std::vector<std::string> argv = {"tar",    "--no-same-permissions", "--no-same-owner", "-zxvf", archive, "-C",
                                   dir + "/"};
  // Filled before the run, so the caller has the command even when tar fails.
  if (argv_log) *argv_log = join(argv);
  rc = archive_run_tar(argv, -1, keep_stderr ? -2 : -1, status);
  if (rc != ARCHIVE_OK) {
    archive_remove_tree(dir);
    return rc;
  }

  // 3. What landed must be exactly accepted regular files.
  std::set<std::string> found;
  rc = walk(dir, "", 0, accept, &found);
  if (rc == ARCHIVE_OK) {
    // Sets make the comparison independent of directory order. A listed file that is missing fails
    // just as an extra one does; directories are checked by the walk but not compared.
    std::set<std::string> listed(listed_files.begin(), listed_files.end());
    if (found != listed) {
      WriteLog(1, fn, engine_msg::kUnpackedDiffersFromListing, archive.c_str());
      rc = ARCHIVE_BAD_MEMBER;
    }
  }
  if (rc != ARCHIVE_OK) {
    archive_remove_tree(dir);
    return rc;
  }
  *staging_dir = dir;
  *files = listed_files;
  return ARCHIVE_OK;
}

void archive_remove_tree(const std::string &dir) {
  struct stat st;
  // lstat makes a symbolic link count as a non-directory, so the link itself is unlinked and its
  // target stays untouched.
  if (lstat(dir.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(dir.c_str());
    return;
  }
  DIR *d = opendir(dir.c_str());
  if (d != nullptr) {
    // Names are collected and the directory closed before anything is removed, so deletion does
    // not disturb readdir and deep trees do not hold many descriptors open.
    std::vector<std::string> children;
    while (struct dirent *de = readdir(d)) {
      std::string name = de->d_name;
      if (name != "." && name != "..") children.push_back(dir + "/" + name);
    }
    closedir(d);
    for (const std::string &c : children) archive_remove_tree(c);
  }
  rmdir(dir.c_str());
}

int archive_make_dirs(const std::string &dir, unsigned mode) {
  if (mkdir(dir.c_str(), mode) == 0) return 0;
  int e = errno;
  if (e == EEXIST) {
    struct stat st;
    // An existing directory is success and keeps its mode. stat follows links, so a link to a
    // directory counts too; anything else gives ENOTDIR.
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return ENOTDIR;
  }
  return e;
}
