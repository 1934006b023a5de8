/* The hybrid-mode cases every host must answer alike (the daemon over its
 * socket, the embedded library in process), against the stand-in cloud
 * service and the answer table's databases. A case names what the service
 * knows, the faults it plays, and a sequence of questions with the answer
 * each must give and the look-ups it may cost; a host runs the cases with
 * its own way of asking. */
#ifndef KVT1_TESTS_SUPPORT_HYBRID_CASES_H
#define KVT1_TESTS_SUPPORT_HYBRID_CASES_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/answer_table.h"
#include "support/daemon_answers.h"
#include "support/stand_in_cloud_service.h"

namespace hybrid_cases {

enum class host_t { daemon, library };

/* The HV-Access value the service expects. */
extern const char kAccess[];

/* kvt1.conf keys of hybrid mode against a service on 127.0.0.1:port,
 * after the answer table's own keys. */
std::vector<std::pair<std::string, std::string>> conf_keys(int port);

/* The service's options for these keys. */
kvt1test::StandInCloudService::Options service_options();

/* An answer item for the whole host and path of url (after "://"). */
kvt1test::CloudItem whole(const std::string &url, int category, int reputation = 0, int age = 0, int flag = 0);

/* One question. Version-3 checks are asked in the two forms both hosts
 * have: variant 3 (the matching-information form) or variant 0 with the
 * option's 0x43000000 (the age-rating form). */
struct ask_t {
  int option = 0;  /* check option, or categorise option1 */
  int variant = 0; /* check3 */
  answers::expect_t expect;
  long lookups = 0;             /* look-ups of the case's look-up URL this question costs; -1: not counted */
  int option2 = 0x30000;        /* categorise */
  std::vector<int> levels = {}; /* check3; empty: not compared */
  /* Where the hosts differ on purpose: the library's answer. */
  bool library_differs = false;
  answers::expect_t library_expect = {};
};

struct case_t {
  const char *name;
  answers::kind_t kind; /* check3 or categorize */
  std::string url;
  std::vector<kvt1test::CloudItem> cloud; /* what the service knows of the look-up URL */
  std::vector<ask_t> asks;
  std::string lookup_url = "";                       /* empty: url */
  std::vector<kvt1test::CloudFaultPlan> faults = {}; /* queued before the first question */
  /* The last look-up of the look-up URL used this command and option. */
  const char *command = nullptr;
  long long request_option = -1;
};

const std::vector<case_t> &cases();

/* Trace lines the cases leave in either host's trace log. */
const std::vector<std::string> &trace_lines();

/* Asks one question the host's way. */
using ask_fn = std::function<kvt1test::daemon_answer(const answers::case_t &)>;

/* The question of a case as a row of the answer table (for ask_daemon /
 * the library's calls): param2 4 with the variant, or 2. */
answers::case_t question(const case_t &c, const ask_t &a, host_t host);

/* Runs every case with gtest expectations; the service is cleared of
 * faults after each case. */
void run_cases(const std::vector<case_t> &table, kvt1test::StandInCloudService &service, host_t host, ask_fn ask);

}  // namespace hybrid_cases

#endif
