/* The categorise request (command 30): a URL, or an IP address given as
 * the URL, against the IP database and the user, small and main URL
 * databases, locally or by the hybrid flow. The jobs run on worker
 * threads; each fills its request body in place and sends it back as the
 * reply. */
#ifndef KVT1D_CATEGORISE_H
#define KVT1D_CATEGORISE_H

int L2_1_E030_S2_byThread(int event, int socket, void *event_record);
int L2_1_E030_S2_categorize_url(int event, int socket, void *event_record);

#endif
