/* The engines' start and stop in the daemon, run by level 1's start and
 * stop handlers (event-loop thread). */
#ifndef KVT1D_ENGINE_START_H
#define KVT1D_ENGINE_START_H

void begin_engines(void);
void end_engines(void);

#endif
