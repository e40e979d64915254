// The loop's timer step and the task thread's timer heap, driven with chosen times.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/task_thread.h"

namespace ptt {
namespace {

// Timers for a TimerSchedule without a loop; each records its name when it fires.
class StepFixture {
 public:
  TimerWatcher* make(const std::string& name, bool repeat) {
    return adopt(new TimerWatcher(
        nullptr, [this, name](EventLoop*, TimerWatcher*, void*) { fired.push_back(name); }, nullptr,
        repeat));
  }
  // Timers made elsewhere in a case; the fixture frees them all (the schedule never does).
  TimerWatcher* adopt(TimerWatcher* t) {
    _owned.emplace_back(t);
    return t;
  }

  TimerSchedule schedule;
  std::vector<std::string> fired;

 private:
  std::vector<std::unique_ptr<TimerWatcher>> _owned;
};

TEST(TimerStep, EqualDueTimesFireInSchedulingOrder) {
  StepFixture f;
  auto* b = f.make("b", false);
  auto* a = f.make("a", false);
  auto* c = f.make("c", false);
  f.schedule.start(b, 100, 0);
  f.schedule.start(a, 100, 0);
  f.schedule.start(c, 50, 50);          // same due time, scheduled last
  EXPECT_EQ(f.schedule.step(100), 50);  // one-shots stay once more: c (interval 50) at 150
  EXPECT_EQ(f.fired, (std::vector<std::string>{"b", "a", "c"}));
}

TEST(TimerStep, LateRepeatingTimerCatchesUpOnePassAtATime) {
  StepFixture f;
  auto* t = f.make("t", true);
  f.schedule.start(t, 100, 0);  // due 100; the pass comes at 450 (350 late)
  struct Pass {
    int64_t now;
    size_t fired_total;
    int64_t wait;
  };
  const Pass passes[] = {
      {450, 1, 0},    // fires for 100, next due 200: still behind, wait 0
      {450, 2, 0},    // 200 -> 300
      {450, 3, 0},    // 300 -> 400
      {450, 4, 50},   // 400 -> 500: ahead of now
      {460, 4, 40},   // nothing due
      {500, 5, 100},  // cadence kept from the due time, not from when it fired
  };
  for (const auto& p : passes) {
    SCOPED_TRACE(p.now);
    EXPECT_EQ(f.schedule.step(p.now), p.wait);
    EXPECT_EQ(f.fired.size(), p.fired_total);
  }
}

TEST(TimerStep, OneShotStaysOnceMoreThenIsDroppedInactive) {
  StepFixture f;
  auto* t = f.make("t", false);
  f.schedule.start(t, 100, 0);
  EXPECT_EQ(f.schedule.step(100), 100);
  EXPECT_FALSE(t->active);
  EXPECT_EQ(f.schedule.due_of(t), 200);
  EXPECT_EQ(f.schedule.step(200), TimerSchedule::kNoWait);
  EXPECT_TRUE(f.schedule.empty());
  EXPECT_EQ(f.fired.size(), 1u);
  // A later start revives it.
  f.schedule.start(t, 10, 500);
  f.schedule.step(510);
  EXPECT_EQ(f.fired.size(), 2u);
}

TEST(TimerStep, StartOnAScheduledTimerMovesItsOnlyEntry) {
  StepFixture f;
  auto* t = f.make("t", true);
  f.schedule.start(t, 1000, 0);
  f.schedule.start(t, 300, 100);
  EXPECT_EQ(f.schedule.size(), 1u);
  EXPECT_EQ(f.schedule.due_of(t), 400);
  EXPECT_EQ(f.schedule.step(399), 1);
  EXPECT_TRUE(f.fired.empty());
  f.schedule.step(400);
  EXPECT_EQ(f.fired.size(), 1u);
}

TEST(TimerStep, DeletedTimerIsNeverCalledAndLosesItsEntry) {
  StepFixture f;
  auto* doomed = f.make("doomed", true);
  auto* killer = f.adopt(new TimerWatcher(
      nullptr, [&](EventLoop*, TimerWatcher*, void*) { doomed->deleted = true; }, nullptr, false));
  auto* self = f.adopt(new TimerWatcher(nullptr, nullptr, nullptr, true));
  self->callback = [&](EventLoop*, TimerWatcher* me, void*) {
    f.fired.push_back("self");
    me->deleted = true;
  };
  f.schedule.start(killer, 10, 0);  // due 10: marks doomed (due 10, behind it) deleted
  f.schedule.start(doomed, 10, 0);
  f.schedule.start(self, 10, 0);
  EXPECT_EQ(f.schedule.step(10), 10);  // killer's one-shot entry stays for 20
  // doomed was visited after killer in the same step: dropped, not fired. self deleted
  // itself in its callback: not re-scheduled.
  EXPECT_EQ(f.fired, (std::vector<std::string>{"self"}));
  EXPECT_EQ(f.schedule.due_of(doomed), TimerSchedule::kNoWait);
  EXPECT_EQ(f.schedule.due_of(self), TimerSchedule::kNoWait);
  EXPECT_EQ(f.schedule.size(), 1u);
  f.schedule.step(20);
  EXPECT_TRUE(f.schedule.empty());
  // A deleted timer cannot be started again.
  f.schedule.start(doomed, 5, 20);
  EXPECT_TRUE(f.schedule.empty());
}

TEST(TimerStep, EntriesAddedByCallbacksGoToTheNextStep) {
  StepFixture f;
  auto* later = f.make("later", false);
  auto* starter = f.adopt(new TimerWatcher(nullptr, nullptr, nullptr, false));
  starter->callback = [&](EventLoop*, TimerWatcher*, void*) {
    f.fired.push_back("starter");
    f.schedule.start(later, 0, 10);  // due now, but not in this step
  };
  f.schedule.start(starter, 10, 0);
  EXPECT_EQ(f.schedule.step(10), 0);
  EXPECT_EQ(f.fired, (std::vector<std::string>{"starter"}));
  f.schedule.step(10);
  EXPECT_EQ(f.fired, (std::vector<std::string>{"starter", "later"}));
}

// LambdaTimerHeap

struct HeapFixture {
  LambdaTimer* make(const std::string& name) {
    return heap.add([this, name] { fired.push_back(name); });
  }
  void run(int64_t now) {
    std::deque<std::function<void()>> due;
    last_wait = heap.collect_due(now, due);
    for (auto& fn : due) fn();
  }
  LambdaTimerHeap heap;
  std::vector<std::string> fired;
  int64_t last_wait = 0;
};

TEST(LambdaTimerStep, LateTimerFiresOnceAndRearmsFromNow) {
  HeapFixture f;
  auto* t = f.make("t");
  ASSERT_TRUE(f.heap.start(t->id, 60000, 0));
  f.run(59999);
  EXPECT_TRUE(f.fired.empty());
  EXPECT_EQ(f.last_wait, 1);
  f.run(200000);  // very late: one call, next one 60000 after it
  EXPECT_EQ(f.fired.size(), 1u);
  EXPECT_EQ(t->next_due, 260000);
  EXPECT_EQ(f.last_wait, 60000);
}

TEST(LambdaTimerStep, StoppedTimerNeverFiresAndDoesNotHideOthers) {
  HeapFixture f;
  auto* a = f.make("a");
  auto* b = f.make("b");
  auto* idle = f.make("idle");  // created, never started
  f.heap.start(a->id, 10, 0);
  f.heap.start(b->id, 20, 0);
  f.heap.stop(a->id);  // a was on top
  f.run(20);
  EXPECT_EQ(f.fired, (std::vector<std::string>{"b"}));
  f.run(100000);
  EXPECT_EQ(f.fired, (std::vector<std::string>{"b", "b"}));
  // Started again, it fires interval ms after the restart.
  f.heap.start(a->id, 10, 100000);
  f.run(100009);
  EXPECT_EQ(f.fired.size(), 2u);
  f.run(100010);
  EXPECT_EQ(f.fired, (std::vector<std::string>{"b", "b", "a"}));
  EXPECT_FALSE(f.heap.start(idle->id + 1, 10, 0));  // unknown id
}

TEST(LambdaTimerStep, NothingArmedMeansNoWait) {
  HeapFixture f;
  f.make("idle");
  f.run(0);
  EXPECT_EQ(f.last_wait, LambdaTimerHeap::kNoWait);
}

}  // namespace
}  // namespace ptt
