// EventLoop: poll-based passes over timers, pending watcher changes, descriptors and tasks.
#include "base/event_loop.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/dcheck.h"
#include "base/log_inner/logger_inner.h"
#include "base/log_inner/signal_stack.h"

namespace ptt {

// ---------------------------------------------------------------------------------------------
// Watchers

IOWatcher::IOWatcher(EventLoop* loop_, IOCallback callback_, void* data_)
    : loop(loop_), callback(std::move(callback_)), data(data_) {}

TimerWatcher::TimerWatcher(EventLoop* loop_, TimerCallback callback_, void* data_, bool repeat_)
    : loop(loop_), callback(std::move(callback_)), data(data_), repeat(repeat_) {}

// ---------------------------------------------------------------------------------------------
// Timer schedule

namespace {

template <class Map>
typename Map::iterator find_timer(Map& m, const TimerWatcher* t) {
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it->second == t) return it;
  }
  return m.end();
}

}  // namespace

void TimerSchedule::start(TimerWatcher* t, uint64_t interval_ms, int64_t now) {
  if (t->deleted.load(std::memory_order_acquire)) return;
  t->interval = interval_ms;
  t->active = true;
  _erase(t);
  _entries.emplace(now + static_cast<int64_t>(interval_ms), t);
}

void TimerSchedule::remove(TimerWatcher* t) { _erase(t); }

void TimerSchedule::_erase(TimerWatcher* t) {
  auto it = find_timer(_entries, t);
  if (it != _entries.end()) _entries.erase(it);
}

int64_t TimerSchedule::step(int64_t now) {
  // Entries made by callbacks go into the fresh _entries, never into the map being walked.
  Map visiting;
  visiting.swap(_entries);
  for (auto it = visiting.begin(); it != visiting.end();) {
    TimerWatcher* t = it->second;
    const int64_t due = it->first;
    if (t->deleted.load(std::memory_order_acquire) || !t->active) {
      it = visiting.erase(it);
      continue;
    }
    if (due > now) {
      ++it;
      continue;
    }
    t->callback(t->loop, t, t->data);
    it = visiting.erase(it);
    if (t->deleted.load(std::memory_order_acquire)) {
      _erase(t);  // deleted by its own callback: no new entry
      continue;
    }
    if (!t->repeat) t->active = false;
    // Cadence comes from the previous due time, not from now: a late timer catches up.
    if (find_timer(_entries, t) == _entries.end()) {
      _entries.emplace(due + static_cast<int64_t>(t->interval), t);
    }
  }
  // Kept entries were scheduled before anything a callback added: they stay in front of
  // new entries with the same due time.
  for (auto& entry : _entries) visiting.insert(entry);
  _entries.swap(visiting);
  const int64_t wait = wait_from(now);
  return wait == kNoWait ? kNoWait : (wait < 0 ? 0 : wait);
}

int64_t TimerSchedule::wait_from(int64_t now) const {
  if (_entries.empty()) return kNoWait;
  return _entries.begin()->first - now;
}

int64_t TimerSchedule::due_of(const TimerWatcher* t) const {
  for (const auto& entry : _entries) {
    if (entry.second == t) return entry.first;
  }
  return kNoWait;
}

// ---------------------------------------------------------------------------------------------
// Loop implementation

namespace {

constexpr char kWakeTasks = 1;
constexpr char kWakeStop = 2;

// Completion of one post_and_wait call. It lives on the caller's stack: the caller cannot
// return before finish(), and the loop touches it no more after that.
struct WaitState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;

  void finish() {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_one();
  }
};

struct Task {
  Task(std::function<void()>&& f, WaitState* w) : fn(std::move(f)), wait(w) {}
  std::function<void()> fn;
  WaitState* wait;  // set for post_and_wait
};

