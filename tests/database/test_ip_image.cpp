// IP image builder and IP image life: what the builder writes from a
// database file, how images are taken into use and let go, and how the
// matcher copes with images whose counts, offsets and tables do not fit.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <vector>

#include "common/url_components.h"
#include "database/cs_match_ipdb.h"
#include "database/cs_setshm_ipdb.h"
#include "kvt1.h"
#include "support/ip_db_writer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace testdb;

namespace {

Bytes read_all(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

struct Block {
  uint64_t type, size, data;  // data: offset of the block's data in the image
};

/* The block chain of an image as the builder wrote it. */
std::vector<Block> blocks_of(const Bytes &img) {
  std::vector<Block> out;
  uint64_t off = 32;
  while (off + 32 <= img.size() && memcmp(&img[off], "EX00", 4) == 0) {
    Block b;
    memcpy(&b.type, &img[off + 8], 8);
    memcpy(&b.size, &img[off + 16], 8);
    b.data = off + 32;
    out.push_back(b);
    off = b.data + b.size;
  }
  return out;
}

const Block *find_block(const std::vector<Block> &bs, uint64_t type) {
  for (auto &b : bs)
    if (b.type == type) return &b;
  return nullptr;
}

IpAnswer answer(uint16_t category, const std::string &country = "", const std::string &location = "") {
  IpAnswer a;
  a.category = category;
  a.reputation = 7;
  a.age_rating = 3;
  a.volume_index = 2;
  a.country = country;
  a.location = location;
  // Group values tell the tables apart: singles 1, 2, ...; ranges 9, 9, ...
  for (int g = 0; g < 16; ++g) a.groups[g] = (uint8_t)(category < 20 || category > 30 ? g + 1 : 9);
  return a;
}

/* A small database of every table kind. */
IpDbWriter small_db() {
  IpDbWriter w;
  w.v4_single.push_back({Ipv4{10, 0, 0, 1}, answer(11, "jp", "Tokyo")});
  w.v4_single.push_back({Ipv4{192, 0, 2, 1}, answer(12, "us", "")});
  w.v4_range.push_back({Ipv4{192, 0, 2, 0}, Ipv4{192, 0, 2, 255}, answer(21), {}});
  w.v4_range.push_back({Ipv4{198, 51, 100, 0},
                        Ipv4{198, 51, 100, 3},
                        answer(22),
                        {{"de", "berlin"}, {"de", "bonn"}, {"fr", "paris"}, {"", ""}}});
  w.v4_range.push_back({Ipv4{203, 0, 113, 0}, Ipv4{203, 0, 113, 7}, answer(23), RangeTexts(8, {"jp", "osaka"})});
  w.v6_single.push_back({Ipv6{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, answer(31, "us", "reston")});
  w.v6_range.push_back(
      {Ipv6{0x2001, 0xdb8, 1, 0, 0, 0, 0, 0}, Ipv6{0x2001, 0xdb8, 1, 0, 0, 0, 0, 0xff}, answer(41), {{"jp", "kyoto"}}});
  VersionSetEntry_ set;
  memset(&set, 0, sizeof set);
  set.version = 2021090101;
  set.cati = 2021090100;
  set.ctgm = 2021090100;
  w.version_sets.push_back(set);
  std::string cati = "x\t11\tNews\nx\t12\tSports\tdesc\textra\n";
  w.category_tables.push_back(category_table_record("CATI", 2021090100, Bytes(cati.begin(), cati.end())));
  w.add_ctgm(2021090100, {{11, 12}, {21}});
  w.group_versions.push_back(2021090100);
  return w;
}

ip_match_r_ blank() {
  ip_match_r_ r;
  memset(&r, 0, sizeof r);
  return r;
}

int lookup_v4(CCsMatchIPDB &m, Ipv4 a, ip_match_r_ *r) {
  *r = blank();
  return m.check_categorize_ipv4(a.data(), nullptr, r);
}

/* ---- Builder ---------------------------------------------------------------- */

TEST(IpImageBuilder, FileWithoutRecordsGivesAReadyImageWithoutBlocks) {
  IpDbWriter w;
  DbFileSpec spec;
  spec.version = "2024123101";
  std::string db = ip_scratch_dir() + "/empty.now", img = db + ".map";
  ASSERT_TRUE(write_db_file(db, spec));
  CCsSetshmIPDB b;
  ASSERT_EQ(0, b.CreateNewShm(db, img));
  Bytes i = read_all(img);
  ASSERT_EQ(32 + (size_t)sysconf(_SC_PAGESIZE), i.size());
  EXPECT_EQ(1, i[0]);
  EXPECT_EQ("2024123101", std::string((char *)&i[1], 10));
  EXPECT_EQ("EX00", std::string((char *)&i[11], 4));
  for (size_t k = 15; k < i.size(); ++k) ASSERT_EQ(0, i[k]) << k;

  CCsMatchIPDB m;
  ASSERT_EQ(0, m.url_dbattach(0, img.c_str(), nullptr));
  EXPECT_STREQ("2024123101", m.GetDBVersionString());
  ip_match_r_ r;
  EXPECT_EQ(-3000, lookup_v4(m, Ipv4{10, 0, 0, 1}, &r));
  EXPECT_EQ(0, r.count);
  m.url_dbdetach();
}

TEST(IpImageBuilder, FileErrors) {
  CCsSetshmIPDB b;
  std::string dir = ip_scratch_dir();
  std::string missing = dir + "/missing.now", img = dir + "/missing.map";
  EXPECT_EQ(1, b.CreateNewShm(missing, img));
  EXPECT_FALSE(exists(img));

  std::string shorty = dir + "/short.now";
  ASSERT_TRUE(write_file(shorty, to_bytes("20240")));
  std::string img2 = dir + "/short.map";
  EXPECT_EQ(2, b.CreateNewShm(shorty, img2));
  EXPECT_FALSE(exists(img2));

  std::string good = dir + "/good.now";
  ASSERT_TRUE(small_db().write(good));
  std::string nodir = dir + "/no/such/dir/x.map";
  EXPECT_EQ(3, b.CreateNewShm(good, nodir));

  // A head length that runs past the file: the main part cannot be read.
  DbFileSpec spec;
  spec.head_length = 5000;
  spec.main_part = Bytes(40, 0);
  std::string cut = dir + "/cut.now", img3 = dir + "/cut.map";
  ASSERT_TRUE(write_db_file(cut, spec));
  EXPECT_EQ(5, b.CreateNewShm(cut, img3));
  EXPECT_FALSE(exists(img3));
}

TEST(IpImageBuilder, BlocksFollowTheRecordsWithCountsAndLocationPositions) {
  IpDbWriter w = small_db();
  // Ranges with 0, 4 and 8 location entries take 1, 6 and 11 units.
  std::string img;
  ASSERT_EQ(0, build_ip_image(w, "layout.now", &img, "2024010203"));
  Bytes i = read_all(img);
  ASSERT_EQ(1, i[0]);
  auto bs = blocks_of(i);
  std::vector<uint64_t> types;
  for (auto &b : bs) types.push_back(b.type);
  std::vector<uint64_t> want = {33, 100000, 100001, 100002, 100003, 54,     40,     44,     55,
                                41, 45,     48,     56,     42,     46,     57,     43,     47,
                                49, 50,     51,     53,     200001, 200002, 200002, 200002, 200002};
  EXPECT_EQ(want, types);
  auto u64_at = [&](uint64_t off) {
    uint64_t v;
    memcpy(&v, &i[off], 8);
    return v;
  };
  EXPECT_EQ(2u, u64_at(find_block(bs, 54)->data));
  EXPECT_EQ(3u, u64_at(find_block(bs, 55)->data));
  EXPECT_EQ(1u, u64_at(find_block(bs, 56)->data));
  EXPECT_EQ(1u, u64_at(find_block(bs, 57)->data));
  const Block *p45 = find_block(bs, 45);
  ASSERT_EQ(48u, p45->size);
  uint32_t g[3];
  for (int k = 0; k < 3; ++k) memcpy(&g[k], &i[p45->data + 16 * k + 12], 4);
  EXPECT_EQ(0u, g[0]);
  EXPECT_EQ(1u, g[1]);
  EXPECT_EQ(7u, g[2]);
  // The group index: four rows, each pointing at its table (from offset 32).
  const Block *gi = find_block(bs, 200001);
  ASSERT_EQ(4u * 32 + 8, gi->size);
  EXPECT_EQ(4u, u64_at(gi->data));
  for (int k = 0; k < 4; ++k) {
    ExtraDynCatHead_ row;
    memcpy(&row, &i[gi->data + 8 + 32 * k], 32);
    EXPECT_EQ(2021090100, row.version);
    EXPECT_EQ(bs[23 + k].data - 32, row.address);
  }

  CCsMatchIPDB m;
  m.SetCurrentCatVersionSet("LATEST");
  ASSERT_EQ(0, m.url_dbattach(1, img.c_str(), nullptr));
  EXPECT_STREQ("2024010203", m.GetDBVersionString());
  ip_match_r_ r;
  // A single inside a range is answered from the single row.
  ASSERT_EQ(0, lookup_v4(m, Ipv4{192, 0, 2, 1}, &r));
  EXPECT_EQ(12, r.category[0]);
  EXPECT_STREQ("us", r.country_code[0]);
  ASSERT_EQ(0, lookup_v4(m, Ipv4{192, 0, 2, 2}, &r));
  EXPECT_EQ(21, r.category[0]);
  EXPECT_EQ(0, r.country_code_length[0]);
  ASSERT_EQ(0, lookup_v4(m, Ipv4{10, 0, 0, 1}, &r));
  EXPECT_STREQ("tokyo", r.location_string[0]);
  EXPECT_EQ(5, r.location_string_length[0]);
  EXPECT_EQ(7, r.reputation[0]);
  EXPECT_EQ(3, r.age_rating[0]);
  EXPECT_EQ(2, r.volume_index[0]);
  EXPECT_EQ(2, r.category_group_count[0]);
  // Range texts by the address's distance from the first address.
  const char *where[4] = {"berlin", "bonn", "paris", ""};
  for (uint8_t h = 0; h < 4; ++h) {
    ASSERT_EQ(0, lookup_v4(m, Ipv4{198, 51, 100, h}, &r));
    EXPECT_EQ(22, r.category[0]);
    EXPECT_STREQ(where[h], r.location_string[0]);
  }
  ASSERT_EQ(0, lookup_v4(m, Ipv4{203, 0, 113, 7}, &r));
  EXPECT_STREQ("osaka", r.location_string[0]);
  // Misses: below the first range, in a gap, above the last.
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, lookup_v4(m, Ipv4{1, 1, 1, 1}, &r));
  EXPECT_EQ(KVT1_ERR_INVALIDPARAMETER, lookup_v4(m, Ipv4{198, 51, 100, 4}, &r));
  EXPECT_EQ(KVT1_ERR_INVALIDPARAMETER, lookup_v4(m, Ipv4{250, 0, 0, 1}, &r));
  EXPECT_EQ(0, r.count);
  Ipv6 a6{0x2001, 0xdb8, 1, 0, 0, 0, 0, 0};
  r = blank();
  ASSERT_EQ(0, m.check_categorize_ipv6(a6.data(), nullptr, &r));
  EXPECT_EQ(41, r.category[0]);
  EXPECT_STREQ("kyoto", r.location_string[0]);
  a6[7] = 1;  // past the range's one location entry
  r = blank();
  ASSERT_EQ(0, m.check_categorize_ipv6(a6.data(), nullptr, &r));
  EXPECT_EQ(41, r.category[0]);
  EXPECT_STREQ("", r.location_string[0]);

  CategoryInfo ci;
  ASSERT_EQ(0, m.get_category_info(12, ci));
  EXPECT_EQ("Sports", ci.name);
  EXPECT_EQ("desc", ci.description);
  EXPECT_EQ(1, m.get_category_info(99, ci));
  MapInfo mi;
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m.get_category_map(11, mi));
  std::vector<int> ids;
  ASSERT_EQ(0, m.get_categories(ids));
  EXPECT_EQ((std::vector<int>{11, 12}), ids);
  std::vector<int> none;
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m.get_reputations(none));
  void *list = nullptr;
  unsigned long len = 0;
  EXPECT_EQ(KVT1_ERR_INVALIDPARAMETER, m.get_cat_versionset_list(0, nullptr, &len));
  ASSERT_EQ(0, m.get_cat_versionset_list(0, &list, &len));
  EXPECT_EQ(96u, len);
  free(list);
  m.url_dbdetach();
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m.get_category_info(12, ci));
  EXPECT_EQ(-3000, lookup_v4(m, Ipv4{10, 0, 0, 1}, &r));
}

