// EventLoop: the single-threaded reactor of the signalling client. It waits on descriptors
// with poll, fires millisecond timers and runs tasks handed to it by other threads.
//
// Thread: `run` binds the loop to its calling thread (the "loop thread"). Watcher callbacks,
// timer callbacks and tasks all run there. The methods marked "any thread" may be called from
// anywhere; the rest belong to the loop thread.
// Owns: the wake channel, every IOWatcher and TimerWatcher it created. Watchers and timers
// that their owners did not delete are released with the loop.
// Pending work at death: tasks still queued are destroyed without running. Stop and join the
// loop thread before destroying the loop; a stop releases the post_and_wait callers.
//
// Wait graph: post_and_wait blocks its caller until the loop thread has run the task; it
// returns at once (task discarded) when the loop is not running, and a stop releases every
// caller whose task had not started. The loop thread itself never waits for anyone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "base/clock.h"

namespace ptt {

class EventLoop;
struct IOWatcher;
struct TimerWatcher;

// Event bits of IOWatcher::events and of the callbacks' `events` argument.
constexpr int kEventRead = 1;
constexpr int kEventWrite = 2;

using IOCallback =
    std::function<void(EventLoop* loop, IOWatcher* w, int fd, int events, void* data)>;
using TimerCallback = std::function<void(EventLoop* loop, TimerWatcher* t, void* data)>;

// A descriptor watch. Created and released by its EventLoop (new_io_watcher /
// delete_io_watcher); callers hold the pointer but never free it.
struct IOWatcher {
  IOWatcher(EventLoop* loop_, IOCallback callback_, void* data_);

  EventLoop* const loop;
  IOCallback callback;
  void* const data;
  int fd = -1;                 // set by io_watcher_start, under the loop's watcher lock
  std::atomic<int> events{0};  // kEventRead | kEventWrite; -1 = to be released
  bool active = false;         // once started; under the watcher lock
  int applied_fd = -1;         // loop thread: fd under which the loop has it in its active map
  int applied_events = 0;      // loop thread: the events the loop polls for
};

// A millisecond timer. Created by its EventLoop (new_timer_watcher) and freed by it after
// delete_timer_watcher. Loop thread only, except `deleted`.
struct TimerWatcher {
  TimerWatcher(EventLoop* loop_, TimerCallback callback_, void* data_, bool repeat_);

  EventLoop* const loop;
  TimerCallback callback;
  void* const data;
  const bool repeat;
  bool active = false;
  std::atomic<bool> deleted{false};  // any thread may set it; the callback never runs after
  uint64_t interval = 0;
};

// The loop's ordered timer schedule and the timer step, kept apart from the loop so that the
// step can be driven with chosen times. Loop thread only.
class TimerSchedule {
 public:
  static constexpr int64_t kNoWait = -1;

  // Never frees a timer: that is the loop's part.
  TimerSchedule() = default;
  TimerSchedule(const TimerSchedule&) = delete;
  TimerSchedule& operator=(const TimerSchedule&) = delete;

  // Sets the interval, marks the timer active and (re)schedules it at now + interval_ms:
  // one entry per timer, behind entries with the same due time. Ignored for a deleted timer.
  void start(TimerWatcher* t, uint64_t interval_ms, int64_t now);
  // Fires every entry due at `now` (equal due times in scheduling order), re-schedules
  // repeating timers at old due + interval, and drops the entries of inactive and deleted
  // timers. A deleted timer is never called, even when a callback earlier in the same step
  // deleted it.
  // Returns the wait until the earliest entry (>= 0), or kNoWait when nothing is scheduled.
  int64_t step(int64_t now);
  // Wait until the earliest entry from `now` (negative when overdue), or kNoWait.
  int64_t wait_from(int64_t now) const;
  bool empty() const { return _entries.empty(); }
  size_t size() const { return _entries.size(); }
  // Due time of the timer's entry, or kNoWait when it has none.
  int64_t due_of(const TimerWatcher* t) const;
  // Drops the timer's entry, if any. Not from inside a step's callbacks.
  void remove(TimerWatcher* t);

 private:
  using Map = std::multimap<int64_t, TimerWatcher*>;
  void _erase(TimerWatcher* t);

  Map _entries;
};

class EventLoop {
 public:
  // clock: nullptr = system_clock(); must outlive the loop.
  explicit EventLoop(Clock* clock = nullptr);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  // Must not be called while `run` is looping.
  ~EventLoop();

  // Runs passes on the calling thread until stopped. Returns at once when already running.
  void run();
  // Any thread: the current pass becomes the last one. A stop before `run` ends the next run
  // after its first pass.
  void stop();
  // Any thread: queues the task; it runs on the loop thread in posting order. Never blocks on
  // the loop.
  void post(std::function<void()> task);
  // Any thread: runs the task on the loop thread and waits for it; inline on the loop thread.
  // While the loop is not running the task is discarded and the call returns at once; a stop
  // before the task started also discards it. An exception thrown by the task is rethrown here.
  void post_and_wait(std::function<void()> task);

  // Any thread.
  bool is_running() const;
  // True on the thread that last called `run`.
  bool is_loop_thread() const;
  Clock& clock() { return *_clock; }

  // Any thread. The watcher is created inactive; the loop owns it.
  IOWatcher* new_io_watcher(IOCallback callback, void* data);
  // Any thread: watch fd for `events`; takes effect at the next pass.
  void io_watcher_start(IOWatcher* w, int fd, int events);
  // Any thread: stop watching for the given event bits; nothing for an inactive watcher.
  void io_watcher_stop(IOWatcher* w, int events);
  // Any thread: a never-started watcher is freed at once; a started one is never called again
  // once this returns on the loop thread, or after the next pass, and is freed in that pass.
  void delete_io_watcher(IOWatcher* w);

  // Any thread. The timer is created inactive; the loop owns it.
  TimerWatcher* new_timer_watcher(TimerCallback callback, void* data, bool repeat);
  // Any thread: posts the (re)start at now + interval_ms to the loop thread.
  void timer_start(TimerWatcher* t, uint64_t interval_ms);
  // Any thread: the callback is never called again. From another thread it blocks until the
  // loop thread has taken the deletion (post_and_wait), so no call is still in flight; it
  // returns at once when the loop is not running. The timer is freed by the loop.
  void delete_timer_watcher(TimerWatcher* t);

  class Impl;

 private:
  Clock* _clock;
  std::unique_ptr<Impl> _impl;
};

}  // namespace ptt
