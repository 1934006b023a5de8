// Hybrid categorise: for the URL and each URL embedded in it the first
// source that knows it; IP addresses from the private-address table, the
// IP result cache, the IP database and the cloud; URLs from the
// unsupported-URL pre-check, the small database, the URL result cache,
// the user and main databases (too-coarse main answers replaced by the
// cloud's) and the cloud.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cloud/hybrid_lookup.h"
#include "common/log/trace_log.h"
#include "common/url_components.h"
#include "database/cache_engine.h"
#include "database/cs_common.h"
#include "engines/cts_engine.h"
#include "kvt1.h"
#include "src/linux/kvt1d/L1_impl.h"
#include "src/linux/kvt1d/check_url.h"
#include "src/linux/kvt1d/check_url_detail.h"
#include "src/linux/kvt1d/hybrid.h"

using namespace l2_detail;

namespace {

const char kFn[] = "L2_1_E030_S2_do_categorize_hybrid";

// The category ids of one result item after mapping, first choice in id. Only id decides whether
// the item is kept.
struct ids_t_ {
  int id, id2, id3;
};

/* mapped: the ids come from a version-2 body, which mapped them already. */
ids_t_ map_ids(const char *fn, int c1, int c2, int c3, bool mapped) {
  handle_t_ *h = g_deamon_handle;
  ids_t_ m =
      mapped ? ids_t_{c1, c2, c3} : ids_t_{get_category_id(h, c1), get_category_id(h, c2), get_category_id(h, c3)};
  WriteLog(4, fn, "output category_id = %d from %d", m.id, c1);
  WriteLog(4, fn, "output category_2nd_id = %d from %d", m.id2, c2);
  WriteLog(4, fn, "output category_3rd_id = %d from %d", m.id3, c3);
  return m;
}

// Gives the index of the next free item, or -1 when the item is to be dropped: its category is
// unmapped or the body already holds DEAMON_RESULT_ITEMS. The count is not advanced here but in
// finish(), so an index that is taken and then abandoned leaves no gap.
int slot(deamon_packet_body_categorize_t_ *body, const char *fn, bool keep, int category) {
  if (!keep) {
    WriteLog(4, fn, "Skip to insert matching results , category unmapped [%d]", category);
    return -1;
  }
  // A negative count would otherwise be used as an array index.
  if (body->count < 0) body->count = 0;
  if (body->count >= DEAMON_RESULT_ITEMS) {
    WriteLog(2, fn, "Failed to insert matching results in response");
    return -1;
  }
  return body->count;
}

// 255 from a source means that it gave no value. Then max_of3 over the mapped categories' own
// values fills the field, and the HAS flag stays clear so that the reader can tell the two apart.
// For example, reputation 40 is stored as 40 with L2_FLAG_HASREPUTATION set, while 255 stores the
// category-based value without it. The flag is changed through the reference, so this must run
// before finish() stores it.
void values(deamon_packet_body_categorize_t_ *body, int n, const ids_t_ &m, int reputation, int age, int &flag) {
  handle_t_ *h = g_deamon_handle;
  if (reputation != 255) {
    body->reputation[n] = reputation & 0xff;
    flag |= L2_FLAG_HASREPUTATION;
  } else {
    body->reputation[n] =
        max_of3(get_category_reputation(h, m.id), get_category_reputation(h, m.id2), get_category_reputation(h, m.id3));
  }
  if (age != 255) {
    body->age_rating[n] = age & 0xff;
    flag |= L2_FLAG_HASAGERATING;
  } else {
    body->age_rating[n] =
        max_of3(get_category_age_rating(h, m.id), get_category_age_rating(h, m.id2), get_category_age_rating(h, m.id3));
  }
}

// Counts how many of the item's ids fall into each category group. Groups are numbered from 1 and
// stored from index 0: ids in groups 3, 3 and 5 add 2 to category_group[n][2] and 1 to
// category_group[n][4]. The counts are added to what the item already holds, so the body has to
// arrive zeroed.
void url_groups(deamon_packet_body_categorize_t_ *body, int n, const ids_t_ &m, const char *fn) {
  handle_t_ *h = g_deamon_handle;
  int count = 0;
  fc_engine_get_category_group_count(h, 0, nullptr, count);
  body->category_group_count[n] = count;
  for (int id : {m.id, m.id2, m.id3}) {
    MapInfo g;
    // An id without a group is passed over; the other ids still count.
    if (fc_engine_get_category_group_map(h, 0, nullptr, id, g) != 0) continue;
    if (g.value >= 1 && g.value <= DEAMON_CATEGORY_GROUPS) body->category_group[n][g.value - 1] += 1;
  }
  for (int g = 0; g < DEAMON_CATEGORY_GROUPS; ++g)
    if (body->category_group[n][g])
      WriteLog(4, fn, "body_check->category_group[count][%d] = %d", g, body->category_group[n][g]);
  body->volume_index[n] = 1;
}

// Must be the last step of an item: it stores the collected flag and advances the count, which is
// what makes item n part of the answer.
void finish(deamon_packet_body_categorize_t_ *body, int n, int flag, const char *fn) {
  body->flag[n] = flag;
  WriteLog(4, fn, "body_check->category[count] = %d", body->category[n]);
  WriteLog(4, fn, "body_check->category_2nd[count] = %d", body->category_2nd[n]);
  WriteLog(4, fn, "body_check->category_3rd[count] = %d", body->category_3rd[n]);
  WriteLog(4, fn, "body_check->flag[count] = %d", flag);
  WriteLog(4, fn, "body_check->reputation[count] = %d", body->reputation[n]);
  WriteLog(4, fn, "body_check->age_rating[count] = %d", body->age_rating[n]);
  WriteLog(4, fn, "body_check->volume_index[count] = %d", body->volume_index[n]);
  ++body->count;
}

void put_ids(deamon_packet_body_categorize_t_ *body, int n, int type, const ids_t_ &m) {
  body->type[n] = type;
  body->category[n] = m.id;
  body->category_2nd[n] = m.id2;
  body->category_3rd[n] = m.id3;
}

/* A URL item of the pre-check (source LOCALDB), the small database
 * (SMALLDB) or the URL result cache (CACHEDB). */
void write_url_item(deamon_packet_body_categorize_t_ *body, bool embedded, int c1, int c2, int c3, bool mapped,
                    int flag_byte, int reputation, int age, int source, const cache_check3_result_item *cached) {
  // A non-null cached item marks the cache as the source; it selects the name used in the trace
  // log and adds the matched domain and path below.
  const char *fn = cached ? "set_result_matched_url" : "set_result_url";
  const ids_t_ m = map_ids(fn, c1, c2, c3, mapped);
  // A negative first id drops the item. The second and third ids are stored as mapped, whatever
  // they are.
  const int n = slot(body, fn, m.id >= 0, c1);
  if (n < 0) return;
  put_ids(body, n, L2_FLAG_URLDB, m);
  int flag = flag_byte | source | 0x10100;
  if (embedded) flag |= L2_FLAG_EMBEDDED_URL;
  values(body, n, m, reputation, age, flag);
  url_groups(body, n, m, fn);
  if (cached) {
    // The lengths are brought into 0..255 before they serve as copy sizes and terminator
    // positions: 300 becomes 255 and -5 becomes 0. A negative length cast to size_t would be an
    // enormous copy.
    const int dl = std::min(std::max(0, cached->matched_domain_length), 255);
    const int pl = std::min(std::max(0, cached->matched_path_length), 255);
    body->hasmoreflag[n] = cached->flag;
    body->matched_domain_length[n] = dl;
    memcpy(body->matched_domain[n], cached->matched_domain, static_cast<size_t>(dl));
    body->matched_domain[n][dl] = '\0';
    body->matched_path_length[n] = pl;
    memcpy(body->matched_path[n], cached->matched_path, static_cast<size_t>(pl));
    body->matched_path[n][pl] = '\0';
    WriteLog(4, fn, "body_check->hasmoreflag[count] = 0x%02x", cached->flag);
    WriteLog(4, fn, "body_check->matched_domain_length[count] = %d", dl);
    WriteLog(4, fn, "body_check->matched_domain[count] = %s", body->matched_domain[n]);
    WriteLog(4, fn, "body_check->matched_path_length[count] = %d", pl);
    WriteLog(4, fn, "body_check->matched_path[count] = %s", body->matched_path[n]);
  }
  finish(body, n, flag, fn);
}

// Writes the cached entries last to first, one item each. An entry that slot() refuses is skipped
// and the loop goes on, so one unmapped category does not cost the remaining entries.
void write_ip_cache_items(deamon_packet_body_categorize_t_ *body, bool embedded, const cache_categorize_result_ip &r) {
  const char *fn = "set_result_ip";
  for (auto it = r.rbegin(); it != r.rend(); ++it) {
    const ids_t_ m = map_ids(fn, it->category, it->category_2nd, it->category_3rd, false);
    const int n = slot(body, fn, m.id >= 0, it->category);
    if (n < 0) continue;
    put_ids(body, n, L2_FLAG_IPDB, m);
    int flag = it->flag | 0x20102;
    if (embedded) flag |= L2_FLAG_EMBEDDED_URL;
    values(body, n, m, it->reputation, it->age_rating, flag);
    // The copy is limited to one less than the slot to leave room for the terminator. The length
    // is then measured on the copied text, so it agrees with what was stored even when the text
    // was cut.
    copy_bounded(body->country_code[n], DEAMON_COUNTRY_SLOT, it->country_code.data(), it->country_code.size(),
                 DEAMON_COUNTRY_SLOT - 1);
    body->country_code_length[n] = static_cast<int32_t>(strlen(body->country_code[n]));
    copy_bounded(body->location_string[n], DEAMON_COUNTRY_SLOT, it->location_string.data(), it->location_string.size(),
                 DEAMON_COUNTRY_SLOT - 1);
    body->location_string_length[n] = static_cast<int32_t>(strlen(body->location_string[n]));
    // Bounded on both sides, since it is both the reported count and the loop limit for the body's
    // fixed group array.
    const int groups = std::max(0, std::min(it->category_group_count, DEAMON_CATEGORY_GROUPS));
    body->category_group_count[n] = groups;
    for (int g = 0; g < groups; ++g) {
      body->category_group[n][g] = it->category_group[g];
      WriteLog(4, fn, "body_check->category_group[count][%d] = %d", g, it->category_group[g]);
    }
    body->volume_index[n] = it->volume_index;
    finish(body, n, flag, fn);
  }
}

}  // namespace

