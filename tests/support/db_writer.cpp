/*
 * Builds database files in memory as little-endian bytes and puts them on disk. Record helpers
 * fill in specs, build_db_file lays out the head, each record's header and body, and the trailer,
 * and write_file stores the result. Sizes given in a spec are stored unchecked, so a file can
 * contradict its own contents on purpose.
 */
#include "support/db_writer.h"

#include <stdio.h>
#include <string.h>

#include <cstdio>
#include <fstream>

namespace testdb {

LeBytes &LeBytes::u8(uint8_t v) {
  buf_.push_back(v);
  return *this;
}

LeBytes &LeBytes::u16(uint16_t v) {
  // Shifting picks the low byte first whatever the host's byte order: 0x1234 is stored as 34 12.
  for (int i = 0; i < 2; ++i) buf_.push_back(uint8_t(v >> (8 * i)));
  return *this;
}

LeBytes &LeBytes::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) buf_.push_back(uint8_t(v >> (8 * i)));
  return *this;
}

LeBytes &LeBytes::u64(uint64_t v) {
  for (int i = 0; i < 8; ++i) buf_.push_back(uint8_t(v >> (8 * i)));
  return *this;
}

LeBytes &LeBytes::bytes(const void *data, size_t n) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  buf_.insert(buf_.end(), p, p + n);
  return *this;
}

LeBytes &LeBytes::fixed(const std::string &s, size_t width) {
  // "CATI" in a width of 16 gives 4 bytes and 12 zeros; a text of 16 bytes or more fills the field
  // with no terminator.
  size_t n = s.size() < width ? s.size() : width;
  bytes(s.data(), n);
  return zeros(width - n);
}

LeBytes &LeBytes::zeros(size_t n) {
  buf_.insert(buf_.end(), n, 0);
  return *this;
}

LeBytes &LeBytes::align(size_t n) {
  // Counts from the start of this buffer. With 13 bytes and n = 8 it adds 3 zeros, with 16 bytes
  // none; n = 0 is skipped because the remainder would divide by zero.
  if (n) zeros((n - buf_.size() % n) % n);
  return *this;
}

Bytes to_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

DbRecordSpec ex_record(const std::string &name, Bytes body, uint32_t body_size) {
  DbRecordSpec r;
  r.name = name;
  r.body = std::move(body);
  r.body_size = body_size;
  return r;
}

DbRecordSpec en_record(Bytes body) {
  DbRecordSpec r;
  r.marker = "EN00";
  r.body = std::move(body);
  return r;
}

DbRecordSpec version_set_record(const std::vector<VersionSetEntry_> &rows, const std::string &name) {
  LeBytes b;
  // Each row is twelve 64-bit values, 96 bytes, and the order of these calls is the stored layout.
  for (const VersionSetEntry_ &e : rows) {
    b.i64(e.version).i64(e.cati).i64(e.catm).i64(e.catp).i64(e.iabi).i64(e.iabm);
    b.i64(e.repi).i64(e.repm).i64(e.agei).i64(e.agem).i64(e.ctgi).i64(e.ctgm);
  }
  return ex_record(name, b.take());
}

DbRecordSpec category_table_record(const std::string &kind, long long version, Bytes body) {
  char digits[32];
  // Version 42 of "CATI" becomes "CATI0000000042", 14 characters, which fits the 16-byte name
  // field.
  snprintf(digits, sizeof digits, "%010lld", version);
  return ex_record(kind + digits, std::move(body));
}

Bytes encode_record_header(const DbRecordSpec &r) {
  // Any marker other than "EN00", a deliberately broken one included, gets the table defaults.
  const bool table = r.marker != "EN00";
  const uint32_t body_size = r.body_size ? *r.body_size : (table ? 0u : uint32_t(r.body.size()));
  const uint64_t body_size2 = r.body_size2 ? *r.body_size2 : (table ? uint64_t(r.body.size()) : 0u);
  LeBytes h;
  h.fixed(r.marker, 4).u32(r.header_size).u32(body_size).fixed(r.name, 16).u32(0).u64(body_size2);
  // The fields above take 40 bytes, so 88 zeros follow. The header stays 128 bytes even when the
  // stored header_size says otherwise.
  h.zeros(128 - h.size());
  return h.take();
}

Bytes build_db_file(const DbFileSpec &spec) {
  LeBytes f;
  // The head length covers the two 4-byte numbers but not the version text, so the default 34
  // leaves 26 bytes for the main part. A length below 8 adds no filler, which avoids an unsigned
  // wrap-around.
  f.text(spec.version).u32(spec.head_length).u32(spec.second_count);
  if (spec.main_part)
    f.bytes(*spec.main_part);
  else if (spec.head_length >= 8)
    f.zeros(spec.head_length - 8);
  for (const DbRecordSpec &r : spec.records) {
    f.bytes(encode_record_header(r));
    f.bytes(r.body);
  }
  f.bytes(spec.trailer);
  return f.take();
}

bool write_file(const std::string &path, const Bytes &bytes) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    // Flushing before the check brings out errors that buffered writes would hide. The inner scope
    // then closes the file before the rename.
    out.flush();
    if (!out) {
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

bool write_db_file(const std::string &path, const DbFileSpec &spec) { return write_file(path, build_db_file(spec)); }

}  // namespace testdb
