/*
 * Supplies the process-wide property record, preset before main, and the creation and release of
 * handles. The static initialiser and outside callers share one routine that clears a property
 * record and fills it with text defaults. A handle starts zero-filled, which lets its release skip
 * the pointers nobody has set.
 */
#include "common/handle.h"

#include <cstdio>
#include <cstring>

#include "common/tools.h"

namespace {
deamon_property_t_ make_defaults() {
  deamon_property_t_ p;
  deamon_property_set_defaults(&p, ".");
  return p;
}

template <size_t N>
void set_slot(char (&slot)[N], const char *value) {
  snprintf(slot, N, "%s", value);
}
}  // namespace

deamon_property_t_ g_deamon_property = make_defaults();

void deamon_property_set_defaults(deamon_property_t_ *p, const char *conf_dir) {
  memset(p, 0, sizeof(*p));
  set_slot(p->WORKER_THREAD_COUNT, "5");
  set_slot(p->UPDATE_STARTING, "1");
  set_slot(p->REMOVE_STOPPING, "1");
  set_slot(p->WORKER_THREAD_QUEUE_MAX, "1000");
  set_slot(p->CHECK_HANDLE_MAX, "100");
  set_slot(p->DBMNG_HANDLE_MAX, "1");
  set_slot(p->LISTEN_QUEUE_MAX, "80");
  set_slot(p->EXCEPT_CATEGORY_ID, "10000");
  set_slot(p->UPDATE_AFTER_REMOVED, "0");
  set_slot(p->FCDB_DELTA_UPDATE, "1");
  set_slot(p->USRDB_MAX_COUNT, "100000");
  set_slot(p->TELEMETRY_HOST, "telemetry.invalid");
  // The directory is kept as given: "/a/conf" yields "/a/conf/../var/", and null yields
  // "./../var/".
  snprintf(p->TELEMETRY_LOG_PATH, sizeof(p->TELEMETRY_LOG_PATH), "%s/../var/", conf_dir ? conf_dir : ".");
  set_slot(p->TELEMETRY_LOG_MAX, "1000");
  set_slot(p->TELEMETRY_INTERVAL, "480");
  set_slot(p->REMOVE_OLD_MMAP_FILES_AFTER_DB_RELOADING, "1");
  set_slot(p->REMAINING_MMAP_FILE_COUNT, "2");
}

handle_t_ *create_handle(void) {
  handle_t_ *h = static_cast<handle_t_ *>(MY_MALLOC(sizeof(handle_t_)));
  if (!h) return nullptr;
  memset(h, 0, sizeof(*h));
  // Must follow the memset, which would clear it.
  h->size = sizeof(handle_t_);
  return h;
}

void free_handle(handle_t_ *h) {
  if (!h) return;
  // Takes the pointer by reference, so one lambda serves every pointer type and can null the field
  // itself.
  auto release = [](auto *&p) {
    if (p) {
      MY_FREE(p);
      p = nullptr;
    }
  };
  release(h->category_ids);
  release(h->reputation_ids);
  for (auto &ids : h->iab_category_ids) release(ids);
  release(h->age_rating_ids);
  release(h->category_group_ids);
  release(h->fc_conf);
  release(h->sc_conf);
  release(h->extra_download_conf);
  release(h->keyword_download_conf);
  MY_FREE(h);
}
