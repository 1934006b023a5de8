/* The simple categoriser: classifies one page against the hash database of
 * one language through a pipeline built for the page from its settings. */
#ifndef KVT1_CONTENT_SIMPLE_CATEGORIZER_H
#define KVT1_CONTENT_SIMPLE_CATEGORIZER_H

#include <boost/shared_ptr.hpp>
#include <sstream>
#include <string>

#include "content/categorizer_kvtlib/in_html_meta.h"
#include "content/categorizer_kvtlib/in_html_ws.h"
#include "content/categorizer_kvtlib/split_text.h"
#include "content/categorizer_kvtlib/text_sinks.h"
#include "content/categorizer_kvtlib/wakati_text.h"
#include "content/kvtext/trace_log.h"
#include "content/preprocessor_kvtlib/config.h"

class uc_simple_categorizer_t {
 public:
  /* A new uc_simple_categorizer_impl_t; the caller deletes it. */
  static uc_simple_categorizer_t *create();
  /* Opens the database (none for an empty filename); nothing when already
   * open; throws when a closed database would be opened again. */
  virtual void initialize(std::string filename, bool readOnly, UcDebug &debug) = 0;
  /* Closes the database; throws when not initialised. */
  virtual void finalize(UcDebug &debug) = 0;
  /* One page, settings["input_string"]; throws when not initialised. */
  virtual category_result_list exec_categorizer_classify(context_t *settings, UcDebug &debug) = 0;
  virtual ~uc_simple_categorizer_t() {}
};

/* Thrown texts, byte-exact: callers and log readers match them. */
#define UC_SIMPLE_ERR_FINALIZE "[ERROR] finalize処理エラー：初期化処理が終了していません。 @"
#define UC_SIMPLE_ERR_FINALIZE_LABEL "finalize@categorizer_common"
#define UC_SIMPLE_ERR_INITIALIZE "[ERROR] initialize処理エラー：Databaseは既にオープンされています。"
#define UC_SIMPLE_ERR_CLASSIFY "[ERROR] 不正な呼出し：初期化処理が終了していません。 @"
#define UC_SIMPLE_ERR_CLASSIFY_LABEL "exec_categorizer_classify"

class uc_simple_categorizer_impl_t : public uc_simple_categorizer_t, public uc_simple_categorizer_sinks_t {
 public:
  typedef boost::shared_ptr<content_hash_db_t> db_ptr;
  typedef split_cr_t<out_dmp_osb_t> osb_sink_t;

  bool initialized = false;
  db_ptr db;

  void initialize(std::string filename, bool readOnly, UcDebug &debug) override;
  void finalize(UcDebug &debug) override;
  category_result_list exec_categorizer_classify(context_t *settings, UcDebug &debug) override;

  void setIOStream(context_t *settings, std::stringstream *in, std::ostringstream *out, UcDebug &debug);

  /* Builds the reader and splitter that the settings choose, reads the page
   * (settings["input_string"]) and returns the splitter's result. */
  template <class Output, class Result, class Stream, class Database>
  Result preprocessor(context_t *settings, Stream *out, UcDebug &debug, Database database);

  /* Whether the encodings key selects the morphological splitter. */
  static bool is_wakati(const std::string &encodings) {
    return encodings == "ja" || encodings == "zh" || encodings == "zh_hans" || encodings == "zh_hant";
  }

 private:
  template <class Reader>
  static category_result_list run(Reader &reader, context_t *settings);
  // The page text reader reads input_string itself; the title and meta
  // reader reads the stream set up over it.
  template <class Reader>
  static auto read_page(Reader &reader, context_t *settings, int) -> decltype(reader.read_text(std::string()), void());
  template <class Reader>
  static void read_page(Reader &reader, context_t *settings, long);
};

#endif
