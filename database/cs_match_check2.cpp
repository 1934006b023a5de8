/* Check-2 matching: items that carry the matched URL text and the entry's
 * flag byte, longest or cascade selection, and the unmatched-path pass for
 * items marked HAS_RIGHT. */
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "common/log/trace_log.h"
#include "common/url_components.h"
#include "database/cs_match.h"
#include "database/cs_match_walk.h"
#include "database/image_format.h"
#include "database/match_messages.h"
#include "kvt1.h"

using namespace cs_walk;

namespace {

// Walks the levels of a prepared URL through one image and gathers the matches as items in the
// caller's result record. url_match2 runs walk_levels with Match2Visitor, whose hits go through
// get_result, which builds the domain and path texts and appends an item. For an item flagged
// HASRIGHT, a second walk with UnmatchedVisitor may append a further item with a longer path.
// Longest mode then cuts the record down to one item, while cascade mode leaves them side by side.
// Items are appended after whatever the record already counts, so it must come in cleared.
const char kFnMatch2[] = "url_match2";
const char kFnUnmatched[] = "url_match_turl_get_unmatching_path";
constexpr size_t kTurlSize = 256;
// An added item's text holds at most 254 characters: copy_text is then given kTurlMax + 1 as its
// capacity, which puts the end mark at index 254 at the latest.
constexpr size_t kTurlMax = 254;

/* Bounded copy into a 256-byte text slot. */
void copy_text(char *dst, size_t cap, const char *a, const char *b = "") {
  // The first text is served first and the second gets what is left, cut without notice: with cap
  // 255, 250 characters of a leave room for 4 of b. cap must be at least 1, and dst must not
  // overlap a or b because of memcpy.
  size_t la = strnlen(a, cap - 1);
  memcpy(dst, a, la);
  size_t lb = strnlen(b, cap - 1 - la);
  memcpy(dst + la, b, lb);
  dst[la + lb] = '\0';
}

// Does not touch path and path_length, and with a null cr leaves the category fields alone too, so
// the caller has to clear u beforehand.
void fill_hit(urldata_ &u, const PreparedUrl &p, const ShmCategoryRecord_ *cr) {
  u.burl = &p.burl;
  u.domain = p.host;
  if (cr != nullptr) {
    u.category = cr->category;
    u.flag = cr->flag;
    u.reputation = cr->reputation;
    u.category_2nd = cr->category2;
    u.category_3rd = cr->category3;
    u.age_rating = cr->age_rating;
  }
}

// url_match2 fills the members without a default by position, so their order must agree with the
// initializer there.
struct Match2Visitor {
  CCsMatch &m;
  const ShmPtrHash_ &s;
  PreparedUrl &p;
  url_match2_r_ *r;
  bool ignore_pp;

  // Starts below any real length, so the first hit always sets result.
  long best_length = -1;
  int result = URL_MATCH_NOT_FOUND;
  bool marker = false;
  urldata_ kept{};

  // Handles one hit: take_hit decides whether it counts, and when it does not, rc is handed back
  // to the walk. A counted hit is appended to r and also competes for result, the single category
  // url_match2 returns.
  int decide(const Level &lv, uint32_t cat_index, const unsigned char *entry, uint16_t entry_len, bool from_list) {
    const ShmCategoryRecord_ *cr;
    int rc;
    if (!take_hit(m, s, p, lv, cat_index, from_list, entry_len, kFnMatch2, &cr, &rc)) return rc;
    const int c = cr->category;
    urldata_ u;
    memset(&u, 0, sizeof(u));
    fill_hit(u, p, cr);
    // Only an entry from a path list has a path. Otherwise path stays null from the memset, and
    // get_result_path turns that into an empty text.
    if (from_list) {
      u.path = entry;
      u.path_length = (uint8_t)(entry_len % 256);
    }
    m.get_result(&p.burl, &u, r, c, lv.text);
    // The hit with the longer level text decides the result, and on equal length the smaller
    // category number does: 7 followed by 3 on the same level gives 3. An item that get_result
    // drops because r is full still takes part here.
    if ((long)lv.text_len > best_length) {
      best_length = (long)lv.text_len;
      result = c;
    } else if ((long)lv.text_len == best_length && c < result) {
      result = c;
    }
    return 0;
  }

