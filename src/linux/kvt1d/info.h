/* Information requests of a check session: database versions (6), id
 * lists (8), id details (9) and the category version set table (26).
 * Worker jobs; each sends its one reply. */
#ifndef KVT1D_INFO_H
#define KVT1D_INFO_H

int L2_1_E006_S2_byThread(int event, int socket, void *event_record);
int L2_1_E008_S2_byThread(int event, int socket, void *event_record);
int L2_1_E009_S2_byThread(int event, int socket, void *event_record);
int L2_1_E026_S2_byThread(int event, int socket, void *event_record);

/* "LATEST" or a 10-digit set becomes the category version set in force;
 * the engine's result (0 when no database is in use). */
int ReserveCatVersionSet(const char *value);

#endif
