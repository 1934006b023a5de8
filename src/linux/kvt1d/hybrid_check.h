/* The daemon's hybrid flows: version-3 URL checks and categorise requests
 * that ask the result caches and the cloud look-up service beside the
 * local databases. They run on the request's worker thread and hold no
 * lock of their own. */
#ifndef KVT1D_HYBRID_CHECK_H
#define KVT1D_HYBRID_CHECK_H

#include "protocol/deamon_packet_bodies.h"

class CUrlComponents;

/* The too-coarse test over item j of a version-2 body filled for url. */
bool is_cloud_check(const deamon_packet_body_check2_t_ &body, int j, const CUrlComponents &url);

/* 0, or the result code that ended the request; KVT1_ERR_NOTIMPL with
 * hybrid mode off in the configuration. */
int L2_1_E007_S2_do_check_url3_for_hybrid(CUrlComponents &url, int option, deamon_packet_body_check3_t_ *body,
                                          int variant);
int L2_1_E030_S2_do_categorize_hybrid(CUrlComponents &url, int option1, int option2,
                                      deamon_packet_body_categorize_t_ *body);

#endif
