/* In-process categorise of a URL or an IP address into the caller's
 * categorize_result_s: IP database first, then the URL databases and the
 * user database, up to ten items. */
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cloud/hybrid_flow.h"
#include "common/log/trace_log.h"
#include "common/url_components.h"
#include "engines/categorize_record.h"
#include "engines/categorize_request.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_check.h"
#include "engines/local_categorize.h"
#include "engines/sc_engine.h"
#include "kvt1.h"
#include "src/linux/libkvt1_embedded_client/library_check.h"
#include "src/linux/libkvt1_embedded_client/pt3_impl.h"
#include "telemetry/telemetry_log.h"
#include "telemetry/telemetry_records.h"

namespace {

// Length of the sources arrays handed to the two check2 steps. Their sink stores sources[n]
// without a bounds check, so this must not be smaller than the number of items one step can
// produce.
constexpr int kMaxItems = 10;

// Copies at most 255 bytes and always ends the text with a zero. The stored length is that of the
// cut text, without the terminator: a 300-byte source gives length 255 and the zero in dst[255].
void copy_text(char (&dst)[256], int *length, const std::string &src) {
  const size_t n = std::min<size_t>(src.size(), 255);
  memcpy(dst, src.data(), n);
  dst[n] = '\0';
  *length = static_cast<int>(n);
}

/* Puts categorise items into the caller's record at its count. */
class record_sink : public categorize_items::sink {
 public:
  explicit record_sink(categorize_result_s *rec) : rec_(rec) {}
  int count() override { return rec_->count; }
  // Appends at the current count and raises the count last, so a slot is complete before it is
  // counted. There is no limit test here; the ten-item limit has to be kept by whoever calls put,
  // which is what count() is for.
  void put(const categorize_items::item_t &it) override {
    const int n = rec_->count;
    categorize_items::put_numbers(
        it, n,
        {rec_->type, rec_->category, rec_->category_secondary, rec_->category_security, rec_->flag, rec_->reputation,
         rec_->age_rating, rec_->category_group_count, rec_->category_group, rec_->volume_index});
    // An item without texts leaves both text slots and their lengths as the caller's record had
    // them.
    if (it.with_texts) {
      copy_text(rec_->country_code[n], &rec_->country_code_length[n], it.country_code);
      copy_text(rec_->location_string[n], &rec_->location_string_length[n], it.location_string);
    }
    /* The public record has no matched fields. */
    ++rec_->count;
  }

 private:
  categorize_result_s *rec_;
};

// The sink stays owned by the caller and has to outlive every use of the returned writer;
// do_categorize_local keeps both for the length of one call.
categorize_items::writer_t record_writer(handle_t_ *h, record_sink *out, const char *version, const char *fn) {
  categorize_items::writer_t w;
  w.handle = h;
  w.out = out;
  w.version = version;
  w.function = fn;
  w.prefix = "categorize_result->";
  /* The in-process cloud IP writer keeps the answer's whole flag byte. */
  w.cloud_ip_keeps_local = true;
  return w;
}

/* ---- hybrid ---- */

class categorize_record_host : public hybrid::categorize_host {
 public:
  categorize_record_host(handle_t_ *h, categorize_result_s *rec) : h_(h), sink_(rec) {}

  int check2_url(CUrlComponents &u, int option, int databases, const std::string &url_text,
                 hybrid::check2_items *out) override {
    // Zeroed first because the items are taken over whatever the step returns: a step that stops
    // before it sets a count then hands over zero items.
    category_result2_extra_s r;
    memset(&r, 0, sizeof r);
    int sources[kMaxItems] = {0};
    const int ret = do_check_url2_fc(h_, u, option, &r, sources, url_text.c_str(), databases);
    take_check2(r, sources, out);
    return ret;
  }

  // The text argument is not used, since do_check_url2_sc reads the original text from the parsed
  // URL itself. The step's return code goes through user_db_result before the flow sees it.
  int check2_user(CUrlComponents &u, int option, const std::string &, hybrid::check2_items *out) override {
    category_result2_extra_s r;
    memset(&r, 0, sizeof r);
    int sources[kMaxItems] = {0};
    const int ret = user_db_result(h_, do_check_url2_sc(h_, u, option, &r, sources));
    take_check2(r, sources, out);
    return ret;
  }

