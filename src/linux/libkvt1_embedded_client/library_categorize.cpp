/* In-process categorise of a URL or an IP address into the caller's
 * categorize_result_s: IP database first, then the URL databases and the
 * user database, up to ten items. */
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cloud/hybrid_flow.h"
#include "common/log/trace_log.h"
#include "common/url_components.h"
#include "database/cs_common.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_check.h"
#include "engines/sc_engine.h"
#include "kvt1.h"
#include "src/linux/libkvt1_embedded_client/library_check.h"
#include "src/linux/libkvt1_embedded_client/pt3_impl.h"
#include "telemetry/telemetry_log.h"
#include "telemetry/telemetry_records.h"

namespace {

constexpr int kMaxItems = 10;
constexpr const char *kSkipUnmapped = "Skip to insert matching results , category unmapped [%d]";
constexpr const char *kInsertFailed = "Failed to insert matching results in response";

struct fill_ctx_t_ {
  handle_t_ *h;
  categorize_result_s *rec;
  const char *version; /* category-group version text, may be null */
  const char *fn;
};

/* Rules 1 to 5 shared by the filling operations: the slot to write, or -1
 * when the item is skipped or dropped. */
int begin_item(fill_ctx_t_ &c, int category, int category_2nd, int category_3rd, int *ids) {
  ids[0] = get_category_id(c.h, category);
  ids[1] = get_category_id(c.h, category_2nd);
  ids[2] = get_category_id(c.h, category_3rd);
  WriteLog(4, c.fn, "output category_id = %d from %d", ids[0], category);
  WriteLog(4, c.fn, "output category_2nd_id = %d from %d", ids[1], category_2nd);
  WriteLog(4, c.fn, "output category_3rd_id = %d from %d", ids[2], category_3rd);
  if (ids[0] < 0) {
    WriteLog(4, c.fn, kSkipUnmapped, category);
    return -1;
  }
  if (c.rec->count >= kMaxItems) {
    WriteLog(2, c.fn, kInsertFailed);
    return -1;
  }
  return c.rec->count;
}

/* Reputation and age rating: a database value other than 255 is kept
 * (and flagged); 255 gives the largest value of the three categories. */
void values(fill_ctx_t_ &c, int slot, const int *ids, int reputation, int age_rating, int *flag) {
  if (reputation != 255) {
    c.rec->reputation[slot] = reputation & 0xFF;
    *flag |= KVT1_CHECK3_FLAG_HASREPUTATION;
  } else {
    c.rec->reputation[slot] =
        std::max(get_category_reputation(c.h, ids[0]),
                 std::max(get_category_reputation(c.h, ids[1]), get_category_reputation(c.h, ids[2])));
  }
  if (age_rating != 255) {
    c.rec->age_rating[slot] = age_rating & 0xFF;
    *flag |= KVT1_CHECK3_FLAG_HASAGERATING;
  } else {
    c.rec->age_rating[slot] =
        std::max(get_category_age_rating(c.h, ids[0]),
                 std::max(get_category_age_rating(c.h, ids[1]), get_category_age_rating(c.h, ids[2])));
  }
}

void derived_groups(fill_ctx_t_ &c, int slot, const int *ids) {
  int groups = 0;
  fc_engine_get_category_group_count(c.h, 0, c.version, groups);
  c.rec->category_group_count[slot] = groups;
  for (int k = 0; k < 3; ++k) {
    MapInfo row;
    if (fc_engine_get_category_group_map(c.h, 0, c.version, ids[k], row) != 0) continue;
    if (row.value >= 1 && row.value <= 16) ++c.rec->category_group[slot][row.value - 1];
  }
}

void copy_text(char (&dst)[256], int *length, const std::string &src) {
  const size_t n = std::min<size_t>(src.size(), 255);
  memcpy(dst, src.data(), n);
  dst[n] = '\0';
  *length = static_cast<int>(n);
}

void set_result_url(fill_ctx_t_ &c, bool embedded, const check_categorize_url_result &result, int source) {
  for (auto it = result.items.rbegin(); it != result.items.rend(); ++it) {
    int ids[3];
    const int slot = begin_item(c, it->category, it->category_2nd, it->category_3rd, ids);
    if (slot < 0) continue;
    c.rec->type[slot] = 0x10000;
    c.rec->category[slot] = ids[0];
    c.rec->category_secondary[slot] = ids[1];
    c.rec->category_security[slot] = ids[2];
    int flag = it->flag | source | 0x10100 | (embedded ? KVT1_CHECK3_FLAG_EMBEDDED_URL : 0);
    values(c, slot, ids, it->reputation, it->age_rating, &flag);
    c.rec->flag[slot] = flag;
    WriteLog(4, c.fn, "categorize_result->category[count] = %d", ids[0]);
    WriteLog(4, c.fn, "categorize_result->flag[count] = %d", flag);
    derived_groups(c, slot, ids);
    c.rec->volume_index[slot] = 1;
    ++c.rec->count;
  }
}

/* mark: 0x20104 for the local answers; the cloud form adds 0x20108 to the
 * item's whole flag byte. */
void set_result_ip(fill_ctx_t_ &c, bool embedded, const check_categorize_ip_result &result, bool derive_groups,
                   int mark = 0x20104) {
  for (auto it = result.items.rbegin(); it != result.items.rend(); ++it) {
    int ids[3];
    const int slot = begin_item(c, it->category, it->category_2nd, it->category_3rd, ids);
    if (slot < 0) continue;
    c.rec->type[slot] = 0x20000;
    c.rec->category[slot] = ids[0];
    c.rec->category_secondary[slot] = ids[1];
    c.rec->category_security[slot] = ids[2];
    int flag = it->flag | mark | (embedded ? KVT1_CHECK3_FLAG_EMBEDDED_URL : 0);
    values(c, slot, ids, it->reputation, it->age_rating, &flag);
    c.rec->flag[slot] = flag;
    copy_text(c.rec->country_code[slot], &c.rec->country_code_length[slot], it->country_code);
    copy_text(c.rec->location_string[slot], &c.rec->location_string_length[slot], it->location_string);
    WriteLog(4, c.fn, "categorize_result->category[count] = %d", ids[0]);
    WriteLog(4, c.fn, "categorize_result->flag[count] = %d", flag);
    WriteLog(4, c.fn, "categorize_result->country_code[count] = %s", c.rec->country_code[slot]);
    if (derive_groups) {
      derived_groups(c, slot, ids);
    } else {
      const int n = static_cast<int>(std::min<uint32_t>(it->category_group_count, 16));
      c.rec->category_group_count[slot] = n;
      for (int g = 0; g < n; ++g) c.rec->category_group[slot][g] = static_cast<int>(it->category_group[g]);
    }
    c.rec->volume_index[slot] = static_cast<int>(it->volume_index);
    ++c.rec->count;
  }
}

/* ---- hybrid ---- */

void take_check2(const category_result2_extra_s &c, const int *sources, hybrid::check2_items *out) {
  out->count = std::max(0, std::min(c.count, kMaxItems));
  for (int j = 0; j < out->count; ++j) {
    hybrid::check2_item &it = out->item[j];
    it.category = c.category[j];
    it.category_2nd = c.category_secondary[j];
    it.category_3rd = c.category_security[j];
    it.flag = c.flag[j];
    it.matched_index = c.matched_index[j];
    it.matched_length = c.matched_length[j];
    it.reputation = c.reputation[j];
    it.age_rating = c.age_rating[j];
    it.source = sources ? sources[j] : 0;
  }
}

class categorize_record_host : public hybrid::categorize_host {
 public:
  explicit categorize_record_host(fill_ctx_t_ &c) : c_(c) {}

