// The Java binding against a real kvt1d on the answer table's databases:
// this binary starts the daemon (and a stand-in download server), writes
// the C client library's answers to every table input into a file, and
// runs the Java test program (tests/java/Kvt1BindingTest.java) in a JVM
// with the JNI checks on. The Java program must pass, answer as the C
// client does, and leave the JVM's JNI checker nothing to warn about.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kvt1.h"
#include "support/answer_table.h"
#include "support/daemon_runner.h"
#include "support/exported_symbols.h"
#include "support/run_program.h"
#include "support/stand_in_download_server.h"
#include "support/temp_dir.h"

namespace {

using kvt1test::daemon_runner;

constexpr int kOldImages = 3000;

std::string hex(const std::string &s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out.empty() ? "-" : out;
}

template <class T>
std::string ints(const T *values, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(static_cast<int>(values[i]));
  return out.empty() ? "-" : out;
}

std::string texts(const char (*values)[256], int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + hex(std::string(values[i], strnlen(values[i], 256)));
  return out.empty() ? "-" : out;
}

int items(int count) { return count < 0 ? 0 : (count > 10 ? 10 : count); }

// One line per table input: what the C client answered through the same
// call the Java program makes (version-3 inputs go through the IAB check,
// the version-3 call Java has). Fields are tab-separated; lists are
// comma-separated, texts in hex, "-" for an empty list.
std::string c_answers(HCTE h) {
  std::ostringstream out;
  for (const auto &c : answers::cases()) {
    out << hex(c.name) << '\t';
    if (c.kind == answers::kind_t::check2) {
      category_result2_s r;
      memset(&r, 0, sizeof r);
      int rc = kvt1_check_url2(h, c.url.c_str(), c.option, &r);
      EXPECT_EQ(rc, c.expect.result) << c.name;
      int n = rc == 0 ? items(r.count) : 0;
      bool multi = (c.option & KVT1_OPT_MULTI_CATEGORY) != 0;
      int zero[10] = {};
      out << "url2\t" << hex(c.url) << '\t' << c.option << "\t0\t" << rc << '\t' << n
          << "\tcategory=" << ints(r.category, n) << "\tflag=" << ints(r.flag, n)
          << "\tmatched_index=" << ints(r.matched_index, n) << "\tmatched_length=" << ints(r.matched_length, n)
          << "\tcategory_secondary=" << ints(multi ? r.category_secondary : zero, n)
          << "\tcategory_security=" << ints(multi ? r.category_security : zero, n)
          << "\tmatched_url=" << texts(r.matched_url, n);
    } else if (c.kind == answers::kind_t::check3) {
      iab_category_result3_s r;
      memset(&r, 0, sizeof r);
      r.size = sizeof r;
      const int option = c.option | KVT1_OPT_IAB;
      int rc = kvt1_check_iab3(h, c.url.c_str(), option, &r);
      int n = rc == 0 ? items(r.count) : 0;
      out << "iab3\t" << hex(c.url) << '\t' << option << "\t0\t" << rc << '\t' << n
          << "\tiab_t1_category=" << ints(r.iab_t1_category, n) << "\tiab_t2_category=" << ints(r.iab_t2_category, n)
          << "\tlevel=" << ints(r.level, n) << "\tflag=" << ints(r.flag, n)
          << "\tiab_t3_category=" << ints(r.iab_t3_category, n) << "\tiab_t4_category=" << ints(r.iab_t4_category, n)
          << "\tzol_content_rating=" << ints(r.zol_content_rating, n)
          << "\tzol_non_standard=" << ints(r.zol_non_standard, n)
          << "\tzol_illegal_content=" << ints(r.zol_illegal_content, n)
          << "\tzol_brand_safe=" << ints(r.zol_brand_safe, n);
    } else {
      categorize_result_s r;
      memset(&r, 0, sizeof r);
      r.size = sizeof r;
      int rc = kvt1_categorize(h, c.url.c_str(), c.option, c.option2, &r);
      EXPECT_EQ(rc, c.expect.result) << c.name;
      int n = rc == 0 ? items(r.count) : 0;
      std::vector<int> groups;
      for (int i = 0; i < n; ++i)
        for (int k = 0; k < 16; ++k) groups.push_back(k < r.category_group_count[i] ? r.category_group[i][k] : 0);
      out << "categorize\t" << hex(c.url) << '\t' << c.option << '\t' << c.option2 << '\t' << rc << '\t' << n
          << "\ttype=" << ints(r.type, n) << "\tcategory=" << ints(r.category, n)
          << "\tcategory_secondary=" << ints(r.category_secondary, n)
          << "\tcategory_security=" << ints(r.category_security, n) << "\treputation=" << ints(r.reputation, n)
          << "\tflag=" << ints(r.flag, n) << "\tage_rating=" << ints(r.age_rating, n)
          << "\tcountry_code_length=" << ints(r.country_code_length, n)
          << "\tlocation_string_length=" << ints(r.location_string_length, n)
          << "\tcategory_group_count=" << ints(r.category_group_count, n)
          << "\tvolume_index=" << ints(r.volume_index, n) << "\tcountry_code=" << texts(r.country_code, n)
          << "\tlocation_string=" << texts(r.location_string, n)
          << "\tcategory_group=" << ints(groups.data(), static_cast<int>(groups.size()));
    }
    out << '\n';
  }
  return out.str();
}

// Sets environment variables for the JVM child and puts the old values back.
class child_env {
 public:
  void set(const char *name, const std::string &value) {
    const char *old = getenv(name);
    saved_.push_back({name, old ? std::string(old) : std::string(), old != nullptr});
    setenv(name, value.c_str(), 1);
  }
  ~child_env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had)
        setenv(it->name, it->value.c_str(), 1);
      else
        unsetenv(it->name);
    }
  }

 private:
  struct saved_t {
    const char *name;
    std::string value;
    bool had;
  };
  std::vector<saved_t> saved_;
};