  // Leaves the scheme, port and path checks to offer_record and supplies only the two callbacks.
  int record(const Level &lv, const ShmDomainRecord_ &rec) {
    // Only the first call fills kept. Its flag stays 0, and url_match2 uses it to report an
    // unmatched domain when no entry gave a category.
    auto on_list = [this] {
      if (!marker) {
        marker = true;
        memset(&kept, 0, sizeof(kept));
        kept.burl = &p.burl;
        kept.domain = p.host;
      }
    };
    auto offer = [&](uint32_t cat_index, const unsigned char *entry, uint16_t entry_len, bool from_list) {
      return decide(lv, cat_index, entry, entry_len, from_list);
    };
    return offer_record(m, s, p, rec, ignore_pp, false, kFnMatch2, on_list, offer);
  }

  // Returning 0 lets the walk go on to the next level, so shorter domains add their items as well.
  int level_end(const Level &) { return 0; }
};

/* The unmatched-path pass: the longest beginning of the URL's path that
 * leads away from every entry of another category. */
struct UnmatchedVisitor {
  // The members down to flag are set by position in url_match_turl_get_unmatching_path, so the two
  // orders must agree.
  CCsMatch &m;
  const ShmPtrHash_ &s;
  PreparedUrl &p;
  bool ignore_pp;
  bool trace;
  int target;   /* T */
  int dl;       /* DL, -1 in longest matching */
  int pl;       /* PL */
  uint8_t flag; /* F */

  std::string in_path{};       /* P */
  std::string out_path{};      /* O */
  char domain[kTurlSize] = {}; /* D */
  // Set when out_path is the whole in_path because an entry differs only at its last character. It
  // tells this case from the one where in_path is the beginning of a longer entry, which also
  // makes out_path the whole path but keeps HASRIGHT.
  bool equal_marker = false;   /* S */
  bool domain_matched = false;

  // Updates out_path for one entry path g of another category. Both texts start with "/" or are
  // empty, an empty g standing for the whole domain. The length k of their common beginning,
  // compared without regard to case, selects one of four cases.
  void compare(const std::string &g, int c) {
    if (trace) {
      WriteLog(4, kFnUnmatched, match_msg::kPath, in_path.c_str());
      WriteLog(4, kFnUnmatched, match_msg::kFilterPath, g.c_str());
      WriteLog(4, kFnUnmatched, match_msg::kFilterCatid, c);
    }
    const std::string &P = in_path;
    size_t k = 0;
    while (k < P.size() && k < g.size() && tolower((unsigned char)P[k]) == tolower((unsigned char)g[k])) k++;
    if (k == P.size() && k == g.size()) return;
    // g is a proper beginning of the URL's path, so what was found so far lies under another
    // category and is dropped. In longest matching it is kept if it already starts with g. An
    // empty g satisfies that every time, so there a whole-domain entry never clears out_path.
    if (k == g.size()) {
      WriteLog(4, kFnUnmatched, match_msg::kFilterPathInPathForwardedMatched);
      if (dl == -1 && out_path.size() >= g.size() && strncasecmp(out_path.c_str(), g.c_str(), g.size()) == 0) {
        WriteLog(4, kFnUnmatched, match_msg::kNotClearForwardedMatchedFromLongestDomain, out_path.c_str(), g.c_str());
        return;
      }
      out_path.clear();
      WriteLog(4, kFnUnmatched, match_msg::kForwardMatchedFilterOutPath, out_path.c_str());
      equal_marker = false;
      return;
    }
    // The URL's path ends inside g, so no beginning of it leads away from this entry. The whole
    // path is taken, and the cleared marker makes the caller keep HASRIGHT.
    if (k == P.size()) {
      WriteLog(4, kFnUnmatched, match_msg::kInPathFilterPathForwardedMatched);
      out_path = P;
      WriteLog(4, kFnUnmatched, match_msg::kForwardMatchedInputOutPath, out_path.c_str());
      equal_marker = false;
      return;
    }
    // One character past the common part is enough to leave g: "/news/today" against "/news/sport"
    // shares 6 characters and gives "/news/t". The longest such beginning over the entries is
    // kept, since a shorter one could still lead into another entry, and it must also be longer
    // than the item's own path.
    const size_t clen = k + 1;
    if ((long)clen > (long)pl && clen > out_path.size()) {
      out_path.assign(P, 0, clen);
      WriteLog(4, kFnUnmatched, match_msg::kUnmatchedOutPath, out_path.c_str());
      if (out_path == P) equal_marker = true;
    }
  }

