/*
 * Collects URL entries in memory and writes them out as a user database file. URL texts, or texts
 * that already carry a domain hash and a hex-coded path, are reduced to the same pair of hash
 * entry and key (domain length, scheme, port), which lookups and inserts share. Inserts file the
 * pair in a two-level map, hash then key text, whose items own their path entries and refer to
 * categories by position in one shared list. Clearing seeds the placeholders and should come
 * before adding and counting. Output flattens the map into four tables; user categories are kept
 * apart and appended to a file the caller has open.
 */
#include "database/cs_makedb.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <new>

#include <xxhash.h>

#include "common/log/trace_log.h"
#include "common/tools.h"
#include "common/url_components.h"
#include "database/db_format.h"
#include "database/image_format.h"
#include "kvt1.h"

namespace {

/* The placeholder categories, in the order their ids open the category
 * table of every user database. */
const int kPlaceholderCategories[kMakedbPlaceholderCount] = {
    101,  102,  103,  201,  202,  203,  204,  205,  301,  302,  303,  304,  1505, 1506, 401,  402,  501,  502,  601,
    602,  604,  701,  702,  801,  802,  901,  902,  603,  903,  904,  403,  404,  405,  1001, 1002, 1005, 1006, 1007,
    1101, 1102, 1103, 1104, 1003, 1004, 1201, 1202, 1203, 1301, 2302, 1401, 1402, 1501, 1502, 1503, 1504, 1507, 1601,
    1701, 1801, 1802, 1803, 1901, 1902, 1903, 1904, 2001, 2002, 2003, 2004, 2005, 2101, 2102, 2201, 2301, 2501, 2401};

/* Longest URL text taken in; the matcher takes the same. */
constexpr size_t kUrlTake = 254;
/* Path list head (8) + the first entry's length and category index (6). */
constexpr uint32_t kFirstEntryListSize = 14;
// Each entry is a 2-byte path length, the path bytes and a 4-byte category index, so it costs 6
// bytes beyond its path.
constexpr uint32_t kEntryOverhead = 6;

uint16_t default_port(uint8_t scheme) {
  switch (scheme) {
    case BURL_SCHEME_HTTP: return 80;
    case BURL_SCHEME_FTP: return 21;
    case BURL_SCHEME_HTTPS: return 443;
    default: return 0;
  }
}

// A scheme without a default port counts any port as default, so the port alone does not force a
// path list for it.
bool is_default_port(uint8_t scheme, uint16_t port) {
  uint16_t d = default_port(scheme);
  return d == 0 || d == port;
}

/* At most 254 characters of the text, cut at its first LF and first CR. */
void take_url(const char *url, unsigned char *buf /* 256 */) {
  // With at most 254 bytes copied into 256 zeroed ones, the text is NUL-terminated even when the
  // input is longer.
  memset(buf, 0, 256);
  memcpy(buf, url, strnlen(url, kUrlTake));
  char *s = reinterpret_cast<char *>(buf);
  // Cutting at both characters in turn ends the text at whichever comes first: after "\r\n" is cut
  // at the LF, the second line removes the CR that is left.
  if (char *lf = strchr(s, '\n')) *lf = '\0';
  if (char *cr = strchr(s, '\r')) *cr = '\0';
}

/* An entry text cut by take_url and split as the matchers split a URL;
 * host and path point into buf. */
struct SplitEntry {
  // The two pointers below refer to this array, so a copied SplitEntry would still point into the
  // original; hand it on by pointer.
  unsigned char buf[256];
  unsigned char *host = nullptr;
  // Must start as null: SplitURL leaves it alone when the host has no separator, and the entry
  // builders take null to mean no path.
  unsigned char *path = nullptr;
  unsigned char sep[2] = {0, 0};
};

bool split_entry(const char *text, SplitEntry *e) {
  if (!text) return false;
  take_url(text, e->buf);
  return CCsCommon::SplitURL(e->buf, &e->host, &e->path, e->sep) == 0;
}

// Rounds up to a multiple of 8: 17 becomes 24, while 16 stays 16.
uint64_t round8(uint64_t v) { return (v + 7) & ~uint64_t(7); }

// The put helpers copy bytes because fields in the path table may sit at odd offsets, where a
// direct integer store would be misaligned. They do not check bounds; the vector must already be
// large enough.
void put_u16(std::vector<uint8_t> &b, size_t off, uint16_t v) { memcpy(&b[off], &v, 2); }
void put_u32(std::vector<uint8_t> &b, size_t off, uint32_t v) { memcpy(&b[off], &v, 4); }
void put_u64(std::vector<uint8_t> &b, size_t off, uint64_t v) { memcpy(&b[off], &v, 8); }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Size 0 succeeds without touching data, which may be null for an empty vector, such as the path
// table when no row needs a list.
bool write_all(FILE *f, const void *data, size_t size) { return size == 0 || fwrite(data, 1, size, f) == size; }

/* The labels of a host the way the matcher's split takes them (rightmost
 * first, at most 20), joined the way the matcher builds the text of its
 * longest domain level: ASCII lower case, '.' between non-empty labels. */
std::string join_like_matcher(const std::string &host) {
  std::vector<std::string> labels;
  std::string rest = host;
  // Takes labels from the right, so a host with 22 labels loses its two leftmost ones.
  while ((int)labels.size() < BURL_MAX_LABELS) {
    size_t dot = rest.rfind('.');
    if (dot == std::string::npos) {
      labels.push_back(rest);
      break;
    }
    labels.push_back(rest.substr(dot + 1));
    rest.erase(dot);
  }
  std::string out;
  for (int i = (int)labels.size() - 1; i >= 0; i--) {
    const std::string &label = labels[(size_t)i];
    // An empty inner label vanishes together with its dot: "a..b" comes out as "a.b".
    if (label.empty()) continue;
    for (char ch : label) out += (ch >= 'A' && ch <= 'Z') ? (char)(ch + ('a' - 'A')) : ch;
    if (i > 0) out += '.';
  }
  // The cap keeps the length within the one byte that the key has for it.
  if (out.size() > 255) out.resize(255);
  return out;
}

}  // namespace