TEST(IpImageBuilder, NamesAndRecordsThatAreSkipped) {
  // Address tables named in capitals, an "EN00" record and an unknown
  // name are passed over by both walks alike.
  IpDbWriter w = small_db();
  IpDbWriter upper;
  upper.v4_single = w.v4_single;
  auto recs = upper.records();
  for (auto &r : recs)
    if (r.name == "ipv4_s") r.name = "IPV4_S";
  DbFileSpec spec;
  spec.records.push_back(en_record(Bytes(13, 0xAB)));
  for (auto &r : recs) spec.records.push_back(r);
  spec.records.push_back(ex_record("no_such_kind", Bytes(24, 1)));
  spec.head_length = 50;  // a longer main part is read past like any other
  std::string db = ip_scratch_dir() + "/upper.now", img = db + ".map";
  ASSERT_TRUE(write_db_file(db, spec));
  CCsSetshmIPDB b;
  ASSERT_EQ(0, b.CreateNewShm(db, img));
  Bytes i = read_all(img);
  EXPECT_EQ(1, i[0]);
  auto bs = blocks_of(i);
  EXPECT_EQ(nullptr, find_block(bs, 40));
  EXPECT_EQ(nullptr, find_block(bs, 54));
  ASSERT_NE(nullptr, find_block(bs, 44));
  // The size walk reserved exactly what the copy walk wrote: only the
  // spare page is left over.
  uint64_t used = bs.back().data + bs.back().size;
  EXPECT_EQ(i.size() - used, (size_t)sysconf(_SC_PAGESIZE));
}

