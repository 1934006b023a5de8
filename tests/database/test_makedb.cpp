// User database builder: the files it writes are read back with the
// database file walker that the image builder uses, and checked byte by
// byte against the layout the URL matcher reads.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "common/log/trace_log.h"
#include "database/cs_makedb.h"
#include "database/db_format.h"
#include "database/image_format.h"
#include "kvt1.h"

namespace {

std::string temp_dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/test_makedb.XXXXXX";
    const char *d = mkdtemp(tmpl);
    if (!d) return std::string("/tmp");
    std::string made = d;
    static std::string to_remove = made;
    atexit([] {
      std::string cmd = "rm -rf '" + to_remove + "'";
      if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", to_remove.c_str());
    });
    return made;
  }();
  return dir;
}

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint64_t hash_of(const std::string &text) { return XXH64(text.data(), text.size(), 0); }

template <typename T>
T at(const uint8_t *p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

struct PathEntry {
  std::string path; /* coded bytes as stored */
  uint32_t category_index;
};

struct Row {
  uint64_t hash;
  uint8_t domain_length, scheme, flags;
  uint32_t link;
  bool has_list = false;
  uint16_t port = 0;
  std::vector<PathEntry> entries;
};

// A user database file as the image builder would see it.
struct ParsedDb {
  std::string version;
  uint32_t head_length = 0, second_count = 0;
  std::vector<std::string> record_names;
  std::map<std::string, extra_header_t_> headers;
  std::vector<Row> rows;
  std::vector<std::vector<uint8_t>> categories; /* 16-byte rows */
  uint64_t path_info_size = 0;
  int status = -1;
};

ParsedDb parse(const std::string &path) {
  ParsedDb db;
  std::vector<uint8_t> bytes = read_file(path);
  DbFileWalker w(bytes.data(), bytes.size());
  DbFileHead_ head;
  if (w.ReadHead(&head) != 0) return db;
  db.version = head.version;
  db.head_length = head.head_length;
  db.second_count = head.second_count;
  w.Start(kDbWalkRead, "test_makedb");
  DbRecord_ rec;
  std::map<std::string, std::vector<uint8_t>> bodies;
  while (w.Next(&rec)) {
    db.record_names.push_back(rec.name);
    db.headers[rec.name] = rec.header;
    bodies[rec.name].assign(rec.body, rec.body + rec.body_length);
  }
  db.status = w.status();
  const std::vector<uint8_t> &idx = bodies["hash_idx"];
  const std::vector<uint8_t> &info = bodies["hash_info"];
  const std::vector<uint8_t> &cats = bodies["category_info"];
  const std::vector<uint8_t> &paths = bodies["path_info"];
  db.path_info_size = paths.size();
  for (size_t i = 0; i + 16 <= cats.size(); i += 16)
    db.categories.emplace_back(cats.begin() + i, cats.begin() + i + 16);
  for (size_t i = 0; i * 8 < idx.size() && i * 8 < info.size(); i++) {
    Row r;
    r.hash = at<uint64_t>(&idx[i * 8]);
    r.domain_length = info[i * 8];
    r.scheme = info[i * 8 + 1];
    r.flags = info[i * 8 + 2];
    r.link = at<uint32_t>(&info[i * 8 + 4]);
    if (r.flags & 1) {
      size_t off = (size_t)r.link * 8;
      EXPECT_LE(off + 8, paths.size());
      if (off + 8 > paths.size()) break;
      r.has_list = true;
      r.port = at<uint16_t>(&paths[off]);
      uint32_t n = at<uint32_t>(&paths[off + 4]);
      off += 8;
      for (uint32_t k = 0; k < n; k++) {
        uint16_t m = at<uint16_t>(&paths[off]);
        PathEntry e;
        e.path.assign(reinterpret_cast<const char *>(&paths[off + 2]), m);
        e.category_index = at<uint32_t>(&paths[off + 2 + m]);
        r.entries.push_back(e);
        off += 6 + m;
      }
    }
    db.rows.push_back(r);
  }
  return db;
}

const int kPlaceholders[76] = {
    101,  102,  103,  201,  202,  203,  204,  205,  301,  302,  303,  304,  1505, 1506, 401,  402,  501,  502,  601,
    602,  604,  701,  702,  801,  802,  901,  902,  603,  903,  904,  403,  404,  405,  1001, 1002, 1005, 1006, 1007,
    1101, 1102, 1103, 1104, 1003, 1004, 1201, 1202, 1203, 1301, 2302, 1401, 1402, 1501, 1502, 1503, 1504, 1507, 1601,
    1701, 1801, 1802, 1803, 1901, 1902, 1903, 1904, 2001, 2002, 2003, 2004, 2005, 2101, 2102, 2201, 2301, 2501, 2401};

int16_t category_of(const ParsedDb &db, uint32_t index) {
  return index < db.categories.size() ? at<int16_t>(db.categories[index].data()) : -32768;
}

const Row *row_for(const ParsedDb &db, uint64_t hash, uint8_t scheme = 0) {
  for (const Row &r : db.rows)
    if (r.hash == hash && r.scheme == scheme) return &r;
  return nullptr;
}

class MakedbTest : public ::testing::Test {
 protected:
  void SetUp() override { db.clear_url_data(); }
  ParsedDb write_and_parse(const char *version = "2026122115") {
    std::string path = temp_dir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db";
    EXPECT_EQ(db.output_hash_data_hash(path.c_str(), version), MAKEDB_OUT_OK);
    return parse(path);
  }
  CCsMakedb db;
};

// Right after a clear: 76 placeholders on one host form one row with one
// path list, and the category table is the fixed list of 76 ids.
TEST_F(MakedbTest, PlaceholdersFormOneRowAndTheFixedCategoryTable) {
  EXPECT_EQ(db.count_url_data(), 0);
  EXPECT_EQ(db.data_num(), 76u);
  ParsedDb f = write_and_parse();
  ASSERT_EQ(f.status, 0);
  EXPECT_EQ(f.version, "2026122115");
  EXPECT_EQ(f.head_length, 34u);
  EXPECT_EQ(f.second_count, 1u);
  EXPECT_EQ(f.record_names, (std::vector<std::string>{"hash_idx", "hash_info", "category_info", "path_info"}));
  EXPECT_EQ(f.headers["hash_idx"].body_size, 1u);
  EXPECT_EQ(f.headers["category_info"].body_size, 76u);
  EXPECT_EQ(f.headers["path_info"].body_size, 1u);
  ASSERT_EQ(f.rows.size(), 1u);
  const Row &r = f.rows[0];
  EXPECT_EQ(r.hash, hash_of(MAKEDB_PLACEHOLDER_HOST));
  EXPECT_EQ(r.domain_length, strlen(MAKEDB_PLACEHOLDER_HOST));
  ASSERT_TRUE(r.has_list);
  EXPECT_EQ(r.port, 80);
  ASSERT_EQ(r.entries.size(), 76u);
  ASSERT_EQ(f.categories.size(), 76u);
  for (int i = 0; i < 76; i++) {
    EXPECT_EQ(category_of(f, i), kPlaceholders[i]) << i;
    EXPECT_EQ(f.categories[i][8], 255) << "reputation " << i;
    EXPECT_EQ(f.categories[i][9], 255) << "age rating " << i;
    EXPECT_EQ(r.entries[i].category_index, (uint32_t)i);
    // "dummy/<id>/" coded: decode to compare.
    unsigned char decoded[64] = {0};
    db.Dec8bit(decoded, reinterpret_cast<const unsigned char *>(r.entries[i].path.data()), r.entries[i].path.size());
    EXPECT_EQ(std::string(reinterpret_cast<char *>(decoded)), "dummy/" + std::to_string(kPlaceholders[i]) + "/");
  }
  // The path list body is padded to 8 bytes and counted by the header.
  EXPECT_EQ(f.path_info_size % 8, 0u);
  EXPECT_EQ(f.headers["path_info"].body_size2, f.path_info_size);
}

// Row layouts of the matcher: a host with paths has one row with a path
// list; a host alone has none and links its category; a non-default port
// forces a list with an empty path; two schemes give two rows of one hash.
TEST_F(MakedbTest, RowLayouts) {
  ASSERT_EQ(db.add_url_data(7001, "http://paths.example/x"), 0);
  ASSERT_EQ(db.add_url_data(7002, "http://paths.example/y"), 0);
  ASSERT_EQ(db.add_url_data(7003, "http://alone.example/"), 0);
  ASSERT_EQ(db.add_url_data(7004, "http://port.example:8080"), 0);
  ASSERT_EQ(db.add_url_data(7005, "http://both.example/"), 0);
  ASSERT_EQ(db.add_url_data(7006, "https://both.example/"), 0);
  EXPECT_EQ(db.count_url_data(), 6);
  ParsedDb f = write_and_parse();
  ASSERT_EQ(f.status, 0);
  ASSERT_EQ(f.rows.size(), 6u);  // placeholder + paths + alone + port + both x2
  for (size_t i = 1; i < f.rows.size(); i++) EXPECT_LE(f.rows[i - 1].hash, f.rows[i].hash) << "rows in hash order";

  const Row *paths = row_for(f, hash_of("paths.example"));
  ASSERT_NE(paths, nullptr);
  ASSERT_TRUE(paths->has_list);
  ASSERT_EQ(paths->entries.size(), 2u);
  EXPECT_EQ(category_of(f, paths->entries[0].category_index), 7001);
  EXPECT_EQ(category_of(f, paths->entries[1].category_index), 7002);
  EXPECT_EQ(paths->entries[0].path.size(), 1u);

  const Row *alone = row_for(f, hash_of("alone.example"));
  ASSERT_NE(alone, nullptr);
  EXPECT_FALSE(alone->has_list);
  EXPECT_EQ(category_of(f, alone->link), 7003);

  const Row *port = row_for(f, hash_of("port.example"));
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->has_list);
  EXPECT_EQ(port->port, 8080);
  ASSERT_EQ(port->entries.size(), 1u);
  EXPECT_EQ(port->entries[0].path, "");
  EXPECT_EQ(category_of(f, port->entries[0].category_index), 7004);

  // http and https of one host: two rows of one hash, http first (key text order).
  std::vector<const Row *> both;
  for (const Row &r : f.rows)
    if (r.hash == hash_of("both.example")) both.push_back(&r);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]->scheme, BURL_SCHEME_HTTP);
  EXPECT_EQ(both[1]->scheme, BURL_SCHEME_HTTPS);
  EXPECT_EQ(category_of(f, both[1]->link), 7006);

  // Path lists: 8 + 2 * (6 + 1) = 22 -> 24 bytes; 8 + 6 = 14 -> 16 bytes;
  // plus the placeholder list. Links count in 8-byte units, in row order.
  uint64_t expected = 0;
  for (const Row &r : f.rows) {
    if (!r.has_list) continue;
    EXPECT_EQ(r.link * 8ull, expected);
    uint64_t size = 8;
    for (const PathEntry &e : r.entries) size += 6 + e.path.size();
    expected += (size + 7) & ~7ull;
  }
  EXPECT_EQ(f.path_info_size, expected);
}

