// Keyword-database download against the stand-in download server, with
// archives made by the real tar: version check, forced download, the
// completion joining the members into keyworddb.new, and hostile or broken
// archives refused with the archive removed, nothing written outside the
// staging directory and the version file unchanged.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/handle.h"
#include "common/tools.h"
#include "engines/cts_engine.h"
#include "engines/download_client.h"
#include "engines/keyword_download.h"
#include "kvt1.h"
#include "support/engine_fixture.h"
#include "support/stand_in_download_server.h"

using kvt1test::StandInDownloadServer;
using kvt1test::e2e::exists;
using kvt1test::e2e::names_in;
using kvt1test::e2e::read_file;
using kvt1test::e2e::sh;

namespace {

// Cancel callback that answers 0 on every call, so a download ends only by its own result.
int no_cancel(unsigned long, unsigned long) { return 0; }

// Each test gets its own temporary tree with three sibling directories: db_ is the handle's
// DB_PATH, work_ is where archives are made, and outside_ must stay untouched by extraction. A
// test normally calls serve() first, then keyword_download_download(), which leaves the archive in
// db_, and then keyword_download_complete(), which installs it.
class KeywordDownload : public kvt1test::StandInServerTest {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/kvt1_kwdl_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db_ = dir_ + "/db";
    work_ = dir_ + "/work";
    outside_ = dir_ + "/outside";
    sh("mkdir -p '" + db_ + "' '" + work_ + "' '" + outside_ + "'");
    handle_ = create_handle();
    snprintf(handle_->DB_PATH, sizeof handle_->DB_PATH, "%s", db_.c_str());
    snprintf(handle_->conf_path, sizeof handle_->conf_path, "%s/kvt1.conf", dir_.c_str());
    handle_->fc_conf = kvt1test::NewStandInEngineConf();
    ASSERT_NE(handle_->fc_conf, nullptr);
    // Allocated with MY_MALLOC because the handle takes it over and one test releases it with
    // MY_FREE.
    keyword_download_conf_t_ *kc = static_cast<keyword_download_conf_t_ *>(MY_MALLOC(sizeof(keyword_download_conf_t_)));
    memset(kc, 0, sizeof *kc);
    kc->size = sizeof *kc;
    // This prefix is what makes the version request go to /kwdb/get.cgi, the path that serve()
    // answers.
    snprintf(kc->KYWD_DL_PATH, sizeof kc->KYWD_DL_PATH, "/kwdb");
    handle_->keyword_download_conf = kc;
    ResetServer();
  }
  void TearDown() override {
    free_handle(handle_);
    sh("rm -rf '" + dir_ + "'");
  }

  std::string db(const std::string &name) const { return db_ + "/" + name; }

  // An archive holding the given members (name, bytes), in that order.
  std::string make_archive(const std::vector<std::pair<std::string, std::string>> &members) {
    // The source directory is emptied first, so members of an earlier archive cannot linger. Names
    // go into single quotes in the shell command and therefore must not contain one.
    std::string src = work_ + "/src";
    sh("rm -rf '" + src + "' && mkdir -p '" + src + "'");
    std::string list;
    for (const auto &m : members) {
      // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
      // returns a value.
      EXPECT_TRUE(kvt1test::WriteFileBytes(src + "/" + m.first, m.second));
      list += " '" + m.first + "'";
    }
    std::string out = work_ + "/kw.tgz";
    // Members are named one by one instead of archiving the directory, because tar stores them in
    // command-line order and the joined file depends on that order.
    sh("/usr/bin/tar -czf '" + out + "' -C '" + src + "'" + list);
    return read_file(out);
  }

  void serve(const std::string &version, const std::string &archive) {
    // The answer carries status 0 and two values, the version and then the file's address. The 80
    // is the same number the first test finds in the request's reqid.
    server_->SetInfoAnswer("/kwdb/get.cgi", 0, {version, server_->BaseUrl() + "/files/kw.tgz"}, 80);
    server_->SetFile("/files/kw.tgz", archive);
  }

  std::vector<std::string> seen() const { return RequestPaths(); }

  std::string dir_, db_, work_, outside_;
  handle_t_ *handle_ = nullptr;
};

