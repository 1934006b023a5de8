// URL check and categorise calls: one request on the check session, the
// reply read into the same body, items copied into the caller's record.
#include <string.h>

#include <algorithm>
#include <memory>

#include "src/linux/libkvt1_daemon_client/pt2_impl.h"

namespace {

// This is also the bound of every loop that clears or fills a caller's record, so the arrays of
// the records and of the packet bodies must hold at least this many entries.
constexpr int kItems = DEAMON_RESULT_ITEMS;
// One byte of the slot is kept for the terminator; a longer URL is cut to this length without an
// error.
constexpr int kUrlMax = DEAMON_URL_SLOT - 1;
constexpr int kMatchedMax = DEAMON_MATCHED_TEXT_MAX;

// The masks overlap on purpose. kHybrid and kAge both contain the kMulti bit, and kIabRev2
// contains the kIab bit, so a test for the smaller mask also holds for an option that has the
// larger one. The clearing code below relies on this.
constexpr int kMulti = 0x1000000;
constexpr int kHybrid = 0x3000000;
constexpr int kAge = 0x41000000;
constexpr int kIab = 0x10000000;
constexpr int kIabRev2 = 0x30000000;

// True only when every bit of the mask is set. With option 0x1000000 and kHybrid the result is
// 0x1000000, not 0x3000000, so it is false, although a plain option & kHybrid would be non-zero.
bool all(int option, int bits) { return (option & bits) == bits; }

// Items the reply may fill: the daemon writes at most 10; a larger or
// negative count copies nothing past the record's arrays.
int items_of(int count) { return count < 0 ? 0 : std::min(count, kItems); }

// Builds a zeroed request on the heap with its size field and URL filled in. Fields a caller does
// not set afterwards, such as variant, therefore go out as 0. The url must not be null, which
// every caller tests first.
template <class Body>
std::unique_ptr<Body> new_body(const char *url) {
  std::unique_ptr<Body> b(new Body);
  memset(b.get(), 0, sizeof(Body));
  b->size = sizeof(Body);
  // The source is a plain string, not a fixed slot, so its own length plus the terminator stands
  // in for the slot size.
  pt2::copy_text(b->url, sizeof b->url, url, strlen(url) + 1, kUrlMax);
  return b;
}

// A matched text of the reply: length characters (at most 255) of its
// slot, terminated.
void copy_matched(char (&out)[256], const char (&slot)[DEAMON_MATCHED_TEXT_SLOT], int length) {
  // A zero or negative length gives an empty text, 40 gives 40 characters, and 300 is cut to
  // kMatchedMax, so the terminator below still lands inside out. The length decides, not a NUL in
  // the slot.
  size_t n = length <= 0 ? 0 : std::min(length, kMatchedMax);
  memcpy(out, slot, n);
  out[n] = '\0';
}

// Serves both version-2 records; the record type, not the option, selects the extra columns. The
// count is zeroed before the request, so a failed exchange leaves a record that reads as empty.
// The exchange's code is returned unchanged.
template <class Record>
int check2_impl(HCTE handle, const char *url, int option, Record *r, bool extra) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  if (!url || !r) return KVT1_ERR_INVALIDPARAMETER;
  r->count = 0;
  for (int i = 0; i < kItems; ++i) {
    r->category[i] = 0;
    memset(r->matched_url[i], 0, sizeof r->matched_url[i]);
    // Without the kMulti bit the secondary and security columns are neither cleared here nor
    // filled below; they keep what the caller had in them.
    if (option & kMulti) r->category_secondary[i] = r->category_security[i] = 0;
  }
  // One body serves as request and as reply buffer: the exchange has sent it whole before it reads
  // the answer over it.
  auto b = new_body<deamon_packet_body_check2_t_>(url);
  int rc =
      pt2::exchange(static_cast<handle_t_ *>(handle), DEAMON_CMD_CHECK_URL, option, 1, b.get(), b.get(), sizeof *b);
  if (rc != 0) return rc;
  // Caps a larger count from the reply, so a caller that loops up to r->count stays inside its
  // arrays.
  r->count = std::min(b->count, kItems);
  for (int i = 0; i < items_of(b->count); ++i) {
    r->category[i] = b->category[i];
    // Bounded by both slots and by kMatchedMax, and ended at the first NUL, so a reply slot
    // without a terminator is still read only within its own bytes.
    pt2::copy_text(r->matched_url[i], sizeof r->matched_url[i], b->matched_url[i], sizeof b->matched_url[i],
                   kMatchedMax);
    r->flag[i] = b->flag[i];
    r->matched_index[i] = b->matched_index[i];
    r->matched_length[i] = b->matched_length[i];
    if (option & kMulti) {
      r->category_secondary[i] = b->category_2nd[i];
      r->category_security[i] = b->category_3rd[i];
    }
  }
  // Chosen at compile time: for the plain record this block is discarded, so that type need not
  // have the two members at all.
  if constexpr (std::is_same_v<Record, category_result2_extra_s>) {
    for (int i = 0; i < items_of(b->count); ++i) {
      r->reputation[i] = b->reputation[i];
      r->age_rating[i] = b->age_rating[i];
    }
  }
  (void)extra;
  return 0;
}