// Sizes of single path lists: padding only up to the next multiple of 8.
TEST(MakedbSizes, PathListPadding) {
  struct Case {
    const char *url;
    uint64_t bytes;
  } cases[] = {
      {"http://a.example/ab", 16},   // 8 + 6 + 2 = 16, no padding
      {"http://a.example/abc", 24},  // 17 -> 24
      {"http://a.example:81/", 16},  // 14 -> 16
  };
  for (const Case &c : cases) {
    CCsMakedb db;  // no placeholders: the one entry is the whole list
    ASSERT_EQ(db.add_url_data(9, c.url), 0) << c.url;
    std::string path = temp_dir() + "/sizes.db";
    ASSERT_EQ(db.output_hash_data_hash(path.c_str(), "2026010101"), 0);
    ParsedDb f = parse(path);
    EXPECT_EQ(f.path_info_size, c.bytes) << c.url;
    EXPECT_EQ(db.count_url_data(), 1 - 76);
  }
}

// A repeated entry adds nothing and is still accepted; categories are
// shared by index, a new one goes after the 76 placeholder ids.
TEST_F(MakedbTest, DuplicatesAndCategoryIndexes) {
  ASSERT_EQ(db.add_url_data(101, "http://dup.example/p"), 0);
  uint32_t n = db.data_num();
  ASSERT_EQ(db.add_url_data(555, "http://dup.example/p"), 0);  // same key and path, other category
  EXPECT_EQ(db.data_num(), n);
  ASSERT_EQ(db.add_url_data(4242, "http://new.example/"), 0);
  ASSERT_EQ(db.category_list().size(), 77u);
  EXPECT_EQ(db.category_list()[76], 4242);
  ParsedDb f = write_and_parse();
  const Row *dup = row_for(f, hash_of("dup.example"));
  ASSERT_NE(dup, nullptr);
  ASSERT_EQ(dup->entries.size(), 1u);
  EXPECT_EQ(dup->entries[0].category_index, 0u);  // 101 is the first placeholder id
  const Row *fresh = row_for(f, hash_of("new.example"));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->link, 76u);
  EXPECT_EQ(db.has_url_data("http://dup.example/p"), 1);
  EXPECT_EQ(db.has_url_data("http://dup.example/q"), 0);
}

