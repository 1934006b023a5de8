/* Check-3 URL matching over an attached URL image, and the walk helpers
 * that check-2 matching shares. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <type_traits>
#include <vector>

/* The hash of every domain level, inlined: it runs up to 20 times a URL. */
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/ascii_case.h"
#include "common/log/trace_log.h"
#include "common/url_components.h"
#include "database/cs_match.h"
#include "database/cs_match_walk.h"
#include "database/image_format.h"
#include "database/match_messages.h"
#include "kvt1.h"

namespace cs_walk {

bool image_ready(const ShmPtrHash_ &s, const char *fn) {
  if (s.pShmHead == nullptr) {
    WriteLog(4, fn, match_msg::kSharedMemoryPointerIsNULL);
    return false;
  }
  if (s.pHashIdx_hash == nullptr) {
    WriteLog(4, fn, match_msg::kHashIndexPointerIsNULL);
    return false;
  }
  if (s.pHashInfo_hash == nullptr || s.pCategoryInfo == nullptr || s.pPathInfo == nullptr || s.pHashMap == nullptr) {
    WriteLog(4, fn, match_msg::kSharedMemoryPointerIsNULL);
    return false;
  }
  return true;
}

void log_broken(const char *fn, const char *what) {
  WriteLog(1, fn, match_msg::kURLImageDataIsInconsistentTheImage, what);
}

namespace {

/* Scheme code and default port by the same case-sensitive prefix tests as
 * CCsCommon::SetDomain; false for a scheme it refuses. */
inline bool scheme_of(const unsigned char *s, uint8_t *code, uint16_t *port) {
  if (s[0] == 'h' && s[1] == 't' && s[2] == 't' && s[3] == 'p') {
    if (s[4] == 's') {
      *code = BURL_SCHEME_HTTPS;
      *port = 443;
    } else {
      *code = BURL_SCHEME_HTTP;
      *port = 80;
    }
    return true;
  }
  if (s[0] == 'f' && s[1] == 't' && s[2] == 'p') {
    *code = BURL_SCHEME_FTP;
    *port = 21;
    return true;
  }
  return false;
}

inline unsigned char lower_ascii(unsigned char ch) {
  return (ch >= 'A' && ch <= 'Z') ? (unsigned char)(ch + ('a' - 'A')) : ch;
}

}  // namespace

/* The split and the domain analysis give what CCsCommon::SplitURL and
 * CCsCommon::SetDomain give (the same host, path, separator, scheme code,
 * port and labels), but in place, without copies of the host, label strings
 * or clearing the whole split record: this runs for every URL. The library
 * calls still run on the failure paths, for their log lines. */
int prepare_url(CCsMatch &m, const char *fn, const char *matching_url, PreparedUrl &p, bool trace, bool quiet) {
  size_t n = matching_url != nullptr ? strnlen(matching_url, kMaxUrlCopy) : 0;
  if (n > 0) memcpy(p.work, matching_url, n);
  p.work[n] = '\0';
  p.scheme = p.work;
  p.host = nullptr;
  p.path = nullptr;
  p.separator = 0;
  p.path_text[0] = '\0';
  p.path_len = 0;
  p.has_path = false;
  p.coded = false;
  p.label_count = 0;

  /* The first "://". */
  unsigned char *w = p.work;
  unsigned char *boundary = nullptr;
  /* Schemes are short: a plain scan beats a call. */
  for (unsigned char *c = w; c + 2 < w + n; c++) {
    if (c[0] == ':' && c[1] == '/' && c[2] == '/') {
      boundary = c;
      break;
    }
  }
  if (boundary == nullptr || boundary[3] == '\0') {
    if (quiet) return URL_MATCH_INVALID_URL;
    m.SplitURL(p.work, &p.host, &p.path, nullptr); /* logs why */
    WriteLog(1, fn, match_msg::kInvalidURLIsDetected);
    return URL_MATCH_INVALID_URL;
  }
  boundary[0] = boundary[1] = boundary[2] = '\0';
  unsigned char *host = boundary + 3;
  p.host = host;
  unsigned char *end = w + n;
  /* The host ends at the first '/', '?' or '#'; its dots, found on the
   * way, give the labels below. Sixteen bytes a step while they lie
   * inside the text. */
  uint8_t dots[kWorkBufferSize];
  size_t dot_count = 0;
  size_t host_len = 0;
  const size_t rest = (size_t)(end - host);
  bool found = false;
  for (; host_len + 16 <= rest; host_len += 16) {
    const unsigned char *b = host + host_len;
    const unsigned sep_mask = ascii::mask16(b, '/') | ascii::mask16(b, '?') | ascii::mask16(b, '#');
    unsigned dot_mask = ascii::mask16(b, '.');
    if (sep_mask != 0) dot_mask &= (sep_mask & (0u - sep_mask)) - 1; /* dots before the first separator */
    for (; dot_mask != 0; dot_mask &= dot_mask - 1) dots[dot_count++] = (uint8_t)(host_len + __builtin_ctz(dot_mask));
    if (sep_mask != 0) {
      host_len += (size_t)__builtin_ctz(sep_mask);
      found = true;
      break;
    }
  }
  if (!found) {
    for (; host_len < rest; host_len++) {
      const unsigned char c = host[host_len];
      if (c == '/' || c == '?' || c == '#') break;
      if (c == '.') dots[dot_count++] = (uint8_t)host_len;
    }
  }
  unsigned char *sep = host + host_len;
  if (sep < end) {
    p.separator = *sep;
    *sep = '\0';
    p.path = sep + 1;
    p.has_path = true;
    const size_t len = (size_t)(end - (sep + 1));
    if (p.separator != '/') {
      p.path_text[0] = (char)p.separator;
      memcpy(p.path_text + 1, p.path, len + 1);
      p.path_len = len + 1;
      if (trace) {
        WriteLog(4, fn, match_msg::kPsPath, (const char *)p.path);
        WriteLog(4, fn, match_msg::kTmpPath, p.path_text);
      }
    } else {
      memcpy(p.path_text, p.path, len + 1);
      p.path_len = len;
    }
  }

  uint8_t code;
  uint16_t port;
  if (!scheme_of(p.scheme, &code, &port)) {
    if (quiet) return URL_MATCH_UNSUPPORTED_SCHEME;
    std::vector<std::string> labels;
    m.SetDomain(&p.burl, p.scheme, p.host, labels, false); /* logs the scheme */
    WriteLog(1, fn, match_msg::kErrorIsDetectedDuringDomainAnalysis);
    return URL_MATCH_UNSUPPORTED_SCHEME;
  }

  /* The port: after the last ':' past a closing ']' of a bracketed host
   * when ']' is not the last character, else after the first ':'. */
  size_t name_len = host_len;
  if (host_len > 0 && host[0] == '[') {
    const unsigned char *close = nullptr, *colon = nullptr;
    for (size_t i = 0; i < host_len; i++) {
      if (host[i] == ']')
        close = host + i;
      else if (host[i] == ':')
        colon = host + i;
    }
    if (close != nullptr && close != host + host_len - 1 && colon != nullptr && colon > close)
      name_len = (size_t)(colon - host);
  } else {
    const unsigned char *colon = (const unsigned char *)memchr(host, ':', host_len);
    if (colon != nullptr) name_len = (size_t)(colon - host);
  }
  if (name_len < host_len && name_len + 1 < host_len) {
    /* strtoul stops at the NUL that ends the host. */
    port = (uint16_t)strtoul((const char *)host + name_len + 1, nullptr, 10);
  }

  /* Labels from the right, at most 20; a longer host loses its leftmost.
   * Only the dots of the name (before a port) part them. */
  while (dot_count > 0 && dots[dot_count - 1] >= name_len) dot_count--;
  size_t right = name_len;
  int count = 0;
  while (count < kMaxLevels) {
    const size_t i = dot_count > 0 ? (size_t)dots[--dot_count] + 1 : 0;
    p.label_off[count] = (uint8_t)i;
    p.label_len[count] = (uint8_t)(right - i);
    count++;
    if (i == 0) break;
    right = i - 1;
  }
  p.label_count = count;

  memset(&p.burl, 0, offsetof(burldata_, domain));
  p.burl.scheme = code;
  p.burl.port = port;
  for (int i = 0; i < count && i < 4; i++) p.burl.domain_len[i] = p.label_len[i];
  return 0;
}

void code_path(CCsMatch &m, PreparedUrl &p) {
  /* As Enc8bit into a zeroed buffer; the walk compares at most path_len
   * bytes, and the byte after them is the end mark. */
  const unsigned char *in = (const unsigned char *)p.path_text;
  for (size_t i = 0; i < p.path_len; i++) p.coded_path[i] = m.CodeOf(in[i]);
  p.coded_path[p.path_len] = 0;
  p.coded = true;
}

int split_levels(PreparedUrl &p, Level *levels) {
  const int n = p.label_count;
  const int top = n < kMaxLevels ? n : kMaxLevels;
  /* The text of the longest level, built once: the text of level L is
   * the text of level L + 1 without its leftmost label and dot, so each
   * shorter level is a suffix of it. */
  size_t start[kMaxLevels + 1];
  size_t len = 0;
  bool empty_label = false;
  for (int i = 0; i < top; i++) empty_label |= p.label_len[i] == 0;
  if (top > 0 && !empty_label) {
    /* The usual host: the labels lie back to back with one dot between
     * them, so the text is the host itself, lower-cased. */
    const size_t base = p.label_off[top - 1];
    const size_t end = (size_t)p.label_off[0] + p.label_len[0];
    len = end - base;
    ascii::copy_lower(p.domain_text, p.host + base, len);
    for (int i = 0; i < top; i++) start[i + 1] = p.label_off[i] - base;
  } else {
    /* An empty label adds neither text nor dot. */
    for (int i = top - 1; i >= 0; i--) {
      start[i + 1] = len;
      const size_t ll = p.label_len[i];
      if (ll == 0) continue;
      const unsigned char *label = p.host + p.label_off[i];
      for (size_t k = 0; k < ll && len < kWorkBufferSize - 1; k++) p.domain_text[len++] = lower_ascii(label[k]);
      if (i > 0 && len < kWorkBufferSize - 1) p.domain_text[len++] = '.';
    }
  }
  p.domain_text[len] = '\0';

  bool blocking = false;
  int count = 0;
  for (int level = top; level >= 1; level--) {
    Level &lv = levels[count];
    lv.level = level;
    lv.text = p.domain_text + start[level];
    lv.text_len = len - start[level];
    if (lv.text_len == 0) continue;
    lv.hash = XXH64(lv.text, lv.text_len, 0);
    lv.domain_length = (long)lv.text_len;
    lv.skip_collision = false;
    blocking = !blocking;
    lv.blocking = blocking;
    count++;
  }
  return count;
}

int convert_levels(CCsMatch &m, const char *fn, Level *levels, int count, bool trace) {
  const ShmPtrHash_ &s = m.GetShmPtr();
  if (s.pTranslateTable2 == nullptr && s.pTranslateTable == nullptr) return 0;
  for (int k = 0; k < count; k++) {
    Level &lv = levels[k];
    if (s.pTranslateTable2 != nullptr) {
      uint64_t h = 0;
      long target_len = 0;
      int rc = m.convert_tld2(s.pTranslateTable2, s.uiTranslateTable2Size, lv.hash, &h, &target_len);
      if (rc == 0) {
        if (trace)
          WriteLog(4, fn, match_msg::kCovertTldHashHash0x0xDomain, (unsigned long long)lv.hash, (unsigned long long)h,
                   (long long)lv.domain_length, (long long)target_len);
        lv.hash = h;
        lv.domain_length = target_len;
      } else if (rc != KVT1_ERR_DATANOTFOUND) {
        return URL_MATCH_NO_IMAGE;
      }
    } else {
      uint64_t h = 0;
      int rc = m.convert_tld(s.pTranslateTable, s.uiTranslateTableSize, lv.hash, &h);
      if (rc == 0) {
        if (trace) WriteLog(4, fn, match_msg::kCovertTldHash0x0x, (unsigned long long)lv.hash, (unsigned long long)h);
        lv.hash = h;
        lv.skip_collision = true;
      } else if (rc != KVT1_ERR_DATANOTFOUND) {
        return URL_MATCH_NO_IMAGE;
      }
    }
  }
  return 0;
}

/* Starts the image reads the walk over these levels will make, without
 * deciding anything: wave 0 the filter words, 1 the buckets, 2 the first
 * hash and record of each bucket, 3 what a matching record links to. Run
 * over several URLs wave by wave, their latencies overlap. live holds the
 * levels the previous wave left (bit k: level k); the levels this wave
 * leaves for the next are returned, so that a level the filter or its
 * bucket rules out costs the later waves nothing. The wave is a constant:
 * a batch's loop over its texts then runs without a call per text. */
template <int kWave>
inline uint32_t prefetch_levels(const ShmPtrHash_ &s, const BucketBits_ &bits, const Level *levels, int count,
                                uint32_t live) {
  const unsigned shift = shm_url_bucket_shift();
  if (kWave == 0) {
    for (int k = 0; k < count; k++) {
      if (const uint64_t *word = bucket_bits_word(bits, levels[k].hash))
        __builtin_prefetch(word);
      else
        __builtin_prefetch(&s.pHashMap[2 * (levels[k].hash >> shift)]);
    }
    return count >= 32 ? ~0u : (1u << count) - 1;
  }
  uint32_t kept = 0;
  for (uint32_t rest = live; rest != 0; rest &= rest - 1) {
    const int k = __builtin_ctz(rest);
    const uint64_t b = levels[k].hash >> shift;
    if (kWave == 1) {
      if (bucket_bits_empty(bits, levels[k].hash)) continue;
      __builtin_prefetch(&s.pHashMap[2 * b]);
      kept |= 1u << k;
      continue;
    }
    const uint32_t first = s.pHashMap[2 * b];
    const uint32_t last = s.pHashMap[2 * b + 1];
    const uint64_t lo = first < last ? first : last;
    if (first == kShmBucketEmpty || lo >= s.uiHashCount) continue;
    if (kWave == 2) {
      __builtin_prefetch(&s.pHashIdx_hash[lo]);
      __builtin_prefetch(s.pHashInfo_hash + lo * sizeof(ShmDomainRecord_));
      kept |= 1u << k;
      continue;
    }
    if (s.pHashIdx_hash[lo] != levels[k].hash) continue;
    ShmDomainRecord_ rec;
    memcpy(&rec, s.pHashInfo_hash + lo * sizeof(ShmDomainRecord_), sizeof(rec));
    if ((rec.flags & kShmDomainHasPathList) != 0) {
      if ((uint64_t)rec.link * 8 < s.uiPathInfoSize) __builtin_prefetch(s.pPathInfo + (uint64_t)rec.link * 8);
    } else if (rec.link < s.uiCategoryCount) {
      __builtin_prefetch(s.pCategoryInfo + (uint64_t)rec.link * sizeof(ShmCategoryRecord_));
    }
  }
  return kept;
}

int prepare_levels(CCsMatch &m, const char *fn, PreparedUrl &p, Level *levels, bool trace) {
  const int count = split_levels(p, levels);
  const int rc = convert_levels(m, fn, levels, count, trace);
  return rc != 0 ? rc : count;
}

bool open_path_list(const ShmPtrHash_ &s, const ShmDomainRecord_ &rec, PathList &out) {
  const uint64_t off = (uint64_t)rec.link * 8;
  if (s.pPathInfo == nullptr || off > s.uiPathInfoSize || s.uiPathInfoSize - off < sizeof(ShmPathListHead_))
    return false;
  ShmPathListHead_ head;
  memcpy(&head, s.pPathInfo + off, sizeof(head));
  out.port = head.port;
  out.entry_count = head.entry_count;
  out.remaining = head.entry_count;
  out.cursor = s.pPathInfo + off + sizeof(head);
  out.end = s.pPathInfo + s.uiPathInfoSize;
  return true;
}

int next_path_entry(PathList &l, PathEntry &e) {
  if (l.remaining == 0) return 0;
  if ((size_t)(l.end - l.cursor) < kShmPathEntryOverhead) return kBroken;
  uint16_t len;
  memcpy(&len, l.cursor, 2);
  if ((size_t)(l.end - l.cursor) < kShmPathEntryOverhead + len) return kBroken;
  e.length = len;
  e.text = l.cursor + 2;
  memcpy(&e.category_index, l.cursor + 2 + len, 4);
  l.cursor += kShmPathEntryOverhead + len;
  l.remaining--;
  return 1;
}

int record_flag_byte(const ShmPtrHash_ &s, const ShmDomainRecord_ &rec, uint8_t *flag) {
  *flag = 0;
  if ((rec.flags & kShmDomainHasPathList) == 0) {
    const ShmCategoryRecord_ *c = category_record(s, rec.link);
    if (c == nullptr) return kBroken;
    *flag = c->flag;
    return 0;
  }
  PathList l;
  if (!open_path_list(s, rec, l)) return kBroken;
  PathEntry e;
  uint32_t last = 0;
  bool any = false;
  int rc;
  while ((rc = next_path_entry(l, e)) == 1) {
    last = e.category_index & kShmPathCategoryIndexMask;
    any = true;
  }
  if (rc == kBroken) return kBroken;
  if (any) {
    const ShmCategoryRecord_ *c = category_record(s, last);
    if (c == nullptr) return kBroken;
    *flag = c->flag;
  }
  return 0;
}

}  // namespace cs_walk