// Appends the items found to body and returns 0, also when no source knew the URL; the caller has
// to look at body->count. KVT1_ERR_NOTIMPL means there is no handle or hybrid mode is off. Each
// URL goes through the sources in turn, and the first answer moves on to the next URL.
int L2_1_E030_S2_do_categorize_hybrid(CUrlComponents &url, int option1, int option2,
                                      deamon_packet_body_categorize_t_ *body) {
  handle_t_ *h = g_deamon_handle;
  if (!h || h->HYBRID_ENABLE[0] == '0') return KVT1_ERR_NOTIMPL;
  std::vector<CUrlComponents *> list = url_list(url, true, kFn);
  // A database is searched only when the configuration enables it and the request asks for it in
  // option2: 0x10000 for URLs, 0x20000 for IP addresses.
  const bool search_urldb = strcmp(h->URLDB_ENABLE, "1") == 0 && (option2 & 0x10000);
  const bool search_ipdb = strcmp(h->IPDB_ENABLE, "1") == 0 && (option2 & 0x20000);
  bool local_url = false, local_ip = false, cloud_url = false, cloud_ip = false;
  bool search_localdb = false, search_clouddb = false;
  // All the bits of a mask must be set, and the first matching branch wins. 0x1003 searches
  // locally only, 0x1004 only in the cloud, 0x1000 or 0x1001 in both; 0x1007 fits the first two
  // tests and so stays local. Without 0x1000 no source is switched on and the loop below finds
  // nothing.
  const bool local_only = (option1 & 0x1003) == 0x1003;
  if (local_only) {
    local_url = search_urldb;
    local_ip = search_ipdb;
    search_localdb = true;
  } else if ((option1 & 0x1004) == 0x1004) {
    cloud_url = search_urldb;
    cloud_ip = search_ipdb;
    search_clouddb = true;
  } else if (option1 & 0x1000) {
    local_url = cloud_url = search_urldb;
    local_ip = cloud_ip = search_ipdb;
    search_localdb = search_clouddb = true;
  }
  WriteLog(4, kFn, "search_clouddb = %d", search_clouddb ? 1 : 0);
  WriteLog(4, kFn, "search_localdb = %d", search_localdb ? 1 : 0);
  WriteLog(4, kFn, "search_urldb = %d", search_urldb ? 1 : 0);
  WriteLog(4, kFn, "search_ipdb = %d", search_ipdb ? 1 : 0);
  if (list.empty()) return 0;

  const char *version = body->category_group_version;
  const int db_option = (option1 & 0x1000) ? 0x43000800 : 0x41000800;
  const int cache_option = CCsCommon::convert_option(option1);

  for (size_t p = 0; p < list.size(); ++p) {
    CUrlComponents &u = *list[p];
    const bool embedded = p > 0;
    // A failure on the request's URL ends the request; on an embedded URL
    // the step's result is used as far as it goes.
    auto failed = [&](int r) { return r != 0 && !embedded; };

    // An address that no IP source knows is not finished here: it falls through to the URL steps
    // below, which run if URL searching is on.
    if (u.is_ipv4format() || u.is_ipv6format()) {
      if (local_ip) {
        check_categorize_ip_result priv;
        int r = fc_engine_check_categorize_ip_for_private_ip(h, u, version, option1, option2, &priv);
        if (failed(r)) return r;
        if (!priv.items.empty()) {
          set_result_ip_for_private_ip(body, embedded, priv);
          continue;
        }
        cache_categorize_result_ip cached;
        r = cache_engine_ipdb_check_categorize(h, u, option1, &cached);
        if (failed(r)) return r;
        if (!cached.empty()) {
          write_ip_cache_items(body, embedded, cached);
          continue;
        }
        check_categorize_ip_result ip;
        r = fc_engine_check_categorize_ip(h, u, version, option1, option2, &ip);
        if (failed(r)) return r;
        if (!ip.items.empty()) {
          set_result_ip(body, embedded, ip);
          continue;
        }
      }
      if (cloud_ip) {
        // The cloud is asked with the group version of this daemon's engine, passed as text,
        // whereas the local lookups use the version string from the request body.
        long group_version = 0;
        fc_engine_get_category_group_version(h, 0, group_version);
        check_categorize_ip_result ip;
        const int r = do_check_cloud(u, option1, option2, std::to_string(group_version).c_str(), &ip);
        if (failed(r)) return r;
        if (!ip.items.empty()) {
          set_result_ip(body, embedded, ip, true);
          continue;
        }
      }
    }

    // One cloud request per URL: the too-coarse items of the main
    // database and the whole-URL step share its answer.
    bool asked_cloud = false;
    if (local_url) {
      // These items are written last to first, and a single one is enough to end the search for
      // this URL.
      check3_result pre;
      int r = fc_engine_check_url3_unsupported_url_only(h, u.matching_url().c_str(), cache_option, &pre, u);
      if (failed(r)) return r;
      if (!pre.items.empty()) {
        for (auto it = pre.items.rbegin(); it != pre.items.rend(); ++it)
          write_url_item(body, embedded, it->category, it->category_2nd, it->category_3rd, false, it->flag,
                         it->reputation, it->age_rating, L2_FLAG_LOCALDB, nullptr);
        continue;
      }
      const std::string &given = u.get_original_url();
      deamon_packet_body_check2_t_ first;
      memset(&first, 0, sizeof first);
      copy_bounded(first.url, sizeof first.url, given.data(), given.size(), sizeof first.url - 1);
      // The last argument selects the database: 2 for the small one here, 1 for the main one
      // further down. A small database that is not ready is no failure; the search goes on with
      // the next source.
      r = do_check_url2_fc(u, db_option, &first, nullptr, 2);
      if (r != 0 && r != KVT1_ERR_DBNOTREADY && !embedded) return r;
      if (first.count > 0) {
        // The ids in this body are already mapped, hence true; mapping them again could turn them
        // into other categories. The second bound keeps a too-large count from running past the
        // item arrays.
        for (int j = 0; j < first.count && j < DEAMON_RESULT_ITEMS; ++j)
          write_url_item(body, embedded, first.category[j], first.category_2nd[j], first.category_3rd[j], true, 0,
                         first.reputation[j], first.age_rating[j], L2_FLAG_SMALLDB, nullptr);
        continue;
      }
      cache_check3_result cached;
      r = cache_engine_check_url3(h, u, cache_option, &cached);
      if (failed(r)) return r;
      if (!cached.empty()) {
        // The item's address is passed along so that its matched domain and path reach the answer
        // too.
        for (auto it = cached.rbegin(); it != cached.rend(); ++it)
          write_url_item(body, embedded, it->category, it->category_2nd, it->category_3rd, false, it->flag,
                         it->reputation, it->age_rating, L2_FLAG_CACHEDB, &*it);
        continue;
      }
      deamon_packet_body_check2_t_ user;
      memset(&user, 0, sizeof user);
      copy_bounded(user.url, sizeof user.url, given.data(), given.size(), sizeof user.url - 1);
      int user_sources[DEAMON_RESULT_ITEMS] = {0};
      // The user database is asked before the main one, but its items are written after the main
      // items. A failure here on the request's own URL therefore ends the request before anything
      // from either database is written.
      r = user_db_result(h, do_check_url2_sc(u, db_option, &user, user_sources));
      if (failed(r)) return r;
      // For an embedded URL a failed lookup counts as no items, so a partly filled body is not
      // read.
      if (r != 0) user.count = 0;
      // The structure is used a second time, so whatever the small database left in it is cleared
      // and the URL is put back.
      memset(&first, 0, sizeof first);
      copy_bounded(first.url, sizeof first.url, given.data(), given.size(), sizeof first.url - 1);
      int main_sources[DEAMON_RESULT_ITEMS] = {0};
      r = do_check_url2_fc(u, db_option, &first, main_sources, 1);
      if (failed(r)) return r;
      if (r != 0) first.count = 0;

      bool answered = false;
      // Writes item k of a version-2 body and notes that the URL has an answer. The ids are mapped
      // already and used as they are. Here 0 is dropped as well as negative ids, unlike in slot(),
      // which keeps 0.
      auto write_local = [&](const deamon_packet_body_check2_t_ &c, const int *sources, int k) {
        const int id = c.category[k];
        WriteLog(4, kFn, "output category_id = %d from %d", id, c.category[k]);
        if (id > 0) {
          set_check_url2_result(&c, body, k, sources, embedded);
          answered = true;
        } else {
          WriteLog(4, kFn, "Skip to insert matching results , category unmapped [%d]", c.category[k]);
        }
      };
      // Too-coarse items give way to a single cloud answer. With three items of which the first
      // and third are too coarse, the first asks the cloud and writes its answer, the second is
      // written from the local database, and the third is dropped. They are dropped even if the
      // cloud returned nothing. A local-only request never asks and keeps its coarse items.
      for (int k = 0; k < first.count && k < DEAMON_RESULT_ITEMS; ++k) {
        if (!local_only && is_cloud_check(first, k, u)) {
          if (asked_cloud) continue;
          // Set before the call, so that a failed request for an embedded URL is not repeated for
          // the next coarse item or by the whole-URL step.
          asked_cloud = true;
          check_categorize_url_result cloud;
          r = do_check_cloud(u, option1, option2, &cloud);
          if (failed(r)) return r;
          if (!cloud.items.empty()) {
            set_result_url(body, embedded, cloud, L2_FLAG_CLOUDDB);
            answered = true;
          }
          continue;
        }
        write_local(first, main_sources, k);
      }
      for (int k = 0; k < user.count && k < DEAMON_RESULT_ITEMS; ++k) write_local(user, user_sources, k);
      // Without a written item, whether none was found or all were dropped, the URL goes on to the
      // cloud step.
      if (answered) continue;
    }
    // Reached when the local sources were off or gave no answer. If a coarse item already asked
    // the cloud and got nothing, the same question is not put again.
    if (cloud_url && !asked_cloud) {
      check_categorize_url_result cloud;
      const int r = do_check_cloud(u, option1, option2, &cloud);
      if (failed(r)) return r;
      // An empty cloud answer is not an error; the URL simply adds no item.
      if (!cloud.items.empty()) set_result_url(body, embedded, cloud, L2_FLAG_CLOUDDB);
    }
  }
  return 0;
}