// Shared clearing of the version-3 records with matching information.
template <class Record>
void clear_matching(Record *r, int option) {
  r->count = 0;
  for (int i = 0; i < kItems; ++i) {
    r->category[i] = r->reputation[i] = r->level[i] = r->flag[i] = 0;
    // Testing kMulti is enough to cover the domain and path fields too. They are filled only when
    // all of kHybrid is set, and 0x3000000 includes 0x1000000, so whatever may be filled later has
    // been cleared here.
    if (option & kMulti) {
      r->category_secondary[i] = r->category_security[i] = 0;
      r->hasmoreflag[i] = 0;
      r->matched_domain_length[i] = 0;
      memset(r->matched_domain[i], 0, sizeof r->matched_domain[i]);
      r->matched_path_length[i] = 0;
      memset(r->matched_path[i], 0, sizeof r->matched_path[i]);
    }
  }
}

// Common path of the matching-info and age-rating checks. param2 travels in the packet header and
// variant in the body; the two public wrappers pass fixed pairs, and a new wrapper must supply
// both.
template <class Record>
int check3_matching(HCTE handle, const char *url, int option, Record *r, int param2, uint32_t variant) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  // The kIab bit is refused because these records get no IAB columns; an option with kIabRev2
  // contains that bit and is refused as well.
  if (!url || !r || (option & kIab)) return KVT1_ERR_INVALIDPARAMETER;
  constexpr bool with_age = std::is_same_v<Record, category_result3_with_age_rating_s>;
  clear_matching(r, option);
  if constexpr (with_age) {
    // The age column is cleared and later filled under the same condition, all bits of 0x41000000.
    // With 0x1000000 alone the column is left as the caller passed it.
    if (all(option, kAge))
      for (int i = 0; i < kItems; ++i) r->age_rating[i] = 0;
  }
  auto b = new_body<deamon_packet_body_check3_t_>(url);
  // Must follow new_body, which zeroes the whole body.
  b->variant = variant;
  int rc = pt2::exchange(static_cast<handle_t_ *>(handle), DEAMON_CMD_CHECK_URL, option, param2, b.get(), b.get(),
                         sizeof *b);
  if (rc != 0) return rc;
  r->count = std::min(b->count, kItems);
  for (int i = 0; i < items_of(b->count); ++i) {
    r->category[i] = b->category[i];
    r->reputation[i] = b->reputation[i];
    r->level[i] = b->level[i];
    r->flag[i] = b->flag[i];
    if (option & kMulti) {
      r->category_secondary[i] = b->category_2nd[i];
      r->category_security[i] = b->category_3rd[i];
    }
    // Needs both bits of the mask; with kMulti alone the domain and path fields stay at the zeros
    // clear_matching wrote.
    if (all(option, kHybrid)) {
      r->hasmoreflag[i] = b->hasmoreflag[i];
      r->matched_domain_length[i] = b->matched_domain_length[i];
      // The slot is copied by the length the reply states, and copy_matched limits that length
      // itself.
      copy_matched(r->matched_domain[i], b->matched_domain[i], b->matched_domain_length[i]);
      r->matched_path_length[i] = b->matched_path_length[i];
      copy_matched(r->matched_path[i], b->matched_path[i], b->matched_path_length[i]);
    }
    if constexpr (with_age) {
      if (all(option, kAge)) r->age_rating[i] = b->age_rating[i];
    }
  }
  return 0;
}

}  // namespace