// The key of an entry is the text the URL matcher hashes for the host, so
// spellings of one host that a check reaches in one form share one key.
TEST(MakedbKeys, HostIsHashedInTheMatchersForm) {
  struct Case {
    const char *url;
    const char *hashed;
  } cases[] = {
      {"http://Example.COM/", "example.com"},
      {"http://example.com./", "example.com"},
      {"http://WWW.Example.com:8080/", "www.example.com"},
      {"http://[::1]:8080/", "[0000:0000:0000:0000:0000:0000:0000:0001]"},
      {"http://[FF::AA]/", "[00ff:0000:0000:0000:0000:0000:0000:00aa]"},
      {"http://010.001.002.003/", "10.1.2.3"},
      {"http://192.168.0.1/", "192.168.0.1"},
      // The matcher walks at most the 20 rightmost labels.
      {"http://a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w/", "d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w"},
  };
  for (const Case &c : cases) {
    CCsMakedb db;
    ASSERT_EQ(db.add_url_data(5, c.url), 0) << c.url;
    ASSERT_EQ(db.hash_map().size(), 1u) << c.url;
    EXPECT_EQ(db.hash_map().begin()->first, hash_of(c.hashed)) << c.url;
    const CHash_HashInfoList &list = *db.hash_map().begin()->second;
    EXPECT_EQ(list.begin()->second->domain_length, strlen(c.hashed)) << c.url;
  }
  // The path is coded lower-cased, so /A and /a are one entry.
  CCsMakedb db;
  ASSERT_EQ(db.add_url_data(5, "http://x.example/ABC"), 0);
  ASSERT_EQ(db.add_url_data(6, "http://x.example/abc"), 0);
  EXPECT_EQ(db.data_num(), 1u);
  // A query right after the host keeps its '?'.
  ASSERT_EQ(db.add_url_data(7, "http://x.example?q=1"), 0);
  const CHash_DataInfoItem *item = db.hash_map().begin()->second->begin()->second;
  ASSERT_EQ(item->path_items.size(), 2u);
  unsigned char decoded[32] = {0};
  db.Dec8bit(decoded, reinterpret_cast<const unsigned char *>(item->path_items[1]->path.data()),
             item->path_items[1]->path.size());
  EXPECT_STREQ(reinterpret_cast<char *>(decoded), "?q=1");
}

