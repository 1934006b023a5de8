/* The categoriser's read-only hash database: the category list <db>.cat,
 * the MLF container <db>.db or per-category table files <db>.<category>,
 * the counting table hashdb_t and the process-wide registry of mapped
 * containers. Every file is outside input: each length, count and offset
 * read from it is checked against the mapped size before it is used. */
#ifndef KVT1_CONTENT_HASH_DB_H
#define KVT1_CONTENT_HASH_DB_H

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

/* Table format: "HG1T", slot count W, document count, total (each u32
 * little-endian), then W slots of 4 bytes: a 16-bit key, then the count
 * (u16 in category tables; u8 and a reserved byte in in-memory tables). */
constexpr size_t hashdb_header_size = 16;
constexpr size_t hashdb_slot_size = 4;
/* MLF container block: "MLF", name length L (0..127), name, data length N
 * (signed 32-bit), N bytes of table. */
constexpr size_t mlf_head_size = 4;
constexpr unsigned mlf_name_max = 127;
/* The classifier keeps per-category arrays of this size; a longer list is
 * refused when the database is opened. */
constexpr int hashdb_category_max = 1024;

inline uint32_t hashdb_read_u32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t hashdb_read_u16(const unsigned char *p) { return uint16_t(p[0] | p[1] << 8); }
inline void hashdb_write_u16(unsigned char *p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void hashdb_write_u32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
/* The arithmetic right shift of a 32-bit value taken as signed; the
 * assertion refuses a compiler whose signed shift would differ. */
static_assert((int32_t(-8) >> 1) == -4 && (int32_t(INT32_MIN) >> 31) == -1,
              "the signed right shift of this compiler must extend the sign");
inline uint32_t hashdb_sar(uint32_t v, unsigned n) { return uint32_t(int32_t(v) >> n); }

/* Division of 32-bit values by a fixed divisor as a multiplication by its
 * reciprocal (2^64 / divisor, rounded up): exact for every 32-bit dividend
 * and divisor, and much quicker than a division in a table look-up. */
struct hashdb_divider_t {
  uint32_t divisor = 1;
  uint64_t reciprocal = 0;
  void set(uint32_t d) {
    divisor = d;
    reciprocal = d ? ~uint64_t(0) / d + 1 : 0;
  }
  uint32_t mod(uint32_t a) const { return uint32_t((static_cast<unsigned __int128>(reciprocal * a) * divisor) >> 64); }
  // The reciprocal of 1 does not fit: 2^64 wraps to 0.
  uint32_t div(uint32_t a) const {
    return divisor == 1 ? a : uint32_t((static_cast<unsigned __int128>(reciprocal) * a) >> 64);
  }
};

/* The feature hash fed piece by piece, so that a feature made of several
 * texts is hashed without joining them: the total length comes first. */
class kvtext_feature_hasher_t {
 public:
  explicit kvtext_feature_hasher_t(size_t total_length) : h_(uint32_t(total_length)) {}
  void feed(const char *text, size_t length) {
    uint32_t h = h_;
    for (size_t i = 0; i < length; ++i) h = step(h, text[i]);
    h_ = h;
  }
  uint32_t value() const { return h_; }
  /* The state after one more byte. */
  static uint32_t step(uint32_t h, char byte) {
    // The byte as a signed char, sign-extended: bytes from 0x80 on set
    // every bit of the three higher bytes.
    uint32_t s = uint32_t(int32_t(int8_t(byte)));
    return step_masked(h, s | (s << 8) | (s << 16) | (s << 24));
  }
  /* step, the byte given as the mask it is XORed in as. */
  static uint32_t step_masked(uint32_t h, uint32_t m) {
    h ^= m;
    h += (h >> 12) & 0xFFFFu;
    h = (h & 0x00FFFF00u) | (h >> 24) | (h << 24);
    // Not a rotation when the top bit is set: the stored tables were
    // built with a signed shift here.
    return (h << 3) + hashdb_sar(h, 29);
  }

 private:
  uint32_t h_;
};

/* The feature hash of a text. */
uint32_t kvtext_feature_hash(const char *text, size_t length);
/* The hashes of a window's five features, word[0] the newest of five
 * words: feature 0 is the newest word alone, feature k the word k back,
 * k dashes and the newest word. The same values as hashing each feature
 * text whole. */
void kvtext_feature_hashes(const char *const word[5], const size_t size[5], uint32_t out[5]);
inline uint32_t kvtext_feature_hash(const std::string &text) { return kvtext_feature_hash(text.data(), text.size()); }

struct category_t {
  std::string name;
  int index = -1;  // position in the category list; negative until resolved
  category_t(std::string n, int i) : name(std::move(n)), index(i) {}
};

/* One whole-file mapping. */
class mmap_t {
 public:
  int fd = -1;
  void *address = nullptr;
  size_t length = 0;
  std::string error;  // text of the last mapping error

  mmap_t() = default;
  mmap_t(const mmap_t &) = delete;
  mmap_t &operator=(const mmap_t &) = delete;
  ~mmap_t() { close(); }
  bool open(std::string path, bool readOnly);
  void close();
};

/* A mapped MLF container and its blocks by name. */
class mmmap_file_t {
 public:
  struct data_block_t {
    const unsigned char *data = nullptr;  // null: remembered as missing
    uint32_t length = 0;
  };
  mmap_t file;
  std::map<std::string, boost::shared_ptr<data_block_t>> blocks;

  /* The registered container of the path, mapped and parsed on first use;
   * it stays mapped until the process exits. */
  static boost::shared_ptr<mmmap_file_t> create(std::string path, bool readOnly);
  static std::map<std::string, boost::shared_ptr<mmmap_file_t>> &files();
  static boost::recursive_mutex &thread_sync();

 private:
  void parse(const std::string &path);
};

/* A table's bytes: a whole file it maps itself, or a container block. */
class mmmap_t {
 public:
  const unsigned char *address = nullptr;
  uint32_t length = 0;
  bool whole_file = false;
  mmap_t file;

  /* A table file, or "<container>#<block>" (split at the last '#'). */
  bool open(std::string name, bool readOnly);
  void close();
};

/* An in-memory table block (the feature windows' occurrence tables). */
class memory_t {
 public:
  std::vector<unsigned char> block;
  unsigned char *address = nullptr;
  uint32_t length = 0;
  memory_t() = default;
  memory_t(const memory_t &) = delete;
  memory_t &operator=(const memory_t &) = delete;
  ~memory_t() { close(); }
  void create(size_t bytes) {
    // A table per page: the thread's last block is zeroed and used again
    // rather than a fresh one taken from and given back to the heap.
    if (block.capacity() < bytes && spare().capacity() >= bytes) block.swap(spare());
    block.assign(bytes, 0);
    address = block.data();
    length = uint32_t(bytes);
  }
  void close() {
    block.clear();
    if (block.capacity() > spare().capacity()) block.swap(spare());
    std::vector<unsigned char>().swap(block);
    address = nullptr;
    length = 0;
  }

 private:
  static std::vector<unsigned char> &spare() {
    static thread_local std::vector<unsigned char> kept;
    return kept;
  }
};

/* The counting table over a storage. Count is unsigned short for category
 * tables and unsigned char for in-memory tables. */
template <class Count, class Storage>
class hashdb_t {
 public:
  Storage storage;
  unsigned slots = 0;  // 0: not usable (unopened, or a bad table)
  std::string path;

  /* Maps a table file or container block and checks its header. */
  bool open(const std::string &name, bool readOnly);
  /* A new in-memory table with the given slot count. */
  void create(unsigned slot_count);
  void close() {
    storage.close();
    set_slots(0);
  }
  bool usable() const { return slots != 0; }
  uint32_t documents() const { return usable() ? hashdb_read_u32(storage.address + 8) : 0; }
  uint32_t total() const { return usable() ? hashdb_read_u32(storage.address + 12) : 0; }

  /* The count of a feature hash: 0 when absent, -1 when the probe
   * sequence is used up (or the table is not usable: 0). */
  int lookup(uint32_t h) const;
  /* Counts a feature up in place: the new count (capped), or -1 when every
   * probe meets another key. */
  int _count_up(uint32_t h);
  /* Asks for the first slot of h ahead of a look-up or count. */
  void prefetch(uint32_t h) const {
    if (slots) __builtin_prefetch(slot_at(by_slots_.mod(h)));
  }

 private:
  hashdb_divider_t by_slots_;
  void set_slots(unsigned w) {
    slots = w;
    by_slots_.set(w);
  }
  static constexpr unsigned count_cap = Count(~Count(0));
  const unsigned char *slot_at(uint32_t slot) const {
    return storage.address + hashdb_header_size + size_t(slot) * hashdb_slot_size;
  }
  static unsigned count_of(const unsigned char *s) {
    return sizeof(Count) == 1 ? unsigned(s[2]) : unsigned(hashdb_read_u16(s + 2));
  }
};

/* Which home slots of a database's category tables hold a count. A
 * look-up stops at an empty home slot with 0, so a hash whose home slot is
 * empty in every table counts 0 in each, and the classifier need not read
 * a table for it: most features of a page are in no table at all. One bit
 * per slot for each slot count the tables use. */
class table_presence_t {
 public:
  /* Builds over the tables (null or unusable ones count 0 everywhere and
   * are left out); false, and nothing kept, when they would cost more than
   * presence_max_slots slots to scan or use more than presence_max_sizes
   * slot counts. */
  template <class Table>
  bool build(const std::vector<const Table *> &tables);
  /* False when h counts 0 in every table of the build. */
  bool maybe(uint32_t h) const {
    for (const group_t &g : groups_) {
      const uint32_t s = g.slots.mod(h);
      if (g.bits[s >> 6] >> (s & 63) & 1) return true;
    }
    return false;
  }
  /* A scan reads every slot once: bounded so that opening a very large
   * database stays quick. */
  static constexpr uint64_t presence_max_slots = uint64_t(64) << 20;
  static constexpr size_t presence_max_sizes = 4;

 private:
  struct group_t {
    hashdb_divider_t slots;
    std::vector<uint64_t> bits;
  };
  std::vector<group_t> groups_;
};

template <unsigned MaxSlots, class Storage>
class string_hash_db_t {
 public:
  typedef hashdb_t<unsigned short, Storage> table_t;

  string_hash_db_t(std::string base, bool readOnly);
  ~string_hash_db_t();
  string_hash_db_t(const string_hash_db_t &) = delete;
  string_hash_db_t &operator=(const string_hash_db_t &) = delete;

  /* Reads <db>.cat. False (and no categories, with a log line) for a list
   * of more than hashdb_category_max names; true otherwise, a missing
   * list included. */
  bool open();
  table_t *ready(boost::shared_ptr<category_t> category, bool create);
  table_t *create_db(boost::shared_ptr<category_t> category);
  void close();

  const std::string &base() const { return base_; }
  size_t category_count() const { return items_.size(); }
  const boost::shared_ptr<category_t> &category(size_t i) const { return items_[i].first; }
  const std::map<std::string, unsigned> &index_map() const { return index_; }
  /* Unique for the life of the process: the count cache's database key. */
  uint64_t id() const { return id_; }
  /* The presence bits of the category tables, built on first use once
   * every category is resolved (ready); null before that or when the
   * tables are too large for them. */
  const table_presence_t *presence();

 private:
  std::mutex presence_lock_;
  std::atomic<int> presence_state_{0};  // 0: not built, 1: built, 2: none
  table_presence_t presence_;
  std::string base_;
  table_t placeholder_;
  std::map<std::string, unsigned> index_;
  std::vector<std::pair<boost::shared_ptr<category_t>, table_t *>> items_;
  bool read_only_;
  uint64_t id_;
};

typedef string_hash_db_t<10000000, mmmap_t> content_hash_db_t;

#endif
