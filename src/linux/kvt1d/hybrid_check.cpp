// The daemon's side of the hybrid flows (cloud/hybrid_flow.h): its global
// handle, its single-URL version-2 look-ups and categorise writers, and
// the request bodies the items go into.
#include "src/linux/kvt1d/hybrid_check.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "cloud/hybrid_flow.h"
#include "cloud/hybrid_lookup.h"
#include "common/log/trace_log.h"
#include "common/url_components.h"
#include "engines/user_db_result.h"
#include "kvt1.h"
#include "src/linux/kvt1d/check_bodies.h"
#include "src/linux/kvt1d/check_url_detail.h"
#include "src/linux/kvt1d/deamon_handle.h"

using namespace l2_detail;

bool is_cloud_check(const deamon_packet_body_check2_t_ &body, int j, const CUrlComponents &url) {
  if (j < 0 || j >= DEAMON_RESULT_ITEMS) return false;
  return CloudMatching::is_cloud_check(body.category[j], body.flag[j], body.matched_index[j], body.matched_length[j],
                                       url);
}

namespace {

/* A check2 body for one URL: its text (positions are measured in it). */
void prepare(deamon_packet_body_check2_t_ *c, const std::string &text) {
  // Zeroing first gives a count of 0 and empty items. categorize_body_host relies on it, as it
  // takes the items over whatever the look-up returned.
  memset(c, 0, sizeof *c);
  copy_bounded(c->url, sizeof c->url, text.data(), text.size(), sizeof c->url - 1);
}

// The packet body's ten items are the flows' ten.
static_assert(DEAMON_RESULT_ITEMS == hybrid::kMaxItems, "packet body and hybrid items differ");

// Hands the body's arrays over as a view built by position: the order in the braces has to follow
// the field order of take_check2's argument, since two swapped arrays of one element type would
// still compile. sources is null for a look-up without one.
void take_items(const deamon_packet_body_check2_t_ &c, const int *sources, hybrid::check2_items *out) {
  hybrid::take_check2({c.count, c.category, c.category_2nd, c.category_3rd, c.flag, c.matched_index, c.matched_length,
                       c.reputation, c.age_rating, sources},
                      out);
}

// Clamps length at both ends before the copy: a negative one gives an empty string, and one of
// DEAMON_MATCHED_TEXT_SLOT or more keeps the first DEAMON_MATCHED_TEXT_SLOT - 1 bytes. src needs
// no terminator but must have the clamped number of bytes readable.
void copy_matched(char *dst, const char *src, int length) {
  const size_t n = std::min<size_t>(std::max(0, length), DEAMON_MATCHED_TEXT_SLOT - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Connects hybrid::check_url3 to a version-3 body: the flow asks check2 for the local answer and
// hands finished items back through put and set_count. The body is borrowed, so it has to outlive
// the host.
class check3_body_host : public hybrid::check3_host {
 public:
  explicit check3_body_host(deamon_packet_body_check3_t_ *body) : b_(body) {}

  int check2(CUrlComponents &u, int option, int databases, const std::string &url_text,
             hybrid::check2_items *out) override {
    deamon_packet_body_check2_t_ c;
    prepare(&c, url_text);
    const int r = L2_1_E007_S2_do_check_url2(u, option, &c, false, databases);
    // Set before the result is looked at, so a failed look-up leaves the flow with no items even
    // if the body was partly filled.
    out->count = 0;
    if (r == 0) take_items(c, nullptr, out);
    return r;
  }

  void put(int n, const hybrid::check3_item &it) override {
    b_->category[n] = it.category;
    b_->level[n] = it.level;
    b_->reputation[n] = it.reputation;
    b_->flag[n] = it.flag;
    b_->category_2nd[n] = it.category_2nd;
    b_->category_3rd[n] = it.category_3rd;
    // Fields whose with_ flag is off are left as the caller's body had them, not cleared.
    if (it.with_age) b_->age_rating[n] = it.age_rating;
    if (it.with_quality) put_check3_quality(b_, n, it.iab, it.zol);
    if (it.with_matching) {
      static const char *fn = "L2_1_E007_S2_do_check_url3_for_hybrid";
      b_->hasmoreflag[n] = it.hasmoreflag;
      // The lengths go out as they came, while copy_matched cuts the texts to their slot, so a
      // length may exceed the text beside it.
      b_->matched_domain_length[n] = it.matched_domain_length;
      b_->matched_path_length[n] = it.matched_path_length;
      copy_matched(b_->matched_domain[n], it.matched_domain, it.matched_domain_length);
      copy_matched(b_->matched_path[n], it.matched_path, it.matched_path_length);
      WriteLog(4, fn, "body_check->hasmoreflag[count] = 0x%02x", b_->hasmoreflag[n]);
      WriteLog(4, fn, "body_check->matched_domain_length[count] = %d", it.matched_domain_length);
      WriteLog(4, fn, "body_check->matched_domain[count] = %s", b_->matched_domain[n]);
      WriteLog(4, fn, "body_check->matched_path_length[count] = %d", it.matched_path_length);
      WriteLog(4, fn, "body_check->matched_path[count] = %s", b_->matched_path[n]);
    }
  }

  void set_count(int n) override { b_->count = n; }

 private:
  deamon_packet_body_check3_t_ *b_;
};

class categorize_body_host : public hybrid::categorize_host {
 public:
  explicit categorize_body_host(deamon_packet_body_categorize_t_ *body) : sink_(body) {}

  int check2_url(CUrlComponents &u, int option, int databases, const std::string &url_text,
                 hybrid::check2_items *out) override {
    deamon_packet_body_check2_t_ c;
    prepare(&c, url_text);
    int sources[DEAMON_RESULT_ITEMS] = {0};
    const int r = do_check_url2_fc(u, option, &c, sources, databases);
    take_items(c, sources, out);
    return r;
  }

  int check2_user(CUrlComponents &u, int option, const std::string &url_text, hybrid::check2_items *out) override {
    deamon_packet_body_check2_t_ c;
    prepare(&c, url_text);
    int sources[DEAMON_RESULT_ITEMS] = {0};
    const int r = user_db_result(g_deamon_handle, do_check_url2_sc(u, option, &c, sources));
    take_items(c, sources, out);
    return r;
  }

  int count() override { return sink_.count(); }
  void put(const hybrid::categorize_item &it) override { sink_.put(it); }

 private:
  categorize_body_sink sink_;
};

}  // namespace

int L2_1_E007_S2_do_check_url3_for_hybrid(CUrlComponents &url, int option, deamon_packet_body_check3_t_ *body,
                                          int variant) {
  hybrid::check3_params p;
  p.handle = g_deamon_handle;
  p.quality = keyworddb_enabled();
  p.reconnect_failure = KVT1_ERR_CONNECTFAIL;
  check3_body_host host(body);
  return hybrid::check_url3(p, host, url, option, variant);
}

int L2_1_E030_S2_do_categorize_hybrid(CUrlComponents &url, int option1, int option2,
                                      deamon_packet_body_categorize_t_ *body) {
  hybrid::categorize_params p;
  p.handle = g_deamon_handle;
  // Read from the body before the flow writes to it: the caller has to fill in
  // category_group_version first, as the body serves as both input and output.
  p.version = body->category_group_version;
  categorize_body_host host(body);
  return hybrid::categorize(p, host, url, option1, option2);
}
