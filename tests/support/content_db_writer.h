/* Writers of the content categoriser's hash databases for tests and
 * benchmarks: category list, MLF container, per-category table files,
 * and a small trainer that turns labelled word lists into a database.
 * Written apart from the reader (own hash and probe code), so a fault in
 * one does not hide in the other. */
#ifndef KVT1_TEST_CONTENT_DB_WRITER_H
#define KVT1_TEST_CONTENT_DB_WRITER_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kvt1test {
namespace content_db {

uint32_t feature_hash(const std::string &text);

/* One category table: 16-byte header and slots of a signed 16-bit key
 * and an unsigned 16-bit count. */
class table_t {
 public:
  explicit table_t(uint32_t slots = 1009);
  uint32_t slots() const { return slots_; }
  uint32_t documents = 0;
  /* Counts the feature hash up by `by` (capped at 65535); false when the
   * probe sequence meets only other keys. */
  bool add(uint32_t h, unsigned by = 1);
  /* Writes key and count straight into one slot (for collision cases). */
  void put_slot(uint32_t slot, uint16_t key, uint16_t count);
  /* The slot the reader visits at probe step `step` (-1: the home slot)
   * and the key it expects there. */
  static std::pair<uint32_t, uint16_t> probe(uint32_t h, uint32_t slots, int step);
  std::string bytes() const;

 private:
  uint32_t slots_;
  uint32_t total_ = 0;
  std::vector<std::pair<uint16_t, uint16_t>> slot_;  // key, count
};

/* "<db>.cat" with the names joined by line_end. */
void write_category_list(const std::string &base, const std::vector<std::string> &names,
                         const std::string &line_end = "\n");
/* One MLF block: "MLF", the name length, the name, the data length, the data. */
std::string mlf_block(const std::string &name, const std::string &data);
/* "<db>.db" from (name, table) pairs, in order. */
void write_container(const std::string &base, const std::vector<std::pair<std::string, table_t>> &tables);
/* "<db>.<name>" for one table. */
void write_table_file(const std::string &base, const std::string &name, const table_t &table);

/* A labelled document: its category and its words in order. */
struct document_t {
  std::string category;
  std::vector<std::string> words;
};

/* The features the classifier derives from a word sequence after a ring
 * reset (the page text reader's case): per word, the word, then for k = 1
 * to 4 the word k back, k hyphens and the word. */
std::vector<std::string> osb_features(const std::vector<std::string> &words);

/* Trains one table per category: every feature occurrence counts one,
 * every document one document. */
std::vector<std::pair<std::string, table_t>> train(const std::vector<std::string> &categories,
                                                   const std::vector<document_t> &documents, uint32_t slots);

enum class layout_t { container, table_files };
/* Writes the list and the tables of a trained database. */
void write_database(const std::string &base, const std::vector<std::pair<std::string, table_t>> &tables,
                    layout_t layout);

}  // namespace content_db
}  // namespace kvt1test

#endif
