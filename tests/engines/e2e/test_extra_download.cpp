// Extra-data download against the stand-in download server, with archives
// made by the real tar: languages fetched or skipped by version, the first
// failure ending the run, installation by the completion, and hostile
// archives (a "../" member, an absolute name, a symlink, a symlinked
// directory, a hard link, an unknown name, a broken archive) refused with
// nothing written outside the staging directory and the installed set and
// its version untouched.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/handle.h"
#include "common/log/trace_log.h"
#include "common/tools.h"
#include "engines/archive_unpack.h"
#include "engines/cts_engine.h"
#include "engines/download_client.h"
#include "engines/extra_download.h"
#include "kvt1.h"
#include "support/engine_fixture.h"
#include "support/stand_in_download_server.h"
#include "support/wait.h"

using kvt1test::StandInDownloadServer;
using kvt1test::e2e::exists;
using kvt1test::e2e::names_in;
using kvt1test::e2e::read_file;
using kvt1test::e2e::sh;

namespace {

// Goes into the configuration through set_conf, comes back as dlkey in the info request, and is
// searched for in the whole trace. It must stay a text that the log would not hold for some other
// reason.
const char kKey[] = "k3y-Secret-Value";

// The language's five files under src, each holding its name and tag.
void make_language_files(const std::string &src, const std::string &lang, const std::string &tag) {
  // The paths stand in single quotes for the shell, so src and lang must not hold a quote
  // themselves.
  sh("mkdir -p '" + src + "/" + lang + "_db'");
  // Each file's content starts with its own name, so with tag v1 the file -urldb.r.db holds
  // "-urldb.r.db:v1" and files swapped during unpacking would show. Two names start with a dash;
  // make_archive passes tar only the directory, so they never stand as arguments that could be
  // read as options.
  for (const char *f : {"urldb.r.cat", "urldb.r.db", "-urldb.r.cat", "-urldb.r.db"})
    ASSERT_TRUE(kvt1test::WriteFileBytes(src + "/" + lang + "_db/" + f, std::string(f) + ":" + tag));
  ASSERT_TRUE(kvt1test::WriteFileBytes(src + "/uc.conf." + lang, "conf:" + tag));
}

// What cancel_callback returns: nonzero cancels the transfer. It is global because the callback
// has no context argument, and SetUp sets it back to 0 so that a cancelling test does not affect
// the next one.
int g_cancel = 0;
int cancel_callback(unsigned long, unsigned long) { return g_cancel; }

// Gives each test its own temporary tree and handle, so installed sets never carry over. Tests run
// the same two steps: extra_download_download leaves an archive and a version file beside the
// installed set, and extra_download_complete installs them.
class ExtraDownload : public kvt1test::StandInServerTest {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kvt1_extra_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db_ = dir_ + "/db";
    work_ = dir_ + "/work";
    // Holds what must survive a hostile archive. It is a sibling of db_, so a member climbing out
    // of the database directory could reach it.
    outside_ = dir_ + "/outside";
    sh("mkdir -p '" + db_ + "' '" + work_ + "' '" + outside_ + "'");
    handle_ = create_handle();
    ASSERT_NE(handle_, nullptr);
    snprintf(handle_->DB_PATH, sizeof handle_->DB_PATH, "%s", db_.c_str());
    // This is a directory: the reader tests put kvt1.conf directly inside it.
    snprintf(handle_->conf_path, sizeof handle_->conf_path, "%s", dir_.c_str());
    handle_->fc_conf = kvt1test::NewStandInEngineConf();
    ASSERT_NE(handle_->fc_conf, nullptr);
    set_conf("en");
    ResetServer();
    g_cancel = 0;
  }
  void TearDown() override {
    free_handle(handle_);
    sh("rm -rf '" + dir_ + "'");
  }

