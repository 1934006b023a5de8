/* The daemon's handle: its configuration and the engines' settings, read
 * by every level and handler. Level 1 makes it in its start event, before
 * any request is served. */
#ifndef KVT1D_DEAMON_HANDLE_H
#define KVT1D_DEAMON_HANDLE_H

#include "common/handle.h"

extern handle_t_ *g_deamon_handle;

#endif
