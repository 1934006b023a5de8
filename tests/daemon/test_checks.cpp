// URL checks (versions 2 and 3) and categorise requests through a real
// kvt1d: the answer table's databases written by the test writers, the
// images built by the daemon at start, every case asked over the socket
// with the raw packet client. The same inputs are also put to the engines
// in this process, over the images the daemon built.
#include <gtest/gtest.h>
#include <picojson.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/handle.h"
#include "common/url_components.h"
#include "database/cs_common.h"
#include "engines/cts_engine.h"
#include "engines/cts_engine_check.h"
#include "engines/meta_json.h"
#include "engines/sc_engine.h"
#include "kvt1.h"
#include "support/answer_table.h"
#include "support/daemon_answers.h"
#include "support/daemon_runner.h"
#include "support/packet_client.h"
#include "support/temp_dir.h"

namespace {

using kvt1test::daemon_answer;
using kvt1test::daemon_runner;
using kvt1test::packet_client;
using kvt1test::packet_reply;
using kvt1test::read_status;

bool begin_check_session(packet_client &c, const std::string &path) {
  if (!c.connect(path) || !c.send_request(4, 0, 0)) return false;
  packet_reply r;
  return c.read_reply(r) == read_status::reply && r.param1 == 0;
}

class Checks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    d_ = new daemon_runner();
    for (const auto &kv : answers::conf_keys()) d_->set_conf(kv.first, kv.second);
    d_->set_conf("TRACE_LOG_LEVEL", "3");
    d_->set_property("UPDATE_STARTING", "1");
    d_->set_property("REMOVE_STOPPING", "0");
    d_->set_property("WORKER_THREAD_COUNT", "8");
    ASSERT_TRUE(answers::write_databases(d_->dir + "/db"));
    ASSERT_TRUE(d_->start(20000)) << d_->trace();
    // The images are built before the workers start.
    ASSERT_TRUE(d_->wait_trace("Successfully saved file.")) << d_->trace();
    ASSERT_TRUE(begin_check_session(client_, d_->socket_path)) << d_->trace();
  }
  static void TearDownTestSuite() {
    client_.close();
    if (d_) EXPECT_EQ(d_->stop(), 0);
    // One service-log line per answered check ("result, count, categories,
    // URL"), none for a refused one.
    const std::string log = kvt1test::files::read_file(d_->dir + "/log/service.log");
    EXPECT_NE(log.find("0\t1\t20\thttp://news.example/"), std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(log.find("0\t2\t41:29\thttp://both.example/"), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(log.find("blocked.example"), std::string::npos);
    EXPECT_EQ(log.find("npi.example"), std::string::npos);
    delete d_;
    d_ = nullptr;
  }

  static daemon_runner *d_;
  static packet_client client_;
};
daemon_runner *Checks::d_ = nullptr;
packet_client Checks::client_;

TEST_F(Checks, AnswerTable) {
  for (const answers::case_t &c : answers::cases()) {
    const daemon_answer a = kvt1test::ask_daemon(client_, c);
    EXPECT_EQ(answer_mismatch(c, a), "") << c.name << " [" << c.url << "]";
    const int want_size = c.kind == answers::kind_t::check2   ? DEAMON_BODY_CHECK2_SIZE
                          : c.kind == answers::kind_t::check3 ? DEAMON_BODY_CHECK3_SIZE
                                                              : DEAMON_BODY_CATEGORIZE_SIZE;
    EXPECT_EQ(a.body_size, want_size) << c.name << ": the body goes back whole, also on failure";
  }
}

// Requests sent back to back, cut at any place, are each answered as when
// sent alone: large bodies read straight into their own buffer keep their
// bytes and the start of the next packet that came in the same read.
TEST_F(Checks, PipelinedChecksKeepTheirAnswers) {
  // One case per reply size and URL, so each reply names its case.
  std::vector<answers::case_t> cases;
  std::vector<std::string> keys;
  auto size_of = [](answers::kind_t k) {
    return k == answers::kind_t::check2   ? DEAMON_BODY_CHECK2_SIZE
           : k == answers::kind_t::check3 ? DEAMON_BODY_CHECK3_SIZE
                                          : DEAMON_BODY_CATEGORIZE_SIZE;
  };
  for (const answers::case_t &c : answers::cases()) {
    const std::string key = std::to_string(size_of(c.kind)) + " " + c.url;
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(key);
    cases.push_back(c);
  }
  // Each case, then a request without a body.
  std::vector<std::string> units;
  for (const answers::case_t &c : cases) {
    const bool cat = c.kind == answers::kind_t::categorize;
    const std::string body = kvt1test::answer_request_body(c);
    units.push_back(
        packet_client::header(cat ? 30 : 7, cat ? 0 : c.option, cat ? 0 : c.param2, static_cast<int32_t>(body.size())) +
        body + packet_client::header(6, 0, 0, 0));
  }
  std::string burst;
  for (const std::string &u : units) burst += u;

  std::vector<bool> seen;
  int bodiless = 0;
  auto take_reply = [&](packet_client &c) {
    packet_reply r;
    ASSERT_EQ(c.read_reply(r), read_status::reply);
    // The request between the checks (command 6) answers with its own
    // small body or none: anything but a check body is its reply.
    if (r.body_size != DEAMON_BODY_CHECK2_SIZE && r.body_size != DEAMON_BODY_CHECK3_SIZE &&
        r.body_size != DEAMON_BODY_CATEGORIZE_SIZE) {
      ++bodiless;
      return;
    }
    const size_t slot = r.body_size == DEAMON_BODY_CHECK2_SIZE   ? offsetof(deamon_packet_body_check2_t_, url)
                        : r.body_size == DEAMON_BODY_CHECK3_SIZE ? offsetof(deamon_packet_body_check3_t_, url)
                                                                 : offsetof(deamon_packet_body_categorize_t_, url);
    ASSERT_GT(r.body.size(), slot + DEAMON_URL_SLOT);
    const std::string url(r.body.c_str() + slot, strnlen(r.body.c_str() + slot, DEAMON_URL_SLOT));
    const auto at = std::find(keys.begin(), keys.end(), std::to_string(r.body_size) + " " + url);
    ASSERT_NE(at, keys.end()) << r.body_size << " " << url;
    const size_t k = static_cast<size_t>(at - keys.begin());
    EXPECT_FALSE(seen[k]) << url;
    seen[k] = true;
    kvt1test::daemon_answer a;
    a.replied = true;
    a.result = r.param1;
    a.body_size = r.body_size;
    kvt1test::answer_from_body(cases[k], r.body, &a);
    EXPECT_EQ(answer_mismatch(cases[k], a), "") << cases[k].name << " [" << url << "]";
  };
  auto finish = [&](packet_client &c) {
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(cases.size()));
    EXPECT_EQ(bodiless, static_cast<int>(cases.size()));
    EXPECT_TRUE(c.quiet_for(50));
  };

  // The whole stream without waiting, in writes of a given size (0: one).
  for (size_t piece : {size_t(0), size_t(20), size_t(4099), size_t(DEAMON_BODY_CHECK3_SIZE + 20), size_t(65536)}) {
    SCOPED_TRACE("writes of " + std::to_string(piece));
    seen.assign(cases.size(), false);
    bodiless = 0;
    packet_client c;
    ASSERT_TRUE(begin_check_session(c, d_->socket_path));
    std::atomic<bool> sent{false};
    std::thread sender([&] {
      const size_t step = piece ? piece : burst.size();
      bool ok = true;
      for (size_t at = 0; ok && at < burst.size(); at += step) ok = c.send_raw(burst.substr(at, step));
      sent = ok;
    });
    size_t got = 0;
    for (; got < 2 * cases.size() && !::testing::Test::HasFatalFailure(); ++got) take_reply(c);
    // A stream out of step must not leave the sender blocked.
    if (got < 2 * cases.size() || HasFatalFailure()) shutdown(c.fd(), SHUT_RDWR);
    sender.join();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(sent);
    finish(c);
  }
  // A few cases per write, each write answered before the next, so every
  // write starts at a packet boundary with nothing buffered.
  for (size_t group : {size_t(1), size_t(2), size_t(3)}) {
    SCOPED_TRACE("cases per write " + std::to_string(group));
    seen.assign(cases.size(), false);
    bodiless = 0;
    packet_client c;
    ASSERT_TRUE(begin_check_session(c, d_->socket_path));
    for (size_t i = 0; i < units.size(); i += group) {
      std::string w;
      const size_t n = std::min(group, units.size() - i);
      for (size_t j = 0; j < n; ++j) w += units[i + j];
      ASSERT_TRUE(c.send_raw(w));
      for (size_t j = 0; j < 2 * n; ++j) ASSERT_NO_FATAL_FAILURE(take_reply(c)) << i;
    }
    finish(c);
  }
  // Each write starts at a packet boundary and ends inside the body; the
  // pause lets the daemon read the first part alone.
  for (size_t cut : {size_t(1), size_t(1000), size_t(5000)}) {
    SCOPED_TRACE("body cut after " + std::to_string(cut));
    seen.assign(cases.size(), false);
    bodiless = 0;
    packet_client c;
    ASSERT_TRUE(begin_check_session(c, d_->socket_path));
    for (const std::string &u : units) {
      const size_t at = sizeof(deamon_packet_header_t_) + cut;
      ASSERT_TRUE(c.send_raw(u.substr(0, at)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_TRUE(c.send_raw(u.substr(at)));
      for (int j = 0; j < 2; ++j) ASSERT_NO_FATAL_FAILURE(take_reply(c));
    }
    finish(c);
  }
}

// The table's requests sent at once, without waiting: version-3 checks
// alone (answered in batches of many, whatever their options), then every
// kind mixed (batches cut by the requests that cannot join them). Each
// reply comes back in request order with its case's answer.
TEST_F(Checks, PipelinedAnswersComeInRequestOrder) {
  for (bool v3_only : {true, false}) {
    SCOPED_TRACE(v3_only ? "version-3 checks" : "every kind");
    std::vector<answers::case_t> cases;
    for (int round = 0; round < 3; ++round)
      for (const answers::case_t &c : answers::cases())
        if (!v3_only || c.kind == answers::kind_t::check3) cases.push_back(c);
    std::string burst;
    for (const answers::case_t &c : cases) {
      const bool cat = c.kind == answers::kind_t::categorize;
      const std::string body = kvt1test::answer_request_body(c);
      burst += packet_client::header(cat ? 30 : 7, cat ? 0 : c.option, cat ? 0 : c.param2,
                                     static_cast<int32_t>(body.size())) +
               body;
    }
    packet_client c;
    ASSERT_TRUE(begin_check_session(c, d_->socket_path));
    std::atomic<bool> sent{false};
    std::thread sender([&] { sent = c.send_raw(burst); });
    size_t k = 0;
    for (; k < cases.size(); ++k) {
      packet_reply r;
      if (c.read_reply(r, 20000) != read_status::reply) break;
      kvt1test::daemon_answer a;
      a.replied = true;
      a.result = r.param1;
      a.body_size = r.body_size;
      kvt1test::answer_from_body(cases[k], r.body, &a);
      EXPECT_EQ(answer_mismatch(cases[k], a), "") << k << " " << cases[k].name << " [" << cases[k].url << "]";
    }
    if (k < cases.size()) shutdown(c.fd(), SHUT_RDWR);
    sender.join();
    EXPECT_EQ(k, cases.size());
    EXPECT_TRUE(sent);
    EXPECT_TRUE(c.quiet_for(20));
  }
}

TEST_F(Checks, StartBuiltTheImagesAndSavedMetaJson) {
  picojson::value meta;
  ASSERT_EQ(meta_json_read((d_->dir + "/db").c_str(), &meta), 0);
  for (const char *member : {"fcdb", "fcdbsmall", "ipdb", "scdb"}) {
    bool present = false;
    const std::string name = meta_json_member(&meta, member, &present);
    EXPECT_TRUE(present) << member;
    EXPECT_FALSE(name.empty()) << member;
  }
}

TEST_F(Checks, LevelsAndMatchedPartsOfVersion2) {
  // The user item comes first: levels number the items of one URL from 0.
  answers::case_t both{"both", answers::kind_t::check2, "http://www.both.example/path", 0, 1};
  daemon_answer a = kvt1test::ask_daemon(client_, both);
  ASSERT_EQ(a.result, 0);
  ASSERT_EQ(a.categories, (std::vector<int>{41, 29}));
  EXPECT_EQ(a.levels, (std::vector<int>{0, 1}));
  for (size_t i = 0; i < a.categories.size(); ++i) {
    EXPECT_NE(a.matched_urls[i].find("both.example"), std::string::npos) << a.matched_urls[i];
    ASSERT_GE(a.matched_index[i], 0) << i;
    ASSERT_GT(a.matched_length[i], 0) << i;
    // The matched part lies within the requested URL and holds the host.
    ASSERT_LE(static_cast<size_t>(a.matched_index[i] + a.matched_length[i]), both.url.size()) << i;
    EXPECT_NE(both.url.substr(a.matched_index[i], a.matched_length[i]).find("both.example"), std::string::npos)
        << both.url.substr(a.matched_index[i], a.matched_length[i]);
  }

  // An embedded URL's items start their levels again and carry no match shape.
  answers::case_t emb{"emb", answers::kind_t::check2, "http://redirect.example/?u=http://both.example/", 0x1, 1};
  a = kvt1test::ask_daemon(client_, emb);
  ASSERT_EQ(a.result, 0);
  ASSERT_EQ(a.categories, (std::vector<int>{28, 41, 29}));
  EXPECT_EQ(a.levels, (std::vector<int>{0, 0, 1}));
  EXPECT_GE(a.matched_index[0], 0);
  EXPECT_EQ(a.matched_index, (std::vector<int>{a.matched_index[0], 0, 0}));
  EXPECT_EQ(a.matched_length, (std::vector<int>{a.matched_length[0], 0, 0}));
  EXPECT_EQ(a.flags[1], 0);
  EXPECT_EQ(a.flags[2], 0);
}

// The engines in this process over the daemon's images give the same
// categories, walked longest first and user database first, as the daemon
// sends for every version-3 case of the table.
TEST_F(Checks, InProcessEnginesAgree) {
  const std::string db = d_->dir + "/db";
  handle_t_ *h = create_handle();
  ASSERT_NE(h, nullptr);
  snprintf(h->conf_path, sizeof h->conf_path, "%s", d_->conf_path.c_str());
  snprintf(h->DB_PATH, sizeof h->DB_PATH, "%s", db.c_str());
  snprintf(h->URLDB_ENABLE, sizeof h->URLDB_ENABLE, "1");
  snprintf(h->IPDB_ENABLE, sizeof h->IPDB_ENABLE, "1");
  snprintf(h->X_KEYWORDDB_ENABLE, sizeof h->X_KEYWORDDB_ENABLE, "0");
  ASSERT_EQ(fc_engine_init(0), 0);
  ASSERT_EQ(fc_engine_init_ipdb(0), 0);
  ASSERT_EQ(sc_engine_init(0), 0);
  ASSERT_EQ(fc_engine_set_enabled_db(h, 0), 0);
  ASSERT_EQ(sc_engine_set_enabled_db(h, 0), 0);
  ASSERT_EQ(fc_engine_read_conf_file(h, reinterpret_cast<void **>(&h->fc_conf)), 0);
  void *sc_conf = nullptr;
  ASSERT_EQ(sc_engine_read_conf_file(h, &sc_conf), 0);
  h->sc_conf = static_cast<sc_engine_conf_t_ *>(sc_conf);
  picojson::value meta;
  ASSERT_EQ(meta_json_read(db.c_str(), &meta), 0);
  ASSERT_EQ(fc_engine_begin(h, &meta), 0);
  ASSERT_EQ(sc_engine_begin(h, &meta), 0);

  auto mapped = [&](int id) {
    MapInfo row;
    fc_engine_get_category_map(h, 0, id, row);
    return row.key == id ? row.value : id;
  };
  int compared = 0;
  // Every main-database check of the table again, all in one batch.
  std::vector<std::unique_ptr<CUrlComponents>> parsed;
  std::vector<fc_engine_check3_request> batch;
  std::vector<std::vector<int>> alone;
  for (const answers::case_t &c : answers::cases()) {
    if (c.kind != answers::kind_t::check3 || c.expect.result != 0) continue;
    parsed.emplace_back(new CUrlComponents());
    CUrlComponents &url = *parsed.back();
    // Domain only (0x800): the text is the matching URL and the user
    // database is not asked.
    const bool domain_only = (c.option & 0x800) != 0;
    ASSERT_EQ(url.set(c.url, true, (c.option & 0x1) != 0, domain_only, true), 0) << c.url;
    std::vector<CUrlComponents *> list;
    url.get_embedded_url(list);
    std::vector<int> want;
    for (CUrlComponents *u : list) {
      check3_result user, main;
      if (!domain_only) ASSERT_EQ(sc_engine_check_url3(h, u->matching_url().c_str(), c.option, &user, *u), 0) << c.url;
      ASSERT_EQ(fc_engine_check_url3(h, u->matching_url().c_str(), c.option, &main, *u, 3), 0) << c.url;
      batch.push_back({u, c.option, nullptr, -1});
      alone.emplace_back();
      for (const check3_result_item &i : main.items) alone.back().push_back(i.category);
      for (const check3_result *r : {&user, &main})
        for (auto i = r->items.rbegin(); i != r->items.rend(); ++i) {
          const int id = mapped(i->category);
          if (id >= 0 && want.size() < 10) want.push_back(id);
        }
    }
    const daemon_answer a = kvt1test::ask_daemon(client_, c);
    EXPECT_EQ(a.categories, want) << c.name;
    ++compared;
  }
  EXPECT_GT(compared, 0);
  std::vector<check3_result> results(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) batch[i].result = &results[i];
  ASSERT_EQ(fc_engine_check_url3_many(h, batch.data(), batch.size(), 3), 0);
  for (size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(batch[i].code, 0) << batch[i].url->get_original_url();
    std::vector<int> got;
    for (const check3_result_item &item : results[i].items) got.push_back(item.category);
    EXPECT_EQ(got, alone[i]) << batch[i].url->get_original_url();
  }
  fc_engine_end(h, 0);
  sc_engine_end(h, 0);
  fc_engine_uninit(0);
  fc_engine_uninit_ipdb(0);
  sc_engine_uninit(0);
  free_handle(h);
}

// Text that a client did not terminate within its slot is refused, never
// read past; the connection stays in step.
TEST_F(Checks, UnterminatedTextsAreRefused) {
  struct row {
    const char *what;
    uint32_t command;
    int32_t param2;
    size_t size, text_at, text_len;
    int result;
  } rows[] = {
      {"check2 url", 7, 1, DEAMON_BODY_CHECK2_SIZE, 52, 512, KVT1_ERR_INVALIDURL},
      {"check3 url", 7, 2, DEAMON_BODY_CHECK3_SIZE, 172, 512, KVT1_ERR_INVALIDURL},
      {"categorise url", 30, 0, DEAMON_BODY_CATEGORIZE_SIZE, 16, 512, KVT1_ERR_INVALIDURL},
      {"categorise group version", 30, 0, DEAMON_BODY_CATEGORIZE_SIZE, 528, 128, KVT1_ERR_INVALIDPARAMETER},
  };
  for (const row &r : rows) {
    std::string body = packet_client::body(static_cast<uint32_t>(r.size));
    if (r.command == 30) {
      const int32_t option2 = 0x30000;
      memcpy(&body[12], &option2, 4);
      memcpy(&body[16], "news.example", 12);
    }
    memset(&body[r.text_at], 'a', r.text_len);
    ASSERT_TRUE(client_.send_request(r.command, 0, r.param2, body));
    packet_reply reply;
    ASSERT_EQ(client_.read_reply(reply), read_status::reply) << r.what;
    EXPECT_EQ(reply.param1, r.result) << r.what;
    EXPECT_EQ(reply.body_size, static_cast<int32_t>(r.size)) << r.what;
  }
  answers::case_t ok{"ok", answers::kind_t::check3, "http://news.example/", 0, 2};
  EXPECT_EQ(kvt1test::ask_daemon(client_, ok).categories, std::vector<int>{20});
}

// The size word at the head of a body is the client's: a reply sends back
// the bytes the request brought, whatever that word claims.
TEST_F(Checks, ReplySizeIsTheRequestsNotTheBodysWord) {
  struct row {
    uint32_t command;
    int32_t param2;
    uint32_t size;
  } rows[] = {{7, 1, DEAMON_BODY_CHECK2_SIZE}, {7, 2, DEAMON_BODY_CHECK3_SIZE}, {30, 0, DEAMON_BODY_CATEGORIZE_SIZE}};
  for (const row &r : rows) {
    for (uint32_t word : {0u, 8u, r.size + 1, 0x7fffffffu}) {
      std::string body = packet_client::body(r.size);
      memcpy(&body[0], &word, 4);
      ASSERT_TRUE(client_.send_request(r.command, 0, r.param2, body));
      packet_reply reply;
      ASSERT_EQ(client_.read_reply(reply), read_status::reply) << r.command << " " << word;
      EXPECT_EQ(reply.body_size, static_cast<int32_t>(r.size)) << r.command << " " << word;
      uint32_t back = 0;
      memcpy(&back, reply.body.data(), 4);
      EXPECT_EQ(back, r.size);
    }
  }
  answers::case_t ok{"ok", answers::kind_t::check3, "http://news.example/", 0, 2};
  EXPECT_EQ(kvt1test::ask_daemon(client_, ok).categories, std::vector<int>{20});
}

// Many clients at once, each in its own check session, each checking its
// answers: no reply lost, none wrong, none sent to another client.
TEST_F(Checks, ManyClientsAtOnce) {
  std::atomic<int> wrong{0}, lost{0};
  std::vector<std::thread> threads;
  const std::vector<answers::case_t> &table = answers::cases();
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&, t] {
      packet_client c;
      if (!begin_check_session(c, d_->socket_path)) {
        ++lost;
        return;
      }
      for (int round = 0; round < 6; ++round)
        for (size_t i = 0; i < table.size(); ++i) {
          const answers::case_t &k = table[(i + t) % table.size()];
          const daemon_answer a = kvt1test::ask_daemon(c, k);
          if (!a.replied)
            ++lost;
          else if (!answer_mismatch(k, a).empty())
            ++wrong;
        }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
