/* A C program that uses the embedded library as shipped: kvt1.h and the
 * installed library only. Checks each URL given after the configuration
 * directory and prints "<url> <result> <category>...". */
#include <stdio.h>
#include <string.h>

#include <kvt1.h>

int main(int argc, char **argv) {
  HCTE handle = NULL;
  category_result3_with_age_rating_s result;
  int rc, i, k;
  if (argc < 2) return 2;
  if (kvt1_check_url2(NULL, "http://example.com/", 0, NULL) != KVT1_ERR_BADHANDLE) return 3;
  rc = kvt1_check_begin(argv[1], 0, &handle);
  if (rc != 0) {
    printf("begin %s\n", kvt1_error_string(rc));
    return 1;
  }
  for (i = 2; i < argc; ++i) {
    memset(&result, 0, sizeof result);
    result.size = (int)sizeof result;
    rc = kvt1_check_url3_with_age_rating(handle, argv[i], 0, &result);
    printf("%s %s", argv[i], kvt1_error_string(rc));
    for (k = 0; rc == 0 && k < result.count; ++k) printf(" %d", result.category[k]);
    printf("\n");
  }
  rc = kvt1_check_end(handle, 0);
  printf("end %s\n", kvt1_error_string(rc));
  return 0;
}
