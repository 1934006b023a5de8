// Test certificates made with the openssl command. EC P-256 keys keep the
// generation quick; an openssl configuration of our own keeps the
// extensions exactly what each case needs.
#include "support/test_certs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

// Runs the openssl command line to build a set of server certificates, one valid and the others
// each failing verification for one reason. RunProgram starts a child process and collects its
// output; Maker wraps it into the steps of making a key, a request and a signature. MakeTestCerts
// writes the configuration first, since every later step reads it, then makes the CA before the
// certificates it signs. SharedTestCerts does this once per process and registers the removal of
// the directory at exit.
extern char **environ;

namespace kvt1test {

// Returns the program's exit status, or -1 when it could not be run or did not exit normally. With
// output given, standard output and error arrive there interleaved; with null, the child keeps the
// parent's streams.
int RunProgram(const std::vector<std::string> &argv, std::string *output) {
  if (argv.empty()) return -1;
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  int pipefd[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    // Close-on-exec keeps the original pipe ends out of the started program; the copies made by
    // dup2 onto 1 and 2 do not inherit the flag and stay open.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  }
  // An empty standard input makes a program that prompts see end of file instead of waiting at the
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end, or the read loop below would never see end of file.
  if (output != nullptr) close(pipefd[1]);
  if (rc != 0) {
    if (output != nullptr) close(pipefd[0]);
    return -1;
  }
  // The pipe is drained before waitpid: a child with more output than the pipe holds would block
  // on writing while the parent waited for it to exit.
  if (output != nullptr) {
    output->clear();
    char buf[4096];
    for (;;) {
      ssize_t n = read(pipefd[0], buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output->append(buf, static_cast<size_t>(n));
    }
    close(pipefd[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// One file serves the req and ca commands as configuration and the x509 command as extension file.
// The v3_ sections are picked by name; v3_wrong differs from v3_good only in its subjectAltName.
// @DIR@ is filled in by MakeTestCerts.
const char kConfig[] =
    "[req]\n"
    "distinguished_name = dn\n"
    "prompt = no\n"
    "[dn]\n"
    "CN = placeholder\n"
    "[v3_ca]\n"
    "basicConstraints = critical,CA:TRUE\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier = hash\n"
    "[v3_good]\n"
    "basicConstraints = CA:FALSE\n"
    "keyUsage = critical,digitalSignature\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectAltName = DNS:localhost,IP:127.0.0.1\n"
    "[v3_wrong]\n"
    "basicConstraints = CA:FALSE\n"
    "keyUsage = critical,digitalSignature\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectAltName = DNS:wrong.example\n"
    "[ca]\n"
    "default_ca = testca\n"
    "[testca]\n"
    "database = @DIR@/index.txt\n"
    "new_certs_dir = @DIR@\n"
    "serial = @DIR@/serial\n"
    "default_md = sha256\n"
    "policy = policy_any\n"
    "unique_subject = no\n"
    "copy_extensions = none\n"
    "[policy_any]\n"
    "commonName = supplied\n";

bool write_file(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

// Holds what the openssl steps share. Each step returns false on failure, with the command and its
// output in error unless that is null.
struct Maker {
  std::string dir;
  std::string cnf;
  std::string *error;

  bool run(const std::vector<std::string> &argv) {
    std::string out;
    int rc = RunProgram(argv, &out);
    if (rc != 0) {
      if (error) {
        *error = "command failed (" + std::to_string(rc) + "):";
        for (const std::string &a : argv) *error += " " + a;
        *error += "\n" + out;
      }
      return false;
    }
    return true;
  }
  // -nodes leaves the key without a passphrase, so nothing has to ask for one when it is loaded.
  std::vector<std::string> newkey(const std::string &key) {
    return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key};
  }
  // Makes key and certificate in one command. The name "ca" gives ca.pem and ca.key in dir; these
  // paths are set before the command runs, so they prove nothing if it fails.
  bool self_signed(const std::string &name, const std::string &subject, const std::string &ext, CertPair *out) {
    out->cert = dir + "/" + name + ".pem";
    out->key = dir + "/" + name + ".key";
    std::vector<std::string> argv = {"openssl", "req", "-x509", "-config", cnf};
    for (const std::string &a : newkey(out->key)) argv.push_back(a);
    for (const char *a : {"-days", "2", "-subj"}) argv.push_back(a);
    argv.push_back(subject);
    argv.push_back("-extensions");
    argv.push_back(ext);
    argv.push_back("-out");
    argv.push_back(out->cert);
    return run(argv);
  }
  // The subject is CN=localhost for every request, even the one for the wrong host; the names that
  // differ come from the extension section at signing.
  bool request(const std::string &name, CertPair *out, std::string *csr) {
    out->cert = dir + "/" + name + ".pem";
    out->key = dir + "/" + name + ".key";
    *csr = dir + "/" + name + ".csr";
    std::vector<std::string> argv = {"openssl", "req", "-new", "-config", cnf};
    for (const std::string &a : newkey(out->key)) argv.push_back(a);
    for (const char *a : {"-subj", "/CN=localhost", "-out"}) argv.push_back(a);
    argv.push_back(*csr);
    return run(argv);
  }
  bool sign(const std::string &name, const CertPair &ca, const std::string &ext, CertPair *out) {
    std::string csr;
    if (!request(name, out, &csr)) return false;
    // The x509 command takes extensions from the named section of the file, not from the request.
    // -CAcreateserial makes the CA's serial number file when there is none yet.
    return run({"openssl", "x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key, "-CAcreateserial", "-days",
                "2", "-sha256", "-extfile", cnf, "-extensions", ext, "-out", out->cert});
  }
};

}  // namespace

bool MakeTestCerts(const std::string &dir, TestCerts *out, std::string *error) {
  // The result is ignored because the directory may already exist, as it does after mkdtemp; an
  // unusable one shows up when the files below are written.
  mkdir(dir.c_str(), 0700);
  Maker m{dir, dir + "/openssl.cnf", error};
  std::string config = kConfig;
  // Each search starts again from the beginning, so dir must not contain the marker itself.
  for (size_t pos; (pos = config.find("@DIR@")) != std::string::npos;) config.replace(pos, 5, dir);
  // The ca command keeps its records in these two files and needs them beforehand: an empty index
  // and a first serial number.
  if (!write_file(m.cnf, config) || !write_file(dir + "/index.txt", "") || !write_file(dir + "/serial", "1000\n")) {
    if (error) *error = "cannot write in " + dir;
    return false;
  }
  out->dir = dir;
  CertPair ca, other_ca;
  if (!m.self_signed("ca", "/CN=kvt1 test CA", "v3_ca", &ca)) return false;
  out->ca_cert = ca.cert;
  if (!m.sign("good", ca, "v3_good", &out->good)) return false;
  if (!m.sign("wrong_host", ca, "v3_wrong", &out->wrong_host)) return false;
  // Carries the good extensions, so the missing trusted issuer is its only defect.
  if (!m.self_signed("self_signed", "/CN=localhost", "v3_good", &out->self_signed)) return false;
  // This second CA stays local and only ca_cert is handed out, so a client trusting that one
  // cannot build a chain for unknown_ca.
  if (!m.self_signed("other_ca", "/CN=kvt1 untrusted CA", "v3_ca", &other_ca)) return false;
  if (!m.sign("unknown_ca", other_ca, "v3_good", &out->unknown_ca)) return false;

  // A validity in the past needs the ca command, which takes explicit dates.
  std::string csr;
  if (!m.request("expired", &out->expired, &csr)) return false;
  // -batch signs without asking for confirmation, and -notext keeps the readable dump out of the
  // file, leaving just the PEM block. The two dates span a single day.
  return m.run({"openssl",
                "ca",
                "-batch",
                "-config",
                m.cnf,
                "-name",
                "testca",
                "-cert",
                ca.cert,
                "-keyfile",
                ca.key,
                "-in",
                csr,
                "-out",
                out->expired.cert,
                "-startdate",
                "20200101000000Z",
                "-enddate",
                "20200102000000Z",
                "-extfile",
                m.cnf,
                "-extensions",
                "v3_good",
                "-notext"});
}

namespace {

std::string g_shared_dir;

// The shared set lives in a flat directory; it goes when the process ends.
void remove_shared_dir() {
  if (g_shared_dir.empty()) return;
  if (DIR *d = opendir(g_shared_dir.c_str())) {
    while (struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
        unlink((g_shared_dir + "/" + e->d_name).c_str());
      }
    }
    closedir(d);
  }
  // rmdir removes only an empty directory, so the entries have to be unlinked first.
  rmdir(g_shared_dir.c_str());
}

}  // namespace

// The first caller makes the set while concurrent callers wait in call_once; later ones get the
// same object. A failure aborts the process, so a returned set is complete.
const TestCerts &SharedTestCerts() {
  static std::once_flag once;
  static TestCerts certs;
  std::call_once(once, [] {
    char tmpl[] = "/tmp/kvt1_certs_XXXXXX";
    const char *dir = mkdtemp(tmpl);
    std::string error;
    if (dir == nullptr || !MakeTestCerts(dir, &certs, &error)) {
      fprintf(stderr, "cannot make test certificates: %s\n", dir ? error.c_str() : strerror(errno));
      abort();
    }
    g_shared_dir = dir;
    // Registered only after the set is made and its path stored, so the handler has a directory to
    // remove.
    atexit(remove_shared_dir);
  });
  return certs;
}

}  // namespace kvt1test
