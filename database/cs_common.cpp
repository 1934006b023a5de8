/* Shared database helpers. */
#include "database/cs_common.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>

#include "common/log/trace_log.h"
#include "common/md5.h"
#include "common/option_bits.h"
#include "database/coding.h"
#include "database/db_messages.h"

/* The coded path texts of the URL database files and of the user database
 * are written with this table: it must stay equal to the table those files
 * were built with. Never reorder it. Each printable ASCII character
 * (0x20..0x7E) appears exactly once; its code is its 1-based position. */
const char table_c8Bit[96] =
    "abcdefghijklmnopqrstuvwxyz0123456789-._~/?#[]@!$&'()*+,;=%:"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ \"<>\\^`{|}";

namespace {

// Proves completeness by counting: the range 0x20..0x7E holds 95 characters, so 95 entries within
// it and without a repeat must cover it all. The range test comes first and keeps the index into
// seen below 128.
constexpr bool table_is_permutation(const char *t) {
  bool seen[128] = {};
  for (int i = 0; i < 95; ++i) {
    unsigned char c = (unsigned char)t[i];
    if (c < 0x20 || c > 0x7e || seen[c]) return false;
    seen[c] = true;
  }
  // The terminator at index 95 shows that the text is exactly 95 characters long.
  return t[95] == '\0';
}

// A constexpr twin of table_c8Bit, whose plain const char elements cannot be read in a constant
// expression. The assertion sees only this copy, so both literals must stay identical.
constexpr char kTableCheck[96] =
    "abcdefghijklmnopqrstuvwxyz0123456789-._~/?#[]@!$&'()*+,;=%:"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ \"<>\\^`{|}";
static_assert(table_is_permutation(kTableCheck), "the code table holds each printable character once");

// Independent of the locale, unlike tolower: only A..Z change, and bytes from 0x80 up pass through
// as they are.
inline unsigned char ascii_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : c; }

/* A fresh name beside dst, created exclusively with the usual 0666 & ~umask
 * mode, so the finished file is renamed onto dst only when whole. */
FILE *open_temporary(const char *dst, std::string &name) {
  // The process id keeps processes apart and the shared counter keeps the threads of one process
  // apart, so concurrent writers of the same dst get different names.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    // For dst "x.db" in process 1234 the first name is "x.db.part.1234.0". Staying in the
    // directory of dst keeps both names on one file system, which rename needs.
    name = std::string(dst) + ".part." + std::to_string((long)getpid()) + "." + std::to_string(counter.fetch_add(1));
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      FILE *f = fdopen(fd, "wb");
      if (!f) {
        // When fdopen fails the descriptor still belongs to this function, and the empty file it
        // created would stay behind.
        close(fd);
        unlink(name.c_str());
      }
      return f;
    }
    // Only a name already taken, such as a leftover of an earlier process with the same id, is
    // worth another try; other errors would just repeat.
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

/* Flushes and closes the temporary file and renames it onto dst; on any
 * failure the temporary file is removed and *err holds the errno. */
bool finish_temporary(FILE *f, const std::string &name, const char *dst, int *err) {
  *err = 0;
  // fflush hands the stdio buffer to the kernel and fsync sends it to the disk. Both come before
  // the rename, so that dst does not come to name a file whose data is not yet stored.
  if (fflush(f) != 0 || fsync(fileno(f)) != 0) *err = errno;
  // fclose runs even after a failed flush, since the stream must be released either way; the first
  // errno is the one kept.
  if (fclose(f) != 0 && *err == 0) *err = errno;
  // rename replaces an existing dst in one step: a reader opens either the old file or the whole
  // new one.
  if (*err == 0 && rename(name.c_str(), dst) != 0) *err = errno;
  if (*err != 0) unlink(name.c_str());
  return *err == 0;
}

void discard_temporary(FILE *f, const std::string &name) {
  fclose(f);
  unlink(name.c_str());
}

}  // namespace

// Builds the inverse of the table: m_code gives a character's 1-based position, so 'a' is 1, '/'
// is 41 and 'A' is 60. A 0 in m_code means that the byte has no code, which is why positions start
// at 1.
CCsCommon::CCsCommon() : m_smalldb(false) {
  memcpy(m_table, table_c8Bit, sizeof(m_table));
  memset(m_code, 0, sizeof(m_code));
  for (int i = 1; i <= 95; ++i) {
    char c = m_table[i - 1];
    if (m_code_map.emplace(c, i).second) m_code[(unsigned char)c] = (unsigned char)i;
  }
}

