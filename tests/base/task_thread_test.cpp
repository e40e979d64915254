// TaskThread and LambdaTimer with a real worker thread.
#include "base/task_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include "wait_for.h"

namespace ptt {
namespace {

using ptt_test::wait_for;

TEST(TaskThread, TasksRunInOrderAndATaskPostedFromATaskRunsAfterIt) {
  TaskThread tt;
  std::vector<int> order;  // touched on the worker only
  for (int i = 0; i < 100; ++i) tt.post([&, i] { order.push_back(i); });
  tt.post_and_wait([&] {
    tt.post([&] { order.push_back(101); });
    order.push_back(100);  // the task posted above has not run yet
  });
  tt.post_and_wait([] {});
  ASSERT_EQ(order.size(), 102u);
  for (int i = 0; i < 102; ++i) ASSERT_EQ(order[i], i);
}

TEST(TaskThread, PostAndWaitRunsInlineOnTheWorkerAndHandsBackExceptions) {
  TaskThread tt;
  std::vector<int> order;
  bool on_worker = false;
  tt.post_and_wait([&] {
    tt.post_and_wait([&] {  // would dead-lock if queued
      on_worker = tt.is_current();
      order.push_back(1);
    });
    order.push_back(2);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(on_worker);
  EXPECT_FALSE(tt.is_current());
  EXPECT_THROW(tt.post_and_wait([] { throw std::runtime_error("boom"); }), std::runtime_error);
  tt.post_and_wait([] {});  // the worker survived
}

TEST(TaskThread, QueuedTasksAreDroppedAtDestruction) {
  auto tt = std::make_unique<TaskThread>();
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  auto token = std::make_shared<int>(0);
  std::atomic<bool> gate_running{false};
  TaskThread* raw = tt.get();
  tt->post([&, raw] {
    // Holds the worker until destruction has begun, so nothing behind it may run.
    gate_running = true;
    wait_for([&] { return release.load() && !raw->is_running(); }, 10000);
  });
  ASSERT_TRUE(wait_for([&] { return gate_running.load(); }));  // out of the queue
  for (int i = 0; i < 10; ++i) tt->post([&ran, token] { ++ran; });
  std::thread waiter([&] {
    // A waiter whose task is dropped gets an error instead of hanging.
    EXPECT_THROW(raw->post_and_wait([&ran, token] { ++ran; }), std::future_error);
  });
  // Every task, the waiter's included, is queued before destruction starts.
  ASSERT_TRUE(wait_for([&] { return raw->queued() == 11; }));
  release = true;
  tt.reset();
  waiter.join();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(token.use_count(), 1);  // the dropped tasks were destroyed
}

TEST(TaskThread, TimerFollowsTheManualClockAndKeepsItsPeriodAfterSlowCallbacks) {
  ManualClock clock(5000);
  std::vector<int64_t> fired_at;  // worker only
  bool slow = true;               // worker only
  TaskThread tt(&clock);          // declared last: joined before the state it touches dies
  LambdaTimer* timer = tt.new_lambda_timer([&] {
    fired_at.push_back(clock.now_ms());
    if (slow) clock.advance(30000);  // a slow callback: half a period passes while it runs
  });
  auto fired = [&] {
    size_t n = 0;
    tt.post_and_wait([&] { n = fired_at.size(); });  // also wakes the worker
    return n;
  };
  tt.lambda_timer_start(timer, 60000);
  EXPECT_EQ(fired(), 0u);
  clock.advance(59999);
  EXPECT_EQ(fired(), 0u);
  clock.advance(1);
  ASSERT_TRUE(wait_for([&] { return fired() == 1; }));
  // The callback moved the clock to 95000; the next call is due 60000 after the firing
  // moment's pass, at 125000, not earlier.
  clock.set(124999);
  EXPECT_EQ(fired(), 1u);
  clock.set(125000);
  ASSERT_TRUE(wait_for([&] { return fired() == 2; }));
  EXPECT_EQ(fired_at, (std::vector<int64_t>{65000, 125000}));

  // Stopped: never fires. Started again: interval ms after the restart.
  tt.lambda_timer_stop(timer);
  tt.post_and_wait([&] { slow = false; });
  clock.advance(10 * 60000);
  EXPECT_EQ(fired(), 2u);
  const int64_t restart = clock.now_ms();
  tt.lambda_timer_start(timer, 1000);
  EXPECT_EQ(fired(), 2u);
  clock.advance(1000);
  ASSERT_TRUE(wait_for([&] { return fired() == 3; }));
  EXPECT_EQ(fired_at.back(), restart + 1000);
}

TEST(TaskThread, TimersCanBeDrivenFromTheWorkerAndFromTheirOwnCallback) {
  // The engine creates, starts and stops its timers from tasks on this very thread, and a
  // limit timer stops itself when it fires: none of it may wait on the worker.
  ManualClock clock;
  std::atomic<int> calls{0};
  LambdaTimer* timer = nullptr;
  TaskThread tt(&clock);
  tt.post_and_wait([&] {
    timer = tt.new_lambda_timer([&] {
      ++calls;
      tt.lambda_timer_stop(timer);
    });
    tt.lambda_timer_start(timer, 100);  // queued: armed once this task is over
  });
  tt.post_and_wait([] {});  // armed at 0, due at 100
  clock.advance(100);
  ASSERT_TRUE(wait_for([&] {
    tt.post_and_wait([] {});
    return calls.load() == 1;
  }));
  clock.advance(1000);
  tt.post_and_wait([] {});
  tt.post_and_wait([] {});
  EXPECT_EQ(calls, 1);
}

TEST(TaskThread, TimerFiresOnTheRealClock) {
  TaskThread tt;
  std::atomic<int> calls{0};
  const int64_t started = system_clock().now_ms();
  std::atomic<int64_t> first_at{0};
  LambdaTimer* timer = tt.new_lambda_timer([&] {
    if (calls++ == 0) first_at = system_clock().now_ms();
  });
  tt.lambda_timer_start(timer, 20);
  ASSERT_TRUE(wait_for([&] { return calls.load() >= 2; }, 2000));
  EXPECT_GE(first_at - started, 20);
  tt.lambda_timer_stop(timer);
}

}  // namespace
}  // namespace ptt