CCsMakedb::CCsMakedb() : uiDataNum(0) {}

CCsMakedb::~CCsMakedb() { free_all(); }

// The map owns its lists, the lists their items and the items their path entries, so freeing runs
// from the inside out. Clearing the map afterwards drops the dead pointers and lets the object be
// filled again. User categories are not touched.
void CCsMakedb::free_all() {
  for (auto &h : hash_map_) {
    for (auto &d : *h.second) {
      for (CHash_PathItem *p : d.second->path_items) delete p;
      delete d.second;
    }
    delete h.second;
  }
  hash_map_.clear();
  category_list_.clear();
  uiDataNum = 0;
}

// Gives texts such as "LENGTH=[11]SCHEME=[0]PORT=[80]". This text is the second-level map key and
// also sets the row order within one hash, so it sorts as text: port 443 comes before port 80.
std::string CCsMakedb::key_text(const CHash_HashItem &key) {
  char buf[64];
  snprintf(buf, sizeof buf, "LENGTH=[%u]SCHEME=[%u]PORT=[%u]", (unsigned)key.domain_length, (unsigned)key.scheme,
           (unsigned)key.port);
  return buf;
}

// Turns the host part into the exact text that gets hashed. "Example.com:8080" loses its port and
// ends as "example.com"; an empty result tells the caller that the host is unusable.
std::string CCsMakedb::matching_domain_text(const char *host_part) {
  if (!host_part) return std::string();
  /* The domain ends at the first ':' outside brackets. */
  std::string text(host_part);
  // An address in brackets contains colons itself, so the cut goes after the ']': "[::1]:8080"
  // keeps "[::1]". Without a closing bracket the first colon ends the text.
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close != std::string::npos)
      text.erase(close + 1);
    else
      text.erase(std::min(text.find(':'), text.size()));
  } else {
    // find gives npos when there is no colon, and erase would throw on that; the min turns it into
    // an erase at the end, which removes nothing.
    text.erase(std::min(text.find(':'), text.size()));
  }
  if (text.empty()) return text;

  /* The matcher looks hosts up in the URL model's matching form: run the
   * host through the same parse so case, a trailing dot and the address
   * spellings come out the same. */
  std::string domain;
  CUrlComponents url;
  // The scheme and final slash merely make the host a complete URL for the parser; the entry's
  // real scheme goes into the key separately.
  if (url.set("http://" + text + "/", true, false, false, true) == 0 && !url.matching_domain().empty()) {
    domain = url.matching_domain();
  } else {
    // When the parser refuses the host, its raw text is used without trailing dots. A host of dots
    // alone becomes empty and is rejected by the caller.
    domain = text;
    while (!domain.empty() && domain.back() == '.') domain.pop_back();
  }
  return join_like_matcher(domain);
}

