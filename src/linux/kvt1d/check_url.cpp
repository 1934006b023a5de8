// URL checks, versions 2 and 3: the user database first, then the small
// and main URL databases, for the URL and the URLs embedded in it; at most
// ten items written into the request body, which goes back as the reply.
#include "src/linux/kvt1d/check_url.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/log/trace_log.h"
#include "common/service_log/service_log.h"
#include "common/url_components.h"
#include "engines/category_mapping.h"
#include "engines/cts_engine.h"
#include "engines/sc_engine.h"
#include "engines/single_check2.h"
#include "kvt1.h"
#include "src/linux/kvt1d/L1_impl.h"
#include "src/linux/kvt1d/check_url_detail.h"
#include "src/linux/kvt1d/hybrid.h"
#include "telemetry/telemetry_records.h"

namespace l2_detail {

bool slot_terminated(const char *slot, size_t size) { return memchr(slot, '\0', size) != nullptr; }

void copy_bounded(char *dst, size_t dst_size, const char *src, size_t src_size, size_t max_chars) {
  size_t n = strnlen(src, src_size);
  if (n > max_chars) n = max_chars;
  if (n > dst_size - 1) n = dst_size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

std::string slot_text(const char *slot, size_t size) { return std::string(slot, strnlen(slot, size)); }

bool keyworddb_enabled() { return g_deamon_handle && strcmp(g_deamon_handle->X_KEYWORDDB_ENABLE, "1") == 0; }

void service_log(const std::string &url, int result, int *categories, int count) {
  if (result == KVT1_ERR_CATEGORISE_BLOCKED_CSL || result == KVT1_ERR_CATEGORISE_BLOCKED_NPI) return;
  if (result != 0) count = 0;
  WriteServiceLog(url.c_str(), result, categories, count);
}

std::vector<CUrlComponents *> url_list(CUrlComponents &url, bool use_embedded, const char *function) {
  std::vector<CUrlComponents *> list;
  if (use_embedded)
    url.get_embedded_url(list);
  else
    list.push_back(&url);
  WriteLog(4, function, "url_list.size() = %d", static_cast<int>(list.size()));
  return list;
}

int max_of3(int a, int b, int c) { return std::max(a, std::max(b, c)); }

}  // namespace l2_detail

using namespace l2_detail;

namespace {

const char kSkipUnmapped[] = "Skip to insert matching results , category unmapped [%d]";
const char kTooMany[] = "Failed to insert matching results in response";

/* ---- Version 2 ---- */

/* The reputation or age rating of a version-2 item (value rules). */
int check2_value(int db_value, int option, int derived, const char *what) {
  const char *fn = "L2_1_E007_S2_do_check_url2";
  int v;
  if (db_value != 255) {
    v = db_value & 0xff;
    WriteLog(4, fn, "%s from db = %d", what, v);
    if (option & 0x800) v |= 0x1100;
  } else if (option & 0x10) {
    v = 255;
    WriteLog(4, fn, "%s = %d ", what, v);
  } else {
    v = derived;
    WriteLog(4, fn, "%s from category = %d from %d", what, v, db_value);
    if (option & 0x800) v |= 0x1000;
  }
  if (option & 0x800) WriteLog(4, fn, "setting %s attribute = %d", what, v);
  return v;
}

struct check2_writer {
  deamon_packet_body_check2_t_ *body;
  int option;
  int n = 0;
  const char *fn = "L2_1_E007_S2_do_check_url2";