  // May be called repeatedly in one test: the structure is allocated and zeroed once, then only
  // its texts are overwritten. The handle keeps the same pointer throughout.
  void set_conf(const std::string &langs) {
    if (handle_->extra_download_conf == nullptr) {
      handle_->extra_download_conf = static_cast<extra_download_conf_t_ *>(MY_MALLOC(sizeof(extra_download_conf_t_)));
      memset(handle_->extra_download_conf, 0, sizeof(extra_download_conf_t_));
      handle_->extra_download_conf->size = sizeof(extra_download_conf_t_);
    }
    extra_download_conf_t_ *c = handle_->extra_download_conf;
    // The slashes at both ends matter, as the language and "/get.cgi" are appended to this:
    // "/extra/" with en gives /extra/en/get.cgi, the path that serve() registers.
    snprintf(c->EXTRA_DL_PATH, sizeof c->EXTRA_DL_PATH, "/extra/");
    snprintf(c->EXTRA_DL_KEY, sizeof c->EXTRA_DL_KEY, "%s", kKey);
    snprintf(c->EXTRA_DL_LANG, sizeof c->EXTRA_DL_LANG, "%s", langs.c_str());
  }

  // With no name it gives the classifier directory itself, without a trailing slash.
  std::string cls(const std::string &name = "") const { return db_ + "/classifier" + (name.empty() ? "" : "/" + name); }

  // A good archive of the language's files.
  std::string make_archive(const std::string &lang, const std::string &tag) {
    // Language and tag are both part of the path, so archives made in one test never mix their
    // files.
    std::string src = work_ + "/src_" + lang + "_" + tag;
    make_language_files(src, lang, tag);
    std::string out = work_ + "/" + lang + "_" + tag + ".tgz";
    // Because of -C the members get relative names such as uc.conf.en and en_db/urldb.r.db, the
    // layout a completion accepts.
    sh("/usr/bin/tar -czf '" + out + "' -C '" + src + "' uc.conf." + lang + " " + lang + "_db");
    return read_file(out);
  }

  // The server offers version and archive for the language.
  void serve(const std::string &lang, const std::string &version, const std::string &archive) {
    std::string file = "/files/" + lang + ".tgz";
    // The answer has two lines, the version and then the archive's address. The client must follow
    // the second to reach the file registered below. The 70 matches the reqid that the requests
    // are checked for.
    server_->SetInfoAnswer("/extra/" + lang + "/get.cgi", 0, {version, server_->BaseUrl() + file}, 70);
    server_->SetFile(file, archive);
  }

  // Installs a good set (tag "old", version 2026010100) for en.
  void install_old() {
    serve("en", "2026010100", make_archive("en", "old"));
    // The old set comes from the real download and completion, so later tests start from a state
    // the engine itself produced. The server goes on offering 2026010100 afterwards, which makes
    // en current until a test changes the answer or the local version.
    ASSERT_EQ(extra_download_download(handle_, 0, cancel_callback), 0);
    ASSERT_EQ(extra_download_complete(handle_, 0), 0);
    ASSERT_EQ(read_file(cls("uc.conf.en")), "conf:old");
  }

  // The paths of the requests received since the last ClearRequests, in order; comparing the whole
  // list also catches extra requests.
  std::vector<std::string> seen() const { return RequestPaths(); }

  std::string dir_, db_, work_, outside_;
  handle_t_ *handle_ = nullptr;
};

TEST_F(ExtraDownload, LanguageList) {
  struct Case {
    const char *text;
    std::vector<std::string> langs;
  } cases[] = {
      {"en, ja", {"en", "ja"}},
      {",,en,,ja,", {"en", "ja"}},
      {" fr ", {"fr"}},
      {"", {}},
      {",", {}},
      {"zh-TW,pt_BR", {"zh-TW", "pt_BR"}},
  };
  for (const Case &c : cases) {
    // Blanks around a code are trimmed and empty entries dropped, so ",,en,,ja," gives the same
    // two codes as "en, ja".
    set_conf(c.text);
    EXPECT_EQ(extra_download::lang_list(handle_), c.langs) << c.text;
  }
  // A code becomes part of file names and request paths, so separators, shell characters, inner
  // blanks and non-ASCII bytes are all refused. "e n" fails here although lang_list trims outer
  // blanks.
  for (const char *bad : {"e n", "en;id", "../x", "en/x", "$(x)", "en`", "é"})
    EXPECT_FALSE(extra_download::lang_is_valid(bad)) << bad;
  EXPECT_TRUE(extra_download::lang_is_valid("zh-Hant_TW9"));
}

