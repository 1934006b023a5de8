/* CCsCommon: what the database classes share. The split of a URL into
 * burldata_ (hashed and compared by the URL matchers and the user-database
 * writer), the 8-bit code of path texts, zlib compression of whole files,
 * a two-text MD5, little-endian number reads, request option translation
 * and the private-address tests. Also the two small category value types
 * of the keyword database. */
#ifndef KVT1_CS_COMMON_H
#define KVT1_CS_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "common/url_components.h"

/* Scheme codes of burldata_::scheme. */
enum {
  BURL_SCHEME_HTTP = 0,
  BURL_SCHEME_FTP = 1,
  BURL_SCHEME_HTTPS = 2,
};

/* The split form of one URL. Callers zero the whole record before the
 * first SetDomain/SetPath. The leading scheme, label lengths and port
 * (7 bytes) followed by the domain key are what the matchers hash, so the
 * layout is packed and fixed. */
struct burldata_ {
  uint8_t scheme;            /* BURL_SCHEME_* */
  uint8_t domain_len[4];     /* lengths of the four rightmost labels, rightmost first */
  uint16_t port;             /* explicit port, else the scheme's default */
  unsigned char domain[256]; /* labels right to left, joined without dots */
  uint8_t path_count;        /* number of path segments (at most 16), 0 without a path */
  uint8_t path_len[16];      /* lengths of the path segments in order */
  uint8_t reserved1[3];
  unsigned char path[256]; /* path segments joined without '/', lower-cased */
  uint8_t domain_key_len;  /* strlen of domain */
  uint8_t path_level;      /* path_count + 1; 1 without a path */
  uint8_t path_key_len;    /* strlen of path */
  uint8_t reserved2[2];
  int32_t key_len; /* 7 + domain_key_len, + 1 without a path */
  uint8_t reserved3[12];
} __attribute__((packed));

static_assert(sizeof(burldata_) == 560, "burldata_ is a fixed 560-byte record");

/* Maximum labels SetDomain keeps and path segments SetPath records. */
enum { BURL_MAX_LABELS = 20, BURL_MAX_SEGMENTS = 16 };

/* The 95 printable ASCII characters in code order; the code of a character
 * is its 1-based position. Defined once in cs_common.cpp. */
extern const char table_c8Bit[96];

/* Decompress results. */
enum {
  CS_INFLATE_OK = 0,
  CS_INFLATE_ERR_OPENSRC = 1, /* source cannot be opened */
  CS_INFLATE_ERR_STREAM = 2,  /* destination cannot be opened, corrupt/truncated stream, output cap */
  CS_INFLATE_ERR_INIT = 3,    /* zlib init failure, or a short write of a full buffer */
  CS_INFLATE_ERR_WRITE = 4,   /* short write of the last output, or the rename into place */
  CS_INFLATE_ERR_END = 5,     /* zlib end failure */
};

/* Compress results. */
enum {
  CS_DEFLATE_OK = 0,
  CS_DEFLATE_ERR_OPENSRC = 1,
  CS_DEFLATE_ERR_OPENDST = 2,
  CS_DEFLATE_ERR_INIT = 3,
  CS_DEFLATE_ERR_STREAM = 4,
  CS_DEFLATE_ERR_WRITE = 5,     /* short write of a full buffer, or a read error */
  CS_DEFLATE_ERR_WRITELAST = 6, /* short write of the last output, or the rename into place */
  CS_DEFLATE_ERR_END = 7,
};

class CCsCommon {
 public:
  CCsCommon();
  virtual ~CCsCommon();

  /* 1 when stat succeeds and the path is a regular file, else 0. */
  static int file_exists(const char *path);

