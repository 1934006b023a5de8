// Traced allocation and the small text and file tools.
#include "common/tools.h"

#include "common/tools_messages.h"

#include "common/log/trace_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Returns a pointer into file, not a copy: "a/b.cpp" gives "b.cpp", and a null file gives "".
const char *base_name(const char *file) {
  if (!file) return "";
  const char *slash = strrchr(file, '/');
  return slash ? slash + 1 : file;
}

// Keeps the low 32 bits for the trace line: 0x7F1234567890 is logged as 0x34567890. Good for
// pairing a malloc line with its free line, not for finding the block.
unsigned low_address(const void *block) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(block) & 0xFFFFFFFFu);
}

// Blank: a byte 0x01..0x20, or the ideographic space E3 80 80.
bool ideographic_space_at(const unsigned char *p, const unsigned char *end) {
  // The length test comes first, so p may equal end without a read past the text.
  return end - p >= 3 && p[0] == 0xE3 && p[1] == 0x80 && p[2] == 0x80;
}

bool low_blank(unsigned char c) { return c >= 0x01 && c <= 0x20; }

// Bytes that percent-encoding leaves alone: letters, digits, ! ' ( ) * - . _ ~
const bool kKeep[128] = {
    // 0x00 - 0x1F
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    false,
    // 0x20 ' ' ! " # $ % & ' ( ) * + , - . /
    false,
    true,
    false,
    false,
    false,
    false,
    false,
    true,
    true,
    true,
    true,
    false,
    false,
    true,
    true,
    false,
    // 0x30 0-9 : ; < = > ?
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    false,
    false,
    false,
    false,
    false,
    false,
    // 0x40 @ A-O
    false,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    // 0x50 P-Z [ \ ] ^ _
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    false,
    false,
    false,
    false,
    true,
    // 0x60 ` a-o
    false,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    // 0x70 p-z { | } ~ DEL
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    true,
    false,
    false,
    false,
    true,
    false,
};

// write may take only part of the data, so the rest is offered again. On false, errno is still
// that of the failed write, which tools_copy_file reports.
bool write_all(int fd, const char *data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Shared by all copies in the process; together with the process id it gives concurrent copies
// different temporary names.
std::atomic<unsigned> g_copy_serial{0};

}  // namespace

extern "C" {

// A failed malloc is logged with address 0 and returned as null, so the caller must test the
// result.
void *my_malloc(size_t size, const char *file, unsigned line) {
  void *block = malloc(size);
  WriteLog(4, TOOLS_FN_MALLOC, TOOLS_MSG_MALLOC, low_address(block), base_name(file), static_cast<int>(line));
  return block;
}

void my_free(void *block, const char *file, unsigned line) {
  // Taken before free, since the pointer's value may not be used afterwards. A null block is
  // harmless and logs address 0.
  const unsigned address = low_address(block);
  free(block);
  WriteLog(4, TOOLS_FN_FREE, TOOLS_MSG_FREE, address, base_name(file), static_cast<int>(line));
}

// Trims in place and returns the same pointer, so text must be writable and a heap block can still
// be freed through it. Text made up of blanks alone becomes "".
char *tools_trim(char *text) {
  if (!text) return text;
  unsigned char *p = reinterpret_cast<unsigned char *>(text);
  unsigned char *end = p + strlen(text);
  unsigned char *b = p;
  // One loop tests both kinds of blank, because they may alternate.
  for (;;) {
    if (b < end && low_blank(*b)) {
      ++b;
    } else if (ideographic_space_at(b, end)) {
      b += 3;
    } else {
      break;
    }
  }
  unsigned char *e = end;  // one past the last kept byte
  for (;;) {
    if (e > b && low_blank(e[-1])) {
      // Stops at b, so a text of blanks alone, where b has already reached end, leaves n at 0.
      --e;
    } else if (e - b >= 3 && ideographic_space_at(e - 3, end)) {
      e -= 3;
    } else {
      break;
    }
  }
  size_t n = static_cast<size_t>(e - b);
  // The ranges can overlap, which memcpy does not allow.
  if (b != p) memmove(p, b, n);
  p[n] = '\0';
  return text;
}

// Returns the encoded length without the NUL, or -1 when out is missing or too small. "a b"
// becomes "a%20b" and returns 5, so out_size must be at least 6; with 5, the 'b' no longer fits
// and out is emptied. src and out must not overlap, since out is cleared before src is read.
long tools_url_prcnt_enc(const char *src, char *out, size_t out_size) {
  static const char kHex[] = "0123456789ABCDEF";
  if (!out || out_size == 0) return -1;
  out[0] = '\0';
  if (!src) return 0;
  size_t n = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(src); *p; ++p) {
    // The range test guards the 128-entry table. Bytes from 0x80 up are encoded one by one, so E3
    // 80 80 becomes "%E3%80%80".
    const bool keep = *p < 0x80 && kKeep[*p];
    const size_t need = keep ? 1 : 3;
    // The encoded text must fit with its NUL; what does not fit leaves out empty.
    if (n + need + 1 > out_size) {
      out[0] = '\0';
      return -1;
    }
    if (keep) {
      out[n++] = static_cast<char>(*p);
    } else {
      out[n++] = '%';
      out[n++] = kHex[*p >> 4];
      out[n++] = kHex[*p & 0xF];
    }
  }
  out[n] = '\0';
  return static_cast<long>(n);
}

