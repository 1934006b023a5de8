/* CCsMatch: the matcher over one memory-mapped URL database image (main,
 * small or user database). The image life and the category tables it
 * shares with the IP matcher are CCsMatchImage's; the class is split over
 * several sources: the URL image's pointer set and bucket bitmaps
 * (cs_match_life.cpp), URL matching (cs_match_url.cpp), check-2 matching
 * (cs_match_check2.cpp) and the keyword database (keyword_db.cpp). */
#ifndef KVT1_CS_MATCH_H
#define KVT1_CS_MATCH_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "database/bucket_bits.h"
#include "database/cs_match_image.h"
#include "database/image_map.h"
#include "database/keyword_db.h"
#include "database/shm_ptr_hash.h"
#include "database/url_match_result.h"
#include "database/version_set.h"

class CUrlComponents;
namespace cs_walk {
struct PreparedMatch;
}

class CCsMatch : public CCsMatchImage {
 public:
  CCsMatch();
  virtual ~CCsMatch();

  /* ---- Image life (cs_match_image.cpp, this image's part in
   * cs_match_life.cpp) ---- */
  int SetIgnoreProtocolPortMatching(const char *value);
  int SetUnsupportedUrlCheck(const char *value);

  /* Fixed layout of the pointer set; returns the basic image size. */
  long SetShmPtr(const void *image, unsigned long data_length, unsigned long unused, ShmPtrHash_ *ptrs);
  int SetShmExtraPtr(ShmPtrHash_ *ptrs);
  int try_attach_mmap_ptr(void *image);
  bool matach_mmap_version(ShmHead_ &main_head, ShmHead_ &small_head);

  /* Read access for the matching code and the engines. */
  const ShmPtrHash_ &GetShmPtr() const { return shm_ptr_; }
  uint64_t GetCurrentLength() const { return current_.length; }
  /* The bucket filter of the current image (bucket_bits.h); without words
   * when there is none (matching then reads every bucket). */
  const BucketBits_ &BucketBits() const { return bucket_bits_; }
  bool IgnoreProtocolPortMatching() const { return ignore_protocol_port_matching_; }
  bool UnsupportedUrlCheck() const { return unsupported_url_check_; }

  /* ---- Category version sets over this pointer set (cs_match_life.cpp) ---- */
  const VersionSetEntry_ *GetVersionSetEntry(const ShmPtrHash_ *ptrs, const char *set);
  int SetDynCategory(ShmPtrHash_ *ptrs);

  /* ---- Category groups over this pointer set (cs_match_life.cpp) ---- */
  int search_dyn_ctggrp(const ShmPtrHash_ *image, long version, int category, int *group);
  /* Always 0; count is left alone when the set has no CTGM table. */
  long get_category_group_count(const char *version, int &count);

  /* ---- URL matching (cs_match_url.cpp) ---- */
  int url_match3(const char *matching_url, int option, url_match3_r_ *r, CUrlComponents &url);
  /* The same; prep (may be null) carries what an earlier call of the same
   * check prepared from the same matching_url, on this or another matcher. */
  int url_match3(const char *matching_url, int option, url_match3_r_ *r, CUrlComponents &url,
                 cs_walk::PreparedMatch *prep);
  /* url_match3 of n texts: results[i] and rs[i] are what url_match3 gives
   * for matching_urls[i] and *urls[i]. The image reads of several texts are
   * started before any of them is decided, so that their memory latencies
   * overlap. Returns 0. */
  /* True when url_match3(matching_url, option, r, url, prep) on this small
   * image certainly answers URL_MATCH_NOT_FOUND with no hit and writes no
   * line: no fixed answer, and every level misses the bucket filter. prep
   * is filled (when it was not) for the next matcher of the check. False
   * when that cannot be told without the call. */
  bool url_match3_misses(const char *matching_url, int option, CUrlComponents &url, cs_walk::PreparedMatch *prep);
  int url_match3_many(size_t n, const char *const *matching_urls, int option, url_match3_r_ *rs,
                      CUrlComponents *const *urls, int *results);
  /* Texts a batch prepares and starts the reads of at once: enough to
   * overlap their memory latencies, few enough that what the first one
   * read is still cached when it is decided. */
  static constexpr size_t kMatch3Group = 16;
  /* The first step of a batch: each of the n texts (at most kMatch3Group)
   * prepared into preps[i] as url_match3 prepares it, and the image reads
   * of their walks started on each matcher given (null ones skipped), wave
   * by wave over the whole batch. url_match3 with preps[i] then takes the
   * preparation over. A text that cannot be prepared leaves preps[i]
   * unfilled, for url_match3 to refuse it with its own log lines. */
  static void prefetch_match3(size_t n, const char *const *matching_urls, cs_walk::PreparedMatch *preps,
                              CCsMatch *const *matchers, size_t matcher_count);
  int url_match3_unspported_url_only(const char *matching_url, int option, url_match3_r_ *r, CUrlComponents &url);
  bool is_unsupported_url(CUrlComponents &url);
  /* The fixed answer of url where unsupported URLs are checked: its
   * category, or 0 when it is matched as any other. */
  int fixed_category(CUrlComponents &url);
  bool is_reverse_lookup_address(CUrlComponents &url);
  int get_domain_fromlist_by_level(unsigned char *out, std::vector<std::string> &labels, int level);
  long search_hash_from_map(const uint64_t *hashes, uint32_t a, uint32_t b, uint64_t hash, std::vector<uint32_t> &out);
  int convert_tld(const unsigned char *table, uint64_t table_size, uint64_t hash, uint64_t *out);
  int convert_tld2(const unsigned char *table, uint64_t table_size, uint64_t hash, uint64_t *out_hash,
                   long *out_length);
  int tld_binary_search(const unsigned char *values, long lo, long hi, uint64_t hash);
  int match_cslpath(const unsigned char *path, unsigned long path_length, unsigned short entry_length);
  int SetUserDB(bool on);
  bool IsUserDB() const { return user_db_; }

