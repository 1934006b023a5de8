// The stand-in cloud look-up service as a program, for sample runs and
// manual checks: serves until SIGINT or SIGTERM.
//   kvt1_stand_in_cloud_service [--port N] [--tls CERT KEY] [--host H]
//       [--access A] [--item URL=C1,C2,C3]...
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "support/stand_in_cloud_service.h"

int main(int argc, char **argv) {
  kvt1test::StandInCloudService::Options o;
  kvt1test::StandInCloudService service;
  std::vector<std::pair<std::string, kvt1test::CloudItem>> items;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      o.port = atoi(argv[++i]);
    } else if (a == "--tls" && i + 2 < argc) {
      o.tls = true;
      o.cert_file = argv[++i];
      o.key_file = argv[++i];
    } else if (a == "--host" && i + 1 < argc) {
      o.host = argv[++i];
    } else if (a == "--access" && i + 1 < argc) {
      o.access = argv[++i];
    } else if (a == "--item" && i + 1 < argc) {
      std::string spec = argv[++i];
      size_t eq = spec.rfind('=');
      kvt1test::CloudItem item;
      if (eq == std::string::npos || sscanf(spec.c_str() + eq + 1, "%d,%d,%d", &item.categories[0], &item.categories[1],
                                            &item.categories[2]) != 3) {
        fprintf(stderr, "bad --item %s\n", spec.c_str());
        return 2;
      }
      items.emplace_back(spec.substr(0, eq), item);
    } else {
      fprintf(stderr, "usage: %s [--port N] [--tls CERT KEY] [--host H] [--access A] [--item URL=C1,C2,C3]...\n",
              argv[0]);
      return 2;
    }
  }
  o.record = false;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before any thread starts, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::string error;
  if (!service.Start(o, &error)) {
    fprintf(stderr, "cannot start: %s\n", error.c_str());
    return 1;
  }
  for (auto &it : items) service.SetItems(it.first, {it.second});
  printf("port %d\n", service.port());
  fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  service.Stop();
  return 0;
}