  int count() override { return sink_.count(); }
  void put(const hybrid::categorize_item &it) override { sink_.put(it); }

 private:
  handle_t_ *h_;
  record_sink sink_;
};

// The flow works only through the host: it gets look-up results from check2_url and check2_user
// and stores its items with put, which appends to rec.
int do_categorize_hybrid(handle_t_ *h, CUrlComponents &url, const char *version, int option1, int option2,
                         categorize_result_s *rec) {
  static const char *fn = "do_categorize_hybrid";
  hybrid::categorize_params p;
  p.handle = h;
  p.flow_function = fn;
  p.writer_function = fn;
  p.prefix = "categorize_result->";
  p.writer_prefix = "categorize_result->";
  p.cloud_ip_keeps_local = true;
  /* The public record marks small-database answers as local ones and has
   * no matched fields. */
  p.small_source = 0x4;
  p.cache_matched = false;
  p.version = version;
  categorize_record_host host(h, rec);
  return hybrid::categorize(p, host, url, option1, option2);
}

// Uses the same sink as the hybrid path, here wrapped in a writer, so both paths fill the record
// by the same rules.
int do_categorize_local(handle_t_ *h, CUrlComponents &url, const char *version, int option1, int option2,
                        categorize_result_s *rec) {
  static const char *fn = "do_categorize_local";
  record_sink out(rec);
  return categorize_local(record_writer(h, &out, version, fn), url, option1, option2, fn);
}

/* The record of a categorise call. Without items every list is empty; an
 * item whose group count is negative shows a row of zeros, as this record
 * always has. */
void write_record(int option1, int option2, const char *url, const categorize_result_s &r) {
  telemetry_record t = telemetry_record::categorize("kvt1_categorize", option1, option2, 0);
  t.items(r.count).url(url);
  // The cap matches the 16 rows of zeroed below and keeps both loops inside it.
  const int n = std::min(r.count, 16);
  if (n > 0) {
    t.categories(r.category).secondary(r.category_secondary).security(r.category_security).flags(r.flag);
    t.reputation(r.reputation).age_rating(r.age_rating).volume_index(r.volume_index);
    t.country_code(r.country_code).location_string(r.location_string);
    int zeroed[16][kTelemetryGroupsPerItem];
    const int(*groups)[kTelemetryGroupsPerItem] = r.category_group;
    // The copy is made only when some count is negative; otherwise the record's own rows are
    // passed on. With counts 2 and -1, row 0 is copied, row 1 becomes zeros, and the counts
    // themselves are still passed as 2 and -1.
    if (std::any_of(r.category_group_count, r.category_group_count + n, [](int c) { return c < 0; })) {
      for (int i = 0; i < n; ++i)
        for (int g = 0; g < kTelemetryGroupsPerItem; ++g)
          zeroed[i][g] = r.category_group_count[i] < 0 ? 0 : r.category_group[i][g];
      groups = zeroed;
    }
    t.category_groups(r.category_group_count, groups);
  }
  t.write();
}

}  // namespace

// A bad handle or a null argument leaves the record untouched, while an invalid URL leaves it with
// a count of 0.
int categorize_impl(void *handle, const char *url, const char *version, int option1, int option2,
                    categorize_result_s *result) {
  static const char *fn = "categorize_impl";
  if (check_ctc_handle(handle) != 0) return KVT1_ERR_BADHANDLE;
  if (!url || !result) return KVT1_ERR_INVALIDPARAMETER;
  handle_t_ *h = static_cast<handle_t_ *>(handle);
  result->count = 0;
  CUrlComponents u;
  bool hybrid = false;
  // Takes option1 by address, so a value changed here is the one that the look-up and the
  // telemetry record get. It also decides which of the two paths runs.
  if (categorize_prepare(u, url, &option1, option2, fn, &hybrid) != 0) return KVT1_ERR_INVALIDURL;
  int r;
  {
    // The inner block ends the reader's hold on the reload gate before telemetry is written, so
    // that output does not extend it.
    reload_reader_t_ reader(reload_manager);
    r = hybrid ? do_categorize_hybrid(h, u, version, option1, option2, result)
               : do_categorize_local(h, u, version, option1, option2, result);
  }
  if (r == 0 && !telemetry_log_disabled()) write_record(option1, option2, url, *result);
  return r;
}
