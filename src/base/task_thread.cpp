// TaskThread: one task per pass, timers checked between tasks.
#include "base/task_thread.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <utility>

#include "base/dcheck.h"
#include "base/log_inner/signal_stack.h"

namespace ptt {

namespace {

// Earliest due time on top of the std:: heap functions (which keep the largest on top).
bool later_due(const std::unique_ptr<LambdaTimer>& a, const std::unique_ptr<LambdaTimer>& b) {
  return a->next_due > b->next_due;
}

constexpr int64_t kMaxWaitMs = 864000000;  // ten days

}  // namespace

LambdaTimer* LambdaTimerHeap::add(std::function<void()> callback) {
  auto timer = std::make_unique<LambdaTimer>();
  timer->id = _next_id++;
  timer->callback = std::move(callback);
  LambdaTimer* raw = timer.get();
  _heap.push_back(std::move(timer));
  std::push_heap(_heap.begin(), _heap.end(), later_due);
  return raw;
}

LambdaTimer* LambdaTimerHeap::_find(uint64_t id) {
  for (auto& t : _heap) {
    if (t->active && t->id == id) return t.get();
  }
  return nullptr;
}

bool LambdaTimerHeap::start(uint64_t id, uint64_t ms, int64_t now) {
  LambdaTimer* t = _find(id);
  if (t == nullptr) return false;
  t->interval = ms;
  t->next_due = now + static_cast<int64_t>(ms);
  std::make_heap(_heap.begin(), _heap.end(), later_due);
  return true;
}

bool LambdaTimerHeap::stop(uint64_t id) {
  LambdaTimer* t = _find(id);
  if (t == nullptr) return false;
  t->next_due = LambdaTimer::kStopped;
  // Restore the order: a stopped timer left on top would hide every other timer.
  std::make_heap(_heap.begin(), _heap.end(), later_due);
  return true;
}

int64_t LambdaTimerHeap::collect_due(int64_t now, std::deque<std::function<void()>>& out) {
  size_t fired = 0;
  while (fired < _heap.size()) {
    LambdaTimer* top = _heap.front().get();
    if (top->next_due == LambdaTimer::kStopped || top->next_due > now) break;
    // Move the fired timer behind the heap part; it re-enters once the step is over.
    std::pop_heap(_heap.begin(), _heap.end() - static_cast<std::ptrdiff_t>(fired), later_due);
    ++fired;
    out.push_back(top->callback);
    top->next_due = now + static_cast<int64_t>(top->interval);
  }
  for (size_t i = _heap.size() - fired; i < _heap.size(); ++i) {
    std::push_heap(_heap.begin(), _heap.begin() + static_cast<std::ptrdiff_t>(i) + 1, later_due);
  }
  if (_heap.empty() || _heap.front()->next_due == LambdaTimer::kStopped) return kNoWait;
  const int64_t wait = _heap.front()->next_due - now;
  return wait < 0 ? 0 : wait;
}

TaskThread::TaskThread(Clock* clock)
    : _clock(clock != nullptr ? clock : &system_clock()), _thread([this] { _body(); }) {}

TaskThread::~TaskThread() {
  PTT_DCHECK(!is_current());  // joining itself would never return
  {
    // Under the lock, so a worker about to wait sees the flag and the wake-up is not lost.
    std::lock_guard<std::mutex> lock(_mu);
    _running.store(false, std::memory_order_release);
    _wake.notify_all();
  }
  if (_thread.joinable()) _thread.join();
}

void TaskThread::post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(_mu);
  _tasks.push_back(std::move(task));
  _wake.notify_one();
}

void TaskThread::post_and_wait(std::function<void()> task) {
  if (is_current()) {
    task();
    return;
  }
  auto packaged = std::make_shared<std::packaged_task<void()>>(std::move(task));
  std::future<void> done = packaged->get_future();
  // The queued task is the only owner: dropping it breaks the promise and frees the caller.
  post([p = std::move(packaged)] { (*p)(); });
  done.get();
}

LambdaTimer* TaskThread::new_lambda_timer(std::function<void()> callback) {
  LambdaTimer* timer = nullptr;
  post_and_wait([&] {
    std::lock_guard<std::mutex> lock(_mu);
    timer = _timers.add(std::move(callback));
    _wake.notify_one();
  });
  return timer;
}

void TaskThread::lambda_timer_start(LambdaTimer* timer, uint64_t ms) {
  const uint64_t id = timer->id;
  post([this, id, ms] {
    std::lock_guard<std::mutex> lock(_mu);
    _timers.start(id, ms, _clock->now_ms());
  });
}

void TaskThread::lambda_timer_stop(LambdaTimer* timer) {
  const uint64_t id = timer->id;
  post_and_wait([this, id] {
    std::lock_guard<std::mutex> lock(_mu);
    _timers.stop(id);
  });
}

size_t TaskThread::queued() const {
  std::lock_guard<std::mutex> lock(_mu);
  return _tasks.size();
}

bool TaskThread::is_current() const {
  return _thread_id.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void TaskThread::_body() {
  toolkit::ensure_signal_stack();
  _thread_id.store(std::this_thread::get_id(), std::memory_order_release);
  std::unique_lock<std::mutex> lock(_mu);
  while (_running.load(std::memory_order_acquire)) {
    const int64_t wait = _timers.collect_due(_clock->now_ms(), _tasks);
    if (_tasks.empty()) {
      if (wait == LambdaTimerHeap::kNoWait) {
        _wake.wait(lock);
      } else {
        _wake.wait_for(lock, std::chrono::milliseconds(std::min(wait, kMaxWaitMs)));
      }
      continue;  // a fresh pass re-checks running, the timers and the queue
    }
    std::function<void()> task = std::move(_tasks.front());
    _tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // destroyed before the lock is taken again
    lock.lock();
  }
}

}  // namespace ptt