TEST(IpImageBuilder, SizeWalkReservesExactlyWhatTheCopyWalkWrites) {
  // Every kind of block, category tables and group tables included: a
  // disagreement between the walks shows as more or less than the page.
  std::string img;
  ASSERT_EQ(0, build_ip_image(small_db(), "exact.now", &img));
  Bytes i = read_all(img);
  auto bs = blocks_of(i);
  ASSERT_FALSE(bs.empty());
  EXPECT_EQ(i.size() - (bs.back().data + bs.back().size), (size_t)sysconf(_SC_PAGESIZE));
}

TEST(IpImageBuilder, RecordHeaderSizeOtherThan128FailsTheBuild) {
  // The size walk once honoured header_size while the copy walk read 128
  // bytes, so the two read such a file differently; now neither reads it.
  IpDbWriter w = small_db();
  auto spec = w.file_spec();
  for (uint32_t hs : {136u, 120u, 0u}) {
    auto bad = spec;
    bad.records[0].header_size = hs;
    std::string db = ip_scratch_dir() + "/hs" + std::to_string(hs) + ".now", img = db + ".map";
    ASSERT_TRUE(write_db_file(db, bad));
    CCsSetshmIPDB b;
    EXPECT_EQ(11, b.CreateNewShm(db, img)) << hs;
    EXPECT_FALSE(exists(img)) << hs;
  }
}

