/*
 * Connects the shared check and categorise code to the daemon's packet bodies: the walks produce
 * items one by one, and the sinks here spread each over the body's parallel arrays. The check
 * entry points build settings and a sink on the stack, then let check_walk call put for the items
 * and set_count for their number. Categorise results differ in that the body's own count is the
 * write position, so successive calls append and the count must be reset before a new request. All
 * of them write into the caller's body and use the shared engine handle.
 */
#include "src/linux/kvt1d/check_bodies.h"

#include <algorithm>
#include <cstring>

#include "common/url_components.h"
#include "engines/categorize_record.h"
#include "src/linux/kvt1d/check_url_detail.h"
#include "src/linux/kvt1d/deamon_handle.h"

using namespace l2_detail;

namespace {

// The packet bodies hold as many items as the walks write.
static_assert(DEAMON_RESULT_ITEMS == check_walk::kMaxItems, "packet body and walk items differ");
// put copies a matched key with the walk's length as source size and the packet's as limit, so the
// two must agree.
static_assert(DEAMON_MATCHED_TEXT_MAX == check_walk::kMatchedKeyMax, "matched key lengths differ");

/* The daemon's version-2 walk: every mapping of the rules made (and the
 * secondary categories written only with multi-category), its own trace
 * forms. */
check_walk::check2_settings check2_settings() {
  check_walk::check2_settings s;
  s.handle = g_deamon_handle;
  s.function = "L2_1_E007_S2_do_check_url2";
  s.map_all = true;
  s.matched_part_line = true;
  s.value_lines = true;
  return s;
}

class check2_body_sink : public check_walk::check2_sink {
 public:
  // With a sources array, each item's database is noted at the item's own index, so the array
  // needs as many entries as the body has items. Without one, nothing is noted.
  explicit check2_body_sink(deamon_packet_body_check2_t_ *body, int *sources = nullptr, int source = 0)
      : b_(body), sources_(sources), source_(source) {}

  // The walk chooses n and it is not checked here; the assertion on the item counts above is what
  // ties its limit to the size of these arrays.
  void put(int n, const check_walk::check2_item &it) override {
    b_->category[n] = it.category;
    b_->level[n] = it.level;
    copy_bounded(b_->matched_url[n], sizeof b_->matched_url[n], it.matched_key, check_walk::kMatchedKeyMax + 1,
                 DEAMON_MATCHED_TEXT_MAX);
    // The packet has one byte for the flag, so only the low eight bits are kept.
    b_->flag[n] = static_cast<uint8_t>(it.flag);
    b_->matched_index[n] = it.matched_index;
    b_->matched_length[n] = it.matched_length;
    // Values the walk did not supply are not cleared: these slots keep what the body already held.
    if (it.with_2nd) {
      b_->category_2nd[n] = it.category_2nd;
      b_->category_3rd[n] = it.category_3rd;
    }
    if (it.with_values) {
      b_->reputation[n] = it.reputation;
      b_->age_rating[n] = it.age_rating;
    }
    if (sources_) sources_[n] = source_;
  }

  void set_count(int n) override { b_->count = n; }

 private:
  deamon_packet_body_check2_t_ *b_;
  int *sources_;
  int source_;
};

class check3_body_sink : public check_walk::check3_sink {
 public:
  explicit check3_body_sink(deamon_packet_body_check3_t_ *body) : b_(body) {}

  void put(int n, const check_walk::check3_item &it) override {
    b_->category[n] = it.category;
    b_->level[n] = it.level;
    b_->reputation[n] = it.reputation;
    // The quality fields are written only when the walk marks them as present, which depends on
    // the quality setting made in L2_1_E007_S2_do_check_url3.
    if (it.with_quality) put_check3_quality(b_, n, it.iab, it.zol);
    if (it.with_2nd) {
      b_->category_2nd[n] = it.category_2nd;
      b_->category_3rd[n] = it.category_3rd;
    }
    if (it.with_age) b_->age_rating[n] = it.age_rating;
    b_->flag[n] = it.flag;
  }

  void set_count(int n) override { b_->count = n; }

 private:
  deamon_packet_body_check3_t_ *b_;
};

}  // namespace

// Position carries the meaning here: iab[0] to iab[3] fill the t1 to t4 fields, and zol follows
// the order of the four assignments. A caller that orders its arrays differently would mix the
// values up without an error.
void put_check3_quality(deamon_packet_body_check3_t_ *b, int n, const int iab[4], const int zol[4]) {
  b->iab_t1_category[n] = iab[0];
  b->iab_t2_category[n] = iab[1];
  b->iab_t3_category[n] = iab[2];
  b->iab_t4_category[n] = iab[3];
  b->zol_content_rating[n] = zol[0];
  b->zol_non_standard[n] = zol[1];
  b->zol_illegal_content[n] = zol[2];
  b->zol_brand_safe[n] = zol[3];
}

int L2_1_E007_S2_do_check_url2(CUrlComponents &url, int option, deamon_packet_body_check2_t_ *body, bool use_embedded,
                               int databases) {
  check2_body_sink out(body);
  return check_walk::check2(check2_settings(), out, url, option, use_embedded, body->url, databases);
}