  /* One engine item at position p with level counter lv. */
  void write(const check2_result_item &it, bool user, bool requested, int &lv) {
    handle_t_ *h = g_deamon_handle;
    const int id = get_category_id(h, it.category);
    int id2 = 0, id3 = 0;
    if (!user) {
      id2 = get_category_id(h, it.category_2nd);
      id3 = get_category_id(h, it.category_3rd);
    }
    if (id < 0) {
      WriteLog(4, fn, kSkipUnmapped, it.category);
      return;
    }
    if (n >= DEAMON_RESULT_ITEMS) {
      WriteLog(2, fn, kTooMany);
      return;
    }
    body->category[n] = id;
    body->level[n] = lv++;
    copy_bounded(body->matched_url[n], sizeof body->matched_url[n], it.turl, sizeof it.turl, DEAMON_MATCHED_TEXT_MAX);
    if (requested) {
      body->flag[n] = it.flag;
      int index = -1, length = -1;
      CUrlComponents::get_matched_index(body->url, body->matched_url[n], &index, &length);
      body->matched_index[n] = index;
      body->matched_length[n] = length;
      if (trace_log_get_level() >= 4) {
        std::string part;
        if (index >= 0 && length > 0 && static_cast<size_t>(index) < strlen(body->url))
          part.assign(body->url + index, std::min(static_cast<size_t>(length), strlen(body->url) - index));
        WriteLog(4, fn, "matched key = [%s] , index = %d , length = %d , part = [%s]", body->matched_url[n], index,
                 length, part.c_str());
      }
    } else {
      body->flag[n] = 0;
      body->matched_index[n] = 0;
      body->matched_length[n] = 0;
    }
    const bool multi = (option & 0x1000000) != 0;
    if (!user && multi) {
      body->category_2nd[n] = id2;
      body->category_3rd[n] = id3;
    }
    if ((option & 0x41000000) == 0x41000000) {
      const bool wide = !user && multi;
      int rep = get_category_reputation(h, id);
      int age = get_category_age_rating(h, id);
      if (wide) {
        rep = max_of3(rep, get_category_reputation(h, id2), get_category_reputation(h, id3));
        age = max_of3(age, get_category_age_rating(h, id2), get_category_age_rating(h, id3));
      }
      body->reputation[n] = check2_value(it.reputation, option, rep, "reputation");
      body->age_rating[n] = check2_value(it.age_rating, option, age, "age_rating");
    }
    ++n;
  }

  template <class Result>
  void write_all(const Result &r, bool user, bool requested, int &lv) {
    for (auto i = r.items.rbegin(); i != r.items.rend(); ++i) write(*i, user, requested, lv);
  }
};

/* ---- Version 3 ---- */

struct check3_writer {
  deamon_packet_body_check3_t_ *body;
  int option;
  int variant;
  int n = 0;
  const char *fn = "L2_1_E007_S2_do_check_url3";

  /* Common rules; the slot, or -1 when the item takes none. */
  int slot(int category, int id) {
    if (id < 0) {
      WriteLog(4, fn, kSkipUnmapped, category);
      return -1;
    }
    if (n >= DEAMON_RESULT_ITEMS) {
      WriteLog(2, fn, kTooMany);
      return -1;
    }
    return n;
  }

  void write_user(const check3_result_item &it, bool embedded, int &lv) {
    handle_t_ *h = g_deamon_handle;
    const int id = get_category_id(h, it.category);
    const int s = slot(it.category, id);
    if (s < 0) return;
    body->category[s] = id;
    body->level[s] = lv++;
    body->reputation[s] = get_category_reputation(h, id);
    body->flag[s] = it.flag | (embedded ? 0x700 : 0x500);
    WriteLog(4, fn, "body_check->category[count] = %d", id);
    ++n;
  }

