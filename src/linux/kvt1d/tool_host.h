/* What the tool commands (level 3) ask of the levels above them, each
 * defined by its level: the status texts, the download stop and the
 * shutdown. */
#ifndef KVT1D_TOOL_HOST_H
#define KVT1D_TOOL_HOST_H

/* Each level's status lines into dst (cleared first, len bytes). Level 2:
 * "L2_1Status=..\nL2_2Status=..\ncheck_connection_count=..\n
 * dbmng_connection_count=..\n". */
int MakeL0StatusText(char *dst, int len);
int MakeL1StatusText(char *dst, int len);
int MakeL2StatusText(char *dst, int len);

/* Asks a running download to stop. 0. */
int CancelDownload(int, int);

/* Posts the stop of the daemon once (any thread). 0. */
int PostShutdownEvent(void);

#endif
