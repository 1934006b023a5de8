/*
 * Turns an engine's answer into the items a host reports, in one backward pass that hands each
 * accepted item to the host's callback.
 */
#include "engines/single_check2.h"

#include <algorithm>

#include "common/log/trace_log.h"
#include "engines/category_mapping.h"

namespace {

int max3(int a, int b, int c) { return std::max(a, std::max(b, c)); }

}  // namespace

int single_check2_items(handle_t_ *h, const check2_result &answer, bool user, int max,
                        const std::function<void(int, const single_check2_item_t_ &)> &put) {
  static const char *fn = "do_check_url2";
  int n = 0;
  for (auto i = answer.items.rbegin(); i != answer.items.rend(); ++i) {
    const check2_result_item &it = *i;
    single_check2_item_t_ k = {&it, get_category_id(h, it.category), 0, 0, 0, 0};
    k.id2 = user ? 0 : get_category_id(h, it.category_2nd);
    k.id3 = user ? 0 : get_category_id(h, it.category_3rd);
    // Only the first category decides; an unmapped second or third one does not drop the item.
    if (k.id < 0) {
      WriteLog(4, fn, "Skip to insert matching results , category unmapped [%d]", it.category);
      continue;
    }
    // The walk goes on, so each further mapped item is logged as well.
    if (n >= max) {
      WriteLog(2, fn, "Failed to insert matching results in response");
      continue;
    }
    if (!user) {
      // 255 means the item has no value of its own. With category values 10, 60 and 30 the result
      // is then 60.
      k.reputation = it.reputation != 255 ? (it.reputation & 0xff)
                                          : max3(get_category_reputation(h, k.id), get_category_reputation(h, k.id2),
                                                 get_category_reputation(h, k.id3));
      k.age_rating = it.age_rating != 255 ? (it.age_rating & 0xff)
                                          : max3(get_category_age_rating(h, k.id), get_category_age_rating(h, k.id2),
                                                 get_category_age_rating(h, k.id3));
    }
    // k lives only for this turn, so put must copy what it keeps.
    put(n, k);
    ++n;
  }
  return n;
}
