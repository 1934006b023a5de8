// The stand-in telemetry service as a program, for sample runs: answers the
// confirm, upload and complete POSTs over TLS on 127.0.0.1 until SIGINT or
// SIGTERM, prints "port=<n>" once it listens and one line per request.
//
//   kvt1_stand_in_telemetry_service --tls CERT KEY [--port N]
//       [--enable ALL|SUMMARY|DISABLE] [--next MINUTES]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "support/stand_in_telemetry_service.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: kvt1_stand_in_telemetry_service --tls CERT KEY [--port N]\n"
          "         [--enable ALL|SUMMARY|DISABLE] [--next MINUTES]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  kvt1test::StandInTelemetryService::Options options;
  std::string enable, next;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tls" && i + 2 < argc) {
      options.cert_file = argv[++i];
      options.key_file = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      options.port = atoi(argv[++i]);
    } else if (a == "--enable" && i + 1 < argc) {
      enable = argv[++i];
    } else if (a == "--next" && i + 1 < argc) {
      next = argv[++i];
    } else {
      return usage();
    }
  }
  if (options.cert_file.empty()) return usage();

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  kvt1test::StandInTelemetryService service;
  std::string error;
  if (!service.Start(options, &error)) {
    fprintf(stderr, "cannot start: %s\n", error.c_str());
    return 1;
  }
  kvt1test::TelemetryAnswer confirm;
  if (!enable.empty()) confirm.lines.push_back("TELEMETRY_ENABLE=" + enable);
  service.SetAnswer("confirm.cgi", confirm);
  kvt1test::TelemetryAnswer complete;
  if (!next.empty()) complete.lines.push_back("NEXT=" + next);
  service.SetAnswer("complete.cgi", complete);
  printf("port=%d\n", service.port());
  fflush(stdout);

  // Report requests as they arrive, until a stop signal.
  size_t reported = 0;
  for (;;) {
    struct timespec wait = {0, 200 * 1000 * 1000};
    int sig = sigtimedwait(&stop, nullptr, &wait);
    std::vector<kvt1test::TelemetryRequest> requests = service.Requests();
    for (; reported < requests.size(); ++reported) {
      const kvt1test::TelemetryRequest &r = requests[reported];
      std::string line = r.script;
      for (const std::string &l : r.lines) line += " " + l;
      if (!r.payload.empty()) {
        line += " payload=" + std::to_string(r.payload.size());
        if (r.inflated_ok) line += " inflated=" + std::to_string(r.inflated.size());
      }
      printf("%s\n", line.c_str());
    }
    fflush(stdout);
    if (sig == SIGINT || sig == SIGTERM) break;
  }
  service.Stop();
  return 0;
}
