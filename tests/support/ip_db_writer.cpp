/*
 * Turns IPv4 and IPv6 rows, single addresses and ranges, into the named records of a database
 * file. records() sorts copies of the rows, collects their country and location texts into one
 * word table, and writes each row with a category number and word keys in place of the values.
 * Address, property and group records are separate but run in the same sorted order, so a row's
 * position ties them together. write() stores the result, and build_ip_image() goes on to build a
 * map image from it in a scratch directory.
 */
#include "support/ip_db_writer.h"

#include <stdio.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "database/cs_common.h"

namespace testdb {

namespace {

// The counts are indexed by word length, so counts[2] is the number of two-byte words. The list
// holds the encoded words with no separators, which makes the counts necessary for finding where a
// word starts.
struct Words {
  /* word -> (length, ordinal, key) */
  std::map<std::string, std::tuple<uint32_t, uint32_t, uint32_t>> info;
  std::vector<uint32_t> counts;
  Bytes list;
  Bytes index;
};

// Word lengths are stored in one byte, so longer texts are cut to 255. Texts must be cut the same
// way when they are collected and when they are looked up.
std::string cut(const std::string &s) { return s.size() > 255 ? s.substr(0, 255) : s; }

// Words are grouped by length and sorted within each group; the ordinal restarts at 0 for each
// length, while keys go up by 3 from 7. For "berlin", "de" and "us", "de" gets ordinal 0 and key
// 7, "us" 1 and 10, "berlin" 0 and 13, and the counts have seven entries with 2 at index 2 and 1
// at index 6.
Words make_words(const std::set<std::string> &texts) {
  Words w;
  std::map<size_t, std::vector<std::string>> by_length;
  for (const auto &t : texts)
    if (!t.empty()) by_length[t.size()].push_back(t);
  size_t max_len = by_length.empty() ? 0 : by_length.rbegin()->first;
  w.counts.assign(max_len + 1, 0);
  uint32_t key = 7;
  std::vector<std::pair<uint32_t, uint32_t>> idx;
  LeBytes list;
  for (auto &kv : by_length) {
    std::sort(kv.second.begin(), kv.second.end());
    w.counts[kv.first] = (uint32_t)kv.second.size();
    for (size_t k = 0; k < kv.second.size(); ++k) {
      const std::string &t = kv.second[k];
      w.info[t] = std::make_tuple((uint32_t)t.size(), (uint32_t)k, key);
      idx.emplace_back(key, (uint32_t)k);
      list.bytes(ip_word_code(t));
      key += 3;
    }
  }
  std::sort(idx.begin(), idx.end());
  LeBytes index;
  for (auto &p : idx) index.u32(p.first).u32(p.second);
  w.list = list.take();
  w.index = index.take();
  return w;
}

// An empty or unknown text gives length 0 and key 0, which no word has because keys start at 7.
void word_ref(const Words &w, const std::string &text, uint8_t *length, uint32_t *key) {
  std::string t = cut(text);
  auto it = w.info.find(t);
  if (t.empty() || it == w.info.end()) {
    *length = 0;
    *key = 0;
    return;
  }
  *length = (uint8_t)std::get<0>(it->second);
  *key = std::get<2>(it->second);
}

typedef std::tuple<uint16_t, uint16_t, uint16_t, uint8_t, uint8_t> CatKey;

// Equal combinations of categories, reputation and age rating share one number. The size is read
// before the insertion, so numbers run 0, 1, 2 in order of first use.
uint32_t category_index(std::map<CatKey, uint32_t> &cats, const IpAnswer &a) {
  CatKey k(a.category, a.category_2nd, a.category_3rd, a.reputation, a.age_rating);
  auto it = cats.find(k);
  if (it != cats.end()) return it->second;
  uint32_t n = (uint32_t)cats.size();
  cats[k] = n;
  return n;
}

bool v6_less(const Ipv6 &a, const Ipv6 &b) { return a < b; }

// Writes one 16-byte row: the category number, four single bytes, then the country key and the
// location key.
template <typename Row>
void single_prop(LeBytes &out, std::map<CatKey, uint32_t> &cats, const Words &w, const Row &r) {
  uint8_t cl, ll;
  uint32_t ck, lk;
  word_ref(w, r.answer.country, &cl, &ck);
  word_ref(w, r.answer.location, &ll, &lk);
  out.u32(category_index(cats, r.answer)).u8(r.answer.volume_index).u8(0).u8(cl).u8(ll).u32(ck).u32(lk);
}

// The property row is 16 bytes like a single's, but holds the number of text pairs where the
// country key would be. The texts go to the location record column by column: country keys,
// location keys, country lengths, location lengths.
template <typename Row>
void range_prop(LeBytes &prop, LeBytes &loc, std::map<CatKey, uint32_t> &cats, const Words &w, const Row &r) {
  uint32_t L = (uint32_t)r.texts.size();
  prop.u32(category_index(cats, r.answer)).u8(r.answer.volume_index).u8(0).u8(0).u8(0).u32(L).u32(0);
  std::vector<uint8_t> cl(L), ll(L);
  std::vector<uint32_t> ck(L), lk(L);
  for (uint32_t h = 0; h < L; ++h) {
    word_ref(w, r.texts[h].first, &cl[h], &ck[h]);
    word_ref(w, r.texts[h].second, &ll[h], &lk[h]);
  }
  size_t start = loc.size();
  for (uint32_t h = 0; h < L; ++h) loc.u32(ck[h]);
  for (uint32_t h = 0; h < L; ++h) loc.u32(lk[h]);
  for (uint32_t h = 0; h < L; ++h) loc.u8(cl[h]);
  for (uint32_t h = 0; h < L; ++h) loc.u8(ll[h]);
  // A pair takes 10 bytes, and the block is filled up to the next multiple of 8, with at least one
  // byte added. Two pairs use 20 bytes and become 24; four use 40 and become 48; a range without
  // texts still takes 8.
  size_t want = ((uint64_t)L * 10 / 8 + 1) * 8;
  loc.zeros(want - (loc.size() - start));
}

}  // namespace

// The code has as many bytes as the cut text. The buffer is one byte longer than that, and the
// extra byte is left out of the result.
Bytes ip_word_code(const std::string &text) {
  std::string t = cut(text);
  std::vector<unsigned char> out(t.size() + 1, 0);
  CCsCommon common;
  common.Enc8bit(out.data(), (const unsigned char *)t.data(), t.size());
  return Bytes(out.begin(), out.begin() + t.size());
}

uint32_t IpDbWriter::v4_number(const Ipv4 &a) {
  return (uint32_t)a[0] << 24 | (uint32_t)a[1] << 16 | (uint32_t)a[2] << 8 | a[3];
}

Ipv4 IpDbWriter::v4_address(uint32_t n) {
  return Ipv4{(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n};
}

void IpDbWriter::add_ctgm(long long version, std::vector<std::vector<int32_t>> groups) {
  LeBytes b;
  b.i32((int32_t)groups.size());
  for (auto &g : groups) b.i32((int32_t)g.size());
  for (auto &g : groups) {
    // Ids are sorted as unsigned numbers, so a negative id such as -1 comes last.
    std::sort(g.begin(), g.end(), [](int32_t x, int32_t y) { return (uint32_t)x < (uint32_t)y; });
    for (int32_t id : g) b.i32(id);
  }
  category_tables.push_back(category_table_record("CTGM", version, b.take()));
}

std::vector<DbRecordSpec> IpDbWriter::records() const {
  // The method is const, so it sorts copies. Stable sorting keeps rows with the same address in
  // the order they were added.
  auto s4 = v4_single;
  auto r4 = v4_range;
  auto s6 = v6_single;
  auto r6 = v6_range;
  std::stable_sort(s4.begin(), s4.end(), [](const Ipv4SingleRow &a, const Ipv4SingleRow &b) {
    return v4_number(a.address) < v4_number(b.address);
  });
  std::stable_sort(r4.begin(), r4.end(), [](const Ipv4RangeRow &a, const Ipv4RangeRow &b) {
    return v4_number(a.first) < v4_number(b.first);
  });
  std::stable_sort(s6.begin(), s6.end(),
                   [](const Ipv6SingleRow &a, const Ipv6SingleRow &b) { return v6_less(a.address, b.address); });
  std::stable_sort(r6.begin(), r6.end(),
                   [](const Ipv6RangeRow &a, const Ipv6RangeRow &b) { return v6_less(a.first, b.first); });

  // All texts have to be collected before any row is written, because word_ref() gives key 0 to a
  // word that is not in the table yet.
  std::set<std::string> texts;
  for (auto &r : s4) texts.insert(cut(r.answer.country)), texts.insert(cut(r.answer.location));
  for (auto &r : s6) texts.insert(cut(r.answer.country)), texts.insert(cut(r.answer.location));
  for (auto &r : r4)
    for (auto &t : r.texts) texts.insert(cut(t.first)), texts.insert(cut(t.second));
  for (auto &r : r6)
    for (auto &t : r.texts) texts.insert(cut(t.first)), texts.insert(cut(t.second));
  Words w = make_words(texts);

  std::map<CatKey, uint32_t> cats;
  LeBytes t4s, p4s, t4r, p4r, l4r, t6s, p6s, t6r, p6r, l6r;
  for (auto &r : s4) {
    t4s.bytes(r.address.data(), 4);
    single_prop(p4s, cats, w, r);
  }
  for (auto &r : r4) {
    t4r.bytes(r.first.data(), 4).bytes(r.last.data(), 4);
    range_prop(p4r, l4r, cats, w, r);
  }
  for (auto &r : s6) {
    for (uint16_t g : r.address) t6s.u16(g);
    single_prop(p6s, cats, w, r);
  }
  for (auto &r : r6) {
    for (uint16_t g : r.first) t6r.u16(g);
    for (uint16_t g : r.last) t6r.u16(g);
    range_prop(p6r, l6r, cats, w, r);
  }
  // The map is ordered by its category values, but rows refer to categories by number, so the
  // pairs are turned round to write entry n at position n. This has to wait until all rows have
  // been through category_index().
  std::vector<CatKey> by_index(cats.size());
  for (auto &kv : cats) by_index[kv.second] = kv.first;
  LeBytes ci;
  for (auto &k : by_index)
    ci.u16(std::get<0>(k))
        .u16(std::get<1>(k))
        .u16(std::get<2>(k))
        .u8(0)
        .u8(0)
        .u8(std::get<3>(k))
        .u8(std::get<4>(k))
        .zeros(6);

  std::vector<DbRecordSpec> out;
  auto add = [&](const std::string &name, Bytes body) {
    // Leaving out a named record lets a test build an incomplete file.
    if (std::find(omit.begin(), omit.end(), name) != omit.end()) return;
    out.push_back(ex_record(name, std::move(body)));
  };
  add("category_info", ci.take());
  if (!version_sets.empty() && std::find(omit.begin(), omit.end(), "CAT_VERSIONSET") == omit.end())
    out.push_back(version_set_record(version_sets));
  for (auto &t : category_tables) out.push_back(t);
  // Kinds without rows get no records, while the category and word records are added even for an
  // empty writer.
  if (!s4.empty()) add("ipv4_s", t4s.take()), add("ipv4_s_prop", p4s.take());
  if (!r4.empty()) add("ipv4_r", t4r.take()), add("ipv4_r_prop", p4r.take()), add("ipv4_r_loc", l4r.take());
  if (!s6.empty()) add("ipv6_s", t6s.take()), add("ipv6_s_prop", p6s.take());
  if (!r6.empty()) add("ipv6_r", t6r.take()), add("ipv6_r_prop", p6r.take()), add("ipv6_r_loc", l6r.take());
  LeBytes counts;
  for (uint32_t c : w.counts) counts.u32(c);
  add("word_count_list", counts.take());
  add("word_list", w.list);
  add("word_idx", w.index);
  for (long long v : group_versions) {
    char digits[16];
    // Pads the version to ten digits, so version 42 gives a record named "i4sc0000000042".
    snprintf(digits, sizeof digits, "%010lld", v);
    auto table = [&](const char *kind, size_t rows, auto answer_of) {
      if (rows == 0) return;
      LeBytes b;
      for (size_t i = 0; i < rows; ++i) b.bytes(answer_of(i).groups.data(), 16);
      add(std::string(kind) + digits, b.take());
    };
    // Reads the sorted copies rather than the members, so group row i belongs to address row i.
    table("i4sc", s4.size(), [&](size_t i) { return s4[i].answer; });
    table("i4rc", r4.size(), [&](size_t i) { return r4[i].answer; });
    table("i6sc", s6.size(), [&](size_t i) { return s6[i].answer; });
    table("i6rc", r6.size(), [&](size_t i) { return r6[i].answer; });
  }
  // Extra records go last and are not checked against the omit list.
  for (auto &r : extra_records) out.push_back(r);
  return out;
}

DbFileSpec IpDbWriter::file_spec(const std::string &version) const {
  DbFileSpec spec;
  spec.version = version;
  spec.records = records();
  return spec;
}

bool IpDbWriter::write(const std::string &path, const std::string &version) const {
  return write_db_file(path, file_spec(version));
}

}  // namespace testdb

#include <stdlib.h>
#include <unistd.h>

#include "database/cs_setshm_ipdb.h"

namespace testdb {

namespace {
std::string g_scratch;
void remove_scratch() {
  if (g_scratch.empty()) return;
  std::string cmd = "rm -rf '" + g_scratch + "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", g_scratch.c_str());
}
}  // namespace

const std::string &ip_scratch_dir() {
  // The directory is made on the first call and shared by later ones, so the removal at exit is
  // registered once. Images built with the same name replace each other.
  if (g_scratch.empty()) {
    char tmpl[] = "/tmp/kvt1_ipdb_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    g_scratch = tmpl;
    atexit(remove_scratch);
  }
  return g_scratch;
}

int build_ip_image(const IpDbWriter &writer, const std::string &name, std::string *image_path,
                   const std::string &version) {
  std::string db = ip_scratch_dir() + "/" + name;
  // When writing fails, the result is -1 and image_path is left alone. After that it is set
  // whatever CreateNewShm() returns, so callers must check the result before using the image.
  if (!writer.write(db, version)) return -1;
  std::string image = db + ".map";
  CCsSetshmIPDB builder;
  int rc = builder.CreateNewShm(db, image);
  if (image_path) *image_path = image;
  return rc;
}

}  // namespace testdb