TEST(IpImageBuilder, TruncatedBodyFailsTheBuildAndLeavesNoImage) {
  IpDbWriter w = small_db();
  auto spec = w.file_spec();
  DbRecordSpec cut = ex_record("ipv6_r_prop", Bytes(16, 0));
  cut.body_size2 = 4096;
  spec.records.push_back(cut);
  std::string db = ip_scratch_dir() + "/trunc.now", img = db + ".map";
  ASSERT_TRUE(write_db_file(db, spec));
  CCsSetshmIPDB b;
  EXPECT_EQ(11, b.CreateNewShm(db, img));
  EXPECT_FALSE(exists(img));
  CCsMatchIPDB m;
  EXPECT_EQ(2, m.url_dbattach(0, img.c_str(), nullptr));
  EXPECT_STREQ("", m.GetDBVersionString());
}

TEST(IpImageBuilder, CraftedSizesAreBounded) {
  // A body length far past the end of the file must not make the image
  // huge; an "EN00" that does not move the walk on ends it as broken.
  IpDbWriter w = small_db();
  auto spec = w.file_spec();
  DbRecordSpec huge = ex_record("word_list", Bytes(8, 0));
  huge.body_size2 = 1ull << 60;
  spec.records.push_back(huge);
  std::string db = ip_scratch_dir() + "/huge.now", img = db + ".map";
  ASSERT_TRUE(write_db_file(db, spec));
  CCsSetshmIPDB b;
  EXPECT_EQ(11, b.CreateNewShm(db, img));
  EXPECT_FALSE(exists(img));

  DbFileSpec loop;
  DbRecordSpec en = en_record(Bytes());
  en.header_size = 0;
  loop.records.push_back(en);
  std::string db2 = ip_scratch_dir() + "/loop.now", img2 = db2 + ".map";
  ASSERT_TRUE(write_db_file(db2, loop));
  EXPECT_EQ(11, b.CreateNewShm(db2, img2));
}

/* ---- Image life ----------------------------------------------------------------- */

class IpImageLife : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    IpDbWriter a = small_db();
    ASSERT_EQ(0, build_ip_image(a, "life_a.now", &a_, "2024010101"));
    IpDbWriter b;
    b.v4_single.push_back({Ipv4{10, 0, 0, 1}, answer(77)});
    ASSERT_EQ(0, build_ip_image(b, "life_b.now", &b_, "2024020202"));
  }
  static std::string a_, b_;
};
std::string IpImageLife::a_, IpImageLife::b_;