TEST_F(ExtraDownload, DownloadThenCompleteInstallsTheLanguage) {
  serve("en", "2026020301", make_archive("en", "v1"));
  ASSERT_EQ(extra_download_download(handle_, 0, cancel_callback), 0);

  struct stat st;
  ASSERT_EQ(stat(cls().c_str(), &st), 0);
  // SetUp makes only the database directory, so this one was created by the download, and its mode
  // is the download's doing.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The download writes only under temporary names; the installed names appear with the
  // completion.
  EXPECT_EQ(names_in(cls()), (std::set<std::string>{"new_en.tgz", "uc.info.en.new"}));
  EXPECT_EQ(read_file(cls("uc.info.en.new")), "2026020301\n");
  std::vector<kvt1test::ReceivedRequest> reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/extra/en/get.cgi");
  EXPECT_EQ(reqs[0].QueryValue("reqid"), "70");
  // The key travels in the query of the info request, which comes first; the archive's address is
  // known only from its answer.
  EXPECT_EQ(reqs[0].QueryValue("dlkey"), kKey);
  EXPECT_EQ(reqs[1].path, "/files/en.tgz");

  ASSERT_EQ(extra_download_complete(handle_, 0), 0);
  // The completion consumes both temporary files. If the .new version file stayed, a later
  // completion would take it for another pending install.
  EXPECT_EQ(names_in(cls()), (std::set<std::string>{"uc.conf.en", "uc.info.en", "en_db"}));
  EXPECT_EQ(read_file(cls("uc.info.en")), "2026020301\n");
  EXPECT_EQ(read_file(cls("uc.conf.en")), "conf:v1");
  EXPECT_EQ(read_file(cls("en_db/-urldb.r.db")), "-urldb.r.db:v1");
  EXPECT_EQ(names_in(cls("en_db")).size(), 4u);

  // The same version again: nothing fetched; forced: fetched anyway.
  server_->ClearRequests();
  // The installed version equals the offered 2026020301, so the run ends after the info request.
  // Forcing skips the comparison but not that request, since the archive's address comes from it.
  EXPECT_EQ(extra_download_download(handle_, 0, cancel_callback), KVT1_RET_DL_NONEEDED);
  EXPECT_EQ(seen(), (std::vector<std::string>{"/extra/en/get.cgi"}));
  server_->ClearRequests();
  EXPECT_EQ(extra_download_download(handle_, EXTRA_DL_OPT_FORCE, cancel_callback), 0);
  EXPECT_EQ(seen(), (std::vector<std::string>{"/extra/en/get.cgi", "/files/en.tgz"}));
}

TEST_F(ExtraDownload, CurrentLanguageSkippedNewOneFetched) {
  install_old();
  set_conf("en,ja");
  serve("ja", "2026030300", make_archive("ja", "j1"));
  server_->ClearRequests();
  // The result is 0 and not KVT1_RET_DL_NONEEDED, because one fetched language is enough even when
  // another is current.
  ASSERT_EQ(extra_download_download(handle_, 0, cancel_callback), 0);
  EXPECT_EQ(seen(), (std::vector<std::string>{"/extra/en/get.cgi", "/extra/ja/get.cgi", "/files/ja.tgz"}));
  // A skipped language leaves no temporary files, so the completion below has nothing to do for en
  // and keeps its old set.
  EXPECT_FALSE(exists(cls("new_en.tgz")));
  EXPECT_FALSE(exists(cls("uc.info.en.new")));
  EXPECT_TRUE(exists(cls("new_ja.tgz")));
  ASSERT_EQ(extra_download_complete(handle_, 0), 0);
  EXPECT_EQ(read_file(cls("uc.conf.en")), "conf:old");
  EXPECT_EQ(read_file(cls("uc.conf.ja")), "conf:j1");
  EXPECT_EQ(read_file(cls("uc.info.ja")), "2026030300\n");
}

TEST_F(ExtraDownload, FirstFailingLanguageEndsTheDownload) {
  set_conf("en,ja");
  server_->SetInfoAnswer("/extra/en/get.cgi", 100, {}, 70);
  // ja is fully served, so the lack of a ja request shows that the en failure ended the run, not
  // that ja had nothing to offer.
  serve("ja", "2026030300", make_archive("ja", "j1"));
  EXPECT_EQ(extra_download_download(handle_, 0, cancel_callback), KVT1_ERR_DL_SERVERERROR);
  EXPECT_EQ(seen(), (std::vector<std::string>{"/extra/en/get.cgi"}));

  // One answer line only.
  server_->ClearRequests();
  // The status is 0 and a version is given, but without the second line there is no archive to
  // fetch, so this counts as a server error too.
  server_->SetInfoAnswer("/extra/en/get.cgi", 0, {"2026030300"}, 70);
  EXPECT_EQ(extra_download_download(handle_, 0, cancel_callback), KVT1_ERR_DL_SERVERERROR);
}

