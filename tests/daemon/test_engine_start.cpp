// Engine start and stop through a real kvt1d: images built at start from
// the database files, meta.json read, saved or left alone, images removed
// at stop on request.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "database/image_format.h"
#include "kvt1.h"
#include "support/answer_table.h"
#include "support/daemon_answers.h"
#include "support/daemon_runner.h"
#include "support/engine_fixture.h"
#include "support/packet_client.h"
#include "support/temp_dir.h"

namespace {

using kvt1test::daemon_runner;
using kvt1test::packet_client;
using kvt1test::packet_reply;
using kvt1test::read_status;
using kvt1test::e2e::names_in;
using kvt1test::e2e::read_file;

const answers::case_t kNews{"news", answers::kind_t::check3, "http://news.example/", 0, 2, 0, 0, {0, {20}}};

void configure(daemon_runner &d, const char *update, const char *remove) {
  for (const auto &kv : answers::conf_keys()) d.set_conf(kv.first, kv.second);
  d.set_property("UPDATE_STARTING", update);
  d.set_property("REMOVE_STOPPING", remove);
}

/* The news case over a fresh check session. */
kvt1test::daemon_answer ask_news(daemon_runner &d) {
  packet_client c;
  kvt1test::daemon_answer none;
  if (!c.connect(d.socket_path) || !c.send_request(4, 0, 0)) return none;
  packet_reply r;
  if (c.read_reply(r) != read_status::reply) return none;
  return kvt1test::ask_daemon(c, kNews);
}

std::set<std::string> images(const std::string &db) {
  std::set<std::string> out;
  for (const std::string &n : names_in(db))
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".map") == 0) out.insert(n);
  return out;
}

/* The level of the first line of begin_engines that holds needle, or -1. Lines read
 * "date time pid thread level [ function ] - text". */
int trace_level_of(const std::string &trace, const std::string &needle) {
  std::istringstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(needle) == std::string::npos || line.find("[ begin_engines ]") == std::string::npos) continue;
    std::istringstream f(line);
    std::string date, time, pid, thread;
    int level = -1;
    f >> date >> time >> pid >> thread >> level;
    return level;
  }
  return -1;
}

