// The categoriser's read-only hash database.
#include "content/categorizer_kvtlib/hash_db.h"

#include "content/kvtext/content_messages.h"
#include "content/kvtext/safe_name.h"
#include "content/kvtext/trace_log.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>

// The hasher is given the total length before the first byte, so the length has to be known up
// front.
uint32_t kvtext_feature_hash(const char *text, size_t length) {
  kvtext_feature_hasher_t hasher(length);
  hasher.feed(text, length);
  return hasher.value();
}

namespace {

typedef kvtext_feature_hasher_t feature_hasher;

// What a byte is XORed in as: its sign-extended value in all four bytes
// (a byte from 0x80 on leaves the sign-extended value as it is). Made
// at compile time: no call can meet it before it is filled.
struct byte_masks_t {
  uint32_t m[256];
  constexpr byte_masks_t() : m() {
    for (int b = 0; b < 256; ++b) {
      // 0x2D gives 0x2D2D2D2D. 0x80 extends to 0xFFFFFF80, whose upper ones already cover the
      // shifted copies.
      const uint32_t s = uint32_t(int32_t(int8_t(b)));
      m[b] = s | (s << 8) | (s << 16) | (s << 24);
    }
  }
};
constexpr byte_masks_t g_byte_masks;

// The hasher's step on four states at once, with each lane's byte mask.
inline __m128i step4(__m128i h, __m128i m) {
  // Lanes pass between this function and step_masked in the middle of a word, so both must compute
  // the same step.
  h = _mm_xor_si128(h, m);
  h = _mm_add_epi32(h, _mm_and_si128(_mm_srli_epi32(h, 12), _mm_set1_epi32(0xFFFF)));
  // Swaps the highest and lowest byte and keeps the middle two: 0x12345678 becomes 0x78345612.
  h = _mm_or_si128(_mm_and_si128(h, _mm_set1_epi32(0x00FFFF00)),
                   _mm_or_si128(_mm_srli_epi32(h, 24), _mm_slli_epi32(h, 24)));
  // The right shift is arithmetic, so the top three bits are added as a signed number from -4 to
  // 3: 0x80000000 becomes 0xFFFFFFFC.
  return _mm_add_epi32(_mm_slli_epi32(h, 3), _mm_srai_epi32(h, 29));
}

}  // namespace

