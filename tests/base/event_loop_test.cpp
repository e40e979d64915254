// EventLoop with real threads, a real wake channel and real descriptors.
#include "base/event_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "loop_thread.h"
#include "wait_for.h"

namespace ptt {
namespace {

using ptt_test::LoopThread;
using ptt_test::wait_for;

// A pipe whose read end is readable once a byte is written.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void fill() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
  int fds[2];
};

TEST(EventLoop, TasksFromSeveralThreadsRunInPostingOrderOnTheLoopThread) {
  LoopThread lt;
  lt.start();
  constexpr int kPerThread = 20000;
  std::vector<int> seen[2];
  std::atomic<bool> off_thread{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerThread; ++i) {
        lt.loop.post([&, p, i] {
          if (!lt.loop.is_loop_thread()) off_thread = true;
          seen[p].push_back(i);
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  lt.sync();
  EXPECT_FALSE(off_thread);
  for (int p = 0; p < 2; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[p][i], i);
  }
}

TEST(EventLoop, TaskPostedFromATaskRunsAfterIt) {
  LoopThread lt;
  lt.start();
  std::vector<int> order;
  lt.sync([&] {
    lt.loop.post([&] { order.push_back(2); });
    order.push_back(1);
  });
  lt.sync();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(EventLoop, PostAndWaitRunsInlineOnTheLoopThreadAndHandsBackExceptions) {
  LoopThread lt;
  lt.start();
  std::vector<int> order;
  lt.sync([&] {
    lt.loop.post_and_wait([&] { order.push_back(1); });  // would dead-lock if queued
    order.push_back(2);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_THROW(lt.loop.post_and_wait([] { throw std::runtime_error("boom"); }), std::runtime_error);
  lt.sync();  // the loop survived
}

TEST(EventLoop, PostAndWaitOnAStoppedLoopDiscardsTheTask) {
  EventLoop loop;
  bool ran = false;
  loop.post_and_wait([&] { ran = true; });  // never started
  EXPECT_FALSE(ran);

  LoopThread lt;
  lt.start();
  lt.stop();
  lt.loop.post_and_wait([&] { ran = true; });  // stopped after running
  EXPECT_FALSE(ran);
}

TEST(EventLoop, PostAndWaitRacingAStopAlwaysReturns) {
  // A caller whose task is queued just before the loop leaves must not wait forever.
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    LoopThread lt;
    lt.start();
    std::atomic<int> ran{0};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
      lt.loop.post_and_wait([&] { ++ran; });
      returned = true;
    });
    lt.loop.stop();
    ASSERT_TRUE(wait_for([&] { return returned.load(); }));
    waiter.join();
    lt.stop();
    EXPECT_LE(ran, 1);
  }
}

TEST(EventLoop, StopEndsTheCurrentPassAndALaterRunStartsAgain) {
  LoopThread lt;
  lt.start();
  std::atomic<int> after_stop{0};
  lt.loop.post([&] {
    lt.loop.stop();
    lt.loop.post([&] { ++after_stop; });  // this run or the next, never lost
  });
  lt.join();  // run returned by itself
  EXPECT_FALSE(lt.loop.is_running());
  lt.start();
  lt.sync();
  EXPECT_EQ(after_stop, 1);
  // run() on a running loop returns at once.
  std::thread second([&] { lt.loop.run(); });
  second.join();
  EXPECT_TRUE(lt.loop.is_running());
}

TEST(EventLoop, WatcherSeesReadableAndWritableBits) {
  LoopThread lt;
  lt.start();
  Pipe p;
  std::mutex mu;
  std::vector<int> events;
  auto* w = lt.loop.new_io_watcher(
      [&](EventLoop*, IOWatcher*, int fd, int ev, void* data) {
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_EQ(fd, p.fds[0]);
        EXPECT_EQ(data, &p);
        events.push_back(ev);
        char c;
        EXPECT_EQ(::read(fd, &c, 1), 1);
      },
      &p);
  lt.loop.io_watcher_start(w, p.fds[0], kEventRead);
  p.fill();
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard<std::mutex> lock(mu);
    return events.size() == 1;
  }));
  EXPECT_EQ(events[0], kEventRead);

  std::atomic<int> write_events{0};
  auto* ww = lt.loop.new_io_watcher(
      [&](EventLoop* loop, IOWatcher* self, int, int ev, void*) {
        if (ev == kEventWrite) ++write_events;
        loop->io_watcher_stop(self, kEventWrite);  // once is enough
      },
      nullptr);
  lt.loop.io_watcher_start(ww, p.fds[1], kEventWrite);
  ASSERT_TRUE(wait_for([&] { return write_events.load() == 1; }));
  lt.sync();
  lt.sync();
  EXPECT_EQ(write_events, 1);  // stopped: no more calls although still writable
  lt.loop.delete_io_watcher(w);
  lt.loop.delete_io_watcher(ww);
  lt.sync();
}

TEST(EventLoop, DeletedWatcherIsNeverCalledAgain) {
  LoopThread lt;
  lt.start();
  // Never started: freed at once (ASan would report a leak otherwise... or a double free).
  lt.loop.delete_io_watcher(lt.loop.new_io_watcher(nullptr, nullptr));

  // Two ready descriptors; whichever callback runs first deletes the other watcher in the
  // same pass. The deleted one must not be called, although poll already reported it.
  Pipe a, b;
  std::atomic<int> calls{0};
  IOWatcher* wa = nullptr;
  IOWatcher* wb = nullptr;
  auto cb = [&](EventLoop* loop, IOWatcher* self, int, int, void*) {
    ++calls;
    loop->delete_io_watcher(self == wa ? wb : wa);
    loop->delete_io_watcher(self);
  };
  lt.sync([&] {
    wa = lt.loop.new_io_watcher(cb, nullptr);
    wb = lt.loop.new_io_watcher(cb, nullptr);
    lt.loop.io_watcher_start(wa, a.fds[0], kEventRead);
    lt.loop.io_watcher_start(wb, b.fds[0], kEventRead);
    a.fill();
    b.fill();
  });
  ASSERT_TRUE(wait_for([&] { return calls.load() >= 1; }));
  for (int i = 0; i < 5; ++i) lt.sync();  // several passes with both still readable
  EXPECT_EQ(calls, 1);
}

