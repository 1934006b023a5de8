/* One table of answers, run through the embedded library's public calls:
 * for each input the result code, the categories in record order and,
 * where the case names them, the flag words and reputations. The table
 * has the shape of the shared answer table of the daemon's tests, so the
 * same rows can be run through either front door. */
#ifndef KVT1_TESTS_EMBEDDED_ANSWER_CASES_H
#define KVT1_TESTS_EMBEDDED_ANSWER_CASES_H

#include <string.h>

#include <string>
#include <vector>

#include "kvt1.h"

namespace kvt1emb {

// The value selects both the public function and the result record that run_answer_case uses, so a
// new value needs its own branch in that switch.
enum answer_call_t {
  CALL_CHECK2,
  CALL_CHECK2_EXTRA,
  CALL_CHECK3_AGE_RATING,
  CALL_CHECK3_MATCHING_INFO,
  CALL_IAB3,
  CALL_CATEGORIZE,
  CALL_CATEGORIZE_IP,
};

// Serves as the expected answer and as the one received. The lists run in parallel: index i in
// each belongs to the same record. A list stays empty when the call's record has no such field or
// the call failed.
struct answer_t {
  int code = 0;
  std::vector<int> categories;
  std::vector<int> flags;
  std::vector<int> reputations;
};

// The rows of answer_cases fill this by position, so a field added or moved here means changing
// each row there as well.
struct answer_case_t {
  const char *name;
  answer_call_t call;
  const char *url;
  int option;
  int option2; /* categorise only */
  answer_t expect;
  // When false, an empty list in expect says nothing about the real flags. "check3 small database"
  // leaves both switches off, although its call does deliver flags and reputations.
  bool check_flags;
  bool check_reputations;
};

// For plain C records only: memset would destroy the inner state of a type with members such as
// std::string.
template <typename Rec>
Rec zeroed() {
  Rec r;
  memset(&r, 0, sizeof r);
  return r;
}

/* Runs one case through the public calls on handle h. */
inline answer_t run_answer_case(HCTE h, const answer_case_t &c) {
  answer_t a;
  // Copies the result arrays into the answer. A null flags or reps pointer marks a field that is
  // not collected for this call, and its list then stays empty.
  auto take = [&](int count, const int *cats, const int *flags, const int *reps) {
    // Stops after 16 entries even if the count is larger; a count of zero or less adds nothing.
    for (int i = 0; i < count && i < 16; ++i) {
      a.categories.push_back(cats[i]);
      if (flags) a.flags.push_back(flags[i]);
      if (reps) a.reputations.push_back(reps[i]);
    }
  };
  switch (c.call) {
    case CALL_CHECK2: {
      auto r = zeroed<category_result2_s>();
      a.code = kvt1_check_url2(h, c.url, c.option, &r);
      // The arrays are read only after code 0. On an error the answer holds just the code, which
      // is why the error rows expect empty lists.
      if (a.code == 0) take(r.count, r.category, nullptr, nullptr);
      break;
    }
    case CALL_CHECK2_EXTRA: {
      auto r = zeroed<category_result2_extra_s>();
      a.code = kvt1_check_url2_extra(h, c.url, c.option, &r);
      if (a.code == 0) take(r.count, r.category, nullptr, r.reputation);
      break;
    }
    case CALL_CHECK3_AGE_RATING: {
      auto r = zeroed<category_result3_with_age_rating_s>();
      // Has to follow zeroed, which would wipe it. The record carries its own size into the call,
      // as do the other check3, IAB and categorize records below.
      r.size = sizeof r;
      a.code = kvt1_check_url3_with_age_rating(h, c.url, c.option, &r);
      if (a.code == 0) take(r.count, r.category, r.flag, r.reputation);
      break;
    }
    case CALL_CHECK3_MATCHING_INFO: {
      auto r = zeroed<category_result3_with_matching_info_s>();
      r.size = sizeof r;
      a.code = kvt1_check_url3_with_matching_info(h, c.url, c.option, &r);
      if (a.code == 0) take(r.count, r.category, r.flag, r.reputation);
      break;
    }
    case CALL_IAB3: {
      auto r = zeroed<iab_category_result3_s>();
      r.size = sizeof r;
      a.code = kvt1_check_iab3(h, c.url, c.option, &r);
      // Only the tier 1 categories are compared; the record's other contents are not looked at
      // here.
      if (a.code == 0) take(r.count, r.iab_t1_category, r.flag, nullptr);
      break;
    }
    case CALL_CATEGORIZE:
    case CALL_CATEGORIZE_IP: {
      auto r = zeroed<categorize_result_s>();
      r.size = sizeof r;
      // Both calls fill the same kind of record and take the same two options; the IP form has one
      // more text argument. This is the only branch that uses option2.
      a.code = c.call == CALL_CATEGORIZE ? kvt1_categorize(h, c.url, c.option, c.option2, &r)
                                         : kvt1_categorize_ip(h, c.url, "", c.option, c.option2, &r);
      if (a.code == 0) take(r.count, r.category, r.flag, r.reputation);
      break;
    }
  }
  return a;
}

/* The databases of embedded_fixture.h, version A of the main image. */
inline std::vector<answer_case_t> answer_cases() {
  // An empty URL is an error with this code, whereas a valid URL that is not found or has no
  // mapped category gives code 0 and an empty list.
  const int kInvalidUrl = KVT1_ERR_INVALIDURL;
  return {
      {"check2 domain", CALL_CHECK2, "http://www.example.com/", 0, 0, {0, {10}, {}, {}}, false, false},
      {"check2 two levels: the longest by default",
       CALL_CHECK2,
       "http://www.sub.example.com/",
       0,
       0,
       {0, {11}, {}, {}},
       false,
       false},
      {"check2 small database", CALL_CHECK2, "http://small.example/", 0, 0, {0, {30}, {}, {}}, false, false},
      {"check2 no match", CALL_CHECK2, "http://unknown.test/", 0, 0, {0, {}, {}, {}}, false, false},
      {"check2 unmapped category", CALL_CHECK2, "http://unmapped.example/", 0, 0, {0, {}, {}, {}}, false, false},
      {"check2 user database first", CALL_CHECK2, "http://user.example/", 0, 0, {0, {40}, {}, {}}, false, false},
      {"check2 invalid URL", CALL_CHECK2, "", 0, 0, {kInvalidUrl, {}, {}, {}}, false, false},
      {"check2 extra, reputation from the database",
       CALL_CHECK2_EXTRA,
       "http://paths.example/deep/",
       0x41000000,
       0,
       {0, {12}, {}, {3}},
       false,
       true},
      {"check2 extra, largest of the three categories' reputations",
       CALL_CHECK2_EXTRA,
       "http://paths.example/multi/",
       0x41000000 | 0x1000000,
       0,
       {0, {10}, {}, {6}},
       false,
       true},
      {"check2 extra, 255 kept with option 0x10",
       CALL_CHECK2_EXTRA,
       "http://paths.example/multi/",
       0x41000000 | 0x10,
       0,
       {0, {10}, {}, {255}},
       false,
       true},
      {"check3 domain", CALL_CHECK3_AGE_RATING, "http://www.example.com/", 0, 0, {0, {10}, {0x900}, {0}}, true, true},
      {"check3 cascade",
       CALL_CHECK3_AGE_RATING,
       "http://www.sub.example.com/",
       0,
       0,
       {0, {11, 10}, {0x900, 0x900}, {0, 0}},
       true,
       true},
      {"check3 path with database reputation",
       CALL_CHECK3_MATCHING_INFO,
       "http://paths.example/deep/x",
       0,
       0,
       {0, {12}, {0x900}, {3}},
       true,
       true},
      {"check3 derived reputation",
       CALL_CHECK3_AGE_RATING,
       "http://paths.example/multi/",
       0,
       0,
       {0, {10}, {0x100}, {5}},
       true,
       true},
      {"check3 age rating from the database",
       CALL_CHECK3_AGE_RATING,
       "http://paths.example/deep/",
       0x41000000,
       0,
       {0, {12}, {0x1900}, {3}},
       true,
       true},
      {"check3 user database",
       CALL_CHECK3_AGE_RATING,
       "http://user.example/",
       0,
       0,
       {0, {40}, {0x500}, {0}},
       true,
       true},
      {"check3 small database", CALL_CHECK3_AGE_RATING, "http://small.example/", 0, 0, {0, {30}, {}, {}}, false, false},
      {"check3 invalid URL", CALL_CHECK3_AGE_RATING, "", 0, 0, {kInvalidUrl, {}, {}, {}}, false, false},
      {"check3 hybrid with hybrid off",
       CALL_CHECK3_MATCHING_INFO,
       "http://www.example.com/",
       0x3000000,
       0,
       {KVT1_ERR_NOTIMPL, {}, {}, {}},
       false,
       false},
      {"check3 age rating: hybrid bits without extra stay local",
       CALL_CHECK3_AGE_RATING,
       "http://www.example.com/",
       0x3000000,
       0,
       {0, {10}, {}, {}},
       false,
       false},
      {"iab3 without the IAB bit",
       CALL_IAB3,
       "http://www.example.com/",
       0,
       0,
       {KVT1_ERR_INVALIDPARAMETER, {}, {}, {}},
       false,
       false},
      {"iab3 without the keyword database",
       CALL_IAB3,
       "http://www.example.com/",
       KVT1_OPT_IAB,
       0,
       {KVT1_ERR_NOTIMPL, {}, {}, {}},
       false,
       false},
      {"categorize URL",
       CALL_CATEGORIZE,
       "www.example.com",
       0,
       KVT1_OPT_CATEGORIZE_URLDB,
       {0, {10}, {0x11904}, {0}},
       true,
       true},
      {"categorize IP",
       CALL_CATEGORIZE,
       "192.0.2.1",
       0,
       KVT1_OPT_CATEGORIZE_URLDB | KVT1_OPT_CATEGORIZE_IPDB,
       {0, {100}, {0x21904}, {7}},
       true,
       true},
      {"categorize IP with a version text",
       CALL_CATEGORIZE_IP,
       "192.0.2.1",
       0,
       KVT1_OPT_CATEGORIZE_IPDB,
       {0, {100}, {0x21904}, {7}},
       true,
       true},
      {"categorize user database",
       CALL_CATEGORIZE,
       "user.example",
       0,
       KVT1_OPT_CATEGORIZE_URLDB,
       {0, {40}, {0x10504}, {0}},
       true,
       true},
      {"categorize nothing asked", CALL_CATEGORIZE, "www.example.com", 0, 0, {0, {}, {}, {}}, false, false},
      {"categorize hybrid with hybrid off",
       CALL_CATEGORIZE,
       "www.example.com",
       KVT1_OPT_CATEGORIZE_HYBRID,
       KVT1_OPT_CATEGORIZE_URLDB,
       {KVT1_ERR_NOTIMPL, {}, {}, {}},
       false,
       false},
  };
}

}  // namespace kvt1emb

#endif