// Works like check3_matching but has no matched domain or path, and it clears and fills age_rating
// whatever the option says. Only the secondary and security columns depend on an option bit.
int check_url3_rev2_impl(HCTE handle, const char *url, int option, category_result3_rev2_s *r) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  if (!url || !r || (option & kIab)) return KVT1_ERR_INVALIDPARAMETER;
  r->count = 0;
  for (int i = 0; i < kItems; ++i) {
    r->category[i] = r->reputation[i] = r->level[i] = r->flag[i] = r->age_rating[i] = 0;
    if (option & kMulti) r->category_secondary[i] = r->category_security[i] = 0;
  }
  auto b = new_body<deamon_packet_body_check3_t_>(url);
  b->variant = 1;
  int rc =
      pt2::exchange(static_cast<handle_t_ *>(handle), DEAMON_CMD_CHECK_URL, option, 4, b.get(), b.get(), sizeof *b);
  if (rc != 0) return rc;
  r->count = std::min(b->count, kItems);
  for (int i = 0; i < items_of(b->count); ++i) {
    r->category[i] = b->category[i];
    r->reputation[i] = b->reputation[i];
    r->level[i] = b->level[i];
    r->flag[i] = b->flag[i];
    r->age_rating[i] = b->age_rating[i];
    if (option & kMulti) {
      r->category_secondary[i] = b->category_2nd[i];
      r->category_security[i] = b->category_3rd[i];
    }
  }
  return 0;
}

