// The cloud look-up client's share of the TLS library start: it counts
// itself among the users under the same mutex as the download client, so
// the library is started by whichever client comes first and finished
// when the last one has gone.
#include "engines/download_client.h"

namespace CloudMatching {

void init_connection() { download_openssl_acquire("init_connection"); }

// The kept-alive cloud connections are released by the connection pool
// before this is called; here only the count goes down.
void fini_connection() { download_openssl_release("fini_connection"); }

}  // namespace CloudMatching
