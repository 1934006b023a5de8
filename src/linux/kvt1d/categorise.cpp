// Categorise requests (command 30): a URL, or an IP address given as the
// URL, against the IP database and the user, small and main URL
// databases; at most ten items, written in place into the request body.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/log/trace_log.h"
#include "common/url_components.h"
#include "database/cs_common.h"
#include "engines/cts_engine.h"
#include "engines/sc_engine.h"
#include "kvt1.h"
#include "src/linux/kvt1d/L1_impl.h"
#include "src/linux/kvt1d/check_url.h"
#include "src/linux/kvt1d/check_url_detail.h"
#include "src/linux/kvt1d/hybrid.h"
#include "telemetry/telemetry_records.h"

using namespace l2_detail;

namespace {

const char kFill[] = "set_result";

/* The item's three categories, mapped; -1 slot when the item takes none. */
struct mapped_t_ {
  int id, id2, id3;
};

mapped_t_ map3(int c1, int c2, int c3) {
  handle_t_ *h = g_deamon_handle;
  mapped_t_ m{get_category_id(h, c1), get_category_id(h, c2), get_category_id(h, c3)};
  WriteLog(4, kFill, "output category_id = %d from %d", m.id, c1);
  WriteLog(4, kFill, "output category_2nd_id = %d from %d", m.id2, c2);
  WriteLog(4, kFill, "output category_3rd_id = %d from %d", m.id3, c3);
  return m;
}

/* The slot for an item whose first mapped id passed its test, or -1. */
int take_slot(deamon_packet_body_categorize_t_ *body, bool keep, int category) {
  if (!keep) {
    WriteLog(4, kFill, "Skip to insert matching results , category unmapped [%d]", category);
    return -1;
  }
  if (body->count < 0) body->count = 0;
  if (body->count >= DEAMON_RESULT_ITEMS) {
    WriteLog(2, kFill, "Failed to insert matching results in response");
    return -1;
  }
  return body->count;
}

int max_reputation(const mapped_t_ &m) {
  handle_t_ *h = g_deamon_handle;
  return max_of3(get_category_reputation(h, m.id), get_category_reputation(h, m.id2),
                 get_category_reputation(h, m.id3));
}

int max_age_rating(const mapped_t_ &m) {
  handle_t_ *h = g_deamon_handle;
  return max_of3(get_category_age_rating(h, m.id), get_category_age_rating(h, m.id2),
                 get_category_age_rating(h, m.id3));
}

/* Reputation and age rating from engine values (255: not given). */
void fill_values(deamon_packet_body_categorize_t_ *body, int i, const mapped_t_ &m, int reputation, int age_rating,
                 int &flag) {
  if (reputation != 255) {
    body->reputation[i] = reputation & 0xff;
    flag |= L2_FLAG_HASREPUTATION;
  } else {
    body->reputation[i] = max_reputation(m);
  }
  if (age_rating != 255) {
    body->age_rating[i] = age_rating & 0xff;
    flag |= L2_FLAG_HASAGERATING;
  } else {
    body->age_rating[i] = max_age_rating(m);
  }
}

void fill_categories(deamon_packet_body_categorize_t_ *body, int i, int type, const mapped_t_ &m) {
  body->type[i] = type;
  body->category[i] = m.id;
  body->category_2nd[i] = m.id2;
  body->category_3rd[i] = m.id3;
}

/* Each entry counts how many of the item's categories are in that group. */
void derive_groups(deamon_packet_body_categorize_t_ *body, int i, const mapped_t_ &m) {
  handle_t_ *h = g_deamon_handle;
  const char *version = body->category_group_version;
  int count = 0;
  fc_engine_get_category_group_count(h, 0, version, count);
  body->category_group_count[i] = count;
  for (int id : {m.id, m.id2, m.id3}) {
    MapInfo g;
    if (fc_engine_get_category_group_map(h, 0, version, id, g) != 0) continue;
    if (g.value >= 1 && g.value <= DEAMON_CATEGORY_GROUPS) body->category_group[i][g.value - 1] += 1;
  }
}

void copy_text(char *slot, int32_t *length, const std::string &text) {
  copy_bounded(slot, DEAMON_COUNTRY_SLOT, text.data(), text.size(), DEAMON_COUNTRY_SLOT - 1);
  *length = static_cast<int32_t>(strlen(slot));
}

void fill_ip_texts(deamon_packet_body_categorize_t_ *body, int i, const check_categorize_ip_result_item &it) {
  copy_text(body->country_code[i], &body->country_code_length[i], it.country_code);
  copy_text(body->location_string[i], &body->location_string_length[i], it.location_string);
}

void copy_groups(deamon_packet_body_categorize_t_ *body, int i, const check_categorize_ip_result_item &it) {
  const uint32_t n = std::min<uint32_t>(it.category_group_count, DEAMON_CATEGORY_GROUPS);
  body->category_group_count[i] = static_cast<int32_t>(n);
  for (uint32_t g = 0; g < n; ++g) body->category_group[i][g] = static_cast<int32_t>(it.category_group[g]);
}

enum class ip_form_t_ { local, cloud, private_ip };

void fill_ip(deamon_packet_body_categorize_t_ *body, bool embedded, const check_categorize_ip_result &result,
             ip_form_t_ form) {
  for (auto r = result.items.rbegin(); r != result.items.rend(); ++r) {
    const check_categorize_ip_result_item &it = *r;
    const mapped_t_ m = map3(it.category, it.category_2nd, it.category_3rd);
    const int i = take_slot(body, m.id >= 0, it.category);
    if (i < 0) continue;
    fill_categories(body, i, L2_FLAG_IPDB, m);
    int flag = form == ip_form_t_::cloud ? ((it.flag & ~L2_FLAG_LOCALDB) | 0x20108) : (it.flag | 0x20104);
    if (embedded) flag |= L2_FLAG_EMBEDDED_URL;
    fill_values(body, i, m, it.reputation, it.age_rating, flag);
    body->flag[i] = flag;
    fill_ip_texts(body, i, it);
    if (form == ip_form_t_::private_ip)
      derive_groups(body, i, m);
    else
      copy_groups(body, i, it);
    body->volume_index[i] = static_cast<int32_t>(it.volume_index);
    ++body->count;
  }
}

/* The hybrid categorise asks the result caches and the cloud look-up
 * service beside the local databases. */
int do_categorize_local(CUrlComponents &url, int option1, int option2, deamon_packet_body_categorize_t_ *body);

int categorize_hybrid(CUrlComponents &url, int option1, int option2, deamon_packet_body_categorize_t_ *body,
                      int request_option1) {
  (void)request_option1;
  return L2_1_E030_S2_do_categorize_hybrid(url, option1, option2, body);
}

int do_categorize_local(CUrlComponents &url, int option1, int option2, deamon_packet_body_categorize_t_ *body) {
  static const char *fn = "L2_1_E030_S2_do_categorize_local";
  handle_t_ *h = g_deamon_handle;
  std::vector<CUrlComponents *> list = url_list(url, true, fn);
  const bool use_url = h && strcmp(h->URLDB_ENABLE, "1") == 0 && (option2 & 0x10000);
  const bool use_ip = h && strcmp(h->IPDB_ENABLE, "1") == 0 && (option2 & 0x20000);
  const char *version = body->category_group_version;
  for (size_t p = 0; p < list.size(); ++p) {
    CUrlComponents &u = *list[p];
    const bool embedded = p > 0;
    if (use_ip) {
      check_categorize_ip_result priv;
      int r = fc_engine_check_categorize_ip_for_private_ip(h, u, version, option1, option2, &priv);
      if (r != 0 && !embedded) return r;
      if (r == 0 && !priv.items.empty()) {
        set_result_ip_for_private_ip(body, embedded, priv);
        continue;
      }
      check_categorize_ip_result ip;
      r = fc_engine_check_categorize_ip(h, u, version, option1, option2, &ip);
      if (r != 0 && !embedded) return r;
      if (r == 0 && !ip.items.empty()) {
        set_result_ip(body, embedded, ip);
        continue;
      }
    }
    if (use_url) {
      check_categorize_url_result user, main;
      int r = user_db_result(h, sc_engine_check_categorize_url(h, u, option1, option2, &user));
      if (r != 0 && !embedded) return r;
      int r2 = fc_engine_check_categorize_url(h, u, option1, option2, 3, &main);
      if (r2 != 0 && !embedded) return r2;
      if (r2 == 0) set_result_url(body, embedded, main, L2_FLAG_LOCALDB);
      if (r == 0) set_result_url(body, embedded, user, L2_FLAG_USRDB | L2_FLAG_LOCALDB);
    }
  }
  WriteLog(4, fn, "Response category count = %d", body->count);
  return 0;
}

}  // namespace

