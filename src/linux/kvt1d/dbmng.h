/* Requests of the database-management session: downloads and their
 * completion, update and reload, deletion of old images, extra data and
 * keyword database downloads, and the user database and user category
 * builds. The _byThread jobs run on worker threads; the others run on the
 * event-loop thread and pause the worker pool around their switch. */
#ifndef KVT1D_DBMNG_H
#define KVT1D_DBMNG_H

#include <string>
#include <vector>

#include "src/linux/kvt1d/l2_event.h"

/* The progress callback of every download: 1 (stop) once a cancel was
 * asked for. */
int download_callback(unsigned long done, unsigned long total);

int L2_2_E012_S2_byThread(int event, int socket, void *event_record);
int L2_2_E013_S2(int event, int socket, l2_event_t_ *event_record);
int L2_2_E014_S2_byThread(int event, int socket, void *event_record);
int L2_2_E015_S2(int event, int socket, l2_event_t_ *event_record);
int L2_2_E016_S2_byThread(int event, int socket, void *event_record);
int L2_2_E017_S2_byThread(int event, int socket, void *event_record);
int L2_2_E018_S2_byThread(int event, int socket, void *event_record);
int L2_2_E022_S2_byThread(int event, int socket, void *event_record);
int L2_2_E023_S2(int event, int socket, l2_event_t_ *event_record);
int L2_2_E024_S2_byThread(int event, int socket, void *event_record);
int L2_2_E025_S2(int event, int socket, l2_event_t_ *event_record);
int L2_2_E027_S2_byThread(int event, int socket, void *event_record);
int L2_2_E028_S2_byThread(int event, int socket, void *event_record);
int L2_2_E029_S2_byThread(int event, int socket, void *event_record);
int L2_2_E031_S2_byThread(int event, int socket, void *event_record);

/* Deletes (or, dry_run, only lists) the oldest images of one kind in
 * directory beyond the newest keep, never current nor an image an engine
 * has mapped; appends the full paths handled to deleted. */
void delete_old_mmap_files(std::string &directory, std::string &prefix, int keep, std::vector<std::string> &deleted,
                           int dry_run, std::string &current);

#endif