TEST_F(IpImageLife, AttachStandbySwapReleaseDetach) {
  CCsMatchIPDB m;
  ip_match_r_ r;
  EXPECT_EQ(-3000, lookup_v4(m, Ipv4{10, 0, 0, 1}, &r));
  EXPECT_STREQ("", m.GetDBVersionString());
  ASSERT_EQ(0, m.url_dbattach(0, a_.c_str(), nullptr));
  // Attaching again keeps the current image.
  ASSERT_EQ(0, m.url_dbattach(0, b_.c_str(), nullptr));
  EXPECT_STREQ("2024010101", m.GetDBVersionString());

  std::string base_a = a_.substr(a_.rfind('/') + 1), empty;
  EXPECT_TRUE(m.alreadyAttach(base_a));
  EXPECT_FALSE(m.alreadyAttach(a_));
  EXPECT_FALSE(m.alreadyAttach(empty));

  EXPECT_EQ(0, m.url_swap_dbattach(0));  // nothing standing by
  EXPECT_STREQ("2024010101", m.GetDBVersionString());
  ASSERT_EQ(0, m.url_standby_dbattach(0, b_.c_str(), nullptr));
  ASSERT_EQ(0, m.url_standby_dbattach(1, b_.c_str(), nullptr));  // the first is released
  ASSERT_EQ(0, lookup_v4(m, Ipv4{10, 0, 0, 1}, &r));
  EXPECT_EQ(11, r.category[0]);
  ASSERT_EQ(0, m.url_swap_dbattach(0));
  EXPECT_STREQ("2024020202", m.GetDBVersionString());
  ASSERT_EQ(0, lookup_v4(m, Ipv4{10, 0, 0, 1}, &r));
  EXPECT_EQ(77, r.category[0]);
  // The new image has no version set: the previous tables stay in force.
  CategoryInfo ci;
  EXPECT_EQ(0, m.get_category_info(11, ci));
  EXPECT_EQ(0, m.url_release_dbattach(0));
  ASSERT_EQ(0, lookup_v4(m, Ipv4{10, 0, 0, 1}, &r));
  EXPECT_EQ(77, r.category[0]);
  EXPECT_EQ(0, m.url_dbdetach());
  EXPECT_EQ(-3000, lookup_v4(m, Ipv4{10, 0, 0, 1}, &r));
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m.get_category_info(11, ci));
  EXPECT_EQ(2, m.url_standby_dbattach(0, (a_ + ".none").c_str(), nullptr));
}

TEST_F(IpImageLife, RefusedFiles) {
  std::string dir = ip_scratch_dir();
  Bytes good = read_all(a_);
  CCsMatchIPDB m;

  Bytes old = good;
  memcpy(&old[11], "OLD0", 4);
  std::string old_map = dir + "/old.map", old_other = dir + "/old.image";
  ASSERT_TRUE(write_file(old_map, old));
  ASSERT_TRUE(write_file(old_other, old));
  EXPECT_EQ(2, m.url_dbattach(0, old_map.c_str(), nullptr));
  EXPECT_FALSE(exists(old_map));  // an image of the earlier format is deleted
  EXPECT_EQ(5, m.check_mmap_file(old_other.c_str()));
  EXPECT_TRUE(exists(old_other));  // only image files are ever deleted

  Bytes building = good;
  building[0] = 0;
  std::string nr = dir + "/notready.map";
  ASSERT_TRUE(write_file(nr, building));
  EXPECT_EQ(4, m.check_mmap_file(nr.c_str()));
  EXPECT_EQ(2, m.url_dbattach(0, nr.c_str(), nullptr));

  // A READY image cut short: in its first block head, or inside a block.
  for (size_t keep : {(size_t)40, (size_t)blocks_of(good)[6].data + 4}) {
    std::string cut = dir + "/cut" + std::to_string(keep) + ".map";
    ASSERT_TRUE(write_file(cut, Bytes(good.begin(), good.begin() + keep)));
    EXPECT_EQ(0, m.check_mmap_file(cut.c_str()));
    EXPECT_EQ(2, m.url_dbattach(0, cut.c_str(), nullptr)) << keep;
    EXPECT_EQ(2, m.url_standby_dbattach(0, cut.c_str(), nullptr)) << keep;
  }

  std::string tiny = dir + "/tiny.map";
  ASSERT_TRUE(write_file(tiny, Bytes(good.begin(), good.begin() + 20)));
  EXPECT_EQ(2, m.url_dbattach(0, tiny.c_str(), nullptr));
  EXPECT_EQ(1, m.check_mmap_file((dir + "/absent.map").c_str()));
  EXPECT_STREQ("", m.GetDBVersionString());
}

TEST_F(IpImageLife, PrivateAddresses) {
  CCsMatchIPDB m;
  CUrlComponents lo;
  ASSERT_EQ(0, lo.set("http://127.0.0.1/", true, false, false, true));
  ip_match_r_ r = blank();
  EXPECT_EQ(-3000, m.check_categorize_for_private_ip(lo, nullptr, 0, 0, &r));
  ASSERT_EQ(0, m.url_dbattach(0, a_.c_str(), nullptr));
  EXPECT_EQ(0, m.check_categorize_for_private_ip(lo, nullptr, 0, 0, &r));
  EXPECT_EQ(0, r.count);
  m.SetPrivateIpCheck("1");
  m.SetPrivateIpCheck("0");  // only exactly "1" changes the switch
  EXPECT_TRUE(m.GetPrivateIpCheck());
  struct Case {
    const char *url;
    bool is_private;
  } cases[] = {
      {"http://127.0.0.1/", true},      {"http://10.0.0.1/", true},
      {"http://172.31.255.1/", true},   {"http://172.32.0.1/", false},
      {"http://[::1]/", true},          {"http://[fe80::1]/", true},
      {"http://[2001:db8::1]/", false}, {"http://[::ffff:192.168.1.1]/", true},
      {"http://example.com/", false},
  };
  for (const auto &c : cases) {
    CUrlComponents u;
    ASSERT_EQ(0, u.set(c.url, true, false, false, true)) << c.url;
    r = blank();
    EXPECT_EQ(0, m.check_categorize_for_private_ip(u, nullptr, 0, 0, &r)) << c.url;
    ASSERT_EQ(c.is_private ? 1 : 0, r.count) << c.url;
    if (!c.is_private) continue;
    EXPECT_EQ(20083, r.category[0]);
    EXPECT_EQ(255, r.reputation[0]);
    EXPECT_EQ(255, r.age_rating[0]);
    EXPECT_EQ(1, r.volume_index[0]);
    EXPECT_EQ(0, r.country_code_length[0]);
  }
  m.url_dbdetach();
}

/* ---- Images that do not fit together --------------------------------------------- */

class IpImageDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string img;
    ASSERT_EQ(0, build_ip_image(small_db(), "damage.now", &img));
    Bytes b = read_all(img);
    // 8-aligned copy, as a mapping would be.
    buf_.assign((b.size() + 7) / 8, 0);
    memcpy(buf_.data(), b.data(), b.size());
    size_ = b.size();
    bs_ = blocks_of(b);
  }
  unsigned char *image() { return (unsigned char *)buf_.data(); }
  uint64_t at(uint64_t type) {
    const Block *b = find_block(bs_, type);
    EXPECT_NE(nullptr, b) << type;
    return b ? b->data : 0;
  }
  void put32(uint64_t off, uint32_t v) { memcpy(image() + off, &v, 4); }
  void put64(uint64_t off, uint64_t v) { memcpy(image() + off, &v, 8); }
  void attach() {
    m_.SetCurrentCatVersionSet("LATEST");
    m_.try_attach_mmap_ptr(image(), size_);
  }
  std::vector<uint64_t> buf_;
  uint64_t size_ = 0;
  std::vector<Block> bs_;
  CCsMatchIPDB m_;
};

TEST_F(IpImageDamage, CountAboveTheTableIsBounded) {
  put64(at(54), 1000000);  // 2 rows stored
  put64(at(55), ~0ull);
  attach();
  EXPECT_EQ(2u, m_.GetShmPtr().uiIpv4SingleRows);
  EXPECT_EQ(3u, m_.GetShmPtr().uiIpv4RangeRows);
  ip_match_r_ r;
  ASSERT_EQ(0, lookup_v4(m_, Ipv4{192, 0, 2, 1}, &r));
  EXPECT_EQ(12, r.category[0]);
  EXPECT_EQ(KVT1_ERR_INVALIDPARAMETER, lookup_v4(m_, Ipv4{255, 255, 255, 255}, &r));
}

TEST_F(IpImageDamage, MissingPropertyTableIsNotSearched) {
  put64(at(44) - 24, 52);  // the single property block becomes an unknown type
  attach();
  EXPECT_EQ(nullptr, m_.GetShmPtr().pIpv4SingleProp);
  ip_match_r_ r;
  // Only the range table is searched now.
  ASSERT_EQ(0, lookup_v4(m_, Ipv4{192, 0, 2, 1}, &r));
  EXPECT_EQ(21, r.category[0]);
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, lookup_v4(m_, Ipv4{10, 0, 0, 1}, &r));
}

