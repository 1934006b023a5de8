#include "support/hybrid_cases.h"

#include <gtest/gtest.h>

#include "kvt1.h"

namespace hybrid_cases {

using kvt1test::CloudFault;
using kvt1test::CloudFaultPlan;
using kvt1test::CloudItem;
using K = answers::kind_t;

const char kAccess[] = "hybrid-test-access";

// The hybrid keys come after the answer table's own keys. The access value is the same constant
// that service_options() gives the service, so both sides agree on it.
std::vector<std::pair<std::string, std::string>> conf_keys(int port) {
  std::vector<std::pair<std::string, std::string>> keys = answers::conf_keys();
  const std::vector<std::pair<std::string, std::string>> hybrid = {
      {"TRACE_LOG_LEVEL", "4"},
      {"HYBRID_ENABLE", "1"},
      {"HYBRID_CLOUD_HOST", "127.0.0.1"},
      {"HYBRID_CLOUD_PORT", std::to_string(port)},
      {"HYBRID_SSL_ENABLE", "0"},
      {"HYBRID_HV_ACCESS", kAccess},
      {"HYBRID_USER_AGENT", "hybrid-test"},
      {"HYBRID_CACHE_MODE", "3"},
      {"HYBRID_CACHEDB_MAX", "16777216"},
      {"HYBRID_KEEP_ALIVE_ENABLE", "1"},
      {"HYBRID_KEEP_ALIVE_CONNECTION_MAX", "5"},
      {"HYBRID_KEEP_ALIVE_TIMEOUT", "60000"},
      {"HYBRID_SERVER_CONNECT_TIMEOUT", "3000"},
      {"HYBRID_SND_RCV_TIMEOUT", "5000"},
  };
  keys.insert(keys.end(), hybrid.begin(), hybrid.end());
  return keys;
}

kvt1test::StandInCloudService::Options service_options() {
  kvt1test::StandInCloudService::Options o;
  o.host = "127.0.0.1";
  o.access = kAccess;
  return o;
}

CloudItem whole(const std::string &url, int category, int reputation, int age, int flag) {
  CloudItem it;
  it.categories = {category, 0, 0};
  const size_t start = url.find("://") + 3;
  it.matched_index = static_cast<int>(start);
  it.matched_length = static_cast<int>(url.size() - start);
  it.reputation = reputation;
  it.age_rating = age;
  it.flag = flag;
  return it;
}

namespace {

// Marks that are combined in an expected flags value: an item from the cloud is 0x100 | 0x8 =
// 0x108, and the same item read back from the cache is 0x100 | 0x2 = 0x102.
constexpr int kItem = 0x100, kCache = 0x2, kLocal = 0x4, kCloud = 0x8, kSmall = 0x10, kEmb = 0x200, kRep = 0x800,
              kAge = 0x1000;
constexpr int kMatching = 3; /* the matching-information variant */
// The extra form is the hybrid option with 0x40000000 added. It is asked with variant 0, while the
// plain hybrid option goes with the matching variant.
constexpr int kHybrid = 0x3000000, kExtraHybrid = 0x43000000;

answers::expect_t got(std::vector<int> categories, std::vector<int> flags = {}) {
  answers::expect_t e;
  e.categories = std::move(categories);
  e.flags = std::move(flags);
  return e;
}

answers::expect_t failed(int result) {
  answers::expect_t e;
  e.result = result;
  return e;
}

// A lookups value of -1 turns off the count check for this question. Zero is a real expectation:
// the service must not be asked.
ask_t ask(int option, int variant, answers::expect_t e, long lookups) {
  ask_t a;
  a.option = option;
  a.variant = variant;
  a.expect = std::move(e);
  a.lookups = lookups;
  return a;
}

/* A categorise question. */
ask_t cat(int option1, answers::expect_t e, long lookups) { return ask(option1, 0, std::move(e), lookups); }

// A common pattern here is to ask the same question twice: the first costs one look-up and carries
// the cloud mark, the second costs none and carries the cache mark. Give a new case its own host
// name unless it is meant to meet an answer cached earlier.
std::vector<case_t> build() {
  std::vector<case_t> t;
  auto add = [&](case_t c) { t.push_back(std::move(c)); };

  // ---- which source answers, and the result cache after the cloud ----
  {
    const std::string u = "http://cloud-only.example/page";
    add({"unknown locally: the cloud, then the cache",
         K::check3,
         u,
         {whole(u, 50)},
         {ask(kHybrid, kMatching, got({50}, {kItem | kCloud}), 1),
          ask(kHybrid, kMatching, got({50}, {kItem | kCache}), 0)}});
  }
  {
    const std::string u = "http://x.parent.example/";
    // The cloud's answer yields both items, but the repeat from the cache yields only the first,
    // 51.
    add({"parent-domain match replaced by the cloud's items, each once",
         K::check3,
         u,
         {whole(u, 51), whole(u, 52)},
         {ask(kHybrid, kMatching, got({51, 52}, {kItem | kCloud, kItem | kCloud}), 1),
          ask(kHybrid, kMatching, got({51}, {kItem | kCache}), 0)}});
  }
  {
    const std::string u = "http://shallow.example/dir/page";
    add({"shorter-path match replaced",
         K::check3,
         u,
         {whole(u, 54)},
         {ask(kHybrid, kMatching, got({54}, {kItem | kCloud}), 1),
          ask(kHybrid, kMatching, got({54}, {kItem | kCache}), 0)}});
  }
  // The service is given no items for this URL, and both questions must be answered without a
  // look-up. Neither answer carries the cache mark, so the local database serves the repeat as
  // well.
  add({"exact match of a HASLEFT entry is used",
       K::check3,
       "http://parent.example/",
       {},
       {ask(kHybrid, kMatching, got({32}, {kItem | kLocal | kRep}), 0),
        ask(kHybrid, kMatching, got({32}, {kItem | kLocal | kRep}), 0)}});
  {
    const std::string u = "http://zeroed.example/";
    add({"main item without a category goes to the cloud",
         K::check3,
         u,
         {whole(u, 55)},
         {ask(kHybrid, kMatching, got({55}, {kItem | kCloud}), 1),
          ask(kHybrid, kMatching, got({55}, {kItem | kCache}), 0)}});
  }
  {
    const std::string u = "http://with-rep.example/";
    // The reputation is given as 0x1105. Only the reputation mark is checked here, and it must
    // survive the trip through the cache.
    add({"reputation from the answer (extra form)",
         K::check3,
         u,
         {whole(u, 53, 0x1105)},
         {ask(kExtraHybrid, 0, got({53}, {kItem | kCloud | kRep}), 1),
          ask(kExtraHybrid, 0, got({53}, {kItem | kCache | kRep}), 0)}});
  }
  {
    const std::string u = "http://news.example/";
    // The service holds category 77 for this URL so that a wrongly made look-up would show up in
    // the answer as well as in the count.
    add({"an exact local answer asks nobody",
         K::check3,
         u,
         {whole(u, 77)},
         {ask(kHybrid, kMatching, got({20}, {kItem | kLocal}), 0),
          ask(kHybrid, kMatching, got({20}, {kItem | kLocal}), 0)}});
  }
  add({"small database first",
       K::check3,
       "http://small.example/",
       {},
       {ask(kHybrid, kMatching, got({30}, {kItem | kSmall | kRep}), 0),
        ask(kHybrid, kMatching, got({30}, {kItem | kSmall | kRep}), 0)}});
  {
    const std::string u = "http://zero.example/";
    // Category 0 is a real answer here, unlike the -1 further down that gets dropped: it is
    // returned and then found again in the cache.
    add({"category 0 kept under cache mode 3",
         K::check3,
         u,
         {whole(u, 0)},
         {ask(kHybrid, kMatching, got({0}, {kItem | kCloud}), 1),
          ask(kHybrid, kMatching, got({0}, {kItem | kCache}), 0)}});
  }

  // A main-database item of hybrid categorise is mapped to the version set
  // once, as the local categorise answers it (14 -> 140); before anything
  // puts this URL in the result cache.
  add({"main items of categorise are mapped once",
       K::categorize,
       "http://mapped.example/",
       {},
       {cat(0x1003, got({140}), 0)}});

  // ---- local only never asks the cloud, cloud only skips every database ----
  {
    const std::string u = "http://y.parent.example/";
    // The service could answer with 60, but the low bits 0x3 keep the question local, so the
    // parent's category 32 is expected with no look-up.
    add({"local only writes a too-coarse item as it is",
         K::check3,
         u,
         {whole(u, 60)},
         {ask(0x43000003, 0, got({32}, {kItem | kLocal | kRep | kAge}), 0)}});
  }
  {
    const std::string u = "http://nowhere.example/";
    // The second option has 0x4 set on top of 0x3, and 0x4 decides. It must cost one look-up, so
    // the empty local-only answer before it cannot have been stored as a result.
    add({"local only asks nobody; cloud only wins over local only",
         K::check3,
         u,
         {whole(u, 61)},
         {ask(0x43000003, 0, got({}), 0), ask(0x3000007, kMatching, got({61}, {kItem | kCloud}), 1)}});
  }
  {
    const std::string u = "http://mapped.example/";
    // This host has a local answer, as the categorise case above shows with 140. Getting 62 from
    // the cloud proves the local databases were passed over.
    add({"cloud only skips the local answer",
         K::check3,
         u,
         {whole(u, 62)},
         {ask(0x3000004, kMatching, got({62}, {kItem | kCloud}), 1)}});
  }

  // ---- a failing look-up for the request's URL ends it with its code ----
  {
    struct row_t {
      const char *name;
      std::vector<CloudFaultPlan> faults;
      int result;
    };
    const std::vector<row_t> rows = {
        {"server error twice (one retry)", {{CloudFault::kServerError}, {CloudFault::kServerError}}, KVT1_ERR_RECVFAIL},
        {"answer that is no JSON", {{CloudFault::kBadJson}}, KVT1_ERR_INVALIDVALUE},
        {"wrong version", {{CloudFault::kWrongVersion}}, KVT1_ERR_INVALIDVALUE},
        {"status not zero", {{CloudFault::kStatusNotZero}}, KVT1_ERR_INVALIDVALUE},
        {"early close, then a good answer on the retry", {{CloudFault::kEarlyClose}}, 0},
    };
    // The counter gives each row its own host, fail0 to fail4, so an answer cached by one row
    // cannot hide the failure that the next row expects.
    int i = 0;
    for (const row_t &r : rows) {
      const std::string u = "http://fail" + std::to_string(i++) + ".example/";
      case_t c{r.name, K::check3, u, {whole(u, 70)}, {}};
      c.faults = r.faults;
      // Look-ups are not counted in these rows because the number varies: a retry adds a request,
      // and the row that succeeds at once may answer its second question from the cache.
      c.asks.push_back(ask(kHybrid, kMatching, r.result == 0 ? got({70}) : failed(r.result), -1));
      // Nothing was cached by a failed look-up: asked again, the cloud answers.
      c.asks.push_back(ask(kHybrid, kMatching, got({70}), -1));
      add(c);
    }
  }
  {
    // The failing look-up is for the URL inside the query string, not for the request's own. The
    // result therefore stays 0, and category 21 is returned alone.
    case_t c{"the embedded URL's look-up fails; the request's own answer stands",
             K::check3,
             "http://deep.example/?u=http://emb-fail.example/",
             {},
             {ask(kHybrid | 0x1, kMatching, got({21}), 1)}};
    // Without this the faults would still play, but look-ups would be counted for the outer URL,
    // which is never asked for, and the expected 1 would not be met.
    c.lookup_url = "http://emb-fail.example/";
    c.faults = {{CloudFault::kBadJson}};
    add(c);
  }
  {
    const std::string emb = "http://emb-ok.example/";
    case_t c{"an embedded URL answered by the cloud carries the embedded mark",
             K::check3,
             "http://deep.example/?u=" + emb,
             {whole(emb, 71)},
             {ask(kHybrid | 0x1, kMatching, got({21, 71}, {kItem | kLocal | kRep, kItem | kCloud | kEmb}), 1)}};
    // The items are also stored under this URL, so the service knows the embedded address and not
    // the outer one.
    c.lookup_url = emb;
    add(c);
  }

  // ---- the ten-item cut, and answer items the cache cannot key ----
  {
    const std::string u = "http://twelve.example/";
    std::vector<CloudItem> items;
    std::vector<int> first_ten;
    // Items get categories 80 to 91 and the expected list stops at 89, so the check covers which
    // ten are kept as well as how many.
    for (int i = 0; i < 12; ++i) {
      items.push_back(whole(u, 80 + i));
      if (i < 10) first_ten.push_back(80 + i);
    }
    add({"twelve answer items, ten taken", K::check3, u, items, {ask(kHybrid, kMatching, got(first_ten), 1)}});
  }
  {
    const std::string u = "http://unkeyed.example/";
    // Three of the four items are unusable, each in its own way: no matched index, no matched
    // length, or category -1. Only 92 may come back.
    CloudItem no_index = whole(u, 90), no_length = whole(u, 91);
    no_index.matched_index = -1;
    no_length.matched_length = -1;
    ask_t a = ask(kHybrid, kMatching, got({92}), 1);
    // Levels are compared only when this list is filled, so the single item left must report level
    // 0.
    a.levels = {0};
    add({"unkeyed and unmapped items are neither cached nor returned",
         K::check3,
         u,
         {no_index, no_length, whole(u, -1), whole(u, 92)},
         {a}});
  }

  // ---- the extra form carries age ratings, with their flag ----
  {
    const std::string u = "http://extra.example/";
    // The expected numbers are smaller than those the service gives: reputation 0x1103 comes back
    // as 3 and age rating 0x1112 as 0x12.
    answers::expect_t e = got({95}, {kItem | kCloud | kRep | kAge});
    e.reputations = {3};
    e.age_ratings = {0x12};
    case_t c{
        "extra form carries age ratings", K::check3, u, {whole(u, 95, 0x1103, 0x1112)}, {ask(kExtraHybrid, 0, e, 1)}};
    // Checks the request as the service received it. The option sent on is 0x41000000, although
    // the question was asked with 0x43000000.
    c.command = "kvt1_check_url2_extra";
    c.request_option = 0x41000000;
    add(c);
  }

  // ---- hybrid categorise: the cloud, then the result caches ----
  {
    const std::string u = "http://cat-cloud.example/";
    // Both values share the type 0x10000 and the item mark 0x100. They differ only in the source:
    // 0x8 for the cloud, then 0x2 for the cache.
    answers::expect_t first = got({20}, {0x10108 | kRep}), again = got({20}, {0x10102 | kRep});
    first.types = again.types = {0x10000};
    first.reputations = again.reputations = {5};
    add({"categorise from the cloud, then from the cache",
         K::categorize,
         u,
         {whole(u, 20, 0x1105)},
         {cat(0x1000, first, 1), cat(0x1000, again, 0)}});
  }
  {
    // Filled by hand because whole() needs a URL with "://", and because the country, the location
    // and the category group are checked only here.
    CloudItem ip;
    ip.categories = {100, 0, 0};
    ip.flag = 0x4;
    ip.reputation = 0x1103;
    ip.age_rating = 0;
    ip.country_code = "de";
    ip.location = "berlin";
    ip.volume_index = 9;
    ip.category_group = {2, 3};
    answers::expect_t first = got({100}, {0x20108 | kRep});
    first.types = {0x20000};
    first.reputations = {3};
    first.countries = {"de"};
    first.locations = {"berlin"};
    first.group_count = 2;
    // The cached flag byte (0x4 in the answer) is kept beside the marks.
    answers::expect_t again = first;
    // Copying the first answer means that only the flags may change: type, country, location and
    // group count must all come back from the cache.
    again.flags = {0x20102 | 0x4 | kRep};
    ask_t a = cat(0x1000, first, 1);
    // The library's cloud IP writer keeps the answer's 0x4.
    a.library_differs = true;
    a.library_expect = first;
    a.library_expect.flags = {0x20108 | 0x4 | kRep};
    // The look-up names the address as the request's URL was completed.
    case_t c{"categorise an address from the cloud, then from the cache",
             K::categorize,
             "198.51.100.7",
             {ip},
             {a, cat(0x1000, again, 0)}};
    // The question carries the bare address, but the service is asked with the scheme in front.
    // Items and counts have to use that form.
    c.lookup_url = "http://198.51.100.7";
    add(c);
  }
  {
    const std::string u = "http://z.parent.example/";
    add({"too-coarse main items of one URL: one look-up, its item once",
         K::categorize,
         u,
         {whole(u, 20)},
         {cat(0x1000 | 0x200, got({20}), 1)}});
  }
  {
    const std::string u = "http://local-only.example/";
    // This case expects an empty answer. The one after it uses the same URL and still expects a
    // look-up, so nothing may be cached here.
    case_t c{"categorise local only asks nobody; a failed look-up ends the request",
             K::categorize,
             u,
             {whole(u, 20)},
             {cat(0x1003, got({}), 0)}};
    add(c);
    case_t f{"categorise look-up that fails",
             K::categorize,
             u,
             {whole(u, 20)},
             {cat(0x1000, failed(KVT1_ERR_INVALIDVALUE), 1)}};
    // The expected count of 1 also says that an unreadable answer is not asked for again, unlike
    // the server error in the rows above.
    f.faults = {{CloudFault::kBadJson}};
    add(f);
  }
  {
    // The small database's own values count as given.
    ask_t a = cat(0x1000, got({30}, {0x10110 | kRep | kAge}), 0);
    // The public record marks small-database answers as local ones.
    a.library_differs = true;
    // Only the source mark differs between the hosts: 0x10 for the daemon and 0x4 for the library.
    a.library_expect = got({30}, {0x10104 | kRep | kAge});
    add({"categorise from the small database", K::categorize, "http://small.example/", {}, {a}});
  }
  return t;
}

}  // namespace

// Built on the first call and kept for the whole run, so references to the cases stay valid.
const std::vector<case_t> &cases() {
  static const std::vector<case_t> table = build();
  return table;
}

const std::vector<std::string> &trace_lines() {
  // The second line comes from the case with unkeyed items and holds its URL, so renaming that
  // host means changing this text too.
  static const std::vector<std::string> lines = {
      "Skip to hybrid access. api option = [0x43000103]",
      "becacuse of not found cache index. url = http://unkeyed.example/",
  };
  return lines;
}

// Fills param2 with 2, and switches to 4 with the variant only for a check3 question that has one.
// A categorise question takes option2 instead. The library's own expectation is used only where
// the ask says the hosts differ.
answers::case_t question(const case_t &c, const ask_t &a, host_t host) {
  answers::case_t q{c.name, c.kind, c.url, a.option, 2, 0, 0, {}};
  if (c.kind == K::check3 && a.variant != 0) {
    q.param2 = 4;
    q.variant = a.variant;
  }
  if (c.kind == K::categorize) q.option2 = a.option2;
  q.expect = host == host_t::library && a.library_differs ? a.library_expect : a.expect;
  return q;
}

void run_cases(const std::vector<case_t> &table, kvt1test::StandInCloudService &service, host_t host, ask_fn ask_host) {
  for (const case_t &c : table) {
    SCOPED_TRACE(c.name);
    const std::string lookup = c.lookup_url.empty() ? c.url : c.lookup_url;
    // Counts all requests for the look-up URL since the service began recording, not just this
    // question's. The caller therefore takes a count before and after asking and compares the
    // difference.
    auto lookups = [&] {
      long n = 0;
      for (const auto &r : service.Requests()) n += r.url == lookup;
      return n;
    };
    if (!c.cloud.empty()) service.SetItems(lookup, c.cloud);
    if (!c.faults.empty()) service.QueueFaults(c.faults);
    int i = 0;
    for (const ask_t &a : c.asks) {
      SCOPED_TRACE("question " + std::to_string(i++));
      const answers::case_t q = question(c, a, host);
      const long before = lookups();
      const kvt1test::daemon_answer got = ask_host(q);
      EXPECT_EQ(kvt1test::answer_mismatch(q, got), "");
      if (a.lookups >= 0) EXPECT_EQ(lookups() - before, a.lookups);
      // A question that expects an error has no items whose levels could be compared.
      if (!a.levels.empty() && q.expect.result == 0) EXPECT_EQ(got.levels, a.levels);
    }
    if (c.command) {
      std::string command;
      long long option = -1;
      // The loop runs to the end so that the last matching request wins. With no match, the
      // command stays empty and the check fails.
      for (const auto &r : service.Requests())
        if (r.url == lookup) {
          command = r.command;
          option = r.option;
        }
      EXPECT_EQ(command, c.command);
      EXPECT_EQ(option, c.request_option);
    }
    // A fault left standing would otherwise spoil the next case.
    service.SetStandingFault(kvt1test::CloudFaultPlan{});
    const std::vector<std::string> problems = service.Problems();
    EXPECT_TRUE(problems.empty()) << (problems.empty() ? "" : problems[0]);
  }
}

}  // namespace hybrid_cases