TEST_F(ExtraDownload, NothingConfigured) {
  // Only a comma and blanks remain, which lang_list turns into an empty list: there is nothing to
  // download and the completion still succeeds.
  set_conf(" , ");
  EXPECT_EQ(extra_download_download(handle_, 0, cancel_callback), KVT1_RET_DL_NONEEDED);
  EXPECT_EQ(extra_download_complete(handle_, 0), 0);
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(ExtraDownload, ShortLocalVersionCountsAsEmpty) {
  install_old();
  // The server still offers the version installed above, so an intact file would end in
  // KVT1_RET_DL_NONEEDED. Five characters are too short for a version, hence the language is
  // fetched again: one info and one archive request.
  ASSERT_TRUE(kvt1test::WriteFileBytes(cls("uc.info.en"), "20260"));
  server_->ClearRequests();
  EXPECT_EQ(extra_download_download(handle_, 0, cancel_callback), 0);
  EXPECT_EQ(seen().size(), 2u);
}

TEST_F(ExtraDownload, CancelledTransferLeavesNoVersion) {
  serve("en", "2026020301", make_archive("en", "v1"));
  g_cancel = 1;
  EXPECT_EQ(extra_download_download(handle_, 0, cancel_callback), KVT1_RET_DL_CANCEL);
  // The version file is what marks an archive as ready. A cancelled transfer must not leave one,
  // or the completion would try to install a partial archive.
  EXPECT_FALSE(exists(cls("uc.info.en.new")));
  // A completion then has nothing to install and clears the partial archive.
  EXPECT_EQ(extra_download_complete(handle_, 0), 0);
  EXPECT_FALSE(exists(cls("uc.info.en")));
}

TEST_F(ExtraDownload, CompletionWithoutNewVersionChangesNothing) {
  install_old();
  // install_old has already used up the new version file, so this second completion finds nothing
  // pending and returns 0.
  EXPECT_EQ(extra_download_complete(handle_, 0), 0);
  EXPECT_EQ(read_file(cls("uc.conf.en")), "conf:old");
  EXPECT_EQ(read_file(cls("uc.info.en")), "2026010100\n");
}

TEST_F(ExtraDownload, UnsafeLanguageCodeIsRefusedBeforeAnyRequest) {
  for (const char *lang : {"en x", "en;touch pwned", "..", "en/../../x"}) {
    set_conf(lang);
    EXPECT_EQ(extra_download_download(handle_, 0, cancel_callback), KVT1_ERR_INVALIDVALUE) << lang;
    // The completion checks the codes itself and does not rely on a download having refused them,
    // as it builds paths from the same list.
    EXPECT_EQ(extra_download_complete(handle_, 0), KVT1_ERR_INVALIDVALUE) << lang;
  }
  EXPECT_TRUE(server_->Requests().empty());
  // The classifier directory exists by now but must be empty: no file may be created under a name
  // made from a refused code.
  EXPECT_EQ(names_in(cls()), std::set<std::string>());
  EXPECT_EQ(names_in(db_), std::set<std::string>{"classifier"});
}

// Hostile archives: each is put in place as a downloaded archive with its
// new version file; the completion must refuse it whole.
TEST_F(ExtraDownload, HostileArchivesAreRefused) {
  // Installed once for all cases. As every case must leave this set unchanged, the checks at the
  // end of one round are also the starting state of the next.
  install_old();
  const std::string victim = outside_ + "/victim";
  struct Case {
    const char *name;
    std::string cmd;  // makes work/hostile.tgz
  };
  const std::string src = work_ + "/h";
  const std::string out = work_ + "/hostile.tgz";
  // With -P tar keeps absolute and "../" names it would otherwise strip, and --transform renames
  // members while packing: en_db/urldb.r.db becomes en_db/../../urldb.r.db, one level above the
  // unpacking directory. The absolute and symlinked_dir cases touch outside_ while packing and
  // restore it before the completion runs. In the hard link case tar stores the second name as a
  // link to the first. The truncated case uses random data because it does not compress, so
  // cutting at 50000 bytes falls inside the member.
  std::vector<Case> cases = {
      {"dotdot", "mkdir -p " + src + " && echo evil > " + src + "/uc.conf.en && /usr/bin/tar -czPf " + out + " -C " +
                     src + " --transform='s,^uc,../../../outside/victim_dd_uc,' uc.conf.en"},
      {"dotdot_inside", "mkdir -p " + src + "/en_db && echo evil > " + src +
                            "/en_db/urldb.r.db && /usr/bin/tar -czPf " + out + " -C " + src +
                            " --transform='s,^en_db/,en_db/../../,' en_db/urldb.r.db"},
      {"absolute",
       "echo evil > " + victim + " && /usr/bin/tar -czPf " + out + " " + victim + " && echo original > " + victim},
      {"symlink", "mkdir -p " + src + " && ln -s " + victim + " " + src + "/uc.conf.en && /usr/bin/tar -czf " + out +
                      " -C " + src + " uc.conf.en"},
      {"symlinked_dir", "mkdir -p " + src + " && ln -s " + outside_ + " " + src + "/en_db && echo evil > " + outside_ +
                            "/urldb.r.cat && /usr/bin/tar -czf " + out + " -C " + src +
                            " en_db en_db/urldb.r.cat && rm " + outside_ + "/urldb.r.cat"},
      {"hardlink", "mkdir -p " + src + "/en_db && echo evil > " + src + "/uc.conf.en && ln " + src + "/uc.conf.en " +
                       src + "/en_db/urldb.r.db && /usr/bin/tar -czf " + out + " -C " + src +
                       " uc.conf.en en_db/urldb.r.db"},
      {"fifo", "mkdir -p " + src + " && mkfifo " + src + "/uc.conf.en && /usr/bin/tar -czf " + out + " -C " + src +
                   " uc.conf.en"},
      {"unknown_name", "mkdir -p " + src + " && echo x > " + src + "/uc.conf.en && echo x > " + src +
                           "/run.sh && /usr/bin/tar -czf " + out + " -C " + src + " uc.conf.en run.sh"},
      {"other_language", "mkdir -p " + src + "/ja_db && echo x > " + src + "/ja_db/urldb.r.db && /usr/bin/tar -czf " +
                             out + " -C " + src + " ja_db"},
      {"broken", "head -c 300 /dev/urandom > " + out},
      {"truncated", "mkdir -p " + src + " && head -c 200000 /dev/urandom > " + src +
                        "/uc.conf.en && /usr/bin/tar -czf " + out + ".full -C " + src +
                        " uc.conf.en && head -c 50000 " + out + ".full > " + out},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The sources must go between cases, since ln -s and mkfifo fail on an existing name. The star
    // stands outside the quotes so that the shell expands it.
    sh("rm -rf '" + src + "' '" + out + "' && rm -f '" + outside_ + "'/* && echo original > '" + victim + "'");
    sh(c.cmd);
    sh("cp '" + out + "' '" + cls("new_en.tgz") + "'");
    // Without this file the completion would see nothing pending and return 0, and the archive
    // would never be examined.
    ASSERT_TRUE(kvt1test::WriteFileBytes(cls("uc.info.en.new"), "2026099999\n"));

    EXPECT_EQ(extra_download_complete(handle_, 0), KVT1_ERR_DL_WRITEFAIL);

    // echo ends the text with a newline, hence the newline here. Content and directory listing are
    // both checked: one shows an overwritten file, the other an added one.
    EXPECT_EQ(read_file(victim), "original\n");
    EXPECT_EQ(names_in(outside_), std::set<std::string>{"victim"});
    // These listings catch members that climb only part of the way, into the database directory or
    // the one above it.
    EXPECT_EQ(names_in(dir_), (std::set<std::string>{"db", "work", "outside"}));
    EXPECT_EQ(names_in(db_), std::set<std::string>{"classifier"});
    // Installed set and its version untouched; temporary files and the
    // staging directory gone.
    EXPECT_EQ(names_in(cls()), (std::set<std::string>{"uc.conf.en", "uc.info.en", "en_db"}));
    EXPECT_EQ(names_in(cls("en_db")),
              (std::set<std::string>{"urldb.r.cat", "urldb.r.db", "-urldb.r.cat", "-urldb.r.db"}));
    EXPECT_EQ(read_file(cls("uc.conf.en")), "conf:old");
    EXPECT_EQ(read_file(cls("en_db/urldb.r.db")), "urldb.r.db:old");
    EXPECT_EQ(read_file(cls("uc.info.en")), "2026010100\n");
  }
}

TEST_F(ExtraDownload, ArchiveWithDotSlashNamesAndSomeFilesIsAccepted) {
  install_old();
  std::string src = work_ + "/partial";
  sh("mkdir -p '" + src + "/en_db' && printf new > '" + src + "/en_db/urldb.r.db' && printf newconf > '" + src +
     "/uc.conf.en'");
  std::string out = work_ + "/partial.tgz";
  // Packing "." puts "./" before each name and adds an entry for "./" itself.
  // archive_clean_member_name turns that bare entry into an empty name, which elsewhere means
  // refused, yet the archive must pass.
  sh("/usr/bin/tar -czf '" + out + "' -C '" + src + "' .");
  sh("cp '" + out + "' '" + cls("new_en.tgz") + "'");
  ASSERT_TRUE(kvt1test::WriteFileBytes(cls("uc.info.en.new"), "2026050500\n"));
  ASSERT_EQ(extra_download_complete(handle_, 0), 0);
  EXPECT_EQ(read_file(cls("uc.conf.en")), "newconf");
  // printf writes no newline, so the texts compare exactly. Files are replaced one by one within
  // en_db; the directory is not swapped as a whole.
  EXPECT_EQ(read_file(cls("en_db/urldb.r.db")), "new");
  EXPECT_EQ(read_file(cls("en_db/urldb.r.cat")), "urldb.r.cat:old");  // not in the archive: kept
  EXPECT_EQ(read_file(cls("uc.info.en")), "2026050500\n");
  EXPECT_EQ(names_in(cls()), (std::set<std::string>{"uc.conf.en", "uc.info.en", "en_db"}));
}

// Members are sized from tar's listing before anything is unpacked: one
// above the member cap, or a sum above the total cap, fails the archive
// and leaves nothing behind.
TEST_F(ExtraDownload, ArchiveMembersAboveTheSizeCapsAreRefused) {
  std::string src = work_ + "/sized";
  // The files have 3000 and 2000 bytes, 5000 together. The directory entry adds nothing to the
  // sum.
  sh("mkdir -p '" + src + "/en_db' && head -c 3000 /dev/zero > '" + src + "/uc.conf.en' && head -c 2000 /dev/zero > '" +
     src + "/en_db/urldb.r.db'");
  std::string out = work_ + "/sized.tgz";
  sh("/usr/bin/tar -czf '" + out + "' -C '" + src + "' uc.conf.en en_db");
  // Both caps are inclusive: 3000 and 5000 just fit, and one byte less in either refuses the
  // archive. The second case has a total cap far above 5000, so only the member cap can be the
  // cause.
  struct Case {
    const char *name;
    uint64_t member_cap, total_cap;
    int result;
  } cases[] = {
      {"both fit", 3000, 5000, ARCHIVE_OK},
      {"one member too large", 2999, 1u << 20, ARCHIVE_BAD_MEMBER},
      {"sum too large", 3000, 4999, ARCHIVE_BAD_MEMBER},
  };
  const std::string staging_parent = work_ + "/staging";
  sh("mkdir -p '" + staging_parent + "'");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    archive_accept_t_ accept;
    // Every name is accepted, which leaves the size caps as the only ground for refusal.
    accept.file = [](const std::string &) { return true; };
    accept.directory = [](const std::string &) { return true; };
    accept.max_member_size = c.member_cap;
    accept.max_total_size = c.total_cap;
    std::string staging, command;
    std::vector<std::string> files;
    EXPECT_EQ(archive_extract_to_staging(out, staging_parent, accept, false, &staging, &files, &command, nullptr),
              c.result);
    if (c.result == ARCHIVE_OK) {
      // Only regular files are reported, so en_db is not counted. After a success the staging
      // directory belongs to the caller, who must remove it; after a refusal it is already gone,
      // as the check below expects in both cases.
      EXPECT_EQ(files.size(), 2u);
      archive_remove_tree(staging);
    }
    EXPECT_TRUE(names_in(staging_parent).empty());
  }
  // The size column of the long listing; a line without one has no size.
  struct Line {
    const char *text;
    uint64_t size;
  } lines[] = {
      {"-rw-r--r-- root/root      3000 2024-01-01 00:00 uc.conf.en", 3000},
      {"-rw-r--r-- 0/0 0 2024-01-01 00:00 empty", 0},
      {"crw-r--r-- root/root   1,3 2024-01-01 00:00 null", ARCHIVE_NO_SIZE},
      {"-rw-r--r-- root/root 99999999999999999999999 2024-01-01 00:00 huge", ARCHIVE_NO_SIZE},
      {"-rw-r--r--", ARCHIVE_NO_SIZE},
  };
  // A device shows "1,3" in that column, which is not a size, and the 23-digit number does not fit
  // 64 bits. Both must give ARCHIVE_NO_SIZE rather than a cut-off value, and a true size of 0 must
  // stay distinct from it.
  for (const Line &l : lines) EXPECT_EQ(archive_listing_size(l.text), l.size) << l.text;
}