  int record(const Level &lv, const ShmDomainRecord_ &rec) {
    const bool has_list = (rec.flags & kShmDomainHasPathList) != 0;
    PathList l;
    if (has_list) {
      if (!open_path_list(s, rec, l)) {
        log_broken(kFnUnmatched, "path list offset");
        return URL_MATCH_NO_IMAGE;
      }
      if (!ignore_pp && (rec.scheme != p.burl.scheme || l.port != p.burl.port)) return 0;
    } else if (!ignore_pp && (rec.scheme != p.burl.scheme || p.burl.port != default_port(p.burl.scheme))) {
      return 0;
    }
    uint8_t rec_flag = 0;
    if (record_flag_byte(s, rec, &rec_flag) != 0) {
      log_broken(kFnUnmatched, "record flag");
      return URL_MATCH_NO_IMAGE;
    }
    if (!domain_matched) {
      WriteLog(4, kFnUnmatched, match_msg::kOutDomainMatched0);
      urldata_ u;
      memset(&u, 0, sizeof(u));
      u.burl = &p.burl;
      u.domain = p.host;
      char d[kTurlSize];
      m.get_result_domain(&p.burl, &u, d, lv.text);
      if (dl >= 0 && (long)strlen(d) != (long)dl) return 0;
      copy_text(domain, sizeof(domain), d);
      // The flag of the first accepted record replaces the one passed in, and together with domain
      // it goes into the appended item. Later records leave both alone.
      flag = rec_flag;
    } else {
      WriteLog(4, kFnUnmatched, match_msg::kOutDomainMatched02);
    }

    if (has_list) {
      PathEntry e;
      int rc;
      while ((rc = next_path_entry(l, e)) == 1) {
        // The index is masked before the lookup, because the stored value can have bits outside
        // kShmPathCategoryIndexMask.
        const ShmCategoryRecord_ *cr = category_record(s, e.category_index & kShmPathCategoryIndexMask);
        if (cr == nullptr) {
          log_broken(kFnUnmatched, "category index");
          return URL_MATCH_NO_IMAGE;
        }
        const int c = cr->category;
        if (c == kShmCategoryBlockedCsl || c == kShmCategoryBlockedNpi) {
          /* A refusing entry counts only where it matches the path. */
          const bool matches =
              e.length == 0 || (e.length <= p.path_len && memcmp(coded_path(m, p), e.text, e.length) == 0);
          if (lv.blocking && matches && m.match_cslpath((const unsigned char *)p.path_text, p.path_len, e.length) == 0)
            return c == kShmCategoryBlockedCsl ? KVT1_ERR_CATEGORISE_BLOCKED_CSL : KVT1_ERR_CATEGORISE_BLOCKED_NPI;
          continue;
        }
        // Entries of the item's own category do not limit the path, because leaving them for a
        // longer path does not change the category.
        if (c == target) {
          WriteLog(4, kFnUnmatched, match_msg::kTargetCatidStrFilterSiCategory, target, target);
          continue;
        }
        std::string g;
        if (e.length > 0) {
          // One byte more than can be decoded, all cleared, so the text is terminated even at the
          // full 256 bytes.
          unsigned char dec[kTurlSize + 1];
          memset(dec, 0, sizeof(dec));
          m.Dec8bit(dec, e.text, e.length < kTurlSize ? e.length : kTurlSize);
          // Entries are stored without the leading slash, and in_path has one, so it is put back
          // before comparing. An entry of length 0 skips this and is compared as an empty text.
          g = "/";
          g += (const char *)dec;
        }
        compare(g, c);
      }
      if (rc == kBroken) {
        log_broken(kFnUnmatched, "path list entry");
        return URL_MATCH_NO_IMAGE;
      }
    } else {
      const ShmCategoryRecord_ *cr = category_record(s, rec.link);
      if (cr == nullptr) {
        log_broken(kFnUnmatched, "category index");
        return URL_MATCH_NO_IMAGE;
      }
      const int c = cr->category;
      if (c == kShmCategoryBlockedCsl || c == kShmCategoryBlockedNpi) {
        if (lv.blocking)
          return c == kShmCategoryBlockedCsl ? KVT1_ERR_CATEGORISE_BLOCKED_CSL : KVT1_ERR_CATEGORISE_BLOCKED_NPI;
        // A refusing record outside a blocking level has no say on the path, but it still marks
        // the domain as found, which ends a cascade walk after this level.
        domain_matched = true;
        return 0;
      }
      if (c == target)
        WriteLog(4, kFnUnmatched, match_msg::kTargetCatidStrFilterSiCategory, target, target);
      else
        compare(std::string(), c);
    }
    domain_matched = true;
    return 0;
  }

