// IP database files and IP images as outside input. The first byte picks
// the kind: even, the rest is an image attached in memory and searched;
// odd, the rest is a database file that the builder turns into an image,
// which is then attached from disk and searched.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "database/cs_match_ipdb.h"
#include "database/cs_setshm_ipdb.h"
#include "fuzz/fuzz_scratch.h"

namespace {

void search(CCsMatchIPDB &m, const uint8_t *data, size_t size) {
  // Addresses from the input's last bytes plus a few fixed ones.
  unsigned char v4[3][4] = {{0, 0, 0, 0}, {255, 255, 255, 255}, {10, 0, 0, 1}};
  unsigned short v6[3][8] = {
      {0}, {0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}, {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}};
  if (size >= 20) {
    memcpy(v4[2], data + size - 4, 4);
    memcpy(v6[2], data + size - 20, 16);
  }
  static ip_match_r_ r;
  for (int i = 0; i < 3; ++i) {
    memset(&r, 0, sizeof r);
    m.check_categorize_ipv4(v4[i], nullptr, &r);
    memset(&r, 0, sizeof r);
    m.check_categorize_ipv4(v4[i], "2021090100", &r);
    memset(&r, 0, sizeof r);
    m.check_categorize_ipv6(v6[i], nullptr, &r);
  }
  int count = 0;
  m.get_category_group_count(nullptr, count);
  MapInfo mi;
  m.get_category_group_map(nullptr, 1, mi);
  m.get_category_group_map("2021090100", 11, mi);
  long version = 0;
  m.get_category_group_version(version);
  void *list = nullptr;
  unsigned long len = 0;
  if (m.get_cat_versionset_list(0, &list, &len) == 0) free(list);
  std::vector<int> ids;
  m.get_categories(ids);
  CategoryInfo ci;
  m.get_category_info(1, ci);
}

const std::string &scratch() { return kvt1fuzz::scratch_dir("ip"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  bool as_file = data[0] & 1;
  ++data;
  --size;
  if (!as_file) {
    // An image as it would be mapped: 8-aligned, at least its head.
    std::vector<uint64_t> buf((size + 32 + 7) / 8, 0);
    unsigned char *img = (unsigned char *)buf.data();
    memcpy(img, data, size);
    size_t len = size < 32 ? 32 : size;
    img[0] = 1;
    CCsMatchIPDB m;
    m.SetCurrentCatVersionSet("LATEST");
    m.try_attach_mmap_ptr(img, len);
    search(m, data, size);
    m.url_dbdetach();
    return 0;
  }
  std::string db = scratch() + "/ipdb.now", image = scratch() + "/ipdb.map";
  FILE *f = fopen(db.c_str(), "wb");
  if (f == nullptr) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  CCsSetshmIPDB builder;
  if (builder.CreateNewShm(db, image) == 0) {
    CCsMatchIPDB m;
    m.SetCurrentCatVersionSet("LATEST");
    if (m.url_dbattach(0, image.c_str(), nullptr) == 0) search(m, data, size);
    m.url_dbdetach();
  }
  unlink(image.c_str());
  return 0;
}