// out[k] covers word[k], k dashes and word[0]; out[0] covers word[0] alone. With word[2] "ab" and
// word[0] "cd", out[2] is fed "ab--cd" and starts from the length 6.
void kvtext_feature_hashes(const char *const word[5], const size_t size[5], uint32_t out[5]) {
  // Features 1 to 4 run in the four lanes of one register: each takes
  // its word, its dashes and then the newest word, its total length
  // first. The lanes' states go through registers only: four stores read
  // back as one register would stall the processor.
  const uint32_t *const M = g_byte_masks.m;
  const size_t n0 = size[0];
  const unsigned char *const b1 = reinterpret_cast<const unsigned char *>(word[1]);
  const unsigned char *const b2 = reinterpret_cast<const unsigned char *>(word[2]);
  const unsigned char *const b3 = reinterpret_cast<const unsigned char *>(word[3]);
  const unsigned char *const b4 = reinterpret_cast<const unsigned char *>(word[4]);
  // The arguments run from the highest lane to the lowest, so feature 1 sits in lane 0 and the
  // final store puts it in out[1].
  __m128i h = _mm_set_epi32(int(size[4] + 4 + n0), int(size[3] + 3 + n0), int(size[2] + 2 + n0), int(size[1] + 1 + n0));
  // The four words side by side up to the shortest one's length.
  const size_t common = std::min(std::min(size[1], size[2]), std::min(size[3], size[4]));
  for (size_t i = 0; i < common; ++i)
    h = step4(h, _mm_set_epi32(int(M[b4[i]]), int(M[b3[i]]), int(M[b2[i]]), int(M[b1[i]])));
  // Each word's bytes past the shortest, one lane after another.
  const auto rest = [M, common](uint32_t v, const unsigned char *w, size_t n) {
    // The bytes before common are already in the state; a word of exactly that length comes back
    // unchanged.
    for (size_t i = common; i < n; ++i) v = feature_hasher::step_masked(v, M[w[i]]);
    return v;
  };
  // Words of equal length skip the trip through ordinary registers. The shuffles bring lanes 1, 2
  // and 3 down to the lowest position, the one that can be read out.
  if (common < std::max(std::max(size[1], size[2]), std::max(size[3], size[4]))) {
    const uint32_t h1 = rest(uint32_t(_mm_cvtsi128_si32(h)), b1, size[1]);
    const uint32_t h2 = rest(uint32_t(_mm_cvtsi128_si32(_mm_shuffle_epi32(h, 0x55))), b2, size[2]);
    const uint32_t h3 = rest(uint32_t(_mm_cvtsi128_si32(_mm_shuffle_epi32(h, 0xAA))), b3, size[3]);
    const uint32_t h4 = rest(uint32_t(_mm_cvtsi128_si32(_mm_shuffle_epi32(h, 0xFF))), b4, size[4]);
    h = _mm_set_epi32(int(h4), int(h3), int(h2), int(h1));
  }
  // Lane k takes its k dashes in the last k of four steps.
  const __m128i dash = _mm_set1_epi32(int(M[uint8_t('-')]));
  // Each mask selects the lanes that take a dash in that step; the others keep their old state.
  // Feature 4 starts at the first step and feature 1 joins only at the last, so all lanes finish
  // their dashes together and can share the newest word's bytes.
  const __m128i from[4] = {_mm_set_epi32(-1, 0, 0, 0), _mm_set_epi32(-1, -1, 0, 0), _mm_set_epi32(-1, -1, -1, 0),
                           _mm_set1_epi32(-1)};
  for (const __m128i &taking : from)
    h = _mm_or_si128(_mm_and_si128(taking, step4(h, dash)), _mm_andnot_si128(taking, h));
  // All five end with the newest word: feature 0 beside the four lanes.
  uint32_t h0 = uint32_t(n0);
  const unsigned char *w0 = reinterpret_cast<const unsigned char *>(word[0]);
  for (size_t i = 0; i < n0; ++i) {
    const uint32_t m = M[w0[i]];
    h0 = feature_hasher::step_masked(h0, m);
    h = step4(h, _mm_set1_epi32(int(m)));
  }
  out[0] = h0;
  // An unaligned store, since out + 1 need not lie on a 16-byte boundary.
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 1), h);
}

// ---- mmap_t ----

bool mmap_t::open(std::string path, bool readOnly) {
  // Drops an earlier mapping first, so an object can be opened again without leaking it.
  close();
  // Puts the object back in its closed state and builds the error text from the path and the
  // reason, so a later close() finds nothing to release.
  auto fail = [&](const char *reason) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    address = nullptr;
    length = 0;
    error = std::string(UC_MSG_MMAP_OPEN_ERROR_HEAD) + path + "'>" + reason + "</error>";
    return false;
  };
  // O_NONBLOCK: a FIFO put in place of a table must not hang the open.
  fd = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(UC_MSG_MMAP_OPEN_FAILED);
  struct stat st {};
  // Asks the open descriptor, not the path, so the file that is checked is the one that gets
  // mapped.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(UC_MSG_MMAP_OPEN_FAILED);
  length = size_t(st.st_size);
  // mmap refuses a length of zero, so an empty file is sent straight to the failure branch.
  void *p =
      length ? ::mmap(nullptr, length, readOnly ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (p == MAP_FAILED) return fail(UC_MSG_MMAP_ERROR);
  address = p;
  return true;
}

void mmap_t::close() {
  // Needs the length, so the fields are reset only afterwards; a second close() then does nothing.
  if (address) ::munmap(address, length);
  if (fd >= 0) ::close(fd);
  address = nullptr;
  length = 0;
  fd = -1;
}

// ---- mmmap_file_t ----

boost::recursive_mutex &mmmap_file_t::thread_sync() {
  static boost::recursive_mutex mutex;
  return mutex;
}

// Returned without locking: the caller must hold thread_sync() while it uses the map.
std::map<std::string, boost::shared_ptr<mmmap_file_t>> &mmmap_file_t::files() {
  static std::map<std::string, boost::shared_ptr<mmmap_file_t>> registry;
  return registry;
}

boost::shared_ptr<mmmap_file_t> mmmap_file_t::create(std::string path, bool readOnly) {
  std::lock_guard<boost::recursive_mutex> guard(thread_sync());
  // The look-up inserts an empty pointer for a new path, and the reference lets the finished
  // container be stored in that place below.
  boost::shared_ptr<mmmap_file_t> &entry = files()[path];
  if (entry) return entry;
  boost::shared_ptr<mmmap_file_t> container(new mmmap_file_t());
  if (container->file.open(path, readOnly)) container->parse(path);
  // Stored even when the open failed, so the same path is not tried again and simply offers no
  // blocks. Later callers share this container with the mode of the first call.
  entry = container;
  return entry;
}