  void write_url(const check3_result_item &it, bool embedded, int &lv) {
    handle_t_ *h = g_deamon_handle;
    const int id = get_category_id(h, it.category);
    const int id2 = get_category_id(h, it.category_2nd);
    const int id3 = get_category_id(h, it.category_3rd);
    WriteLog(4, fn, "output category_id = %d from %d , 2nd = %d , 3rd = %d", id, it.category, id2, id3);
    const int s = slot(it.category, id);
    if (s < 0) return;
    const bool multi = (option & 0x1000000) != 0;
    body->category[s] = id;
    body->level[s] = lv++;
    WriteLog(4, fn, "body_check->category[count] = %d", id);
    if (keyworddb_enabled()) {
      body->iab_t1_category[s] = it.iab_t1_category;
      body->iab_t2_category[s] = it.iab_t2_category;
      body->iab_t3_category[s] = it.iab_t3_category;
      body->iab_t4_category[s] = it.iab_t4_category;
      body->zol_content_rating[s] = it.zol_content_rating;
      body->zol_non_standard[s] = it.zol_non_standard;
      body->zol_illegal_content[s] = it.zol_illegal_content;
      body->zol_brand_safe[s] = it.zol_brand_safe;
      WriteLog(4, fn, "body_check->iab_t1_category[count] = %d", it.iab_t1_category);
    }
    int flag = it.flag | L2_FLAG_ITEM;
    if (it.reputation != 255) {
      body->reputation[s] = it.reputation & 0xff;
      flag |= L2_FLAG_HASREPUTATION;
      WriteLog(4, fn, "reputation from db = %d", body->reputation[s]);
    } else {
      int rep = get_category_reputation(h, id);
      if (multi) rep = max_of3(rep, get_category_reputation(h, id2), get_category_reputation(h, id3));
      body->reputation[s] = rep;
      WriteLog(4, fn, "reputation from category = %d from %d", rep, id);
    }
    if (embedded) flag |= L2_FLAG_EMBEDDED_URL;
    if (multi) {
      body->category_2nd[s] = id2;
      body->category_3rd[s] = id3;
    }
    const bool extra = (option & 0x41000000) == 0x41000000;
    const bool with_flag = extra || variant == 1;
    if (with_flag || (variant & 1)) {
      if (it.age_rating != 255) {
        body->age_rating[s] = it.age_rating & 0xff;
        if (with_flag) flag |= L2_FLAG_HASAGERATING;
        WriteLog(4, fn, "age_rating from db = %d", body->age_rating[s]);
      } else {
        int age = get_category_age_rating(h, id);
        if (multi) age = max_of3(age, get_category_age_rating(h, id2), get_category_age_rating(h, id3));
        body->age_rating[s] = age;
        WriteLog(4, fn, "age_rating from category = %d from %d", age, id);
      }
    }
    body->flag[s] = flag;
    ++n;
  }
};

/* The hybrid check asks the result cache and the cloud look-up service
 * after the local sources. */
int check_url3_hybrid(CUrlComponents &url, int option, deamon_packet_body_check3_t_ *body, int variant) {
  return L2_1_E007_S2_do_check_url3_for_hybrid(url, option, body, variant);
}

}  // namespace

int L2_1_E007_S2_do_check_url2(CUrlComponents &url, int option, deamon_packet_body_check2_t_ *body, bool use_embedded,
                               int databases) {
  static const char *fn = "L2_1_E007_S2_do_check_url2";
  handle_t_ *h = g_deamon_handle;
  std::vector<CUrlComponents *> list = url_list(url, use_embedded, fn);
  check2_writer w{body, option};
  for (size_t p = 0; p < list.size(); ++p) {
    CUrlComponents &u = *list[p];
    const bool requested = p == 0;
    int lv = 0;
    check2_result user;
    int r = user_db_result(h, sc_engine_check_url2(h, u.matching_url().c_str(), option, &user, u));
    if (r != 0 && requested) return r;
    if (r == 0) w.write_all(user, true, requested, lv);
    check2_result fc;
    r = fc_engine_check_url2(h, u.matching_url().c_str(), option, &fc, u, databases);
    if (r != 0 && requested) return r;
    if (r == 0) w.write_all(fc, false, requested, lv);
  }
  body->count = w.n;
  WriteLog(4, fn, "Response category count = %d", w.n);
  return 0;
}

namespace {

/* The single-URL steps: the URL alone, from slot 0, with a source word
 * per item. */
template <class Check>
int check2_single(deamon_packet_body_check2_t_ *body, int *sources, int source, bool user, Check check) {
  check2_result r;
  int ret = check(r);
  if (ret != 0) return ret;
  body->count =
      single_check2_items(g_deamon_handle, r, user, DEAMON_RESULT_ITEMS, [&](int n, const single_check2_item_t_ &k) {
        const check2_result_item &it = *k.item;
        body->category[n] = k.id;
        body->level[n] = n;
        copy_bounded(body->matched_url[n], sizeof body->matched_url[n], it.turl, sizeof it.turl,
                     DEAMON_MATCHED_TEXT_MAX);
        body->flag[n] = it.flag;
        int index = -1, length = -1;
        CUrlComponents::get_matched_index(body->url, body->matched_url[n], &index, &length);
        body->matched_index[n] = index;
        body->matched_length[n] = length;
        if (!user) {
          body->category_2nd[n] = k.id2;
          body->category_3rd[n] = k.id3;
          body->reputation[n] = k.reputation;
          body->age_rating[n] = k.age_rating;
        }
        if (sources) sources[n] = source;
      });
  return 0;
}

}  // namespace

int do_check_url2_sc(CUrlComponents &url, int option, deamon_packet_body_check2_t_ *body, int *sources) {
  return check2_single(body, sources, L2_FLAG_URLDB | L2_FLAG_USRDB | L2_FLAG_LOCALDB, true, [&](check2_result &r) {
    return sc_engine_check_url2(g_deamon_handle, url.matching_url().c_str(), option, &r, url);
  });
}

int do_check_url2_fc(CUrlComponents &url, int option, deamon_packet_body_check2_t_ *body, int *sources, int databases) {
  return check2_single(body, sources, L2_FLAG_URLDB | L2_FLAG_LOCALDB, false, [&](check2_result &r) {
    return fc_engine_check_url2(g_deamon_handle, url.matching_url().c_str(), option, &r, url, databases);
  });
}

int L2_1_E007_S2_do_check_url3(CUrlComponents &url, int option, deamon_packet_body_check3_t_ *body, int variant) {
  static const char *fn = "L2_1_E007_S2_do_check_url3";
  handle_t_ *h = g_deamon_handle;
  std::vector<CUrlComponents *> list = url_list(url, true, fn);
  check3_writer w{body, option, variant};
  for (size_t p = 0; p < list.size(); ++p) {
    CUrlComponents &u = *list[p];
    const bool embedded = p > 0;
    int lv = 0;
    if (!(option & 0x800)) {
      check3_result user;
      int r = user_db_result(h, sc_engine_check_url3(h, u.matching_url().c_str(), option, &user, u));
      if (r != 0 && !embedded) return r;
      if (r == 0)
        for (auto i = user.items.rbegin(); i != user.items.rend(); ++i) w.write_user(*i, embedded, lv);
    }
    check3_result fc;
    int r = fc_engine_check_url3(h, u.matching_url().c_str(), option, &fc, u, 3);
    if (r != 0 && !embedded) return r;
    if (r == 0)
      for (auto i = fc.items.rbegin(); i != fc.items.rend(); ++i) w.write_url(*i, embedded, lv);
  }
  body->count = w.n;
  WriteLog(4, fn, "Response category count = %d", w.n);
  return 0;
}

int L2_1_E007_S2_byThread(int event, int socket, void *event_record) {
  static const char *fn = "L2_1_E007_S2_byThread";
  l2_event_t_ *e = static_cast<l2_event_t_ *>(event_record);
  if (!e || !e->header) return 0;
  WriteLog(4, fn, "e->header->param1 = [0x%llx]",
           static_cast<unsigned long long>(static_cast<uint32_t>(e->header->param1)));
  WriteLog(4, fn, "e->header->param2 = [0x%llx]",
           static_cast<unsigned long long>(static_cast<uint32_t>(e->header->param2)));
  switch (e->header->param2) {
    case 1: return L2_1_E007_S2_check_url2(event, socket, event_record);
    case 2: return L2_1_E007_S2_check_url3(event, socket, event_record, 0);
    case 4: {
      const auto *b = reinterpret_cast<const deamon_packet_body_check3_t_ *>(e->body);
      return L2_1_E007_S2_check_url3(event, socket, event_record, b ? static_cast<int>(b->variant) : 0);
    }
    default:
      // Level 1 lets no other variant through with a body; answer anyway.
      if (e->body) {
        uint32_t size = static_cast<uint32_t>(e->header->body_size);
        memcpy(e->body, &size, sizeof size);
      }
      deamon_send_reply(e, KVT1_ERR_NOTIMPL, 0, e->body);
      return 0;
  }
}

int L2_1_E007_S2_check_url2(int, int, void *event_record) {
  static const char *fn = "L2_1_E007_S2_check_url2";
  l2_event_t_ *e = static_cast<l2_event_t_ *>(event_record);
  if (!e || !e->header || !e->body) return 0;
  auto *body = reinterpret_cast<deamon_packet_body_check2_t_ *>(e->body);
  // The size word is the client's: the reply must not send more than the
  // bytes that were read.
  body->size = sizeof *body;
  const int option = e->header->param1;
  int result;
  const std::string text = slot_text(body->url, sizeof body->url);
  if (!slot_terminated(body->url, sizeof body->url)) {
    WriteLog(2, fn, "The URL is not terminated within its %d bytes.", static_cast<int>(sizeof body->url));
    result = KVT1_ERR_INVALIDURL;
  } else {
    CUrlComponents url;
    if (url.set(text, true, (option & 0x1) != 0, false, false) != 0) {
      result = KVT1_ERR_INVALIDURL;
    } else {
      WriteLog(4, fn, "url-src        = %s", text.c_str());
      WriteLog(4, fn, "url-normalized = %s", url.matching_url().c_str());
      WriteLog(4, fn, "option = 0x%x", option);
      result = L2_1_E007_S2_do_check_url2(url, option, body, true, 3);
    }
  }
  service_log(text, result, body->category, result == 0 ? std::min(body->count, DEAMON_RESULT_ITEMS) : 0);
  if (deamon_send_reply(e, result, 0, body) != 0) return 0;
  const int count = std::max(0, std::min(body->count, DEAMON_RESULT_ITEMS));
  WriteTelemetryLog("kvt1_check_url2", option, result, reinterpret_cast<unsigned int *>(body->category),
                    result == 0 ? count : 0, text.c_str());
  return 0;
}

int L2_1_E007_S2_check_url3(int, int, void *event_record, int variant) {
  static const char *fn = "L2_1_E007_S2_check_url3";
  l2_event_t_ *e = static_cast<l2_event_t_ *>(event_record);
  if (!e || !e->header || !e->body) return 0;
  auto *body = reinterpret_cast<deamon_packet_body_check3_t_ *>(e->body);
  body->size = sizeof *body;
  const int option = e->header->param1;
  int result;
  const std::string text = slot_text(body->url, sizeof body->url);
  if (!slot_terminated(body->url, sizeof body->url)) {
    WriteLog(2, fn, "The URL is not terminated within its %d bytes.", static_cast<int>(sizeof body->url));
    result = KVT1_ERR_INVALIDURL;
  } else {
    CUrlComponents url;
    if (url.set(text, true, (option & 0x1) != 0, (option & 0x800) != 0, true) != 0) {
      result = KVT1_ERR_INVALIDURL;
    } else {
      WriteLog(4, fn, "url-src        = %s", text.c_str());
      WriteLog(4, fn, "url-normalized = %s", url.matching_url().c_str());
      WriteLog(4, fn, "option = 0x%x", option);
      if ((option & 0x3000000) == 0x3000000)
        result = check_url3_hybrid(url, option, body, variant);
      else
        result = L2_1_E007_S2_do_check_url3(url, option, body, variant);
    }
  }
  service_log(text, result, body->category, result == 0 ? std::min(body->count, DEAMON_RESULT_ITEMS) : 0);
  if (deamon_send_reply(e, result, 0, body) != 0) return 0;
  const int count = result == 0 ? std::max(0, std::min(body->count, DEAMON_RESULT_ITEMS)) : 0;
  auto u = [](int32_t *a) { return reinterpret_cast<unsigned int *>(a); };
  const bool iab = keyworddb_enabled() && (option & 0x10000000);
  const bool multi = (option & 0x1000000) != 0;
  WriteTelemetryLog("kvt1_check_url3", option, result, u(body->category), count,
                    iab ? u(body->iab_t1_category) : nullptr, iab ? u(body->iab_t2_category) : nullptr,
                    multi ? u(body->category_2nd) : nullptr, multi ? u(body->category_3rd) : nullptr, text.c_str(),
                    u(body->flag), iab ? u(body->iab_t3_category) : nullptr, iab ? u(body->iab_t4_category) : nullptr,
                    iab ? u(body->zol_content_rating) : nullptr, iab ? u(body->zol_non_standard) : nullptr,
                    iab ? u(body->zol_illegal_content) : nullptr, iab ? u(body->zol_brand_safe) : nullptr);
  return 0;
}
