/*
 * Passes the command line to kvt1d_main, whose result becomes the exit status.
 */
#include "src/linux/kvt1d/kvt1d.h"

int main(int argc, char **argv) { return kvt1d_main(argc, argv); }
