// URL image builder and URL image life: real database files from the URL
// writer, real images from the builder, matchers attached to them. Images
// are at least 128 MiB, so each distinct image is built once per binary;
// malformed images are made as sparse files by hand.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/url_components.h"
#include "database/cs_match.h"
#include "database/cs_setshm.h"
#include "database/image_format.h"
#include "kvt1.h"
#include "support/db_writer.h"
#include "support/url_db_writer.h"
#include "support/url_image_fixture.h"

namespace {

using urldb::CategoryRec;
using urldb::PathEntry;
using urldb::UrlDbWriter;

std::string scratch(const std::string &name) { return urldb::scratch_dir() + "/" + name; }

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Names in the scratch directory that start with prefix: what a build
// left behind under the target name or a temporary one.
std::vector<std::string> files_starting_with(const std::string &prefix) {
  std::vector<std::string> out;
  DIR *d = opendir(urldb::scratch_dir().c_str());
  if (d == nullptr) return out;
  while (dirent *e = readdir(d)) {
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) out.push_back(e->d_name);
  }
  closedir(d);
  return out;
}

// A whole file mapped read-only, for looking at an image as bytes.
class Mapped {
 public:
  explicit Mapped(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      void *m = mmap(nullptr, st.st_size, PROT_READ, MAP_SHARED, fd, 0);
      if (m != MAP_FAILED) {
        data_ = static_cast<const uint8_t *>(m);
        size_ = st.st_size;
      }
    }
    close(fd);
  }
  ~Mapped() {
    if (data_) munmap(const_cast<uint8_t *>(data_), size_);
  }
  const uint8_t *data() const { return data_; }
  uint64_t size() const { return size_; }
  template <typename T>
  T at(uint64_t off) const {
    T v;
    memcpy(&v, data_ + off, sizeof(T));
    return v;
  }

 private:
  const uint8_t *data_ = nullptr;
  uint64_t size_ = 0;
};

struct Block {
  uint64_t offset;  // of the data, from the start of the image
  uint64_t type;
  uint64_t size;
};

std::vector<Block> chain_of(const Mapped &m) {
  std::vector<Block> out;
  uint64_t off = kShmUrlFirstBlockOffset;
  while (off + 32 <= m.size() && memcmp(m.data() + off, "EX00", 4) == 0) {
    Block b{off + 32, m.at<uint64_t>(off + 8), m.at<uint64_t>(off + 16)};
    if (b.type >= 0x7FFFFFFF) break;
    out.push_back(b);
    off = b.offset + b.size;
  }
  return out;
}

int build(const testdb::DbFileSpec &spec, const std::string &name, bool small = false) {
  if (!testdb::write_db_file(scratch(name + ".now"), spec)) return -1;
  CCsSetshm b;
  b.SetSmallDB(small);
  std::string db = scratch(name + ".now"), image = scratch(name + ".map");
  return b.CreateNewShm(db, image);
}

// ---------------------------------------------------------------------
// Shared images.

// Two hosts whose hashes share their top 24 bits, found by search so the
// bucket holds a range of two.
std::pair<std::string, std::string> bucket_pair() {
  std::map<uint64_t, std::string> seen;
  for (int i = 0;; i++) {
    std::string h = "pair" + std::to_string(i) + ".example";
    uint64_t b = urldb::host_hash(h) >> 40;
    auto it = seen.find(b);
    if (it != seen.end()) return {it->second, h};
    seen[b] = h;
  }
}

