/*
 * Classifies one page per call against a hash database opened beforehand. The settings object
 * carries data both ways: it supplies the page and the options, and it takes back the mark that
 * empties the result. From exec_categorizer_classify control goes to preprocessor, which picks a
 * reader and a splitter by the settings, and then to run, which lets the reader consume the page
 * and copies the result out. Calls must come in the order initialize, classify, finalize; classify
 * and finalize throw when the object is not initialized.
 */
#include "content/categorizer_kvtlib/simple_categorizer.h"

// The caller owns the returned object.
uc_simple_categorizer_t *uc_simple_categorizer_t::create() { return new uc_simple_categorizer_impl_t(); }

void uc_simple_categorizer_impl_t::initialize(std::string filename, bool readOnly, UcDebug &) {
  // A repeated call does nothing, even with another file name. After finalize the closed database
  // object is still held, so initializing again throws UC_SIMPLE_ERR_INITIALIZE.
  if (initialized) return;
  if (db) throw UC_SIMPLE_ERR_INITIALIZE;
  // An empty name is allowed and leaves db null; classification then gives empty results.
  if (!filename.empty()) {
    if (uc_debug_enabled_)
      WriteLog(4, "initialize", "uc_simple_categorizer_impl_t::initialize() filename=%s,readOnly=%d", filename.c_str(),
               readOnly ? 1 : 0);
    db.reset(new content_hash_db_t(filename, readOnly));
    db->open();
  }
  initialized = true;
}

void uc_simple_categorizer_impl_t::finalize(UcDebug &) {
  if (!initialized) throw std::string(UC_SIMPLE_ERR_FINALIZE) + UC_SIMPLE_ERR_FINALIZE_LABEL;
  if (db) db->close();
  initialized = false;
}

category_result_list uc_simple_categorizer_impl_t::exec_categorizer_classify(context_t *settings, UcDebug &debug) {
  category_result_list result;
  // Both settings are written anew on every call: a "yes" left by an earlier page would otherwise
  // clear this page's result.
  if (!initialized) throw std::string(UC_SIMPLE_ERR_CLASSIFY) + UC_SIMPLE_ERR_CLASSIFY_LABEL;
  (*settings)["window"] = "osb";
  (*settings)["no-meta-keywords"] = "no";
  std::stringstream input;
  std::ostringstream output;
  // The page text reader reads input_string where it is; only the title
  // and meta reader, which reads the page three times, needs a stream.
  if ((*settings)["html"] == "metakeyword") {
    setIOStream(settings, &input, &output, debug);
  } else {
    settings->input_stream = nullptr;
    settings->output_stream = &output;
  }
  // The classifier needs a database; a categoriser opened without one
  // answers every page with an empty result.
  if ((*settings)["window"] == "osb" && db) {
    if (uc_debug_enabled_) WriteLog(4, "exec_categorizer_classify", "preprocessor by classify_osb_bayes_t");
    try {
      result =
          preprocessor<out_dmp_osb_t, category_result_list, std::ostringstream, db_ptr>(settings, &output, debug, db);
    } catch (...) {
      // The streams die with this call: the settings must not keep pointing at them.
      settings->input_stream = nullptr;
      settings->output_stream = nullptr;
      throw;
    }
  }
  // Only the title and meta reader sets this mark, for a page with neither keywords nor
  // description.
  if ((*settings)["no-meta-keywords"] == "yes") result.clear();
  settings->input_stream = nullptr;
  settings->output_stream = nullptr;
  return result;
}

// Copies the page into the stream and rewinds it. The settings only borrow both streams, which
// belong to the caller and must be detached before they go.
void uc_simple_categorizer_impl_t::setIOStream(context_t *settings, std::stringstream *in, std::ostringstream *out,
                                               UcDebug &) {
  in->str((*settings)["input_string"]);
  in->clear();
  in->seekg(0);
  settings->input_stream = in;
  settings->output_stream = out;
}

// Returns the result by value because the reader, and its hold on the splitter, ends with the
// caller's block.
template <class Reader>
category_result_list uc_simple_categorizer_impl_t::run(Reader &reader, context_t *settings) {
  read_page(reader, settings, 0);
  // A page without meta texts never builds its result: it stays empty.
  return reader.splitter ? category_result_list(reader.splitter->result) : category_result_list();
}

// Chosen for readers that have read_text: the literal 0 passed by run matches int better than
// long. For a reader without it the return type is ill-formed, this overload drops out and the
// long one below is taken.
template <class Reader>
auto uc_simple_categorizer_impl_t::read_page(Reader &reader, context_t *settings, int)
    -> decltype(reader.read_text(std::string()), void()) {
  reader.read_text((*settings)["input_string"]);
}

template <class Reader>
void uc_simple_categorizer_impl_t::read_page(Reader &reader, context_t *settings, long) {
  // Needs input_stream to be set, which the classify call does only in "metakeyword" mode.
  reader.read(*settings->input_stream);
}

// Two independent choices, the reader by "html" and the splitter by "encodings", give four
// combinations. Each is a separate type, so the branches cannot share one reader variable.
template <class Output, class Result, class Stream, class Database>
Result uc_simple_categorizer_impl_t::preprocessor(context_t *settings, Stream *, UcDebug &, Database database) {
  const bool trace = uc_debug_enabled_;
  if (trace) WriteLog(4, "preprocessor", "preprocessor begin");
  const std::string html = (*settings)["html"];
  const std::string encodings = (*settings)["encodings"];
  const bool wakati = is_wakati(encodings);
  if (trace) {
    WriteLog(4, "preprocessor", "mode=%s", html.c_str());
    WriteLog(4, "preprocessor", "enc=%s", encodings.c_str());
    WriteLog(4, "preprocessor", "iswakati=%d", wakati ? 1 : 0);
  }
  // The settings the readers are built with; the splitters read them again.
  (*settings)["han2zen"];
  if (html != "metakeyword") (*settings)["split"];

  // Both splitters are built over the same sink type and result type, so the readers differ only
  // in how text is cut into words.
  typedef split_cr_t<Output> sink_t;
  typedef split_text_t<sink_t, Result> kind_splitter_t;
  typedef wakati_text_t<sink_t, Result> wakati_splitter_t;
  Result result;
  if (html == "metakeyword") {
    if (wakati) {
      in_html_meta_t<wakati_splitter_t> reader(database, settings);
      result = run(reader, settings);
    } else {
      in_html_meta_t<kind_splitter_t> reader(database, settings);
      result = run(reader, settings);
    }
  } else {
    if (wakati) {
      in_html_ws_t<wakati_splitter_t> reader(database, settings);
      result = run(reader, settings);
    } else {
      in_html_ws_t<kind_splitter_t> reader(database, settings);
      result = run(reader, settings);
    }
  }
  if (trace) WriteLog(4, "preprocessor", "preprocessor complete");
  return result;
}
