// The cloud look-up client's share of the TLS library start: it counts
// itself among the users under the same mutex as the download client, so
// the library is started by whichever client comes first and finished
// when the last one has gone.
#include <atomic>

#include "engines/download_client.h"

namespace CloudMatching {

namespace {
// Set by the connection pool, which lives in a library above this one.
std::atomic<void (*)()> g_idle_release{nullptr};
}  // namespace

void set_idle_release(void (*release)()) { g_idle_release.store(release); }

void init_connection() { download_openssl_acquire("init_connection"); }

// The kept-alive cloud connections are released first, while the TLS
// library is surely still counted as in use.
void fini_connection() {
  void (*release)() = g_idle_release.load();
  if (release != nullptr) release();
  download_openssl_release("fini_connection");
}

}  // namespace CloudMatching