// Blocks back to back from offset 0. A block whose head or data would run
// past the end of the file ends the parse; the blocks before it stay.
void mmmap_file_t::parse(const std::string &path) {
  // A block is a head starting with "MLF" and holding the name length in its fourth byte, then the
  // name, four bytes of data length and the data.
  const unsigned char *base = static_cast<const unsigned char *>(file.address);
  const uint64_t size = file.length;
  uint64_t offset = 0;
  while (offset + mlf_head_size <= size && memcmp(base + offset, "MLF", 3) == 0) {
    unsigned name_length = base[offset + 3];
    // Counts the length field as well: a five-byte name puts the data nine bytes after the head.
    // It is compared with the size before the length field is read from the four bytes in front of
    // it.
    uint64_t data_at = offset + mlf_head_size + name_length + 4;
    if (name_length > mlf_name_max || data_at > size) break;
    int32_t data_length = int32_t(hashdb_read_u32(base + data_at - 4));
    // The sum is taken in 64 bits, so a large length cannot wrap round and pass.
    if (data_length < 0 || data_at + uint64_t(data_length) > size) break;
    std::string name(reinterpret_cast<const char *>(base + offset + mlf_head_size), name_length);
    // The first block of a name wins; a later one with the same name is stepped over.
    if (!blocks.count(name)) {
      boost::shared_ptr<data_block_t> block(new data_block_t());
      // Points into the mapping instead of copying, so the block is readable only while the
      // container's file stays mapped.
      block->data = base + data_at;
      block->length = uint32_t(data_length);
      blocks[name] = block;
    }
    // data_at always lies beyond offset, so even a block without data moves the parse forward.
    offset = data_at + uint64_t(data_length);
  }
  if (offset < size && uc_debug_enabled_)
    WriteLog(1, "open", UC_MSG_BAD_BLOCK, path.c_str(), static_cast<unsigned long long>(offset));
  // With no block recorded, nothing points into the mapping and it can be released.
  if (blocks.empty()) file.close();
}

// ---- mmmap_t ----

bool mmmap_t::open(std::string name, bool readOnly) {
  close();
  // The last '#' separates container and block: "x.db#news" is block "news" of "x.db". A name
  // without one is mapped as a whole file.
  size_t hash = name.rfind('#');
  if (hash == std::string::npos) {
    if (!file.open(name, readOnly)) return false;
    // length has 32 bits, so a larger file could not be described correctly.
    if (file.length > 0xFFFFFFFFu) {
      file.close();
      return false;
    }
    address = static_cast<const unsigned char *>(file.address);
    length = uint32_t(file.length);
    whole_file = true;
    return true;
  }
  boost::shared_ptr<mmmap_file_t> container = mmmap_file_t::create(name.substr(0, hash), readOnly);
  // create() has released the lock by now; it is taken again because the look-up below can insert
  // into the shared map.
  std::lock_guard<boost::recursive_mutex> guard(mmmap_file_t::thread_sync());
  boost::shared_ptr<mmmap_file_t::data_block_t> &block = container->blocks[name.substr(hash + 1)];
  // An unknown name leaves an empty block in the map, and its null data makes the open fail.
  if (!block) block.reset(new mmmap_file_t::data_block_t());
  if (!block->data) return false;
  address = block->data;
  length = block->length;
  whole_file = false;
  return true;
}

void mmmap_t::close() {
  // For a view into a container, file was never opened, so this releases nothing and the shared
  // mapping stays; only the pointer to it is dropped.
  file.close();
  address = nullptr;
  length = 0;
  whole_file = false;
}

// ---- hashdb_t ----

