// Condition waits for tests: poll a predicate until a deadline, never a fixed sleep.
// PTT_TEST_TIME_SCALE (default 1) stretches every deadline on slow machines.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "test_time.h"

namespace ptt_test {

// True as soon as pred() holds; false when it still fails after deadline_ms (scaled).
inline bool wait_for(const std::function<bool()>& pred, int deadline_ms = 5000) {
  const auto end = std::chrono::steady_clock::now() +
                   ptt::test::test_timeout(deadline_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace ptt_test
