/* A clock the test moves by hand: this time() stands in for the C
 * library's in the whole test binary, so code that reads the clock through
 * time() sees g_fake_now. 0 means the real clock. Include it in exactly one
 * file of a test binary. */
#ifndef KVT1_TEST_FAKE_CLOCK_H
#define KVT1_TEST_FAKE_CLOCK_H

#include <time.h>

#include <atomic>

inline std::atomic<long> g_fake_now{0};

extern "C" time_t time(time_t *out) {
  long fake = g_fake_now.load();
  time_t now;
  if (fake != 0) {
    now = static_cast<time_t>(fake);
  } else {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    now = ts.tv_sec;
  }
  if (out) *out = now;
  return now;
}

#endif