extern "C" {

// The plain record type makes check2_impl drop the reputation and age columns. Unlike the
// version-3 checks, this path does not test the option for IAB bits.
int kvt1_check_url2(HCTE handle, const char *url, int option, category_result2_s *result) {
  return check2_impl(handle, url, option, result, false);
}

int kvt1_check_url2_extra(HCTE handle, const char *url, int option, category_result2_extra_s *result) {
  return check2_impl(handle, url, option, result, true);
}

// Sends param2 4 with variant 3; the record type leaves out the age-rating code in
// check3_matching.
int kvt1_check_url3_with_matching_info(HCTE handle, const char *url, int option,
                                       category_result3_with_matching_info_s *result) {
  return check3_matching(handle, url, option, result, 4, 3);
}

// Sends param2 2 with variant 0; the record type switches on the age-rating code, which still
// waits for all kAge bits in the option.
int kvt1_check_url3_with_age_rating(HCTE handle, const char *url, int option,
                                    category_result3_with_age_rating_s *result) {
  return check3_matching(handle, url, option, result, 2, 0);
}

// Returns only the items that carry an IAB answer, moved together at the front of the record. The
// kIab bit is required here, the reverse of the other version-3 checks, and variant stays 0 from
// new_body.
int kvt1_check_iab3(HCTE handle, const char *url, int option, iab_category_result3_s *r) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  if (!url || !r || !(option & kIab)) return KVT1_ERR_INVALIDPARAMETER;
  r->count = 0;
  for (int i = 0; i < kItems; ++i) {
    r->iab_t1_category[i] = r->iab_t2_category[i] = r->level[i] = r->flag[i] = 0;
    r->iab_t3_category[i] = r->iab_t4_category[i] = 0;
    r->zol_content_rating[i] = r->zol_non_standard[i] = r->zol_illegal_content[i] = r->zol_brand_safe[i] = 0;
  }
  auto b = new_body<deamon_packet_body_check3_t_>(url);
  int rc =
      pt2::exchange(static_cast<handle_t_ *>(handle), DEAMON_CMD_CHECK_URL, option, 2, b.get(), b.get(), sizeof *b);
  if (rc != 0) return rc;
  // Write position in the record, never ahead of i. If the reply has three items and the middle
  // one is empty, items 0 and 2 land in places 0 and 1 and the count becomes 2.
  int n = 0;
  for (int i = 0; i < items_of(b->count); ++i) {
    // An item without tier-1 category and without any zol value carries
    // no IAB answer.
    if (b->iab_t1_category[i] == 0 && b->zol_content_rating[i] == 0 && b->zol_non_standard[i] == 0 &&
        b->zol_illegal_content[i] == 0 && b->zol_brand_safe[i] == 0)
      continue;
    r->iab_t1_category[n] = b->iab_t1_category[i];
    r->iab_t2_category[n] = b->iab_t2_category[i];
    r->iab_t3_category[n] = b->iab_t3_category[i];
    r->iab_t4_category[n] = b->iab_t4_category[i];
    r->zol_content_rating[n] = b->zol_content_rating[i];
    r->zol_non_standard[n] = b->zol_non_standard[i];
    r->zol_illegal_content[n] = b->zol_illegal_content[i];
    r->zol_brand_safe[n] = b->zol_brand_safe[i];
    // No reputation is copied into this record, so the flag bit that announces one is taken out.
    r->flag[n] = b->flag[i] & ~KVT1_CHECK3_FLAG_HASREPUTATION;
    // Levels are numbered anew after the skipping, so they run 0, 1, 2 without gaps instead of
    // following the reply.
    r->level[n] = n;
    ++n;
  }
  // May be 0 even though the reply had items; the call still returns 0.
  r->count = n;
  return 0;
}

// Asks for both bits of 0x30000000, so an option with only 0x10000000, which kvt1_check_iab3
// accepts, is an invalid parameter here. Items keep their reply positions and levels; none are
// skipped.
int kvt1_check_url3_with_iab_rev2(HCTE handle, const char *url, int option, category_result3_with_iab_rev2_s *r) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  if (!url || !r || !all(option, kIabRev2)) return KVT1_ERR_INVALIDPARAMETER;
  r->count = 0;
  for (int i = 0; i < kItems; ++i) {
    r->category[i] = r->iab_t1_category[i] = r->iab_t2_category[i] = r->reputation[i] = 0;
    r->level[i] = r->flag[i] = r->iab_t3_category[i] = r->iab_t4_category[i] = 0;
    r->zol_content_rating[i] = r->zol_non_standard[i] = r->zol_illegal_content[i] = r->zol_brand_safe[i] = 0;
    r->age_rating[i] = 0;
    if (option & kMulti) r->category_secondary[i] = r->category_security[i] = 0;
  }
  auto b = new_body<deamon_packet_body_check3_t_>(url);
  b->variant = 1;
  int rc =
      pt2::exchange(static_cast<handle_t_ *>(handle), DEAMON_CMD_CHECK_URL, option, 4, b.get(), b.get(), sizeof *b);
  if (rc != 0) return rc;
  r->count = std::min(b->count, kItems);
  for (int i = 0; i < items_of(b->count); ++i) {
    r->category[i] = b->category[i];
    r->iab_t1_category[i] = b->iab_t1_category[i];
    r->iab_t2_category[i] = b->iab_t2_category[i];
    r->reputation[i] = b->reputation[i];
    r->level[i] = b->level[i];
    r->flag[i] = b->flag[i];
    r->iab_t3_category[i] = b->iab_t3_category[i];
    r->iab_t4_category[i] = b->iab_t4_category[i];
    r->zol_content_rating[i] = b->zol_content_rating[i];
    r->zol_non_standard[i] = b->zol_non_standard[i];
    r->zol_illegal_content[i] = b->zol_illegal_content[i];
    r->zol_brand_safe[i] = b->zol_brand_safe[i];
    r->age_rating[i] = b->age_rating[i];
    if (option & kMulti) {
      r->category_secondary[i] = b->category_2nd[i];
      r->category_security[i] = b->category_3rd[i];
    }
  }
  return 0;
}