// The task lock: producers and the loop hold it for a push or a swap only, so a contended
// locker spins briefly before sleeping instead of paying a futex round trip each time.
class TaskLock {
 public:
  TaskLock() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&_mu, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~TaskLock() { pthread_mutex_destroy(&_mu); }
  TaskLock(const TaskLock&) = delete;
  TaskLock& operator=(const TaskLock&) = delete;
  void lock() { pthread_mutex_lock(&_mu); }
  void unlock() { pthread_mutex_unlock(&_mu); }

 private:
  pthread_mutex_t _mu;
};

// The loop's wake channel: an ordered stream of single bytes (kWakeTasks, kWakeStop) held in
// memory, with an eventfd as the doorbell that poll watches. The doorbell is readable while
// bytes wait; each readable event takes one byte, so a stop ends the pass and the bytes
// behind it stay for the next run.
class WakeChannel {
 public:
  WakeChannel() : _fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~WakeChannel() {
    if (_fd >= 0) ::close(_fd);
  }
  WakeChannel(const WakeChannel&) = delete;
  WakeChannel& operator=(const WakeChannel&) = delete;

  int fd() const { return _fd; }

  void write(char byte) {
    bool ring;
    {
      std::lock_guard<std::mutex> lock(_mu);
      _bytes.push_back(byte);
      ring = _bytes.size() == 1;
    }
    // Outside the lock: a writer preempted in the system call must not hold up the loop.
    // Whoever makes the stream non-empty rings; the reader re-rings when it leaves bytes.
    if (ring) _ring();
  }

  // The next byte, or -1 when none is waiting.
  int read() {
    // Cleared before looking: a ring that comes later belongs to a byte this read may miss,
    // and leaves the doorbell readable for the next pass.
    uint64_t count;
    while (::read(_fd, &count, sizeof(count)) < 0 && errno == EINTR) {
    }
    int byte = -1;
    bool more = false;
    {
      std::lock_guard<std::mutex> lock(_mu);
      if (!_bytes.empty()) {
        byte = _bytes.front();
        _bytes.pop_front();
        more = !_bytes.empty();
      }
    }
    if (more) _ring();
    return byte;
  }

 private:
  void _ring() {
    const uint64_t one = 1;
    while (::write(_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
  }

  int _fd;
  std::mutex _mu;
  std::deque<char> _bytes;  // under _mu
};

}  // namespace

class EventLoop::Impl {
 public:
  explicit Impl(Clock* clock) : _clock(clock) {}

  Clock* const _clock;

  std::atomic<std::thread::id> _loop_thread{};
  std::atomic<bool> _running{false};

  std::mutex _watcher_mu;
  std::unordered_map<int, IOWatcher*> _pending;  // under _watcher_mu
  std::vector<IOWatcher*> _to_release;           // under _watcher_mu
  std::unordered_set<IOWatcher*> _io_watchers;   // every live watcher, under _watcher_mu
  // Set under _watcher_mu with every change, before its wake byte: lets a pass skip the lock.
  std::atomic<bool> _changes{false};

  std::unordered_map<int, IOWatcher*> _active;  // loop thread
  std::vector<pollfd> _pollfds;                 // loop thread, rebuilt after changes
  std::vector<IOWatcher*> _poll_watchers;       // parallel to _pollfds
  bool _poll_dirty = true;

  std::mutex _timer_mu;
  std::unordered_set<TimerWatcher*> _timer_watchers;  // every live timer, under _timer_mu
  TimerSchedule _timers;                              // loop thread

  WakeChannel _wake;
  IOWatcher* _wake_watcher = nullptr;
  // Wake-ups are folded: a kWakeTasks byte is written only when none is outstanding, so a
  // busy producer costs no system call per task. The stop byte is always written.
  // Watcher changes: true from the byte's write until the loop reads a kWakeTasks byte.
  std::atomic<bool> _change_wake_pending{false};
  // Tasks: true from the byte's write until the loop swaps the queue out (under _task_mu).
  bool _task_wake_pending = false;

  TaskLock _task_mu;
  // Two vectors swapped back and forth keep their capacity: no allocation per task once warm.
  std::vector<Task> _tasks;  // under _task_mu
  std::vector<Task> _batch;  // loop thread: the tasks being run