TEST_F(KeywordDownload, DownloadAndCompleteJoinTheMembers) {
  // The first member is larger than 64 KiB (70000 against 65536 bytes) and the second has 6 bytes,
  // so the joined file must hold 70006 bytes with "second" at the very end.
  serve("2026040400", make_archive({{"part1", std::string(70000, 'a')}, {"part2", "second"}}));
  ASSERT_EQ(keyword_download_download(handle_, 0, no_cancel), 0);
  std::vector<kvt1test::ReceivedRequest> reqs = server_->Requests();
  // Fatal on a mismatch, because the next lines index into the vector.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/kwdb/get.cgi");
  EXPECT_EQ(reqs[0].QueryValue("reqid"), "80");
  EXPECT_TRUE(exists(db("keyworddb.new.tgz")));
  // Not yet installed: the version file does not name it.
  EXPECT_FALSE(exists(db("keyworddb.info")));

  ASSERT_EQ(keyword_download_complete(handle_, 0), 0);
  EXPECT_EQ(read_file(db("keyworddb.new")), std::string(70000, 'a') + "second");
  EXPECT_EQ(read_file(db("keyworddb.info")), "2026040400\n");
  // Comparing the whole listing also shows that the archive and any staging directory are gone
  // after the completion.
  EXPECT_EQ(names_in(db_), (std::set<std::string>{"keyworddb.new", "keyworddb.info"}));

  // Same version: no file request; forced: fetched again.
  server_->ClearRequests();
  EXPECT_EQ(keyword_download_download(handle_, 0, no_cancel), KVT1_RET_DL_NONEEDED);
  EXPECT_EQ(seen(), std::vector<std::string>{"/kwdb/get.cgi"});
  server_->ClearRequests();
  EXPECT_EQ(keyword_download_download(handle_, KEYWORD_DL_OPT_FORCE, no_cancel), 0);
  EXPECT_EQ(seen(), (std::vector<std::string>{"/kwdb/get.cgi", "/files/kw.tgz"}));
}

TEST_F(KeywordDownload, NewerServerVersionIsFetched) {
  ASSERT_TRUE(kvt1test::WriteFileBytes(db("keyworddb.info"), "2026010100\n"));
  serve("2026010200", make_archive({{"kw", "x"}}));
  EXPECT_EQ(keyword_download_download(handle_, 0, no_cancel), 0);
  EXPECT_EQ(seen().size(), 2u);
  // The download above was never completed, so it did not install its version and this file can
  // simply be rewritten.
  ASSERT_TRUE(kvt1test::WriteFileBytes(db("keyworddb.info"), "2026"));  // short: counts as empty
  server_->ClearRequests();
  EXPECT_EQ(keyword_download_download(handle_, 0, no_cancel), 0);
  EXPECT_EQ(seen().size(), 2u);
}

TEST_F(KeywordDownload, ServerFailuresMapToResults) {
  server_->SetInfoAnswer("/kwdb/get.cgi", 101, {}, 80);
  EXPECT_EQ(keyword_download_download(handle_, 0, no_cancel), KVT1_ERR_DL_SERVERERROR);
  // Status 0, but the answer has a version and no file address, which counts as a server error
  // just like the non-zero status above.
  server_->SetInfoAnswer("/kwdb/get.cgi", 0, {"2026010200"}, 80);
  EXPECT_EQ(keyword_download_download(handle_, 0, no_cancel), KVT1_ERR_DL_SERVERERROR);
  server_->SetInfoAnswer("/kwdb/get.cgi", 0, {"2026010200", server_->BaseUrl() + "/files/none"}, 80);
  server_->SetRoute("/files/none", kvt1test::Route{404, 0, "", kvt1test::Fault::kNone});
  EXPECT_EQ(keyword_download_download(handle_, 0, no_cancel), KVT1_ERR_DL_BADSTATUS);
  EXPECT_FALSE(exists(db("keyworddb.info.new")));
  // With this protocol value the call fails before it contacts the server, which the empty request
  // list confirms.
  snprintf(handle_->fc_conf->FC_PROTOCOL, sizeof handle_->fc_conf->FC_PROTOCOL, "2");
  server_->ClearRequests();
  EXPECT_EQ(keyword_download_download(handle_, 0, no_cancel), KVT1_ERR_INTERNAL);
  EXPECT_TRUE(server_->Requests().empty());
  MY_FREE(handle_->keyword_download_conf);
  // Cleared after the free so that TearDown's free_handle does not meet a dangling pointer.
  handle_->keyword_download_conf = nullptr;
  EXPECT_EQ(keyword_download_download(handle_, 0, no_cancel), KVT1_ERR_INTERNAL);
}