using namespace cs_walk;

namespace {

const char kFnMatch3[] = "url_match3";

/* Appends the item of a fixed answer. */
int fixed_answer(url_match3_r_ *r, int category, CUrlComponents &url, const char *fn) {
  const int i = r->count;
  if (i < 0 || i >= URL_MATCH3_R_MAX_CATEGORIES) return category;
  WriteLog(4, fn, match_msg::kRCategory, i, category);
  r->category[i] = category;
  r->level[i] = 0;
  r->reputation[i] = 255;
  r->flag[i] = 0;
  r->domain_length[i] = (int32_t)url.host().length();
  r->path_length[i] = 0;
  r->category_2nd[i] = 0;
  r->category_3rd[i] = 0;
  r->age_rating[i] = 255;
  r->count = i + 1;
  return category;
}

/* The per-record decisions of check-3 matching. */
struct Match3Visitor {
  CCsMatch &m;
  const ShmPtrHash_ &s;
  PreparedUrl &p;
  url_match3_r_ *r;
  int option;
  bool ignore_pp;
  bool trace;

  long best_length = -1;
  int result = URL_MATCH_NOT_FOUND;
  int best_2nd = 0;
  int best_3rd = 0;
  int hits = 0;       /* the hit counter (`level`) */
  int level_hits = 0; /* hits within the current domain level */
  int current_level = -1;