  int check2_url(CUrlComponents &u, int option, int databases, const std::string &url_text,
                 hybrid::check2_items *out) override {
    category_result2_extra_s r;
    memset(&r, 0, sizeof r);
    int sources[kMaxItems] = {0};
    const int ret = do_check_url2_fc(c_.h, u, option, &r, sources, url_text.c_str(), databases);
    take_check2(r, sources, out);
    return ret;
  }

  int check2_user(CUrlComponents &u, int option, const std::string &, hybrid::check2_items *out) override {
    category_result2_extra_s r;
    memset(&r, 0, sizeof r);
    int sources[kMaxItems] = {0};
    const int ret = user_db_result(c_.h, do_check_url2_sc(c_.h, u, option, &r, sources));
    take_check2(r, sources, out);
    return ret;
  }

  int count() override { return c_.rec->count; }

  void put(const hybrid::categorize_item &it) override {
    categorize_result_s *rec = c_.rec;
    const int n = rec->count;
    rec->type[n] = it.type;
    rec->category[n] = it.category;
    rec->category_secondary[n] = it.category_2nd;
    rec->category_security[n] = it.category_3rd;
    rec->flag[n] = it.flag;
    rec->reputation[n] = it.reputation;
    rec->age_rating[n] = it.age_rating;
    rec->category_group_count[n] = it.category_group_count;
    // IP answers bring their group ids; URL answers count into the slot.
    const int groups = std::max(0, std::min(it.category_group_count, 16));
    for (int g = 0; g < 16; ++g) {
      if (it.with_texts && g < groups)
        rec->category_group[n][g] = it.category_group[g];
      else if (!it.with_texts)
        rec->category_group[n][g] += it.category_group[g];
    }
    rec->volume_index[n] = it.volume_index;
    if (it.with_texts) {
      copy_text(rec->country_code[n], &rec->country_code_length[n], it.country_code);
      copy_text(rec->location_string[n], &rec->location_string_length[n], it.location_string);
    }
    ++rec->count;
  }

