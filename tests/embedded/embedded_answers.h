/* Runs the cases of the shared answer table through the embedded library's
 * public check and categorise calls, in this process, and reads each
 * record back into the answer shape the daemon runner uses, so that one
 * comparison judges both front doors. */
#ifndef KVT1_TESTS_EMBEDDED_ANSWERS_H
#define KVT1_TESTS_EMBEDDED_ANSWERS_H

#include <string.h>

#include <string>
#include <type_traits>
#include <vector>

#include "kvt1.h"
#include "support/answer_table.h"
#include "support/daemon_answers.h"

namespace kvt1emb {

enum class library_call_t {
  check_url2,
  check_url2_extra,
  check_url3_with_age_rating,
  check_url3_with_matching_info,
  categorize,
  categorize_ip,
};

inline const char *call_name(library_call_t c) {
  switch (c) {
    case library_call_t::check_url2: return "kvt1_check_url2";
    case library_call_t::check_url2_extra: return "kvt1_check_url2_extra";
    case library_call_t::check_url3_with_age_rating: return "kvt1_check_url3_with_age_rating";
    case library_call_t::check_url3_with_matching_info: return "kvt1_check_url3_with_matching_info";
    case library_call_t::categorize: return "kvt1_categorize";
    case library_call_t::categorize_ip: return "kvt1_categorize_ip";
  }
  return "?";
}

/* The public calls that put a case's question to the library, with the
 * case as that call's record can answer it (fields the record does not
 * have are not compared). The revision-2 request (variant 1) has no
 * in-process call. */
struct planned_call_t {
  library_call_t call;
  answers::case_t asked;
};

inline std::vector<planned_call_t> plan_calls(const answers::case_t &c) {
  using answers::kind_t;
  std::vector<planned_call_t> out;
  auto add = [&](library_call_t call, auto &&trim) {
    planned_call_t p{call, c};
    trim(p.asked.expect);
    out.push_back(p);
  };
  auto keep = [](answers::expect_t &) {};
  if (c.kind == kind_t::check2) {
    /* A plain version-2 record has no reputation or age rating. */
    add(library_call_t::check_url2, [](answers::expect_t &e) {
      e.reputations.clear();
      e.age_ratings.clear();
    });
    add(library_call_t::check_url2_extra, keep);
    return out;
  }
  if (c.kind == kind_t::check3) {
    const bool hybrid = (c.option & 0x3000000) == 0x3000000;
    const bool age_hybrid = (c.option & 0x43000000) == 0x43000000;
    const int variant = c.param2 == 4 ? c.variant : 0;
    auto no_age = [](answers::expect_t &e) { e.age_ratings.clear(); };
    /* The age-rating call counts only 0x43000000 as hybrid in process,
     * while the daemon takes 0x3000000 as hybrid for every version-3
     * request: a hybrid request without the extra bit is answered locally
     * there, so it is not the daemon's question. */
    if (variant == 0 && (!hybrid || age_hybrid)) add(library_call_t::check_url3_with_age_rating, keep);
    /* Locally, variant 3 differs from variant 0 only in what no record
     * field of the matching-info call holds, so it answers both kinds of
     * request; the hybrid flow asks its databases and the cloud otherwise
     * for variant 3, so a hybrid request is its question only in that
     * form, or when hybrid mode refuses it anyway. */
    const bool refused = c.expect.result == KVT1_ERR_NOTIMPL;
    if ((variant == 0 || variant == 3) && (!hybrid || variant == 3 || refused))
      add(library_call_t::check_url3_with_matching_info, no_age);
    return out;
  }
  add(library_call_t::categorize, keep);
  add(library_call_t::categorize_ip, keep);
  return out;
}

template <typename Rec>
Rec zero_record() {
  Rec r;
  memset(&r, 0, sizeof r);
  return r;
}

template <typename Rec>
void read_check2(const Rec &r, bool extra, kvt1test::daemon_answer *a) {
  for (int i = 0; i < r.count && i < 10; ++i) {
    a->categories.push_back(r.category[i]);
    a->flags.push_back(r.flag[i]);
    a->category_2nd.push_back(r.category_secondary[i]);
    a->category_3rd.push_back(r.category_security[i]);
    a->matched_urls.push_back(std::string(r.matched_url[i], strnlen(r.matched_url[i], sizeof r.matched_url[i])));
    a->matched_index.push_back(r.matched_index[i]);
    a->matched_length.push_back(r.matched_length[i]);
  }
  if constexpr (std::is_same<Rec, category_result2_extra_s>::value) {
    if (extra)
      for (int i = 0; i < r.count && i < 10; ++i) {
        a->reputations.push_back(r.reputation[i]);
        a->age_ratings.push_back(r.age_rating[i]);
      }
  }
}

template <typename Rec>
void read_check3(const Rec &r, kvt1test::daemon_answer *a) {
  for (int i = 0; i < r.count && i < 10; ++i) {
    a->categories.push_back(r.category[i]);
    a->flags.push_back(r.flag[i]);
    a->reputations.push_back(r.reputation[i]);
    a->category_2nd.push_back(r.category_secondary[i]);
    a->category_3rd.push_back(r.category_security[i]);
    a->levels.push_back(r.level[i]);
    if constexpr (std::is_same<Rec, category_result3_with_age_rating_s>::value)
      a->age_ratings.push_back(r.age_rating[i]);
  }
}

inline void read_categorize(const categorize_result_s &r, kvt1test::daemon_answer *a) {
  for (int i = 0; i < r.count && i < 10; ++i) {
    a->categories.push_back(r.category[i]);
    a->flags.push_back(r.flag[i]);
    a->reputations.push_back(r.reputation[i]);
    a->age_ratings.push_back(r.age_rating[i]);
    a->category_2nd.push_back(r.category_secondary[i]);
    a->category_3rd.push_back(r.category_security[i]);
    a->types.push_back(r.type[i]);
    a->countries.push_back(std::string(r.country_code[i], strnlen(r.country_code[i], sizeof r.country_code[i])));
    a->locations.push_back(
        std::string(r.location_string[i], strnlen(r.location_string[i], sizeof r.location_string[i])));
  }
  if (r.count > 0) {
    a->group_count = r.category_group_count[0];
    a->groups.assign(r.category_group[0], r.category_group[0] + 16);
  }
}

/* One call on handle h; the answer's items are read only on success, as a
 * caller reads them. */
inline kvt1test::daemon_answer ask_library(HCTE h, library_call_t call, const answers::case_t &c) {
  kvt1test::daemon_answer a;
  a.replied = true;
  const char *url = c.url.c_str();
  switch (call) {
    case library_call_t::check_url2: {
      auto r = zero_record<category_result2_s>();
      a.result = kvt1_check_url2(h, url, c.option, &r);
      if (a.result == 0) read_check2(r, false, &a);
      break;
    }
    case library_call_t::check_url2_extra: {
      auto r = zero_record<category_result2_extra_s>();
      a.result = kvt1_check_url2_extra(h, url, c.option, &r);
      if (a.result == 0) read_check2(r, true, &a);
      break;
    }
    case library_call_t::check_url3_with_age_rating: {
      auto r = zero_record<category_result3_with_age_rating_s>();
      r.size = sizeof r;
      a.result = kvt1_check_url3_with_age_rating(h, url, c.option, &r);
      if (a.result == 0) read_check3(r, &a);
      break;
    }
    case library_call_t::check_url3_with_matching_info: {
      auto r = zero_record<category_result3_with_matching_info_s>();
      r.size = sizeof r;
      a.result = kvt1_check_url3_with_matching_info(h, url, c.option, &r);
      if (a.result == 0) read_check3(r, &a);
      break;
    }
    case library_call_t::categorize:
    case library_call_t::categorize_ip: {
      auto r = zero_record<categorize_result_s>();
      r.size = sizeof r;
      /* The daemon table sends an empty category-group version text. */
      a.result = call == library_call_t::categorize ? kvt1_categorize(h, url, c.option, c.option2, &r)
                                                    : kvt1_categorize_ip(h, url, "", c.option, c.option2, &r);
      if (a.result == 0) read_categorize(r, &a);
      break;
    }
  }
  return a;
}

}  // namespace kvt1emb

#endif