TEST(EventLoop, DescriptorReusedByANewWatcherKeepsTheNewOne) {
  LoopThread lt;
  lt.start();
  Pipe p;
  p.fill();
  std::atomic<int> old_calls{0}, new_calls{0};
  auto* old_w = lt.loop.new_io_watcher(
      [&](EventLoop*, IOWatcher*, int, int, void*) { ++old_calls; }, nullptr);
  lt.sync([&] {
    // Deleted and replaced on the same fd before the loop applies either change.
    lt.loop.io_watcher_start(old_w, p.fds[0], kEventRead);
    lt.loop.delete_io_watcher(old_w);
    auto* new_w = lt.loop.new_io_watcher(
        [&](EventLoop* loop, IOWatcher* self, int, int, void*) {
          ++new_calls;
          loop->delete_io_watcher(self);
        },
        nullptr);
    lt.loop.io_watcher_start(new_w, p.fds[0], kEventRead);
  });
  ASSERT_TRUE(wait_for([&] { return new_calls.load() == 1; }));
  EXPECT_EQ(old_calls, 0);
}

TEST(EventLoop, TimersFollowTheManualClock) {
  ManualClock clock(1000);
  LoopThread lt(&clock);
  lt.start();
  std::atomic<int> ticks{0};
  std::atomic<int> once{0};
  auto* repeating =
      lt.loop.new_timer_watcher([&](EventLoop*, TimerWatcher*, void*) { ++ticks; }, nullptr, true);
  auto* one_shot =
      lt.loop.new_timer_watcher([&](EventLoop*, TimerWatcher*, void*) { ++once; }, nullptr, false);
  lt.loop.timer_start(repeating, 5000);
  lt.loop.timer_start(one_shot, 120000);
  lt.sync();
  clock.advance(4999);
  lt.sync();
  lt.sync();
  EXPECT_EQ(ticks, 0);
  clock.advance(1);
  lt.sync();  // wakes the loop: the next pass sees the due timer
  ASSERT_TRUE(wait_for([&] { return ticks.load() == 1; }));
  clock.advance(120000 - 5000);  // 23 periods of the repeating timer, caught up pass by pass
  ASSERT_TRUE(wait_for([&] {
    lt.sync();
    return ticks.load() == 24 && once.load() == 1;
  }));
  // Restart moves the timer: from now, not from its old cadence.
  lt.loop.timer_start(repeating, 300);
  lt.sync();
  clock.advance(299);
  lt.sync();
  lt.sync();
  EXPECT_EQ(ticks, 24);
  clock.advance(1);
  ASSERT_TRUE(wait_for([&] {
    lt.sync();
    return ticks.load() == 25;
  }));
  lt.loop.delete_timer_watcher(repeating);
  clock.advance(100000);
  lt.sync();
  lt.sync();
  EXPECT_EQ(ticks, 25);
  EXPECT_EQ(once, 1);
  lt.loop.delete_timer_watcher(one_shot);
}

TEST(EventLoop, TimerFiresOnTheRealClockWithoutOtherWakeUps) {
  LoopThread lt;
  lt.start();
  std::atomic<int64_t> fired_at{0};
  const int64_t started = system_clock().now_ms();
  auto* t = lt.loop.new_timer_watcher(
      [&](EventLoop*, TimerWatcher*, void*) { fired_at = system_clock().now_ms(); }, nullptr,
      false);
  lt.loop.timer_start(t, 30);
  ASSERT_TRUE(wait_for([&] { return fired_at.load() != 0; }, 2000));
  EXPECT_GE(fired_at - started, 30);
  lt.loop.delete_timer_watcher(t);
}

TEST(EventLoop, TimerDeletedFromItsOwnCallbackOrWhileStopped) {
  ManualClock clock;
  LoopThread lt(&clock);
  lt.start();
  std::atomic<int> calls{0};
  auto* t = lt.loop.new_timer_watcher(
      [&](EventLoop* loop, TimerWatcher* self, void*) {
        ++calls;
        loop->timer_start(self, 10);  // queued start, then the deletion: stays deleted
        loop->delete_timer_watcher(self);
      },
      nullptr, true);
  lt.loop.timer_start(t, 10);
  lt.sync();
  clock.advance(10);
  ASSERT_TRUE(wait_for([&] {
    lt.sync();
    return calls.load() == 1;
  }));
  clock.advance(100);
  lt.sync();
  lt.sync();
  EXPECT_EQ(calls, 1);

  // Deleted while the loop is stopped: never called after a restart, freed with the loop.
  auto* t2 =
      lt.loop.new_timer_watcher([&](EventLoop*, TimerWatcher*, void*) { ++calls; }, nullptr, true);
  lt.loop.timer_start(t2, 10);
  lt.sync();
  lt.stop();
  lt.loop.delete_timer_watcher(t2);
  lt.start();
  clock.advance(100);
  lt.sync();
  lt.sync();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace ptt
