// kvt1check as a process: exit statuses, standard input handling and
// output lines, against a fake daemon whose answers are known bytes.
#include <gtest/gtest.h>

#include <string.h>

#include <fstream>
#include <string>

#include "support/fake_daemon.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using kvt1test::fake_answer;
using kvt1test::fake_daemon;
using kvt1test::fake_request;
using kvt1test::program_result;

const std::string kTool = std::string(KVT1_BINARY_DIR) + "/tools/kvt1check";

// Runs the built tool as a separate process against a fake daemon in a temporary directory. Tests
// compare its exit status and output, and read the daemon's recorded requests to see what the tool
// really sent.
class Kvt1check : public ::testing::Test {
 protected:
  void SetUp() override { dir = kvt1test::files::make_temp_dir("kvt1_tool_XXXXXX"); }
  void TearDown() override {
    // The daemon goes before the directory, which holds its socket and configuration file.
    fake.reset();
    kvt1test::files::remove_tree(dir);
  }
  program_result run(const std::vector<std::string> &args, const std::string &input = std::string()) {
    return kvt1test::run_program(kTool, args, input, dir);
  }
  // The daemon answers checks from a URL-keyed table: the category is the
  // address length, the match the whole address; "bad" is an invalid URL
  // and "drop" closes the connection.
  void start_checks() {
    // Command 9 asks for a category name and command 7 checks an address. param2 selects between
    // two body layouts, so the address and the results sit at different offsets for check2 (param2
    // of 1) and the check3 style.
    fake.reset(new fake_daemon(dir, [](const fake_request &r) {
      if (r.command == 9) {
        std::string b = fake_daemon::body(2312);
        // The name is built from the id asked for: category 17 becomes "name17".
        fake_daemon::put_text(b, 8, "name" + std::to_string(r.param1));
        return fake_answer{fake_daemon::reply(0, 0, b), false, true};
      }
      if (r.command != 7) return fake_answer{std::string(), false, false};
      // The reply starts as a copy of the request body, so fields not overwritten below go back as
      // they were sent.
      std::string b = r.body;
      // Built from a char pointer, so the text ends at the first zero byte of its slot.
      std::string url(b.data() + (r.param2 == 1 ? 52 : 172));
      if (url == "drop") return fake_answer{std::string(), true, true};
      if (url == "bad") return fake_answer{fake_daemon::reply(0x10012, 0, b), false, true};
      fake_daemon::put_i32(b, 8, 1);
      fake_daemon::put_i32(b, 12, static_cast<int>(url.size()));
      if (r.param2 == 1) {
        fake_daemon::put_text(b, 564, url);
        // Comes out as 0x05(05) in the check2 line. The two numbers after it, 0 and the address
        // length, mark the whole address as the match.
        b[5694] = 0x05;
        fake_daemon::put_i32(b, 5744, 0);
        fake_daemon::put_i32(b, 5784, static_cast<int>(url.size()));
      } else {
        fake_daemon::put_i32(b, 132, 0x10402);
      }
      return fake_answer{fake_daemon::reply(0, 0, b), false, true};
    }));
  }
  // Name lookups are recorded too, so only command 7 is taken. The offsets must stay the same as
  // in start_checks.
  std::vector<std::string> urls_checked() {
    std::vector<std::string> out;
    for (const auto &r : fake->requests())
      if (r.command == 7) out.emplace_back(r.body.data() + (r.param2 == 1 ? 52 : 172));
    return out;
  }
  std::string dir;
  // Null until a test starts a daemon. ExitStatuses never does, as its cases need the connection
  // to fail.
  std::unique_ptr<fake_daemon> fake;
};

