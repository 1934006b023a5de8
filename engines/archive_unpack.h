/* Unpacking of downloaded gzip-compressed tar archives, which are outside
 * input. The system's tar runs from its absolute path with an argument
 * vector (no shell) into a fresh private staging directory; only regular
 * files under names the caller accepts are taken from there, then renamed
 * into place. Absolute names, ".." components, links, devices and any
 * other member fail the whole archive, and nothing outside the staging
 * directory is written before every member has passed. */
#ifndef KVT1_ENGINES_ARCHIVE_UNPACK_H
#define KVT1_ENGINES_ARCHIVE_UNPACK_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

/* Results. */
enum {
  ARCHIVE_OK = 0,
  ARCHIVE_TAR_NOT_FOUND = 1,  /* no tar at its absolute path */
  ARCHIVE_TAR_START_FAIL = 2, /* tar could not be started */
  ARCHIVE_TAR_FAILED = 3,     /* tar ended with a non-zero status */
  ARCHIVE_TAR_KILLED = 4,     /* tar was ended by a signal */
  ARCHIVE_BAD_MEMBER = 5,     /* a member is not an accepted regular file */
  ARCHIVE_IO_FAIL = 6,        /* staging, rename or output failed */
};

/* How tar ended: the wait status, and whether it ran at all. */
struct archive_tar_status_t_ {
  bool started = false;
  int wait_status = 0;
  int exit_status = -1; /* -1 unless it exited */
  int signal = 0;       /* non-zero when killed */
};

/* Absolute path of the system's tar (/usr/bin/tar or /bin/tar); empty
 * when neither is an executable file. */
std::string archive_tar_path();

/* The member name in its plain form (leading "./" dropped, trailing '/'
 * dropped), or empty when it is absolute, holds a ".." or empty component,
 * or a control character. */
std::string archive_clean_member_name(const std::string &name);

/* Largest member and largest sum of members unpacked from one archive:
 * the same bound as the inflate step's, far above any extra-data or
 * keyword file, low enough that a hostile archive cannot fill the disk. */
#define ARCHIVE_MAX_MEMBER_SIZE (4ULL << 30)
#define ARCHIVE_MAX_TOTAL_SIZE (4ULL << 30)

/* Decides whether a cleaned member name is wanted: files answers for
 * regular files, directories for directory members (structure only).
 * Members are sized from the listing before anything is unpacked; one
 * above max_member_size, or a sum above max_total_size, fails the
 * archive. */
struct archive_accept_t_ {
  std::function<bool(const std::string &)> file;
  std::function<bool(const std::string &)> directory;
  uint64_t max_member_size = ARCHIVE_MAX_MEMBER_SIZE;
  uint64_t max_total_size = ARCHIVE_MAX_TOTAL_SIZE;
};

/* Runs tar with argv (argv[0] is replaced by the absolute path), stdout to
 * out_fd (-1: the null device), stderr to err_fd (-1: the null device,
 * -2: kept). ARCHIVE_OK only when tar exited with 0. */
int archive_run_tar(const std::vector<std::string> &argv, int out_fd, int err_fd, archive_tar_status_t_ *status);

/* Member names of the archive in archive order, as stored (absolute names
 * not stripped), and when types is not null each member's type letter of
 * the long listing ('-' regular file, 'd' directory, 'l' symbolic link,
 * 'h' hard link, ...) and, when sizes is not null too, each member's size
 * in bytes from that listing (ARCHIVE_NO_SIZE where the listing shows
 * none, e.g. for devices). ARCHIVE_OK or a failure. */
#define ARCHIVE_NO_SIZE UINT64_MAX
int archive_list(const std::string &archive, std::vector<std::string> *names, std::vector<char> *types,
                 archive_tar_status_t_ *status, std::vector<uint64_t> *sizes = nullptr);

/* The size column of one line of tar's long listing (mode, owner/group,
 * size, ...); ARCHIVE_NO_SIZE when the line has no decimal size there. */
uint64_t archive_listing_size(const std::string &line);

/* Checks the listing, extracts into a new private directory made inside
 * staging_parent (same file system as the destination, so the renames are
 * atomic) and checks what landed there. On ARCHIVE_OK *staging_dir holds
 * the accepted regular files under their cleaned names and *files lists
 * them in archive order; the caller moves them and removes the directory
 * with archive_remove_tree. On a failure nothing is left behind. argv_log
 * receives the extraction command as it was run (for the trace). */
int archive_extract_to_staging(const std::string &archive, const std::string &staging_parent,
                               const archive_accept_t_ &accept, bool keep_stderr, std::string *staging_dir,
                               std::vector<std::string> *files, std::string *argv_log, archive_tar_status_t_ *status);

/* Removes a staging directory with everything in it (no link followed). */
void archive_remove_tree(const std::string &dir);

/* Creates dir (and missing parents under an existing base) with the mode;
 * 0 when it exists as a directory afterwards, else errno. */
int archive_make_dirs(const std::string &dir, unsigned mode);

#endif
