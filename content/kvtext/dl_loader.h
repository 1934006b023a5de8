/* Run-time loaders of iconv and MeCab: the content library links neither,
 * so it loads and works, with less function, on a host without them. */
#ifndef KVT1_CONTENT_DL_LOADER_H
#define KVT1_CONTENT_DL_LOADER_H

#include <cstddef>
#include <string>

namespace MeCab {
class Tagger;
}

typedef void *(*iconv_open_fn)(const char *to, const char *from);
typedef size_t (*iconv_fn)(void *cd, char **in, size_t *in_left, char **out, size_t *out_left);
typedef int (*iconv_close_fn)(void *cd);
typedef MeCab::Tagger *(*mecab_create_tagger_fn)(const char *arg);

/* 0 with the three functions stored when library has all three; -1 and
 * nothing stored otherwise. The library stays loaded. */
int init_iconv(const char *library, iconv_open_fn *open_fn, iconv_fn *conv_fn, iconv_close_fn *close_fn);

/* MeCab's tagger factory; null until init_mecab has found it. */
extern mecab_create_tagger_fn mecab_create_tagger;

/* The MeCab look-up, attempted once per process under a once-only guard:
 * 1 when it had already been attempted; on the attempt 0 when the library
 * does not open or the factory was found, -1 when the library opened
 * without the factory. Concurrent first callers wait for the attempt. */
int init_mecab();

/* A new tagger for args, or null without MeCab or when MeCab refuses the
 * arguments. Where MeCab has its model factory, one model per distinct
 * args is loaded for the process and each tagger is a cheap view of it;
 * otherwise every tagger loads its own through mecab_create_tagger. Runs
 * init_mecab first. The caller deletes the tagger. */
MeCab::Tagger *mecab_new_tagger(const std::string &args);

#endif