TEST_F(IpImageDamage, RowOffsetsOutsideTheirBlocks) {
  put32(at(44), 5000);                  // category record of 10.0.0.1
  put32(at(45) + 16 + 12, 0x7FFFFFF0);  // location block of 198.51.100.0/30
  put32(at(45) + 32 + 8, 0xFFFFFFFF);   // entry count of 203.0.113.0/29
  put32(at(44) + 16 + 8, 0xFFFFFFFF);   // country key of 192.0.2.1
  attach();
  ip_match_r_ r;
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, lookup_v4(m_, Ipv4{10, 0, 0, 1}, &r));
  EXPECT_EQ(0, r.count);
  ASSERT_EQ(0, lookup_v4(m_, Ipv4{198, 51, 100, 1}, &r));
  EXPECT_EQ(22, r.category[0]);
  EXPECT_STREQ("", r.location_string[0]);
  ASSERT_EQ(0, lookup_v4(m_, Ipv4{203, 0, 113, 2}, &r));
  EXPECT_STREQ("", r.country_code[0]);
  // An unknown word key selects the first word of its length.
  ASSERT_EQ(0, lookup_v4(m_, Ipv4{192, 0, 2, 1}, &r));
  EXPECT_EQ(12, r.category[0]);
  EXPECT_STREQ("de", r.country_code[0]);
}

TEST_F(IpImageDamage, ShortWordListsAndGroupTables) {
  const Block *wl = find_block(bs_, 51);
  ASSERT_NE(nullptr, wl);
  put64(wl->data - 16, 0);  // empty word list: the rest of the chain moves, so it ends here
  attach();
  ip_match_r_ r;
  ASSERT_EQ(0, lookup_v4(m_, Ipv4{10, 0, 0, 1}, &r));
  EXPECT_STREQ("", r.location_string[0]);
  EXPECT_EQ(nullptr, m_.GetShmPtr().pIPCategoryGroupIdx);
}

TEST_F(IpImageDamage, GroupIndexPointingPastTheImage) {
  const Block *gi = find_block(bs_, 200001);
  ASSERT_NE(nullptr, gi);
  for (int k = 0; k < 4; ++k) put64(gi->data + 8 + 32 * k + 16, size_ * 2);
  put64(gi->data, 1000);  // more rows than the block holds
  attach();
  EXPECT_EQ(4u, m_.GetShmPtr().uiIPCategoryGroupRows);
  ip_match_r_ r;
  ASSERT_EQ(0, lookup_v4(m_, Ipv4{10, 0, 0, 1}, &r));
  EXPECT_EQ(2, r.category_group_count[0]);
  EXPECT_EQ(0u, r.category_group[0][0]);
}

TEST_F(IpImageDamage, GroupVersionsAreTriedRequestedFirstThenTheSets) {
  // Row 1 of the group index (the IPv4 range table) is made the "i4sc"
  // table of version 2020010100; row 0 stays the set's own i4sc table.
  const Block *gi = find_block(bs_, 200001);
  ASSERT_NE(nullptr, gi);
  uint64_t row0 = gi->data + 8, row1 = gi->data + 8 + 32;
  memcpy(image() + row1, "i4sc\0\0\0\0", 8);
  put64(row1 + 8, 2020010100);
  attach();
  ip_match_r_ r = blank();
  ASSERT_EQ(0, m_.check_categorize_ipv4(Ipv4{10, 0, 0, 1}.data(), "2020010100", &r));
  ASSERT_EQ(2, r.category_group_count[0]);
  EXPECT_EQ(1u, r.category_group[0][0]);  // the set's row is tried last and wins
  EXPECT_EQ(2u, r.category_group[0][1]);

  put64(row0 + 8, 1999010100);  // now only the requested version has a row
  attach();
  r = blank();
  ASSERT_EQ(0, m_.check_categorize_ipv4(Ipv4{10, 0, 0, 1}.data(), "2020010100", &r));
  EXPECT_EQ(9u, r.category_group[0][0]);
  r = blank();
  ASSERT_EQ(0, m_.check_categorize_ipv4(Ipv4{10, 0, 0, 1}.data(), nullptr, &r));
  EXPECT_EQ(2, r.category_group_count[0]);
  EXPECT_EQ(0u, r.category_group[0][0]);
}

