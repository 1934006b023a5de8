// Fuzzes the URL image builder and URL image life with outside input:
//   first byte even: the rest is a URL database file, built into an image
//     (small-database builder when bit 1 is set); a built image is then
//     attached and queried;
//   first byte odd: the rest is an image head (32 bytes) followed by a
//     block chain, written sparse at the first block head of an image
//     file; the file is attached, swapped in and queried.
// Every block the pointer set hands out is read to its last byte, so an
// extent that passes the mapping shows up under ASan. Images are built
// with a bucket table of 2^10 instead of 2^24 buckets, a few kilobytes
// instead of 128 MiB each: the layout is the same but for its size.
#include <ace/OS_Memory.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "database/cs_match.h"
#include "database/cs_setshm.h"
#include "database/image_format.h"
#include "fuzz/fuzz_scratch.h"

namespace {

std::string work_dir() { return kvt1fuzz::scratch_dir("url_image", true); }

volatile uint8_t g_sink;

void touch(const void *p, uint64_t n) {
  if (p == nullptr || n == 0) return;
  const uint8_t *b = static_cast<const uint8_t *>(p);
  g_sink = b[0];
  g_sink = b[n - 1];
}

void exercise(CCsMatch &m) {
  const ShmPtrHash_ &p = m.GetShmPtr();
  if (p.pShmHead == nullptr) return;
  touch(p.pHashIdx_hash, p.uiHashCount * 8);
  touch(p.pHashInfo_hash, p.uiHashCount * 8);
  touch(p.pCategoryInfo, p.uiCategoryCount * 16);
  touch(p.pPathInfo, p.uiPathInfoSize);
  touch(p.pTranslateTable, p.uiTranslateTableSize);
  touch(p.pTranslateTable2, p.uiTranslateTable2Size);
  touch(p.pVersionSet, p.uiVersionSetRows * sizeof(VersionSetEntry_));
  touch(p.pDynCategoryIdx, p.uiDynCategoryRows * sizeof(ExtraDynCatHead_));
  touch(p.pExtraShmHead, p.uiExtraLength);
  g_sink = static_cast<uint8_t>(m.GetDBVersionString()[0]);

  std::vector<int> ids;
  m.get_categories(ids);
  m.get_category_group(ids);
  CategoryInfo ci;
  MapInfo mi;
  for (int id : ids) {
    m.get_category_info(id, ci);
    m.get_category_group_map(nullptr, id, mi);
  }
  for (int id : {1, 7, 12, 0x7FFFFFFF, -1}) m.get_category_group_map("0", id, mi);
  int count = 0;
  m.get_category_group_count(nullptr, count);
  long version = 0;
  m.get_category_group_version(version);
  void *rows = nullptr;
  uint64_t size = 0;
  if (m.get_cat_versionset_list(0, &rows, &size) == 0) {
    touch(rows, size);
    ACE_OS::free(rows);
  }
}

void attach_and_query(const std::string &image, const std::string &set) {
  CCsMatch m;
  m.SetCurrentCatVersionSet(set);
  if (m.url_dbattach(0, image.c_str(), nullptr) == 0) exercise(m);
  CCsMatch s;
  s.SetCurrentCatVersionSet(set);
  if (s.url_standby_dbattach(2, image.c_str(), nullptr) == 0) {
    s.url_swap_dbattach(2);
    exercise(s);
  }
  s.url_dbdetach();
  m.url_dbdetach();
}

bool write_at(const std::string &path, const uint8_t *data, size_t n, uint64_t offset, uint64_t length) {
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, static_cast<off_t>(length)) == 0 &&
            (n == 0 || pwrite(fd, data, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n));
  close(fd);
  return ok;
}

}  // namespace

// Bucket bits of the images this process builds and reads.
constexpr unsigned kFuzzBucketBits = 10;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  shm_set_url_bucket_bits(kFuzzBucketBits);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  data++;
  size--;
  const std::string dir = work_dir();
  const std::string set = (mode & 4) ? "LATEST" : "2021090101";
  if ((mode & 1) == 0) {
    std::string db = dir + "/fcdb.now", image = dir + "/fcdb.now.fuzz.001.map";
    if (!write_at(db, data, size, 0, size)) return 0;
    CCsSetshm builder;
    builder.SetSmallDB((mode & 2) != 0);
    if (builder.CreateNewShm(db, image) == 0) attach_and_query(image, set);
    unlink(image.c_str());
    unlink(db.c_str());
  } else {
    // Head, then the chain at the first block head; the head goes in as
    // given (status and marker included), the rest of the region is zero.
    std::string image = dir + "/fcdb.now.fuzz.002.map";
    size_t head = size < 32 ? size : 32;
    uint64_t length = shm_url_first_block_offset() + (size - head) + ((mode >> 3) & 7) * 8;
    if (!write_at(image, data, head, 0, length)) return 0;
    int fd = open(image.c_str(), O_WRONLY);
    if (fd >= 0) {
      if (size > head) {
        ssize_t w = pwrite(fd, data + head, size - head, static_cast<off_t>(shm_url_first_block_offset()));
        (void)w;
      }
      close(fd);
    }
    attach_and_query(image, set);
    unlink(image.c_str());
  }
  return 0;
}
