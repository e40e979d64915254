// Monotonic millisecond clock seam shared by the loop, the task thread and their users.
// Production code uses system_clock(); tests hand a ManualClock to EventLoop/TaskThread so
// behaviours of minutes run in milliseconds.
#pragma once

#include <atomic>
#include <cstdint>

namespace ptt {

// Milliseconds of a monotonic clock. Implementations are safe to read from any thread.
class Clock {
 public:
  virtual ~Clock();
  virtual int64_t now_ms() const = 0;
};

// The process-wide clock on std::chrono::steady_clock. Never destroyed.
Clock& system_clock();

// A clock that moves only when told. Thread: any; reads and writes are atomic.
// Whoever moves it wakes the threads that wait on it (post a no-op), so they re-evaluate
// their timers: a sleeping loop or task thread does not notice the change by itself.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t start_ms = 0);
  int64_t now_ms() const override;
  void advance(int64_t ms);
  void set(int64_t ms);

 private:
  std::atomic<int64_t> _now_ms;
};

}  // namespace ptt
