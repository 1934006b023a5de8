/* The database update of every host (the daemon's update request and the
 * embedded library's dbmng_update_impl): how the option word becomes the
 * option the engines get and the mask of database steps, which option a
 * host with one database kind refuses, and the four database steps. What
 * each host makes of a failure (reply fields, result) stays with it. */
#ifndef KVT1_ENGINES_DB_UPDATE_H
#define KVT1_ENGINES_DB_UPDATE_H

#include "common/handle.h"

namespace picojson {
class value;
}

struct db_update_plan_t_ {
  int option; /* what the engines get */
  int mask;   /* 0: no database step, only the cache steps */
};

/* KVT1_OPT_DBMNG_UPDATE_ALL becomes every URL and IP bit (logged
 * "alldb_update. [0x%x -> 0x%x]" at level 4 under function) and every
 * step but the cache clearing; 0 asks the database steps; any other option
 * asks them unless it holds only cache-clearing bits. */
db_update_plan_t_ db_update_plan(int requested, const char *function);

enum class db_update_refusal_t_ { none, ipdb_disabled, urldb_disabled };

/* With only the URL databases in use an option with IP bits is refused,
 * with only the IP database one with URL bits; each logged at level 1
 * under function. */
db_update_refusal_t_ db_update_refused(const handle_t_ *h, int option, const char *function);

/* The engines' results of the database steps. */
struct db_update_results_t_ {
  int urldb = 0, ipdb = 0, usrdb = 0, keyworddb = 0;
};

/* fc_engine_update, fc_engine_update_ipdb, sc_engine_update and
 * fc_engine_keyworddb_update in this order, each result into *out; the
 * first failure is logged at level 1 under function and ends the steps.
 * true when all four passed. The engines record the new images in meta. */
bool db_update_databases(handle_t_ *h, int option, picojson::value *meta, const char *function,
                         db_update_results_t_ *out);

#endif