TEST_F(Kvt1check, ExitStatuses) {
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // tool reads it. No daemon listens on the socket it names.
  std::ofstream(dir + "/nosock.conf") << "SOCKET_NAME=" << dir << "/nobody.sock\n";
  const std::string nosock = dir + "/nosock.conf";
  const std::string missing = dir + "/missing.conf";
  // A wrong number of arguments gives 1 and an unknown command 5, with letter case counting. Other
  // failures depend on the command: 2 for the lists, 3 for checks and version sets, 4 for version.
  // A missing file and a missing daemon share the status and differ in the error name.
  const struct {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *err_tail;  // the last stderr line ends with this
  } cases[] = {
      {"no arguments", {}, 1, nullptr},
      {"one argument", {nosock}, 1, nullptr},
      {"three arguments", {nosock, "list", "x"}, 1, nullptr},
      {"unknown command", {nosock, "nosuch"}, 5, nullptr},
      {"command in other letter case", {nosock, "LIST"}, 5, nullptr},
      {"list without a daemon", {nosock, "list"}, 2, "KVT1_ERR_CONNECTFAIL"},
      {"iab list without a daemon", {nosock, "list_iab_with_detail"}, 2, "KVT1_ERR_CONNECTFAIL"},
      {"version without a daemon", {nosock, "version"}, 4, "KVT1_ERR_CONNECTFAIL"},
      {"version sets without a daemon", {nosock, "list_cat_versionset"}, 3, "KVT1_ERR_CONNECTFAIL"},
      {"check without a daemon", {nosock, "check2"}, 3, "KVT1_ERR_CONNECTFAIL"},
      {"missing configuration", {missing, "check3_iab"}, 3, "KVT1_ERR_FILEOPENFAIL"},
      {"missing configuration, list", {missing, "list"}, 2, "KVT1_ERR_FILEOPENFAIL"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    program_result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.status == 1) {
      EXPECT_NE(r.err.find("Error invalid parameters.\n\nUsage: kvt1check [path] [command]\n"), std::string::npos)
          << r.err;
    }
    if (c.status == 5) {
      EXPECT_NE(r.err.find("Error unknown command ... " + c.args[1] + " \n\nUsage: kvt1check"), std::string::npos)
          << r.err;
    }
    if (c.err_tail) {
      std::string tail = std::string(c.err_tail) + "\n";
      // Without this check a shorter output would make the subtraction below wrap around and
      // substr throw.
      ASSERT_GE(r.err.size(), tail.size());
      EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
      // The first and the last "Error " are at the same place only if there is exactly one.
      EXPECT_EQ(r.err.find("Error "), r.err.rfind("Error ")) << "one error line: " << r.err;
    }
  }
}