CCsCommon::~CCsCommon() {}

// stat follows symbolic links, so a link to a regular file counts. Directories, devices and a null
// path give 0.
int CCsCommon::file_exists(const char *path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return 0;
  return S_ISREG(st.st_mode) ? 1 : 0;
}

// Codes the text in lower case, so "A/b" becomes the bytes 1, 41, 2. A byte without a code leaves
// out[i] as it was, and no terminator is written: the caller must provide a zero byte in out
// behind the text, because the result is measured with strlen.
size_t CCsCommon::Enc8bit(unsigned char *out, const unsigned char *in, size_t len) {
  if (!out || !in) return 0;
  for (size_t i = 0; i < len; ++i) {
    unsigned char code = m_code[ascii_lower(in[i])];
    if (code) out[i] = code;
  }
  return strlen(reinterpret_cast<char *>(out));
}

size_t CCsCommon::Dec8bit(unsigned char *out, const unsigned char *in, size_t len) {
  return Dec8bit(out, in, len, true);
}

// Inverse of Enc8bit, with the same need for a zero byte already in out. Bytes outside 1..95 leave
// their position in out untouched. Upper-case letters have codes of their own, so 60 gives 'A', or
// 'a' when lower is set.
size_t CCsCommon::Dec8bit(unsigned char *out, const unsigned char *in, size_t len, bool lower) {
  if (!out || !in) return 0;
  for (size_t i = 0; i < len; ++i) {
    unsigned char b = in[i];
    if (b >= 1 && b <= 95) {
      unsigned char c = (unsigned char)m_table[b - 1];
      out[i] = lower ? ascii_lower(c) : c;
    }
  }
  return strlen(reinterpret_cast<char *>(out));
}

// Copies zero bytes too, so the length returned can be smaller than len. If in holds none within
// len, out must already have one behind the copied bytes.
size_t CCsCommon::to_lower(unsigned char *out, const unsigned char *in, size_t len) {
  if (!out || !in) return 0;
  for (size_t i = 0; i < len; ++i) out[i] = ascii_lower(in[i]);
  return strlen(reinterpret_cast<char *>(out));
}

int CCsCommon::SplitURL(unsigned char *url, unsigned char **host, unsigned char **path, unsigned char *separator) {
  char *text = reinterpret_cast<char *>(url);
  char *boundary = text ? strstr(text, "://") : nullptr;
  if (!boundary) {
    WriteLog(1, "SplitURL", "Protocol boundary is not found.");
    return 1;
  }
  // Zeroing the three boundary bytes ends the scheme text at url.
  memset(boundary, 0, 3);
  char *h = boundary + 3;
  if (host) *host = reinterpret_cast<unsigned char *>(h);
  // The host pointer is already set here, to an empty string, when 2 is returned.
  if (*h == '\0') {
    WriteLog(1, "SplitURL", "No domain");
    return 2;
  }
  char *sep = strpbrk(h, "/?#");
  // Without a separator the call succeeds but writes neither path nor separator, so the caller
  // must initialise both to tell this case from "a.com/", which yields an empty path.
  if (!sep) return 0;
  if (separator) {
    // separator needs room for two bytes. It preserves the character that the next step overwrites
    // to end the host.
    separator[0] = (unsigned char)*sep;
    separator[1] = '\0';
  }
  *sep = '\0';
  if (path) *path = reinterpret_cast<unsigned char *>(sep + 1);
  return 0;
}