TEST(MakedbKeys, RejectedUrlsChangeNothing) {
  struct Case {
    const char *url;
    int result;
  } cases[] = {
      {"example.com/x", MAKEDB_ADD_ERR_SPLIT},  // no "://"
      {"http://", MAKEDB_ADD_ERR_SPLIT},        // no host
      {"gopher://example.com/", MAKEDB_ADD_ERR_HOST},
      {"http://:8080/", MAKEDB_ADD_ERR_HOST},  // empty host
  };
  for (const Case &c : cases) {
    CCsMakedb db;
    db.clear_url_data();
    EXPECT_EQ(db.add_url_data(5, c.url), c.result) << c.url;
    EXPECT_EQ(db.count_url_data(), 0) << c.url;
  }
  // A URL is cut at its first CR or LF.
  CCsMakedb db;
  ASSERT_EQ(db.add_url_data(5, "http://cut.example/a\r\nhttp://other.example/"), 0);
  ASSERT_EQ(db.hash_map().size(), 1u);
  EXPECT_EQ(db.hash_map().begin()->first, hash_of("cut.example"));
}

// Refusing entries by domain hash: the host is the hash in any base, the
// path hexadecimal bytes, the domain length taken modulo 256.
TEST(MakedbCsl, HashEntries) {
  CCsMakedb db;
  ASSERT_EQ(db.add_csl_data("http://0x1234abcd/6162", 65535, 300), 0);
  ASSERT_EQ(db.add_csl_data("https://12345/", 65534, 11), 0);
  ASSERT_EQ(db.add_csl_data("http://0x1234abcd/6162", 65535, 300), 0);  // again: no change
  EXPECT_EQ(db.data_num(), 2u);
  auto it = db.hash_map().find(0x1234abcdull);
  ASSERT_NE(it, db.hash_map().end());
  const CHash_DataInfoItem *d = it->second->begin()->second;
  EXPECT_EQ(d->domain_length, 300 % 256);
  ASSERT_EQ(d->path_items.size(), 1u);
  EXPECT_EQ(d->path_items[0]->path, "ab");
  EXPECT_EQ(db.category_list()[0], 65535);
  ASSERT_NE(db.hash_map().find(12345ull), db.hash_map().end());
  EXPECT_EQ(db.has_csl_data("http://0x1234abcd/6162", 300), 1);
  EXPECT_EQ(db.has_csl_data("http://0x1234abcd/6162", 301), 0);

  EXPECT_EQ(db.add_csl_data("nohost", 65535, 3), MAKEDB_ADD_ERR_SPLIT);
  EXPECT_EQ(db.add_csl_data("http://notanumber/", 65535, 3), MAKEDB_ADD_ERR_HOST);
  EXPECT_EQ(db.add_csl_data("http://12/zz", 65535, 3), MAKEDB_ADD_ERR_SPLIT);
  EXPECT_EQ(db.data_num(), 2u);
}

