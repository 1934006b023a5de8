/* Test-only writer of database files: the container (head, "EX00" and
 * "EN00" records, bodies) from in-memory descriptions. The kind-specific
 * bodies (URL, IP, user databases) are bytes the caller builds, usually
 * with LeBytes; their writers live in their own files and hand records to
 * this one.
 *
 * Every field can be set to a wrong value on purpose, so tests can make
 * broken files too: a short version, a head length that runs past the end,
 * a header_size other than 128, a body_size2 larger than the body. */
#ifndef KVT1_TESTS_SUPPORT_DB_WRITER_H
#define KVT1_TESTS_SUPPORT_DB_WRITER_H

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "database/image_format.h"

namespace testdb {

typedef std::vector<uint8_t> Bytes;

/* Appends little-endian fields to a byte buffer. */
class LeBytes {
 public:
  LeBytes &u8(uint8_t v);
  LeBytes &u16(uint16_t v);
  LeBytes &u32(uint32_t v);
  LeBytes &u64(uint64_t v);
  LeBytes &i16(int16_t v) { return u16(uint16_t(v)); }
  LeBytes &i32(int32_t v) { return u32(uint32_t(v)); }
  LeBytes &i64(int64_t v) { return u64(uint64_t(v)); }
  LeBytes &bytes(const void *data, size_t n);
  LeBytes &bytes(const Bytes &b) { return bytes(b.data(), b.size()); }
  /* The text's bytes, no terminator. */
  LeBytes &text(const std::string &s) { return bytes(s.data(), s.size()); }
  /* The text NUL-padded (or cut) to exactly width bytes. */
  LeBytes &fixed(const std::string &s, size_t width);
  LeBytes &zeros(size_t n);
  /* Zero bytes up to the next multiple of n. */
  LeBytes &align(size_t n);

  const Bytes &data() const { return buf_; }
  Bytes take() { return std::move(buf_); }
  size_t size() const { return buf_.size(); }

 private:
  Bytes buf_;
};

Bytes to_bytes(const std::string &s);

/* One record. Defaults give a well-formed record of the marker's kind:
 * "EX00": body_size 0, body_size2 = body length; "EN00": body_size = body
 * length, body_size2 0. */
struct DbRecordSpec {
  std::string marker = "EX00"; /* first 4 bytes written, NUL-padded */
  std::string name;            /* 16 bytes, NUL-padded (cut at 16) */
  Bytes body;
  std::optional<uint32_t> body_size; /* stored as given when set */
  std::optional<uint64_t> body_size2;
  uint32_t header_size = 128; /* stored only; the header is always 128 bytes */
};

struct DbFileSpec {
  std::string version = "2024010100"; /* written as given (10 bytes in a good file) */
  uint32_t head_length = 34;          /* stored value */
  uint32_t second_count = 0;
  std::optional<Bytes> main_part; /* default: head_length - 8 zero bytes */
  std::vector<DbRecordSpec> records;
  Bytes trailer; /* raw bytes after the last record */
};

/* A table record: "EX00", name, body, body_size as the kind wants it. */
DbRecordSpec ex_record(const std::string &name, Bytes body, uint32_t body_size = 0);
/* A record the readers skip. */
DbRecordSpec en_record(Bytes body);
/* "CAT_VERSIONSET" with the rows. */
DbRecordSpec version_set_record(const std::vector<VersionSetEntry_> &rows, const std::string &name = "CAT_VERSIONSET");
/* A category table: kind ("CATI" ... "CTGM") followed by the 10-digit
 * version, the text or binary table as body. */
DbRecordSpec category_table_record(const std::string &kind, long long version, Bytes body);

/* The 128 bytes of a record header. */
Bytes encode_record_header(const DbRecordSpec &r);
/* The whole file. */
Bytes build_db_file(const DbFileSpec &spec);

/* Writes bytes to path through path + ".tmp" and a rename; false on any
 * failure. */
bool write_file(const std::string &path, const Bytes &bytes);
bool write_db_file(const std::string &path, const DbFileSpec &spec);

}  // namespace testdb

#endif