  /* 0 to go on, a refusing code to end the call, URL_MATCH_NO_IMAGE on bad data. */
  int decide(const Level &lv, uint32_t cat_index, bool from_list, uint16_t entry_len) {
    const ShmCategoryRecord_ *cr;
    int rc;
    if (!take_hit(m, s, p, lv, cat_index, from_list, entry_len, kFnMatch3, &cr, &rc)) return rc;
    const int c = cr->category;
    if (lv.level != current_level) {
      current_level = lv.level;
      level_hits = 0;
    }
    if ((option & URL_MATCH_OPT_ALL_PATHS) != 0 && level_hits > 0) {
      if (r->count > 0) r->count--;
      if (hits > 0) hits--;
    }
    level_hits++;
    if (r->count <= URL_MATCH3_R_MAX_CATEGORIES - 1) {
      const int i = r->count;
      if (trace) WriteLog(4, kFnMatch3, match_msg::kRCategory, i, c);
      r->category[i] = c;
      r->level[i] = hits;
      r->reputation[i] = cr->reputation;
      r->flag[i] = 0;
      r->domain_length[i] = (int32_t)lv.text_len;
      r->path_length[i] = entry_len % 256;
      if ((option & URL_MATCH_OPT_CATEGORY_23) != 0) {
        r->category_2nd[i] = cr->category2;
        r->category_3rd[i] = cr->category3;
      } else {
        r->category_2nd[i] = 0;
        r->category_3rd[i] = 0;
      }
      r->age_rating[i] = cr->age_rating;
      r->count = i + 1;
    } else if (trace) {
      WriteLog(4, kFnMatch3, match_msg::kRCount10);
    }
    if ((long)lv.text_len > best_length) {
      best_length = (long)lv.text_len;
      result = c;
      best_2nd = cr->category2;
      best_3rd = cr->category3;
    } else if ((long)lv.text_len == best_length && c < result) {
      result = c;
      best_2nd = cr->category2;
      best_3rd = cr->category3;
    }
    hits++;
    return 0;
  }

