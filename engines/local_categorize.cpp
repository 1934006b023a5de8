/*
 * Turns one URL and those nested in it into result items. Each URL goes through the IP look-ups
 * and, unless one of them yields items, on to the URL look-ups; what is found is passed to the
 * writer. The look-ups fill objects local to one turn, so only the writer carries results from one
 * URL to the next.
 */
#include "engines/local_categorize.h"

#include <vector>

#include "common/log/trace_log.h"
#include "engines/cts_engine.h"
#include "engines/sc_engine.h"
#include "engines/user_db_result.h"
#include "kvt1.h"

int categorize_local(const categorize_items::writer_t &w, CUrlComponents &url, int option1, int option2,
                     const char *fn) {
  using categorize_items::ip_form_t;
  handle_t_ *h = w.handle;
  const char *version = w.version;
  std::vector<CUrlComponents *> list;
  url.get_embedded_url(list);
  WriteLog(4, fn, "url_list.size() = %d", static_cast<int>(list.size()));
  // A null handle switches both kinds of look-up off, and the call then returns 0 without adding
  // an item.
  const bool use_url = h && handle_switch_on(h->URLDB_ENABLE) && (option2 & KVT1_OPT_CATEGORIZE_URLDB);
  const bool use_ip = h && handle_switch_on(h->IPDB_ENABLE) && (option2 & KVT1_OPT_CATEGORIZE_IPDB);
  for (size_t p = 0; p < list.size(); ++p) {
    CUrlComponents &u = *list[p];
    // Entry 0 counts as the URL itself; in a list of three, entries 1 and 2 are embedded.
    const bool embedded = p > 0;
    if (use_ip) {
      check_categorize_ip_result priv;
      int r = fc_engine_check_categorize_ip_for_private_ip(h, u, version, option1, option2, &priv);
      if (r != 0 && !embedded) return r;
      // Success with no items is no answer, so the search moves on to the next look-up.
      if (r == 0 && !priv.items.empty()) {
        categorize_items::set_result_ip(w, embedded, priv, ip_form_t::private_ip);
        continue;
      }
      check_categorize_ip_result ip;
      r = fc_engine_check_categorize_ip(h, u, version, option1, option2, &ip);
      if (r != 0 && !embedded) return r;
      if (r == 0 && !ip.items.empty()) {
        categorize_items::set_result_ip(w, embedded, ip, ip_form_t::local);
        continue;
      }
    }
    if (use_url) {
      check_categorize_url_result user, main;
      const int r = user_db_result(h, sc_engine_check_categorize_url(h, u, option1, option2, &user));
      if (r != 0 && !embedded) return r;
      // Both URL look-ups run before either is written, so a failure for the URL itself adds none
      // of their items. For an embedded URL the one that succeeded is still written.
      const int r2 = fc_engine_check_categorize_url(h, u, option1, option2, 3, &main);
      if (r2 != 0 && !embedded) return r2;
      /* The main database's items first, then the user database's. */
      if (r2 == 0) categorize_items::set_result_url(w, embedded, main, 0x4);
      if (r == 0) categorize_items::set_result_url(w, embedded, user, 0x404);
    }
  }
  WriteLog(4, fn, "Response category count = %d", w.out->count());
  return 0;
}