  // In cascade matching the item's own level is enough. Longest matching (dl of -1) goes through
  // the remaining levels too, as entries of a shorter domain can also limit the path.
  int level_end(const Level &) { return (dl >= 0 && domain_matched) ? kStop : 0; }
};

}  // namespace

long CCsMatch::get_result_domain(const burldata_ *b, urldata_ *, char *out, const unsigned char *domain_text) {
  const uint8_t scheme = b->scheme;
  const char *prefix = scheme == kShmSchemeFtp ? "ftp://" : scheme == kShmSchemeHttps ? "https://" : "http://";
  char port[16] = "";
  if (b->port != default_port(scheme)) snprintf(port, sizeof(port), ":%d", (int)b->port);
  char tmp[kTurlSize];
  copy_text(tmp, sizeof(tmp), prefix, domain_text != nullptr ? (const char *)domain_text : "");
  copy_text(out, kTurlSize, tmp, port);
  return 0;
}

long CCsMatch::get_result_path(const burldata_ *, urldata_ *u, char *out) {
  out[0] = '\0';
  // No path gives an empty text, whereas a path of length 0 gives "/" below. The item's
  // path_length is then 0 or 1.
  if (u == nullptr || u->path == nullptr) return 0;
  unsigned char dec[kTurlSize];
  /* Dec8bit leaves a byte without a code as it was: only the bytes it
   * may touch and the end mark need clearing (path_length < 256). */
  memset(dec, 0, (size_t)u->path_length + 1);
  Dec8bit(dec, u->path, u->path_length);
  copy_text(out, kTurlSize, "/", (const char *)dec);
  return 0;
}

long CCsMatch::get_result(const burldata_ *b, urldata_ *u, url_match2_r_ *r, int category,
                          const unsigned char *domain_text) {
  char domain[kTurlSize];
  get_result_domain(b, u, domain, domain_text);
  if (category != 0) {
    char path[kTurlSize];
    get_result_path(b, u, path);
    WriteLog(4, "get_result", match_msg::kGetMatchedPathFromCatidDomainPath, category, domain, path);
    // A full record drops the item with only a log line. The return value is 0 either way, so a
    // caller can tell only by r->count.
    if (r->count > URL_MATCH_TURL_R_MAX_CATEGORIES - 1) {
      WriteLog(2, "get_result", match_msg::kFailedToAddResultCountURLMATCH);
      return 0;
    }
    const int i = r->count < 0 ? 0 : r->count;
    r->category[i] = category;
    r->category_2nd[i] = u->category_2nd;
    r->category_3rd[i] = u->category_3rd;
    char turl[kTurlSize];
    copy_text(turl, kTurlMax + 1, domain, path);
    memcpy(r->turl[i], turl, sizeof(turl));
    r->flag[i] = u->flag;
    // Both lengths are measured before the joined text is cut, so for a long URL they can add up
    // to more than the 254 characters kept in turl.
    r->domain_length[i] = (int32_t)strlen(domain);
    r->path_length[i] = (int32_t)strlen(path);
    r->reputation[i] = u->reputation;
    r->age_rating[i] = u->age_rating;
    r->count = i + 1;
    return 0;
  }
  WriteLog(4, "get_result", match_msg::kGetUnmatchedDomain);
  if (r->count > URL_MATCH_TURL_R_MAX_CATEGORIES - 1) {
    WriteLog(2, "get_result", match_msg::kFailedToAddResultCountURLMATCH);
    return 0;
  }
  const int i = r->count < 0 ? 0 : r->count;
  r->category[i] = 0;
  r->category_2nd[i] = 0;
  r->category_3rd[i] = 0;
  copy_text(r->turl[i], kTurlMax + 1, domain);
  // Of the given flag only the HASLEFT bit is carried over; the rest is the fixed value. It is
  // also the only item kind stored with category 0.
  r->flag[i] = (uint8_t)((u->flag & KVT1_CHECK2_FLAG_HASLEFT) | 0x37);
  r->domain_length[i] = (int32_t)strlen(domain);
  r->path_length[i] = 0;
  r->reputation[i] = u->reputation;
  r->age_rating[i] = u->age_rating;
  r->count = i + 1;
  return 0;
}