  /* Codes len bytes of in (lower-cased first) into out; a byte without a
   * code leaves out[i] as it was. Returns strlen(out); 0 on a null pointer. */
  size_t Enc8bit(unsigned char *out, const unsigned char *in, size_t len);
  /* The code Enc8bit gives one byte (after lower-casing); 0 when it has none. */
  unsigned char CodeOf(unsigned char c) const { return m_code[(c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : c]; }
  /* Decodes codes 1..95 into their characters, lower-cased; other bytes
   * leave out[i] as it was. Returns strlen(out); 0 on a null pointer. */
  size_t Dec8bit(unsigned char *out, const unsigned char *in, size_t len);
  size_t Dec8bit(unsigned char *out, const unsigned char *in, size_t len, bool lower);
  static size_t to_lower(unsigned char *out, const unsigned char *in, size_t len);

  /* Splits a URL text in place: url then holds the scheme, *host the host,
   * *path the text after the separator (or is left as the caller set it
   * when the host has no '/', '?' or '#'). separator (2 bytes) gets the
   * separator and a NUL. 0 ok, 1 no "://", 2 nothing after it. */
  static int SplitURL(unsigned char *url, unsigned char **host, unsigned char **path, unsigned char *separator);
  /* Fills scheme, port and domain fields. keep leaves scheme, port and
   * the 7 of the key length as they are. 0 ok, 1 unsupported scheme. */
  static int SetDomain(burldata_ *rec, const unsigned char *scheme, const unsigned char *host,
                       std::vector<std::string> &labels, bool keep);
  /* Fills the path fields; a null path means no path. Returns 0. */
  static int SetPath(burldata_ *rec, const unsigned char *path);

  /* Default cap on the inflated size: far above any database file, low
   * enough that a hostile or broken download cannot fill the disk. */
  static constexpr uint64_t kDefaultInflateCap = 4ULL << 30;
  /* Inflates the zlib file src into dst (written under a temporary name,
   * renamed onto dst only when whole). CS_INFLATE_* results. */
  static int Decompress(char *src, char *dst, uint64_t max_output = kDefaultInflateCap);
  /* Deflates src into the zlib file dst, same temporary-then-rename.
   * CS_DEFLATE_* results. */
  static int Compress(char *src, char *dst);

  /* MD5 of a followed by b as 32 lower-case hex digits and a NUL into out
   * (33 bytes). A null text counts as empty. */
  static void md5sum(const char *a, const char *b, char *out);

  int SetSmallDB(bool on);
  bool IsSmallDB() const { return m_smalldb; }

  /* The files are little-endian and so is the machine. */
  static uint16_t my_byte_swap16(uint16_t v) { return v; }
  static uint32_t my_byte_swap32(uint32_t v) { return v; }
  static uint64_t my_byte_swap64(uint64_t v) { return v; }
  static int is_little_endian() { return 1; }
  /* 1 when all bytes were read, else 0. */
  static int read_uint_by_little_endian(uint32_t *out, FILE *f);
  static int read_uint64_by_little_endian(uint64_t *out, FILE *f);
  static size_t myfread_uint(uint32_t *buf, size_t size, size_t count, FILE *f);
  static size_t myfread_uint64(uint64_t *buf, size_t size, size_t count, FILE *f);

  /* Matcher option bits for a request's option bits. */
  static int convert_option(int request);

  static int is_private_ipv4(const int octets[4]);
  static int is_private_ip_address(CUrlComponents &url);
  /* Sets url from a bare IPv6 address; 0 when it is one, else -1. */
  static int set_ipadress(CUrlComponents &url, std::string &text);
  /* Sets url from a text that may lack a scheme; the result of set(). */
  static int complement_url(CUrlComponents &url, std::string &text, bool unused, bool extract_embedded,
                            bool matching_url_only);

 protected:
  char m_table[96];               /* per-object copy of table_c8Bit */
  std::map<char, int> m_code_map; /* character -> code */
  bool m_smalldb;

 private:
  unsigned char m_code[256]; /* the code map as a flat table; 0 = no code */
};

/* An IAB category as dotted tiers ("1", "1.2", ... up to four). */
class iab_category_t {
 public:
  iab_category_t() : m_t1(0), m_t2(0), m_t3(0), m_t4(0) {}
  explicit iab_category_t(const std::string &text) : m_text(text), m_t1(0), m_t2(0), m_t3(0), m_t4(0) { parse(); }
  void parse();
  /* Parts between separators; an empty inner part stays, a trailing
   * separator adds nothing. */
  static std::vector<std::string> split(std::string text, char separator);
  const char *c_str() const { return m_text.c_str(); }
  const std::string &text() const { return m_text; }
  int t1() const { return m_t1; }
  int t2() const { return m_t2; }
  int t3() const { return m_t3; }
  int t4() const { return m_t4; }

 private:
  std::string m_text;
  int m_t1, m_t2, m_t3, m_t4;
};

/* Ratings of a keyword-database category. */
class zol_category_t {
 public:
  zol_category_t() : m_content_rating(0), m_non_standard(0), m_illegal_content(0), m_brand_safe(0) {}
  zol_category_t(int content_rating, int non_standard, int illegal_content, int brand_safe)
      : m_content_rating(content_rating),
        m_non_standard(non_standard),
        m_illegal_content(illegal_content),
        m_brand_safe(brand_safe) {}
  int content_rating() const { return m_content_rating; }
  int non_standard() const { return m_non_standard; }
  int illegal_content() const { return m_illegal_content; }
  int brand_safe() const { return m_brand_safe; }

 private:
  int m_content_rating, m_non_standard, m_illegal_content, m_brand_safe;
};

#endif
