/*
 * Tests the reading of database files and of block chains in an image, using bytes typed by hand
 * and files from the testdb writer. One test ties the writer to the typed bytes, and the fault
 * tests then change single fields of its specs. The helper walk() runs the sequence the reader
 * needs: ReadHead, Start if the head was good, Next until it returns false, then status(), which
 * alone tells a normal end from a fault. The tests on disk add file mapping, the version lookup
 * and the trace log.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/log/trace_log.h"
#include "database/db_format.h"
#include "database/image_format.h"
#include "database/image_map.h"
#include "kvt1.h"
#include "support/db_writer.h"

using testdb::Bytes;
using testdb::DbFileSpec;
using testdb::DbRecordSpec;

namespace {

// Joins pieces of different lengths, so each field of the fixture can stand on its own line.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Round brackets matter here: Bytes{n, 0} would be a list of two bytes.
Bytes zeros(size_t n) { return Bytes(n, 0); }

/* A small file typed byte by byte, independent of the writer: head with
 * version "2024010100", head length 34, second count 7, main part of 26
 * bytes; an "EX00" "hash_idx" record with body_size 2 and two hashes; an
 * "EN00" record of 3 bytes; an "EX00" "category_info" record of 16 bytes. */
const Bytes &hand_fixture() {
  static const Bytes f = cat({
      {'2', '0', '2', '4', '0', '1', '0', '1', '0', '0'},  // version
      {0x22, 0x00, 0x00, 0x00},                            // head length 34
      {0x07, 0x00, 0x00, 0x00},                            // second count 7
      zeros(26),                                           // main part
      // record 1 header
      {'E', 'X', '0', '0'},
      {0x80, 0x00, 0x00, 0x00},  // header_size 128
      {0x02, 0x00, 0x00, 0x00},  // body_size 2
      {'h', 'a', 's', 'h', '_', 'i', 'd', 'x', 0, 0, 0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0},                 // reserved
      {0x10, 0, 0, 0, 0, 0, 0, 0},  // body_size2 16
      zeros(88),
      // record 1 body: hashes 0x0102030405060708 and 0x1112131415161718
      {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
      {0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11},
      // record 2 header
      {'E', 'N', '0', '0'},
      {0x80, 0x00, 0x00, 0x00},
      {0x03, 0x00, 0x00, 0x00},  // body_size 3
      zeros(16 + 4 + 8 + 88),
      {0xAA, 0xBB, 0xCC},
      // record 3 header
      {'E', 'X', '0', '0'},
      {0x80, 0x00, 0x00, 0x00},
      {0x01, 0x00, 0x00, 0x00},
      {'c', 'a', 't', 'e', 'g', 'o', 'r', 'y', '_', 'i', 'n', 'f', 'o', 0, 0, 0},
      {0, 0, 0, 0},
      {0x10, 0, 0, 0, 0, 0, 0, 0},
      zeros(88),
      {0x05, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x40, 0x00, 0x03, 0x02, 0, 0, 0, 0, 0, 0},
  });
  return f;
}

// The same content as the typed bytes, given as numbers and names, so the writer has to produce
// the byte order, the padding and the length fields itself. A change in one of the two must be
// made in the other.
DbFileSpec fixture_spec() {
  DbFileSpec s;
  s.version = "2024010100";
  s.second_count = 7;
  s.records.push_back(
      testdb::ex_record("hash_idx", testdb::LeBytes().u64(0x0102030405060708ull).u64(0x1112131415161718ull).take(), 2));
  s.records.push_back(testdb::en_record({0xAA, 0xBB, 0xCC}));
  // The fields add up to the 16 bytes of one row: three 16-bit values, four single bytes and six
  // zeros. The -1 appears in the file as FF FF.
  s.records.push_back(testdb::ex_record(
      "category_info", testdb::LeBytes().i16(5).i16(-1).i16(0).u8(0x40).u8(0).u8(3).u8(2).zeros(6).take(), 1));
  return s;
}

// The value -1 marks a step that was not reached. After a bad head, status keeps it and records
// stays empty.
struct Walk {
  int head_rc = -1;
  int status = -1;
  DbFileHead_ head{};
  std::vector<DbRecord_> records;
};

Walk walk(const Bytes &file, DbWalkPass pass = kDbWalkRead) {
  Walk w;
  // data() of an empty vector need not be null, so the empty file is passed as a null pointer with
  // size 0 on every platform.
  DbFileWalker walker(file.empty() ? nullptr : file.data(), file.size());
  w.head_rc = walker.ReadHead(&w.head);
  // The record list is located through the head, so there is no walk without a good one.
  if (w.head_rc != 0) return w;
  walker.Start(pass, "test");
  DbRecord_ r;
  while (walker.Next(&r)) w.records.push_back(r);
  // Next returns false at the end of the list as well as on a fault, so the status has to be read
  // after the loop.
  w.status = walker.status();
  return w;
}

}  // namespace

