/* The URL check (command 7, versions 2 and 3) and categorise (command 30)
 * requests, the category mapping operations they share, and the item
 * writers the hybrid flows reuse. The jobs run on worker threads; each
 * fills its request body in place and sends it back as the reply. */
#ifndef KVT1D_CHECK_URL_H
#define KVT1D_CHECK_URL_H

#include "common/handle.h"
#include "engines/categorize_items.h"
#include "engines/category_mapping.h"
#include "engines/cts_engine_check.h"
#include "engines/user_db_result.h"
#include "kvt1.h"
#include "protocol/deamon_packet_bodies.h"

class CUrlComponents;

/* Flag-word bits of version-3 and categorise items. */
enum {
  L2_FLAG_KEYWORDDB = 0x1,
  L2_FLAG_CACHEDB = 0x2,
  L2_FLAG_LOCALDB = 0x4,
  L2_FLAG_CLOUDDB = 0x8,
  L2_FLAG_SMALLDB = 0x10,
  L2_FLAG_ITEM = 0x100,
  L2_FLAG_EMBEDDED_URL = 0x200,
  L2_FLAG_USRDB = 0x400,
  L2_FLAG_HASREPUTATION = 0x800,
  L2_FLAG_HASAGERATING = 0x1000,
  L2_FLAG_URLDB = 0x10000,
  L2_FLAG_IPDB = 0x20000,
};

/* Worker jobs. */
int L2_1_E007_S2_byThread(int event, int socket, void *event_record);
int L2_1_E007_S2_check_url2(int event, int socket, void *event_record);
int L2_1_E007_S2_check_url3(int event, int socket, void *event_record, int variant);
int L2_1_E030_S2_byThread(int event, int socket, void *event_record);
int L2_1_E030_S2_categorize_url(int event, int socket, void *event_record);

/* Look-up cores: 0 or the engine's result for the requested URL. */
int L2_1_E007_S2_do_check_url2(CUrlComponents &url, int option, deamon_packet_body_check2_t_ *body, bool use_embedded,
                               int databases);
int L2_1_E007_S2_do_check_url3(CUrlComponents &url, int option, deamon_packet_body_check3_t_ *body, int variant);

/* One URL alone into a check2 body from slot 0, with a source word per
 * written item in sources[10] (for the hybrid categorise). */
int do_check_url2_sc(CUrlComponents &url, int option, deamon_packet_body_check2_t_ *body, int *sources);
int do_check_url2_fc(CUrlComponents &url, int option, deamon_packet_body_check2_t_ *body, int *sources, int databases);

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

#endif