// Shared by add_url_data and has_url_data, so a lookup converts a URL exactly as the insert did.
// It does not change the map, and entry and key are complete only on MAKEDB_ADD_OK.
int CCsMakedb::make_url_entry(const char *url, int category, burldata_i_ *entry, CHash_HashItem *key) {
  static const char *fn = "add_url_data";
  SplitEntry split;
  if (!split_entry(url, &split)) return MAKEDB_ADD_ERR_SPLIT;
  unsigned char *host = split.host;
  unsigned char *path = split.path;
  const unsigned char *sep = split.sep;

  // Large enough for a separator, 254 path bytes and the closing NUL.
  unsigned char tmp_path[260];
  memset(tmp_path, 0, sizeof tmp_path);
  if (path) {
    if (sep[0] == '?' || sep[0] == '#') {
      WriteLog(4, fn, "psPath=%s", path);
      tmp_path[0] = sep[0];
      memcpy(tmp_path + 1, path, strnlen(reinterpret_cast<const char *>(path), 254));
      WriteLog(4, fn, "tmpPath=%s", tmp_path);
    } else {
      memcpy(tmp_path, path, strnlen(reinterpret_cast<const char *>(path), 255));
    }
  }

  burldata_ rec;
  memset(&rec, 0, sizeof rec);
  std::vector<std::string> labels;
  try {
    // Scheme and port are what is used from rec; the hashed domain comes from
    // matching_domain_text, not from rec.domain.
    if (SetDomain(&rec, split.buf, host, labels, false) != 0) return MAKEDB_ADD_ERR_HOST;
  } catch (const std::bad_alloc &) {
    return MAKEDB_ADD_ERR_NOMEM;
  }

  std::string domain;
  try {
    domain = matching_domain_text(reinterpret_cast<const char *>(host));
  } catch (const std::bad_alloc &) {
    return MAKEDB_ADD_ERR_NOMEM;
  }
  if (domain.empty()) {
    WriteLog(1, fn, "Invalid host is detected. url=%s", url);
    return MAKEDB_ADD_ERR_HOST;
  }

  memset(entry, 0, sizeof *entry);
  // Hashes the text without its NUL, with seed 0. Stored hashes depend on both the text form and
  // the seed, so changing either makes existing entries unreachable.
  entry->hash = XXH64(domain.data(), domain.size(), 0);
  /* Coded into a zeroed buffer as the matcher codes the queried path, so
   * both end at the same byte. */
  size_t plen = strlen(reinterpret_cast<const char *>(tmp_path));
  // Leaves the last byte of the zeroed field as the terminator; a longer path is cut.
  if (plen > sizeof entry->path - 1) plen = sizeof entry->path - 1;
  // A byte without a code keeps its 0 and so ends the stored path: "ab", byte 0x80, "cd" is later
  // read as the two codes of "ab".
  Enc8bit(reinterpret_cast<unsigned char *>(entry->path), tmp_path, plen);
  entry->category = category;

  key->domain_length = (uint8_t)(domain.size() & 0xFF);
  key->scheme = rec.scheme;
  key->port = rec.port;
  return MAKEDB_ADD_OK;
}