// A block of a type no IP image has, or too short for what its kind
// holds, fills no slot: the rest of the chain is still taken, and the
// trace says which block was left out.
TEST_F(IpImageDamage, BlocksOfNoKindOrTooShortAreSkippedAndLogged) {
  const struct Case {
    uint64_t block;  // the block that is changed
    uint64_t new_type;
    bool empty;  // its size becomes 0 (the chain ends after it)
    const char *line;
  } cases[] = {
      {44, 52, false, "Block of type 52 (32 bytes) is of no kind this image knows; skipped."},
      {54, 9999, false, "Block of type 9999 (8 bytes) is of no kind this image knows; skipped."},
      {51, 54, true, "Block of type 54 has 0 bytes, 8 needed; skipped."},
      {51, 200001, true, "Block of type 200001 has 0 bytes, 8 needed; skipped."},
  };
  const std::vector<uint64_t> pristine = buf_;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    buf_ = pristine;
    const uint64_t head = at(c.block) - 32;
    put64(head + 8, c.new_type);
    if (c.empty) put64(head + 16, 0);
    std::string dir = kvt1test::files::make_temp_dir("kvt1_ipblk_XXXXXX");
    ASSERT_FALSE(dir.empty());
    std::string trace = kvt1test::logs::traced_in(dir, [&] { attach(); });
    kvt1test::files::remove_tree(dir);
    EXPECT_NE(std::string::npos, trace.find(c.line)) << trace;
    const ShmPtrIP_ &s = m_.GetShmPtr();
    EXPECT_NE(nullptr, s.pCategoryInfo);
    if (c.block == 54) {
      EXPECT_EQ(0u, s.nIpv4SingleCount);
    }
    if (c.block == 44) {
      EXPECT_EQ(nullptr, s.pIpv4SingleProp);
    }
    if (c.empty) {
      EXPECT_EQ(nullptr, s.pWordList);
    }
    if (c.new_type == 200001) {
      EXPECT_EQ(0u, s.uiIPCategoryGroupRows);
    }
  }
  trace_log_set_path("");
}

TEST_F(IpImageDamage, BlockPastTheEndStopsTheChain) {
  put64(at(40) - 16, 1ull << 40);
  attach();
  EXPECT_EQ(nullptr, m_.GetShmPtr().pIpv4Single);
  EXPECT_NE(nullptr, m_.GetShmPtr().pCategoryInfo);
  ip_match_r_ r;
  EXPECT_EQ(0, lookup_v4(m_, Ipv4{10, 0, 0, 1}, &r));
  EXPECT_EQ(0, r.count);
}

TEST_F(IpImageDamage, FirstBlockOfALowTypeMeansNoBlocks) {
  put64(32 + 8, 5);
  attach();
  const ShmPtrIP_ &s = m_.GetShmPtr();
  EXPECT_EQ(nullptr, s.pCategoryInfo);
  EXPECT_EQ(nullptr, s.pIpv4Single);
  EXPECT_EQ(0u, s.nIpv4SingleCount);
  EXPECT_EQ(0u, s.nWordIdxCount);
  ip_match_r_ r;
  EXPECT_EQ(-3000, lookup_v4(m_, Ipv4{10, 0, 0, 1}, &r));
  EXPECT_EQ(0, r.count);
}

TEST_F(IpImageDamage, CtgmTableDeclaringMoreThanSixteenGroups) {
  // Rewrite the CTGM table's group count: 40 groups declared, sizes beyond
  // the table are never followed, and at most 16 values are reported.
  const Block *idx = find_block(bs_, 100001);
  ASSERT_NE(nullptr, idx);
  ExtraDynCatHead_ row;
  memcpy(&row, image() + idx->data + 8 + 32, 32);  // second row: CTGM
  ASSERT_EQ(0, strncmp(row.id, "CTGM", 4));
  put32(32 + row.address, 40);
  attach();
  int count = 0;
  ASSERT_EQ(0, m_.get_category_group_count(nullptr, count));
  EXPECT_EQ(40, count);
  ip_match_r_ r;
  ASSERT_EQ(0, lookup_v4(m_, Ipv4{10, 0, 0, 1}, &r));
  EXPECT_EQ(16, r.category_group_count[0]);
  MapInfo mi;
  EXPECT_EQ(1, m_.get_category_group_map(nullptr, 11, mi));
}

// A CTGM table that runs past the image is not read at all, neither for
// its count nor for its groups; the look-up still answers.
TEST_F(IpImageDamage, CtgmTablePastTheImageIsPassedOver) {
  const Block *idx = find_block(bs_, 100001);
  ASSERT_NE(nullptr, idx);
  const uint64_t row = idx->data + 8 + 32;  // second row: CTGM
  ASSERT_EQ(0, strncmp((const char *)image() + row, "CTGM", 4));
  ExtraDynCatHead_ head;
  memcpy(&head, image() + row, sizeof head);
  put64(row + 24, size_ - 32 - head.address + 1);  // one byte past the end
  attach();
  int count = -1;
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m_.get_category_group_count(nullptr, count));
  EXPECT_EQ(-1, count);
  MapInfo mi;
  EXPECT_EQ(1, m_.get_category_group_map(nullptr, 11, mi));
  ip_match_r_ r;
  ASSERT_EQ(0, lookup_v4(m_, Ipv4{10, 0, 0, 1}, &r));
  EXPECT_EQ(0, r.category_group_count[0]);
}

}  // namespace
