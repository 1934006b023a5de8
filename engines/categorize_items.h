/* The categorise item writers of every host: engine answers (URL, IP,
 * private-address) turned into categorise items, at most ten, with the
 * flag words, value rules and category-group counting both hosts share.
 * A host gives a sink that puts an item into its own record (packet body
 * or public record). */
#ifndef KVT1_ENGINES_CATEGORIZE_ITEMS_H
#define KVT1_ENGINES_CATEGORIZE_ITEMS_H

#include <string>

#include "common/handle.h"
#include "engines/cts_engine_check.h"

namespace categorize_items {

constexpr int kMaxItems = 10;

struct item_t {
  int type = 0, category = 0, category_2nd = 0, category_3rd = 0, flag = 0, reputation = 0, age_rating = 0;
  int category_group_count = 0;
  int category_group[16] = {0};
  /* true: category_group holds counts to add to the slot's 16 entries;
   * false: the first category_group_count entries are group ids. */
  bool groups_counted = true;
  int volume_index = 0;
  bool with_texts = false; /* IP answers */
  std::string country_code, location_string;
  bool with_matching = false; /* URL result cache answers, where the record holds them */
  int hasmoreflag = 0;
  std::string matched_domain, matched_path;
};

class sink {
 public:
  virtual ~sink() = default;
  /* Items written so far. */
  virtual int count() = 0;
  /* Writes at count() and counts it. */
  virtual void put(const item_t &item) = 0;
};

enum class ip_form_t { local, cloud, private_ip };

struct writer_t {
  handle_t_ *handle = nullptr;
  sink *out = nullptr;
  const char *version = nullptr; /* category-group version text, may be null */
  const char *function = "set_result";
  /* Written-field trace lines with this prefix; null: none. */
  const char *prefix = nullptr;
  /* The cloud form of the IP writer keeps the answer's LOCALDB bit. */
  bool cloud_ip_keeps_local = false;
};

/* The slot test of every writer: false (logged) when the item is skipped
 * or the record is full. */
bool take_slot(const writer_t &w, bool keep, int category);

/* Each entry counts how many of the three ids are in that group. */
void count_groups(const writer_t &w, item_t &item, int id, int id2, int id3, const char *version);

void set_result_url(const writer_t &w, bool embedded, const check_categorize_url_result &result, int source);
void set_result_ip(const writer_t &w, bool embedded, const check_categorize_ip_result &result, ip_form_t form);

}  // namespace categorize_items

#endif