// A meta.json that exists but cannot be read or parsed leaves every engine
// un-begun, says so at level 0, and is never replaced by a state that
// forgets the images it names.
TEST(EngineStart, UnreadableMetaJsonBeginsNothingAndStaysAsItIs) {
  struct row {
    const char *what;
    bool directory;
    const char *text;
    const char *log;
  } rows[] = {
      {"not JSON", false, "{\"fcdb\": \"fcdb.now.2024010101001.map\"", "because of json parsing error"},
      {"not an object", false, "[\"fcdb.now.2024010101001.map\"]", "because of json parsing error"},
      {"a directory", true, nullptr, "Failed to read"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    daemon_runner d;
    configure(d, "1", "1");
    const std::string db = d.dir + "/db";
    ASSERT_TRUE(answers::write_databases(db));
    const std::string meta = db + "/meta.json";
    if (r.directory)
      ASSERT_EQ(mkdir(meta.c_str(), 0755), 0);
    else
      std::ofstream(meta) << r.text;
    ASSERT_TRUE(d.start()) << d.trace();
    const kvt1test::daemon_answer a = ask_news(d);
    ASSERT_TRUE(a.replied);
    EXPECT_EQ(a.result, KVT1_ERR_DBNOTREADY);
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(trace_level_of(d.trace(), r.log), 0) << d.trace();
    EXPECT_TRUE(images(db).empty()) << "no image was built at start";
    if (r.directory) {
      struct stat st;
      EXPECT_EQ(stat(meta.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    } else {
      EXPECT_EQ(read_file(meta), r.text);
    }
  }
}

// Without update at start meta.json is read and never written.
TEST(EngineStart, NoUpdateAtStartWritesNoMetaJson) {
  daemon_runner d;
  configure(d, "0", "0");
  const std::string db = d.dir + "/db";
  ASSERT_TRUE(answers::write_databases(db));
  ASSERT_TRUE(d.start()) << d.trace();
  const kvt1test::daemon_answer a = ask_news(d);
  ASSERT_TRUE(a.replied);
  EXPECT_NE(a.result, 0) << "no image to answer from";
  EXPECT_EQ(d.stop(), 0);
  EXPECT_FALSE(kvt1test::e2e::exists(db + "/meta.json"));
  EXPECT_TRUE(images(db).empty());
}

// Images built at start serve the first run; with REMOVE_STOPPING 0 they
// stay and a second start without update attaches them from meta.json;
// with 1 they are gone after the stop.
TEST(EngineStart, ImagesStayOrGoAtStop) {
  daemon_runner d;
  configure(d, "1", "0");
  const std::string db = d.dir + "/db";
  ASSERT_TRUE(answers::write_databases(db));
  ASSERT_TRUE(d.start()) << d.trace();
  EXPECT_EQ(answer_mismatch(kNews, ask_news(d)), "");
  EXPECT_EQ(d.stop(), 0);
  const std::set<std::string> built = images(db);
  EXPECT_EQ(built.size(), 4u) << "main, small, IP and user images";
  const std::string meta = read_file(db + "/meta.json");
  for (const std::string &n : built) EXPECT_NE(meta.find(n), std::string::npos) << n << " in " << meta;
  EXPECT_EQ(meta.find('\n'), std::string::npos) << "compact JSON";

  configure(d, "0", "1");
  ASSERT_TRUE(d.start()) << d.trace();
  EXPECT_EQ(answer_mismatch(kNews, ask_news(d)), "") << "attached from meta.json";
  EXPECT_EQ(d.stop(), 0);
  EXPECT_EQ(read_file(db + "/meta.json"), meta) << "no update at start, no save";
  EXPECT_TRUE(images(db).empty()) << "removed at stop";
}

// A start first removes what a killed update and download left beside the
// images it attaches: an image of the next number that meta.json never got
// to name, the meta.json temporary, received download files and the inflate
// temporary of a dead process. The named images still answer.
TEST(EngineStart, StartRemovesWhatKilledWorkLeft) {
  daemon_runner d;
  configure(d, "1", "0");
  const std::string db = d.dir + "/db";
  ASSERT_TRUE(answers::write_databases(db));
  ASSERT_TRUE(d.start()) << d.trace();
  EXPECT_EQ(d.stop(), 0);
  const std::set<std::string> built = images(db);
  std::string main;
  for (const std::string &n : built)
    if (n.rfind("fcdb.now.", 0) == 0) main = n;
  ASSERT_EQ(main.compare(main.size() - 8, 8, ".001.map"), 0) << main;
  const std::string orphan = main.substr(0, main.size() - 8) + ".002.map";
  std::string head(32, '\0');
  memcpy(&head[11], kShmFormatMarker, sizeof kShmFormatMarker);
  std::ofstream(db + "/" + orphan) << head;
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::vector<std::string> left = {"meta.json.Q1w2E3", "fcdb.new.gz", "ipdb.delta.gz",
                                         "fcdb.new.part." + std::to_string(dead) + ".2"};
  for (const std::string &n : left) std::ofstream(db + "/" + n) << "x";

  configure(d, "0", "0");
  ASSERT_TRUE(d.start()) << d.trace();
  EXPECT_EQ(answer_mismatch(kNews, ask_news(d)), "") << "attached from meta.json";
  EXPECT_EQ(d.stop(), 0);
  EXPECT_EQ(images(db), built);
  for (const std::string &n : left) EXPECT_FALSE(kvt1test::e2e::exists(db + "/" + n)) << n;
  EXPECT_NE(d.trace().find("Removed an image that no meta.json names and no process maps. file=" + db + "/" + orphan),
            std::string::npos);
}

}  // namespace