// The other tests rely on the writer's layout, and this comparison anchors it to bytes that were
// not made by it.
TEST(DbWriter, MatchesHandTypedFixture) { EXPECT_EQ(testdb::build_db_file(fixture_spec()), hand_fixture()); }

TEST(DbFileWalker, ReadsHandTypedFixture) {
  // The three passes must hand over the same records from the same file.
  for (DbWalkPass pass : {kDbWalkCount, kDbWalkCheck, kDbWalkRead}) {
    Walk w = walk(hand_fixture(), pass);
    ASSERT_EQ(w.head_rc, 0);
    EXPECT_STREQ(w.head.version, "2024010100");
    EXPECT_EQ(w.head.head_length, 34u);
    EXPECT_EQ(w.head.second_count, 7u);
    EXPECT_EQ(w.head.records_offset, 44u);
    EXPECT_EQ(w.status, 0);
    ASSERT_EQ(w.records.size(), 3u);

    const DbRecord_ &a = w.records[0];
    EXPECT_TRUE(a.table);
    EXPECT_EQ(a.name, "hash_idx");
    EXPECT_EQ(a.offset, 44u);
    EXPECT_EQ(a.header.body_size, 2u);
    // For an EX00 record the length comes from body_size2. The body_size of 2 is the number of
    // hashes here.
    EXPECT_EQ(a.body_length, 16u);
    uint64_t h0;
    // The body starts at offset 172, which is not a multiple of 8, so the value is copied out
    // instead of being read through a pointer.
    memcpy(&h0, a.body, 8);
    EXPECT_EQ(h0, 0x0102030405060708ull);

    const DbRecord_ &b = w.records[1];
    EXPECT_FALSE(b.table);
    // An EN00 record takes its length from body_size, and body_size2 is zero in this one.
    EXPECT_EQ(b.body_length, 3u);
    EXPECT_EQ(b.body[2], 0xCC);

    const DbRecord_ &c = w.records[2];
    EXPECT_EQ(c.name, "category_info");
    EXPECT_EQ(c.offset, 44u + 144 + 131);
    // The last body ends exactly at the end of the file, so no byte is left unaccounted for.
    EXPECT_EQ(c.body_offset + c.body_length, hand_fixture().size());
  }
}

