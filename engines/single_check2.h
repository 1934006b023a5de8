/* The part of the single-URL version-2 look-ups (the steps of the hybrid
 * flows) that the daemon and the embedded library share: which items of an
 * engine answer a result takes, their categories mapped and, from the URL
 * databases, their reputation and age rating resolved. Where the item goes
 * (packet body or public record) stays with each host. */
#ifndef KVT1_ENGINES_SINGLE_CHECK2_H
#define KVT1_ENGINES_SINGLE_CHECK2_H

#include <functional>

#include "common/handle.h"
#include "engines/cts_engine_check.h"

/* One item a result takes. For the user database id2 and id3 are 0 and
 * reputation and age_rating are left to the host (0). */
struct single_check2_item_t_ {
  const check2_result_item *item;
  int id, id2, id3;
  /* The answer's own value (not 255), else the highest of its categories'. */
  int reputation, age_rating;
};

/* Walks the answer last item first. An item whose category does not map
 * is skipped ("Skip to insert matching results , category unmapped [%d]"
 * at level 4), one past max items is refused ("Failed to insert matching
 * results in response" at level 2), both under "do_check_url2"; every
 * other goes to put with its position, counted from 0. The count taken. */
int single_check2_items(handle_t_ *h, const check2_result &answer, bool user, int max,
                        const std::function<void(int n, const single_check2_item_t_ &item)> &put);

#endif