// Takes a text whose host is the finished domain hash as a number and whose path is the hex form
// of an already coded path, so neither is hashed or coded again here.
int CCsMakedb::make_csl_entry(const char *text, int category, int domain_length, burldata_i_ *entry,
                              CHash_HashItem *key) {
  static const char *fn = "add_csl_data";
  SplitEntry split;
  if (!split_entry(text, &split)) return MAKEDB_ADD_ERR_SPLIT;
  unsigned char *host = split.host;
  unsigned char *path = split.path;

  memset(entry, 0, sizeof *entry);
  if (path) {
    size_t n = strlen(reinterpret_cast<const char *>(path));
    size_t out = 0;
    // Two digits make one byte: "2A05" gives 42 and 5. A single digit left at the end is not used.
    for (size_t i = 0; i + 1 < n; i += 2) {
      int hi = hex_value(path[i]);
      int lo = hex_value(path[i + 1]);
      if (hi < 0 || lo < 0) {
        WriteLog(1, fn, "Invalid hexadecimal path is detected. text=%s", text);
        return MAKEDB_ADD_ERR_SPLIT;
      }
      unsigned char byte = (unsigned char)(hi * 16 + lo);
      /* The path is a NUL-terminated text: a zero byte ends it. */
      if (byte == 0) break;
      entry->path[out++] = (char)byte;
    }
  }

  burldata_ rec;
  memset(&rec, 0, sizeof rec);
  std::vector<std::string> labels;
  try {
    // The number stands where a host would, so SetDomain is called for the scheme and port alone.
    if (SetDomain(&rec, split.buf, host, labels, false) != 0) return MAKEDB_ADD_ERR_HOST;
  } catch (const std::bad_alloc &) {
    return MAKEDB_ADD_ERR_NOMEM;
  }

  const char *h = reinterpret_cast<const char *>(host);
  char *end = nullptr;
  // strtoull does not reset errno on success, so an old ERANGE would otherwise look like an
  // overflow.
  errno = 0;
  // Base 0 accepts decimal, 0x hex and leading-zero octal: "0x1f" is 31. Parsing stops at the ':'
  // of a port, so "0x1f:8443" still gives 31.
  unsigned long long hash = strtoull(h, &end, 0);
  if (end == h || errno == ERANGE) {
    WriteLog(1, fn, "Invalid hash is detected. text=%s", text);
    return MAKEDB_ADD_ERR_HOST;
  }

  entry->hash = hash;
  entry->category = category;
  // The length cannot be recovered from a hash, so the caller supplies it; its low byte is kept.
  key->domain_length = (uint8_t)(((unsigned)domain_length) & 0xFF);
  key->scheme = rec.scheme;
  key->port = rec.port;
  return MAKEDB_ADD_OK;
}

// A duplicate is logged and still returns MAKEDB_ADD_OK, so callers that must tell the difference
// ask has_url_data first.
int CCsMakedb::add_url_data(int category, const char *url) {
  burldata_i_ entry;
  CHash_HashItem key;
  int r = make_url_entry(url, category, &entry, &key);
  if (r != MAKEDB_ADD_OK) return r;
  try {
    if (insert_hash(&entry, &key) == MAKEDB_INSERT_EXISTS) WriteLog(4, "add_url_data", "URL Already Registered !");
  } catch (const std::bad_alloc &) {
    return MAKEDB_ADD_ERR_NOMEM;
  }
  return MAKEDB_ADD_OK;
}

// The argument order differs from add_url_data: here the text comes first, then the category.
int CCsMakedb::add_csl_data(const char *text, int category, int domain_length) {
  burldata_i_ entry;
  CHash_HashItem key;
  int r = make_csl_entry(text, category, domain_length, &entry, &key);
  if (r != MAKEDB_ADD_OK) return r;
  try {
    if (insert_hash(&entry, &key) == MAKEDB_INSERT_EXISTS) WriteLog(4, "add_csl_data", "URL Already Registered !");
  } catch (const std::bad_alloc &) {
    return MAKEDB_ADD_ERR_NOMEM;
  }
  return MAKEDB_ADD_OK;
}

