// The categoriser's hash database: files made by the test writer read
// back in both layouts, probe sequences, damaged and hostile files.
#include "content/categorizer_kvtlib/hash_db.h"

#include "support/content_db_writer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using kvt1test::files::make_temp_dir;
using kvt1test::files::remove_tree;
using kvt1test::files::write_file;
namespace cdb = kvt1test::content_db;

// Gives a test its own directory and a path prefix, base_. The database files hang off that
// prefix: base_.cat lists the categories, base_.db is the container, and base_.NAME is the table
// file of category NAME. Tests write files first, then call open_db and table_of; those that need
// several databases change base_ between rounds.
class HashDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("kvt1_content_db_XXXXXX");
    ASSERT_FALSE(dir_.empty());
    base_ = dir_ + "/db";
  }
  void TearDown() override { remove_tree(dir_); }

  // The result of open() is dropped on purpose of reuse: tests with a missing list or damaged
  // tables go on to inspect the database. A test that cares about the result calls open() itself.
  boost::shared_ptr<content_hash_db_t> open_db() {
    boost::shared_ptr<content_hash_db_t> db(new content_hash_db_t(base_, true));
    db->open();
    return db;
  }
  // The table of category i, opened as the classifier opens it.
  static const content_hash_db_t::table_t *table_of(content_hash_db_t &db, size_t i) {
    // Opening the database only reads the list; a table is resolved here, on request. The pointer
    // belongs to the database, so the tests keep db alive while they use it.
    return db.ready(db.category(i), false);
  }

  std::string dir_;
  std::string base_;
};

// Both hash functions are compared with typed constants and not with each other, so a mistake
// common to the two would still show. The text column is a std::string because one row holds a
// NUL, which counts as a byte of the hash.
TEST(ContentFeatureHash, ReaderAndWriterGiveTheKnownValues) {
  struct row {
    std::string text;
    uint32_t hash;
  } rows[] = {
      {"a", 0xB30BBB0Bu},
      {"cat", 0xA4DEE074u},
      // The last step meets a set top bit: a plain rotation gives 0x4B144314.
      {"b", 0x4B14430Cu},
      {"", 0u},
      // Bytes from 0x80 on are sign-extended.
      {"\xE3\x80\x80", 0x99E25843u},
      {"-cat", 0x11F50521u},
      {std::string("\0-cat", 5), 0x61FA4529u},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(kvtext_feature_hash(r.text), r.hash);
    EXPECT_EQ(cdb::feature_hash(r.text), r.hash);
  }
}