int CCsCommon::SetDomain(burldata_ *rec, const unsigned char *scheme, const unsigned char *host,
                         std::vector<std::string> &labels, bool keep) {
  const char *s = reinterpret_cast<const char *>(scheme);
  uint16_t port;
  uint8_t code;
  // Only prefixes are compared, so "https" has to be tested before "http", which it also begins
  // with. The comparison is case-sensitive.
  if (s && strncmp(s, "https", 5) == 0) {
    port = 443;
    code = BURL_SCHEME_HTTPS;
  } else if (s && strncmp(s, "http", 4) == 0) {
    port = 80;
    code = BURL_SCHEME_HTTP;
  } else if (s && strncmp(s, "ftp", 3) == 0) {
    port = 21;
    code = BURL_SCHEME_FTP;
  } else {
    WriteLog(1, "SetDomain", "Unsupported protocol %s is detected.", s ? s : "(null)");
    return 1;
  }

  char buf[256];
  memset(buf, 0, sizeof(buf));
  // Works on a copy because the steps below cut it up. A host beyond 255 bytes is truncated, and
  // the zeroed last byte ends it.
  if (host) strncpy(buf, reinterpret_cast<const char *>(host), sizeof(buf) - 1);
  size_t n = strlen(buf);

  char *port_text = nullptr;
  // A bracketed IPv6 address contains colons itself, so the last colon counts as the port mark
  // only when it lies behind the bracket: "[::1]:8080" has a port, "[::1]" has none.
  if (buf[0] == '[') {
    char *close = strrchr(buf, ']');
    char *colon = strrchr(buf, ':');
    /* A port follows the bracket; the address's own colons are inside it. */
    if (close && close != buf + n - 1 && colon && colon > close) port_text = colon;
  } else {
    port_text = strchr(buf, ':');
  }
  if (port_text) {
    *port_text = '\0';
    // A bare colon, as in "a.com:", keeps the default port of the scheme.
    if (port_text[1] != '\0') port = (uint16_t)strtoul(port_text + 1, nullptr, 10);
    n = strlen(buf);
  }

  uint8_t lengths[BURL_MAX_LABELS];
  int recorded = 0;
  // Takes labels from the right end, cutting the copy at each dot. When the label limit is
  // reached, whatever remains on the left is dropped.
  while (recorded < BURL_MAX_LABELS) {
    char *dot = strrchr(buf, '.');
    if (dot) {
      size_t len = strlen(dot + 1);
      lengths[recorded++] = (uint8_t)len;
      labels.emplace_back(dot + 1, len);
      *dot = '\0';
    } else {
      // No dot is left, so this is the leftmost label; a host without dots, or an empty one, gives
      // exactly this one.
      size_t len = strlen(buf);
      lengths[recorded++] = (uint8_t)len;
      labels.emplace_back(buf, len);
      break;
    }
  }

  memset(rec->domain_len, 0, sizeof(rec->domain_len));
  // Only the four rightmost labels have their lengths kept, though later labels still go into the
  // key.
  for (int i = 0; i < recorded && i < 4; ++i) rec->domain_len[i] = lengths[i];

  // With keep set, the scheme and port already in the record stay and their share of key_len is
  // not added again.
  if (!keep) {
    rec->scheme = code;
    rec->port = port;
    rec->key_len += 7;
  }

  memset(rec->domain, 0, sizeof(rec->domain));
  size_t key = 0;
  // Walks the whole vector, including labels it held before this call, while domain_len covers
  // only the labels found in this one.
  for (const std::string &label : labels) {
    size_t take = label.size();
    // The last label that fits is shortened to leave the final byte of domain zero, so the key
    // stays terminated.
    if (key + take > sizeof(rec->domain) - 1) take = sizeof(rec->domain) - 1 - key;
    memcpy(rec->domain + key, label.data(), take);
    key += take;
    if (key == sizeof(rec->domain) - 1) break;
  }
  rec->domain_key_len = (uint8_t)key;
  rec->key_len += (int32_t)key;
  return 0;
}

// Joins the path segments without their slashes, in lower case: "a/B/c.html" gives "abc.html" with
// recorded lengths 1 and 1, a count of 3 and a level of 4. The path is expected without its
// leading separator, as SplitURL returns it.
int CCsCommon::SetPath(burldata_ *rec, const unsigned char *path) {
  // A null path means that the URL had no separator. An empty path is a different case and gets
  // count 1 and level 2.
  if (!path) {
    rec->key_len += 1;
    rec->path_count = 0;
    rec->path_level = 1;
    return 0;
  }
  char buf[256];
  memset(buf, 0, sizeof(buf));
  strncpy(buf, reinterpret_cast<const char *>(path), sizeof(buf) - 1);

  memset(rec->path, 0, sizeof(rec->path));
  memset(rec->path_len, 0, sizeof(rec->path_len));
  size_t key = 0;
  int walked = 0;
  char *p = buf;
  char *slash;
  // Each slash closes one segment, and an empty segment between two slashes is recorded with
  // length 0. Once the limit is reached the rest is copied as it stands, slashes included.
  while (walked < BURL_MAX_SEGMENTS && (slash = strchr(p, '/')) != nullptr) {
    size_t len = (size_t)(slash - p);
    memcpy(rec->path + key, p, len);
    key += len;
    rec->path_len[walked++] = (uint8_t)len;
    p = slash + 1;
  }
  size_t rest = strlen(p);
  memcpy(rec->path + key, p, rest);
  key += rest;
  /* The rest is a counted segment of its own only when it is the 16th. */
  if (walked == BURL_MAX_SEGMENTS - 1) rec->path_len[walked] = (uint8_t)rest;
  // The piece behind the last slash counts as a segment even when empty; the cap matters when the
  // loop stopped at its limit.
  int count = walked + 1;
  if (count > BURL_MAX_SEGMENTS) count = BURL_MAX_SEGMENTS;
  for (size_t i = 0; i < key; ++i) rec->path[i] = ascii_lower(rec->path[i]);
  rec->path_count = (uint8_t)count;
  rec->path_level = (uint8_t)(count + 1);
  rec->path_key_len = (uint8_t)key;
  return 0;
}