// Nothing is written to r until the exchange has succeeded, so after an error code it still holds
// the caller's old contents. Both options travel in the body, and the packet's own parameters are
// 0.
int kvt1_categorize_ip(HCTE handle, const char *url, const char *version, int option1, int option2,
                       categorize_result_s *r) {
  if (!handle) return KVT1_ERR_BADHANDLE;
  if (!url || !r) return KVT1_ERR_INVALIDPARAMETER;
  auto b = new_body<deamon_packet_body_categorize_t_>(url);
  b->option1 = option1;
  b->option2 = option2;
  // A null or empty version leaves the field zeroed as new_body made it.
  if (version && version[0])
    pt2::copy_text(b->category_group_version, sizeof b->category_group_version, version, strlen(version) + 1,
                   DEAMON_CTGM_VERSION_SLOT - 1);
  int rc = pt2::exchange(static_cast<handle_t_ *>(handle), DEAMON_CMD_CATEGORIZE, 0, 0, b.get(), b.get(), sizeof *b);
  if (rc != 0) return rc;
  r->count = std::min(b->count, kItems);
  for (int i = 0; i < items_of(b->count); ++i) {
    r->type[i] = b->type[i];
    r->category[i] = b->category[i];
    r->category_secondary[i] = b->category_2nd[i];
    r->category_security[i] = b->category_3rd[i];
    r->flag[i] = b->flag[i];
    r->reputation[i] = b->reputation[i];
    r->age_rating[i] = b->age_rating[i];
    r->country_code_length[i] = b->country_code_length[i];
    memset(r->country_code[i], 0, sizeof r->country_code[i]);
    // The length only decides whether there is a text; the copy itself ends at the slot's NUL or
    // at DEAMON_COUNTRY_SLOT - 1 characters. Otherwise the zeroed field reads as an empty string.
    if (b->country_code_length[i] > 0)
      pt2::copy_text(r->country_code[i], sizeof r->country_code[i], b->country_code[i], sizeof b->country_code[i],
                     DEAMON_COUNTRY_SLOT - 1);
    r->location_string_length[i] = b->location_string_length[i];
    memset(r->location_string[i], 0, sizeof r->location_string[i]);
    if (b->location_string_length[i] > 0)
      pt2::copy_text(r->location_string[i], sizeof r->location_string[i], b->location_string[i],
                     sizeof b->location_string[i], DEAMON_COUNTRY_SLOT - 1);
    // Readers walk category_group by this count: never past its 16 entries.
    int groups = std::clamp(b->category_group_count[i], 0, DEAMON_CATEGORY_GROUPS);
    r->category_group_count[i] = groups;
    // Clearing the whole row first leaves zeros after the last group, so with 3 groups entries 3
    // and up are 0 and not leftovers of an earlier call.
    memset(r->category_group[i], 0, sizeof r->category_group[i]);
    memcpy(r->category_group[i], b->category_group[i], sizeof(int) * static_cast<size_t>(groups));
    r->volume_index[i] = b->volume_index[i];
  }
  return 0;
}

// The null version sends an empty category_group_version.
int kvt1_categorize(HCTE handle, const char *url, int option1, int option2, categorize_result_s *result) {
  return kvt1_categorize_ip(handle, url, nullptr, option1, option2, result);
}

}  // extern "C"
