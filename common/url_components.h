/* The URL model: one parsed address with its matching forms, its address
 * forms and the URLs embedded in it. Every check path sets one object per
 * request and hands it by reference to the engines, matchers and caches. */
#ifndef KVT1_URL_COMPONENTS_H
#define KVT1_URL_COMPONENTS_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

class CUrlComponents {
 public:
  /* Values of matching_scheme(). */
  enum {
    SCHEME_OTHER = -1,
    SCHEME_FTP = 1,
    SCHEME_HTTP = 3,
    SCHEME_HTTPS = 0x100B,
  };
  /* Embedded URLs are searched to this nesting depth: the URL handed to
   * set() is depth 0, the URLs found in it depth 1, and so on. URLs at the
   * last depth are set but not searched further, so crafted URLs that nest
   * carriers inside carriers cost linear, not exponential, work. */
  static constexpr int kMaxEmbeddedDepth = 3;

  CUrlComponents();
  virtual ~CUrlComponents();
  CUrlComponents(const CUrlComponents &) = delete;
  CUrlComponents &operator=(const CUrlComponents &) = delete;

  /* 0, or -1 when the text cannot be normalised or parsed. With
   * matching_url_only the text is only stored as the matching URL and the
   * given text. The given text is kept unaltered in every case.
   *
   * Only the text (get()) and the matching URL are written by the parse;
   * every other part is a span of one of them, copied into its string the
   * first time it is asked for. So the accessors of one object are not to
   * be called from two threads at once, as for any object that set() may
   * change. */
  virtual int set(const std::string &url, bool normalize, bool extract_embedded, bool matching_url_only,
                  bool lowercase);
  virtual const std::string &get() const;
  virtual const std::string &scheme() const;
  virtual const std::string &user() const;
  virtual const std::string &password() const;
  virtual const std::string &port() const;
  virtual const std::string &host() const;
  virtual const std::string &path() const;
  virtual const std::string &file() const;
  virtual const std::string &query() const;
  virtual const std::string &fragment() const;
  virtual const std::string &matching_domain() const;
  virtual const std::string &matching_path() const;
  virtual const std::string &matching_url() const;
  virtual const std::string &matching_file() const;
  /* The matching domain without copying it into its string; valid until
   * the next set(). */
  std::string_view matching_domain_view() const;
  /* Level 0 is the whole domain; a negative level gives the empty text.
   * Call matching_domain_tree_count() first: it builds the tree. */
  virtual const std::string &matching_domain_tree(int level) const;
  /* The tree holds at most kMaxDomainLevels levels (a DNS name has at
   * most 127 labels), so a crafted host cannot cost quadratic memory. */
  virtual int matching_domain_tree_count();
  virtual int matching_port() const;
  virtual int matching_scheme() const;
  /* The port text, or for http, https and ftp their default port, which is
   * stored into the port text first. */
  virtual const std::string &default_port();
  /* Appends this object, then each embedded URL (one level), to out. The
   * pointers are borrowed. Returns 0. */
  virtual int get_embedded_url(std::vector<CUrlComponents *> &out);
  virtual bool is_ipv4format() const;
  virtual bool is_ipv6format() const;
  virtual const unsigned char *ipv4() const;
  virtual const unsigned short *ipv6() const;
  virtual long AddRef();
  /* Deletes the object when the count reaches exactly 0. */
  virtual int Release();
  virtual const std::string &get_original_url() const;

  static constexpr int kMaxDomainLevels = 127;

  /* ---- Address parsers. 0 on success, -1 when the text is no address. */
  /* Dotted decimal with exactly four groups; leading zeros are decimal. */
  static int parse_ip4string(const std::string &text, unsigned char out[4]);
  /* A bracketed IPv6 literal, "[...]"; words in text order. */
  static int parse_ip6string(const std::string &text, unsigned short out[8]);
  static bool is_ipv6digit(char c);
  /* ASCII case change in place, up to the first NUL. */
  static void to_lower(std::string &text);
  static void to_upper(std::string &text);

  /* ---- Normalisation (common/url_normalize.cpp). Codes: see
   * url_normalize.h; 0 is success. */
  /* Rewrites the URL text; on failure it is unchanged. */
  int url_normalize();
  /* In place over a NUL-terminated text whose buffer holds at least one
   * byte more than the text and its terminator. */
  int url_normalization(char *url, int *authority_start, int *rest_position);
  int get_replace_domain(char *url, int *authority_start, int *authority_length, int *rest_start);
  int get_replace_path(char *url, int *rest_start, int write_position);
  /* 0: digits only and below 65536; 1: a non-digit; 2: 65536 or more. */
  static int check_port_no(const char *text);
  /* Writes the four digit groups as numbers joined by '.'; out needs 16
   * bytes. */
  static int ip_addr_format(const char groups[4][4], char *out);

