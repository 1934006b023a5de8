/*
 * Turns labelled word lists into tables of hashed features and writes them as database files.
 * train() runs each document through osb_features and feature_hash and counts the results in the
 * table of its category; write_database then saves the name list and the tables, in one container
 * or one file each. Hashing and probing must give the same numbers as the reader does, or stored
 * features are not found again. Failures are thrown as exceptions.
 */
#include "support/content_db_writer.h"

#include <fstream>
#include <stdexcept>

namespace kvt1test {
namespace content_db {

namespace {

// Lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void put_u32(std::string *out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(char(v >> (8 * i)));
}

// Replaces an existing file. A failed open leaves the stream in an error state, so the one check
// after the write covers that too.
void write_bytes(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), std::streamsize(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Reads the bits as two's complement without an overflowing step: 0xFFFFFFFE gives -1 - 1 = -2,
// and 0x80000000 gives the lowest int32_t.
int32_t as_signed(uint32_t v) { return v & 0x80000000u ? -int32_t(~v) - 1 : int32_t(v); }

}  // namespace

// The length is the starting value, so an empty text hashes to 0. Zero bytes inside the text count
// like others, which osb_features relies on.
uint32_t feature_hash(const std::string &text) {
  uint32_t h = uint32_t(text.size());
  for (unsigned char byte : text) {
    // Bytes from 0x80 up are sign-extended: 0x61 spreads to 0x61616161 below, but 0xE9 becomes
    // 0xFFFFFFE9.
    int32_t s = byte < 0x80 ? int32_t(byte) : int32_t(byte) - 256;
    uint32_t u = uint32_t(s);
    h ^= u | (u << 8) | (u << 16) | (u << 24);
    h += (h >> 12) & 0xFFFF;
    uint32_t low = h & 0xFF, high = h >> 24;
    // Swaps the top and bottom byte: 0x11223344 becomes 0x44223311.
    h = (h & 0x00FFFF00u) | (low << 24) | high;
    // Amounts to a signed shift right by 29. For 0xE0000001 the division gives 0 and the next line
    // corrects it to -1.
    int32_t shifted = as_signed(h) / (1 << 29);               // rounds toward zero
    if (as_signed(h) < 0 && (h & 0x1FFFFFFFu)) shifted -= 1;  // floor, as a signed shift
    h = (h << 3) + uint32_t(shifted);
  }
  return h;
}

// At least one slot, so the modulo in probe() never divides by zero. slot_ is sized from slots_,
// which therefore has to stay declared first.
table_t::table_t(uint32_t slots) : slots_(slots ? slots : 1), slot_(slots_) {}

// The remainder picks the slot and the quotient gives the key: hash 5000 with 1009 slots is slot
// 964, key 4. Later steps are recomputed from the start and must follow the same sequence as
// add().
std::pair<uint32_t, uint16_t> table_t::probe(uint32_t h, uint32_t slots, int step) {
  if (step < 0) return {h % slots, uint16_t((h / slots) & 0xFFFF)};
  uint32_t g = h;
  const uint32_t b = h >> 18;
  for (int j = 0; j <= step; ++j) {
    int32_t sg = as_signed(g);
    int32_t q = sg / 4096;
    if (sg < 0 && (g & 0xFFF)) q -= 1;
    g = g + uint32_t(q) + b + uint32_t(j);
  }
  return {g % slots, uint16_t((g / slots) & 0xFFFF)};
}

bool table_t::add(uint32_t h, unsigned by) {
  auto claim = [&](uint32_t slot, uint16_t key) {
    auto &s = slot_[slot];
    // A count of 0 marks a free slot; the key cannot, since 0 is a valid key.
    if (s.second != 0 && s.first != key) return false;
    s.first = key;
    unsigned c = s.second + by;
    // Only the slot is capped. Adding 10 to 65530 stores 65535, while total_ still grows by 10.
    s.second = uint16_t(c > 65535 ? 65535 : c);
    total_ += by;
    return true;
  };
  auto home = probe(h, slots_, -1);
  if (claim(home.first, home.second)) return true;
  if (slots_ < 4) return false;
  uint32_t g = h;
  const uint32_t b = h >> 18;
  // Up to a quarter of the slots are tried after the home slot, 252 for a table of 1009.
  for (uint32_t j = 0; j < slots_ / 4; ++j) {
    int32_t sg = as_signed(g);
    int32_t q = sg / 4096;
    if (sg < 0 && (g & 0xFFF)) q -= 1;
    g = g + uint32_t(q) + b + j;
    if (claim(g % slots_, uint16_t((g / slots_) & 0xFFFF))) return true;
  }
  return false;
}

// Leaves total_ alone and throws std::out_of_range for a slot beyond the table.
void table_t::put_slot(uint32_t slot, uint16_t key, uint16_t count) { slot_.at(slot) = {key, count}; }

// A 16-byte header and four bytes per slot, so 1009 slots take 4052 bytes.
std::string table_t::bytes() const {
  std::string out = "HG1T";
  put_u32(&out, slots_);
  put_u32(&out, documents);
  put_u32(&out, total_);
  for (const auto &s : slot_) {
    out.push_back(char(s.first & 0xFF));
    out.push_back(char(s.first >> 8));
    out.push_back(char(s.second & 0xFF));
    out.push_back(char(s.second >> 8));
  }
  return out;
}

void write_category_list(const std::string &base, const std::vector<std::string> &names, const std::string &line_end) {
  std::string text;
  for (const auto &n : names) text += n + line_end;
  write_bytes(base + ".cat", text);
}

std::string mlf_block(const std::string &name, const std::string &data) {
  // The reader takes the length byte as signed: longer names cannot be stored.
  if (name.size() > 127) throw std::invalid_argument("MLF block name of 128 bytes or more");
  std::string out = "MLF";
  out.push_back(char(name.size()));
  out += name;
  put_u32(&out, uint32_t(data.size()));
  out += data;
  return out;
}

void write_container(const std::string &base, const std::vector<std::pair<std::string, table_t>> &tables) {
  std::string out;
  for (const auto &t : tables) out += mlf_block(t.first, t.second.bytes());
  write_bytes(base + ".db", out);
}

void write_table_file(const std::string &base, const std::string &name, const table_t &table) {
  write_bytes(base + "." + name, table.bytes());
}

std::vector<std::string> osb_features(const std::vector<std::string> &words) {
  // Five places hold the current word and the four before it. They start as a single zero byte, so
  // the first word also yields five features; after "a", the word "b" gives "b", "a-b" and three
  // with the zero byte.
  std::vector<std::string> ring(5, std::string(1, '\0'));
  int index = 0;
  std::vector<std::string> out;
  for (const auto &w : words) {
    index = (index + 1) % 5;
    ring[size_t(index)] = w;
    out.push_back(w);
    for (int k = 1; k <= 4; ++k) out.push_back(ring[size_t((index - k + 5) % 5)] + std::string(size_t(k), '-') + w);
  }
  return out;
}

std::vector<std::pair<std::string, table_t>> train(const std::vector<std::string> &categories,
                                                   const std::vector<document_t> &documents, uint32_t slots) {
  std::vector<std::pair<std::string, table_t>> out;
  std::map<std::string, size_t> at;
  for (const auto &c : categories) {
    at[c] = out.size();
    out.emplace_back(c, table_t(slots));
  }
  for (const auto &d : documents) {
    auto found = at.find(d.category);
    if (found == at.end()) throw std::invalid_argument("document of an unknown category: " + d.category);
    table_t &t = out[found->second].second;
    // Counted before the features, so a document without words still counts.
    ++t.documents;
    for (const auto &f : osb_features(d.words))
      if (!t.add(feature_hash(f))) throw std::runtime_error("training table full; use more slots");
  }
  return out;
}

void write_database(const std::string &base, const std::vector<std::pair<std::string, table_t>> &tables,
                    layout_t layout) {
  std::vector<std::string> names;
  for (const auto &t : tables) names.push_back(t.first);
  write_category_list(base, names);
  if (layout == layout_t::container) {
    write_container(base, tables);
  } else {
    for (const auto &t : tables) write_table_file(base, t.first, t.second);
  }
}

}  // namespace content_db
}  // namespace kvt1test
