/* The start of a categorise request in every host (the daemon's command 30
 * and the embedded library's categorise calls), up to the choice of flow. */
#ifndef KVT1_ENGINES_CATEGORIZE_REQUEST_H
#define KVT1_ENGINES_CATEGORIZE_REQUEST_H

#include "common/url_components.h"

/* Parses text into url with its scheme completed (the embedded URLs with
 * KVT1_OPT_EMBEDDED_URL, the text taken whole with KVT1_OPT_DOMAIN_ONLY),
 * traces the request at level 4 under function and settles *option1 for
 * the flow it asks for: the hybrid flow (*hybrid) with
 * KVT1_OPT_CATEGORIZE_HYBRID, longest matching added; else the local one,
 * cascade matching added when no matching bit is set. 0, or
 * KVT1_ERR_INVALIDURL (*option1 unchanged). */
int categorize_prepare(CUrlComponents &url, const char *text, int *option1, int option2, const char *function,
                       bool *hybrid);

#endif
