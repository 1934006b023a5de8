/* Traced heap allocation and small file and text tools. */
#ifndef KVT1_TOOLS_H
#define KVT1_TOOLS_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

void *my_malloc(size_t size, const char *file, unsigned line);
void my_free(void *block, const char *file, unsigned line);

/* Source-position forms: every caller passes its own file and line. */
#define MY_MALLOC(size) my_malloc((size), __FILE__, __LINE__)
#define MY_FREE(block) my_free((block), __FILE__, __LINE__)

char *tools_trim(char *text);
long tools_url_prcnt_enc(const char *src, char *out, size_t out_size);
int tools_dir_exists(const char *path);
int tools_file_exists(const char *path);
const char *tools_extract_file_path(const char *path);
long tools_get_file_size(const char *path);
int tools_copy_file(const char *src, const char *dst);
/* fopen for the files a process writes in its own directories: the same
 * modes ("r", "w", "a", "b", "+"), but a symbolic link at the name is never
 * followed (the open fails with ELOOP), so a link planted there cannot
 * steer the write elsewhere. New files get 0666 less the umask. */
FILE *tools_fopen_nofollow(const char *path, const char *mode);

#ifdef __cplusplus
}
#endif

#endif