int CCsMatch::get_longest_result_index(url_match2_r_ *r) {
  WriteLog(4, "get_longest_result_index", match_msg::kRCount, r->count);
  // Also returns 0 for an empty record, and url_match2 then reads flag[0], one more reason why the
  // record must come in cleared.
  if (r->count < 2) return 0;
  const int n = r->count > URL_MATCH_TURL_R_MAX_CATEGORIES ? URL_MATCH_TURL_R_MAX_CATEGORIES : r->count;
  int k = 0;
  for (int i = 1; i < n; i++) {
    if (r->domain_length[i] > r->domain_length[k]) {
      k = i;
      WriteLog(4, "get_longest_result_index", match_msg::kUpdateResultIndexByDomain, k);
    } else if (r->domain_length[i] == r->domain_length[k] && r->path_length[i] > r->path_length[k]) {
      k = i;
      WriteLog(4, "get_longest_result_index", match_msg::kUpdateResultIndexByPath, k);
    } else if (r->domain_length[i] == r->domain_length[k] && r->path_length[i] == r->path_length[k]) {
      // On a full tie the later item wins, unlike in url_match_turl_extract_longest_result, where
      // it also needs the GENERIC flag.
      k = i;
    }
  }
  WriteLog(4, "get_longest_result_index", match_msg::kCompleteResultIndex, k);
  return k;
}

// Reduces r to its longest item, comparing domain length first and path length second. An item
// appended by the unmatched-path pass has a longer path than the item it came from, so it wins
// over that one when their domains are equally long.
long CCsMatch::url_match_turl_extract_longest_result(url_match2_r_ *r) {
  if (r->count < 1) return 0; /* nothing to keep */
  const int n = r->count > URL_MATCH_TURL_R_MAX_CATEGORIES ? URL_MATCH_TURL_R_MAX_CATEGORIES : r->count;
  int k = 0;
  for (int i = 1; i < n; i++) {
    if (r->domain_length[i] > r->domain_length[k]) {
      k = i;
      WriteLog(4, "url_match_turl_extract_longest_result", match_msg::kUpdateResultIndexByDomain, k);
    } else if (r->domain_length[i] == r->domain_length[k] && r->path_length[i] > r->path_length[k]) {
      k = i;
      WriteLog(4, "url_match_turl_extract_longest_result", match_msg::kUpdateResultIndexByPath, k);
    } else if (r->domain_length[i] == r->domain_length[k] && r->path_length[i] == r->path_length[k] &&
               (r->flag[i] & KVT1_CHECK2_FLAG_GENERIC) != 0) {
      k = i;
      WriteLog(4, "url_match_turl_extract_longest_result", match_msg::kUpdateResultIndexByFlagKVT1CHECK2, k);
    }
  }
  /* The chosen item is read out before the record is cleared, and
   * written back into slot 0. */
  const int32_t category = r->category[k], category_2nd = r->category_2nd[k], category_3rd = r->category_3rd[k];
  const uint8_t flag = r->flag[k];
  const int32_t domain_length = r->domain_length[k], path_length = r->path_length[k];
  const int32_t reputation = r->reputation[k], age_rating = r->age_rating[k];
  char turl[kTurlSize];
  memcpy(turl, r->turl[k], kTurlSize);
  memset(r, 0, sizeof(*r));
  r->count = 1;
  r->category[0] = category;
  r->category_2nd[0] = category_2nd;
  r->category_3rd[0] = category_3rd;
  memcpy(r->turl[0], turl, kTurlSize);
  r->turl[0][kTurlSize - 1] = '\0';
  r->flag[0] = flag;
  r->domain_length[0] = domain_length;
  r->path_length[0] = path_length;
  r->reputation[0] = reputation;
  r->age_rating[0] = age_rating;
  return 0;
}

