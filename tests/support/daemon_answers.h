/* Runs the cases of the answer table against a daemon socket with the raw
 * packet client, and compares what comes back. Header-only: the bodies are
 * the daemon's own layouts. */
#ifndef KVT1_TEST_DAEMON_ANSWERS_H
#define KVT1_TEST_DAEMON_ANSWERS_H

#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "protocol/deamon_packet_bodies.h"
#include "support/answer_table.h"
#include "support/packet_client.h"

namespace kvt1test {

/* What one answer carried, in the shape of the table's expectations. */
struct daemon_answer {
  // Stays false, with result at -1, when the send fails, no reply comes in time or the reply's
  // command is not 255.
  bool replied = false;
  int result = -1;
  int body_size = 0;
  std::vector<int> categories, flags, reputations, age_ratings, category_2nd, category_3rd, types;
  std::vector<std::string> countries, locations, matched_urls;
  std::vector<int> matched_index, matched_length, levels;
  // Stays at -1 unless a categorize body with at least one row arrives, so an expected count of 0
  // does not match an answer without rows.
  int group_count = -1;
  std::vector<int> groups;
};

// Builds the body as the raw bytes of the struct for the case's kind. Check2 and check3 leave the
// option to the packet parameters that ask_daemon sets; a categorize body carries both options
// itself.
inline std::string answer_request_body(const answers::case_t &c) {
  using answers::kind_t;
  std::string body;
  auto fill = [&](auto &b) {
    // Zeroing the whole struct first gives the fields a case does not set, and any padding, a
    // fixed value instead of stack bytes.
    memset(&b, 0, sizeof b);
    b.size = sizeof b;
    // Copies at most one byte less than the field, so the last byte keeps the zero from memset and
    // a longer URL is cut but still terminated.
    strncpy(b.url, c.url.c_str(), sizeof b.url - 1);
  };
  if (c.kind == kind_t::check2) {
    deamon_packet_body_check2_t_ b;
    fill(b);
    body.assign(reinterpret_cast<const char *>(&b), sizeof b);
  } else if (c.kind == kind_t::check3) {
    deamon_packet_body_check3_t_ b;
    fill(b);
    b.variant = static_cast<uint32_t>(c.variant);
    body.assign(reinterpret_cast<const char *>(&b), sizeof b);
  } else {
    deamon_packet_body_categorize_t_ b;
    fill(b);
    b.option1 = c.option;
    b.option2 = c.option2;
    body.assign(reinterpret_cast<const char *>(&b), sizeof b);
  }
  return body;
}

/* Reads a reply body back into an answer. */
inline void answer_from_body(const answers::case_t &c, const std::string &body, daemon_answer *a) {
  using answers::kind_t;
  // Accepts a body only when its length is exactly that of the struct. On any other length the
  // lists stay empty, while ask_daemon has already stored the reply's result and body size. The
  // copy into a local struct also avoids reading the string's buffer through a pointer of another
  // type.
  auto take = [&](auto &b) -> bool {
    if (body.size() != sizeof b) return false;
    memcpy(&b, body.data(), sizeof b);
    return true;
  };
  if (c.kind == kind_t::check2) {
    deamon_packet_body_check2_t_ b;
    if (!take(b)) return;
    // The second bound caps the rows whatever count the reply states: a count of 12 still gives
    // ten rows.
    for (int i = 0; i < b.count && i < 10; ++i) {
      a->categories.push_back(b.category[i]);
      a->flags.push_back(b.flag[i]);
      a->reputations.push_back(b.reputation[i]);
      a->age_ratings.push_back(b.age_rating[i]);
      a->category_2nd.push_back(b.category_2nd[i]);
      a->category_3rd.push_back(b.category_3rd[i]);
      // strnlen stops at the end of the field, so a URL that fills it without a terminator is not
      // read past its own row.
      a->matched_urls.push_back(std::string(b.matched_url[i], strnlen(b.matched_url[i], sizeof b.matched_url[i])));
      a->matched_index.push_back(b.matched_index[i]);
      a->matched_length.push_back(b.matched_length[i]);
      a->levels.push_back(b.level[i]);
    }
  } else if (c.kind == kind_t::check3) {
    deamon_packet_body_check3_t_ b;
    if (!take(b)) return;
    // These rows add nothing to the matched URL, index and length lists, which stay empty for this
    // kind.
    for (int i = 0; i < b.count && i < 10; ++i) {
      a->categories.push_back(b.category[i]);
      a->flags.push_back(b.flag[i]);
      a->reputations.push_back(b.reputation[i]);
      a->age_ratings.push_back(b.age_rating[i]);
      a->category_2nd.push_back(b.category_2nd[i]);
      a->category_3rd.push_back(b.category_3rd[i]);
      a->levels.push_back(b.level[i]);
    }
  } else {
    deamon_packet_body_categorize_t_ b;
    if (!take(b)) return;
    for (int i = 0; i < b.count && i < 10; ++i) {
      a->categories.push_back(b.category[i]);
      a->flags.push_back(b.flag[i]);
      a->reputations.push_back(b.reputation[i]);
      a->age_ratings.push_back(b.age_rating[i]);
      a->category_2nd.push_back(b.category_2nd[i]);
      a->category_3rd.push_back(b.category_3rd[i]);
      a->types.push_back(b.type[i]);
      a->countries.push_back(std::string(b.country_code[i], strnlen(b.country_code[i], sizeof b.country_code[i])));
      a->locations.push_back(
          std::string(b.location_string[i], strnlen(b.location_string[i], sizeof b.location_string[i])));
    }
    // Groups are taken from the first row only, and all 16 slots are copied whatever the group
    // count says. An expected groups list must therefore have 16 entries, unused slots included,
    // to compare equal.
    if (b.count > 0) {
      a->group_count = b.category_group_count[0];
      a->groups.assign(b.category_group[0], b.category_group[0] + 16);
    }
  }
}

/* Sends one case on a connection that is in a check session. */
inline daemon_answer ask_daemon(packet_client &client, const answers::case_t &c, int timeout_ms = kPatienceMs) {
  daemon_answer a;
  // Check2 and check3 share command 7 and differ in the body they send. Their option and second
  // parameter go in the packet, where a categorize case sends zeros.
  const uint32_t command = c.kind == answers::kind_t::categorize ? 30 : 7;
  const int32_t param1 = c.kind == answers::kind_t::categorize ? 0 : c.option;
  const int32_t param2 = c.kind == answers::kind_t::categorize ? 0 : c.param2;
  if (!client.send_request(command, param1, param2, answer_request_body(c))) return a;
  packet_reply r;
  // A reply with another command is treated like a time-out: the caller gets the untouched
  // defaults, not a partly filled answer.
  if (client.read_reply(r, timeout_ms) != read_status::reply || r.command != 255) return a;
  a.replied = true;
  a.result = r.param1;
  a.body_size = r.body_size;
  answer_from_body(c, r.body, &a);
  return a;
}

// Values print in hexadecimal, so 10 and 255 give "{0xa, 0xff}"; an empty list gives "{}".
inline std::string join_ints(const std::vector<int> &v) {
  std::ostringstream o;
  o << "{";
  for (size_t i = 0; i < v.size(); ++i) o << (i ? ", " : "") << "0x" << std::hex << v[i];
  o << "}";
  return o.str();
}

/* The differences between an answer and the case's expectations; empty
 * when they agree. */
inline std::string answer_mismatch(const answers::case_t &c, const daemon_answer &a) {
  std::ostringstream o;
  const answers::expect_t &e = c.expect;
  if (!a.replied) return "no reply";
  if (a.result != e.result) o << " result 0x" << std::hex << a.result << " want 0x" << e.result << std::dec;
  // When the case expects a non-zero result, only the result is compared; rows that came with it
  // are ignored.
  if (e.result != 0) return o.str();
  auto cmp = [&](const char *what, const std::vector<int> &want, const std::vector<int> &got) {
    // An empty expected list means the case does not care about that field, so whatever came back
    // is accepted.
    if (!want.empty() && want != got) o << " " << what << " " << join_ints(got) << " want " << join_ints(want);
  };
  // Categories are compared even when none are expected: a case with an empty list demands an
  // answer without rows, unlike the optional fields below.
  if (e.categories != a.categories)
    o << " categories " << join_ints(a.categories) << " want " << join_ints(e.categories);
  cmp("flags", e.flags, a.flags);
  cmp("reputations", e.reputations, a.reputations);
  cmp("age_ratings", e.age_ratings, a.age_ratings);
  cmp("category_2nd", e.category_2nd, a.category_2nd);
  cmp("category_3rd", e.category_3rd, a.category_3rd);
  cmp("types", e.types, a.types);
  if (!e.countries.empty() && e.countries != a.countries) o << " countries differ";
  if (!e.locations.empty() && e.locations != a.locations) o << " locations differ";
  // A negative expected count skips this check; 0 is a real expectation.
  if (e.group_count >= 0 && e.group_count != a.group_count)
    o << " group count " << a.group_count << " want " << e.group_count;
  cmp("groups", e.groups, a.groups);
  return o.str();
}

}  // namespace kvt1test

#endif