// Writing fails loudly: a bad version, nothing to write, a path that
// cannot be created, and a device that takes no bytes.
TEST(MakedbOutput, Failures) {
  CCsMakedb empty;
  std::string path = temp_dir() + "/fail.db";
  EXPECT_EQ(empty.output_hash_data_hash(path.c_str(), "2026010101"), MAKEDB_OUT_ERR_EMPTY);
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0) << "nothing written";

  CCsMakedb db;
  db.clear_url_data();
  EXPECT_EQ(db.output_hash_data_hash(path.c_str(), "202601010"), MAKEDB_OUT_ERR_VERSION);
  EXPECT_EQ(db.output_hash_data_hash(path.c_str(), "20260101011"), MAKEDB_OUT_ERR_VERSION);
  EXPECT_EQ(db.output_hash_data_hash((temp_dir() + "/missing/dir/x.db").c_str(), "2026010101"), MAKEDB_OUT_ERR_CREATE);
  // /dev/full accepts the open and fails every write that reaches it (here
  // already the flush before the positioning).
  if (stat("/dev/full", &st) == 0) {
    int r = db.output_hash_data_hash("/dev/full", "2026010101");
    EXPECT_TRUE(r == MAKEDB_OUT_ERR_SEEK || r == MAKEDB_OUT_ERR_WRITE) << r;
  }
  // A file size limit makes the record writes fail after a good start.
  {
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 200;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int r = db.output_hash_data_hash(path.c_str(), "2026010101");
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(r, MAKEDB_OUT_ERR_WRITE);
  }
  // The entries survive a failed write.
  EXPECT_EQ(db.count_url_data(), 0);
  EXPECT_EQ(db.data_num(), 76u);
}