  /* ---- Check-2 matching (cs_match_check2.cpp) ---- */
  int url_match2(const char *matching_url, int option, url_match2_r_ *r, CUrlComponents &url);
  long get_result(const burldata_ *b, urldata_ *u, url_match2_r_ *r, int category, const unsigned char *domain_text);
  long get_result_domain(const burldata_ *b, urldata_ *u, char *out, const unsigned char *domain_text);
  long get_result_path(const burldata_ *b, urldata_ *u, char *out);
  int get_longest_result_index(url_match2_r_ *r);
  long url_match_turl_extract_longest_result(url_match2_r_ *r);
  int url_match_turl_get_unmatching_path(const char *matching_url, int unused, int category, int domain_length,
                                         int path_length, unsigned char flag, url_match2_r_ *r, int category_2nd,
                                         int category_3rd, int reputation, int age_rating, CUrlComponents &url);
  long split_matched_url(const char *turl, char *scheme, char *domain, char *path);
  long url_match_turl_join_longest_result(url_match2_r_ *r, int index);

  /* ---- Keyword database (keyword_db.cpp) ---- */
  static long InitKeywordDB();
  long SetKeywordDBEnable(const char *value);
  long SetKeywordDBPassword(const char *pass_phrase);
  int UpdateKeywordDB(std::string &path);
  int ReloadKeywordDB();
  long ClearTemporaryKeywordDB();
  const void *FiniKeywordDB();
  const char *GetKeywordDBVersionString();
  int keyworddb_match3(const char *matching_url, int option, url_match3_r_ *r, CUrlComponents &url, int result);

 protected:
  bool has_image() const override { return shm_ptr_.pShmHead != nullptr; }
  ImageCatPtrs_ current_cat_ptrs() const override;
  /* The head, fixed region and block chain lie inside the mapping. */
  bool image_is_whole(const ImageSlot_ &slot, const char *fn) override;
  /* Pointer set, category tables and version text of the current slot. */
  void make_current() override;
  void clear_current() override;
  /* The small database's image continues the main image's version. */
  bool continues_main(const ImageSlot_ &slot, const char *main_image_path, const char *fn) override;
  /* The bucket bitmaps follow their images' slots. */
  void on_attached() override;
  void on_standby() override;
  void on_swapped() override;
  void on_released() override;
  /* The small-database version rule against the image at main_image_path. */
  bool small_version_matches(const void *small_map, const char *main_image_path);

  ShmPtrHash_ shm_ptr_; /* positions in the current image */
  bool ignore_protocol_port_matching_;
  bool unsupported_url_check_;

  bool user_db_ = false;
  CKeywordDB keyworddb_;
  /* Bucket filters of the current, standby and previous images: anonymous
   * memory sized to what each image holds (2 MiB at most, on huge pages
   * where the system gives them). Built when an image is attached or put
   * on standby, so that a swap only moves pointers; the previous one lives
   * as long as its image. */
  BucketBits_ bucket_bits_;
  BucketBits_ standby_bucket_bits_;
  BucketBits_ previous_bucket_bits_;
};

#endif