template <class Count, class Storage>
bool hashdb_t<Count, Storage>::open(const std::string &name, bool readOnly) {
  close();
  if (!storage.open(name, readOnly)) return false;
  // The header's slot count must fit the bytes that are there.
  uint32_t w = storage.length >= hashdb_header_size ? hashdb_read_u32(storage.address + 4) : 0;
  // A stored count of zero is read as one slot, matching create(), and keeps the divisor from
  // being zero.
  if (w == 0) w = 1;
  // The product is formed in 64 bits, so a huge slot count cannot wrap to a small size and pass.
  if (storage.length < hashdb_header_size ||
      uint64_t(storage.length) < hashdb_header_size + uint64_t(w) * hashdb_slot_size) {
    if (uc_debug_enabled_)
      WriteLog(1, "open", UC_MSG_BAD_TABLE, name.c_str(), static_cast<unsigned long long>(storage.length), w);
    storage.close();
    return false;
  }
  // Look-ups reduce each hash modulo this count, so it is set only once all those slots are known
  // to lie inside the storage.
  set_slots(w);
  path = name;
  return true;
}

template <class Count, class Storage>
void hashdb_t<Count, Storage>::create(unsigned slot_count) {
  if (slot_count == 0) slot_count = 1;
  // The same layout as a table file, so lookup() serves both: the slot count is at byte 4 and the
  // slots follow the header.
  storage.create(hashdb_header_size + size_t(slot_count) * hashdb_slot_size);
  memcpy(storage.address, "HG1T", 4);
  hashdb_write_u32(storage.address + 4, slot_count);
  set_slots(slot_count);
}

template <class Count, class Storage>
int hashdb_t<Count, Storage>::lookup(uint32_t h) const {
  // Returns the count, 0 for a hash that is absent, or -1 when the probes run out without an
  // answer.
  if (!slots) return 0;
  const uint32_t w = slots;
  const unsigned char *s = slot_at(by_slots_.mod(h));
  // The remainder picks the slot and the low 16 bits of the quotient are the key. With 1000 slots,
  // 123456789 goes to slot 789 with key 123456 - 65536 = 57920.
  uint16_t key = uint16_t(by_slots_.div(h));
  if (hashdb_read_u16(s) == key) return int(count_of(s));
  // An empty slot ends the search, because _count_up() would have put the hash here.
  if (count_of(s) == 0) return 0;
  if (w < 4) return -1;
  uint32_t g = h;
  const uint32_t b = h >> 18;
  for (uint32_t j = 0; j < w / 4; ++j) {
    // The sum wraps at 32 bits, and slot and key are both derived anew from it. For h =
    // 0x00100000, b is 4 and the first probe uses 0x00100000 + 0x100 + 4 = 0x00100104.
    g = g + hashdb_sar(g, 12) + b + j;
    s = slot_at(by_slots_.mod(g));
    key = uint16_t(by_slots_.div(g));
    if (hashdb_read_u16(s) == key) return int(count_of(s));
    if (count_of(s) == 0) return 0;
  }
  return -1;
}

template <class Count, class Storage>
int hashdb_t<Count, Storage>::_count_up(uint32_t h) {
  if (!slots) return -1;
  const uint32_t w = slots;
  unsigned char *base = const_cast<unsigned char *>(storage.address);
  // Tries one slot and returns true when the hash is settled there, with its count in result;
  // false means another key holds the slot.
  auto visit = [&](uint32_t slot, uint16_t key, int *result) {
    unsigned char *s = base + hashdb_header_size + size_t(slot) * hashdb_slot_size;
    unsigned c = count_of(s);
    if (c == 0) {
      // A count of zero marks a free slot, which is claimed by writing the key; the count written
      // below makes it occupied.
      hashdb_write_u16(s, key);
    } else if (hashdb_read_u16(s) != key) {
      return false;
    }
    // A full count stays at the cap instead of wrapping to zero, which would free the slot. The
    // total in the header is not raised then either.
    if (c >= count_cap) {
      *result = int(count_cap);
      return true;
    }
    ++c;
    if (sizeof(Count) == 1)
      s[2] = uint8_t(c);
    else
      hashdb_write_u16(s + 2, uint16_t(c));
    // Bytes 12 to 15 of the header hold the sum of all increments made here.
    hashdb_write_u32(base + 12, hashdb_read_u32(base + 12) + 1);
    *result = int(c);
    return true;
  };
  int result = -1;
  if (visit(by_slots_.mod(h), uint16_t(by_slots_.div(h)), &result)) return result;
  if (w < 4) return -1;
  uint32_t g = h;
  const uint32_t b = h >> 18;
  // Must visit the same slots with the same keys as lookup(), or counted hashes would not be found
  // again. -1 means that no probe reached a free or matching slot.
  for (uint32_t j = 0; j < w / 4; ++j) {
    g = g + hashdb_sar(g, 12) + b + j;
    if (visit(by_slots_.mod(g), uint16_t(by_slots_.div(g)), &result)) return result;
  }
  return -1;
}