void set_result_url(deamon_packet_body_categorize_t_ *body, bool embedded, const check_categorize_url_result &result,
                    int source) {
  for (auto r = result.items.rbegin(); r != result.items.rend(); ++r) {
    const check_categorize_url_result_item &it = *r;
    const mapped_t_ m = map3(it.category, it.category_2nd, it.category_3rd);
    const int i = take_slot(body, m.id >= 0, it.category);
    if (i < 0) continue;
    fill_categories(body, i, L2_FLAG_URLDB, m);
    int flag = it.flag | source | 0x10100;
    if (embedded) flag |= L2_FLAG_EMBEDDED_URL;
    fill_values(body, i, m, it.reputation, it.age_rating, flag);
    body->flag[i] = flag;
    derive_groups(body, i, m);
    body->volume_index[i] = 1;
    ++body->count;
  }
}

void set_result_ip(deamon_packet_body_categorize_t_ *body, bool embedded, const check_categorize_ip_result &result,
                   bool cloud) {
  fill_ip(body, embedded, result, cloud ? ip_form_t_::cloud : ip_form_t_::local);
}

void set_result_ip_for_private_ip(deamon_packet_body_categorize_t_ *body, bool embedded,
                                  const check_categorize_ip_result &result) {
  fill_ip(body, embedded, result, ip_form_t_::private_ip);
}

