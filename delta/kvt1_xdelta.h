/* libkvt1_xdelta: applies a VCDIFF delta patch to a database file by
 * running the xdelta3 decoder on a command line. */
#ifndef KVT1_XDELTA_H
#define KVT1_XDELTA_H

#ifdef __cplusplus
extern "C" {
#endif

/* Runs xdelta3 with the argument vector exactly as a command line of the
 * xdelta3 program (argv[0] is its name, e.g. "xdelta3"; the vector need
 * not end with a null entry). 0 when the command succeeded, non-zero when
 * it failed or could not be run. The vector is neither changed nor kept. */
__attribute__((visibility("default"))) int kvt1_xdelta_cmdline_exec(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif
