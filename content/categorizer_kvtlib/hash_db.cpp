// The categoriser's read-only hash database.
#include "content/categorizer_kvtlib/hash_db.h"

#include "content/kvtext/content_messages.h"
#include "content/kvtext/safe_name.h"
#include "content/kvtext/trace_log.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>

uint32_t kvtext_feature_hash(const char *text, size_t length) {
  kvtext_feature_hasher_t hasher(length);
  hasher.feed(text, length);
  return hasher.value();
}

// ---- mmap_t ----

bool mmap_t::open(std::string path, bool readOnly) {
  close();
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
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(UC_MSG_MMAP_OPEN_FAILED);
  length = size_t(st.st_size);
  void *p =
      length ? ::mmap(nullptr, length, readOnly ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (p == MAP_FAILED) return fail(UC_MSG_MMAP_ERROR);
  address = p;
  return true;
}

void mmap_t::close() {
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

std::map<std::string, boost::shared_ptr<mmmap_file_t>> &mmmap_file_t::files() {
  static std::map<std::string, boost::shared_ptr<mmmap_file_t>> registry;
  return registry;
}

boost::shared_ptr<mmmap_file_t> mmmap_file_t::create(std::string path, bool readOnly) {
  std::lock_guard<boost::recursive_mutex> guard(thread_sync());
  boost::shared_ptr<mmmap_file_t> &entry = files()[path];
  if (entry) return entry;
  boost::shared_ptr<mmmap_file_t> container(new mmmap_file_t());
  if (container->file.open(path, readOnly)) container->parse(path);
  entry = container;
  return entry;
}

// Blocks back to back from offset 0. A block whose head or data would run
// past the end of the file ends the parse; the blocks before it stay.
void mmmap_file_t::parse(const std::string &path) {
  const unsigned char *base = static_cast<const unsigned char *>(file.address);
  const uint64_t size = file.length;
  uint64_t offset = 0;
  while (offset + mlf_head_size <= size && memcmp(base + offset, "MLF", 3) == 0) {
    unsigned name_length = base[offset + 3];
    uint64_t data_at = offset + mlf_head_size + name_length + 4;
    if (name_length > mlf_name_max || data_at > size) break;
    int32_t data_length = int32_t(hashdb_read_u32(base + data_at - 4));
    if (data_length < 0 || data_at + uint64_t(data_length) > size) break;
    std::string name(reinterpret_cast<const char *>(base + offset + mlf_head_size), name_length);
    if (!blocks.count(name)) {
      boost::shared_ptr<data_block_t> block(new data_block_t());
      block->data = base + data_at;
      block->length = uint32_t(data_length);
      blocks[name] = block;
    }
    offset = data_at + uint64_t(data_length);
  }
  if (offset < size && uc_debug_enabled_)
    WriteLog(1, "open", UC_MSG_BAD_BLOCK, path.c_str(), static_cast<unsigned long long>(offset));
  if (blocks.empty()) file.close();
}

// ---- mmmap_t ----

bool mmmap_t::open(std::string name, bool readOnly) {
  close();
  size_t hash = name.rfind('#');
  if (hash == std::string::npos) {
    if (!file.open(name, readOnly)) return false;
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
  std::lock_guard<boost::recursive_mutex> guard(mmmap_file_t::thread_sync());
  boost::shared_ptr<mmmap_file_t::data_block_t> &block = container->blocks[name.substr(hash + 1)];
  if (!block) block.reset(new mmmap_file_t::data_block_t());
  if (!block->data) return false;
  address = block->data;
  length = block->length;
  whole_file = false;
  return true;
}

void mmmap_t::close() {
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
  if (w == 0) w = 1;
  if (storage.length < hashdb_header_size ||
      uint64_t(storage.length) < hashdb_header_size + uint64_t(w) * hashdb_slot_size) {
    if (uc_debug_enabled_)
      WriteLog(1, "open", UC_MSG_BAD_TABLE, name.c_str(), static_cast<unsigned long long>(storage.length), w);
    storage.close();
    return false;
  }
  set_slots(w);
  path = name;
  return true;
}

template <class Count, class Storage>
void hashdb_t<Count, Storage>::create(unsigned slot_count) {
  if (slot_count == 0) slot_count = 1;
  storage.create(hashdb_header_size + size_t(slot_count) * hashdb_slot_size);
  memcpy(storage.address, "HG1T", 4);
  hashdb_write_u32(storage.address + 4, slot_count);
  set_slots(slot_count);
}

template <class Count, class Storage>
int hashdb_t<Count, Storage>::lookup(uint32_t h) const {
  if (!slots) return 0;
  const uint32_t w = slots;
  const unsigned char *s = slot_at(by_slots_.mod(h));
  uint16_t key = uint16_t(by_slots_.div(h));
  if (hashdb_read_u16(s) == key) return int(count_of(s));
  if (count_of(s) == 0) return 0;
  if (w < 4) return -1;
  uint32_t g = h;
  const uint32_t b = h >> 18;
  for (uint32_t j = 0; j < w / 4; ++j) {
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
  auto visit = [&](uint32_t slot, uint16_t key, int *result) {
    unsigned char *s = base + hashdb_header_size + size_t(slot) * hashdb_slot_size;
    unsigned c = count_of(s);
    if (c == 0) {
      hashdb_write_u16(s, key);
    } else if (hashdb_read_u16(s) != key) {
      return false;
    }
    if (c >= count_cap) {
      *result = int(count_cap);
      return true;
    }
    ++c;
    if (sizeof(Count) == 1)
      s[2] = uint8_t(c);
    else
      hashdb_write_u16(s + 2, uint16_t(c));
    hashdb_write_u32(base + 12, hashdb_read_u32(base + 12) + 1);
    *result = int(c);
    return true;
  };
  int result = -1;
  if (visit(by_slots_.mod(h), uint16_t(by_slots_.div(h)), &result)) return result;
  if (w < 4) return -1;
  uint32_t g = h;
  const uint32_t b = h >> 18;
  for (uint32_t j = 0; j < w / 4; ++j) {
    g = g + hashdb_sar(g, 12) + b + j;
    if (visit(by_slots_.mod(g), uint16_t(by_slots_.div(g)), &result)) return result;
  }
  return -1;
}

template bool hashdb_t<unsigned short, mmmap_t>::open(const std::string &, bool);
template int hashdb_t<unsigned short, mmmap_t>::lookup(uint32_t) const;
template void hashdb_t<unsigned char, memory_t>::create(unsigned);
template int hashdb_t<unsigned char, memory_t>::lookup(uint32_t) const;
template int hashdb_t<unsigned char, memory_t>::_count_up(uint32_t);

// ---- table_presence_t ----

template <class Table>
bool table_presence_t::build(const std::vector<const Table *> &tables) {
  groups_.clear();
  uint64_t total = 0;
  for (const Table *t : tables) {
    if (!t || !t->usable()) continue;
    total += t->slots;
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
      groups_.push_back({hashdb_divider_t(), std::vector<uint64_t>((size_t(t->slots) + 63) / 64, 0)});
      groups_.back().slots.set(t->slots);
      g = groups_.end() - 1;
    }
    const unsigned char *slot = t->storage.address + hashdb_header_size;
    uint64_t *bits = g->bits.data();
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
  index_.clear();
  std::string list = base_ + ".cat";
  std::ifstream in(list, std::ios::binary);
  if (!in) return true;
  static const char blanks[] = " \t\r\n\v\f";
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() >= 2 && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(blanks);
    if (first == std::string::npos) continue;
    std::string name = line.substr(first, line.find_last_not_of(blanks) - first + 1);
    if (items_.size() >= size_t(hashdb_category_max)) {
      if (uc_debug_enabled_) WriteLog(1, "open", UC_MSG_TOO_MANY_CATEGORIES, list.c_str(), hashdb_category_max);
      items_.clear();
      index_.clear();
      return false;
    }
    unsigned index = unsigned(items_.size());
    index_[name] = index;
    items_.emplace_back(boost::shared_ptr<category_t>(new category_t(name, int(index))), &placeholder_);
  }
  return true;
}

template <unsigned MaxSlots, class Storage>
typename string_hash_db_t<MaxSlots, Storage>::table_t *string_hash_db_t<MaxSlots, Storage>::ready(
    boost::shared_ptr<category_t> category, bool) {
  if (!category) return nullptr;
  size_t at;
  if (category->index >= 0) {
    at = size_t(category->index);
    if (at >= items_.size()) return nullptr;
  } else {
    auto found = index_.find(category->name);
    if (found == index_.end() || found->second >= items_.size()) return nullptr;
    at = found->second;
  }
  auto &item = items_[at];
  if (item.second == &placeholder_) item.second = create_db(item.first);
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
    return table.release();
  }
  std::string container = base_ + ".db";
  struct stat st {};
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
  int state = presence_state_.load(std::memory_order_acquire);
  if (state == 0) {
    std::lock_guard<std::mutex> guard(presence_lock_);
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
  return state == 1 ? &presence_ : nullptr;
}

template <unsigned MaxSlots, class Storage>
void string_hash_db_t<MaxSlots, Storage>::close() {
  presence_state_.store(0, std::memory_order_release);
  for (auto &item : items_) {
    if (item.second != &placeholder_) {
      item.second->close();
      delete item.second;
      item.second = &placeholder_;
    }
  }
  items_.clear();
}

template class string_hash_db_t<10000000, mmmap_t>;
