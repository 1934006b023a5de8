/* Waiting in tests for what the code under test does in its own time: a
 * reply, a line in a log, a file, a count. Every wait is for the event
 * itself; its bound only turns an event that never comes into a failure
 * instead of a hang, and lies far beyond what a loaded machine takes. */
#ifndef KVT1_TEST_WAIT_H
#define KVT1_TEST_WAIT_H

#include <chrono>
#include <thread>

namespace kvt1test {

/* The bound of every wait for an expected event, in milliseconds. */
constexpr int kPatienceMs = 120000;

/* Looks at pred every few milliseconds until it holds; `between` (a
 * flush, say) runs after each look that failed. False when the bound
 * passed first. */
template <class Pred, class Between>
bool eventually(Pred &&pred, Between &&between) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return pred();
    between();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

template <class Pred>
bool eventually(Pred &&pred) {
  return eventually(pred, [] {});
}

}  // namespace kvt1test

#endif