// Joins the longest domain and the longest path into one item when the item at index has HASRIGHT.
// Otherwise, or with an index out of range, it falls back to picking the longest item.
long CCsMatch::url_match_turl_join_longest_result(url_match2_r_ *r, int index) {
  if (r->count < 1) return 0;
  const int n = r->count > URL_MATCH_TURL_R_MAX_CATEGORIES ? URL_MATCH_TURL_R_MAX_CATEGORIES : r->count;
  if (index < 0 || index >= n || (r->flag[index] & KVT1_CHECK2_FLAG_HASRIGHT) == 0)
    return url_match_turl_extract_longest_result(r);
  int d = 0, pth = 0;
  for (int i = 1; i < n; i++) {
    // The two are searched independently and may end up in different items. On a tie the lower
    // index stays.
    if (r->domain_length[i] > r->domain_length[d]) d = i;
    if (r->path_length[i] > r->path_length[pth]) pth = i;
  }
  url_match2_r_ keep;
  memset(&keep, 0, sizeof(keep));
  keep.count = 1;
  keep.category[0] = r->category[pth];
  keep.category_2nd[0] = r->category_2nd[pth];
  keep.category_3rd[0] = r->category_3rd[pth];
  keep.reputation[0] = r->reputation[pth];
  keep.age_rating[0] = r->age_rating[pth];
  keep.flag[0] = r->flag[pth];
  // A domain and a path from two different items make a text that neither of them had, which
  // GENERIC marks.
  if (d != pth) keep.flag[0] |= KVT1_CHECK2_FLAG_GENERIC;
  /* The domain of the one, the path of the other. */
  int dlen = r->domain_length[d];
  if (dlen < 0 || dlen > (int)kTurlMax) dlen = (int)strnlen(r->turl[d], kTurlMax);
  int plen = r->path_length[pth];
  int pdl = r->domain_length[pth];
  std::string turl(r->turl[d], strnlen(r->turl[d], (size_t)dlen));
  const size_t ptl = strnlen(r->turl[pth], kTurlMax);
  if (pdl >= 0 && (size_t)pdl <= ptl) turl.append(r->turl[pth] + pdl, ptl - (size_t)pdl);
  copy_text(keep.turl[0], kTurlMax + 1, turl.c_str());
  keep.domain_length[0] = dlen;
  keep.path_length[0] = plen;
  // The result is put together in keep because both source items are still read from r. This copy
  // overwrites the whole record, so the other items are gone.
  memcpy(r, &keep, sizeof(keep));
  return 0;
}

long CCsMatch::split_matched_url(const char *turl, char *scheme, char *domain, char *path) {
  scheme[0] = domain[0] = path[0] = '\0';
  const char *sep = strstr(turl, "://");
  if (sep == nullptr) return 0;
  const size_t slen = (size_t)(sep - turl) + 3;
  copy_text(scheme, kTurlSize, std::string(turl, slen).c_str());
  const char *host = sep + 3;
  const char *slash = strchr(host, '/');
  if (slash == nullptr) {
    copy_text(domain, kTurlSize, host);
  } else {
    copy_text(domain, kTurlSize, std::string(host, (size_t)(slash - host)).c_str());
    copy_text(path, kTurlSize, slash);
  }
  return 0;
}

// A domain_length of -1 selects longest matching, any length from 0 up cascade matching for that
// one domain. At most one item is appended, and when an error is returned r is unchanged.
int CCsMatch::url_match_turl_get_unmatching_path(const char *matching_url, int, int category, int domain_length,
                                                 int path_length, unsigned char flag, url_match2_r_ *r,
                                                 int category_2nd, int category_3rd, int reputation, int age_rating,
                                                 CUrlComponents &) {
  WriteLog(4, kFnUnmatched, "%s", kFnUnmatched);
  if (!image_ready(shm_ptr_, kFnUnmatched)) return URL_MATCH_NO_IMAGE;
  const bool trace = trace_on();
  PreparedUrl p;
  int rc = prepare_url(*this, kFnUnmatched, matching_url, p, trace);
  if (rc != 0) return rc;

  UnmatchedVisitor v{*this,         shm_ptr_,    p,   ignore_protocol_port_matching_, trace, category,
                     domain_length, path_length, flag};
  v.domain[0] = '\0';
  if (p.has_path && p.path_len > 0) {
    v.in_path = "/";
    v.in_path.append(p.path_text, p.path_len);
  }
  if (p.label_count > 0) {
    rc = walk_levels(*this, kFnUnmatched, p, v, trace);
    // kStop is the visitor's normal early end, not an error.
    if (rc != 0 && rc != kStop) return rc;
  }
  /* An out path that only repeats the item's own path adds nothing. */
  if (v.out_path.size() > 1 && (long)v.out_path.size() > (long)path_length &&
      r->count <= URL_MATCH_TURL_R_MAX_CATEGORIES - 1) {
    const int i = r->count < 0 ? 0 : r->count;
    r->category[i] = category;
    r->category_2nd[i] = category_2nd;
    r->category_3rd[i] = category_3rd;
    copy_text(r->turl[i], kTurlMax + 1, v.domain, v.out_path.c_str());
    r->reputation[i] = reputation;
    r->age_rating[i] = age_rating;
    r->domain_length[i] = (int32_t)strlen(v.domain);
    r->path_length[i] = (int32_t)v.out_path.size();
    uint8_t f = v.flag;
    // If out_path leaves the other entries, nothing of another category remains below it and
    // HASRIGHT goes; HASMORE goes too unless HASLEFT still needs it. If it is the whole path and
    // an entry continues beyond it, HASRIGHT stays.
    if (v.out_path != v.in_path || v.equal_marker) {
      f = (uint8_t)((f & ~KVT1_CHECK2_FLAG_HASRIGHT) | KVT1_CHECK2_FLAG_GENERIC);
      if ((f & KVT1_CHECK2_FLAG_HASLEFT) == 0) f = (uint8_t)(f & ~KVT1_CHECK2_FLAG_HASMORE);
    } else {
      f = (uint8_t)(f | KVT1_CHECK2_FLAG_HASRIGHT | KVT1_CHECK2_FLAG_GENERIC);
    }
    r->flag[i] = f;
    r->count = i + 1;
  }
  return 0;
}