void fill_rich(UrlDbWriter &w) {
  w.version = "2024010101";
  w.add_domain("example.com", 10);
  w.add_paths("a.example.com", {{"x/", CategoryRec{11}}, {"y", CategoryRec{12}}});
  w.add_paths("empty.example.org", {});
  w.add_domain("www.test.net", 13, urldb::kHttps);
  w.add_paths("p.example.net", {{"abc", CategoryRec{14}}}, urldb::kHttp, 8080);
  auto pair = bucket_pair();
  w.add_domain(pair.first, 15);
  w.add_domain(pair.second, 16);
  w.set_tld_conv({{urldb::host_hash("co.uk"), {urldb::host_hash("uk")}, 0}});
  // Records the builder passes over, among the ones it copies.
  w.add_record(testdb::en_record(testdb::to_bytes("skip me")));
  w.add_record(testdb::ex_record("mystery", testdb::to_bytes("12345678")));
  w.add_record(testdb::ex_record("HASH_IDX", testdb::Bytes(16, 0xAB), 2));
  w.add_version_sets({urldb::version_row(2021090101, {2021090101, 2021090101, 0, 0, 0, 0, 0, 0, 0, 0, 2021090101})});
  w.add_record(testdb::category_table_record("cati", 2021090101, testdb::to_bytes("C\t1\tThirteen\n")));
  w.add_record(testdb::category_table_record("CATM", 2021090101, {}));
  w.add_record(testdb::ex_record("CATI123456789", testdb::to_bytes("C\t9\tx\n")));
  w.add_record(testdb::ex_record("CATI20210901AB", testdb::to_bytes("C\t9\tx\n")));
  w.add_category_groups(2021090101, {{3, 7, 9}, {7, 12}});
  // Any other marker ends the record list: the table after it is not read.
  testdb::DbRecordSpec end = testdb::ex_record("category_info", testdb::Bytes(16, 0), 1);
  end.marker = "ZZZZ";
  w.add_record(end);
  w.add_category_table("CATP", 2021090101, "P\t1\t1\n");
}

const urldb::SharedImage &rich() { return urldb::shared_url_image("rich", fill_rich); }

