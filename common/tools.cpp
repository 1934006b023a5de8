// Placeholder until the file tools land.
#include "common/tools.h"
#include <cstdlib>

extern "C" {
void *my_malloc(size_t size, const char *, unsigned) { return malloc(size); }
void my_free(void *block, const char *, unsigned) { free(block); }
}