// Expands a zlib stream through two 4096-byte buffers into a temporary file, which takes the place
// of dst only after everything has succeeded. On failure an existing dst is left as it was.
// max_output bounds the expanded size, so a small source cannot fill the disk.
int CCsCommon::Decompress(char *src, char *dst, uint64_t max_output) {
  WriteLog(3, "Decompress", "Start to expand data file (%s > %s)", src ? src : "", dst ? dst : "");
  FILE *in = src ? fopen(src, "rb") : nullptr;
  if (!in) {
    WriteLog(1, "Decompress", "Cannot open compressed file (%s)", src ? src : "");
    return CS_INFLATE_ERR_OPENSRC;
  }
  std::string temp;
  FILE *out = dst ? open_temporary(dst, temp) : nullptr;
  if (!out) {
    WriteLog(1, "Decompress", "Cannot open expansion destination file (%s)", dst ? dst : "");
    fclose(in);
    return CS_INFLATE_ERR_STREAM;
  }

  z_stream zs;
  // inflateInit reads the allocator and input fields, so they must be set beforehand; zero selects
  // zlib's own allocator and says that no input is waiting.
  memset(&zs, 0, sizeof(zs));
  if (inflateInit(&zs) != Z_OK) {
    WriteLog(1, "Decompress", "Cannot initialize expansion %s", zs.msg ? zs.msg : "Unknown");
    fclose(in);
    discard_temporary(out, temp);
    return CS_INFLATE_ERR_INIT;
  }

  unsigned char inbuf[4096];
  unsigned char outbuf[4096];
  uint64_t total = 0;
  int result = CS_INFLATE_OK;
  zs.next_out = outbuf;
  zs.avail_out = sizeof(outbuf);
  for (;;) {
    // Input is read only when the previous block is used up, as a refill would overwrite bytes not
    // yet consumed.
    if (zs.avail_in == 0) {
      size_t n = fread(inbuf, 1, sizeof(inbuf), in);
      // The stream marks its own end, so running out of input before Z_STREAM_END means truncated
      // data even without a read error.
      if (n == 0) {
        WriteLog(1, "Decompress", "Cannot perform expansion %s",
                 ferror(in) ? "read error on the compressed file" : "unexpected end of the compressed data");
        result = CS_INFLATE_ERR_STREAM;
        break;
      }
      zs.next_in = inbuf;
      zs.avail_in = (uInt)n;
    }
    // The counts taken before the call show whether inflate moved at all. A call that neither
    // consumes nor produces anything would otherwise repeat for ever.
    uInt in_before = zs.avail_in, out_before = zs.avail_out;
    int rc = inflate(&zs, Z_NO_FLUSH);
    // Leaves with output still in outbuf, which is written after the loop. Input behind the end of
    // the stream is ignored.
    if (rc == Z_STREAM_END) break;
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || (zs.avail_in == in_before && zs.avail_out == out_before)) {
      WriteLog(1, "Decompress", "Cannot perform expansion %s",
               zs.msg ? zs.msg : (rc == Z_NEED_DICT ? "a preset dictionary is needed" : "Unknown"));
      result = CS_INFLATE_ERR_STREAM;
      break;
    }
    if (zs.avail_out == 0) {
      // The limit is tested before the block is written. With a limit of 10000, two blocks (8192
      // bytes) pass and a third full one would make 12288 and is refused.
      if (total + sizeof(outbuf) > max_output) {
        WriteLog(1, "Decompress", "Cannot perform expansion %s (limit %llu bytes)", "output exceeds the limit",
                 (unsigned long long)max_output);
        result = CS_INFLATE_ERR_STREAM;
        break;
      }
      if (fwrite(outbuf, 1, sizeof(outbuf), out) != sizeof(outbuf)) {
        int e = errno;
        WriteLog(1, "Decompress", db_msg::kCannotWriteExpansion1, e, strerror(e));
        result = CS_INFLATE_ERR_INIT;
        break;
      }
      total += sizeof(outbuf);
      zs.next_out = outbuf;
      zs.avail_out = sizeof(outbuf);
    }
  }

  if (result == CS_INFLATE_OK) {
    // The remainder can be anything from nothing to a full block: 10000 bytes of output leave 1808
    // here, and a stream ending just as the buffer fills leaves 4096.
    size_t have = sizeof(outbuf) - zs.avail_out;
    if (total + have > max_output) {
      WriteLog(1, "Decompress", "Cannot perform expansion %s (limit %llu bytes)", "output exceeds the limit",
               (unsigned long long)max_output);
      result = CS_INFLATE_ERR_STREAM;
    } else if (have > 0 && fwrite(outbuf, 1, have, out) != have) {
      int e = errno;
      WriteLog(1, "Decompress", db_msg::kCannotWriteExpansion2, e, strerror(e));
      result = CS_INFLATE_ERR_WRITE;
    }
  }
  // Runs on success and failure alike, since it frees zlib's state; its own error counts only when
  // nothing failed earlier.
  int end_rc = inflateEnd(&zs);
  if (result == CS_INFLATE_OK && end_rc != Z_OK) {
    WriteLog(1, "Decompress", "Cannot end expansion %s", zs.msg ? zs.msg : "Unknown");
    result = CS_INFLATE_ERR_END;
  }
  fclose(in);
  if (result != CS_INFLATE_OK) {
    discard_temporary(out, temp);
    return result;
  }
  int e = 0;
  // finish_temporary closes the stream and, on failure, removes the file, so discard_temporary
  // must not follow it.
  if (!finish_temporary(out, temp, dst, &e)) {
    WriteLog(1, "Decompress", db_msg::kCannotWriteExpansion2, e, strerror(e));
    return CS_INFLATE_ERR_WRITE;
  }
  WriteLog(3, "Decompress", "Data file is expanded.");
  return CS_INFLATE_OK;
}