TEST_F(ExtraDownload, MemberNamesAreCleanedOrRefused) {
  struct Case {
    const char *raw;
    const char *clean;
  } cases[] = {
      {"uc.conf.en", "uc.conf.en"},
      {"./uc.conf.en", "uc.conf.en"},
      {"en_db/", "en_db"},
      {"./en_db/x", "en_db/x"},
      {"/etc/passwd", ""},
      {"../x", ""},
      {"a/../b", ""},
      {"a//b", ""},
      {"a/./b", ""},
      {"a\nb", ""},
      {"a\\b", ""},
      {"", ""},
      {"..", ""},
      {"./", ""},
  };
  // An empty result means refused. Only one leading "./" and a trailing slash are cleaned away;
  // empty, "." or ".." parts inside a name are refused, not resolved, so "a/./b" does not become
  // "a/b".
  for (const Case &c : cases) EXPECT_EQ(archive_clean_member_name(c.raw), c.clean) << c.raw;
}

TEST_F(ExtraDownload, TarRunsFromItsAbsolutePathAndFailuresCount) {
  std::string tar = archive_tar_path();
  // The path is absolute, so the PATH variable has no say in which program runs.
  EXPECT_TRUE(tar == "/usr/bin/tar" || tar == "/bin/tar") << tar;
  archive_tar_status_t_ st;
  EXPECT_EQ(archive_run_tar({"tar", "--version"}, -1, -1, &st), ARCHIVE_OK);
  EXPECT_TRUE(st.started);
  // tar did start here, so the failure has to be taken from its exit status, which is kept in st
  // for the caller.
  EXPECT_EQ(archive_run_tar({"tar", "--no-such-option"}, -1, -1, &st), ARCHIVE_TAR_FAILED);
  EXPECT_GT(st.exit_status, 0);
  // A name that a shell would expand stays one argument.
  sh("touch '" + work_ + "/marker'");
  // Through a shell, the part after the semicolon would delete the marker. As one argument it is
  // just the name of an archive that does not exist, so tar fails and the marker stays.
  EXPECT_NE(archive_run_tar({"tar", "-tzf", work_ + "/x.tgz; rm " + work_ + "/marker"}, -1, -1, &st), ARCHIVE_OK);
  EXPECT_TRUE(exists(work_ + "/marker"));
}