int CCsMatch::url_match2(const char *matching_url, int option, url_match2_r_ *r, CUrlComponents &url) {
  if (!image_ready(shm_ptr_, kFnMatch2)) return URL_MATCH_NO_IMAGE;
  const bool trace = trace_on();
  PreparedUrl p;
  int rc = prepare_url(*this, kFnMatch2, matching_url, p, trace);
  if (rc != 0) return rc;

  Match2Visitor v{*this, shm_ptr_, p, r, ignore_protocol_port_matching_};
  if (p.label_count > 0) {
    rc = walk_levels(*this, kFnMatch2, p, v, trace);
    // A refusal or a broken image ends the check here, with the items found so far still in r.
    if (rc != 0) return rc;
  }
  int result = v.result;
  WriteLog(4, kFnMatch2, match_msg::kMatchedCatid, result);
  if (result == URL_MATCH_NOT_FOUND && !IsSmallDB() && !user_db_) {
    WriteLog(4, kFnMatch2, match_msg::kUnmatchedURL);
    if (v.marker) {
      WriteLog(4, kFnMatch2, match_msg::kUnmatchedDomainURLButMatchedWithPath);
      /* The host as split, without its port. */
      unsigned char host[kTurlSize];
      copy_text((char *)host, sizeof(host), p.host != nullptr ? (const char *)p.host : "");
      char *h = (char *)host;
      char *port = nullptr;
      // In a bracketed IPv6 host the colons inside belong to the address, so only one right after
      // "]" starts the port: "[::1]:8080" becomes "[::1]". The port has to go because
      // get_result_domain adds it again from burl.
      if (h[0] == '[') {
        char *close = strchr(h, ']');
        if (close != nullptr && close[1] == ':') port = close + 1;
      } else {
        port = strchr(h, ':');
      }
      if (port != nullptr) *port = '\0';
      get_result(&p.burl, &v.kept, r, 0, host);
      // 0 tells the caller that the domain is known though this URL has no category, as opposed to
      // URL_MATCH_NOT_FOUND.
      result = 0;
    }
  }
  // Taken before the unmatched-path pass appends anything, so n counts only the items of the first
  // walk and the unmatched-domain item.
  const int n = r->count;
  WriteLog(4, kFnMatch2, match_msg::kMatchedUrlCount, n);

  if ((option & URL_MATCH_OPT_CASCADE) == 0) {
    WriteLog(4, kFnMatch2, match_msg::kKVT1OPTCHECK2LONGESTMATCHINGIsEnabled);
    const int i = get_longest_result_index(r);
    if ((r->flag[i] & KVT1_CHECK2_FLAG_HASRIGHT) != 0) {
      WriteLog(4, kFnMatch2, match_msg::kMatchedUrlHASRIGHT, r->turl[i]);
      // The item's values are passed by copy, so appending to r cannot change them during the
      // pass.
      url_match_turl_get_unmatching_path(matching_url, 0, r->category[i], -1, r->path_length[i], r->flag[i], r,
                                         r->category_2nd[i], r->category_3rd[i], r->reputation[i], r->age_rating[i],
                                         url);
    } else {
      WriteLog(4, kFnMatch2, match_msg::kMatchedUrlHASRIGHT2, r->turl[i]);
    }
    url_match_turl_extract_longest_result(r);
    if ((option & URL_MATCH_OPT_CLEAR_HAS_LEFT) != 0) {
      WriteLog(4, kFnMatch2, match_msg::kKVT1OPTCHECK2LONGESTCLEARHASLEFT);
      if (n > 0) {
        WriteLog(4, kFnMatch2, match_msg::kMatchedFlag0x, 0, r->flag[0]);
        if ((r->flag[0] & KVT1_CHECK2_FLAG_HASLEFT) != 0) {
          const char *ps_domain = p.host != nullptr ? (const char *)p.host : "";
          WriteLog(4, kFnMatch2, match_msg::kMatchedUrlHASLEFT, r->turl[0]);
          WriteLog(4, kFnMatch2, match_msg::kPsDomain, ps_domain);
          WriteLog(4, kFnMatch2, match_msg::kPsPath2, p.has_path ? (const char *)p.path : "");
          char ms[kTurlSize], md[kTurlSize], mp[kTurlSize];
          split_matched_url(r->turl[0], ms, md, mp);
          WriteLog(4, kFnMatch2, match_msg::kMatchedScheme, ms);
          WriteLog(4, kFnMatch2, match_msg::kMatchedDomain, md);
          WriteLog(4, kFnMatch2, match_msg::kMatchedPath, mp);
          if (strncmp(ps_domain, "www.", 4) == 0) {
            WriteLog(4, kFnMatch2, match_msg::kPsDomainWww);
            std::string t = std::string(ms) + ps_domain + mp;
            copy_text(r->turl[0], kTurlSize, t.c_str());
            WriteLog(4, kFnMatch2, match_msg::kClearHASLEFTAndResetMatchedDomain);
            r->flag[0] &= (uint8_t)~KVT1_CHECK2_FLAG_HASLEFT;
          } else if (strcmp(md, ps_domain) == 0) {
            WriteLog(4, kFnMatch2, match_msg::kMatchedDomainPsDomain);
          } else {
            WriteLog(4, kFnMatch2, match_msg::kMatchedDomainPsDomain2);
            std::string t = std::string(ms) + ps_domain + mp;
            copy_text(r->turl[0], kTurlSize, t.c_str());
            WriteLog(4, kFnMatch2, match_msg::kClearHASLEFTAndResetMatchedDomain2);
            r->flag[0] &= (uint8_t)~KVT1_CHECK2_FLAG_HASLEFT;
            if ((option & URL_MATCH_OPT_RETURNED) != 0) {
              WriteLog(4, kFnMatch2, match_msg::kClearHASRIGHT2);
              r->flag[0] &= (uint8_t)~KVT1_CHECK2_FLAG_HASRIGHT;
            }
          }
          // HASMORE is dropped only when neither side has anything left, so it has to be decided
          // after the two bits above are final.
          if ((r->flag[0] & (KVT1_CHECK2_FLAG_HASRIGHT | KVT1_CHECK2_FLAG_HASLEFT)) == 0) {
            WriteLog(4, kFnMatch2, match_msg::kClearHASMORE);
            r->flag[0] &= (uint8_t)~KVT1_CHECK2_FLAG_HASMORE;
          }
        }
      }
    }
  } else {
    WriteLog(4, kFnMatch2, match_msg::kKVT1OPTCHECK2CASCADEMATCHINGIsEnabled);
    // The bound comes from the count before the loop, so items appended by the pass are not
    // visited themselves.
    const int visit = n > URL_MATCH_TURL_R_MAX_CATEGORIES ? URL_MATCH_TURL_R_MAX_CATEGORIES : n;
    for (int i = 0; i < visit; i++) {
      if ((r->flag[i] & KVT1_CHECK2_FLAG_HASRIGHT) != 0) {
        WriteLog(4, kFnMatch2, match_msg::kMatchedUrlHASRIGHT, r->turl[i]);
        url_match_turl_get_unmatching_path(matching_url, 0, r->category[i], r->domain_length[i], r->path_length[i],
                                           r->flag[i], r, r->category_2nd[i], r->category_3rd[i], r->reputation[i],
                                           r->age_rating[i], url);
      } else {
        WriteLog(4, kFnMatch2, match_msg::kMatchedUrlHASRIGHT2, r->turl[i]);
      }
    }
  }
  return result;
}