// The same shape of file with the version set record named in lower case,
// so it still counts as one.
void fill_second_version(UrlDbWriter &w) {
  w.version = "2024020201";
  w.add_domain("example.com", 20);
  w.add_record(testdb::version_set_record({urldb::version_row(2021090101, {2021090102, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
                                          "cat_versionset"));
  w.add_category_table("CATI", 2021090102, "C\t5\tFive\n");
}

const urldb::SharedImage &second() { return urldb::shared_url_image("second", fill_second_version); }

const urldb::SharedImage &small_image(const std::string &version) {
  return urldb::shared_url_image(
      "small" + version,
      [&](UrlDbWriter &w) {
        w.version = version;
        w.add_domain("small.example", 30);
      },
      true);
}

// ---------------------------------------------------------------------
// Builder.

TEST(UrlImageBuild, MissingDatabaseFile) {
  struct Case {
    bool small;
    int result;
  } cases[] = {{true, 0}, {false, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.small ? "small" : "main");
    CCsSetshm b;
    b.SetSmallDB(c.small);
    std::string db = scratch("absent.now"), image = scratch(c.small ? "absent_small.map" : "absent_main.map");
    EXPECT_EQ(c.result, b.CreateNewShm(db, image));
    EXPECT_TRUE(files_starting_with(c.small ? "absent_small" : "absent_main").empty());
  }
}

TEST(UrlImageBuild, RefusesUnreadableOrCorruptFiles) {
  auto with_records = [](std::vector<testdb::DbRecordSpec> recs) {
    testdb::DbFileSpec s;
    s.records = std::move(recs);
    return s;
  };
  UrlDbWriter good;
  good.add_domain("a.example", 1);
  good.add_paths("b.example", {{"p", CategoryRec{2}}});

  std::vector<std::pair<std::string, testdb::DbFileSpec>> cases;
  {
    testdb::DbFileSpec s;
    s.version = "20240";  // a 5-byte file
    s.head_length = 0;
    s.main_part = testdb::Bytes();
    cases.push_back({"five_byte_file", s});
  }
  {
    auto r = testdb::ex_record("hash_idx", testdb::Bytes(8, 1), 1);
    r.body_size2 = 1u << 20;  // longer than the file
    cases.push_back({"body_past_end", with_records({r})});
  }
  {
    auto r = testdb::ex_record("category_info", testdb::Bytes(16, 0), 1);
    r.header_size = 100;
    cases.push_back({"header_size_not_128", with_records({r})});
  }
  {
    testdb::DbFileSpec s = with_records({testdb::ex_record("category_info", testdb::Bytes(16, 0), 1)});
    s.trailer = testdb::to_bytes("EX00\x80\0\0\0");  // a header cut short
    cases.push_back({"header_cut_short", s});
  }
  {
    // More hashes announced than domain records present.
    testdb::DbFileSpec s = good.file_spec();
    s.records[1].body = testdb::Bytes(8, 0);
    cases.push_back({"hash_info_short", s});
  }
  {
    // A domain record with a path list but no path_info bytes for it.
    testdb::DbFileSpec s = good.file_spec();
    s.records[3].body.clear();
    cases.push_back({"path_list_missing", s});
  }
  {
    // A path list whose entry runs past path_info.
    testdb::DbFileSpec s = good.file_spec();
    testdb::LeBytes list;
    list.u16(80).u16(0).u32(1).u16(500).text("p").u32(0).align(8);
    s.records[3].body = list.take();
    cases.push_back({"path_entry_past_end", s});
  }
  {
    // The record list missing, or cut where the first record begins: no
    // index to build, so no image that would answer nothing.
    cases.push_back({"cut_to_the_44_byte_head", testdb::DbFileSpec()});
    testdb::DbFileSpec damaged = good.file_spec();
    damaged.records[0].marker = "EXO0";
    cases.push_back({"first_record_marker_damaged", damaged});
    testdb::Bytes bytes = testdb::build_db_file(good.file_spec());
    std::fill(bytes.begin() + 44, bytes.begin() + 64, 0);
    testdb::DbFileSpec zeroed;
    zeroed.trailer.assign(bytes.begin() + 44, bytes.end());
    cases.push_back({"bytes_44_to_63_zeroed", zeroed});
    // The list cut after the first index record.
    testdb::DbFileSpec half = good.file_spec();
    half.records.resize(1);
    cases.push_back({"no_hash_info", half});
  }
  for (auto &c : cases) {
    SCOPED_TRACE(c.first);
    int expected = c.first == "five_byte_file" ? 2 : 11;
    EXPECT_EQ(expected, build(c.second, "bad_" + c.first));
    EXPECT_FALSE(file_exists(scratch("bad_" + c.first + ".map")));
    EXPECT_EQ(files_starting_with("bad_" + c.first + ".map").size(), 0u);
  }
}

TEST(UrlImageBuild, FileWithoutEntriesReplacesExistingFile) {
  std::string image = scratch("noentries.map");
  {
    std::ofstream junk(image);
    junk << "old contents";
  }
  chmod(image.c_str(), 0666);
  Mapped old(image);  // a reader of the old file must keep its bytes
  ASSERT_NE(old.data(), nullptr);

  // Without its record list the file is refused and the old one stays.
  testdb::DbFileSpec bare;
  bare.version = "2024030301";
  EXPECT_EQ(11, build(bare, "noentries"));
  EXPECT_EQ(db_error_to_kvt1(11), KVT1_ERR_DBFILEINVALID);
  EXPECT_EQ(files_starting_with("noentries.map").size(), 1u);

  // Index records without entries are an empty database.
  testdb::DbFileSpec spec;
  spec.version = "2024030301";
  spec.records = {testdb::ex_record("hash_idx", {}, 0), testdb::ex_record("hash_info", {}, 0)};
  ASSERT_EQ(0, build(spec, "noentries"));
  EXPECT_EQ(0, memcmp(old.data(), "old contents", 12));

  struct stat st;
  ASSERT_EQ(0, stat(image.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
  EXPECT_EQ(uint64_t(st.st_size), kShmUrlBasicSize + 2 * kShmBlockHeadSize + uint64_t(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(files_starting_with("noentries.map").size(), 1u);

  Mapped m(image);
  ASSERT_NE(m.data(), nullptr);
  EXPECT_EQ(1, m.data()[0]);
  EXPECT_EQ(0, memcmp(m.data() + 1, "2024030301", 10));
  EXPECT_EQ(0, memcmp(m.data() + 11, "EX00", 4));
  EXPECT_EQ(0u, m.at<uint64_t>(24));
  EXPECT_EQ(0, memcmp(m.data() + 32, "2024030301", 10));  // the file's first bytes
  std::vector<Block> chain = chain_of(m);
  ASSERT_EQ(2u, chain.size());
  EXPECT_EQ(kShmTypeHashIdx, chain[0].type);
  EXPECT_EQ(kShmTypeHashInfo, chain[1].type);

  int rc = -1;
  auto matcher = urldb::attach_matcher(image, {}, &rc);
  ASSERT_EQ(0, rc);
  EXPECT_STREQ("2024030301", matcher->GetDBVersionString());
  const ShmPtrHash_ &p = matcher->GetShmPtr();
  EXPECT_EQ(nullptr, p.pVersionSet);
  std::vector<int> ids;
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, matcher->get_categories(ids));
}

TEST(UrlImageBuild, HashCountZeroLeavesEveryBucketEmpty) {
  testdb::DbFileSpec spec;
  testdb::LeBytes list;
  list.u16(80).u16(0).u32(0);
  spec.records = {testdb::ex_record("hash_idx", {}, 0), testdb::ex_record("hash_info", {}, 0),
                  testdb::ex_record("path_info", list.take(), 1)};
  ASSERT_EQ(0, build(spec, "nohash"));
  Mapped m(scratch("nohash.map"));
  ASSERT_NE(m.data(), nullptr);
  EXPECT_EQ(1, m.data()[0]);
  std::vector<uint8_t> ff(1 << 20, 0xFF);
  for (uint64_t off = 0; off < kShmBucketTableSize; off += ff.size())
    ASSERT_EQ(0, memcmp(m.data() + kShmUrlBucketOffset + off, ff.data(), ff.size())) << "at " << off;
  std::vector<Block> chain = chain_of(m);
  ASSERT_EQ(3u, chain.size());
  EXPECT_EQ(kShmTypeHashIdx, chain[0].type);
  EXPECT_EQ(0u, chain[0].size);
  EXPECT_EQ(kShmTypePathInfo, chain[2].type);
  EXPECT_EQ(80u, m.at<uint16_t>(chain[2].offset));  // the list stays as written
  EXPECT_EQ(0u, m.at<uint32_t>(chain[2].offset + 4));
}

TEST(UrlImageBuild, BlocksIndexAndLinks) {
  const urldb::SharedImage &img = rich();
  ASSERT_EQ(0, img.build_result);
  Mapped m(img.image_path);
  ASSERT_NE(m.data(), nullptr);
  EXPECT_EQ(1, m.data()[0]);

  std::vector<Block> chain = chain_of(m);
  std::vector<uint64_t> types;
  for (const Block &b : chain) types.push_back(b.type);
  // The file's order; the capitalised hash_idx, the unknown name, the EN00
  // record, the malformed table names and what follows the unknown marker
  // are not copied.
  std::vector<uint64_t> want = {31, 32, 33, 34, 21, 100000, 100001, 100002, 100003, 100004};
  ASSERT_EQ(want, types);
  for (const Block &b : chain) EXPECT_EQ(0u, b.size % 8) << b.type;

  // Hash region: the counts of the file, and each hash inside its bucket.
  uint64_t n = m.at<uint64_t>(kShmUrlHashHeadOffset);
  ASSERT_EQ(7u, n);
  EXPECT_EQ(7u * 8, chain[0].size);
  std::set<uint64_t> used;
  uint64_t prev = 0;
  for (uint64_t i = 0; i < n; i++) {
    uint64_t h = m.at<uint64_t>(chain[0].offset + 8 * i);
    EXPECT_LE(prev, h);
    prev = h;
    uint64_t b = h >> 40;
    used.insert(b);
    uint32_t first = m.at<uint32_t>(kShmUrlBucketOffset + 8 * b);
    uint32_t last = m.at<uint32_t>(kShmUrlBucketOffset + 8 * b + 4);
    EXPECT_LE(first, i);
    EXPECT_GE(last, i);
  }
  EXPECT_EQ(6u, used.size());  // the pair shares one bucket, first < last
  auto pair = bucket_pair();
  uint64_t pb = urldb::host_hash(pair.first) >> 40;
  EXPECT_LT(m.at<uint32_t>(kShmUrlBucketOffset + 8 * pb), m.at<uint32_t>(kShmUrlBucketOffset + 8 * pb + 4));
  for (uint64_t b = 0; b < 64; b++) {
    if (used.count(b)) continue;
    EXPECT_EQ(0xFFFFFFFFu, m.at<uint32_t>(kShmUrlBucketOffset + 8 * b));
  }

  // Path-list links: in record order, each list's offset in 8-byte units;
  // the list without entries takes 8 bytes.
  uint64_t running = 0;
  int lists = 0;
  for (uint64_t i = 0; i < n; i++) {
    uint64_t rec = chain[1].offset + 8 * i;
    if ((m.data()[rec + 2] & 1) == 0) continue;
    EXPECT_EQ(running / 8, m.at<uint32_t>(rec + 4));
    uint64_t list = chain[3].offset + running;
    int32_t e = m.at<int32_t>(list + 4);
    uint64_t len = 8;
    for (int32_t k = 0; k < e; k++) len += 6 + m.at<uint16_t>(list + len);
    running += e <= 0 ? 8 : (len + 7) / 8 * 8;
    lists++;
  }
  EXPECT_EQ(3, lists);
  EXPECT_EQ(running, chain[3].size);

  // Version set block: count then rows; category-table index.
  EXPECT_EQ(1u, m.at<uint64_t>(chain[5].offset));
  EXPECT_EQ(8u + 96, chain[5].size);
  EXPECT_EQ(2021090101, m.at<int64_t>(chain[5].offset + 8));
  ASSERT_EQ(3u, m.at<uint64_t>(chain[6].offset));
  EXPECT_EQ(8u + 3 * 32, chain[6].size);
  struct Row {
    const char *id;
    uint64_t size;
    uint64_t block_size;
  } rows[] = {{"cati", 13, 16}, {"CATM", 0, 0}, {"CTGM", 4 + 8 + 20, 32}};
  uint64_t origin = kShmUrlFirstBlockOffset;
  for (int k = 0; k < 3; k++) {
    SCOPED_TRACE(rows[k].id);
    uint64_t row = chain[6].offset + 8 + 32 * k;
    EXPECT_EQ(0, memcmp(m.data() + row, rows[k].id, 4));
    EXPECT_EQ(0, m.data()[row + 4]);
    EXPECT_EQ(2021090101, m.at<int64_t>(row + 8));
    EXPECT_EQ(chain[7 + k].offset - origin, m.at<uint64_t>(row + 16));
    EXPECT_EQ(rows[k].size, m.at<uint64_t>(row + 24));
    EXPECT_EQ(rows[k].block_size, chain[7 + k].size);
  }
  // Padding of the 13-byte table is zero.
  EXPECT_EQ(0, memcmp(m.data() + chain[7].offset, "C\t1\tThirteen\n", 13));
  EXPECT_EQ(0, m.data()[chain[7].offset + 13] | m.data()[chain[7].offset + 14] | m.data()[chain[7].offset + 15]);
}

// ---------------------------------------------------------------------
// Image life.

TEST(UrlImageLife, AttachDetachAndPointerSet) {
  int rc = -1;
  auto m = urldb::attach_matcher(rich().image_path, {}, &rc);
  ASSERT_EQ(0, rc);
  const ShmPtrHash_ &p = m->GetShmPtr();
  EXPECT_STREQ("2024010101", m->GetDBVersionString());
  EXPECT_NE(nullptr, p.pHashIdx_hash);
  EXPECT_NE(nullptr, p.pHashInfo_hash);
  EXPECT_NE(nullptr, p.pCategoryInfo);
  EXPECT_NE(nullptr, p.pPathInfo);
  EXPECT_NE(nullptr, p.pTranslateTable);
  EXPECT_EQ(nullptr, p.pTranslateTable2);
  EXPECT_NE(nullptr, p.pVersionSet);
  EXPECT_NE(nullptr, p.pDynCategoryIdx);
  EXPECT_EQ(7u, p.uiHashCount);
  EXPECT_EQ(3u, p.uiDynCategoryRows);
  EXPECT_EQ(1u, p.uiVersionSetRows);
  CategoryInfo info;
  EXPECT_EQ(0, m->get_category_info(1, info));
  EXPECT_EQ("Thirteen", info.name);

  // A second attach changes nothing.
  EXPECT_EQ(0, m->url_dbattach(0, second().image_path.c_str(), nullptr));
  EXPECT_STREQ("2024010101", m->GetDBVersionString());

  EXPECT_EQ(0, m->url_dbdetach());
  EXPECT_EQ(nullptr, m->GetShmPtr().pShmHead);
  EXPECT_EQ(nullptr, m->GetShmPtr().pHashIdx_hash);
  EXPECT_STREQ("", m->GetDBVersionString());
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m->get_category_info(1, info));
  EXPECT_EQ(0, m->url_dbdetach());  // detaching twice is harmless
}

// The bucket table's size is the one parameter of the layout (fuzz
// targets make it small): images built and read with 2^10 buckets are a
// few kilobytes and answer every URL as the stored size does, buckets
// shared by two hosts included. Stored images keep 2^24 (the builder's
// cases above).
TEST(UrlImageLife, SmallerBucketTableAnswersTheSame) {
  const std::vector<std::string> urls = {"http://example.com/",
                                         "http://a.example.com/x/1",
                                         "http://a.example.com/y",
                                         "https://www.test.net/",
                                         "http://p.example.net:8080/abc",
                                         "http://" + bucket_pair().first + "/",
                                         "http://" + bucket_pair().second + "/",
                                         "http://nowhere.example/"};
  auto match = [](CCsMatch &m, const std::string &u) {
    CUrlComponents url;
    url.set(u, false, false, false, true);
    url_match3_r_ r;
    memset(&r, 0, sizeof r);
    return m.url_match3(u.c_str(), 0, &r, url);
  };
  std::vector<int> want;
  {
    auto full = urldb::attach_matcher(rich().image_path);
    for (const std::string &u : urls) want.push_back(match(*full, u));
  }
  ASSERT_EQ(want.front(), 10);
  pid_t pid = fork();
  if (pid == 0) {
    // The size is process-wide: only this child builds and reads small images.
    shm_set_url_bucket_bits(10);
    UrlDbWriter w;
    fill_rich(w);
    std::string path;
    EXPECT_EQ(0, urldb::build_image(w, "rich_small", &path));
    struct stat st;
    EXPECT_EQ(0, stat(path.c_str(), &st));
    EXPECT_LT(uint64_t(st.st_size), uint64_t(1) << 20);
    int rc = -1;
    auto small = urldb::attach_matcher(path, {}, &rc);
    EXPECT_EQ(0, rc);
    for (size_t i = 0; i < urls.size(); ++i) EXPECT_EQ(match(*small, urls[i]), want[i]) << urls[i];
    small.reset();
    unlink(path.c_str());
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

bool is_mapped(const std::string &path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(path) != std::string::npos) return true;
  return false;
}

TEST(UrlImageLife, StandbySwapRelease) {
  auto m = urldb::attach_matcher(rich().image_path);
  ASSERT_STREQ("2024010101", m->GetDBVersionString());

  // No standby image: the swap keeps the current one.
  EXPECT_EQ(0, m->url_swap_dbattach(2));
  EXPECT_STREQ("2024010101", m->GetDBVersionString());

  // The second standby releases the first.
  ASSERT_EQ(0, m->url_standby_dbattach(2, rich().image_path.c_str(), nullptr));
  ASSERT_EQ(0, m->url_standby_dbattach(2, second().image_path.c_str(), nullptr));
  EXPECT_TRUE(is_mapped(second().image_path));
  EXPECT_STREQ("2024010101", m->GetDBVersionString());  // the standby is not in use yet

  EXPECT_EQ(0, m->url_swap_dbattach(2));
  EXPECT_STREQ("2024020201", m->GetDBVersionString());
  std::string second_name = "second.map", rich_name = "rich.map";
  EXPECT_TRUE(m->alreadyAttach(second_name));
  EXPECT_FALSE(m->alreadyAttach(rich_name));
  // The tables follow the new image: its own set row names CATI 2021090102.
  CategoryInfo info;
  EXPECT_EQ(0, m->get_category_info(5, info));
  EXPECT_EQ(1, m->get_category_info(1, info));
  EXPECT_TRUE(is_mapped(rich().image_path));  // kept as the previous image

  EXPECT_EQ(0, m->url_release_dbattach(2));
  EXPECT_FALSE(is_mapped(rich().image_path));
  EXPECT_STREQ("2024020201", m->GetDBVersionString());
}

TEST(UrlImageLife, ImageWithoutVersionSetKeepsTables) {
  auto m = urldb::attach_matcher(rich().image_path);
  ASSERT_EQ(0, m->url_standby_dbattach(2, small_image("4010101005").image_path.c_str(), nullptr));
  ASSERT_EQ(0, m->url_swap_dbattach(2));
  CategoryInfo info;
  EXPECT_EQ(0, m->get_category_info(1, info));  // the previous image's tables stay in force
  EXPECT_EQ(0, m->url_dbdetach());
  EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m->get_category_info(1, info));
}

TEST(UrlImageLife, SmallVersionRule) {
  struct Case {
    const char *small_version;
    bool with_main;
    int result;
  } cases[] = {
      {"4010101005", true, 0},   // continues 2024010101 from its fourth character
      {"4010102005", true, 4},   // another main version
      {"4010101005", false, 4},  // no main image to compare with
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.small_version) + (c.with_main ? " with main" : " without main"));
    const std::string &path = small_image(c.small_version).image_path;
    const char *main_path = c.with_main ? rich().image_path.c_str() : nullptr;
    CCsMatch m;
    m.SetSmallDB(true);
    EXPECT_EQ(c.result, m.url_dbattach(0, path.c_str(), main_path));
    EXPECT_EQ(c.result == 0, m.GetShmPtr().pShmHead != nullptr);

    CCsMatch s;
    s.SetSmallDB(true);
    EXPECT_EQ(c.result, s.url_standby_dbattach(2, path.c_str(), main_path));
    EXPECT_EQ(0, s.url_swap_dbattach(2));
    EXPECT_EQ(c.result == 0, s.GetShmPtr().pShmHead != nullptr);
  }
}

TEST(UrlImageLife, AlreadyAttachAndSwitches) {
  auto m = urldb::attach_matcher(rich().image_path);
  struct Case {
    std::string name;
    bool small;
    bool attached;
    bool result;
  } cases[] = {
      {"rich.map", false, true, true},   {rich().image_path, false, true, false}, {"", false, true, false},
      {"other.map", false, true, false}, {"rich.map", false, false, false},       {"", true, false, false},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    CCsMatch other;
    other.SetSmallDB(c.small);
    if (c.attached) {
      ASSERT_EQ(0, other.url_dbattach(0, rich().image_path.c_str(), nullptr));
    }
    EXPECT_EQ(c.result, other.alreadyAttach(c.name));
  }

  for (const char *v : {"1 ", "0", "true", "", "11"}) {
    CCsMatch s;
    s.SetUnsupportedUrlCheck(v);
    s.SetIgnoreProtocolPortMatching(v);
    EXPECT_FALSE(s.UnsupportedUrlCheck()) << v;
    EXPECT_FALSE(s.IgnoreProtocolPortMatching()) << v;
  }
  CCsMatch s;
  s.SetUnsupportedUrlCheck("1");
  s.SetIgnoreProtocolPortMatching("1");
  s.SetUnsupportedUrlCheck("0");  // another value leaves it on
  EXPECT_TRUE(s.UnsupportedUrlCheck());
  EXPECT_TRUE(s.IgnoreProtocolPortMatching());
}

// A sparse image file made by hand: head, then blocks at the first block
// head, zero elsewhere.
std::string sparse_image(const std::string &name, uint64_t length, uint8_t status, const char *marker,
                         uint64_t data_area, const testdb::Bytes &blocks = {}) {
  std::string path = scratch(name);
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) return path;
  if (ftruncate(fd, length) != 0) {
    close(fd);
    return path;
  }
  uint8_t head[32] = {};
  head[0] = status;
  memcpy(head + 1, "2024050501", 10);
  memcpy(head + 11, marker, 4);
  memcpy(head + 24, &data_area, 8);
  pwrite(fd, head, length < 32 ? length : 32, 0);
  if (!blocks.empty()) pwrite(fd, blocks.data(), blocks.size(), kShmUrlFirstBlockOffset);
  close(fd);
  return path;
}

testdb::Bytes block(uint64_t type, const testdb::Bytes &data, uint64_t stored_size) {
  testdb::LeBytes b;
  b.text("EX00").u32(0).u64(type).u64(stored_size).u64(0).bytes(data);
  return b.take();
}

TEST(UrlImageLife, MalformedImages) {
  const uint64_t basic = kShmUrlBasicSize;
  testdb::Bytes past_end = block(kShmTypeHashIdx, testdb::Bytes(8, 1), 1u << 20);
  testdb::Bytes good_then_bad = block(kShmTypeCategoryInfo, testdb::Bytes(16, 0), 16);
  {
    testdb::Bytes tail = block(kShmTypePathInfo, {}, 1u << 30);
    good_then_bad.insert(good_then_bad.end(), tail.begin(), tail.end());
  }
  testdb::Bytes one_block = block(kShmTypeCategoryInfo, testdb::Bytes(16, 0), 16);
  struct Case {
    std::string name;
    std::string path;
    int result;
    bool deleted;
  } cases[] = {
      {"not_ready", sparse_image("not_ready.map", basic + 4096, 0, "EX00", 0), 2, false},
      {"shorter_than_basic", sparse_image("short.map", 4096, 1, "EX00", 0), 2, false},
      {"huge_data_area", sparse_image("huge.map", basic + 4096, 1, "EX00", 1ull << 62), 2, false},
      {"data_area_past_end", sparse_image("area.map", basic + 4096, 1, "EX00", 8192), 2, false},
      {"tiny_file", sparse_image("tiny.map", 10, 1, "EX00", 0), 2, false},
      {"old_format", sparse_image("old.map", 4096, 1, "XXXX", 0), 2, true},
      {"exactly_basic", sparse_image("basic.map", basic, 1, "EX00", 0), 0, false},
      // A chain that runs past the end, or ends where the file ends, is a
      // cut file: refused rather than served in part.
      {"block_past_end", sparse_image("blockend.map", basic + 4096, 1, "EX00", 0, past_end), 2, false},
      {"second_block_past_end", sparse_image("block2.map", basic + 4096, 1, "EX00", 0, good_then_bad), 2, false},
      {"no_tail", sparse_image("notail.map", basic + 48, 1, "EX00", 0, one_block), 2, false},
      {"blocks_and_tail", sparse_image("tail.map", basic + 48 + 32, 1, "EX00", 0, one_block), 0, false},
      {"tail_too_short", sparse_image("shorttail.map", basic + 16, 1, "EX00", 0), 2, false},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    CCsMatch m;
    EXPECT_EQ(c.result, m.url_dbattach(0, c.path.c_str(), nullptr));
    EXPECT_EQ(c.deleted, !file_exists(c.path));
    CCsMatch s;
    if (!c.deleted) {
      EXPECT_EQ(c.result, s.url_standby_dbattach(2, c.path.c_str(), nullptr));
    }
    if (c.result != 0) {
      EXPECT_EQ(nullptr, m.GetShmPtr().pShmHead);
      continue;
    }
    const ShmPtrHash_ &p = m.GetShmPtr();
    EXPECT_NE(nullptr, p.pShmHead);
    EXPECT_EQ(nullptr, p.pHashIdx_hash);
    EXPECT_EQ(nullptr, p.pPathInfo);
    EXPECT_EQ(c.name == "blocks_and_tail", p.pCategoryInfo != nullptr);
    EXPECT_EQ(c.name == "blocks_and_tail" ? 1u : 0u, p.uiCategoryCount);
    EXPECT_STREQ("2024050501", m.GetDBVersionString());
    std::vector<int> ids;
    EXPECT_EQ(KVT1_ERR_DATANOTFOUND, m.get_categories(ids));
  }
}

TEST(UrlImageLife, OldFormatFileOutsideImageNamesIsKept) {
  // Only image files are removed when found in the old format; a path that
  // climbs out of its directory, or a file of another name, stays.
  std::string sub = scratch("sub");
  mkdir(sub.c_str(), 0755);
  std::string outside = sparse_image("victim.map", 4096, 1, "XXXX", 0);
  std::string other = sparse_image("victim.txt", 4096, 1, "XXXX", 0);
  std::string climbing = sub + "/../victim.map";
  CCsMatch m;
  EXPECT_EQ(2, m.url_dbattach(0, climbing.c_str(), nullptr));
  EXPECT_TRUE(file_exists(outside));
  EXPECT_EQ(2, m.url_dbattach(0, other.c_str(), nullptr));
  EXPECT_TRUE(file_exists(other));
  std::string link = scratch("link.map");
  symlink(outside.c_str(), link.c_str());
  EXPECT_EQ(2, m.url_dbattach(0, link.c_str(), nullptr));
  EXPECT_TRUE(file_exists(outside));
  EXPECT_EQ(2, m.url_dbattach(0, nullptr, nullptr));
  EXPECT_EQ(2, m.url_dbattach(0, scratch("missing.map").c_str(), nullptr));
}

}  // namespace