TEST_F(ExtraDownload, ReadsItsKeysAndKeepsLimits) {
  // A failed assertion in here leaves only the lambda, not the test.
  auto write_conf = [&](const std::string &text) { ASSERT_TRUE(kvt1test::WriteFileBytes(dir_ + "/kvt1.conf", text)); };
  // Covers a comment line, blanks around the equals sign, a trailing blank and an unknown key.
  // Only outer blanks are trimmed: the language text keeps the one after its comma, which
  // lang_list handles later.
  write_conf("# comment\nEXTRA_DL_PATH = /x/\nEXTRA_DL_KEY=abc\nEXTRA_DL_LANG= en, ja \nOTHER=1\n");
  void *out = nullptr;
  ASSERT_EQ(extra_download_read_conf_file(handle_, &out), 0);
  extra_download_conf_t_ *c = static_cast<extra_download_conf_t_ *>(out);
  EXPECT_EQ(c->size, sizeof(extra_download_conf_t_));
  EXPECT_STREQ(c->EXTRA_DL_PATH, "/x/");
  EXPECT_STREQ(c->EXTRA_DL_KEY, "abc");
  EXPECT_STREQ(c->EXTRA_DL_LANG, "en, ja");
  // The reader allocates the structure, and the caller releases it with MY_FREE.
  MY_FREE(out);

  // 127 characters are the longest key that is read. One more gives KVT1_ERR_BUFFEROVERFLOW
  // instead of a shortened key, and no structure is handed out.
  write_conf("EXTRA_DL_KEY=" + std::string(127, 'k') + "\n");
  out = nullptr;
  ASSERT_EQ(extra_download_read_conf_file(handle_, &out), 0);
  MY_FREE(out);
  write_conf("EXTRA_DL_KEY=" + std::string(128, 'k') + "\n");
  out = nullptr;
  EXPECT_EQ(extra_download_read_conf_file(handle_, &out), KVT1_ERR_BUFFEROVERFLOW);
  EXPECT_EQ(out, nullptr);
  write_conf("EXTRA_DL_LANG=" + std::string(512, 'e') + "\n");
  EXPECT_EQ(extra_download_read_conf_file(handle_, &out), KVT1_ERR_BUFFEROVERFLOW);

  snprintf(handle_->conf_path, sizeof handle_->conf_path, "%s/missing/kvt1.conf", dir_.c_str());
  // Starts as a non-null value that is no real pointer, so the check below proves that the reader
  // clears the result on failure and a caller is not left with something to free.
  out = reinterpret_cast<void *>(1);
  EXPECT_EQ(extra_download_read_conf_file(handle_, &out), KVT1_ERR_FILEOPENFAIL);
  EXPECT_EQ(out, nullptr);
}