// The template bodies stand in this file, so each combination used elsewhere has to be
// instantiated here or it will not link.
template bool hashdb_t<unsigned short, mmmap_t>::open(const std::string &, bool);
template int hashdb_t<unsigned short, mmmap_t>::lookup(uint32_t) const;
template void hashdb_t<unsigned char, memory_t>::create(unsigned);
template int hashdb_t<unsigned char, memory_t>::lookup(uint32_t) const;
template int hashdb_t<unsigned char, memory_t>::_count_up(uint32_t);

// ---- table_presence_t ----

template <class Table>
bool table_presence_t::build(const std::vector<const Table *> &tables) {
  // Builds one bit array for each distinct slot count. A bit is set when at least one table of
  // that size has a count in the slot, so a clear bit rules the slot out for all of them at once.
  groups_.clear();
  uint64_t total = 0;
  for (const Table *t : tables) {
    if (!t || !t->usable()) continue;
    total += t->slots;
    // Past either limit the groups are emptied, so a failed build leaves no partial filter behind.
    if (total > presence_max_slots) {
      groups_.clear();
      return false;
    }
    auto g =
        std::find_if(groups_.begin(), groups_.end(), [&](const group_t &x) { return x.slots.divisor == t->slots; });
    if (g == groups_.end()) {
      if (groups_.size() == presence_max_sizes) {
        groups_.clear();
        return false;
      }
      // Rounds up to whole 64-bit words: 100 slots take two.
      groups_.push_back({hashdb_divider_t(), std::vector<uint64_t>((size_t(t->slots) + 63) / 64, 0)});
      groups_.back().slots.set(t->slots);
      // push_back can move the groups, so the iterator is taken afresh.
      g = groups_.end() - 1;
    }
    const unsigned char *slot = t->storage.address + hashdb_header_size;
    uint64_t *bits = g->bits.data();
    // Slot 70 sets bit 6 of word 1. The count is read as two bytes, which fits the table type
    // instantiated below.
    for (uint32_t s = 0; s < t->slots; ++s, slot += hashdb_slot_size)
      if (hashdb_read_u16(slot + 2) != 0) bits[s >> 6] |= uint64_t(1) << (s & 63);
  }
  return true;
}

template bool table_presence_t::build(const std::vector<const hashdb_t<unsigned short, mmmap_t> *> &);

// ---- string_hash_db_t ----

namespace {
std::atomic<uint64_t> g_next_db_id{1};
}

template <unsigned MaxSlots, class Storage>
string_hash_db_t<MaxSlots, Storage>::string_hash_db_t(std::string base, bool readOnly)
    : base_(std::move(base)), read_only_(readOnly), id_(g_next_db_id.fetch_add(1)) {}

template <unsigned MaxSlots, class Storage>
string_hash_db_t<MaxSlots, Storage>::~string_hash_db_t() {
  close();
}

template <unsigned MaxSlots, class Storage>
bool string_hash_db_t<MaxSlots, Storage>::open() {
  close();
  // close() empties items_ but leaves the name index, so it is cleared separately.
  index_.clear();
  std::string list = base_ + ".cat";
  std::ifstream in(list, std::ios::binary);
  // A missing list is no failure: the database then has no categories.
  if (!in) return true;
  static const char blanks[] = " \t\r\n\v\f";
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() >= 2 && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(blanks);
    if (first == std::string::npos) continue;
    // Trims blanks at both ends but keeps those inside the name.
    std::string name = line.substr(first, line.find_last_not_of(blanks) - first + 1);
    if (items_.size() >= size_t(hashdb_category_max)) {
      if (uc_debug_enabled_) WriteLog(1, "open", UC_MSG_TOO_MANY_CATEGORIES, list.c_str(), hashdb_category_max);
      // A list over the limit is dropped completely rather than cut, so no caller works with part
      // of it.
      items_.clear();
      index_.clear();
      return false;
    }
    unsigned index = unsigned(items_.size());
    // If a name is listed twice, look-ups by name find the later entry, while both keep their
    // positions in items_.
    index_[name] = index;
    // No table is opened yet. The address of placeholder_ marks the entry as unresolved until
    // ready() needs it.
    items_.emplace_back(boost::shared_ptr<category_t>(new category_t(name, int(index))), &placeholder_);
  }
  return true;
}