  void ip_private(bool embedded, const check_categorize_ip_result &r) override { set_result_ip(c_, embedded, r, true); }
  void ip_local(bool embedded, const check_categorize_ip_result &r) override { set_result_ip(c_, embedded, r, false); }
  void ip_cloud(bool embedded, const check_categorize_ip_result &r) override {
    set_result_ip(c_, embedded, r, false, 0x20108);
  }
  void url_cloud(bool embedded, const check_categorize_url_result &r) override {
    set_result_url(c_, embedded, r, KVT1_CHECK3_FLAG_CLOUDDB);
  }

 private:
  fill_ctx_t_ &c_;
};

int do_categorize_hybrid(handle_t_ *h, CUrlComponents &url, const char *version, int option1, int option2,
                         categorize_result_s *rec) {
  static const char *fn = "do_categorize_hybrid";
  fill_ctx_t_ c{h, rec, version, fn};
  hybrid::categorize_params p;
  p.handle = h;
  p.flow_function = fn;
  p.writer_function = fn;
  p.prefix = "categorize_result->";
  /* The public record marks small-database answers as local ones and has
   * no matched fields. */
  p.small_source = 0x4;
  p.cache_matched = false;
  p.version = version;
  categorize_record_host host(c);
  return hybrid::categorize(p, host, url, option1, option2);
}

int do_categorize_local(handle_t_ *h, CUrlComponents &url, const char *version, int option1, int option2,
                        categorize_result_s *rec) {
  static const char *fn = "do_categorize_local";
  fill_ctx_t_ c{h, rec, version, fn};
  std::vector<CUrlComponents *> list;
  url.get_embedded_url(list);
  WriteLog(4, fn, "url_list.size() = %d", static_cast<int>(list.size()));
  const bool use_url = handle_switch_on(h->URLDB_ENABLE) && (option2 & KVT1_OPT_CATEGORIZE_URLDB);
  const bool use_ip = handle_switch_on(h->IPDB_ENABLE) && (option2 & KVT1_OPT_CATEGORIZE_IPDB);
  for (size_t p = 0; p < list.size(); ++p) {
    CUrlComponents &u = *list[p];
    const bool embedded = p > 0;
    if (use_ip) {
      check_categorize_ip_result priv;
      int r = fc_engine_check_categorize_ip_for_private_ip(h, u, version, option1, option2, &priv);
      if (r != 0 && p == 0) return r;
      if (r == 0 && !priv.items.empty()) {
        set_result_ip(c, embedded, priv, true);
        continue;
      }
      check_categorize_ip_result ip;
      r = fc_engine_check_categorize_ip(h, u, version, option1, option2, &ip);
      if (r != 0 && p == 0) return r;
      if (r == 0 && !ip.items.empty()) {
        set_result_ip(c, embedded, ip, false);
        continue;
      }
    }
    if (use_url) {
      check_categorize_url_result user, main;
      int r = user_db_result(h, sc_engine_check_categorize_url(h, u, option1, option2, &user));
      if (r != 0 && p == 0) return r;
      if (r != 0) user.items.clear();
      r = fc_engine_check_categorize_url(h, u, option1, option2, 3, &main);
      if (r != 0 && p == 0) return r;
      if (r != 0) main.items.clear();
      set_result_url(c, embedded, main, 0x4);
      set_result_url(c, embedded, user, 0x404);
    }
  }
  WriteLog(4, fn, "Response category count = %d", rec->count);
  return 0;
}

}  // namespace

