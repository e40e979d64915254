// Monotonic clock seam.
#include "base/clock.h"

#include <chrono>

namespace ptt {

namespace {

class SteadyClock final : public Clock {
 public:
  int64_t now_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

Clock::~Clock() = default;

Clock& system_clock() {
  // Leaked on purpose: loops and threads may still read it while statics are destroyed.
  static SteadyClock* clock = new SteadyClock();
  return *clock;
}

ManualClock::ManualClock(int64_t start_ms) : _now_ms(start_ms) {}

int64_t ManualClock::now_ms() const { return _now_ms.load(std::memory_order_acquire); }

void ManualClock::advance(int64_t ms) { _now_ms.fetch_add(ms, std::memory_order_acq_rel); }

void ManualClock::set(int64_t ms) { _now_ms.store(ms, std::memory_order_release); }

}  // namespace ptt
