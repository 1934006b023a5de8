// Hybrid version-3 URL check: for the URL and each URL embedded in it the
// first of the unsupported-URL test, the small database, the URL result
// cache, the main database and the cloud that answers; a main-database
// answer too coarse for the URL is replaced by the cloud's.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cloud/hybrid_lookup.h"
#include "common/log/trace_log.h"
#include "common/url_components.h"
#include "database/cache_engine.h"
#include "engines/cts_engine.h"
#include "kvt1.h"
#include "src/linux/kvt1d/L1_impl.h"
#include "src/linux/kvt1d/check_url.h"
#include "src/linux/kvt1d/check_url_detail.h"
#include "src/linux/kvt1d/hybrid.h"

using namespace l2_detail;

bool is_cloud_check(const deamon_packet_body_check2_t_ &body, int j, const CUrlComponents &url) {
  if (j < 0 || j >= DEAMON_RESULT_ITEMS) return false;
  return CloudMatching::is_cloud_check(body.category[j], body.flag[j], body.matched_index[j], body.matched_length[j],
                                       url);
}

namespace {

const char kFn[] = "L2_1_E007_S2_do_check_url3_for_hybrid";
const char kCloudFn[] = "do_check_cloud";

enum class source_t_ { unsupported, small, cache, main, main_local_only };

/* One item as the writer takes it, whatever the source. */
struct item_t_ {
  int category = 0, category_2nd = 0, category_3rd = 0;
  bool mapped = false; /* version-2 bodies hold ids already mapped */
  int reputation = 255, age_rating = 255;
  int flag_byte = 0;
  const check3_result_item *unsupported = nullptr;
  const cache_check3_result_item *cached = nullptr;
};

struct request_t_ {
  deamon_packet_body_check3_t_ *body = nullptr;
  int option = 0;
  int variant = 0;
  bool extra = false;
  bool with_age = false;
  bool with_matching = false;
  int step_option = 0;
  int n = 0;
};

int min_id(source_t_ s) { return s == source_t_::small || s == source_t_::main_local_only ? 1 : 0; }

bool has_value(source_t_ s, int v) {
  if (s == source_t_::unsupported || s == source_t_::cache) return v != 255;
  return (v & 0x1100) == 0x1100;
}

int source_bit(source_t_ s) {
  switch (s) {
    case source_t_::small: return L2_FLAG_SMALLDB;
    case source_t_::cache: return L2_FLAG_CACHEDB;
    default: return L2_FLAG_LOCALDB;
  }
}

void copy_matched(char *dst, const char *src, int length) {
  const size_t n = std::min<size_t>(std::max(0, length), DEAMON_MATCHED_TEXT_SLOT - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

void write_item(request_t_ &q, source_t_ s, const item_t_ &it, bool embedded, int &k) {
  handle_t_ *h = g_deamon_handle;
  deamon_packet_body_check3_t_ *b = q.body;
  const int id = it.mapped ? it.category : get_category_id(h, it.category);
  const int id2 = it.mapped ? it.category_2nd : get_category_id(h, it.category_2nd);
  const int id3 = it.mapped ? it.category_3rd : get_category_id(h, it.category_3rd);
  WriteLog(4, kFn, "output category_id = %d from %d", id, it.category);
  WriteLog(4, kFn, "output 2nd category_id = %d from %d", id2, it.category_2nd);
  WriteLog(4, kFn, "output 3rd category_id = %d from %d", id3, it.category_3rd);
  if (id < min_id(s)) {
    WriteLog(4, kFn, "Skip to insert matching results , category unmapped [%d]", it.category);
    return;
  }
  if (q.n >= DEAMON_RESULT_ITEMS) {
    WriteLog(2, kFn, "Failed to insert matching results in response");
    return;
  }
  const int n = q.n;
  b->category[n] = id;
  WriteLog(4, kFn, "body_check->category[count] = %d", id);
  if (keyworddb_enabled()) {
    const check3_result_item *u = it.unsupported;
    b->iab_t1_category[n] = u ? u->iab_t1_category : 0;
    b->iab_t2_category[n] = u ? u->iab_t2_category : 0;
    b->iab_t3_category[n] = u ? u->iab_t3_category : 0;
    b->iab_t4_category[n] = u ? u->iab_t4_category : 0;
    b->zol_content_rating[n] = u ? u->zol_content_rating : 0;
    b->zol_non_standard[n] = u ? u->zol_non_standard : 0;
    b->zol_illegal_content[n] = u ? u->zol_illegal_content : 0;
    b->zol_brand_safe[n] = u ? u->zol_brand_safe : 0;
    WriteLog(4, kFn, "body_check->iab_t1_category[count] = %d", b->iab_t1_category[n]);
    WriteLog(4, kFn, "body_check->iab_t2_category[count] = %d", b->iab_t2_category[n]);
    WriteLog(4, kFn, "body_check->iab_t3_category[count] = %d", b->iab_t3_category[n]);
    WriteLog(4, kFn, "body_check->iab_t4_category[count] = %d", b->iab_t4_category[n]);
    WriteLog(4, kFn, "body_check->zol_content_rating[count] = %d", b->zol_content_rating[n]);
    WriteLog(4, kFn, "body_check->zol_non_standard[count] = %d", b->zol_non_standard[n]);
    WriteLog(4, kFn, "body_check->zol_illegal_content[count] = %d", b->zol_illegal_content[n]);
    WriteLog(4, kFn, "body_check->zol_brand_safe[count] = %d", b->zol_brand_safe[n]);
  }
  b->level[n] = k++;
  WriteLog(4, kFn, "body_check->level[count] = %d", b->level[n]);
  int flag = L2_FLAG_ITEM;
  if (has_value(s, it.reputation)) {
    b->reputation[n] = it.reputation & 0xff;
    flag |= L2_FLAG_HASREPUTATION;
    WriteLog(4, kFn, "reputation from db = %d", b->reputation[n]);
  } else {
    b->reputation[n] =
        max_of3(get_category_reputation(h, id), get_category_reputation(h, id2), get_category_reputation(h, id3));
    WriteLog(4, kFn, "reputation from category = %d from %d", b->reputation[n], id);
  }
  WriteLog(4, kFn, "body_check->reputation[count] = %d", b->reputation[n]);
  b->category_2nd[n] = id2;
  b->category_3rd[n] = id3;
  WriteLog(4, kFn, "body_check->category_2nd[count] = %d", id2);
  WriteLog(4, kFn, "body_check->category_3rd[count] = %d", id3);
  if (q.with_age) {
    if (has_value(s, it.age_rating)) {
      b->age_rating[n] = it.age_rating & 0xff;
      if (q.extra || q.variant == 1) flag |= L2_FLAG_HASAGERATING;
      WriteLog(4, kFn, "age_rating from db = %d", b->age_rating[n]);
    } else {
      b->age_rating[n] =
          max_of3(get_category_age_rating(h, id), get_category_age_rating(h, id2), get_category_age_rating(h, id3));
      WriteLog(4, kFn, "age_rating from category = %d from %d", b->age_rating[n], id);
    }
    WriteLog(4, kFn, "body_check->age_rating[count] = %d", b->age_rating[n]);
  }
  if (embedded) flag |= L2_FLAG_EMBEDDED_URL;
  flag |= source_bit(s);
  if (s == source_t_::unsupported) flag |= it.flag_byte;
  b->flag[n] = flag;
  if (s == source_t_::cache && q.with_matching && it.cached) {
    const cache_check3_result_item &c = *it.cached;
    b->hasmoreflag[n] = c.flag;
    const int dl = std::min(std::max(0, c.matched_domain_length), 255);
    const int pl = std::min(std::max(0, c.matched_path_length), 255);
    b->matched_domain_length[n] = dl;
    b->matched_path_length[n] = pl;
    copy_matched(b->matched_domain[n], c.matched_domain, dl);
    copy_matched(b->matched_path[n], c.matched_path, pl);
    WriteLog(4, kFn, "body_check->hasmoreflag[count] = 0x%02x", b->hasmoreflag[n]);
    WriteLog(4, kFn, "body_check->matched_domain_length[count] = %d", dl);
    WriteLog(4, kFn, "body_check->matched_domain[count] = %s", b->matched_domain[n]);
    WriteLog(4, kFn, "body_check->matched_path_length[count] = %d", pl);
    WriteLog(4, kFn, "body_check->matched_path[count] = %s", b->matched_path[n]);
  }
  ++q.n;
}

/* The check2 body's items, in body order. */
void write_check2(request_t_ &q, source_t_ s, const deamon_packet_body_check2_t_ &c, int j, bool embedded, int &k) {
  item_t_ it;
  it.category = c.category[j];
  it.category_2nd = c.category_2nd[j];
  it.category_3rd = c.category_3rd[j];
  it.mapped = true;
  it.reputation = c.reputation[j];
  it.age_rating = c.age_rating[j];
  write_item(q, s, it, embedded, k);
}

/* The cloud step of one URL: its accepted items at the running count. */
int check_cloud(request_t_ &q, CUrlComponents &u, int i) {
  handle_t_ *h = g_deamon_handle;
  deamon_packet_body_check3_t_ *b = q.body;
  CloudMatching::cloud_url_request req;
  req.extra = (q.step_option & 0x41000000) == 0x41000000 || (q.variant & 1);
  req.option_value = req.extra ? 0x41000000 : (q.step_option & 0x1000000) ? 0x1000000 : 0;
  req.slots = DEAMON_RESULT_ITEMS - q.n;
  req.function = kCloudFn;
  std::vector<CloudMatching::cloud_url_item> items;
  const int r = CloudMatching::cloud_url_lookup(u, req, &items);
  int k = 0;
  for (const CloudMatching::cloud_url_item &c : items) {
    if (q.n >= DEAMON_RESULT_ITEMS) break;
    const int n = q.n;
    b->category[n] = c.category;
    b->category_2nd[n] = c.category_2nd;
    b->category_3rd[n] = c.category_3rd;
    int flag = L2_FLAG_ITEM | L2_FLAG_CLOUDDB;
    if (i > 0) flag |= L2_FLAG_EMBEDDED_URL;
    if (c.reputation == 255) {
      b->reputation[n] = max_of3(get_category_reputation(h, c.category), get_category_reputation(h, c.category_2nd),
                                 get_category_reputation(h, c.category_3rd));
      WriteLog(4, kCloudFn, "reputation from category = %d from %d", b->reputation[n], c.category);
    } else {
      b->reputation[n] = c.reputation;
      flag |= L2_FLAG_HASREPUTATION;
      WriteLog(4, kCloudFn, "reputation from db = %d", c.reputation);
    }
    if (req.extra) {
      if (c.age_rating == 255) {
        b->age_rating[n] = max_of3(get_category_age_rating(h, c.category), get_category_age_rating(h, c.category_2nd),
                                   get_category_age_rating(h, c.category_3rd));
        WriteLog(4, kCloudFn, "age_rating from category = %d from %d", b->age_rating[n], c.category);
      } else {
        b->age_rating[n] = c.age_rating;
        if (q.variant == 1 || (q.step_option & 0x41000000) == 0x41000000) flag |= L2_FLAG_HASAGERATING;
        WriteLog(4, kCloudFn, "age_rating from db = %d", c.age_rating);
      }
    }
    b->flag[n] = flag;
    if (keyworddb_enabled()) {
      b->iab_t1_category[n] = b->iab_t2_category[n] = b->iab_t3_category[n] = b->iab_t4_category[n] = 0;
      b->zol_content_rating[n] = b->zol_non_standard[n] = b->zol_illegal_content[n] = b->zol_brand_safe[n] = 0;
    }
    b->level[n] = k++;
    ++q.n;
  }
  return r;
}

}  // namespace

int L2_1_E007_S2_do_check_url3_for_hybrid(CUrlComponents &url, int option, deamon_packet_body_check3_t_ *body,
                                          int variant) {
  handle_t_ *h = g_deamon_handle;
  if (!h || h->HYBRID_ENABLE[0] == '0') return KVT1_ERR_NOTIMPL;
  std::vector<CUrlComponents *> list = url_list(url, true, kFn);

  request_t_ q;
  q.body = body;
  q.option = option;
  q.variant = variant;
  const bool cloud_only = (option & 0x4) != 0;
  const bool local_only = !cloud_only && (option & 0x3) == 0x3;
  q.extra = (option & 0x40000000) != 0;
  q.step_option = option | 0x3000100;
  const int db_option = (q.extra || (variant & 1)) ? 0x43000800 : 0x3000000;
  q.with_age = q.extra || (variant & 1);
  q.with_matching = q.extra || (variant & 2);

  for (size_t p = 0; p < list.size(); ++p) {
    CUrlComponents &u = *list[p];
    const int i = static_cast<int>(p);
    const bool embedded = i > 0;
    const char *text = u.get_original_url().c_str();

    check3_result unsupported;
    int r = fc_engine_check_url3_unsupported_url_only(h, u.matching_url().c_str(), 0, &unsupported, u);
    if (r != 0 && !embedded) return r;
    if (r == 0 && !unsupported.items.empty()) {
      int k = 0;
      for (auto it = unsupported.items.rbegin(); it != unsupported.items.rend(); ++it) {
        item_t_ x;
        x.category = it->category;
        x.category_2nd = it->category_2nd;
        x.category_3rd = it->category_3rd;
        x.reputation = it->reputation;
        x.age_rating = it->age_rating;
        x.flag_byte = it->flag;
        x.unsupported = &*it;
        write_item(q, source_t_::unsupported, x, embedded, k);
      }
      continue;
    }

    if (cloud_only) {
      WriteLog(4, kFn, "searching clouddb only. url_list[%d] = %s", i, text);
      r = check_cloud(q, u, i);
      if (r != 0 && !embedded) return r;
      continue;
    }

    WriteLog(4, kFn, "searching smalldb. url_list[%d] = %s", i, text);
    deamon_packet_body_check2_t_ small;
    memset(&small, 0, sizeof small);
    copy_bounded(small.url, sizeof small.url, body->url, sizeof body->url, sizeof small.url - 1);
    r = L2_1_E007_S2_do_check_url2(u, db_option, &small, false, 2);
    if (r != 0 && r != KVT1_ERR_DBNOTREADY && !embedded) return r;
    if (r == 0 && small.count != 0) {
      int k = 0;
      for (int j = 0; j < small.count && j < DEAMON_RESULT_ITEMS; ++j)
        write_check2(q, source_t_::small, small, j, embedded, k);
      continue;
    }

    WriteLog(4, kFn, "searching cachedb. url_list[%d] = %s", i, text);
    cache_check3_result cached;
    r = cache_engine_check_url3(h, u, q.step_option, &cached);
    if (r != 0 && !embedded) return r;
    if (r == 0 && !cached.empty()) {
      int k = 0;
      for (auto it = cached.rbegin(); it != cached.rend(); ++it) {
        item_t_ x;
        x.category = it->category;
        x.category_2nd = it->category_2nd;
        x.category_3rd = it->category_3rd;
        x.reputation = it->reputation;
        x.age_rating = it->age_rating;
        x.cached = &*it;
        write_item(q, source_t_::cache, x, embedded, k);
      }
      continue;
    }

    WriteLog(4, kFn, "Category not found on smalldb and cachedb, then searching local db. url_list[%d] = %s", i, text);
    deamon_packet_body_check2_t_ main;
    memset(&main, 0, sizeof main);
    const std::string &given = u.get_original_url();
    copy_bounded(main.url, sizeof main.url, given.data(), given.size(), sizeof main.url - 1);
    r = L2_1_E007_S2_do_check_url2(u, db_option, &main, false, 1);
    if (r != 0) {
      if (!embedded) return r;
      main.count = 0;
    }
    if (main.count != 0) {
      int k = 0;
      // One cloud request per URL: every too-coarse item is replaced by
      // the same answer, written once.
      bool asked = false;
      for (int j = 0; j < main.count && j < DEAMON_RESULT_ITEMS; ++j) {
        if (local_only) {
          write_check2(q, source_t_::main_local_only, main, j, embedded, k);
        } else if (is_cloud_check(main, j, u)) {
          if (asked) continue;
          asked = true;
          WriteLog(4, kFn, "Couldn't use local db result, so need to check cloud db. url_list[%d] = %s", i, text);
          r = check_cloud(q, u, i);
          if (r != 0 && !embedded) return r;
        } else {
          write_check2(q, source_t_::main, main, j, embedded, k);
        }
      }
    } else if (q.n < DEAMON_RESULT_ITEMS) {
      if (local_only) {
        WriteLog(4, kFn, "Skip to hybrid access. api option = [0x%x]", q.step_option);
      } else {
        WriteLog(4, kFn, "Category not found on local db, then searching cloud db. url_list[%d] = %s", i, text);
        r = check_cloud(q, u, i);
        if (r != 0 && !embedded) return r;
      }
    }
  }
  WriteLog(4, kFn, "Response category count = %d", q.n);
  body->count = q.n;
  return 0;
}
