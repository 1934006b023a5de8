#include "database/image_blocks.h"

#include "database/image_format.h"

namespace {

const UrlBlockKind_ kUrlBlockKinds[] = {
    {kShmTypeTranslateTable, kDbKindTldConv, "DB has tld conv info.",
     [](UrlBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.ptrs->pTranslateTable = d;
       s.ptrs->uiTranslateTableSize = n;
     }},
    {kShmTypeHashIdx, kDbKindHashIdx, "DB has hash index.",
     [](UrlBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.ptrs->pHashIdx_hash = reinterpret_cast<const uint64_t *>(d);
       s.hash_idx_size = n;
     }},
    {kShmTypeHashInfo, kDbKindHashInfo, "DB has hash info.",
     [](UrlBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.ptrs->pHashInfo_hash = d;
       s.hash_info_size = n;
     }},
    {kShmTypeCategoryInfo, kDbKindCategoryInfo, "DB has category info.",
     [](UrlBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.ptrs->pCategoryInfo = d;
       s.ptrs->uiCategoryCount = n / sizeof(ShmCategoryRecord_);
     }},
    {kShmTypePathInfo, kDbKindPathInfo, "DB has path info.",
     [](UrlBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.ptrs->pPathInfo = d;
       s.ptrs->uiPathInfoSize = n;
     }},
    {kShmTypeTranslateTable2, kDbKindTldConv2, "DB has tld conv2 info.",
     [](UrlBlockSlots_ &s, const unsigned char *d, uint64_t n) {
       s.ptrs->pTranslateTable2 = d;
       s.ptrs->uiTranslateTable2Size = n;
     }},
};

}  // namespace

const UrlBlockKind_ *url_block_kind_by_type(uint64_t type) {
  for (const UrlBlockKind_ &k : kUrlBlockKinds)
    if (k.type == type) return &k;
  return nullptr;
}

const UrlBlockKind_ *url_block_kind_by_record(DbRecordKind kind) {
  for (const UrlBlockKind_ &k : kUrlBlockKinds)
    if (k.record == kind) return &k;
  return nullptr;
}
