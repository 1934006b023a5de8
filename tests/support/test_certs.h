/* A throw-away certificate authority and server certificates, made with
 * the openssl command at test time, for TLS tests against real peers. */
#ifndef KVT1_TEST_CERTS_H
#define KVT1_TEST_CERTS_H

#include <string>
#include <vector>

namespace kvt1test {

/* Runs a program from an argument vector (argv[0] looked up in PATH, no
 * shell). Returns its exit status, or -1 when it could not run. When output
 * is given it receives the program's standard output and error. */
int RunProgram(const std::vector<std::string> &argv, std::string *output = nullptr);

/* One certificate and its private key (PEM files). */
struct CertPair {
  std::string cert;
  std::string key;
};

/* Paths of the files made by MakeTestCerts. Every server certificate is
 * for "localhost" and 127.0.0.1 unless said otherwise. */
struct TestCerts {
  std::string dir;
  std::string ca_cert;  /* the test CA: trust it (SSL_CERT_FILE) to accept "good" */
  CertPair good;        /* signed by the CA, valid now */
  CertPair expired;     /* signed by the CA, validity ended in 2020 */
  CertPair wrong_host;  /* signed by the CA, for wrong.example only */
  CertPair self_signed; /* its own issuer, not known to any trust store */
  CertPair unknown_ca;  /* signed by a second CA that nobody trusts */
};

/* Makes the set in dir (created when missing). False, with the reason in
 * error, when the openssl command fails. */
bool MakeTestCerts(const std::string &dir, TestCerts *out, std::string *error);

/* One set per test process, made on first use in a fresh temporary
 * directory; aborts the test program when it cannot be made. */
const TestCerts &SharedTestCerts();

}  // namespace kvt1test

#endif
