/* How the text stages build, end and weight the sink chains of the
 * content library: the OSB classifier sink, the strip-HTML word sink and
 * the joined words of HTML stripping. */
#ifndef KVT1_CONTENT_TEXT_SINKS_H
#define KVT1_CONTENT_TEXT_SINKS_H

#include <boost/make_shared.hpp>
#include <vector>

#include "content/categorizer_kvtlib/sinks.h"
#include "content/categorizer_kvtlib/text_stage.h"
#include "content/preprocessor_kvtlib/config.h"

typedef uc_simple_categorizer_sinks_t::split_cr_t<out_dmp_osb_t> osb_split_cr_t;
typedef uc_simple_categorizer_sinks_t::split_cr_t<dump_simple_impl_t> dump_split_cr_t;
typedef uc_simple_categorizer_sinks_t::split_cr_t<joined_words_t> joined_split_cr_t;

template <>
struct text_sink_chain<osb_split_cr_t> {
  typedef boost::shared_ptr<content_hash_db_t> db_type;
  typedef context_t context_type;
  typedef category_result_list result_type;

  static boost::shared_ptr<osb_split_cr_t> create(const db_type &db, context_type *context) {
    boost::shared_ptr<osb_split_cr_t> sink = boost::make_shared<osb_split_cr_t>();
    sink->sink = out_dmp_osb_t::create(db, 0, context);
    return sink;
  }
  static void finish(osb_split_cr_t &sink, result_type &result) {
    sink.flush();
    result = sink.sink->result;
  }
  static void set_weight(osb_split_cr_t &sink, float weight) {
    classify_osb_t &stage = *sink.sink->classifier;
    stage.weight = weight;
    stage.window.x = weight;
    stage.window.history.reset();
  }
};

template <>
struct text_sink_chain<dump_split_cr_t> {
  typedef boost::shared_ptr<content_hash_db_t> db_type;
  typedef context_t context_type;
  typedef std::vector<std::string> result_type;

  static boost::shared_ptr<dump_split_cr_t> create(const db_type &, context_type *) {
    boost::shared_ptr<dump_split_cr_t> sink = boost::make_shared<dump_split_cr_t>();
    sink->sink = boost::make_shared<dump_simple_impl_t>();
    return sink;
  }
  static void finish(dump_split_cr_t &sink, result_type &result) { result = sink.sink->words; }
  static void set_weight(dump_split_cr_t &, float) {}  // the word list has no weights
};

template <>
struct text_sink_chain<joined_split_cr_t> {
  typedef boost::shared_ptr<content_hash_db_t> db_type;
  typedef context_t context_type;
  typedef std::string result_type;

  static boost::shared_ptr<joined_split_cr_t> create(const db_type &, context_type *) {
    boost::shared_ptr<joined_split_cr_t> sink = boost::make_shared<joined_split_cr_t>();
    sink->sink = boost::make_shared<joined_words_t>();
    return sink;
  }
  // The page is done: its text moves to the splitter's result.
  static void finish(joined_split_cr_t &sink, result_type &result) { result.swap(sink.sink->text); }
  static void set_weight(joined_split_cr_t &, float) {}  // the text has no weights
};

#endif