template <unsigned MaxSlots, class Storage>
typename string_hash_db_t<MaxSlots, Storage>::table_t *string_hash_db_t<MaxSlots, Storage>::ready(
    boost::shared_ptr<category_t> category, bool) {
  if (!category) return nullptr;
  size_t at;
  // An index from 0 on is used directly as the position in items_; a negative one means the
  // category is known only by name and must be searched for.
  if (category->index >= 0) {
    at = size_t(category->index);
    if (at >= items_.size()) return nullptr;
  } else {
    auto found = index_.find(category->name);
    if (found == index_.end() || found->second >= items_.size()) return nullptr;
    at = found->second;
  }
  auto &item = items_[at];
  // Opened on first use. create_db() returns a table even when nothing could be opened, so a
  // failed category is not tried again at each call.
  if (item.second == &placeholder_) item.second = create_db(item.first);
  // Remembers the position, so the next call with this category skips the search by name.
  if (category->index < 0) category->index = int(at);
  return item.second;
}

template <unsigned MaxSlots, class Storage>
typename string_hash_db_t<MaxSlots, Storage>::table_t *string_hash_db_t<MaxSlots, Storage>::create_db(
    boost::shared_ptr<category_t> category) {
  // Held until handed out: a failed allocation below must not leak it.
  std::unique_ptr<table_t> table(new table_t());
  const std::string &name = category->name;
  // The name becomes part of a file name: a list must not be able to
  // point the reader at another file.
  if (!kvtext_name_ok(name, false)) {
    if (uc_debug_enabled_) WriteLog(1, "open", UC_MSG_REFUSED_CATEGORY, (base_ + ".cat").c_str(), category->index);
    // Returns an unopened table rather than null, which takes the place of the placeholder.
    return table.release();
  }
  std::string container = base_ + ".db";
  struct stat st {};
  // Tries the shared container before the category's own file: for base "x" and name "news",
  // "x.db#news" and then "x.news". Without a container the first attempt and its log message are
  // skipped.
  if (::stat(container.c_str(), &st) == 0) {
    std::string view = container + "#" + name;
    if (table->open(view, read_only_)) return table.release();
    if (uc_debug_enabled_) WriteLog(1, "open", UC_MSG_FAILED_TO_OPEN, view.c_str());
  }
  std::string own = base_ + "." + name;
  if (table->open(own, read_only_)) return table.release();
  if (uc_debug_enabled_) WriteLog(1, "open", UC_MSG_FAILED_TO_OPEN, own.c_str());
  return table.release();
}

template <unsigned MaxSlots, class Storage>
const table_presence_t *string_hash_db_t<MaxSlots, Storage>::presence() {
  // 0 means not built, 1 ready and 2 given up. The acquire pairs with the release store below, so
  // a thread that reads 1 also sees the finished groups.
  int state = presence_state_.load(std::memory_order_acquire);
  if (state == 0) {
    std::lock_guard<std::mutex> guard(presence_lock_);
    // Read again under the lock, since another thread may have built the filter in the meantime;
    // the lock already gives the ordering.
    state = presence_state_.load(std::memory_order_relaxed);
    if (state == 0) {
      std::vector<const table_t *> tables;
      for (const auto &item : items_) {
        // A category not yet resolved has no table to read: try again later.
        if (item.second == &placeholder_) return nullptr;
        tables.push_back(item.second);
      }
      state = presence_.build(tables) ? 1 : 2;
      presence_state_.store(state, std::memory_order_release);
    }
  }
  // Null means that there is no filter to consult, either for now or because the tables exceed its
  // limits.
  return state == 1 ? &presence_ : nullptr;
}

template <unsigned MaxSlots, class Storage>
void string_hash_db_t<MaxSlots, Storage>::close() {
  // Makes the next presence() call rebuild the filter, whose bits describe the tables about to be
  // deleted.
  presence_state_.store(0, std::memory_order_release);
  for (auto &item : items_) {
    // The placeholder is shared by all unresolved entries and is not owned by them, so it must not
    // be closed or deleted here.
    if (item.second != &placeholder_) {
      item.second->close();
      delete item.second;
      item.second = &placeholder_;
    }
  }
  // The name index keeps its old entries until open(), but ready() turns them away because their
  // positions are now out of range.
  items_.clear();
}

template class string_hash_db_t<10000000, mmmap_t>;
