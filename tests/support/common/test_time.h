// Wait deadlines in tests stretch with PTT_TEST_TIME_SCALE (a positive factor, default 1) on
// slow or sanitizer-instrumented machines.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace ptt {
namespace test {

inline double test_time_scale() {
  const char* text = std::getenv("PTT_TEST_TIME_SCALE");
  const double scale = text != nullptr ? std::atof(text) : 1.0;
  return scale > 0 ? scale : 1.0;
}

// Deadline for a wait: ms stretched by the scale.
inline std::chrono::milliseconds test_timeout(int64_t ms) {
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(ms) * test_time_scale()));
}

}  // namespace test
}  // namespace ptt