TEST(DbFileWalker, BadHeadGivesHeadError) {
  // A file with a head and no records. Its fixed part is 18 bytes, 10 for the version and 4 for
  // each of the two numbers, so 17 bytes are one too few.
  const Bytes good = testdb::build_db_file(DbFileSpec());
  struct Case {
    const char *what;
    Bytes file;
  } cases[] = {
      {"empty file", {}},
      {"version of 5 bytes", Bytes(good.begin(), good.begin() + 5)},
      {"one byte short of the fixed head", Bytes(good.begin(), good.begin() + 17)},
      {"main part cut short", Bytes(good.begin(), good.end() - 1)},
      {"head length below 8",
       [] {
         DbFileSpec s;
         // The head length includes its own four bytes and the four of the second count, so 8 is
         // the smallest possible value.
         s.head_length = 7;
         // Enough bytes follow that the length field alone is at fault.
         s.main_part = Bytes(40, 0);
         return testdb::build_db_file(s);
       }()},
      {"head length far past the end",
       [] {
         DbFileSpec s;
         // Added to the 10 version bytes in 32 bits, this would wrap around to 9 and look like a
         // small offset.
         s.head_length = 0xFFFFFFFFu;
         s.main_part = Bytes(26, 0);
         return testdb::build_db_file(s);
       }()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(walk(c.file).head_rc, DB_FILE_ERR_HEAD);
  }
}

TEST(DbFileWalker, RecordFaultsGiveRecordsError) {
  // Puts a good record in front of the one under test and can cut bytes off the end. The good one
  // shows that the walk got as far as the fault and did not fail earlier.
  auto with = [](DbRecordSpec r, size_t cut = 0) {
    DbFileSpec s;
    s.records.push_back(testdb::ex_record("hash_info", Bytes(8, 1), 1));
    s.records.push_back(std::move(r));
    Bytes f = testdb::build_db_file(s);
    f.resize(f.size() - cut);
    return f;
  };
  DbRecordSpec small_header = testdb::ex_record("hash_idx", Bytes(8, 0));
  // The header has a fixed size of 128, so a smaller and a larger value are both refused.
  small_header.header_size = 64;
  DbRecordSpec big_header = testdb::ex_record("hash_idx", Bytes(8, 0));
  big_header.header_size = 256;
  DbRecordSpec long_body2 = testdb::ex_record("hash_idx", Bytes(8, 0));
  // The body has 8 bytes and the record is the last one, so 9 reaches one byte past the end of the
  // file.
  long_body2.body_size2 = 9;
  DbRecordSpec huge_body2 = testdb::ex_record("hash_idx", Bytes(8, 0));
  // Adding this to an offset would wrap around to a small number, so such a length passes unless
  // it is compared with the bytes that remain.
  huge_body2.body_size2 = ~uint64_t(0);
  DbRecordSpec long_en = testdb::en_record(Bytes(8, 0));
  // EN00 takes its length from this 32-bit field, so the fault has to be placed here and not in
  // body_size2.
  long_en.body_size = 0xFFFFFFFFu;

  struct Case {
    const char *what;
    Bytes file;
  } cases[] = {
      {"header cut after its marker", with(testdb::ex_record("x", {}), 124)},
      {"header one byte short", with(testdb::ex_record("x", {}), 1)},
      {"header_size 64", with(small_header)},
      {"header_size 256", with(big_header)},
      {"body_size2 one past the end", with(long_body2)},
      {"body_size2 near 2^64", with(huge_body2)},
      {"EN00 body_size past the end", with(long_en)},
      {"body cut short", with(testdb::ex_record("path_info", Bytes(20, 3), 1), 5)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (DbWalkPass pass : {kDbWalkCount, kDbWalkCheck, kDbWalkRead}) {
      Walk w = walk(c.file, pass);
      ASSERT_EQ(w.head_rc, 0);
      EXPECT_EQ(w.status, DB_FILE_ERR_RECORDS);
      ASSERT_EQ(w.records.size(), 1u);  // the good record before the fault is handed on
      EXPECT_EQ(w.records[0].name, "hash_info");
    }
  }
}

TEST(DbFileWalker, EndOfListCases) {
  DbFileSpec head_only;
  // A file with no records is valid and ends with status 0.
  Walk w = walk(testdb::build_db_file(head_only));
  EXPECT_EQ(w.head_rc, 0);
  EXPECT_EQ(w.status, 0);
  EXPECT_TRUE(w.records.empty());

  // 1 to 3 stray bytes after the last record read as the end of the file.
  for (size_t n = 1; n <= 3; ++n) {
    DbFileSpec s;
    s.records.push_back(testdb::ex_record("hash_idx", Bytes(8, 0)));
    // Fewer than four bytes cannot hold a marker, even though these begin like one.
    s.trailer = Bytes(n, 'E');
    Walk t = walk(testdb::build_db_file(s));
    EXPECT_EQ(t.status, 0) << n;
    EXPECT_EQ(t.records.size(), 1u) << n;
  }

  // Any other marker ends the list; later records are not read even if
  // the marker's record would be broken.
  DbFileSpec s;
  s.records.push_back(testdb::ex_record("hash_idx", Bytes(8, 0)));
  DbRecordSpec other = testdb::ex_record("hash_info", Bytes(8, 0));
  other.marker = "EX01";
  // This size lies far past the end of the file. If the record were checked at all, the status
  // would not be 0.
  other.body_size2 = 1u << 30;
  s.records.push_back(other);
  s.records.push_back(testdb::ex_record("category_info", Bytes(16, 0)));
  Walk e = walk(testdb::build_db_file(s));
  EXPECT_EQ(e.status, 0);
  ASSERT_EQ(e.records.size(), 1u);
  EXPECT_EQ(e.records[0].name, "hash_idx");
}

TEST(DbFileWalker, SkipRecordsUseTheirOwnLengthField) {
  // EN00 spans body_size bytes and ignores body_size2; EX00 the reverse.
  DbFileSpec s;
  // The false body_size of 999 would send the walk far off if it were used for this record, as
  // would the 77777 in the EN00 record.
  DbRecordSpec a = testdb::ex_record("hash_idx", Bytes(13, 1), 999);
  DbRecordSpec en = testdb::en_record(Bytes(5, 2));
  en.body_size2 = 77777;
  // A record follows each kind, so a wrong skip would show up as a wrong name or a fault.
  s.records = {a, en, testdb::ex_record("hash_info", Bytes(8, 3)), en};
  // Held in a variable so that the bytes still exist when the record bodies and the file size are
  // read further down.
  const Bytes file = testdb::build_db_file(s);
  Walk w = walk(file);
  EXPECT_EQ(w.status, 0);
  ASSERT_EQ(w.records.size(), 4u);
  EXPECT_EQ(w.records[0].body_length, 13u);  // no padding in the file
  EXPECT_EQ(w.records[1].body_length, 5u);
  EXPECT_EQ(w.records[2].name, "hash_info");
  EXPECT_EQ(w.records[2].body[0], 3);
  EXPECT_EQ(w.records[3].body_offset + 5, file.size());
}

TEST(DbFileWalker, NonstandardHeadLengthMovesTheRecordList) {
  DbFileSpec s;
  // 10 version bytes plus 8 put the first record at offset 18 instead of the usual 44.
  s.head_length = 8;  // no main part at all
  s.records.push_back(testdb::ex_record("tld_conv", Bytes(4, 9)));
  Walk w = walk(testdb::build_db_file(s));
  ASSERT_EQ(w.head_rc, 0);
  EXPECT_EQ(w.head.records_offset, 18u);
  ASSERT_EQ(w.records.size(), 1u);
  EXPECT_EQ(w.records[0].name, "tld_conv");
}

TEST(DbRecordName, SixteenCharactersNeedNoTerminator) {
  // The name fills its field completely, so no zero follows it and reading has to stop after 16
  // characters.
  DbRecordSpec r = testdb::ex_record("ipv4_r_prop_abcd", {});  // 16 characters
  Bytes h = testdb::encode_record_header(r);
  extra_header_t_ header;
  memcpy(&header, h.data(), sizeof header);
  EXPECT_EQ(db_record_name(header), "ipv4_r_prop_abcd");
}

TEST(DbRecordKind, UrlNames) {
  // Two rules apply. The fixed names must match exactly, including case and length. The version
  // set and the dated tables are accepted in upper or lower case, and a dated table needs a known
  // four-letter prefix followed by exactly ten digits.
  struct Case {
    const char *name;
    DbRecordKind kind;
  } cases[] = {
      {"hash_idx", kDbKindHashIdx},
      {"hash_info", kDbKindHashInfo},
      {"category_info", kDbKindCategoryInfo},
      {"path_info", kDbKindPathInfo},
      {"tld_conv", kDbKindTldConv},
      {"tld_conv2", kDbKindTldConv2},
      {"HASH_IDX", kDbKindUnknown},  // fixed names are exact
      {"hash_idx2", kDbKindUnknown},
      {"hash_id", kDbKindUnknown},
      {"CAT_VERSIONSET", kDbKindVersionSet},
      {"cat_versionset", kDbKindVersionSet},
      {"CATI2021090101", kDbKindCategoryTable},
      {"cati2021090101", kDbKindCategoryTable},
      {"CTGM2021090101", kDbKindCategoryTable},
      {"ctgi2021090101", kDbKindCategoryTable},
      {"CATI202109010", kDbKindUnknown},    // nine digits
      {"CATI20210901011", kDbKindUnknown},  // eleven
      {"CATI20210x0101", kDbKindUnknown},   // letter among the digits
      {"XXXX2021090101", kDbKindUnknown},
      {"ipv4_s", kDbKindUnknown},  // IP names mean nothing in URL files
      {"", kDbKindUnknown},
  };
  for (const Case &c : cases) EXPECT_EQ(db_url_record_kind(c.name), c.kind) << c.name;
}

TEST(DbRecordKind, IpNames) {
  EXPECT_EQ(db_ip_record_kind("ipv4_s"), kDbKindIpv4Single);
  EXPECT_EQ(db_ip_record_kind("ipv6_r_loc"), kDbKindIpv6RangeLoc);
  EXPECT_EQ(db_ip_record_kind("word_idx"), kDbKindWordIdx);
  EXPECT_EQ(db_ip_record_kind("category_info"), kDbKindCategoryInfo);
  EXPECT_EQ(db_ip_record_kind("IPV4_S"), kDbKindUnknown);
  // The second argument makes the fixed names match in any case as well. Without it the same name
  // is unknown.
  EXPECT_EQ(db_ip_record_kind("IPV4_S", true), kDbKindIpv4Single);
  EXPECT_EQ(db_ip_record_kind("i4sc2021090101"), kDbKindIpCategoryGroup);
  EXPECT_EQ(db_ip_record_kind("I6RC2021090101"), kDbKindIpCategoryGroup);
  // The tenth character after the prefix is a letter, so the name does not count as dated.
  EXPECT_EQ(db_ip_record_kind("i6rc202109010a"), kDbKindUnknown);
  EXPECT_EQ(db_ip_record_kind("Cat_VersionSet"), kDbKindVersionSet);
  EXPECT_EQ(db_ip_record_kind("REPM2021090101"), kDbKindCategoryTable);
  // Each file type has its own set of names: a URL table name means nothing here, while
  // category_info is known to both.
  EXPECT_EQ(db_ip_record_kind("hash_idx"), kDbKindUnknown);

  // The block types are compared as plain numbers, so renumbering them cannot go unnoticed.
  EXPECT_EQ(db_record_block_type(kDbKindIpv4Single), 40u);
  EXPECT_EQ(db_record_block_type(kDbKindIpv6RangeProp), 47u);
  EXPECT_EQ(db_record_block_type(kDbKindWordIdx), 53u);
  EXPECT_EQ(db_record_block_type(kDbKindTldConv2), 58u);
  EXPECT_EQ(db_record_block_type(kDbKindVersionSet), 100000u);
  EXPECT_EQ(db_record_block_type(kDbKindCategoryTable), 0u);
}

class DbFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvt1_db_format_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The list must name each file the tests create. One left out would stay behind and make rmdir
    // fail. unlink simply fails for those that a test did not create.
    for (const char *n : {"/fcdb.now", "/short.now", "/empty.now", "/trace.log"}) unlink((dir_ + n).c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(DbFileOnDisk, MapWalkAndVersion) {
  const std::string path = dir_ + "/fcdb.now";
  ASSERT_TRUE(testdb::write_file(path, hand_fixture()));
  DbFileMap map;
  // Open returns 0 on success, and the walker then works on the mapped bytes just as it does on a
  // vector.
  ASSERT_EQ(map.Open(path), 0);
  ASSERT_EQ(map.size(), hand_fixture().size());
  DbFileWalker w(map.data(), map.size());
  DbFileHead_ head;
  ASSERT_EQ(w.ReadHead(&head), 0);
  w.Start(kDbWalkRead, "test");
  DbRecord_ r;
  int n = 0;
  while (w.Next(&r)) ++n;
  EXPECT_EQ(n, 3);
  EXPECT_EQ(w.status(), 0);

  std::string version;
  EXPECT_EQ(db_file_read_version(path, &version), 0);
  EXPECT_EQ(version, "2024010100");

  ASSERT_TRUE(testdb::write_file(dir_ + "/short.now", Bytes{'2', '0', '2', '4', '0'}));
  // Five bytes are too few for the ten-character version. The result differs from that of a file
  // that cannot be opened.
  EXPECT_EQ(db_file_read_version(dir_ + "/short.now", &version), KVT1_ERR_DBFILEINVALID);
  EXPECT_EQ(db_file_read_version(dir_ + "/missing.now", &version), KVT1_ERR_FILEOPENFAIL);
  EXPECT_NE(map.Open(dir_ + "/missing.now"), 0);

  ASSERT_TRUE(testdb::write_file(dir_ + "/empty.now", Bytes{}));
  // An empty file opens without error and its fault comes out later, in ReadHead. The same map
  // object is used again here after a failed Open.
  ASSERT_EQ(map.Open(dir_ + "/empty.now"), 0);
  DbFileWalker e(map.data(), map.size());
  EXPECT_EQ(e.ReadHead(&head), DB_FILE_ERR_HEAD);
}

// Counts and rows are read in place from a block's data: a chain whose
// next block would start off the 8-byte boundary ends before that block.
TEST(ImageFormat, BlockChainEndsAtABlockOffTheBoundary) {
  // A block head takes 32 bytes: marker, a 32-bit zero and three 64-bit values. With 8 data bytes
  // the second block starts at 40, which is a multiple of 8. With 4 or 12 it would start at 36 or
  // 44, and the chain ends there.
  auto chain = [](uint64_t first_size) {
    testdb::LeBytes b;
    b.text("EX00").u32(0).u64(kShmTypeHashIdx).u64(first_size).u64(0).zeros(first_size);
    b.text("EX00").u32(0).u64(kShmTypeVersionSet).u64(16).u64(0).u64(1).u64(0);
    b.text("EX00").u32(0).u64(kShmTypeChainEnd).u64(0).u64(0);
    return b.take();
  };
  auto count = [](const Bytes &image) {
    std::vector<uint64_t> types;
    // The callback captures nothing and receives the list through its context pointer. The
    // returned number must match the blocks handed over. The end mark is not one of them.
    int n = image_map::walk_blocks(
        image.data(), image.size(), 0,
        [](void *ctx, const ImageBlock_ &block) {
          static_cast<std::vector<uint64_t> *>(ctx)->push_back(block.type);
          return true;
        },
        &types);
    EXPECT_EQ(n, static_cast<int>(types.size()));
    return types.size();
  };
  EXPECT_EQ(count(chain(8)), 2u);
  EXPECT_EQ(count(chain(4)), 1u);
  EXPECT_EQ(count(chain(12)), 1u);
}

TEST(ImageFormat, BlockHeadStaysInsideTheImage) {
  // The stated size and the real number of data bytes are separate, so a head can claim more than
  // the image holds.
  auto image_with = [](uint64_t type, uint64_t size, size_t data_bytes) {
    return testdb::LeBytes().text("EX00").u32(0).u64(type).u64(size).u64(0).zeros(data_bytes).take();
  };
  ExtraShmHead_ head;
  uint64_t data_off = 0;
  Bytes ok = image_with(kShmTypeHashIdx, 16, 16);
  // The result is 0 for a usable block, 1 for the end of the chain and 2 for a block reaching past
  // the image. On 0 the data offset is the head's offset plus 32.
  EXPECT_EQ(shm_read_block_head(ok.data(), ok.size(), 0, &head, &data_off), 0);
  EXPECT_EQ(head.uiDataType, kShmTypeHashIdx);
  EXPECT_EQ(data_off, 32u);
  EXPECT_EQ(shm_read_block_head(ok.data(), ok.size(), 32, &head, &data_off), 1);  // no room: end
  Bytes past = image_with(kShmTypeHashIdx, 24, 16);
  EXPECT_EQ(shm_read_block_head(past.data(), past.size(), 0, &head, &data_off), 2);
  // 32 plus this size wraps around to 23, which would seem to lie inside the 48-byte image. Only a
  // comparison with the bytes that remain catches it.
  Bytes huge = image_with(kShmTypeHashIdx, ~uint64_t(0) - 8, 16);
  EXPECT_EQ(shm_read_block_head(huge.data(), huge.size(), 0, &head, &data_off), 2);
  Bytes end = image_with(kShmTypeChainEnd, 0, 0);
  EXPECT_EQ(shm_read_block_head(end.data(), end.size(), 0, &head, &data_off), 1);
  Bytes zero(64, 0);
  // Zeroed memory has no marker, so it reads as the end and not as a fault.
  EXPECT_EQ(shm_read_block_head(zero.data(), zero.size(), 0, &head, &data_off), 1);
  // With this offset, adding the 32 head bytes would wrap to 31. It must still read as having no
  // room.
  EXPECT_EQ(shm_read_block_head(ok.data(), ok.size(), ~uint64_t(0), &head, &data_off), 1);

  // These sizes are the next multiple of 8 strictly above 10 bytes per location: 0 gives 8, 10
  // gives 16 and 40 gives 48. shm_round8 differs in leaving a multiple such as 16 unchanged.
  EXPECT_EQ(shm_location_block_size(0), 8u);
  EXPECT_EQ(shm_location_block_size(1), 16u);  // 10 bytes
  EXPECT_EQ(shm_location_block_size(4), 48u);
  EXPECT_EQ(shm_round8(13), 16u);
  EXPECT_EQ(shm_round8(16), 16u);
}

/* A file fault is reported in the trace log at level 1 under the caller's
 * function name, not only as a result code. */
TEST_F(DbFileOnDisk, FaultsWriteALevelOneLine) {
  trace_log_begin("");
  trace_log_set_level(4);
  // The log goes into the test's own directory, where TearDown removes it.
  trace_log_set_path(dir_.c_str());
  DbFileSpec s;
  s.records.push_back(testdb::ex_record("hash_idx", Bytes(8, 0)));
  Bytes cut = testdb::build_db_file(s);
  // Takes three bytes off the last record's body, so the head stays good and the fault lies in the
  // record list.
  cut.resize(cut.size() - 3);
  Walk w = walk(cut, kDbWalkCheck);
  EXPECT_EQ(w.status, DB_FILE_ERR_RECORDS);
  // The log is ended before the file is opened for reading.
  trace_log_end();

  std::ifstream in(dir_ + "/trace.log");
  ASSERT_TRUE(in) << "no trace.log";
  std::string line, fault;
  while (std::getline(in, line))
    if (line.find("Failed reading Db file(4).") != std::string::npos) fault = line;
  ASSERT_FALSE(fault.empty());
  // The line carries level 1 and the name "test", which walk() passed to Start.
  EXPECT_NE(fault.find(" 1 [ test ]"), std::string::npos) << fault;
}