// Division by multiplying: every quotient and remainder as the division
// gives it, for divisors of every shape and dividends at the edges.
TEST(ContentDivider, QuotientsAndRemaindersAreExact) {
  // Includes 1, powers of two, primes and the largest 32-bit value, where the rounding of a
  // reciprocal is most likely to go wrong.
  const uint32_t divisors[] = {1, 2, 3, 7, 64, 101, 100000, 400009, 65537, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
  for (uint32_t d : divisors) {
    hashdb_divider_t div;
    div.set(d);
    // Values next to the divisor change the quotient by one. For the divisor 0xFFFFFFFF, d + 1
    // wraps to 0, which is defined for unsigned numbers and simply repeats a case.
    std::vector<uint32_t> values = {0, 1, d - 1, d, d + 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    uint32_t x = d;
    // A multiplicative sequence that wraps at 32 bits, seeded with the divisor, so the dividends
    // are the same in every run.
    for (int i = 0; i < 100000; ++i) values.push_back(x = x * 2654435761u + 12345u);
    for (uint32_t a : values) {
      // ASSERT stops at the first mismatch, which is enough to find the fault and avoids thousands
      // of failure lines.
      ASSERT_EQ(div.div(a), a / d) << a << " / " << d;
      ASSERT_EQ(div.mod(a), a % d) << a << " % " << d;
    }
  }
}

// Pins the file format to typed bytes, so that reader and writer cannot drift together. The hash
// of cat is 2766069876: its remainder by 7 is 3, the home slot, and the low 16 bits of the
// quotient 395152839 are 36295, the stored key. Numbers are stored low byte first, so the key
// appears as C7 8D.
TEST(ContentDbWriter, TableBytesMatchAHandTypedFixture) {
  // "cat" in 7 slots: home slot 3, key 36295 (0x8DC7); counted twice.
  cdb::table_t t(7);
  t.documents = 5;
  ASSERT_TRUE(t.add(cdb::feature_hash("cat")));
  ASSERT_TRUE(t.add(cdb::feature_hash("cat")));
  const unsigned char expected[] = {
      'H',  'G',  '1', 'T', 7, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0,  // header
      0,    0,    0,   0,                                        // slot 0
      0,    0,    0,   0,                                        // slot 1
      0,    0,    0,   0,                                        // slot 2
      0xC7, 0x8D, 2,   0,                                        // slot 3
      0,    0,    0,   0,   0, 0, 0, 0, 0, 0, 0, 0,              // slots 4-6
  };
  // The length is passed explicitly because the table is full of zero bytes.
  EXPECT_EQ(t.bytes(), std::string(reinterpret_cast<const char *>(expected), sizeof expected));
  // The probe order the reader follows, worked out by hand from the rules.
  EXPECT_EQ(cdb::table_t::probe(0xA4DEE074u, 7, -1), std::make_pair(3u, uint16_t(36295)));
  // Probe -1 is the home slot and 0 is the first probe. Each probe yields its own key as well as
  // its own slot: 36295 at home becomes 50015 here, so a stored key is meaningful only for the
  // probe that reached it.
  EXPECT_EQ(cdb::table_t::probe(0xA4DEE074u, 7, 0), std::make_pair(0u, uint16_t(50015)));
  EXPECT_EQ(cdb::table_t::probe(0xB30BBB0Bu, 8, 1), std::make_pair(4u, uint16_t(20151)));

  // The block is the magic, one byte of name length, the name, four bytes of data length with the
  // low byte first, and the data: 3 + 1 + 4 + 4 + 2 = 14 bytes. Names stop at 127 bytes, so 128 is
  // refused.
  const std::string block = cdb::mlf_block("news", "xy");
  EXPECT_EQ(block, std::string("MLF\x04news\x02\x00\x00\x00xy", 14));
  EXPECT_THROW(cdb::mlf_block(std::string(128, 'n'), "xy"), std::invalid_argument);
}

// Trains two categories and reads the same counts back from a container and from separate table
// files. ball occurs twice in one sports document, and goal once in each of two, so both count 2
// while the number of documents is 2.
TEST_F(HashDbTest, TrainedDatabaseReadsBackInBothLayouts) {
  std::vector<cdb::document_t> docs = {
      {"sports", {"ball", "goal", "ball"}},
      {"sports", {"goal"}},
      {"news", {"vote", "ball"}},
  };
  for (auto layout : {cdb::layout_t::container, cdb::layout_t::table_files}) {
    SCOPED_TRACE(layout == cdb::layout_t::container ? "container" : "table files");
    // Separate prefixes keep the second layout from finding the container left by the first.
    base_ = dir_ + (layout == cdb::layout_t::container ? "/c" : "/t");
    auto tables = cdb::train({"sports", "news"}, docs, 101);
    cdb::write_database(base_, tables, layout);
    // With separate files no container may exist, otherwise the tables could be read from it and
    // this round would prove nothing about the files.
    if (layout == cdb::layout_t::table_files) {
      struct stat st {};
      ASSERT_NE(stat((base_ + ".db").c_str(), &st), 0);
    }
    auto db = open_db();
    ASSERT_EQ(db->category_count(), 2u);
    EXPECT_EQ(db->category(0)->name, "sports");
    EXPECT_EQ(db->category(1)->name, "news");
    auto *sports = table_of(*db, 0);
    auto *news = table_of(*db, 1);
    ASSERT_TRUE(sports && sports->usable());
    ASSERT_TRUE(news && news->usable());
    EXPECT_EQ(sports->documents(), 2u);
    EXPECT_EQ(news->documents(), 1u);
    EXPECT_EQ(sports->slots, 101u);
    EXPECT_EQ(sports->lookup(cdb::feature_hash("ball")), 2);
    EXPECT_EQ(sports->lookup(cdb::feature_hash("goal")), 2);
    EXPECT_EQ(news->lookup(cdb::feature_hash("ball")), 1);
    // An absent feature reads as 0, here because no news document holds goal.
    EXPECT_EQ(news->lookup(cdb::feature_hash("goal")), 0);
    // A bigram after a reset ring: the NUL slot, one hyphen, the word.
    EXPECT_EQ(news->lookup(cdb::feature_hash(std::string("\0-vote", 6))), 1);
    // The first sports document ends in ball and the second begins with goal. If the ring were not
    // reset between documents, this pair would count 2 instead of 1.
    EXPECT_EQ(sports->lookup(cdb::feature_hash("ball-goal")), 1);
    EXPECT_EQ(sports->path, layout == cdb::layout_t::container ? base_ + ".db#sports" : base_ + ".sports");
  }
}

// Read as signed 16-bit values, 65535 would come back as -1 and 40000 as -25536. The first would
// also be mistaken for the -1 that lookup gives when no slot can be found.
TEST_F(HashDbTest, CountsAboveSignedShortRangeReadUnsigned) {
  cdb::table_t t(11);
  t.documents = 0xFFFFFFFFu;
  ASSERT_TRUE(t.add(cdb::feature_hash("big"), 65535));
  ASSERT_TRUE(t.add(cdb::feature_hash("mid"), 40000));
  cdb::write_category_list(base_, {"x"});
  cdb::write_container(base_, {{"x", t}});
  auto db = open_db();
  auto *x = table_of(*db, 0);
  ASSERT_TRUE(x && x->usable());
  EXPECT_EQ(x->lookup(cdb::feature_hash("big")), 65535);
  EXPECT_EQ(x->lookup(cdb::feature_hash("mid")), 40000);
  EXPECT_EQ(x->documents(), 0xFFFFFFFFu);
}

// Tells the three outcomes of a lookup apart: a count when slot and key match, 0 when the search
// meets a free slot, and -1 when all the slots it may try belong to other keys. With three slots
// no further probe follows the home slot, so one foreign key there already gives -1.
TEST_F(HashDbTest, ProbeSequencesAcrossCollisions) {
  const uint32_t ha = cdb::feature_hash("a");  // 8 slots: home 3, then 0, then 4
  struct row {
    const char *name;
    uint32_t slots;
    std::vector<std::pair<uint32_t, uint16_t>> others;  // slots taken by other keys
    bool add_a;
    int expected;
  } rows[] = {
      {"found at home", 8, {}, true, 1},
      {"home taken, found at first probe", 8, {{3, 1}}, true, 1},
      {"home and first probe taken, found at second", 8, {{3, 1}, {0, 1}}, true, 1},
      {"home taken, first probe free", 8, {{3, 1}}, false, 0},
      {"three slots, home taken by another key", 3, {{ha % 3, 1}}, false, -1},
      {"every slot taken by other keys",
       8,
       {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}},
       false,
       -1},
  };
  int n = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    cdb::table_t t(r.slots);
    // The foreign keys are 0x7777 plus the slot number, with a count of 9. A lookup that ignored
    // the key would return 9 instead of the expected value.
    for (const auto &o : r.others) t.put_slot(o.first, uint16_t(0x7777 + o.first), 9);
    // Added after the foreign slots, so that the writer has to step past them just as the reader
    // will.
    if (r.add_a) {
      ASSERT_TRUE(t.add(ha));
    }
    base_ = dir_ + "/p" + std::to_string(n++);
    cdb::write_category_list(base_, {"x"});
    cdb::write_table_file(base_, "x", t);
    auto db = open_db();
    auto *x = table_of(*db, 0);
    ASSERT_TRUE(x && x->usable());
    EXPECT_EQ(x->lookup(ha), r.expected);
  }
}