TEST_F(Kvt1check, InputLinesAreCutIntoAddresses) {
  start_checks();
  // Longer than one read of the tool: 5000 characters arrive as pieces of 4095 and 905.
  std::string longline(5000, 'x');
  std::string input =
      "http://a.example/ a comment\n"
      "http://b.example/\tx y\n"
      "http://c.example/\r\n"
      "\n" +
      longline + "\n" + "last-without-newline";
  program_result r = run({fake->conf_path, "check2"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  // A space, a tab or a carriage return ends the address, and the rest of the line is dropped. An
  // empty line is still checked, as an empty address.
  std::vector<std::string> want = {"http://a.example/",      "http://b.example/",   "http://c.example/",   "",
                                   longline.substr(0, 4095), longline.substr(4095), "last-without-newline"};
  // Each piece of a long line is an address of its own, cut to the url slot.
  want[4] = want[4].substr(0, 511);
  want[5] = want[5].substr(0, 511);
  EXPECT_EQ(urls_checked(), want);
}

TEST_F(Kvt1check, Check2LinesMarkTheMatch) {
  start_checks();
  program_result r = run({fake->conf_path, "check2"}, "http://a.example/\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Categorized\t17\thttp://a.example/\thttp://a.example/\t0x05(05)\t0\t17\t[http://a.example/]\n");
}

TEST_F(Kvt1check, Check3LinesNameCategoriesAndFlags) {
  start_checks();
  program_result r = run({fake->conf_path, "check3_mc_with_matching_info"}, "http://a.example/\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // Category 17 is named through a command 9 lookup. The unused category places hold 0 and print
  // as "name0", since the fake daemon names any id.
  EXPECT_EQ(
      r.out,
      "Categorized\t1\t0\t17\t\"name17\"\t0\t\"name0\"\t0\t\"name0\"\t0\t\"name0\"\t0x10402\tUSRDB|CACHEDB|URLDB\t"
      "\t\t0x00(00)\t-\thttp://a.example/\n\n");
  // Bit 0 rides on the option of the check3-style families.
  EXPECT_EQ(fake->requests()[1].param1, 0x1000001);
}

TEST_F(Kvt1check, InvalidAddressGoesOnALostDaemonStopsWithAFailure) {
  start_checks();
  // The four lines cover both outcomes: "bad" gets an error line and the run goes on, while "drop"
  // loses the connection and ends it, so the last address is never printed.
  program_result r = run({fake->conf_path, "check3_iab"}, "bad\nhttp://a.example/\ndrop\nhttp://never.example/\n");
  EXPECT_EQ(r.status, 3) << r.err;
  // Position 0 means the error line for "bad" comes before any other output.
  EXPECT_EQ(r.out.find("Error\tKVT1_ERR_INVALIDURL\tbad\n\n"), 0u) << r.out;
  EXPECT_NE(r.out.find("\tKVT1_ERR_RECVFAIL\tdrop\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("never.example"), std::string::npos);
  std::string tail = "Error Failed check URL list ... KVT1_ERR_RECVFAIL\n";
  ASSERT_GE(r.err.size(), tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
}

TEST_F(Kvt1check, EmptyInputPrintsNothing) {
  start_checks();
  // No input at all means no address. A lone newline would be one empty address, as
  // InputLinesAreCutIntoAddresses shows.
  program_result r = run({fake->conf_path, "check_categorize"}, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(Kvt1check, LibraryLogLevelChangesNothing) {
  fake.reset(new fake_daemon(dir));
  std::ofstream(fake->conf_path) << "SOCKET_NAME=" << fake->socket_path << "\nLIBRARY_LOG_LEVEL=0\n";
  // Asks for level 0 with no daemon to reach, so the failed connection gives the library something
  // to report.
  std::ofstream(dir + "/none.conf") << "SOCKET_NAME=" << dir << "/nobody.sock\nLIBRARY_LOG_LEVEL=0\n";
  program_result r = run({dir + "/none.conf", "check2"});
  EXPECT_NE(r.err.find("Failed connect deamon"), std::string::npos) << "level 1 still printed: " << r.err;
}

TEST_F(Kvt1check, ListPrintsIdsAndNames) {
  fake.reset(new fake_daemon(dir, [](const fake_request &r) {
    // The list reply holds the number of ids at offset 8 and the ids from offset 12 on, four bytes
    // each: here two, 3 and 12.
    if (r.command == 8) {
      std::string b = fake_daemon::body(4108);
      fake_daemon::put_i32(b, 8, 2);
      fake_daemon::put_i32(b, 12, 3);
      fake_daemon::put_i32(b, 16, 12);
      return fake_answer{fake_daemon::reply(0, 0, b), false, true};
    }
    // The tool asks for each id's texts in turn, and param1 in the name shows that id and name
    // stay paired.
    if (r.command == 9) {
      std::string b = fake_daemon::body(2312);
      fake_daemon::put_text(b, 8, "n" + std::to_string(r.param1));
      fake_daemon::put_text(b, 264, "d");
      fake_daemon::put_text(b, 1288, "e");
      return fake_answer{fake_daemon::reply(0, 0, b), false, true};
    }
    return fake_answer{std::string(), false, false};
  }));
  program_result r = run({fake->conf_path, "list_with_detail"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "3\tn3\td\te\n12\tn12\td\te\n");
  // The same daemon also sends the detail texts here, but list_age prints only ids and names.
  r = run({fake->conf_path, "list_age"});
  EXPECT_EQ(r.out, "3\tn3\n12\tn12\n");
}

}  // namespace
