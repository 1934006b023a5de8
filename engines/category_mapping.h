/* Category mapping of every check and categorise path, in every host:
 * database category ids to the ids of the category version set in force
 * (an id without a row stays as it is; below 0 means: leave the item
 * out), and the reputation and age rating a category stands for (0
 * without a row). Each takes the category set's lock through the engine. */
#ifndef KVT1_ENGINES_CATEGORY_MAPPING_H
#define KVT1_ENGINES_CATEGORY_MAPPING_H

#include "common/handle.h"

int get_category_id(handle_t_ *handle, int id);
int get_category_reputation(handle_t_ *handle, int id);
int get_category_age_rating(handle_t_ *handle, int id);

#endif