// The presence bits say "maybe" exactly where some table's home slot of
// the hash holds a count, for slot counts of every shape (1, powers of two,
// primes), and are built only once every category is resolved; tables of
// more slot counts than the bits keep get none (every feature is looked up).
TEST_F(HashDbTest, PresenceBitsAreTheOccupiedHomeSlots) {
  // The second layout repeats 65536, so two tables share a slot count and a bit must reflect
  // either of them. The third has five different slot counts.
  const std::vector<std::vector<uint32_t>> layouts = {{1, 2, 64, 211}, {65536, 400009, 65536, 3}, {5, 7, 11, 13, 17}};
  for (size_t n = 0; n < layouts.size(); ++n) {
    const std::vector<uint32_t> &sizes = layouts[n];
    SCOPED_TRACE(n);
    base_ = dir_ + "/db" + std::to_string(n);
    std::vector<std::pair<std::string, cdb::table_t>> tables;
    for (size_t c = 0; c < sizes.size(); ++c) {
      cdb::table_t t(sizes[c]);
      // About a third of the slots taken, so a bit read from a wrong slot
      // shows; in tiny tables a feature that finds no slot is left out.
      for (uint32_t i = 0; i < sizes[c] / 3 + 1; ++i) t.add(i * 2654435761u + uint32_t(c), 1 + i % 100);
      // The order matters for the table of one slot: both calls then address slot 0, the second
      // wins, and the table ends up empty.
      t.put_slot(sizes[c] - 1, 1, 1);  // the last slot taken, the first free
      t.put_slot(0, 0, 0);
      tables.emplace_back("c" + std::to_string(c), t);
    }
    cdb::write_database(base_, tables, cdb::layout_t::container);
    auto db = open_db();
    EXPECT_EQ(db->presence(), nullptr);  // no category resolved yet
    std::vector<const content_hash_db_t::table_t *> open;
    // Resolving all the categories is what allows presence() to return something; the pointers are
    // kept for the raw checks below.
    for (size_t c = 0; c < db->category_count(); ++c) open.push_back(table_of(*db, c));
    const table_presence_t *presence = db->presence();
    if (sizes.size() > table_presence_t::presence_max_sizes) {
      EXPECT_EQ(presence, nullptr);
      continue;
    }
    ASSERT_NE(presence, nullptr);
    // Works out the expected answer from the mapped bytes, without the presence code. With 64
    // slots and h = 130 the home slot is 2, which starts at 16 + 2 * 4 = 24, and its count is in
    // the two bytes at 26.
    auto home_taken = [&](uint32_t h) {
      for (size_t c = 0; c < open.size(); ++c) {
        const unsigned char *slot =
            open[c]->storage.address + hashdb_header_size + size_t(h % sizes[c]) * hashdb_slot_size;
        if (hashdb_read_u16(slot + 2) != 0) return true;
      }
      return false;
    };
    uint32_t h = 7;
    for (int i = 0; i < 200000; ++i, h = h * 1664525u + 1013904223u) {
      ASSERT_EQ(presence->maybe(h), home_taken(h)) << h;
      // A clear bit lets a caller skip the lookups, so it must mean 0 in all the tables: a free
      // home slot ends the search at once. The reverse does not hold, since a taken home slot may
      // belong to another key.
      if (!presence->maybe(h))
        for (auto *t : open) ASSERT_EQ(t->lookup(h), 0) << h;
    }
    std::vector<uint32_t> edges = {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    // Adds hashes that land on the first and last slot of a table. The largest factor is one less
    // than the quotient of 0xFFFFFFFF by the size, so k * sz + sz - 1 still fits in 32 bits.
    for (uint32_t sz : sizes)
      for (uint32_t k : {0u, 1u, 1000u, 0xFFFFFFFFu / sz - 1}) {
        edges.push_back(k * sz);           // a first slot
        edges.push_back(k * sz + sz - 1);  // a last slot
      }
    for (uint32_t edge : edges) EXPECT_EQ(presence->maybe(edge), home_taken(edge)) << edge;
  }
}

TEST_F(HashDbTest, CategoryListLinesAndNames) {
  // Blanks, tabs and carriage returns around a name are dropped, blank lines take no index, and
  // the last line needs no newline. Repeated names stay separate categories, so news holds both
  // index 0 and index 2.
  write_file(base_ + ".cat", "  news \r\n\r\n\tsports\t\r\n \nnews\nlast");
  auto db = open_db();
  ASSERT_EQ(db->category_count(), 4u);
  const char *names[] = {"news", "sports", "news", "last"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(db->category(i)->name, names[i]);
    EXPECT_EQ(db->category(i)->index, int(i));
  }
  // A repeated name: the index map keeps the later one.
  EXPECT_EQ(db->index_map().at("news"), 2u);

  // A prefix without a .cat file gives a database of no categories, not an exception.
  base_ = dir_ + "/missing";
  auto none = open_db();
  EXPECT_EQ(none->category_count(), 0u);
}

TEST_F(HashDbTest, ResolvingByNameAndByIndex) {
  cdb::table_t t(13);
  ASSERT_TRUE(t.add(cdb::feature_hash("w"), 3));
  cdb::write_category_list(base_, {"a", "b"});
  cdb::write_container(base_, {{"a", cdb::table_t(13)}, {"b", t}});
  auto db = open_db();
  // The index -1 means that only the name is known. ready() finds the name in the list and writes
  // the index back into the category object, which is checked below.
  boost::shared_ptr<category_t> by_name(new category_t("b", -1));
  auto *b = db->ready(by_name, false);
  ASSERT_TRUE(b && b->usable());
  EXPECT_EQ(by_name->index, 1);
  EXPECT_EQ(b->lookup(cdb::feature_hash("w")), 3);
  EXPECT_EQ(db->ready(boost::shared_ptr<category_t>(new category_t("zz", -1)), false), nullptr);
  // The name a exists, but index 7 is outside the two categories. A given index is not replaced by
  // a search for the name.
  EXPECT_EQ(db->ready(boost::shared_ptr<category_t>(new category_t("a", 7)), false), nullptr);
  // The same table comes back; it is opened once.
  EXPECT_EQ(db->ready(db->category(1), false), b);
}

// The container is consulted first and a category's own file second. The tables one and two differ
// only in the count of w, so the value read tells which source was used.
TEST_F(HashDbTest, ContainerParsingRules) {
  cdb::table_t one(5), two(5);
  ASSERT_TRUE(one.add(cdb::feature_hash("w"), 1));
  ASSERT_TRUE(two.add(cdb::feature_hash("w"), 2));
  // In the second row the bytes XYZ end the parse, so b is lost even though a valid block follows,
  // and it has no file of its own to fall back on.
  struct row {
    const char *name;
    std::string container;
    std::vector<std::pair<std::string, cdb::table_t>> own_files;
    int a, b;  // counts of "w" in categories a and b; -2: not usable
  } rows[] = {
      {"first block of a name wins",
       cdb::mlf_block("a", one.bytes()) + cdb::mlf_block("a", two.bytes()) + cdb::mlf_block("b", two.bytes()),
       {},
       1,
       2},
      {"parse stops at a block without magic",
       cdb::mlf_block("a", one.bytes()) + "XYZ" + cdb::mlf_block("b", two.bytes()),
       {},
       1,
       -2},
      {"no magic at the start: tables from own files", "not a container", {{"a", two}, {"b", one}}, 2, 1},
      {"block missing from the container: its own file", cdb::mlf_block("a", one.bytes()), {{"b", two}}, 1, 2},
  };
  int n = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    base_ = dir_ + "/k" + std::to_string(n++);
    cdb::write_category_list(base_, {"a", "b"});
    write_file(base_ + ".db", r.container);
    for (const auto &f : r.own_files) cdb::write_table_file(base_, f.first, f.second);
    auto db = open_db();
    int expected[2] = {r.a, r.b};
    for (size_t i = 0; i < 2; ++i) {
      auto *t = table_of(*db, i);
      // A category that is in the list yields a table object even when nothing could be loaded;
      // usable() carries the failure, and lookup on such a table gives 0.
      ASSERT_NE(t, nullptr);
      if (expected[i] == -2) {
        EXPECT_FALSE(t->usable());
        EXPECT_EQ(t->lookup(cdb::feature_hash("w")), 0);
      } else {
        ASSERT_TRUE(t->usable());
        EXPECT_EQ(t->lookup(cdb::feature_hash("w")), expected[i]);
      }
    }
  }
}

