/* The content handles: single-language (one categoriser over one
 * language's database) and multi-language (one single-language handle per
 * configured language, chosen per text by language detection). */
#ifndef KVT1_CONTENT_EXTRA_HANDLE_H
#define KVT1_CONTENT_EXTRA_HANDLE_H

#include <map>
#include <string>

#include "content/categorizer_kvtlib/simple_categorizer.h"
#include "content/kvtext/trace_log.h"
#include "content/preprocessor_kvtlib/config.h"
#include "kvt1.h"

class kvt1_extra_handle_impl_t : public kvt1_extra_handle_t {
 public:
  UcDebug tracer;
  uc_simple_categorizer_t *categorizer;
  std::map<std::string, int> categories;
  std::string lang;
  std::string config_path;
  std::string db_path;
  context_t settings;

  kvt1_extra_handle_impl_t();
  ~kvt1_extra_handle_impl_t() override;
  kvt1_extra_handle_impl_t(const kvt1_extra_handle_impl_t &) = delete;
  kvt1_extra_handle_impl_t &operator=(const kvt1_extra_handle_impl_t &) = delete;

  int init(const char *path, int options, const char *lang) override;
  /* KVT1_ERR_FILEOPENFAIL also when the database yields no category (its
   * list missing, unreadable or refused): such a handle could only ever
   * answer "uncategorised". */
  int begin() override;
  int end(int options) override;
  int check_contents(const char *text, int options, category_result_ex1_s *result) override;

  /* The page in UTF-8 by this handle's candidates, then its words. */
  void strip_page(const std::string &page, std::string *words);
  /* The page in UTF-8 by this handle's candidates: of those that convert
   * it, the one whose words read best as the handle's language. Returns
   * that reading's score (1 when no judging was needed, 0 when nothing
   * converted). */
  double convert_page(const std::string &page, std::string *converted);
  /* The settings' candidate key. */
  std::string encodings();

 private:
  bool begun_ = false;
};

class kvt1_extra_handle_m_impl_t : public kvt1_extra_handle_m_t {
 public:
  std::string extra_dl_lang;
  std::map<std::string, kvt1_extra_handle_t *> handles;

  kvt1_extra_handle_m_impl_t();
  /* Deletes the handles still held (a begin that failed part-way, or a
   * handle deleted without end). */
  ~kvt1_extra_handle_m_impl_t() override;
  kvt1_extra_handle_m_impl_t(const kvt1_extra_handle_m_impl_t &) = delete;
  kvt1_extra_handle_m_impl_t &operator=(const kvt1_extra_handle_m_impl_t &) = delete;

  int init(const char *path, int options, const char *lang) override;
  /* A language whose begin fails is ended, deleted and left out; with no
   * language left, KVT1_ERR_FILEOPENFAIL. */
  int begin() override;
  int end(int options) override;
  int check_contents(const char *text, int options, category_result_ex1_s *result) override;

  /* The content check of a raw page: converted, stripped, detected and
   * classified by the chosen language's handle. A page that is not UTF-8
   * after its declared charset (or holds shift bytes) is tried with each
   * language's candidates, and taken in the conversion whose words read
   * best as the language of its row. */
  int check_page(const std::string &page, int options, category_result_ex1_s *result);
  /* The page in UTF-8 as check_page reads it. */
  std::string convert_page(const std::string &page);

  /* The handle for a detected code: exact key; "zh" for "zh-cn" and
   * "zh-tw"; then "en"; then the first. Null when there is none. */
  kvt1_extra_handle_t *choose(const std::string &detected, bool trace);
  /* Whether the handle under key serves the detected code itself. */
  static bool serves(const std::string &key, const std::string &detected);
};

#endif