void set_check_url2_result(const deamon_packet_body_check2_t_ *check2, deamon_packet_body_categorize_t_ *body,
                           int index, const int *sources, bool embedded) {
  if (!check2 || !body || index < 0 || index >= DEAMON_RESULT_ITEMS) return;
  // A check-2 body holds ids already mapped to the version set in force:
  // mapping them again would turn them into other categories.
  const mapped_t_ m{check2->category[index], check2->category_2nd[index], check2->category_3rd[index]};
  const int i = take_slot(body, m.id > 0, check2->category[index]);
  if (i < 0) return;
  fill_categories(body, i, L2_FLAG_URLDB, m);
  int flag = (sources ? sources[index] : 0) | L2_FLAG_ITEM;
  if (embedded) flag |= L2_FLAG_EMBEDDED_URL;
  const int rep = check2->reputation[index];
  if ((rep & 0x1100) == 0x1100) {
    body->reputation[i] = rep & 0xff;
    flag |= L2_FLAG_HASREPUTATION;
  } else {
    body->reputation[i] = max_reputation(m);
  }
  const int age = check2->age_rating[index];
  if ((age & 0x1100) == 0x1100) {
    body->age_rating[i] = age & 0xff;
    flag |= L2_FLAG_HASAGERATING;
  } else {
    body->age_rating[i] = max_age_rating(m);
  }
  body->flag[i] = flag;
  derive_groups(body, i, m);
  body->volume_index[i] = 1;
  ++body->count;
}

int L2_1_E030_S2_byThread(int event, int socket, void *event_record) {
  static const char *fn = "L2_1_E030_S2_byThread";
  l2_event_t_ *e = static_cast<l2_event_t_ *>(event_record);
  if (!e || !e->header) return 0;
  WriteLog(4, fn, "e->header->param1 = [0x%llx]",
           static_cast<unsigned long long>(static_cast<uint32_t>(e->header->param1)));
  WriteLog(4, fn, "e->header->param2 = [0x%llx]",
           static_cast<unsigned long long>(static_cast<uint32_t>(e->header->param2)));
  return L2_1_E030_S2_categorize_url(event, socket, event_record);
}

int L2_1_E030_S2_categorize_url(int, int, void *event_record) {
  static const char *fn = "L2_1_E030_S2_categorize_url";
  l2_event_t_ *e = static_cast<l2_event_t_ *>(event_record);
  if (!e || !e->header || !e->body) return 0;
  auto *body = reinterpret_cast<deamon_packet_body_categorize_t_ *>(e->body);
  // The size word is the client's: the reply must not send more than the
  // bytes that were read.
  body->size = sizeof *body;
  const int request_option1 = body->option1;
  int option1 = request_option1;
  const int option2 = body->option2;
  body->count = 0;
  int result;
  const std::string text = slot_text(body->url, sizeof body->url);
  if (!slot_terminated(body->url, sizeof body->url)) {
    WriteLog(2, fn, "The URL is not terminated within its %d bytes.", static_cast<int>(sizeof body->url));
    result = KVT1_ERR_INVALIDURL;
  } else if (!slot_terminated(body->category_group_version, sizeof body->category_group_version)) {
    WriteLog(2, fn, "The category group version is not terminated within its %d bytes.",
             static_cast<int>(sizeof body->category_group_version));
    result = KVT1_ERR_INVALIDPARAMETER;
  } else {
    CUrlComponents url;
    std::string t = text;
    if (CCsCommon::complement_url(url, t, true, (option1 & 0x1) != 0, (option1 & 0x800) != 0) != 0) {
      result = KVT1_ERR_INVALIDURL;
    } else {
      WriteLog(4, fn, "url-src        = %s", text.c_str());
      WriteLog(4, fn, "url-normalized = %s", url.matching_url().c_str());
      WriteLog(4, fn, "option1 = 0x%x", option1);
      WriteLog(4, fn, "option2 = 0x%x", option2);
      if (option1 & 0x1000) {
        if (!(option1 & 0x100)) WriteLog(4, fn, "check by HYBRID_LONGEST_MATCHING");
        option1 |= 0x1100;
        result = categorize_hybrid(url, option1, option2, body, request_option1);
      } else {
        if (!(option1 & 0x700)) {
          WriteLog(4, fn, "check by DEFAULT_MATCHING");
          option1 |= 0x200;
        }
        result = do_categorize_local(url, option1, option2, body);
      }
    }
  }
  const int count = std::max(0, std::min(body->count, DEAMON_RESULT_ITEMS));
  service_log(text, result, body->category, result == 0 ? count : 0);
  if (deamon_send_reply(e, result, 0, body) != 0) return 0;
  auto u = [](int32_t *a) { return reinterpret_cast<unsigned int *>(a); };
  WriteTelemetryLog_for_categorize("kvt1_categorize", option1, option2, result, text.c_str(), count, u(body->category),
                                   u(body->category_2nd), u(body->category_3rd), u(body->flag), u(body->reputation),
                                   u(body->age_rating), body->country_code, body->location_string,
                                   u(body->category_group_count),
                                   reinterpret_cast<unsigned int(*)[16]>(body->category_group), u(body->volume_index));
  return 0;
}
