/*
 * Turns an id into a mapped number through a row of the category set in force. The engine getters
 * answer 0 even when no database is in use, so the three functions ignore that result and accept a
 * row when its key equals the id asked for.
 */
#include "engines/category_mapping.h"

#include "common/log/trace_log.h"
#include "engines/cts_engine.h"

int get_category_id(handle_t_ *handle, int id) {
  MapInfo row;
  fc_engine_get_category_map(handle, 0, id, row);
  if (row.key == id) return row.value;
  WriteLog(2, "get_category_id", "unkonwn category_id found . category_id = [%d]", id);
  return id;
}

int get_category_reputation(handle_t_ *handle, int id) {
  MapInfo row;
  fc_engine_get_reputation_map(handle, 0, id, row);
  if (row.key == id) return row.value;
  WriteLog(3, "get_category_reputation", "unkonwn reputation_id found . reputation_id = [%d]", id);
  return 0;
}

int get_category_age_rating(handle_t_ *handle, int id) {
  MapInfo row;
  fc_engine_get_age_rating_map(handle, 0, id, row);
  if (row.key == id) return row.value;
  WriteLog(3, "get_category_age_rating", "unkonwn age_rating_id found . age_rating_id = [%d]", id);
  return 0;
}