// Counterpart of Decompress: writes a zlib stream at the default level through a temporary file,
// which is renamed onto dst once complete.
int CCsCommon::Compress(char *src, char *dst) {
  WriteLog(3, "Compress", "Compress File.");
  FILE *in = src ? fopen(src, "rb") : nullptr;
  if (!in) return CS_DEFLATE_ERR_OPENSRC;
  std::string temp;
  FILE *out = dst ? open_temporary(dst, temp) : nullptr;
  if (!out) {
    fclose(in);
    return CS_DEFLATE_ERR_OPENDST;
  }
  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) {
    fclose(in);
    discard_temporary(out, temp);
    return CS_DEFLATE_ERR_INIT;
  }

  unsigned char inbuf[4096];
  unsigned char outbuf[4096];
  int result = CS_DEFLATE_OK;
  bool finish = false;
  zs.next_out = outbuf;
  zs.avail_out = sizeof(outbuf);
  for (;;) {
    // After the last block nothing more is read, but deflate must be called with Z_FINISH until it
    // reports the end, because its pending output may fill several buffers.
    if (zs.avail_in == 0 && !finish) {
      size_t n = fread(inbuf, 1, sizeof(inbuf), in);
      if (ferror(in)) {
        /* A read error must not pass for the end of the file. */
        result = CS_DEFLATE_ERR_STREAM;
        break;
      }
      // A short read marks the last block. A source of exactly 4096 bytes needs a second read,
      // which returns 0 and finishes with no input.
      finish = n < sizeof(inbuf);
      zs.next_in = inbuf;
      zs.avail_in = (uInt)n;
    }
    int rc = deflate(&zs, finish ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR is not fatal to deflate: it only asks for more input or output room, which the
    // next round provides.
    if (rc == Z_STREAM_ERROR) {
      result = CS_DEFLATE_ERR_STREAM;
      break;
    }
    // The full buffer is emptied before the end is tested, the reverse of the order in Decompress,
    // so the remainder written after the loop is less than a full block.
    if (zs.avail_out == 0) {
      if (fwrite(outbuf, 1, sizeof(outbuf), out) != sizeof(outbuf)) {
        result = CS_DEFLATE_ERR_WRITE;
        break;
      }
      zs.next_out = outbuf;
      zs.avail_out = sizeof(outbuf);
    }
    if (rc == Z_STREAM_END) break;
  }
  if (result == CS_DEFLATE_OK) {
    size_t have = sizeof(outbuf) - zs.avail_out;
    if (have > 0 && fwrite(outbuf, 1, have, out) != have) result = CS_DEFLATE_ERR_WRITELAST;
  }
  int end_rc = deflateEnd(&zs);
  if (result == CS_DEFLATE_OK && end_rc != Z_OK) result = CS_DEFLATE_ERR_END;
  fclose(in);
  if (result != CS_DEFLATE_OK) {
    discard_temporary(out, temp);
    return result;
  }
  int e = 0;
  if (!finish_temporary(out, temp, dst, &e)) return CS_DEFLATE_ERR_WRITELAST;
  return CS_DEFLATE_OK;
}

