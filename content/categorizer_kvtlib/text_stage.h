/* What the text stages (readers and splitters) need of the sink chain and
 * of the trace log, in one place.
 *
 * A splitter stage is a class template over its sink stage; it builds the
 * sink chain, ends the page and, for the page text reader, sets the title
 * weight, all through text_sink_chain<Sink>. The primary template forwards
 * to static members of the sink stage; a sink chain that cannot carry
 * them specialises text_sink_chain instead. */
#ifndef KVT1_CONTENT_TEXT_STAGE_H
#define KVT1_CONTENT_TEXT_STAGE_H

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <string>

extern "C" int WriteLog(int level, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
/* The content trace switch of the trace log; every call site tests it. */
extern std::atomic<bool> uc_debug_enabled_;

template <class Sink>
struct text_sink_chain {
  /* The database pointer and settings types of the chain. */
  typedef typename Sink::db_type db_type;
  typedef typename Sink::context_type context_type;
  typedef typename Sink::result_type result_type;

  /* A new sink stage with its whole chain, for one page. */
  static boost::shared_ptr<Sink> create(const db_type &db, context_type *context) {
    return Sink::create_chain(db, context);
  }
  /* Ends the page and hands the chain's result over. */
  static void finish(Sink &sink, result_type &result) { sink.finish_page(result); }
  /* Sets the weight of the words pushed from now on and resets the
   * window's history; nothing for a chain without weights. */
  static void set_weight(Sink &sink, float weight) { sink.set_weight(weight); }
};

/* Whether a splitter stage takes no more words this page (its cap is
 * reached), so the rest of the page changes nothing; false for a stage
 * without a cap. */
template <class Splitter>
auto splitter_saturated(const Splitter &s, int) -> decltype(bool(s.saturated())) {
  return s.saturated();
}
template <class Splitter>
bool splitter_saturated(const Splitter &, long) {
  return false;
}

#endif