int do_check_url2_sc(CUrlComponents &url, int option, deamon_packet_body_check2_t_ *body, int *sources) {
  // Items of this walk are marked as coming from the user database and those of do_check_url2_fc
  // as from the URL database, so a caller with both lists can tell them apart.
  check2_body_sink out(body, sources, L2_SOURCE_USRDB);
  return check_walk::check2_single_user(check2_settings(), out, url, option, body->url);
}

int do_check_url2_fc(CUrlComponents &url, int option, deamon_packet_body_check2_t_ *body, int *sources, int databases) {
  check2_body_sink out(body, sources, L2_SOURCE_URLDB);
  return check_walk::check2_single_url(check2_settings(), out, url, option, body->url, databases);
}

int L2_1_E007_S2_do_check_url3(CUrlComponents &url, int option, deamon_packet_body_check3_t_ *body, int variant) {
  check_walk::check3_settings s;
  s.handle = g_deamon_handle;
  s.function = "L2_1_E007_S2_do_check_url3";
  s.map_all = true;
  // Quality values are asked for only while the keyword database is enabled.
  s.quality = keyworddb_enabled();
  check3_body_sink out(body);
  return check_walk::check3(s, out, url, option, variant);
}

/* ---- Categorise items ---- */

// The packet body holds as many group slots an item as the shared writer.
static_assert(DEAMON_CATEGORY_GROUPS == categorize_items::kRecordGroups, "group slots differ");

int categorize_body_sink::count() { return std::max(0, b_->count); }

void categorize_body_sink::put(const categorize_items::item_t &it) {
  // A negative count would index in front of the arrays, so it is taken as 0, the same reading
  // count() gives.
  if (b_->count < 0) b_->count = 0;
  // The index has no upper check at this point, so whoever calls put must stop once the body's
  // slots are full.
  const int n = b_->count;
  categorize_items::put_numbers(it, n,
                                {b_->type, b_->category, b_->category_2nd, b_->category_3rd, b_->flag, b_->reputation,
                                 b_->age_rating, b_->category_group_count, b_->category_group, b_->volume_index});
  if (it.with_texts) {
    copy_bounded(b_->country_code[n], DEAMON_COUNTRY_SLOT, it.country_code.data(), it.country_code.size(),
                 DEAMON_COUNTRY_SLOT - 1);
    // Measured on the stored copy, not the source, so that the length still matches when the text
    // was cut to fit its slot.
    b_->country_code_length[n] = static_cast<int32_t>(strlen(b_->country_code[n]));
    copy_bounded(b_->location_string[n], DEAMON_COUNTRY_SLOT, it.location_string.data(), it.location_string.size(),
                 DEAMON_COUNTRY_SLOT - 1);
    b_->location_string_length[n] = static_cast<int32_t>(strlen(b_->location_string[n]));
  }
  if (it.with_matching) {
    // One byte of the slot is kept for the terminator. A domain exactly as long as the slot loses
    // its last byte, and the length field gives the shortened size.
    const size_t dl = std::min<size_t>(it.matched_domain.size(), DEAMON_MATCHED_TEXT_SLOT - 1);
    const size_t pl = std::min<size_t>(it.matched_path.size(), DEAMON_MATCHED_TEXT_SLOT - 1);
    b_->hasmoreflag[n] = static_cast<uint8_t>(it.hasmoreflag);
    b_->matched_domain_length[n] = static_cast<int32_t>(dl);
    memcpy(b_->matched_domain[n], it.matched_domain.data(), dl);
    b_->matched_domain[n][dl] = '\0';
    b_->matched_path_length[n] = static_cast<int32_t>(pl);
    memcpy(b_->matched_path[n], it.matched_path.data(), pl);
    b_->matched_path[n][pl] = '\0';
  }
  // Raised last, once the slot is filled, so the next put goes to the following slot.
  ++b_->count;
}

categorize_items::writer_t categorize_body_writer(categorize_body_sink *out, deamon_packet_body_categorize_t_ *body) {
  categorize_items::writer_t w;
  w.handle = g_deamon_handle;
  // The writer only points to the sink, so the sink must outlive it; the callers here keep both
  // within one statement or function.
  w.out = out;
  w.version = body->category_group_version;
  return w;
}

void set_result_url(deamon_packet_body_categorize_t_ *body, bool embedded, const check_categorize_url_result &result,
                    int source) {
  // A fresh sink for each call is enough because the position lives in the body: after two items,
  // the next call writes slot 2.
  categorize_body_sink out(body);
  categorize_items::set_result_url(categorize_body_writer(&out, body), embedded, result, source);
}

void set_result_ip(deamon_packet_body_categorize_t_ *body, bool embedded, const check_categorize_ip_result &result,
                   bool cloud) {
  categorize_body_sink out(body);
  // The walk is the same for both origins; only the form passed on tells a cloud answer from a
  // local one.
  categorize_items::set_result_ip(categorize_body_writer(&out, body), embedded, result,
                                  cloud ? categorize_items::ip_form_t::cloud : categorize_items::ip_form_t::local);
}

void set_result_ip_for_private_ip(deamon_packet_body_categorize_t_ *body, bool embedded,
                                  const check_categorize_ip_result &result) {
  categorize_body_sink out(body);
  categorize_items::set_result_ip(categorize_body_writer(&out, body), embedded, result,
                                  categorize_items::ip_form_t::private_ip);
}