TEST(JavaBinding, JavaProgramPassesAgainstTheDaemon) {
#ifdef KVT1_JAVA_SKIP
  GTEST_SKIP() << KVT1_JAVA_SKIP;
#endif
  const std::string db_file = "fcdb.now";
  daemon_runner d;
  for (const auto &kv : answers::conf_keys()) d.set_conf(kv.first, kv.second);
  ASSERT_TRUE(answers::write_databases(d.dir + "/db"));
  // The download server offers the version already installed: a download
  // reaches it and finds nothing to fetch, and the answers stay the table's.
  kvt1test::StandInDownloadServer server;
  ASSERT_TRUE(server.Start());
  server.ServeDatabase("/fcdb/get.cgi", "2024010101", "/files/fcdb.gz",
                       kvt1test::files::read_file(d.dir + "/db/" + db_file));
  d.program = kvt1test::support_program("kvt1d_test_host");
  d.args = {d.conf_path, d.pid_path, "download_port=" + server.port_text()};
  d.set_conf("FC_DL_PATH", "/fcdb/get.cgi");
  d.set_conf("X_KEYWORDDB_ENABLE", "0");
  d.set_property("UPDATE_STARTING", "1");
  d.set_property("FCDB_DELTA_UPDATE", "0");
  // The old images below stay until the test lists them.
  d.set_property("REMOVE_OLD_MMAP_FILES_AFTER_DB_RELOADING", "0");
  ASSERT_TRUE(d.start()) << d.trace();
  ASSERT_TRUE(d.wait_trace("Successfully saved file.")) << d.trace();

  // Old images enough for a list far longer than a JNI local frame holds
  // (the management test lists them in a dry run; nothing deletes them).
  for (int i = 0; i < kOldImages; ++i)
    kvt1test::files::write_file(d.dir + "/db/fcdb.now." + std::to_string(2000000000 + i) + ".001.map", "x");

  // A configuration whose socket nobody serves.
  daemon_runner stopped;
  stopped.write_files();

  HCTE h = nullptr;
  ASSERT_EQ(kvt1_check_begin(d.conf_path.c_str(), 0, &h), 0) << d.trace();
  const std::string table = c_answers(h);
  EXPECT_EQ(kvt1_check_end(h, 0), 0);
  const std::string answers_path = d.dir + "/c_answers.tsv";
  kvt1test::files::write_file(answers_path, table);

  const std::string scratch = kvt1test::files::make_temp_dir("kvt1_java_XXXXXX");
  child_env env;
#ifdef KVT1_JAVA_PRELOAD
  // The JVM handles SIGSEGV itself and keeps its heap to the end: the
  // sanitizer must leave both alone.
  env.set("LD_PRELOAD", KVT1_JAVA_PRELOAD);
  env.set("ASAN_OPTIONS", "detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:abort_on_error=1");
#endif
  // -XX:-UsePerfData: no /tmp/hsperfdata_<user> left behind by the JVM.
  auto r = kvt1test::run_program(
      KVT1_JAVA,
      {"-Xcheck:jni", "-XX:-UsePerfData", "-Djava.library.path=" KVT1_JNI_DIR, "-cp", KVT1_JAR ":" KVT1_TEST_JAR,
       "Kvt1BindingTest", d.conf_path, stopped.conf_path, answers_path, std::to_string(kOldImages)},
      "", scratch);
  kvt1test::files::remove_tree(scratch);
  printf("%s%s", r.out.c_str(), r.err.c_str());
  EXPECT_EQ(r.status, 0) << "the Java test program failed (its output is above)\n" << d.trace().substr(0, 4000);
  // -Xcheck:jni reports a misused JNI call (a call with an exception
  // pending, a local frame outgrown) as a warning and goes on.
  EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << "JNI checker warnings in the output above";
  EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << "JNI checker warnings in the output above";
  EXPECT_NE(r.out.find(" passed, 0 failed"), std::string::npos);
  d.stop();
  server.Stop();
}

// The binding exports what a Java virtual machine looks up and nothing of
// the client code linked into it.
TEST(JavaBinding, ExportsExactlyItsVersionScript) {
  EXPECT_EQ("", kvt1test::exports::mismatch(KVT1_JNI_DIR "/libkvt1_daemon_client_java.so", KVT1_SOURCE_DIR
                                            "/src/linux/libkvt1_daemon_client_java/kvt1_daemon_client_java.map"));
}

}  // namespace