  void write_wake(char byte) {
    if (_wake.fd() >= 0) _wake.write(byte);
  }

  // Called with the watcher lock held, so the byte follows the change it announces.
  void wake_for_change() {
    if (!_change_wake_pending.exchange(true, std::memory_order_acq_rel)) write_wake(kWakeTasks);
  }

  // Called with the task lock held, right after queueing; true when the caller must write
  // a kWakeTasks byte once it has released the lock. Writing outside the lock keeps a
  // producer that is preempted in write() from stalling the loop on the lock; the flag alone
  // guarantees the byte comes.
  bool claim_task_wake() {
    if (_task_wake_pending) return false;
    _task_wake_pending = true;
    return true;
  }

  void run_batch() {
    for (auto& task : _batch) {
      if (task.wait) {
        try {
          task.fn();
        } catch (...) {
          task.wait->error = std::current_exception();
        }
        task.wait->finish();
      } else {
        task.fn();
      }
    }
  }

  // One byte per readable event, as the channel's contract says: a stop ends this run, and
  // the bytes behind it stay for the next run.
  void on_wake_readable() {
    const int byte = _wake.read();
    if (byte == kWakeStop) {
      _running.store(false, std::memory_order_release);
      return;
    }
    if (byte != kWakeTasks) return;
    // Cleared before anything is applied: a change requested after this writes a fresh byte.
    _change_wake_pending.exchange(false, std::memory_order_acq_rel);
    // A producer sharing this core is likely in the middle of a burst; its posts need no
    // wake-up while the byte is outstanding, so letting it go on first brings its tasks in one
    // batch instead of a wake-up and two context switches each. With nobody else runnable
    // here the yield returns at once.
    std::this_thread::yield();
    // One swap per byte: a task posted from here on writes a fresh byte and runs in a later
    // pass, after that pass's timer step.
    _batch.clear();  // whatever a throwing task left behind is dropped, never re-run
    {
      std::lock_guard<TaskLock> lock(_task_mu);
      _batch.swap(_tasks);
      _task_wake_pending = false;
    }
    run_batch();
    _batch.clear();
  }