  int record(const Level &lv, const ShmDomainRecord_ &rec) {
    auto offer = [&](uint32_t cat_index, const unsigned char *, uint16_t entry_len, bool from_list) {
      return decide(lv, cat_index, from_list, entry_len);
    };
    return offer_record(
        m, s, p, rec, ignore_pp, (option & URL_MATCH_OPT_ALL_PATHS) != 0, kFnMatch3, [] {}, offer);
  }

  int level_end(const Level &) { return 0; }
};

}  // namespace

int CCsMatch::SetUserDB(bool on) {
  user_db_ = on;
  return 0;
}

bool CCsMatch::is_unsupported_url(CUrlComponents &url) {
  if (url.is_ipv4format() || url.is_ipv6format()) return false;
  const std::string_view d = url.matching_domain_view();
  return memchr(d.data(), '.', d.size()) == nullptr;
}

int CCsMatch::fixed_category(CUrlComponents &url) {
  if (is_private_ip_address(url)) return URL_MATCH_CATEGORY_PRIVATE_IP;
  if (is_unsupported_url(url) || is_reverse_lookup_address(url)) return URL_MATCH_CATEGORY_UNSUPPORTED;
  return 0;
}

bool CCsMatch::is_reverse_lookup_address(CUrlComponents &url) {
  const std::string_view d = url.matching_domain_view();
  static const char kIp6[] = ".ip6.arpa";
  static const char kIp4[] = ".in-addr.arpa";
  if (d.size() >= 9 && d.compare(d.size() - 9, 9, kIp6) == 0) {
    WriteLog(4, "is_reverse_lookup_address", match_msg::kDetectedReverseAddressForIPv6);
    return true;
  }
  if (d.size() >= 13 && d.compare(d.size() - 13, 13, kIp4) == 0) {
    WriteLog(4, "is_reverse_lookup_address", match_msg::kDetectedReverseAddressForIPv4);
    return true;
  }
  return false;
}

