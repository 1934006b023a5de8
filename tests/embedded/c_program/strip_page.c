/* A C program that uses the content library as shipped: kvt1.h and the
 * installed library only. Prints the words of a small page. */
#include <stdio.h>
#include <stdlib.h>

#include <kvt1.h>

int main(void) {
  char *words = NULL;
  int rc = kvt1_extra1_strip_html(NULL, "<html><body><p>Installed words</p></body></html>", 0, &words);
  if (rc != 0 || !words) return 1;
  printf("%s\n", words);
  free(words);
  return 0;
}
