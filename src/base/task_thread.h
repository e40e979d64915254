// TaskThread: a worker thread with a first-in-first-out task queue and periodic LambdaTimers.
// It waits on a condition variable, not on sockets.
//
// Thread: post, post_and_wait and the timer calls from any thread; tasks and timer callbacks
// run on the worker thread, one at a time, without the lock held.
// Owns: the thread, the queued tasks and every LambdaTimer it created (timers live as long as
// the TaskThread). Destruction stops and joins the thread (never from the thread itself);
// tasks still queued are dropped without running, and a caller still blocked in
// post_and_wait gets std::future_error (broken promise).
//
// Wait graph: post_and_wait and new_lambda_timer/lambda_timer_stop block the caller until
// the worker has run the task, unbounded; from the worker itself they run inline.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace ptt {

// A periodic timer of one TaskThread. Fields are the worker's; callers only pass the pointer.
struct LambdaTimer {
  static constexpr int64_t kStopped = std::numeric_limits<int64_t>::max();

  uint64_t id = 0;
  uint64_t interval = 0;        // ms; 0 until started
  int64_t next_due = kStopped;  // ms of the thread's clock
  std::function<void()> callback;
  bool active = true;
};

// The timers of one TaskThread as a heap with the earliest due time on top, kept apart from
// the thread so that the timer step can be driven with chosen times. Not thread-safe.
class LambdaTimerHeap {
 public:
  static constexpr int64_t kNoWait = -1;

  // Adds a stopped timer; the heap owns it.
  LambdaTimer* add(std::function<void()> callback);
  // (Re)arms the timer with this id at now + ms. False when there is no such timer.
  bool start(uint64_t id, uint64_t ms, int64_t now);
  // The timer never comes due until started again; its interval stays.
  bool stop(uint64_t id);
  // Appends a copy of the callback of every timer due at `now` to `out` and re-arms each at
  // now + interval (a late timer fires once, not once per missed period). Returns the wait
  // until the next due timer, or kNoWait when none is armed.
  int64_t collect_due(int64_t now, std::deque<std::function<void()>>& out);
  size_t size() const { return _heap.size(); }

 private:
  LambdaTimer* _find(uint64_t id);

  std::vector<std::unique_ptr<LambdaTimer>> _heap;
  uint64_t _next_id = 0;
};

class TaskThread {
 public:
  // clock: nullptr = system_clock(); must outlive the thread. Starts the thread.
  explicit TaskThread(Clock* clock = nullptr);
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;
  ~TaskThread();

  // Any thread: queues the task behind the others and wakes the thread.
  void post(std::function<void()> task);
  // Any thread: runs the task on the worker and blocks until it has run; an exception thrown
  // by the task is rethrown here. Runs inline on the worker itself.
  void post_and_wait(std::function<void()> task);

  // Any thread; blocks like post_and_wait. The timer is stopped; it lives as long as the
  // TaskThread and must not be freed by the caller.
  LambdaTimer* new_lambda_timer(std::function<void()> callback);
  // Any thread, does not wait: (re)arms the timer at now + ms, in order with posted tasks.
  void lambda_timer_start(LambdaTimer* timer, uint64_t ms);
  // Any thread; blocks like post_and_wait. The timer does not fire again until restarted.
  void lambda_timer_stop(LambdaTimer* timer);

  // True on the worker thread.
  bool is_current() const;
  // Any thread: false once destruction has begun (queued tasks will no longer run).
  bool is_running() const { return _running.load(std::memory_order_acquire); }
  // Any thread: tasks waiting in the queue (the running one not counted).
  size_t queued() const;
  Clock& clock() { return *_clock; }

 private:
  void _body();

  Clock* _clock;
  std::atomic<std::thread::id> _thread_id{};
  mutable std::mutex _mu;
  std::condition_variable _wake;
  std::atomic<bool> _running{true};          // written under _mu
  std::deque<std::function<void()>> _tasks;  // under _mu
  LambdaTimerHeap _timers;                   // under _mu
  std::thread _thread;                       // last: started once the rest exists
};

}  // namespace ptt
