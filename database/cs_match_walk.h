/* The walk over a URL image shared by the check-3 and check-2 matchers:
 * splitting the URL, the domain levels from the longest down, the hash
 * bucket, the top-level-domain conversions and bounded access to domain
 * records, path lists and category records.
 *
 * The image is outside input. Attaching bounds every block by the mapping
 * (the ui* extents of the pointer set); everything read inside a block
 * (bucket ranges, record links, path list lengths, category indexes, the
 * conversion tables' group counts) is checked here before it is followed.
 * A check that fails makes the match answer URL_MATCH_NO_IMAGE. */
#ifndef KVT1_DATABASE_CS_MATCH_WALK_H
#define KVT1_DATABASE_CS_MATCH_WALK_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <xxhash.h>

#include "common/log/trace_log.h"
#include "database/cs_match.h"
#include "database/image_format.h"
#include "kvt1.h"

namespace cs_walk {

/* Matching reads at most this much of the matching URL. */
constexpr size_t kWorkBufferSize = 256;
constexpr size_t kMaxUrlCopy = 254;
constexpr int kMaxLevels = 20;

/* Internal result of the bounded readers: the image data is inconsistent. */
constexpr int kBroken = -1;
/* A visitor's code that ends the walk early without an error. */
constexpr int kStop = 1;

inline bool trace_on() { return trace_log_get_level() >= 4; }

/* A URL split as the matchers need it. Everything is fixed-size and on
 * the stack: no heap memory is taken per URL, and only what the walk reads
 * is written. */
struct PreparedUrl {
  unsigned char work[kWorkBufferSize];
  /* Only the scheme code, the port and the label lengths are filled: the
   * walk and the item texts read nothing else of it. */
  burldata_ burl;
  unsigned char *scheme;
  unsigned char *host; /* domain part as split, with its port */
  unsigned char *path; /* as split (after the separator); null when none */
  unsigned char separator;
  /* The path as matched: the split path, with the separator in front when
   * the host was followed by '?' or '#'. */
  char path_text[kWorkBufferSize + 2];
  size_t path_len;
  bool has_path;
  /* The host's labels as positions in host, rightmost first (at most the
   * 20 rightmost), as the domain analysis finds them. */
  int label_count;
  uint8_t label_off[kMaxLevels];
  uint8_t label_len[kMaxLevels];
  unsigned char coded_path[kWorkBufferSize + 2];
  bool coded;
  /* The longest level text; every shorter level is a suffix of it. */
  unsigned char domain_text[kWorkBufferSize];
};

/* One domain level of the walk. */
struct Level {
  int level;
  const unsigned char *text; /* NUL-terminated, inside PreparedUrl::domain_text */
  size_t text_len;
  uint64_t hash;
  long domain_length;  /* after a conversion by table 2 */
  bool skip_collision; /* conversion by table 1 */
  bool blocking;
};

/* A bounded view of one path list. */
struct PathList {
  uint16_t port;
  uint32_t entry_count;
  const unsigned char *cursor; /* next entry */
  const unsigned char *end;    /* end of block 34 */
  uint32_t remaining;
};

struct PathEntry {
  uint16_t length;
  const unsigned char *text;
  uint32_t category_index;
};

/* Steps shared by all passes: the copy, the split, the separator rule and
 * the domain analysis. 0, URL_MATCH_INVALID_URL or URL_MATCH_UNSUPPORTED_SCHEME. */
int prepare_url(CCsMatch &m, const char *fn, const char *matching_url, PreparedUrl &p, bool trace, bool quiet = false);

/* Codes the matched path once per call. */
void code_path(CCsMatch &m, PreparedUrl &p);

/* The matched path as this matcher codes it, coded the first time a path
 * entry is compared: most URLs meet no path list at all. */
inline const unsigned char *coded_path(CCsMatch &m, PreparedUrl &p) {
  if (!p.coded) code_path(m, p);
  return p.coded_path;
}

/* Default port of a scheme code. */
inline unsigned default_port(uint8_t scheme) {
  return scheme == kShmSchemeFtp ? 21u : scheme == kShmSchemeHttps ? 443u : 80u;
}

/* Category record idx, or null when it lies outside block 33. */
inline const ShmCategoryRecord_ *category_record(const ShmPtrHash_ &s, uint64_t idx) {
  if (s.pCategoryInfo == nullptr || idx >= s.uiCategoryCount) return nullptr;
  return reinterpret_cast<const ShmCategoryRecord_ *>(s.pCategoryInfo) + idx;
}

/* Opens the path list of a domain record; false when it lies outside block 34. */
bool open_path_list(const ShmPtrHash_ &s, const ShmDomainRecord_ &rec, PathList &out);

/* 1 with the next entry, 0 at the end of the list, kBroken when the entry
 * runs past block 34. */
int next_path_entry(PathList &l, PathEntry &e);

/* Flag byte for the check-2 unmatched-path pass: that of the category
 * record of a domain-wide record, or of the last entry of its path list
 * (0 for an empty list). kBroken on bad data. */
int record_flag_byte(const ShmPtrHash_ &s, const ShmDomainRecord_ &rec, uint8_t *flag);

/* The image checks every matcher starts with: an image is attached and
 * has the blocks the walk reads. Logs which is missing. */
bool image_ready(const ShmPtrHash_ &s, const char *fn);

/* Logs that the image data is inconsistent. */
void log_broken(const char *fn, const char *what);

/* The first step of every hit of both matchers: its category record and
 * what a blocking category answers. true with *cr when the hit is taken;
 * false with *rc the visitor returns: 0 to go on (a blocking entry that
 * does not apply here), a KVT1_ERR_CATEGORISE_BLOCKED_* code, or
 * URL_MATCH_NO_IMAGE on an index outside block 33. */
inline bool take_hit(CCsMatch &m, const ShmPtrHash_ &s, const PreparedUrl &p, const Level &lv, uint32_t cat_index,
                     bool from_list, uint16_t entry_len, const char *fn, const ShmCategoryRecord_ **cr, int *rc) {
  *cr = category_record(s, cat_index);
  if (*cr == nullptr) {
    log_broken(fn, "category index");
    *rc = URL_MATCH_NO_IMAGE;
    return false;
  }
  const int c = (*cr)->category;
  if (c != kShmCategoryBlockedCsl && c != kShmCategoryBlockedNpi) return true;
  *rc = 0;
  if (!lv.blocking) return false;
  if (from_list && m.match_cslpath((const unsigned char *)p.path_text, p.path_len, entry_len) != 0) return false;
  *rc = c == kShmCategoryBlockedCsl ? KVT1_ERR_CATEGORISE_BLOCKED_CSL : KVT1_ERR_CATEGORISE_BLOCKED_NPI;
  return false;
}

/* A candidate record as both matchers offer it: a record with a path list
 * offers each entry the URL's path begins with (every entry when
 * all_paths), a domain-wide record offers itself; scheme and port must
 * agree unless ignore_pp. on_list() runs once the list is open, before the
 * scheme check; offer(cat_index, entry, entry_len, from_list) decides each
 * offer and a nonzero answer ends the record with it. */
template <class OnList, class Offer>
int offer_record(CCsMatch &m, const ShmPtrHash_ &s, PreparedUrl &p, const ShmDomainRecord_ &rec, bool ignore_pp,
                 bool all_paths, const char *fn, OnList on_list, Offer offer) {
  if ((rec.flags & kShmDomainHasPathList) == 0) {
    if (!ignore_pp && (rec.scheme != p.burl.scheme || p.burl.port != default_port(p.burl.scheme))) return 0;
    return offer(rec.link, nullptr, 0, false);
  }
  PathList l;
  if (!open_path_list(s, rec, l)) {
    log_broken(fn, "path list offset");
    return URL_MATCH_NO_IMAGE;
  }
  on_list();
  if (!ignore_pp && (rec.scheme != p.burl.scheme || l.port != p.burl.port)) return 0;
  PathEntry e;
  int rc;
  while ((rc = next_path_entry(l, e)) == 1) {
    const bool takes_part =
        e.length == 0 || all_paths || (e.length <= p.path_len && memcmp(coded_path(m, p), e.text, e.length) == 0);
    if (!takes_part) continue;
    rc = offer(e.category_index & kShmPathCategoryIndexMask, e.text, e.length, true);
    if (rc != 0) return rc;
  }
  if (rc == kBroken) {
    log_broken(fn, "path list entry");
    return URL_MATCH_NO_IMAGE;
  }
  return 0;
}

/* The walk over the domain levels. The visitor gets:
 *   int record(const Level &, const ShmDomainRecord_ &)   per candidate record after the
 *                                  collision check; nonzero ends the walk with that code
 *   int level_end(const Level &)   after a level with candidates; nonzero ends the walk
 * Returns 0 when the walk ran to its end, the visitor's code otherwise, or
 * URL_MATCH_NO_IMAGE when the image data is inconsistent. */
/* Text, hash and conversion of every level, longest first, with the
 * blocking switch as the walk sets it. Returns the number of levels, or
 * URL_MATCH_NO_IMAGE when a conversion table is inconsistent. */
int prepare_levels(CCsMatch &m, const char *fn, PreparedUrl &p, Level *levels, bool trace);
/* The image-independent part of prepare_levels: texts and plain hashes. */
int split_levels(PreparedUrl &p, Level *levels);
/* The image's conversions of the plain hashes. 0 or URL_MATCH_NO_IMAGE. */
int convert_levels(CCsMatch &m, const char *fn, Level *levels, int count, bool trace);

/* What check-3 matching prepares from the matching text alone: the split
 * URL and its levels before any image's conversion. One check that asks
 * the small and then the main database hands the same object to both
 * calls, so the second starts from what the first prepared. It is only
 * filled by a successful preparation, and only used for the text it was
 * filled from. */
struct PreparedMatch {
  PreparedMatch() : text(nullptr) {} /* nothing else is read before it is filled */
  const char *text;                  /* null until filled */
  PreparedUrl p;
  int level_count;
  Level levels[kMaxLevels];
  /* The fixed answer of the URL where unsupported URLs are checked (a
   * category, 0 for none, kFixedUnknown until decided): the same for every
   * matcher of the check. */
  int fixed;
};

constexpr int kFixedUnknown = -1;

template <class Visitor>
int walk_prepared(CCsMatch &m, const char *fn, PreparedUrl &p, const Level *levels, int count, Visitor &v, bool trace) {
  const ShmPtrHash_ &s = m.GetShmPtr();
  /* Empty buckets, which most levels of most URLs meet, are known from
   * the matcher's bitmap without reading the bucket table. */
  const BucketBits_ &bits = m.BucketBits();
  const unsigned shift = shm_url_bucket_shift();
  bool empty[kMaxLevels];
  bool any = false;
  for (int k = 0; k < count; k++) {
    empty[k] = bucket_bits_empty(bits, levels[k].hash);
    any |= !empty[k];
  }
  if (!any) return 0; /* no level has a candidate */

  /* The levels are independent: start every bucket read, then every
   * first hash and record read, before walking, so that the memory
   * latencies of one URL overlap instead of adding up. */
  for (int k = 0; k < count; k++)
    if (!empty[k]) __builtin_prefetch(&s.pHashMap[2 * (levels[k].hash >> shift)]);
  uint32_t lo_of[kMaxLevels], hi_of[kMaxLevels];
  for (int k = 0; k < count; k++) {
    if (empty[k]) {
      lo_of[k] = 1;
      hi_of[k] = 0;
      continue;
    }
    const uint64_t b = levels[k].hash >> shift;
    const uint32_t first = s.pHashMap[2 * b];
    const uint32_t last = s.pHashMap[2 * b + 1];
    if (first == kShmBucketEmpty) {
      lo_of[k] = 1;
      hi_of[k] = 0;
      continue;
    }
    lo_of[k] = first < last ? first : last;
    hi_of[k] = first < last ? last : first;
    if ((uint64_t)hi_of[k] >= s.uiHashCount) {
      log_broken(fn, "hash bucket");
      return URL_MATCH_NO_IMAGE;
    }
    __builtin_prefetch(&s.pHashIdx_hash[lo_of[k]]);
    __builtin_prefetch(s.pHashInfo_hash + (uint64_t)lo_of[k] * sizeof(ShmDomainRecord_));
  }

  const uint64_t *hashes = s.pHashIdx_hash;
  const ShmDomainRecord_ *records = reinterpret_cast<const ShmDomainRecord_ *>(s.pHashInfo_hash);
  /* Third wave: what the first candidate record of each level links to. */
  for (int k = 0; k < count; k++) {
    if (lo_of[k] > hi_of[k] || hashes[lo_of[k]] != levels[k].hash) continue;
    const ShmDomainRecord_ &rec = records[lo_of[k]];
    if ((rec.flags & kShmDomainHasPathList) != 0) {
      if ((uint64_t)rec.link * 8 < s.uiPathInfoSize) __builtin_prefetch(s.pPathInfo + (uint64_t)rec.link * 8);
    } else if (rec.link < s.uiCategoryCount) {
      __builtin_prefetch(s.pCategoryInfo + (uint64_t)rec.link * sizeof(ShmCategoryRecord_));
    }
  }
  for (int k = 0; k < count; k++) {
    const Level &lv = levels[k];
    if (lo_of[k] > hi_of[k]) continue;
    bool candidates = false;
    for (uint64_t i = lo_of[k]; i <= hi_of[k]; i++) {
      if (hashes[i] != lv.hash) continue;
      candidates = true;
      const ShmDomainRecord_ &rec = records[i];
      if (rec.domain_length != (uint8_t)(lv.domain_length & 0xFF)) {
        if (!lv.skip_collision) continue;
        if (trace)
          WriteLog(4, fn, "skip collision check. [%d != %d]", (int)rec.domain_length, (int)(lv.domain_length & 0xFF));
      }
      int rc = v.record(lv, rec);
      if (rc != 0) return rc;
    }
    if (candidates) {
      int rc = v.level_end(lv);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

template <class Visitor>
int walk_levels(CCsMatch &m, const char *fn, PreparedUrl &p, Visitor &v, bool trace) {
  Level levels[kMaxLevels];
  const int count = prepare_levels(m, fn, p, levels, trace);
  if (count < 0) return count;
  return walk_prepared(m, fn, p, levels, count, v, trace);
}

}  // namespace cs_walk

#endif
