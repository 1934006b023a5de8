// A plain data race on purpose. The ThreadSanitizer build runs it and
// expects a report, so a race-check stage that instruments nothing (a lost
// flag, a runtime that never loads) fails instead of passing everything.
#include <thread>

namespace {
int shared_counter = 0;

void bump() {
  for (int i = 0; i < 1000; ++i) shared_counter = shared_counter + 1;
}
}  // namespace

int main() {
  std::thread a(bump);
  std::thread b(bump);
  a.join();
  b.join();
  return shared_counter > 0 ? 0 : 1;
}
