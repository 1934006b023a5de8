/* The daemon's side of the shared check walks (engines/check_walk.h) and
 * categorise writers (engines/categorize_items.h): sinks that put their
 * items into the request bodies, the daemon's settings of the walks, and
 * the look-up cores over them that the request handlers and the hybrid
 * flows call. */
#ifndef KVT1D_CHECK_BODIES_H
#define KVT1D_CHECK_BODIES_H

#include "engines/categorize_items.h"
#include "engines/check_walk.h"
#include "engines/cts_engine_check.h"
#include "kvt1.h"
#include "protocol/deamon_packet_bodies.h"

class CUrlComponents;

/* Source words of the single-URL version-2 steps (categorise flag bits):
 * the URL databases, and the user database. */
constexpr int L2_SOURCE_URLDB = KVT1_CHECK3_FLAG_URLDB | KVT1_CHECK3_FLAG_LOCALDB;
constexpr int L2_SOURCE_USRDB = L2_SOURCE_URLDB | KVT1_CHECK3_FLAG_USRDB;

/* Look-up cores: 0 or the engine's result for the requested URL. The
 * version-2 core places matched keys in the body's url text. */
int L2_1_E007_S2_do_check_url2(CUrlComponents &url, int option, deamon_packet_body_check2_t_ *body, bool use_embedded,
                               int databases);
int L2_1_E007_S2_do_check_url3(CUrlComponents &url, int option, deamon_packet_body_check3_t_ *body, int variant);

/* One URL alone into a check2 body from slot 0, with a source word per
 * written item in sources[10] (for the hybrid categorise). */
int do_check_url2_sc(CUrlComponents &url, int option, deamon_packet_body_check2_t_ *body, int *sources);
int do_check_url2_fc(CUrlComponents &url, int option, deamon_packet_body_check2_t_ *body, int *sources, int databases);

/* The IAB tiers (1 to 4) and zol ratings (content rating, non-standard,
 * illegal content, brand safe) of item n of a check3 body. */
void put_check3_quality(deamon_packet_body_check3_t_ *body, int n, const int iab[4], const int zol[4]);

/* Categorise item writers: append at body->count, at most 10 items. */
void set_result_url(deamon_packet_body_categorize_t_ *body, bool embedded, const check_categorize_url_result &result,
                    int source);
void set_result_ip(deamon_packet_body_categorize_t_ *body, bool embedded, const check_categorize_ip_result &result,
                   bool cloud = false);
void set_result_ip_for_private_ip(deamon_packet_body_categorize_t_ *body, bool embedded,
                                  const check_categorize_ip_result &result);

/* Puts categorise items into a request body at its count. */
class categorize_body_sink : public categorize_items::sink {
 public:
  explicit categorize_body_sink(deamon_packet_body_categorize_t_ *body) : b_(body) {}
  int count() override;
  void put(const categorize_items::item_t &item) override;

 private:
  deamon_packet_body_categorize_t_ *b_;
};

/* The categorise writer of a request body (its category-group version). */
categorize_items::writer_t categorize_body_writer(categorize_body_sink *out, deamon_packet_body_categorize_t_ *body);

#endif