int categorize_impl(void *handle, const char *url, const char *version, int option1, int option2,
                    categorize_result_s *result) {
  static const char *fn = "categorize_impl";
  if (check_ctc_handle(handle) != 0) return KVT1_ERR_BADHANDLE;
  if (!url || !result) return KVT1_ERR_INVALIDPARAMETER;
  handle_t_ *h = static_cast<handle_t_ *>(handle);
  result->count = 0;
  CUrlComponents u;
  std::string text = url;
  if (CCsCommon::complement_url(u, text, true, (option1 & 0x1) != 0, (option1 & KVT1_OPT_DOMAIN_ONLY) != 0) != 0)
    return KVT1_ERR_INVALIDURL;
  WriteLog(4, fn, "url-src        = %s", url);
  WriteLog(4, fn, "url-normalized = %s", u.matching_url().c_str());
  WriteLog(4, fn, "option1 = 0x%x", option1);
  WriteLog(4, fn, "option2 = 0x%x", option2);
  int r;
  if (option1 & KVT1_OPT_CATEGORIZE_HYBRID) {
    if (!(option1 & 0x100)) WriteLog(4, fn, "check by HYBRID_LONGEST_MATCHING");
    option1 |= 0x1100;
    reload_reader_t_ reader(reload_manager);
    r = do_categorize_hybrid(h, u, version, option1, option2, result);
  } else {
    if (!(option1 & 0x700)) {
      WriteLog(4, fn, "check by DEFAULT_MATCHING");
      option1 |= 0x200;
    }
    reload_reader_t_ reader(reload_manager);
    r = do_categorize_local(h, u, version, option1, option2, result);
  }
  if (r == 0 && !telemetry_log_disabled()) {
    const int n = result->count;
    auto arr = [n](const int *v) { return std::vector<unsigned>(v, v + n); };
    std::vector<unsigned> cats = arr(result->category), second = arr(result->category_secondary),
                          third = arr(result->category_security), flags = arr(result->flag),
                          rep = arr(result->reputation), age = arr(result->age_rating),
                          gcount = arr(result->category_group_count), vol = arr(result->volume_index);
    std::vector<char> cc(static_cast<size_t>(n) * 256 + 1), loc(static_cast<size_t>(n) * 256 + 1);
    std::vector<unsigned> groups(static_cast<size_t>(n) * 16 + 1, 0);
    for (int i = 0; i < n; ++i) {
      memcpy(&cc[static_cast<size_t>(i) * 256], result->country_code[i], 256);
      memcpy(&loc[static_cast<size_t>(i) * 256], result->location_string[i], 256);
      const int used = std::min(std::max(result->category_group_count[i], 0), 16);
      for (int g = 0; g < used; ++g) groups[static_cast<size_t>(i) * 16 + g] = result->category_group[i][g];
    }
    WriteTelemetryLog_for_categorize(
        "kvt1_categorize", option1, option2, 0, url, n, cats.data(), second.data(), third.data(), flags.data(),
        rep.data(), age.data(), reinterpret_cast<char(*)[256]>(cc.data()), reinterpret_cast<char(*)[256]>(loc.data()),
        gcount.data(), reinterpret_cast<unsigned(*)[16]>(groups.data()), vol.data());
  }
  return r;
}