// User categories: a version set row naming the CATI table, then the
// table of the pending rows; nothing at all without pending rows.
TEST(MakedbUserCategory, CommitWritesVersionSetAndTable) {
  CCsMakedb db;
  std::string path = temp_dir() + "/cat.db";
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(db.commit_user_category(f, "CATI", "2026122115"), KVT1_ERR_DATANOTFOUND);
  EXPECT_EQ(ftell(f), 0);
  ASSERT_EQ(db.add_user_category("0", "30001", "Mine", "My own", "none"), 0);
  ASSERT_EQ(db.add_user_category("0", "30002", "Other", "", ""), 0);
  EXPECT_EQ(db.commit_user_category(f, "CATI_TOO_LONG_", "2026122115"), KVT1_ERR_INVALIDPARAMETER);
  ASSERT_EQ(db.commit_user_category(f, "CATI", "2026122115"), 0);
  fclose(f);

  // Wrap the records in a file head so the walker reads them.
  std::vector<uint8_t> body = read_file(path);
  std::vector<uint8_t> file(10 + 34, 0);
  memcpy(file.data(), "2026122115", 10);
  uint32_t hl = 34;
  memcpy(&file[10], &hl, 4);
  file.insert(file.end(), body.begin(), body.end());
  DbFileWalker w(file.data(), file.size());
  DbFileHead_ head;
  ASSERT_EQ(w.ReadHead(&head), 0);
  w.Start(kDbWalkRead, "test_makedb");
  DbRecord_ r;
  ASSERT_TRUE(w.Next(&r));
  EXPECT_EQ(r.name, "CAT_VERSIONSET");
  EXPECT_EQ(r.header.body_size, 1u);
  ASSERT_EQ(r.body_length, sizeof(VersionSetEntry_));
  VersionSetEntry_ set;
  memcpy(&set, r.body, sizeof set);
  EXPECT_EQ(set.version, 2021090101);
  EXPECT_EQ(set.cati, 2026122115);
  EXPECT_EQ(set.catm, 0);
  EXPECT_EQ(set.ctgm, 0);
  ASSERT_TRUE(w.Next(&r));
  EXPECT_EQ(r.name, "CATI2026122115");
  EXPECT_TRUE(DynaCategoryUtil::is_dynamic_categoryname(r.name.c_str()));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.body), r.body_length),
            "0\t30001\tMine\tMy own\tnone\n0\t30002\tOther\t\t\n");
  EXPECT_FALSE(w.Next(&r));
  EXPECT_EQ(w.status(), 0);
  // The pending rows stay until cleared.
  EXPECT_EQ(db.pending_user_category_rows(), 2u);
  db.clear_user_category();
  EXPECT_EQ(db.pending_user_category_rows(), 0u);
}

}  // namespace