int CCsMatch::get_domain_fromlist_by_level(unsigned char *out, std::vector<std::string> &labels, int level) {
  if (out == nullptr || labels.empty() || level > kMaxLevels) return 0;
  /* out is a 256-byte buffer: the text stays below that. */
  size_t len = strnlen((const char *)out, kWorkBufferSize - 1);
  int top = level < (int)labels.size() ? level : (int)labels.size();
  for (int i = top - 1; i >= 0; i--) {
    const std::string &label = labels[(size_t)i];
    if (label.empty()) continue;
    for (size_t k = 0; k < label.size() && len < kWorkBufferSize - 1; k++) {
      const unsigned char ch = (unsigned char)label[k];
      out[len++] = (ch >= 'A' && ch <= 'Z') ? (unsigned char)(ch + ('a' - 'A')) : ch;
    }
    if (i > 0 && len < kWorkBufferSize - 1) out[len++] = '.';
  }
  out[len] = '\0';
  return (int)len;
}

long CCsMatch::search_hash_from_map(const uint64_t *hashes, uint32_t a, uint32_t b, uint64_t hash,
                                    std::vector<uint32_t> &out) {
  if (hashes == nullptr) return -1;
  const uint32_t lo = a < b ? a : b;
  const uint32_t hi = a < b ? b : a;
  for (uint64_t i = lo; i <= hi; i++)
    if (hashes[i] == hash) out.push_back((uint32_t)i);
  return (long)out.size();
}