// The download key is a credential: neither the reader nor the requests
// may write it to the trace.
TEST_F(ExtraDownload, KeyNeverReachesTheTrace) {
  const std::string logs = dir_ + "/logs";
  sh("mkdir -p '" + logs + "'");
  trace_log_begin("deamon");
  trace_log_set_path(logs.c_str());
  trace_log_set_level(4);
  ASSERT_TRUE(kvt1test::WriteFileBytes(
      dir_ + "/kvt1.conf", std::string("EXTRA_DL_PATH=/extra/\nEXTRA_DL_KEY=") + kKey + "\nEXTRA_DL_LANG=en\n"));
  void *out = nullptr;
  ASSERT_EQ(extra_download_read_conf_file(handle_, &out), 0);
  // The structure made by set_conf is released before the one just read takes its place, and the
  // handle owns that one from here on. The run below thus uses the key as it came from the file.
  MY_FREE(handle_->extra_download_conf);
  handle_->extra_download_conf = static_cast<extra_download_conf_t_ *>(out);
  serve("en", "2026020301", make_archive("en", "v1"));
  ASSERT_EQ(extra_download_download(handle_, 0, cancel_callback), 0);
  ASSERT_EQ(extra_download_complete(handle_, 0), 0);
  // A marker written after everything else: once it is in the file, the earlier lines are taken to
  // be there too, and the search for the key covers the whole run.
  WriteLog(3, "test", "end of run");
  std::string text;
  kvt1test::eventually(
      [&] {
        text = read_file(logs + "/trace.log");
        return text.find("end of run") != std::string::npos;
      },
      [] { trace_log_flush(); });
  // Tracing is ended before the checks, since a failing ASSERT leaves the test at once and would
  // keep it on for later tests.
  trace_log_end();
  trace_log_set_path("");
  // Shows that the completion was really traced, as the reader is by the next check; on an empty
  // log the search for the key would pass without proving anything.
  ASSERT_NE(text.find("Succeeded overwrite extraDB(en) file."), std::string::npos) << text;
  EXPECT_NE(text.find("EXTRA_DL_LANG = [en]"), std::string::npos);
  EXPECT_EQ(text.find(kKey), std::string::npos) << text;
}

TEST_F(ExtraDownload, MissingConfigurationIsInternal) {
  MY_FREE(handle_->fc_conf);
  // Cleared after freeing so that neither the call below nor free_handle in TearDown meets a
  // dangling pointer.
  handle_->fc_conf = nullptr;
  EXPECT_EQ(extra_download_download(handle_, 0, cancel_callback), KVT1_ERR_INTERNAL);
  EXPECT_TRUE(server_->Requests().empty());
}

}  // namespace
