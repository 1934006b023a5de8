// Fuzzes URL matching (check-3, check-2 with its unmatched-path pass) over
// image blocks that come from the input. A full image is 128 MiB, so the
// pointer set is filled by hand, as attaching fills it: the bucket table
// is one process-wide 2^27-byte array, the blocks are exact-size heap
// copies of input bytes (so ASan sees every read past a block), and the
// extents are the blocks' sizes. The hash index holds the hashes of the
// URL's own domain levels, so the walk reaches the records; the records,
// category records, path lists and conversion tables are raw input, and
// buckets may be bent out of range.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <xxhash.h>

#include "common/url_components.h"
#include "database/cs_match.h"
#include "database/image_format.h"
#include "database/url_match_result.h"

namespace {

class FuzzMatch : public CCsMatch {
 public:
  void install(const ShmPtrHash_ &p, bool ignore_pp, bool unsupported) {
    shm_ptr_ = p;
    ignore_protocol_port_matching_ = ignore_pp;
    unsupported_url_check_ = unsupported;
  }
  void clear() { memset(&shm_ptr_, 0, sizeof(shm_ptr_)); }
};

uint32_t *buckets() {
  static uint32_t *table = [] {
    uint32_t *t = static_cast<uint32_t *>(malloc(kShmBucketTableSize));
    if (t == nullptr) abort();
    memset(t, 0xFF, kShmBucketTableSize);
    return t;
  }();
  return table;
}

/* The dotted suffixes of the URL's host, lower-cased, as the walk forms
 * its level texts. */
std::vector<uint64_t> level_hashes(const std::string &url) {
  std::vector<uint64_t> out;
  size_t a = url.find("://");
  if (a == std::string::npos) return out;
  a += 3;
  size_t e = url.find_first_of("/?#", a);
  std::string host = url.substr(a, e == std::string::npos ? std::string::npos : e - a);
  size_t colon = host.find(':');
  if (colon != std::string::npos) host.resize(colon);
  for (char &c : host)
    if (c >= 'A' && c <= 'Z') c = (char)(c + 32);
  size_t pos = 0;
  while (pos < host.size() && out.size() < 24) {
    out.push_back(XXH64(host.data() + pos, host.size() - pos, 0));
    size_t dot = host.find('.', pos);
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return out;
}

std::vector<uint8_t> take(FuzzedDataProvider &fdp, size_t max) {
  size_t n = fdp.ConsumeIntegralInRange<size_t>(0, max);
  return fdp.ConsumeBytes<uint8_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const std::string url = fdp.ConsumeRandomLengthString(320);
  const int option = fdp.ConsumeIntegral<int>();
  const bool ignore_pp = fdp.ConsumeBool();
  const bool unsupported = fdp.ConsumeBool();

  std::vector<uint64_t> hashes = level_hashes(url);
  const size_t extra = fdp.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < extra; i++) hashes.push_back(fdp.ConsumeIntegral<uint64_t>());
  for (size_t i = 0, n = hashes.size(); i < n && fdp.ConsumeBool(); i++) hashes.push_back(hashes[i]);
  std::sort(hashes.begin(), hashes.end());
  const size_t n = hashes.size();

  // Exact-size blocks: an index read past one is an ASan report.
  std::vector<uint64_t> *idx = new std::vector<uint64_t>(hashes);
  std::vector<uint8_t> info = fdp.ConsumeBytes<uint8_t>(n * sizeof(ShmDomainRecord_));
  info.resize(n * sizeof(ShmDomainRecord_));
  std::vector<uint8_t> cats = take(fdp, 16 * 24);
  cats.resize(cats.size() / 16 * 16);
  std::vector<uint8_t> paths = take(fdp, 512);
  std::vector<uint8_t> tld = take(fdp, 128);
  const bool with_tld = fdp.ConsumeBool();
  const bool tld_second = fdp.ConsumeBool();

  uint32_t *map = buckets();
  std::vector<uint64_t> touched;
  for (size_t i = 0; i < n; i++) {
    const uint64_t b = hashes[i] >> kShmBucketShift;
    if (map[2 * b] == kShmBucketEmpty) map[2 * b] = (uint32_t)i;
    map[2 * b + 1] = (uint32_t)i;
    touched.push_back(b);
  }
  if (!touched.empty() && fdp.ConsumeBool()) {
    const uint64_t b = touched[fdp.ConsumeIntegralInRange<size_t>(0, touched.size() - 1)];
    map[2 * b + fdp.ConsumeIntegralInRange<int>(0, 1)] = fdp.ConsumeIntegral<uint32_t>();
  }

  ShmHead_ head;
  memset(&head, 0, sizeof(head));
  head.status = kShmStatusReady;
  uint8_t empty_block[8] = {0};
  ShmPtrHash_ p;
  memset(&p, 0, sizeof(p));
  p.pShmHead = &head;
  p.pHashMap = map;
  p.pHashIdx_hash = idx->empty() ? reinterpret_cast<uint64_t *>(empty_block) : idx->data();
  p.pHashInfo_hash = info.empty() ? empty_block : info.data();
  p.pCategoryInfo = cats.empty() ? empty_block : cats.data();
  p.pPathInfo = paths.empty() ? empty_block : paths.data();
  p.uiHashCount = n;
  p.uiCategoryCount = cats.size() / 16;
  p.uiPathInfoSize = paths.size();
  if (with_tld && !tld.empty()) {
    if (tld_second) {
      p.pTranslateTable2 = tld.data();
      p.uiTranslateTable2Size = tld.size();
    } else {
      p.pTranslateTable = tld.data();
      p.uiTranslateTableSize = tld.size();
    }
  }

  FuzzMatch m;
  m.install(p, ignore_pp, unsupported);
  CUrlComponents u;
  u.set(url, true, false, false, true);

  url_match3_r_ r3;
  memset(&r3, 0, sizeof(r3));
  m.url_match3(url.c_str(), option, &r3, u);
  // The same text as a batch: its read waves follow the same blocks and
  // bent buckets before the walk does.
  const char *text = url.c_str();
  CUrlComponents *parsed = &u;
  int batch_result = 0;
  memset(&r3, 0, sizeof(r3));
  m.url_match3_many(1, &text, option, &r3, &parsed, &batch_result);
  memset(&r3, 0, sizeof(r3));
  m.url_match3_unspported_url_only(url.c_str(), option, &r3, u);
  for (int o : {0, URL_MATCH_OPT_CASCADE, URL_MATCH_OPT_CLEAR_HAS_LEFT | 0x400, option}) {
    url_match2_r_ r2;
    memset(&r2, 0, sizeof(r2));
    m.url_match2(url.c_str(), o, &r2, u);
  }
  m.clear();

  for (uint64_t b : touched) {
    map[2 * b] = kShmBucketEmpty;
    map[2 * b + 1] = kShmBucketEmpty;
  }
  delete idx;
  return 0;
}
