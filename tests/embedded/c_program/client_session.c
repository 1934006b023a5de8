/* A C program that uses the daemon client library as shipped: kvt1.h and
 * the installed library only. No daemon serves the configuration given,
 * so the session cannot begin; prints what the calls answered. */
#include <stdio.h>

#include <kvt1.h>

int main(int argc, char **argv) {
  HCTE handle = NULL;
  int rc;
  if (argc < 2) return 2;
  if (kvt1_check_url2(NULL, "http://example.com/", 0, NULL) != KVT1_ERR_BADHANDLE) return 3;
  rc = kvt1_check_begin(argv[1], 0, &handle);
  printf("begin %s\n", rc == 0 ? "KVT1_ERR_END" : "failed");
  return rc == 0 ? 1 : 0;
}
