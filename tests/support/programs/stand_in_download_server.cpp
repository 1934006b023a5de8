// The stand-in download server as a program, for sample runs: serves
// databases (and delta lists) from local files on 127.0.0.1 until SIGINT
// or SIGTERM, and prints "port=<n>" once it listens.
//
//   kvt1_stand_in_download_server [--port N] [--tls CERT KEY]
//       [--database INFO_PATH VERSION FILE_PATH LOCAL_FILE]...
//       [--delta INFO_PATH VERSION DELTA_PREFIX LOCAL_FILE LOCAL_FILE...  --]...
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/stand_in_download_server.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: kvt1_stand_in_download_server [--port N] [--tls CERT KEY]\n"
          "         [--database INFO_PATH VERSION FILE_PATH LOCAL_FILE]...\n"
          "         [--delta INFO_PATH VERSION DELTA_PREFIX OLD_FILE ... NEW_FILE --]...\n");
  return 2;
}

struct Database {
  std::string info_path, version, file_path, local;
};
struct DeltaList {
  std::string info_path, version, prefix;
  std::vector<std::string> chain;
};

}  // namespace

int main(int argc, char **argv) {
  kvt1test::StandInDownloadServer::Options options;
  std::vector<Database> databases;
  std::vector<DeltaList> deltas;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      options.port = atoi(argv[++i]);
    } else if (a == "--tls" && i + 2 < argc) {
      options.tls = true;
      options.cert_file = argv[++i];
      options.key_file = argv[++i];
    } else if (a == "--database" && i + 4 < argc) {
      databases.push_back({argv[i + 1], argv[i + 2], argv[i + 3], argv[i + 4]});
      i += 4;
    } else if (a == "--delta" && i + 3 < argc) {
      DeltaList d{argv[i + 1], argv[i + 2], argv[i + 3], {}};
      i += 4;
      for (; i < argc && strcmp(argv[i], "--") != 0; ++i) d.chain.push_back(argv[i]);
      if (d.chain.size() < 2) return usage();
      deltas.push_back(d);
    } else {
      return usage();
    }
  }

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  kvt1test::StandInDownloadServer server;
  std::string error;
  if (!server.Start(options, &error)) {
    fprintf(stderr, "cannot start: %s\n", error.c_str());
    return 1;
  }
  for (const Database &d : databases) {
    std::string bytes;
    if (!kvt1test::ReadFileBytes(d.local, &bytes)) {
      fprintf(stderr, "cannot read %s\n", d.local.c_str());
      return 1;
    }
    server.ServeDatabase(d.info_path, d.version, d.file_path, bytes);
  }
  for (const DeltaList &d : deltas) {
    std::vector<std::string> chain;
    for (const std::string &f : d.chain) {
      std::string bytes;
      if (!kvt1test::ReadFileBytes(f, &bytes)) {
        fprintf(stderr, "cannot read %s\n", f.c_str());
        return 1;
      }
      chain.push_back(bytes);
    }
    if (!server.ServeDeltaList(d.info_path, d.version, chain, d.prefix, &error)) {
      fprintf(stderr, "cannot make deltas: %s\n", error.c_str());
      return 1;
    }
  }
  printf("port=%d\n", server.port());
  fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.Stop();
  return 0;
}