// A length or slot count in a file must be checked against the bytes really there before anything
// is read. The good table is 16 + 5 * 4 = 36 bytes, and the rows cut it short or claim more than
// it holds.
TEST_F(HashDbTest, DamagedFilesGiveUnusableTablesNotCrashes) {
  cdb::table_t good(5);
  ASSERT_TRUE(good.add(cdb::feature_hash("w"), 4));
  const std::string table = good.bytes();
  // Overwrites bytes 4 to 7, the slot count. Six slots would need 40 bytes and only 36 exist. For
  // 0xFFFFFFFF a size worked out in 32 bits would wrap to 12 and seem to fit.
  auto with_slots = [&](uint32_t w) {
    std::string t = table;
    for (int i = 0; i < 4; ++i) t[size_t(4 + i)] = char(w >> (8 * i));
    return t;
  };
  // Writes whatever name length and data length it is given. cdb::mlf_block cannot serve here,
  // since it throws for names over 127 bytes and fills in the true length.
  auto raw_block = [](const std::string &name, uint32_t n, const std::string &data) {
    std::string b = "MLF";
    b.push_back(char(name.size()));
    b += name;
    for (int i = 0; i < 4; ++i) b.push_back(char(n >> (8 * i)));
    return b + data;
  };
  // In the row cut inside its head, the literal is split after \x01 because the letter a is a
  // hexadecimal digit and would otherwise join the escape. Its 7 bytes stop after two of the four
  // length bytes.
  struct row {
    const char *name;
    std::string container;   // empty: no container
    std::string table_file;  // the own file of category "a"; empty: none
  } rows[] = {
      {"table cut inside the header", "", table.substr(0, 10)},
      {"table cut inside the slots", "", table.substr(0, table.size() - 1)},
      {"huge slot count", "", with_slots(0xFFFFFFFFu)},
      {"slot count past the end by one slot", "", with_slots(6)},
      {"empty table file", "", std::string()},
      {"block data length negative", raw_block("a", 0xFFFFFFF0u, table), ""},
      {"block data length past the end", raw_block("a", uint32_t(table.size() + 1), table), ""},
      {"block cut inside its head",
       std::string("MLF\x01"
                   "a\x10\x00",
                   7),
       ""},
      {"name length above 127", raw_block(std::string(200, 'a'), uint32_t(table.size()), table), ""},
      {"block holding a short table", cdb::mlf_block("a", table.substr(0, 12)), ""},
  };
  int n = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    base_ = dir_ + "/d" + std::to_string(n++);
    cdb::write_category_list(base_, {"a"});
    if (!r.container.empty()) write_file(base_ + ".db", r.container);
    // An empty table_file column normally means that no file is written, so the row that wants a
    // file of zero bytes is picked out by its name.
    if (std::string(r.name) == "empty table file" || !r.table_file.empty()) write_file(base_ + ".a", r.table_file);
    auto db = open_db();
    auto *t = table_of(*db, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->usable());
    EXPECT_EQ(t->lookup(cdb::feature_hash("w")), 0);
    EXPECT_EQ(t->documents(), 0u);
  }
  // The slot count 0 reads as 1 slot.
  base_ = dir_ + "/zero";
  // Twenty bytes are the 16-byte header and exactly one slot, the least that a table of one slot
  // needs.
  std::string one_slot = with_slots(0).substr(0, 20);
  cdb::write_category_list(base_, {"a"});
  write_file(base_ + ".a", one_slot);
  auto db = open_db();
  auto *t = table_of(*db, 0);
  ASSERT_TRUE(t && t->usable());
  EXPECT_EQ(t->slots, 1u);
}

