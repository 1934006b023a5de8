/* CCsMatchImage: what the URL and IP matchers share over one memory-mapped
 * image: the three image slots (current, standby, previous) and their life
 * (attach, standby, swap, release, detach), the version text, and the
 * category tables of the version set in force with their look-ups. A
 * matcher adds its pointer set and its search (CCsMatch for URL images,
 * CCsMatchIPDB for IP images) and fills in the hooks below.
 *
 * Sources: image life (cs_match_image.cpp), category tables and groups
 * (category_lookup.cpp). */
#ifndef KVT1_DATABASE_CS_MATCH_IMAGE_H
#define KVT1_DATABASE_CS_MATCH_IMAGE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "database/cs_common.h"
#include "database/image_map.h"
#include "database/version_set.h"

class CCsMatchImage : public CCsCommon {
 public:
  virtual ~CCsMatchImage();

  CCsMatchImage(const CCsMatchImage &) = delete;
  CCsMatchImage &operator=(const CCsMatchImage &) = delete;

  /* ---- Image life (cs_match_image.cpp) ----
   * All return 0 on success; the attach calls 2 (image_map::kAttachFailed)
   * when the file fails the checks or cannot be mapped, 4 when a small
   * image does not continue its main image's version. main_image_path is
   * read only by the small-database matcher. */
  int url_dbattach(int populate, const char *image_path, const char *main_image_path);
  int url_standby_dbattach(int populate, const char *image_path, const char *main_image_path);
  int url_swap_dbattach(int unused);
  int url_release_dbattach(int unused);
  int url_dbdetach();
  bool alreadyAttach(std::string &file_name);
  const char *GetDBVersionString();

  int check_mmap_file(const char *path);
  int check_file_head(std::string path, void *buffer, unsigned long length);
  int try_attach_mmap_file(int populate, std::string &path, unsigned long &length, int &fd, void *&map);
  int try_detach_release_and_standby_mmap();

  /* ---- Category version sets and tables (category_lookup.cpp) ---- */
  int SetCurrentCatVersionSet(std::string set);
  std::string GetCurrentCatVersionSet();
  int CheckCategoryInfo(VersionSetEntry_ &row, DynamicCategory &tables);

  int get_category_info(int category, CategoryInfo &out);
  int get_category_map(int category, MapInfo &out);
  int get_category_priority(int category, PriorityInfo &out);
  int get_iab_info(int category, int tier, CategoryInfo &out);
  int get_iab_map(int category, MapInfo &out);
  int get_reputation_info(int reputation, CategoryInfo &out);
  int get_reputation_map(int reputation, MapInfo &out);
  int get_age_rating_info(int age_rating, CategoryInfo &out);
  int get_age_rating_map(int age_rating, MapInfo &out);
  int get_category_group_info(int group, CategoryInfo &out);
  int get_categories(std::vector<int> &out);
  int get_iab_categories(int tier, std::vector<int> &out);
  int get_reputations(std::vector<int> &out);
  int get_age_ratings(std::vector<int> &out);
  int get_category_group(std::vector<int> &out);

  /* The image's version set rows, copied into one ACE_OS::malloc block
   * the caller frees: 0, KVT1_ERR_DATANOTFOUND (no rows),
   * KVT1_ERR_NOTENOUGHMEMORY or KVT1_ERR_INVALIDPARAMETER (a null output);
   * the outputs are null and 0 unless 0 is returned. */
  int get_cat_versionset_list(int unused, void **rows, uint64_t *size);
  /* The CTGM version of the set row in force, or KVT1_ERR_DATANOTFOUND. */
  int get_category_group_version(long &version);
  /* "GM", the category and its group into out: 0, or 1 when no group of
   * the set's own CTGM table holds it (whatever version is asked for). */
  int get_category_group_map(const char *version, int category, MapInfo &out);
  /* Binary search of ascending u32 ids lo..hi: 0 found, 1 not found (also
   * for hi < lo or category 0). */
  int ctggrp_binary_search(const unsigned char *ids, long lo, long hi, int category);

  /* For tests and tools: the category tables in force (null when none). */
  const DynamicCategory *GetDynamicCategory() const { return dyn_category_; }

 protected:
  CCsMatchImage();

  /* ---- What a matcher fills in ---- */
  /* Whether its pointer set holds an image. */
  virtual bool has_image() const = 0;
  /* The category part of its pointer set (empty when there is none). */
  virtual ImageCatPtrs_ current_cat_ptrs() const = 0;
  /* Whether the image mapped in slot is whole enough to become current
   * (a cut file is refused rather than served in part); logs why not. */
  virtual bool image_is_whole(const ImageSlot_ &slot, const char *fn) = 0;
  /* Makes the (whole) image of the current slot current: pointer set,
   * category tables (load_dyn_category), version text (take_version_text). */
  virtual void make_current() = 0;
  /* Forgets the pointer set and what was built from it. */
  virtual void clear_current() = 0;
  /* The small-database version rule, for a freshly mapped slot: false
   * refuses it with kAttachVersionMismatch. */
  virtual bool continues_main(const ImageSlot_ &slot, const char *main_image_path, const char *fn);
  /* What a matcher keeps beside an image follows its slot: a new current
   * image by url_dbattach, a new standby image, the swap (standby made
   * current, current made previous), the release of previous and standby. */
  virtual void on_attached() {}
  virtual void on_standby() {}
  virtual void on_swapped() {}
  virtual void on_released() {}
  /* A new version set text is in force. */
  virtual void version_set_changed() {}

  /* ---- For the matchers ---- */
  /* Detaches when anything is still held: the engines detach before they
   * delete a matcher, this only keeps a forgotten mapping from outliving
   * its object. For the matchers' destructors (the hooks are theirs). */
  void detach_if_held();
  void take_version_text(const void *image);
  const VersionSetEntry_ *version_set_entry(const ImageCatPtrs_ &ptrs) const;
  int load_dyn_category(const ImageCatPtrs_ &ptrs);
  /* The group of category in the set's own CTGM table, tried for version
   * (when not 0) and then the set's CTGM version; 0 and *group, or
   * KVT1_ERR_DATANOTFOUND. */
  int find_category_group(const ImageCatPtrs_ &ptrs, long version, int category, int *group);
  /* The group count of that CTGM table; false when there is none. */
  bool find_category_group_count(const ImageCatPtrs_ &ptrs, long version, int &count) const;
  /* Category tables of the version set in force; null when none. */
  DynamicCategory *current_dyn_category() const { return dyn_category_; }

  ImageSlot_ current_;  /* current image: path, descriptor, length, mapping */
  ImageSlot_ standby_;  /* "MMAP(3)" */
  ImageSlot_ previous_; /* "MMAP(2)" */
  char version_text_[1024];
  DynamicCategory *dyn_category_ = nullptr;
  std::string cat_versionset_;

 private:
  /* Maps image_path into slot; a failure is logged at fail_level. */
  int map_into_slot(ImageSlot_ &slot, int populate, const char *image_path, const char *fn, int fail_level);
};

#endif