// Digests a followed directly by b, so "ab" with "c" gives the same result as "a" with "bc". A
// null part is skipped. out must have room for 33 bytes.
void CCsCommon::md5sum(const char *a, const char *b, char *out) {
  memset(out, 0, 33);
  MD5_CTX ctx;
  MD5Init(&ctx);
  if (a) MD5Update(&ctx, a, (unsigned int)strlen(a));
  if (b) MD5Update(&ctx, b, (unsigned int)strlen(b));
  unsigned char digest[16];
  MD5Final(digest, &ctx);
  md5_digest_text(digest, out);
}

int CCsCommon::SetSmallDB(bool on) {
  m_smalldb = on;
  return 0;
}

// Returns 1 only when all four bytes were read; otherwise *out keeps its value, though the file
// position may have moved. The bytes 01 02 00 00 give 513.
int CCsCommon::read_uint_by_little_endian(uint32_t *out, FILE *f) {
  if (!out || !f) return 0;
  unsigned char b[4];
  if (fread(b, 1, sizeof b, f) != sizeof b) return 0;
  *out = coding::decode_le32(b);
  return 1;
}

int CCsCommon::read_uint64_by_little_endian(uint64_t *out, FILE *f) {
  if (!out || !f) return 0;
  unsigned char b[8];
  if (fread(b, 1, sizeof b, f) != sizeof b) return 0;
  *out = coding::decode_le64(b);
  return 1;
}

/* Whole little-endian items, decoded in place; the item count read. */
size_t CCsCommon::myfread_uint(uint32_t *buf, size_t size, size_t count, FILE *f) {
  if (!buf || !f) return 0;
  // fread counts whole items, so a cut-off last item is not included in n even if some of its
  // bytes reached buf.
  size_t n = fread(buf, size, count, f);
  // Decoding applies only to items of four bytes; with another size the bytes stay as they were
  // read.
  if (size == sizeof(uint32_t))
    for (size_t i = 0; i < n; ++i) buf[i] = coding::decode_le32(&buf[i]);
  return n;
}

// Works as myfread_uint does, but decodes only when size is 8.
size_t CCsCommon::myfread_uint64(uint64_t *buf, size_t size, size_t count, FILE *f) {
  if (!buf || !f) return 0;
  size_t n = fread(buf, size, count, f);
  if (size == sizeof(uint64_t))
    for (size_t i = 0; i < n; ++i) buf[i] = coding::decode_le64(&buf[i]);
  return n;
}

int CCsCommon::convert_option(int request) {
  int result = KVT1_OPT_EXTRA_VALUES;
  // These bits pass through unchanged; request bits not named in this function are dropped.
  result |= request & (KVT1_OPT_EMBEDDED_URL | KVT1_OPT_CHECK3_MATCHING | KVT1_OPT_DOMAIN_ONLY);
  // The local-only and cloud-only requests have no effect unless hybrid categorizing is requested
  // too.
  if (request & KVT1_OPT_CATEGORIZE_HYBRID) {
    result |= KVT1_OPT_CHECK_HYBRID;
    // Comparing with the whole mask demands that each of its bits be set, whereas the cloud-only
    // test accepts a shared bit.
    if ((request & KVT1_OPT_HYBRID_LOCAL_ONLY) == KVT1_OPT_HYBRID_LOCAL_ONLY) result |= 0x2;
    if (request & KVT1_OPT_HYBRID_CLOUD_ONLY) result |= 0x4;
  }
  return result;
}