// stat follows symbolic links, so a link to a directory counts as one.
int tools_dir_exists(const char *path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) {
    // No stat ran for a null path, so errno would hold an unrelated value.
    int err = path ? errno : EINVAL;
    WriteLog(4, TOOLS_FN_DIR_EXISTS, TOOLS_MSG_STAT_FAILED, path ? path : "", err, strerror(err));
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    WriteLog(4, TOOLS_FN_DIR_EXISTS, TOOLS_MSG_NOT_A_DIR, path, static_cast<unsigned long long>(st.st_mode));
    return 0;
  }
  return 1;
}

// True for regular files only; directories, devices and failed lookups give 0, and nothing is
// logged.
int tools_file_exists(const char *path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

// The result lies in a static buffer: the next call overwrites it, and threads must not call this
// at the same time. "/a/b.txt" gives "/a", "b.txt" gives ".", and "/b" gives an empty text. Input
// beyond 1023 characters is cut before the search.
const char *tools_extract_file_path(const char *path) {
  static char copy[1024];
  static char dir[1024];
  memset(copy, 0, sizeof copy);
  memset(dir, 0, sizeof dir);
  snprintf(copy, sizeof copy, "%s", path ? path : "");
  // As ACE's dirname with '/': the text before the last '/', "." without one.
  const char *slash = strrchr(copy, '/');
  if (!slash) {
    dir[0] = '.';
  } else {
    size_t n = static_cast<size_t>(slash - copy);
    memcpy(dir, copy, n < sizeof dir - 1 ? n : sizeof dir - 1);
  }
  return dir;
}

// 0 stands for an empty file as well as for one that cannot be examined.
long tools_get_file_size(const char *path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return 0;
  return static_cast<long>(st.st_size);
}

// The copy goes to a new file beside the destination and is renamed into
// place only once every write, the sync and the close have succeeded, so a
// failed copy never leaves a truncated file under the destination name.
int tools_copy_file(const char *src, const char *dst) {
  WriteLog(3, TOOLS_FN_COPY_FILE, TOOLS_MSG_COPY_TRY, src ? src : "", dst ? dst : "");
  if (!src || !dst) {
    WriteLog(2, TOOLS_FN_COPY_FILE, TOOLS_MSG_COPY_SRC_FAILED, src ? src : "", EINVAL, strerror(EINVAL));
    return -1;
  }
  int in = open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    int err = errno;
    WriteLog(2, TOOLS_FN_COPY_FILE, TOOLS_MSG_COPY_SRC_FAILED, src, err, strerror(err));
    return -1;
  }
  std::string tmp;
  int out = -1;
  int err = 0;
  // Only a name already taken is worth another try, with the next serial number; other errors end
  // the loop at once.
  for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
    // Staying in the destination's directory keeps the later rename within one file system, where
    // it can replace the old file in a single step.
    tmp = std::string(dst) + ".copy." + std::to_string(getpid()) + "." + std::to_string(g_copy_serial++) + ".tmp";
    // O_EXCL makes the open fail on an existing name, so the copy never writes into a file it did
    // not create.
    out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    err = errno;
    if (out < 0 && err != EEXIST) break;
  }
  if (out < 0) {
    WriteLog(2, TOOLS_FN_COPY_FILE, TOOLS_MSG_COPY_DST_FAILED, dst, err, strerror(err));
    close(in);
    return -1;
  }
  // A replaced destination keeps its permission bits.
  struct stat dst_st;
  // fchmod is not subject to the umask, so the old bits carry over exactly; a new destination
  // keeps 0666 less the umask.
  if (stat(dst, &dst_st) == 0 && S_ISREG(dst_st.st_mode)) fchmod(out, dst_st.st_mode & 07777);

  // Names the first step that failed, with its errno in err. Later steps are skipped or leave both
  // alone, so the log shows the original cause.
  const char *failed = nullptr;
  char block[4096];
  for (;;) {
    ssize_t r = read(in, block, sizeof block);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      failed = "read";
      break;
    }
    if (!write_all(out, block, static_cast<size_t>(r))) {
      err = errno;
      failed = "write";
      break;
    }
  }
  // The data must reach the disk before the rename, or a crash could leave the destination name on
  // an incomplete file.
  if (!failed && fsync(out) != 0) {
    err = errno;
    failed = "write";
  }
  // close runs even after a failure, to release the descriptor, and its own error counts only when
  // nothing failed earlier.
  if (close(out) != 0 && !failed) {
    err = errno;
    failed = "close";
  }
  close(in);
  if (!failed && rename(tmp.c_str(), dst) != 0) {
    err = errno;
    failed = "rename";
  }
  if (failed) {
    // Also reached when the rename failed, so the temporary file does not stay behind.
    unlink(tmp.c_str());
    WriteLog(2, TOOLS_FN_COPY_FILE, TOOLS_MSG_COPY_STEP_FAILED, failed, src, dst, err, strerror(err));
    return -1;
  }
  WriteLog(3, TOOLS_FN_COPY_FILE, TOOLS_MSG_COPY_DONE);
  return 0;
}

// Turns the mode into open flags, because fopen has no standard way to ask for O_NOFOLLOW. That
// flag covers the last path component only; links among the directories are still followed. On
// null, errno tells the cause.
FILE *tools_fopen_nofollow(const char *path, const char *mode) {
  if (!path || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  // Searched in the whole mode, so "r+b" and "rb+" mean the same; 'b' needs no flag here.
  const bool plus = strchr(mode, '+') != nullptr;
  int flags;
  switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
  }
  int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  // fdopen neither creates nor truncates, so open has to do both through its flags.
  FILE *f = fdopen(fd, mode);
  if (!f) {
    // Kept across close, which may overwrite errno.
    int err = errno;
    close(fd);
    errno = err;
  }
  return f;
}

}  // extern "C"
