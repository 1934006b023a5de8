/*
 * Turns the engine's URL and IP answers into uniform items and passes them to the host's sink.
 * Both writers go through their answers from last to first, map the three categories, ask for a
 * free slot, fill in the item and put it. The sink's count is the state they share: it limits the
 * record to kMaxItems across calls that use the same sink. Values the engine did not give are
 * taken from the mapped categories, so mapping has to come first.
 */
#include "engines/categorize_items.h"

#include <algorithm>
#include <string>

#include "common/log/trace_log.h"
#include "engines/category_mapping.h"
#include "engines/cts_engine.h"

namespace categorize_items {

namespace {

struct ids_t_ {
  int id, id2, id3;
};

ids_t_ map3(const writer_t &w, int c1, int c2, int c3) {
  handle_t_ *h = w.handle;
  ids_t_ m{get_category_id(h, c1), get_category_id(h, c2), get_category_id(h, c3)};
  WriteLog(4, w.function, "output category_id = %d from %d", m.id, c1);
  WriteLog(4, w.function, "output category_2nd_id = %d from %d", m.id2, c2);
  WriteLog(4, w.function, "output category_3rd_id = %d from %d", m.id3, c3);
  return m;
}

int max3(int a, int b, int c) { return std::max(a, std::max(b, c)); }

/* Reputation and age rating from engine values (255: not given). */
void values(const writer_t &w, item_t &out, const ids_t_ &m, int reputation, int age_rating) {
  handle_t_ *h = w.handle;
  // A given value is stored and marked with 0x800. For 255 the highest of the three categories'
  // values is used without the mark: 10, 50 and 30 give 50.
  if (reputation != 255) {
    out.reputation = reputation & 0xff;
    out.flag |= 0x800;
  } else {
    out.reputation =
        max3(get_category_reputation(h, m.id), get_category_reputation(h, m.id2), get_category_reputation(h, m.id3));
  }
  if (age_rating != 255) {
    out.age_rating = age_rating & 0xff;
    out.flag |= 0x1000;
  } else {
    out.age_rating =
        max3(get_category_age_rating(h, m.id), get_category_age_rating(h, m.id2), get_category_age_rating(h, m.id3));
  }
}

void lines(const writer_t &w, const item_t &out) {
  if (!w.prefix || trace_log_get_level() < 4) return;
  // The prefix becomes part of the format string, so it must not contain a percent sign.
  const std::string p = w.prefix;
  WriteLog(4, w.function, (p + "category[count] = %d").c_str(), out.category);
  WriteLog(4, w.function, (p + "flag[count] = %d").c_str(), out.flag);
  if (out.with_texts) WriteLog(4, w.function, (p + "country_code[count] = %s").c_str(), out.country_code.c_str());
}

}  // namespace

bool take_slot(const writer_t &w, bool keep, int category) {
  if (!keep) {
    WriteLog(4, w.function, "Skip to insert matching results , category unmapped [%d]", category);
    return false;
  }
  // The callers carry on after a refusal, so with a full record each further mapped answer is
  // logged here and dropped.
  if (w.out->count() >= kMaxItems) {
    WriteLog(2, w.function, "Failed to insert matching results in response");
    return false;
  }
  return true;
}

void count_groups(const writer_t &w, item_t &item, int id, int id2, int id3, const char *version) {
  handle_t_ *h = w.handle;
  int count = 0;
  fc_engine_get_category_group_count(h, 0, version, count);
  item.category_group_count = count;
  item.groups_counted = true;
  // An id given twice counts twice: if 5 is in group 3 and 7 in group 1, the ids 5, 5, 7 add 2 to
  // entry 2 and 1 to entry 0. Ids whose lookup fails add nothing.
  for (int c : {id, id2, id3}) {
    MapInfo g;
    if (fc_engine_get_category_group_map(h, 0, version, c, g) != 0) continue;
    if (g.value >= 1 && g.value <= 16) item.category_group[g.value - 1] += 1;
  }
}

void set_result_url(const writer_t &w, bool embedded, const check_categorize_url_result &result, int source) {
  // Going backwards means the last answers win the slots: of twelve mapped answers and an empty
  // sink, the first two are dropped.
  for (auto r = result.items.rbegin(); r != result.items.rend(); ++r) {
    const ids_t_ m = map3(w, r->category, r->category_2nd, r->category_3rd);
    // Only the first category decides; an unmapped second or third one does not drop the item.
    if (!take_slot(w, m.id >= 0, r->category)) continue;
    item_t out;
    out.type = 0x10000;
    out.category = m.id;
    out.category_2nd = m.id2;
    out.category_3rd = m.id3;
    out.flag = r->flag | source | 0x10100;
    if (embedded) out.flag |= 0x200;
    // Must follow the assignment of flag, since it adds its own bits to it.
    values(w, out, m, r->reputation, r->age_rating);
    count_groups(w, out, m.id, m.id2, m.id3, w.version);
    out.volume_index = 1;
    lines(w, out);
    w.out->put(out);
  }
}

void set_result_ip(const writer_t &w, bool embedded, const check_categorize_ip_result &result, ip_form_t form) {
  for (auto r = result.items.rbegin(); r != result.items.rend(); ++r) {
    const check_categorize_ip_result_item &it = *r;
    const ids_t_ m = map3(w, it.category, it.category_2nd, it.category_3rd);
    if (!take_slot(w, m.id >= 0, it.category)) continue;
    item_t out;
    out.type = 0x20000;
    out.category = m.id;
    out.category_2nd = m.id2;
    out.category_3rd = m.id3;
    // 0x4 is cleared for cloud answers unless the host keeps it. An answer flag of 0x5 becomes
    // 0x20109, or 0x2010d when kept; the other forms give 0x20105.
    if (form == ip_form_t::cloud)
      out.flag = (w.cloud_ip_keeps_local ? it.flag : (it.flag & ~0x4)) | 0x20108;
    else
      out.flag = it.flag | 0x20104;
    if (embedded) out.flag |= 0x200;
    values(w, out, m, it.reputation, it.age_rating);
    out.with_texts = true;
    out.country_code = it.country_code;
    out.location_string = it.location_string;
    if (form == ip_form_t::private_ip) {
      count_groups(w, out, m.id, m.id2, m.id3, w.version);
    } else {
      // Limited while still unsigned, so a huge count becomes 16 instead of a negative number, and
      // the copy stays inside both arrays.
      const int n = static_cast<int>(std::min<uint32_t>(it.category_group_count, 16));
      out.groups_counted = false;
      out.category_group_count = n;
      for (int g = 0; g < n; ++g) out.category_group[g] = static_cast<int>(it.category_group[g]);
    }
    out.volume_index = static_cast<int>(it.volume_index);
    lines(w, out);
    w.out->put(out);
  }
}

}  // namespace categorize_items