  void apply_pending() {
    if (!_changes.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(_watcher_mu);
    _changes.store(false, std::memory_order_relaxed);
    if (_pending.empty() && _to_release.empty()) return;
    for (auto& change : _pending) {
      IOWatcher* w = change.second;
      const int events = w->events.load(std::memory_order_acquire);
      if (events == -1) continue;  // released below
      if (w->applied_fd != -1 && w->applied_fd != w->fd) {
        auto old = _active.find(w->applied_fd);
        if (old != _active.end() && old->second == w) _active.erase(old);
      }
      _active[w->fd] = w;
      w->applied_fd = w->fd;
      w->applied_events = events;
    }
    _pending.clear();
    for (IOWatcher* w : _to_release) {
      // The fd may already belong to a newer watcher: only remove our own entry.
      auto it = _active.find(w->applied_fd);
      if (it != _active.end() && it->second == w) _active.erase(it);
      _io_watchers.erase(w);
      delete w;
    }
    _to_release.clear();
    _poll_dirty = true;
  }

  void rebuild_pollfds() {
    _pollfds.clear();
    _poll_watchers.clear();
    for (auto& entry : _active) {
      IOWatcher* w = entry.second;
      short want = 0;
      if (w->applied_events & kEventRead) want |= POLLIN;
      if (w->applied_events & kEventWrite) want |= POLLOUT;
      if (want == 0) continue;
      _pollfds.push_back(pollfd{entry.first, want, 0});
      _poll_watchers.push_back(w);
    }
    _poll_dirty = false;
  }

  void poll_and_dispatch(int64_t wait_ms) {
    if (_poll_dirty) rebuild_pollfds();
    int timeout = -1;
    if (wait_ms != TimerSchedule::kNoWait)
      timeout = wait_ms > INT_MAX ? INT_MAX : static_cast<int>(wait_ms);
    int n = ::poll(_pollfds.data(), _pollfds.size(), timeout);
    if (n < 1) return;
    // Callbacks only queue changes; _pollfds and the watchers stay valid for this walk.
    const size_t count = _pollfds.size();
    for (size_t i = 0; i < count; ++i) {
      const short re = _pollfds[i].revents;
      if (re == 0 || (re & POLLNVAL)) continue;
      IOWatcher* w = _poll_watchers[i];
      int events = 0;
      if ((w->applied_events & kEventRead) && (re & (POLLIN | POLLHUP | POLLERR)))
        events |= kEventRead;
      if ((w->applied_events & kEventWrite) && (re & (POLLOUT | POLLERR))) events |= kEventWrite;
      if (events == 0) continue;
      // Deleted earlier in this pass (say, by the owner destroyed in a callback): its data
      // may be gone.
      if (w->events.load(std::memory_order_acquire) == -1) continue;
      w->callback(w->loop, w, _pollfds[i].fd, events, w->data);
    }
  }

  void release_abandoned_waiters() {
    std::vector<Task> keep;
    std::lock_guard<TaskLock> lock(_task_mu);
    for (auto& task : _tasks) {
      if (task.wait) {
        task.wait->finish();
      } else {
        keep.push_back(std::move(task));
      }
    }
    _tasks.swap(keep);
  }

  // Loop thread, outside the timer step.
  void free_timer(TimerWatcher* t) {
    _timers.remove(t);
    {
      std::lock_guard<std::mutex> lock(_timer_mu);
      _timer_watchers.erase(t);
    }
    delete t;
  }
};

// ---------------------------------------------------------------------------------------------
// EventLoop

EventLoop::EventLoop(Clock* clock)
    : _clock(clock != nullptr ? clock : &system_clock()), _impl(new Impl(_clock)) {
  if (_impl->_wake.fd() >= 0) {
    Impl* impl = _impl.get();
    _impl->_wake_watcher = new_io_watcher(
        [impl](EventLoop*, IOWatcher*, int, int, void*) { impl->on_wake_readable(); }, nullptr);
    io_watcher_start(_impl->_wake_watcher, _impl->_wake.fd(), kEventRead);
  } else {
    LOG_ERROR << "EventLoop: cannot create the wake channel, errno " << errno;
  }
}

EventLoop::~EventLoop() {
  PTT_DCHECK(!_impl->_running.load());
  {
    std::lock_guard<std::mutex> lock(_impl->_watcher_mu);
    for (IOWatcher* w : _impl->_io_watchers) delete w;
    _impl->_io_watchers.clear();
  }
  {
    std::lock_guard<std::mutex> lock(_impl->_timer_mu);
    for (TimerWatcher* t : _impl->_timer_watchers) delete t;
    _impl->_timer_watchers.clear();
  }
}

void EventLoop::run() {
  Impl& impl = *_impl;
  if (impl._running.exchange(true, std::memory_order_acq_rel)) return;
  impl._loop_thread.store(std::this_thread::get_id(), std::memory_order_release);
  toolkit::ensure_signal_stack();
  for (;;) {
    int64_t wait = TimerSchedule::kNoWait;
    if (!impl._timers.empty()) {
      const int64_t now = _clock->now_ms();
      wait = impl._timers.wait_from(now);
      if (wait <= 0) wait = impl._timers.step(now);
    }
    impl.apply_pending();
    impl.poll_and_dispatch(wait);
    if (!impl._running.load(std::memory_order_acquire)) break;
  }
  impl.release_abandoned_waiters();
}

void EventLoop::stop() {
  _impl->write_wake(kWakeStop);
}

void EventLoop::post(std::function<void()> task) {
  bool wake;
  {
    std::lock_guard<TaskLock> lock(_impl->_task_mu);
    _impl->_tasks.emplace_back(std::move(task), nullptr);
    wake = _impl->claim_task_wake();
  }
  if (wake) _impl->write_wake(kWakeTasks);
}

void EventLoop::post_and_wait(std::function<void()> task) {
  if (is_loop_thread() && is_running()) {
    task();
    return;
  }
  WaitState state;
  bool wake;
  {
    // Checked under the task lock: the loop's exit sweep takes it too, so a caller either
    // sees the loop stopped here or is released by that sweep.
    std::lock_guard<TaskLock> lock(_impl->_task_mu);
    if (!_impl->_running.load(std::memory_order_acquire)) return;
    _impl->_tasks.emplace_back(std::move(task), &state);
    wake = _impl->claim_task_wake();
  }
  if (wake) _impl->write_wake(kWakeTasks);
  std::unique_lock<std::mutex> lock(state.mu);
  state.cv.wait(lock, [&] { return state.done; });
  if (state.error) std::rethrow_exception(state.error);
}

bool EventLoop::is_running() const { return _impl->_running.load(std::memory_order_acquire); }

bool EventLoop::is_loop_thread() const {
  return _impl->_loop_thread.load(std::memory_order_acquire) == std::this_thread::get_id();
}

IOWatcher* EventLoop::new_io_watcher(IOCallback callback, void* data) {
  auto* w = new IOWatcher(this, std::move(callback), data);
  std::lock_guard<std::mutex> lock(_impl->_watcher_mu);
  _impl->_io_watchers.insert(w);
  return w;
}

void EventLoop::io_watcher_start(IOWatcher* w, int fd, int events) {
  std::lock_guard<std::mutex> lock(_impl->_watcher_mu);
  if (w->events.load(std::memory_order_relaxed) == -1) return;  // already being released
  w->active = true;
  w->fd = fd;
  w->events.store(events, std::memory_order_release);
  _impl->_pending[fd] = w;
  _impl->_changes.store(true, std::memory_order_release);
  _impl->wake_for_change();
}

void EventLoop::io_watcher_stop(IOWatcher* w, int events) {
  std::lock_guard<std::mutex> lock(_impl->_watcher_mu);
  if (!w->active) return;
  const int now = w->events.load(std::memory_order_relaxed);
  if (now == -1) return;
  w->events.store(now & ~events, std::memory_order_release);
  _impl->_pending[w->fd] = w;
  _impl->_changes.store(true, std::memory_order_release);
  _impl->wake_for_change();
}

void EventLoop::delete_io_watcher(IOWatcher* w) {
  std::lock_guard<std::mutex> lock(_impl->_watcher_mu);
  if (!w->active) {
    _impl->_io_watchers.erase(w);
    delete w;
    return;
  }
  if (w->events.exchange(-1, std::memory_order_acq_rel) == -1) return;
  _impl->_to_release.push_back(w);
  _impl->_changes.store(true, std::memory_order_release);
  _impl->wake_for_change();
}

TimerWatcher* EventLoop::new_timer_watcher(TimerCallback callback, void* data, bool repeat) {
  auto* t = new TimerWatcher(this, std::move(callback), data, repeat);
  std::lock_guard<std::mutex> lock(_impl->_timer_mu);
  _impl->_timer_watchers.insert(t);
  return t;
}

void EventLoop::timer_start(TimerWatcher* t, uint64_t interval_ms) {
  Impl* impl = _impl.get();
  post([impl, t, interval_ms] { impl->_timers.start(t, interval_ms, impl->_clock->now_ms()); });
}

void EventLoop::delete_timer_watcher(TimerWatcher* t) {
  // Set first, from any thread: the step checks it before every call, so the callback stops
  // even while the loop is not running to take the task below.
  t->deleted.store(true, std::memory_order_release);
  Impl* impl = _impl.get();
  // Freed by a task, never inside the step, and behind any timer_start still queued for it.
  // When the loop is not running the task is discarded and the loop frees the timer at its
  // destruction.
  auto release = [impl, t] { impl->free_timer(t); };
  if (is_loop_thread() && is_running()) {
    post(std::move(release));  // may be inside this timer's own callback
    return;
  }
  post_and_wait(std::move(release));
}

}  // namespace ptt
