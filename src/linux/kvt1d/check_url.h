/* The URL check request (command 7, versions 2 and 3). The jobs run on
 * worker threads; each fills its request body in place and sends it back
 * as the reply. */
#ifndef KVT1D_CHECK_URL_H
#define KVT1D_CHECK_URL_H

int L2_1_E007_S2_byThread(int event, int socket, void *event_record);
int L2_1_E007_S2_check_url2(int event, int socket, void *event_record);
int L2_1_E007_S2_check_url3(int event, int socket, void *event_record, int variant);

#endif
