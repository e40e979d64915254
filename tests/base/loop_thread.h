// An EventLoop running on its own thread for the length of a test.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "base/event_loop.h"
#include "wait_for.h"

namespace ptt_test {

class LoopThread {
 public:
  explicit LoopThread(ptt::Clock* clock = nullptr) : loop(clock) {}
  ~LoopThread() { stop(); }

  void start() {
    _thread = std::thread([this] { loop.run(); });
    EXPECT_TRUE(wait_for([this] { return loop.is_running(); }));
  }
  void stop() {
    if (!_thread.joinable()) return;
    loop.stop();
    _thread.join();
  }
  // Waits for `run` to return by itself (after a stop sent elsewhere).
  void join() {
    if (_thread.joinable()) _thread.join();
  }
  // Runs fn on the loop thread and waits for it.
  void sync(std::function<void()> fn = [] {}) { loop.post_and_wait(std::move(fn)); }

  ptt::EventLoop loop;

 private:
  std::thread _thread;
};

}  // namespace ptt_test