TEST_F(KeywordDownload, HostileOrBrokenArchivesFailTheCompletion) {
  ASSERT_TRUE(kvt1test::WriteFileBytes(db("keyworddb.info"), "2026010100\n"));
  ASSERT_TRUE(kvt1test::WriteFileBytes(db("keyworddb.new"), "previous"));
  const std::string victim = outside_ + "/victim";
  const std::string src = work_ + "/h";
  const std::string out = work_ + "/hostile.tgz";
  struct Case {
    const char *name;
    std::string cmd;
  };
  // In "dotdot", -P keeps the leading ../ that tar would strip; unpacked one level below db_, the
  // name resolves to outside_/kw. In "absolute", the victim is archived as "evil" and then reset,
  // so an extraction would show. In "hardlink", tar stores kw2 as a link to kw, because both names
  // share one inode.
  std::vector<Case> cases = {
      {"dotdot", "mkdir -p " + src + " && echo evil > " + src + "/kw && /usr/bin/tar -czPf " + out + " -C " + src +
                     " --transform='s,^kw,../../outside/kw,' kw"},
      {"absolute",
       "echo evil > " + victim + " && /usr/bin/tar -czPf " + out + " " + victim + " && echo original > " + victim},
      {"symlink", "mkdir -p " + src + " && ln -s " + victim + " " + src + "/kw && /usr/bin/tar -czf " + out + " -C " +
                      src + " kw"},
      {"hardlink", "mkdir -p " + src + " && echo a > " + src + "/kw && ln " + src + "/kw " + src +
                       "/kw2 && /usr/bin/tar -czf " + out + " -C " + src + " kw kw2"},
      {"broken", "head -c 500 /dev/urandom > " + out},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the starting state for each case, so a file written by one case cannot fail or mask
    // the next.
    sh("rm -rf '" + src + "' '" + out + "' && rm -f '" + outside_ + "'/* && echo original > '" + victim + "'");
    sh(c.cmd);
    // The archive and keyworddb.info.new are put in place by hand, so the completion runs without
    // a download before it.
    sh("cp '" + out + "' '" + db("keyworddb.new.tgz") + "'");
    ASSERT_TRUE(kvt1test::WriteFileBytes(db("keyworddb.info.new"), "2026099999\n"));
    EXPECT_EQ(keyword_download_complete(handle_, 0), KVT1_ERR_DL_WRITEFAIL);
    EXPECT_EQ(read_file(victim), "original\n");
    EXPECT_EQ(names_in(outside_), std::set<std::string>{"victim"});
    // Catches a member or staging directory that lands one level above db_.
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"db", "work", "outside"}));
    EXPECT_EQ(names_in(db_), (std::set<std::string>{"keyworddb.info", "keyworddb.new"}));
    EXPECT_EQ(read_file(db("keyworddb.new")), "previous");
    EXPECT_EQ(read_file(db("keyworddb.info")), "2026010100\n");
  }
  // Without an archive at all.
  EXPECT_EQ(keyword_download_complete(handle_, 0), KVT1_ERR_DL_WRITEFAIL);
}

TEST_F(KeywordDownload, ConfigurationValueLimit) {
  // A failed ASSERT in here returns only from the lambda; the test itself carries on.
  auto write_conf = [&](const std::string &text) { ASSERT_TRUE(kvt1test::WriteFileBytes(dir_ + "/kvt1.conf", text)); };
  void *out = nullptr;
  // 511 characters and the terminator are the longest value accepted; 512 characters overflow.
  write_conf("KYWD_DL_PATH=" + std::string(511, 'p') + "\n");
  ASSERT_EQ(keyword_download_read_conf_file(handle_, &out), 0);
  EXPECT_EQ(strlen(static_cast<keyword_download_conf_t_ *>(out)->KYWD_DL_PATH), 511u);
  EXPECT_EQ(static_cast<keyword_download_conf_t_ *>(out)->size, sizeof(keyword_download_conf_t_));
  MY_FREE(out);
  out = nullptr;
  write_conf("KYWD_DL_PATH=" + std::string(512, 'p') + "\n");
  EXPECT_EQ(keyword_download_read_conf_file(handle_, &out), KVT1_ERR_BUFFEROVERFLOW);
  EXPECT_EQ(out, nullptr);
  // The key's length is bounded as well: a 129-character name gives the same error although its
  // value is short.
  write_conf(std::string(129, 'K') + "=1\n");
  EXPECT_EQ(keyword_download_read_conf_file(handle_, &out), KVT1_ERR_BUFFEROVERFLOW);
  unlink((dir_ + "/kvt1.conf").c_str());
  // A non-null marker that is never dereferenced; it proves that the failing call itself sets the
  // output to null.
  out = reinterpret_cast<void *>(1);
  EXPECT_EQ(keyword_download_read_conf_file(handle_, &out), KVT1_ERR_FILEOPENFAIL);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