int CCsMakedb::has_url_data(const char *url) {
  burldata_i_ entry;
  CHash_HashItem key;
  try {
    // Category 0 is a filler, since find_hash compares hash, key and path and ignores the
    // category.
    if (make_url_entry(url, 0, &entry, &key) != MAKEDB_ADD_OK) return 0;
    return find_hash(entry, key) ? 1 : 0;
  } catch (const std::bad_alloc &) {
    // Running out of memory is reported the same way as an entry that is not there.
    return 0;
  }
}

int CCsMakedb::has_csl_data(const char *text, int domain_length) {
  burldata_i_ entry;
  CHash_HashItem key;
  try {
    if (make_csl_entry(text, 0, domain_length, &entry, &key) != MAKEDB_ADD_OK) return 0;
    return find_hash(entry, key) ? 1 : 0;
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

bool CCsMakedb::find_hash(const burldata_i_ &entry, const CHash_HashItem &key) const {
  auto h = hash_map_.find(entry.hash);
  if (h == hash_map_.end()) return false;
  auto d = h->second->find(key_text(key));
  if (d == h->second->end()) return false;
  for (const CHash_PathItem *p : d->second->path_items)
    if (p->path == entry.path) return true;
  return false;
}

// Adds one path under its hash and key. If memory runs out, the exception leaves before the map,
// category list and count take in the new entry.
int CCsMakedb::insert_hash(burldata_i_ *entry, CHash_HashItem *key) {
  // Categories are stored in 16 bits, so 65537 would be filed as 1. The index found below is a
  // position in category_list_ and ends up in the file, so that list may be appended to but not
  // reordered.
  const uint16_t category = (uint16_t)(entry->category & 0xFFFF);
  int32_t index = -1;
  for (size_t i = 0; i < category_list_.size(); i++) {
    if (category_list_[i] == category) {
      index = (int32_t)i;
      break;
    }
  }
  const bool new_category = index < 0;
  if (new_category) index = (int32_t)category_list_.size();

  const std::string path(entry->path, strnlen(entry->path, sizeof entry->path));
  const std::string text = key_text(*key);

  auto make_item = [&]() {
    CHash_DataInfoItem *d = new CHash_DataInfoItem();
    d->domain_length = key->domain_length;
    d->scheme = key->scheme;
    d->flags = 0;
    d->link = index;
    d->port = key->port;
    d->list_size = 0;
    d->path_items.push_back(new CHash_PathItem{path, index});
    // A row in the file has no room for a port or path. One entry with an empty path and the
    // default port therefore fits in the row itself, with link as its category index; anything
    // else needs a list. A 3-byte path makes that list 14 + 3 = 17 bytes.
    if (!path.empty() || !is_default_port(key->scheme, key->port)) {
      d->flags |= kShmDomainHasPathList;
      d->list_size = kFirstEntryListSize + (uint32_t)path.size();
    }
    return d;
  };

  /* Room for the new category first, so nothing below can leave an item
   * that refers to a category the list failed to take. */
  if (new_category) category_list_.reserve(category_list_.size() + 1);

  auto h = hash_map_.find(entry->hash);
  if (h == hash_map_.end()) {
    CHash_HashInfoList *list = new CHash_HashInfoList();
    CHash_DataInfoItem *d = nullptr;
    try {
      d = make_item();
      (*list)[text] = d;
      hash_map_[entry->hash] = list;
    } catch (...) {
      if (d) {
        for (CHash_PathItem *p : d->path_items) delete p;
        delete d;
      }
      delete list;
      throw;
    }
  } else {
    CHash_HashInfoList *list = h->second;
    auto it = list->find(text);
    if (it == list->end()) {
      CHash_DataInfoItem *d = make_item();
      try {
        (*list)[text] = d;
      } catch (...) {
        for (CHash_PathItem *p : d->path_items) delete p;
        delete d;
        throw;
      }
    } else {
      // The first category given to a path wins: adding the same path again under another category
      // changes nothing.
      CHash_DataInfoItem *d = it->second;
      for (const CHash_PathItem *p : d->path_items)
        if (p->path == path) return MAKEDB_INSERT_EXISTS;
      CHash_PathItem *p = new CHash_PathItem{path, index};
      try {
        // The push comes before the flag and size updates, so if it throws, the item still
        // describes the entries it really has.
        d->path_items.push_back(p);
      } catch (...) {
        delete p;
        throw;
      }
      // A second path turns a plain row into one with a list, so the size must now cover both
      // entries. With an empty first path and a new one of 3 bytes: 14 + 0, then 6 + 3, makes 23.
      if ((d->flags & kShmDomainHasPathList) == 0) {
        d->flags |= kShmDomainHasPathList;
        /* The list head and the entry that was there (its path is empty,
         * or it would already have a list). */
        d->list_size += kFirstEntryListSize + (uint32_t)d->path_items.front()->path.size();
      }
      d->list_size += kEntryOverhead + (uint32_t)path.size();
    }
  }
  // Appended last, so the early return for a duplicate leaves no unused category behind. The
  // position matches index, which was taken from the list size above.
  if (new_category) category_list_.push_back(category);
  // Counts path entries, not rows; several paths of one domain each add one.
  uiDataNum++;
  return MAKEDB_INSERT_ADDED;
}

// Subtracts the placeholders unconditionally, so the result is meaningful after clear_url_data has
// added them.
int CCsMakedb::count_url_data() {
  int n = (int)uiDataNum - kMakedbPlaceholderCount;
  WriteLog(4, "count_url_data", "uiDataNum=%d", n);
  return n;
}

void CCsMakedb::clear_url_data() {
  free_all();
  // The loop order fixes the category positions: 101 gets index 0, 102 index 1, and later
  // categories follow. All placeholders share host, scheme and port, so they form a single row
  // with a path list.
  for (int id : kPlaceholderCategories) {
    char url[128];
    snprintf(url, sizeof url, "http://" MAKEDB_PLACEHOLDER_HOST "/dummy/%d/", id);
    add_url_data(id, url);
  }
  WriteLog(4, "clear_url_data", "uiDataNum=%d", (int)uiDataNum);
}

int CCsMakedb::output_extra_header(FILE *file, unsigned long count, unsigned long size, const char *name) {
  extra_header_t_ h;
  memset(&h, 0, sizeof h);
  memcpy(h.head, kDbRecordTable, sizeof h.head);
  h.header_size = kDbRecordHeaderSize;
  // Despite its name, body_size takes the number of records; the length in bytes goes into
  // body_size2. The body written next must have exactly that length.
  h.body_size = (uint32_t)count;
  /* NUL-padded by the memset; a 16-character name has no NUL. */
  const char *n = name ? name : "";
  memcpy(h.name, n, strnlen(n, sizeof h.name));
  h.body_size2 = (uint64_t)size;
  WriteLog(4, "output_extra_header", "output extra_data header. name=%s,size=%d", name ? name : "", (int)size);
  return write_all(file, &h, sizeof h) ? 0 : -1;
}

int CCsMakedb::output_extra_data(FILE *file, unsigned long size, unsigned char *data) {
  WriteLog(4, "output_extra_data", "output extra_data body. size=%d", (int)size);
  return write_all(file, data, size) ? 0 : -1;
}

// Builds all tables in memory first, then writes them in one pass. The version must have exactly
// the fixed length because it goes raw to the start of the file, without a terminator.
int CCsMakedb::output_hash_data_hash(const char *path, const char *version) {
  static const char *fn = "output_hash_data_hash";
  if (!path || !version || strlen(version) != kDbVersionLength) return MAKEDB_OUT_ERR_VERSION;
  WriteLog(3, fn, "Begin to output hash data.");
  if (hash_map_.empty()) {
    WriteLog(1, fn, "Failed to output_hash_data(1). data is empty.");
    return MAKEDB_OUT_ERR_EMPTY;
  }

  std::vector<uint8_t> hash_idx, hash_info, category_info, path_info;
  uint64_t n = 0, lists = 0;
  try {
    /* Rows in hash order, then key-text order; path-list positions. */
    std::vector<std::pair<uint64_t, const CHash_DataInfoItem *>> rows;
    std::vector<uint32_t> links;
    uint64_t offset = 0;
    // First pass: fixes the row order and gives each path list its place. Links count units of 8
    // bytes, so after a 23-byte list, padded to 24, the next list has link 3. Rows without a list
    // carry their category index instead.
    for (const auto &h : hash_map_) {
      for (const auto &d : *h.second) {
        rows.emplace_back(h.first, d.second);
        if (d.second->flags & kShmDomainHasPathList) {
          links.push_back((uint32_t)(offset / 8));
          offset += round8(d.second->list_size);
          lists++;
        } else {
          links.push_back((uint32_t)d.second->link);
        }
      }
    }
    n = rows.size();
    const size_t c = category_list_.size();

    // Row i of hash_idx and row i of hash_info describe the same domain. Zero filling also
    // supplies the unused bytes and the padding between lists.
    hash_idx.assign(8 * n, 0);
    hash_info.assign(8 * n, 0);
    category_info.assign(16 * c, 0);
    path_info.assign(offset, 0);

    size_t pos = 0;
    // Second pass: must visit the rows in the order of the first and pad alike, or the links would
    // point at the wrong lists.
    for (uint64_t i = 0; i < n; i++) {
      const CHash_DataInfoItem *d = rows[i].second;
      put_u64(hash_idx, 8 * i, rows[i].first);
      hash_info[8 * i + 0] = d->domain_length;
      hash_info[8 * i + 1] = d->scheme;
      hash_info[8 * i + 2] = d->flags;
      put_u32(hash_info, 8 * i + 4, links[i]);
      if (d->flags & kShmDomainHasPathList) {
        // A list starts with the 2-byte port, 2 zero bytes and the 4-byte entry count; the entries
        // follow without padding between them.
        size_t start = pos;
        put_u16(path_info, pos, d->port);
        put_u32(path_info, pos + 4, (uint32_t)d->path_items.size());
        pos += 8;
        for (const CHash_PathItem *p : d->path_items) {
          put_u16(path_info, pos, (uint16_t)p->path.size());
          memcpy(&path_info[pos + 2], p->path.data(), p->path.size());
          put_u32(path_info, pos + 2 + p->path.size(), (uint32_t)p->category_index);
          pos += kEntryOverhead + p->path.size();
        }
        // Relies on the size kept by insert_hash equalling the bytes written here: paths of 0 and
        // 3 bytes take 8 + 6 + 9 = 23, and the next list starts 24 after this one. A size too
        // small would let the writes run past the table.
        pos = start + round8(d->list_size);
      }
    }
    for (size_t i = 0; i < c; i++) {
      put_u16(category_info, 16 * i, category_list_[i]);
      category_info[16 * i + 8] = 255; /* reputation: none given */
      category_info[16 * i + 9] = 255; /* age rating: none given */
    }
  } catch (const std::bad_alloc &) {
    WriteLog(1, fn, "Failed to allocate memory.");
    return MAKEDB_OUT_ERR_NOMEM;
  }

  // Opened after the tables are built, so running out of memory there leaves an existing file as
  // it was.
  FILE *f = tools_fopen_nofollow(path, "wb");
  if (!f) {
    // Saved at once, because the logging call may change errno.
    int e = errno;
    WriteLog(1, fn, "Failed to open file. errno=%d,strerror=%s", e, strerror(e));
    return MAKEDB_OUT_ERR_CREATE;
  }
  bool ok = write_all(f, version, kDbVersionLength);
  if (fseeko(f, 0, SEEK_END) != 0) {
    int e = errno;
    WriteLog(1, fn, "Failed to fseeko. error=%d,strerror=%s", e, strerror(e));
    fclose(f);
    return MAKEDB_OUT_ERR_SEEK;
  }
  // Holds the 4-byte head length, the 4-byte row count and then the main part, left zero.
  uint8_t head[8 + kDbMainPartLengthCurrent];
  memset(head, 0, sizeof head);
  uint32_t head_length = kDbHeadLengthCurrent;
  uint32_t count = (uint32_t)n;
  memcpy(head, &head_length, 4);
  memcpy(head + 4, &count, 4);
  ok = ok && write_all(f, head, sizeof head);

  // Each step runs only while ok holds, so the first failed write skips the remaining tables. The
  // path table's count is the number of lists, and its header is written even when there are none.
  ok = ok && output_extra_header(f, n, hash_idx.size(), "hash_idx") == 0 &&
       output_extra_data(f, hash_idx.size(), hash_idx.data()) == 0;
  ok = ok && output_extra_header(f, n, hash_info.size(), "hash_info") == 0 &&
       output_extra_data(f, hash_info.size(), hash_info.data()) == 0;
  ok = ok && output_extra_header(f, category_list_.size(), category_info.size(), "category_info") == 0 &&
       output_extra_data(f, category_info.size(), category_info.data()) == 0;
  ok = ok && output_extra_header(f, lists, path_info.size(), "path_info") == 0 &&
       output_extra_data(f, path_info.size(), path_info.data()) == 0;

  /* A file that did not reach the disk whole is no database: the caller
   * must not rename it into place. */
  ok = ok && fflush(f) == 0 && fsync(fileno(f)) == 0;
  // Taken before fclose, which could overwrite the errno of the earlier failure.
  int write_errno = ok ? 0 : errno;
  // fclose can itself report a write error, so its result counts too. It runs in either case, so
  // the handle is released; after a failure the partial file stays at path.
  if (fclose(f) != 0 && ok) {
    ok = false;
    write_errno = errno;
  }
  if (!ok) {
    WriteLog(1, fn, "Failed to write file. file=%s,errno=%d,strerror=%s", path, write_errno, strerror(write_errno));
    return MAKEDB_OUT_ERR_WRITE;
  }
  WriteLog(3, fn, "Complete to output hash data.");
  return MAKEDB_OUT_OK;
}

int CCsMakedb::clear_user_category() {
  user_category_.clear();
  return 0;
}

int CCsMakedb::add_user_category(const char *file_type, const char *category_id, const char *name,
                                 const char *description, const char *extra_info) {
  try {
    return user_category_.add(file_type, category_id, name, description, extra_info);
  } catch (const std::bad_alloc &) {
    return KVT1_ERR_NOTENOUGHMEMORY;
  }
}

// Appends two records to a file that the caller opened and still has to flush and close: the
// version set first, then the category block named prefix plus version.
int CCsMakedb::commit_user_category(FILE *file, const char *prefix, const char *version) {
  static const char *fn = "commit_user_category";
  if (!file || !prefix || !version) return KVT1_ERR_INVALIDPARAMETER;
  std::string name = std::string(prefix) + version;
  // output_extra_header would silently cut a name that is too long, so it is refused here, with
  // one byte left for a NUL.
  if (name.size() > kDbRecordNameLength - 1) {
    WriteLog(1, fn, "Invalid record name. name=%s", name.c_str());
    return KVT1_ERR_INVALIDPARAMETER;
  }

  unsigned char *block = nullptr;
  int r = user_category_.get_data(&block);
  if (r != 0) return r;
  const unsigned long size = user_category_.get_data_size();

  VersionSetEntry_ set;
  memset(&set, 0, sizeof set);
  set.version = kMakedbVersionSet;
  // Reads the leading decimal digits of the version; a text without any gives 0.
  set.cati = strtoll(version, nullptr, 10);

  bool ok = output_extra_header(file, 1, sizeof set, "CAT_VERSIONSET") == 0 &&
            output_extra_data(file, sizeof set, reinterpret_cast<unsigned char *>(&set)) == 0 &&
            output_extra_header(file, 1, size, name.c_str()) == 0 && output_extra_data(file, size, block) == 0;
  // The block from get_data belongs to this method and is released whether or not the writes
  // succeeded.
  free(block);
  if (!ok) {
    int e = errno;
    WriteLog(1, fn, "Failed to write user defined category. errno=%d,strerror=%s", e, strerror(e));
    return KVT1_ERR_USRDB_WRITEFAIL;
  }
  return 0;
}