int CCsMatch::tld_binary_search(const unsigned char *values, long lo, long hi, uint64_t hash) {
  if (values == nullptr || hi < lo || hash == 0) return 1;
  while (lo <= hi) {
    const long mid = lo + (hi - lo) / 2;
    uint64_t v;
    memcpy(&v, values + (size_t)mid * 8, 8);
    if (v == hash) return 0;
    if (v < hash)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return 1;
}

namespace {

/* Shared search of both conversion tables; per group the table holds
 * `extra_per_source` further u64 per source hash and `extra_fixed` u64
 * after the sources. 0 found, KVT1_ERR_DATANOTFOUND, or
 * KVT1_ERR_DBFILEINVALID when the group layout runs past the table. */
int tld_search(CCsMatch &m, const unsigned char *table, uint64_t size, uint64_t hash, bool second, uint64_t *out_hash,
               long *out_length) {
  const char *fn = second ? "convert_tld2" : "convert_tld";
  if (table == nullptr || size < 4) {
    if (table != nullptr) log_broken(fn, "conversion table");
    return table == nullptr ? KVT1_ERR_DATANOTFOUND : KVT1_ERR_DBFILEINVALID;
  }
  int32_t groups;
  memcpy(&groups, table, 4);
  if (groups < 0 || (uint64_t)groups > (size - 4) / 4) {
    log_broken(fn, "conversion table group count");
    return KVT1_ERR_DBFILEINVALID;
  }
  uint64_t off = 4 + (uint64_t)groups * 4;
  for (int32_t g = 0; g < groups; g++) {
    int32_t c;
    memcpy(&c, table + 4 + (uint64_t)g * 4, 4);
    if (c < 0) {
      log_broken(fn, "conversion table group size");
      return KVT1_ERR_DBFILEINVALID;
    }
    const uint64_t words = second ? 2 * (uint64_t)c + 2 : (uint64_t)c + 1;
    if (off > size || (size - off) / 8 < words) {
      log_broken(fn, "conversion table group");
      return KVT1_ERR_DBFILEINVALID;
    }
    const unsigned char *group = table + off;
    if (c > 0 && m.tld_binary_search(group + 8, 0, (long)c - 1, hash) == 0) {
      memcpy(out_hash, group, 8);
      if (second && out_length != nullptr) {
        int64_t len;
        memcpy(&len, group + 8 + (uint64_t)c * 8, 8);
        *out_length = (long)len;
      }
      return 0;
    }
    off += words * 8;
  }
  return KVT1_ERR_DATANOTFOUND;
}

}  // namespace

int CCsMatch::convert_tld(const unsigned char *table, uint64_t table_size, uint64_t hash, uint64_t *out) {
  if (out == nullptr) return KVT1_ERR_DATANOTFOUND;
  return tld_search(*this, table, table_size, hash, false, out, nullptr);
}

int CCsMatch::convert_tld2(const unsigned char *table, uint64_t table_size, uint64_t hash, uint64_t *out_hash,
                           long *out_length) {
  if (out_hash == nullptr) return KVT1_ERR_DATANOTFOUND;
  return tld_search(*this, table, table_size, hash, true, out_hash, out_length);
}

int CCsMatch::match_cslpath(const unsigned char *path, unsigned long path_length, unsigned short entry_length) {
  const unsigned long L = entry_length;
  if (L == 0 || L == path_length) return 0;
  if (L > path_length || path == nullptr) return -1;
  if (path[L - 1] == '/') return 0;
  const unsigned char ch = path[L];
  if (path_length == L + 1) return (ch == '/' || ch == '?' || ch == '#') ? 0 : -1;
  return ch == '/' ? 0 : -1;
}

int CCsMatch::url_match3_unspported_url_only(const char *, int option, url_match3_r_ *r, CUrlComponents &url) {
  if (!image_ready(shm_ptr_, "url_match3_unspported_url_only")) return URL_MATCH_NO_IMAGE;
  r->count = 0;
  if (!unsupported_url_check_ || (option & URL_MATCH_OPT_ALL_PATHS) != 0) return 0;
  const int fixed = fixed_category(url);
  return fixed != 0 ? fixed_answer(r, fixed, url, "url_match3_unspported_url_only") : 0;
}

int CCsMatch::url_match3(const char *matching_url, int option, url_match3_r_ *r, CUrlComponents &url) {
  return url_match3(matching_url, option, r, url, nullptr);
}

void CCsMatch::prefetch_match3(size_t n, const char *const *matching_urls, PreparedMatch *preps,
                               CCsMatch *const *matchers, size_t matcher_count) {
  /* A matcher whose filter stays in the core's cache is left out of the
   * waves: nearly every level stops at its filter, at no miss, and the
   * waves would only cost instructions. */
  constexpr size_t kCachedFilterBytes = size_t(256) << 10;
  CCsMatch *ready[4];
  size_t nready = 0;
  CCsMatch *first = nullptr; /* the preparation is the same for all */
  for (size_t k = 0; k < matcher_count && nready < 4; k++) {
    CCsMatch *m = matchers[k];
    if (m == nullptr) continue;
    const ShmPtrHash_ &s = m->shm_ptr_;
    if (s.pShmHead == nullptr || s.pHashIdx_hash == nullptr || s.pHashInfo_hash == nullptr ||
        s.pCategoryInfo == nullptr || s.pPathInfo == nullptr || s.pHashMap == nullptr)
      continue;
    if (first == nullptr) first = m;
    const BucketBits_ &f = m->BucketBits();
    if (f.words == nullptr || f.bytes > kCachedFilterBytes) ready[nready++] = m;
  }
  for (size_t i = 0; i < n; i++) preps[i].text = nullptr;
  if (first == nullptr) return;
  /* Prepared quietly (each url_match3 call logs for itself) and without
   * the image's conversions, which only a few levels have: the reads
   * started for a converted level are only wasted. */
  for (size_t i = 0; i < n; i++) {
    PreparedMatch &pm = preps[i];
    if (prepare_url(*first, kFnMatch3, matching_urls[i], pm.p, false, true) != 0) continue;
    pm.level_count = pm.p.label_count > 0 ? split_levels(pm.p, pm.levels) : 0;
    pm.fixed = kFixedUnknown;
    pm.text = matching_urls[i];
  }
  /* The prepared texts, and the levels each wave leaves for the next per
   * matcher and text. */
  size_t prepared[kMatch3Group];
  size_t np = 0;
  for (size_t i = 0; i < n && i < kMatch3Group; i++)
    if (preps[i].text != nullptr) prepared[np++] = i;
  uint32_t live[4][kMatch3Group];
  auto wave = [&](auto w) {
    constexpr int kWave = decltype(w)::value;
    for (size_t k = 0; k < nready; k++) {
      const ShmPtrHash_ &s = ready[k]->shm_ptr_;
      const BucketBits_ &bits = ready[k]->bucket_bits_;
      for (size_t j = 0; j < np; j++) {
        if (kWave > 0 && live[k][j] == 0) continue;
        const PreparedMatch &pm = preps[prepared[j]];
        live[k][j] = prefetch_levels<kWave>(s, bits, pm.levels, pm.level_count, kWave == 0 ? 0 : live[k][j]);
      }
    }
  };
  wave(std::integral_constant<int, 0>());
  wave(std::integral_constant<int, 1>());
  wave(std::integral_constant<int, 2>());
  wave(std::integral_constant<int, 3>());
}

int CCsMatch::url_match3_many(size_t n, const char *const *matching_urls, int option, url_match3_r_ *rs,
                              CUrlComponents *const *urls, int *results) {
  CCsMatch *self = this;
  for (size_t g = 0; g < n; g += kMatch3Group) {
    const size_t m = n - g < kMatch3Group ? n - g : kMatch3Group;
    PreparedMatch prep[kMatch3Group];
    prefetch_match3(m, matching_urls + g, prep, &self, 1);
    for (size_t i = 0; i < m; i++)
      results[g + i] = url_match3(matching_urls[g + i], option, &rs[g + i], *urls[g + i], &prep[i]);
  }
  return 0;
}

int CCsMatch::url_match3(const char *matching_url, int option, url_match3_r_ *r, CUrlComponents &url,
                         PreparedMatch *prep) {
  if (!image_ready(shm_ptr_, kFnMatch3)) return URL_MATCH_NO_IMAGE;
  r->count = 0;
  const bool trace = trace_on();
  /* A preparation is taken over only without tracing, so that every
   * call writes its own trace lines, and failures are never kept, so
   * that every call logs its own refusal. */
  const bool take = prep != nullptr && !trace && prep->text == matching_url && matching_url != nullptr;
  int fixed = kFixedUnknown;
  if (unsupported_url_check_ && (option & URL_MATCH_OPT_ALL_PATHS) == 0) {
    fixed = take && prep->fixed != kFixedUnknown ? prep->fixed : fixed_category(url);
    if (fixed != 0) return fixed_answer(r, fixed, url, kFnMatch3);
  }

  PreparedUrl local;
  PreparedUrl *pp = &local;
  Level own_levels[kMaxLevels];
  Level *levels = own_levels; /* as prepared: before this image's conversions */
  int count = 0;
  int rc;
  if (take) {
    if (fixed != kFixedUnknown) prep->fixed = fixed;
    pp = &prep->p;
    pp->coded = false; /* the path code is the matcher's */
    count = prep->level_count;
    levels = prep->levels;
  } else {
    if (prep != nullptr) {
      prep->text = nullptr;
      pp = &prep->p;
      levels = prep->levels;
    }
    rc = prepare_url(*this, kFnMatch3, matching_url, *pp, trace);
    if (rc != 0) return rc;
    if (pp->label_count > 0) count = split_levels(*pp, levels);
    if (prep != nullptr) {
      prep->level_count = count;
      prep->fixed = fixed;
      prep->text = matching_url;
    }
  }
  PreparedUrl &p = *pp;

  Match3Visitor v{*this, shm_ptr_, p, r, option, ignore_protocol_port_matching_, trace};
  if (p.label_count > 0) {
    /* The conversions work on a copy: the preparation stays the one any
     * matcher can start from. Most images have none. */
    Level converted[kMaxLevels];
    const Level *walked = levels;
    rc = 0;
    if (shm_ptr_.pTranslateTable2 != nullptr || shm_ptr_.pTranslateTable != nullptr) {
      memcpy(converted, levels, sizeof(Level) * (size_t)count);
      rc = convert_levels(*this, kFnMatch3, converted, count, trace);
      walked = converted;
    }
    if (rc == 0) rc = walk_prepared(*this, kFnMatch3, p, walked, count, v, trace);
    if (rc == KVT1_ERR_CATEGORISE_BLOCKED_CSL || rc == KVT1_ERR_CATEGORISE_BLOCKED_NPI || rc == URL_MATCH_NO_IMAGE)
      return rc;
  }
  int result = v.result;
  if ((option & URL_MATCH_OPT_CATEGORY_23) != 0 && (option & URL_MATCH_OPT_RETURNED) != 0) {
    r->category_2nd[0] = v.best_2nd;
    r->category_3rd[0] = v.best_3rd;
  }
  if (!IsSmallDB()) result = keyworddb_match3(matching_url, option, r, url, result);
  return result;
}

bool CCsMatch::url_match3_misses(const char *matching_url, int option, CUrlComponents &url, PreparedMatch *prep) {
  /* Only where the call would write nothing and keep no hit of a keyword
   * database: no tracing, a ready small image. Levels an image converts
   * meet its filter converted, so those images are always called. */
  if (prep == nullptr || matching_url == nullptr || !IsSmallDB() || trace_on()) return false;
  if (!image_ready(shm_ptr_, kFnMatch3) || bucket_bits_.words == nullptr) return false;
  if (shm_ptr_.pTranslateTable2 != nullptr || shm_ptr_.pTranslateTable != nullptr) return false;
  if (prep->text != matching_url) {
    /* Prepared as the call would, for the next matcher to take over; a
     * failure is left to the call, which logs it. */
    prep->text = nullptr;
    if (prepare_url(*this, kFnMatch3, matching_url, prep->p, false, true) != 0) return false;
    prep->level_count = prep->p.label_count > 0 ? split_levels(prep->p, prep->levels) : 0;
    prep->fixed = kFixedUnknown;
    prep->text = matching_url;
  }
  if (unsupported_url_check_ && (option & URL_MATCH_OPT_ALL_PATHS) == 0) {
    if (prep->fixed == kFixedUnknown) prep->fixed = fixed_category(url);
    if (prep->fixed != 0) return false;
  }
  for (int k = 0; k < prep->level_count; k++)
    if (!bucket_bits_empty(bucket_bits_, prep->levels[k].hash)) return false;
  return true;
}
