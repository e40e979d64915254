// Condition waits for tests: poll a predicate until a deadline, never a fixed sleep.
// PTT_TEST_TIME_SCALE (default 1) stretches every deadline on slow machines.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace ptt_test {

inline double time_scale() {
  const char* s = std::getenv("PTT_TEST_TIME_SCALE");
  double v = s != nullptr ? std::atof(s) : 1.0;
  return v > 0 ? v : 1.0;
}

// True as soon as pred() holds; false when it still fails after deadline_ms (scaled).
inline bool wait_for(const std::function<bool()>& pred, int deadline_ms = 5000) {
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<int64_t>(deadline_ms * time_scale()));
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace ptt_test