// The error texts are compared in full, including the blank after "mmap error". The same object is
// opened twice, so the second message must replace the first and not be appended to it.
TEST_F(HashDbTest, MappingErrorTexts) {
  mmap_t m;
  EXPECT_FALSE(m.open(dir_ + "/nothing", true));
  EXPECT_EQ(m.error, "<error msg='mmap open error " + dir_ + "/nothing'>open file failed</error>");
  write_file(dir_ + "/empty", "");
  EXPECT_FALSE(m.open(dir_ + "/empty", true));
  EXPECT_EQ(m.error, "<error msg='mmap open error " + dir_ + "/empty'>mmap error </error>");
  // After a failed mapping no descriptor may remain in the object; -1 marks it as closed.
  EXPECT_EQ(m.fd, -1);
}

// Opening a FIFO for reading normally blocks until a writer appears, and none does here. A reader
// that opened it in the plain way would hang this test instead of failing it.
TEST_F(HashDbTest, FifoInPlaceOfATableDoesNotHang) {
  cdb::write_category_list(base_, {"a"});
  ASSERT_EQ(mkfifo((base_ + ".a").c_str(), 0600), 0);
  auto db = open_db();
  auto *t = table_of(*db, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->usable());
}

// A table path is the prefix, a dot and the name, so the name ./victim would give db../victim.
// Valid tables are placed at such targets, which means that a table found unusable was refused for
// its name and not for its content.
TEST_F(HashDbTest, HostileCategoryNamesNeverBecomeFileNames) {
  cdb::table_t t(5);
  ASSERT_TRUE(t.add(cdb::feature_hash("w"), 7));
  // Files that the names would reach if they were used as given.
  ASSERT_EQ(mkdir((base_ + "..").c_str(), 0700), 0);
  write_file(base_ + "../victim", t.bytes());
  ASSERT_EQ(mkdir((base_ + ".sub").c_str(), 0700), 0);
  write_file(base_ + ".sub/inner", t.bytes());
  const std::string long_name(128, 'n');
  write_file(base_ + "." + long_name, t.bytes());
  write_file(base_ + ".ok", t.bytes());
  write_file(base_ + ".nul", t.bytes());
  write_file(base_ + ".has#hash", t.bytes());
  // The last name holds a NUL, so it is built with an explicit length of 6. Passed on as a C
  // string it would shrink to nul and reach the .nul file written above.
  write_file(base_ + ".cat", "./victim\nsub/inner\n" + long_name + "\nok\nhas#hash\n" + std::string("nul\0x\n", 6));
  auto db = open_db();
  ASSERT_EQ(db->category_count(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(db->category(i)->name);
    auto *table = table_of(*db, i);
    ASSERT_NE(table, nullptr);
    // ok is the control: it has the same bytes as the others and must load.
    EXPECT_EQ(table->usable(), db->category(i)->name == "ok");
  }
}

// A list over the limit is refused whole: open() fails and no category is kept, instead of the
// first 1024 being used.
TEST_F(HashDbTest, MoreThan1024CategoriesAreRefused) {
  std::vector<std::string> names;
  for (int i = 0; i < 1025; ++i) names.push_back("c" + std::to_string(i));
  cdb::write_category_list(base_, names);
  boost::shared_ptr<content_hash_db_t> db(new content_hash_db_t(base_, true));
  EXPECT_FALSE(db->open());
  EXPECT_EQ(db->category_count(), 0u);

  // One name fewer is exactly the limit. The same object is opened again, so the refused attempt
  // must leave nothing behind that spoils the next one.
  names.pop_back();
  cdb::write_category_list(base_, names);
  EXPECT_TRUE(db->open());
  EXPECT_EQ(db->category_count(), 1024u);
}

// Two databases with the same prefix get the same address for the table, so the container is
// mapped once and shared. Closing one must therefore not unmap it while the other still reads from
// it.
TEST_F(HashDbTest, DatabasesShareOneMappedContainerAndCloseWritesNothing) {
  cdb::table_t t(5);
  ASSERT_TRUE(t.add(cdb::feature_hash("w"), 2));
  cdb::write_category_list(base_, {"a"});
  cdb::write_container(base_, {{"a", t}});
  const std::string list_before = kvt1test::files::read_file(base_ + ".cat");
  auto first = open_db();
  auto second = open_db();
  auto *ta = table_of(*first, 0);
  auto *tb = table_of(*second, 0);
  ASSERT_TRUE(ta && ta->usable() && tb && tb->usable());
  EXPECT_EQ(ta->storage.address, tb->storage.address);
  // From here on ta must not be used, since its database has dropped its categories; tb belongs to
  // the second one and stays valid.
  first->close();
  EXPECT_EQ(first->category_count(), 0u);
  // The container stays mapped for the other database.
  EXPECT_EQ(tb->lookup(cdb::feature_hash("w")), 2);
  EXPECT_EQ(kvt1test::files::read_file(base_ + ".cat"), list_before);
  // The registry of mapped files is keyed by path, and the entry has to survive the first close
  // because second is still open.
  EXPECT_EQ(mmmap_file_t::files().count(base_ + ".db"), 1u);
}

// Covers the in-memory table with one-byte counters. Its size is 16 header bytes plus 100000 slots
// of 4 bytes, which makes 400016.
TEST(ContentInDocTable, CountUpCapsAndFillsUp) {
  hashdb_t<unsigned char, memory_t> t;
  t.create(100000);
  ASSERT_EQ(t.storage.length, 400016u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(t.storage.address), 4), "HG1T");
  const uint32_t h = kvtext_feature_hash("cat");
  for (int i = 1; i <= 255; ++i) ASSERT_EQ(t._count_up(h), i);
  // Call 256 returns 255 again, and the total also stays at 255, so an occurrence beyond the cap
  // is counted in neither place.
  EXPECT_EQ(t._count_up(h), 255);
  EXPECT_EQ(t.total(), 255u);
  EXPECT_EQ(t.lookup(h), 255);

  // Three slots: a second key on the same home slot gets -1 and changes nothing.
  hashdb_t<unsigned char, memory_t> small;
  small.create(3);
  // Adding the slot count keeps the remainder and raises the quotient by one. For cat the home
  // slot is 0 and the key goes from 62844 to 62845, so the two features compete for one slot.
  const uint32_t other = h + 3;  // same home slot, the next key
  ASSERT_EQ(small._count_up(h), 1);
  // A refused feature must leave the table as it was: the total stays 1, and the later lookup
  // gives -1 because the home slot is held by the first key.
  EXPECT_EQ(small._count_up(other), -1);
  EXPECT_EQ(small.total(), 1u);
  EXPECT_EQ(small.lookup(other), -1);
}

}  // namespace
