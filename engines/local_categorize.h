/* The local categorise of the daemon and the embedded library. */
#ifndef KVT1_ENGINES_LOCAL_CATEGORIZE_H
#define KVT1_ENGINES_LOCAL_CATEGORIZE_H

#include "common/url_components.h"
#include "engines/categorize_items.h"

/* The URL and the URLs embedded in it ("url_list.size() = %d" at level 4
 * under function), each from the IP database when asked and enabled (a
 * private address first, then the address), else from the URL databases
 * when asked and enabled (the main database's items, then the user
 * database's), written through w (its handle and category-group version).
 * A failed look-up for the URL itself ends it with that result; one for an
 * embedded URL is passed over. 0 otherwise, with "Response category count
 * = %d" at level 4. */
int categorize_local(const categorize_items::writer_t &w, CUrlComponents &url, int option1, int option2,
                     const char *function);

#endif
