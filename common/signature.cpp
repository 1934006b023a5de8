/* The SDK signature: MD5 text of (MD5 text of the program file + the own
 * constant). It changes with every change of the program file. */
#include "common/signature.h"

#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include "common/log/trace_log.h"
#include "common/md5.h"
#include "common/signature_messages.h"

extern "C" const char kvt1_signature_own_constant[9] = "Kv7#sDk1";

namespace {

// Filled once; every call after the fill only reads it.
char g_signature[33];
std::once_flag g_signature_once;

struct FindObject {
  const void *address;
  bool found;
  bool is_main;
  std::string name;
};

int find_object(struct dl_phdr_info *info, size_t, void *data) {
  FindObject *f = static_cast<FindObject *>(data);
  uintptr_t addr = reinterpret_cast<uintptr_t>(f->address);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (addr >= start && addr < start + ph.p_memsz) {
      f->found = true;
      /* The loader lists the main program first, with an empty name. */
      f->is_main = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
      f->name = info->dlpi_name ? info->dlpi_name : "";
      return 1;
    }
  }
  return 0;
}

/* The absolute path of the mapping that holds address, from the kernel. */
std::string mapped_path(const void *address) {
  std::string result;
  FILE *maps = fopen("/proc/self/maps", "r");
  if (!maps) return result;
  uintptr_t addr = reinterpret_cast<uintptr_t>(address);
  char line[4096 + 256];
  while (fgets(line, sizeof(line), maps)) {
    unsigned long lo = 0, hi = 0;
    int path_at = 0;
    if (sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &lo, &hi, &path_at) < 2) continue;
    if (addr < lo || addr >= hi) continue;
    char *path = line + path_at;
    path[strcspn(path, "\n")] = '\0';
    if (path[0] == '/') result = path;
    break;
  }
  fclose(maps);
  return result;
}

/* The file that holds the code at address. The main program is read
 * through /proc/self/exe: the loader reports it by argv[0], which may be a
 * bare or relative name that does not lead back to the file. */
std::string object_file(const void *address) {
  FindObject f{address, false, false, std::string()};
  dl_iterate_phdr(find_object, &f);
  if (f.found && f.is_main) return "/proc/self/exe";
  std::string path = mapped_path(address);
  if (!path.empty()) return path;
  if (f.found && !f.name.empty()) return f.name;
  Dl_info info;
  if (dladdr(address, &info) && info.dli_fname) return info.dli_fname;
  return "/proc/self/exe";
}

}  // namespace

extern "C" int signature_kvt1_of_file(const char *path, char *out) {
  memset(out, 0, 33);
  FILE *f = path ? fopen(path, "rb") : nullptr;
  if (!f) {
    strcpy(out, KVT1_BAD_SIGNATURE);
    return -1;
  }
  MD5_CTX ctx;
  MD5Init(&ctx);
  unsigned char block[1024];
  size_t n;
  while ((n = fread(block, 1, sizeof(block), f)) > 0) MD5Update(&ctx, block, (unsigned int)n);
  bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) {
    strcpy(out, KVT1_BAD_SIGNATURE);
    return -1;
  }
  unsigned char digest[16];
  MD5Final(digest, &ctx);

  char text[32 + 8 + 1];
  md5_digest_text(digest, text);
  memcpy(text + 32, kvt1_signature_own_constant, 8);
  text[40] = '\0';
  MD5(text, 40, reinterpret_cast<char *>(digest));
  md5_digest_text(digest, out);
  return 0;
}

extern "C" __attribute__((noinline)) const char *signature_kvt1(void) {
  // The caller tells which loaded file to digest; taken here, since the
  // frame of call_once lies between this function and the fill.
  const void *caller = __builtin_extract_return_addr(__builtin_return_address(0));
  std::call_once(g_signature_once, [caller] {
    std::string path = object_file(caller);
    if (signature_kvt1_of_file(path.c_str(), g_signature) != 0)
      WriteLog(1, KVT1_SIGNATURE_FN, KVT1_SIGNATURE_MSG_UNREADABLE, path.c_str());
  });
  return g_signature;
}
