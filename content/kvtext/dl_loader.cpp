#include "content/kvtext/dl_loader.h"

#include <dlfcn.h>
#include <mecab.h>

#include <map>
#include <mutex>

#include "content/categorizer_kvtlib/text_stage.h"

mecab_create_tagger_fn mecab_create_tagger = nullptr;

namespace {

typedef MeCab::Model *(*mecab_create_model_fn)(const char *arg);

std::once_flag mecab_once;
bool dlopen_mecab_done = false;
mecab_create_model_fn mecab_create_model = nullptr;

/* Models by tagger arguments; kept for the life of the process, like the
 * library itself, since taggers made from them may still be in use. */
std::mutex models_mutex;
std::map<std::string, MeCab::Model *> &models() {
  static std::map<std::string, MeCab::Model *> *table = new std::map<std::string, MeCab::Model *>;
  return *table;
}

int mecab_attempt() {
  void *handle = dlopen("libmecab.so", RTLD_LAZY);
  if (!handle) {
    if (uc_debug_enabled_) WriteLog(2, "init_mecab", "Failed to dlopen libmecab.so.");
    return 0;
  }
  void *factory = dlsym(handle, "_ZN5MeCab12createTaggerEPKc");
  if (!factory) {
    if (uc_debug_enabled_) WriteLog(2, "init_mecab", "Failed to dlsym _ZN5MeCab12createTaggerEPKc.");
    return -1;
  }
  // Optional: without it every page loads a tagger of its own.
  mecab_create_model = reinterpret_cast<mecab_create_model_fn>(dlsym(handle, "_ZN5MeCab11createModelEPKc"));
  mecab_create_tagger = reinterpret_cast<mecab_create_tagger_fn>(factory);
  if (uc_debug_enabled_) WriteLog(3, "init_mecab", "Succeeded to init mecab_create_tagger.");
  return 0;
}

}  // namespace

int init_iconv(const char *library, iconv_open_fn *open_fn, iconv_fn *conv_fn, iconv_close_fn *close_fn) {
  if (!library) return -1;
  void *handle = dlopen(library, RTLD_GLOBAL | RTLD_LAZY);
  if (!handle) return -1;
  void *o = dlsym(handle, "iconv_open");
  void *c = dlsym(handle, "iconv");
  void *e = dlsym(handle, "iconv_close");
  if (!o || !c || !e) return -1;
  if (open_fn) *open_fn = reinterpret_cast<iconv_open_fn>(o);
  if (conv_fn) *conv_fn = reinterpret_cast<iconv_fn>(c);
  if (close_fn) *close_fn = reinterpret_cast<iconv_close_fn>(e);
  return 0;
}

int init_mecab() {
  int result = 1;
  // call_once makes concurrent first callers wait until the pointers are set.
  std::call_once(mecab_once, [&result] {
    dlopen_mecab_done = true;
    result = mecab_attempt();
  });
  return result;
}

MeCab::Tagger *mecab_new_tagger(const std::string &args) {
  init_mecab();
  if (!mecab_create_tagger) return nullptr;
  if (mecab_create_model) {
    MeCab::Model *model = nullptr;
    {
      std::lock_guard<std::mutex> lock(models_mutex);
      auto found = models().find(args);
      if (found != models().end()) {
        model = found->second;
      } else {
        model = mecab_create_model(args.c_str());
        // A refused model is not kept: a dictionary installed later still counts.
        if (model) models()[args] = model;
      }
    }
    if (model) return model->createTagger();
  }
  return mecab_create_tagger(args.c_str());
}