int CCsCommon::is_private_ipv4(const int octets[4]) {
  if (!octets) return 0;
  const int a = octets[0], b = octets[1];
  if (a == 10 || a == 127) return 1;
  if (a == 169 && b == 254) return 1;
  if (a == 172 && b >= 16 && b <= 31) return 1;
  if (a == 192 && b == 168) return 1;
  return 0;
}

// Looks only at literal addresses. A host name gives 0, as nothing is resolved here.
int CCsCommon::is_private_ip_address(CUrlComponents &url) {
  if (url.is_ipv4format()) {
    const unsigned char *b = url.ipv4();
    int octets[4] = {b[0], b[1], b[2], b[3]};
    if (is_private_ipv4(octets)) {
      WriteLog(4, "is_private_ip_address", "Detected private address for IPv4.");
      return 1;
    }
  }
  if (url.is_ipv6format()) {
    const unsigned short *w = url.ipv6();
    /* Whole ranges: unique local fc00::/7, link-local fe80::/10, loopback ::1. */
    if ((w[0] & 0xfe00) == 0xfc00) {
      WriteLog(4, "is_private_ip_address", "Detected unique local unicast address.");
      return 1;
    }
    // The mask keeps the top ten bits, so fe80 to febf match: 0xfebf & 0xffc0 is 0xfe80, while
    // 0xfec0 stays 0xfec0.
    if ((w[0] & 0xffc0) == 0xfe80) {
      WriteLog(4, "is_private_ip_address", "Detected link-local unicast address.");
      return 1;
    }
    if (w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0 && w[6] == 0 && w[7] == 1) {
      WriteLog(4, "is_private_ip_address", "Detected loop back address.");
      return 1;
    }
  }
  return 0;
}

// Accepts a bare IPv6 address by parsing it in brackets. Text such as "a.com:8080" passes the
// colon test as well, so the result of the parse decides. url may already have been handed to set
// when -1 is returned, so use it only after 0.
int CCsCommon::set_ipadress(CUrlComponents &url, std::string &text) {
  if (text.find(':') == std::string::npos) return -1;
  if (url.set("http://[" + text + "]", false, false, false, true) == 0 && url.is_ipv6format()) return 0;
  return -1;
}

int CCsCommon::complement_url(CUrlComponents &url, std::string &text, bool, bool extract_embedded,
                              bool matching_url_only) {
  if (text.compare(0, 7, "http://") == 0 || text.compare(0, 8, "https://") == 0 || text.compare(0, 6, "ftp://") == 0)
    return url.set(text, true, extract_embedded, matching_url_only, true);
  // Tried before a scheme is put in front, because a bare IPv6 address needs brackets for its
  // colons not to be read as a port.
  if (set_ipadress(url, text) == 0) return 0;
  std::string scheme = "http://";
  {
    CUrlComponents probe;
    int rc = probe.set(scheme + text, true, extract_embedded, matching_url_only, true);
    if (rc != 0) return rc;
    if (probe.port() == "443")
      scheme = "https://";
    else if (probe.port() == "21")
      scheme = "ftp://";
  }
  return url.set(scheme + text, true, extract_embedded, matching_url_only, true);
}

// Missing tiers become 0 and parts beyond the fourth are ignored: "3.12" gives 3, 12, 0, 0. A part
// that does not start with a number also reads as 0.
void iab_category_t::parse() {
  std::vector<std::string> parts = split(m_text, '.');
  int *tiers[4] = {&m_t1, &m_t2, &m_t3, &m_t4};
  for (int i = 0; i < 4; ++i)
    *tiers[i] = i < (int)parts.size() ? (int)strtol(parts[(size_t)i].c_str(), nullptr, 10) : 0;
}

// Empty parts in the middle are kept, so later tiers hold their place: "1..2" gives "1", "" and
// "2". A separator at the end adds nothing, and empty text gives no parts.
std::vector<std::string> iab_category_t::split(std::string text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  return parts;
}
