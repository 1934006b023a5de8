/*
 * Turns a request's option word into engine work: a plan, a refusal check, then the database
 * steps. These functions keep no state and do not call one another; db_update_databases never sees
 * the mask, so its caller must skip it when the mask is 0.
 */
#include "engines/db_update.h"

#include "common/log/trace_log.h"
#include "common/option_bits.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_update.h"
#include "engines/sc_engine.h"
#include "kvt1.h"

namespace {

// Every URL and IP bit, and every step but the URL cache clearing.
constexpr int kAllOption = KVT1_OPT_DBMNG_UPDATE_URL_BITS | KVT1_OPT_DBMNG_UPDATE_IP_BITS;
constexpr int kAllMask = KVT1_OPT_DBMNG_UPDATE_ALL & ~KVT1_OPT_DBMNG_UPDATE_CLEAR_CACHEDB;

}  // namespace

db_update_plan_t_ db_update_plan(int requested, const char *fn) {
  if (requested == KVT1_OPT_DBMNG_UPDATE_ALL) {
    WriteLog(4, fn, "alldb_update. [0x%x -> 0x%x]", requested, kAllOption);
    return {kAllOption, kAllMask};
  }
  // Option 0 makes fc_engine_update build both URL images; the mask is 1 so that it is non-zero.
  if (requested == 0) return {0, 1};
  return {requested, requested & ~KVT1_OPT_DBMNG_UPDATE_CLEAR_BITS};
}

// Refuses only when exactly one kind is on; both, neither or a null h give none, and so does
// option 0.
db_update_refusal_t_ db_update_refused(const handle_t_ *h, int option, const char *fn) {
  const bool url = h && handle_switch_on(h->URLDB_ENABLE);
  const bool ip = h && handle_switch_on(h->IPDB_ENABLE);
  if (url && !ip && (option & ~KVT1_OPT_DBMNG_UPDATE_URL_BITS) != 0) {
    WriteLog(1, fn, "Failed update ipdb. ipdb disable. [option=%x]", option);
    return db_update_refusal_t_::ipdb_disabled;
  }
  if (!url && ip && (option & ~KVT1_OPT_DBMNG_UPDATE_IP_BITS) != 0) {
    WriteLog(1, fn, "Failed update urldb. urldb disable. [option=%x]", option);
    return db_update_refusal_t_::urldb_disabled;
  }
  return db_update_refusal_t_::none;
}

// Steps after a failure leave their field in *out untouched, so 0 there does not prove success;
// meta may already name images from earlier steps.
bool db_update_databases(handle_t_ *h, int option, picojson::value *meta, const char *fn, db_update_results_t_ *out) {
  if ((out->urldb = fc_engine_update(h, option, meta)) != 0) {
    WriteLog(1, fn, "Failed fc_engine_update ... [%d]", out->urldb);
    return false;
  }
  if ((out->ipdb = fc_engine_update_ipdb(h, option, meta)) != 0) {
    WriteLog(1, fn, "Failed fc_engine_update_ipdb ... [%d]", out->ipdb);
    return false;
  }
  if ((out->usrdb = sc_engine_update(h, option, meta)) != 0) {
    WriteLog(1, fn, "Failed sc_engine_update ... [%d]", out->usrdb);
    return false;
  }
  if ((out->keyworddb = fc_engine_keyworddb_update(h, option)) != 0) {
    WriteLog(1, fn, "Failed fc_engine_keyworddb_update ... [%d]", out->keyworddb);
    return false;
  }
  return true;
}