  /* ---- Embedded URLs (common/url_embedded.cpp). Each returns 0. */
  int check_embedded_param();
  int check_embedded_path();
  int check_embedded();
  int check_embedded_google_cache(std::string &value);
  static std::string make_url(std::string text);

  /* ---- Matched span (common/matched_span.cpp). Each text is measured on
   * its first 255 characters. 0 with *index and *length set, or -1 with
   * both -1. */
  static int get_matched_index(const char *url, const char *matched_url, int *index, int *length);
  /* The text buffers hold at most 255 characters; host and path need room
   * for as many as text holds. */
  static int split_url(char *text, char *host, char *path, int *host_position, int *path_position);
  static int split_turl(char *text, char *host, char *path);
  static int hostcmp(char *host_suffix, char *matched_host);
  static int pathcmp(char *url_path, char *matched_path_char, int *consumed);
  static int parse_ip4string2(char *text, unsigned char *out);
  static bool is_ipv4format2(char *text);

 protected:
  void init();
  /* nul_free_text: the URL text is known to hold no NUL byte. */
  int check_scheme(bool nul_free_text = false);

  /* The parts a parse finds; all but the text and the matching URL are
   * read from spans (see set()). */
  enum Part {
    kPartScheme,
    kPartUser,
    kPartPassword,
    kPartHost,
    kPartPort,
    kPartPath,
    kPartFile,
    kPartQuery,
    kPartFragment,
    kPartMatchingDomain, /* this and the next two: spans of the matching URL */
    kPartMatchingPath,
    kPartMatchingFile,
    kPartOriginal, /* the given text: a span of the text, or kept whole */
    kPartCount
  };

  std::string m_url;
  std::string m_matching_url;
  int m_matching_port;
  int m_matching_scheme;
  bool m_ipv4format;
  bool m_ipv6format;
  unsigned char m_ipv4_address[4];
  unsigned short m_ipv6_address[8];
  std::vector<CUrlComponents *> m_embedded_urls;
  std::vector<std::string> m_domain_tree;
  bool m_lowercase;
  /* start, end of scheme, userinfo, hostport, path, query, fragment */
  int m_component_bounds[6][2];
  int64_t m_refcount;
  /* Nesting depth of this object below the URL that the caller set. */
  int m_embedded_depth;
  /* End of the host part when the userinfo scan already found it. */
  size_t m_host_end;

 private:
  struct PartSpan {
    uint32_t at;
    uint32_t len;
  };
  /* The string of part k: its text once asked for (or kept whole). */
  mutable std::string m_part_text[kPartCount];
  PartSpan m_part[kPartCount];
  /* Bit k: m_part_text[k] holds part k. */
  mutable uint32_t m_filled;

  const std::string &part(int k) const;
  std::string_view part_view(int k) const {
    if ((m_filled & (1u << k)) != 0) return m_part_text[k];
    const std::string &from = k >= kPartMatchingDomain && k <= kPartMatchingFile ? m_matching_url : m_url;
    return std::string_view(from.data() + m_part[k].at, m_part[k].len);
  }
  void set_part(int k, size_t at, size_t len) {
    m_part[k].at = (uint32_t)at;
    m_part[k].len = (uint32_t)len;
  }
  /* Every part empty; nothing copied. */
  void clear_parts();
  /* init() without touching a string or a list. */
  void reset_state();
  /* Every part not yet copied into its string, copied. */
  void fill_parts() const;
  /* Copies text (n bytes, no NUL among them) into the text and normalises
   * it there; a url_normalization code. */
  int normalize_copy(const char *text, size_t n);
  /* url_normalize() without touching the parts. */
  int normalize_text();
  void check_userinfo(size_t &pos, size_t n);
  void check_hostname(size_t &pos, size_t n);
  void check_path(size_t &pos, size_t n);
  void check_query(size_t &pos, size_t n);
  void check_fragment(size_t pos, size_t n);
  void set_matching_scheme_and_port();
  void add_embedded(const std::string &text);
  void clear_embedded();
};

#endif
