// A real ApiClient on its own loop thread against a SignallingPeer on loopback, with a signal
// recorder. Thread: the test thread drives it; signals are recorded on the loop thread.
// The clock is a ManualClock unless the harness is built with the system clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/event_loop.h"
#include "base/sigslot.h"
#include "base/task_thread.h"
#include "ptt/api_client.h"
#include "ptt/protocal_msg.pb.h"
#include "signalling/peer_messages.h"
#include "signalling/signalling_peer.h"

namespace ptt {

constexpr uint32_t kOwnUin = 1001;

struct SignalEvent {
  SignalEvent() = default;
  explicit SignalEvent(std::string n) : name(std::move(n)) {}
  std::string name;
  uint32_t a = 0, b = 0, c = 0, d = 0;
  bool flag = false;
  std::string text;
  std::string addr;  // SocketAddress::to_string()
  bool addr_valid = false;
};

class SignalRecorder : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  void attach(ApiClient* c) {
    c->signal_long_time_no_active.connect(this, &SignalRecorder::on_long_time_no_active);
    c->signal_multi_login.connect(this, &SignalRecorder::on_multi_login);
    c->signal_enter_group_result.connect(this, &SignalRecorder::on_enter_group_result);
    c->signal_single_call_result.connect(this, &SignalRecorder::on_single_call_result);
    c->signal_query_speaking.connect(this, &SignalRecorder::on_query_speaking);
    c->signal_user_called_notify.connect(this, &SignalRecorder::on_user_called_notify);
    c->signal_pushed_user_status.connect(this, &SignalRecorder::on_pushed_user_status);
    c->signal_temp_group_call_result.connect(this, &SignalRecorder::on_temp_group_call_result);
    c->signal_group_user_status.connect(this, &SignalRecorder::on_group_user_status);
    c->signal_sosrecv.connect(this, &SignalRecorder::on_sosrecv);
  }

  void on_long_time_no_active(ApiClient*) { add(SignalEvent("long_time_no_active")); }
  void on_multi_login(ApiClient*) { add(SignalEvent("multi_login")); }
  void on_enter_group_result(ApiClient*, uint32_t gid, const std::string& name,
                             const SocketAddress& addr) {
    SignalEvent e("enter_group_result");
    e.a = gid;
    e.text = name;
    set_addr(&e, addr);
    add(e);
  }
  void on_single_call_result(ApiClient*, bool ok, uint32_t uin, const SocketAddress& addr) {
    SignalEvent e("single_call_result");
    e.flag = ok;
    e.a = uin;
    set_addr(&e, addr);
    add(e);
  }
  void on_query_speaking(ApiClient*, bool& speaking) {
    speaking = speaking_;
    add(SignalEvent("query_speaking"));
  }
  void on_user_called_notify(ApiClient*, uint32_t caller, const SocketAddress& addr) {
    SignalEvent e("user_called_notify");
    e.a = caller;
    set_addr(&e, addr);
    add(e);
  }
  void on_pushed_user_status(ApiClient*, bool accepted) {
    SignalEvent e("pushed_user_status");
    e.flag = accepted;
    add(e);
  }
  void on_temp_group_call_result(ApiClient*, bool ok, uint32_t tgid, const SocketAddress& addr) {
    SignalEvent e("temp_group_call_result");
    e.flag = ok;
    e.a = tgid;
    set_addr(&e, addr);
    add(e);
  }
  void on_group_user_status(ApiClient*, uint32_t uin, uint32_t status) {
    SignalEvent e("group_user_status");
    e.a = uin;
    e.b = status;
    add(e);
  }
  void on_sosrecv(ApiClient*, uint32_t time, uint32_t uin, uint32_t lat, uint32_t lon) {
    SignalEvent e("sosrecv");
    e.a = time;
    e.b = uin;
    e.c = lat;
    e.d = lon;
    add(e);
  }

  void set_speaking(bool s) { speaking_ = s; }  // set before the push that asks

  std::vector<SignalEvent> events(const std::string& name = std::string()) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SignalEvent> out;
    for (const auto& e : events_) {
      if (name.empty() || e.name == name) out.push_back(e);
    }
    return out;
  }
  bool wait_for(const std::string& name, size_t n, int64_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, test_timeout(timeout_ms), [&] {
      size_t k = 0;
      for (const auto& e : events_) k += e.name == name ? 1 : 0;
      return k >= n;
    });
  }

 private:
  static void set_addr(SignalEvent* e, const SocketAddress& addr) {
    e->addr = addr.to_string();
    e->addr_valid = addr.is_valid();
  }
  void add(SignalEvent e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SignalEvent> events_;
  std::atomic<bool> speaking_{false};
};

class ClientHarness {
 public:
  static constexpr int64_t kStart = 1000000;

  explicit ClientHarness(bool manual_clock = true)
      : clock_(kStart),
        manual_(manual_clock),
        loop_(manual_clock ? static_cast<Clock*>(&clock_) : nullptr),
        peer_([this] { return now(); }) {
    // The online state that follows a connect is answered like a real server would.
    peer_.set_rule(ApiClient::k_cmd_set_user_status,
                   PeerRule::answer([](const PeerPacket&) { return peer_msg::plain_rsp(); }));
    client_ = std::make_unique<ApiClient>(&loop_, &task_, peer_.port());
    recorder_.attach(client_.get());
    probe_ = loop_.new_timer_watcher(
        [this](EventLoop*, TimerWatcher*, void*) {
          std::lock_guard<std::mutex> lock(probe_mutex_);
          ++probe_fired_;
          probe_cv_.notify_all();
        },
        nullptr, false);
    // The first task runs once the loop runs.
    auto running = std::make_shared<std::promise<void>>();
    std::future<void> started = running->get_future();
    loop_.post([running] { running->set_value(); });
    loop_thread_ = std::thread([this] { loop_.run(); });
    started.wait_for(test_timeout(5000));
  }
  ~ClientHarness() {
    loop_.post_and_wait([this] { client_.reset(); });
    loop_.delete_timer_watcher(probe_);
    loop_.stop();
    loop_thread_.join();
  }

  int64_t now() { return manual_ ? clock_.now_ms() : loop_.clock().now_ms(); }
  ApiClient& client() { return *client_; }
  SignallingPeer& peer() { return peer_; }
  SignalRecorder& rec() { return recorder_; }
  EventLoop& loop() { return loop_; }

  // Connects against the peer's default ping answer; the key comes back at once.
  void connect() {
    client_->api_client_connect(peer_.ip(), kOwnUin);
    // The online state follows the key; with it the peer knows the client's address.
    ASSERT_TRUE(peer_.wait_for_count(ApiClient::k_cmd_set_user_status, 1, test_timeout(3000)));
    settle();
  }

  // Returns once the loop has run a timer step at the current clock: a zero-interval probe
  // timer fires in the first step after its start, together with every timer due by then.
  void settle() {
    uint64_t target;
    {
      std::lock_guard<std::mutex> lock(probe_mutex_);
      target = ++probe_started_;
    }
    loop_.timer_start(probe_, 0);
    std::unique_lock<std::mutex> lock(probe_mutex_);
    ASSERT_TRUE(probe_cv_.wait_for(lock, test_timeout(5000),
                                   [&] { return probe_fired_ >= target; }));
  }
  // Moves the manual clock in 100 ms steps so every repeating timer keeps up.
  void advance(int64_t ms) {
    while (ms > 0) {
      const int64_t d = ms < 100 ? ms : 100;
      clock_.advance(d);
      settle();
      ms -= d;
    }
  }
  // Runs a blocking operation (connect, group exit) on a thread of its own, so the test can
  // move the clock while it waits; finish() joins it.
  class Blocking {
   public:
    explicit Blocking(std::function<void()> op)
        : thread_([this, op = std::move(op)] {
            op();
            returned_ = true;
          }) {}
    ~Blocking() { finish(); }
    bool returned() const { return returned_; }
    void finish() {
      if (thread_.joinable()) thread_.join();
    }

   private:
    std::atomic<bool> returned_{false};
    std::thread thread_;
  };

  // Moves the manual clock at once: timers see a single late pass.
  void jump(int64_t ms) {
    clock_.advance(ms);
    settle();
  }
  void advance_to(int64_t t) {
    if (t > clock_.now_ms()) advance(t - clock_.now_ms());
  }

  // Everything the client received before this call has been handled once it returns:
  // a proxy packet is answered in order behind it.
  void barrier() {
    const uint32_t seq = 0x7f000000u + barrier_seq_++;
    ASSERT_TRUE(peer_.push(ApiClient::k_cmd_proxy, seq, "barrier"));
    ASSERT_TRUE(peer_.wait_until(
        [seq](const std::vector<PeerPacket>& all) {
          for (const auto& p : all) {
            if (p.header_ok && p.header.cmd == ApiClient::k_cmd_proxy && p.header.seq == seq) {
              return true;
            }
          }
          return false;
        },
        test_timeout(3000)));
  }

 private:
  ManualClock clock_;
  bool manual_;
  EventLoop loop_;
  SignallingPeer peer_;
  TaskThread task_;
  SignalRecorder recorder_;
  std::unique_ptr<ApiClient> client_;
  std::thread loop_thread_;
  uint32_t barrier_seq_ = 1;
  TimerWatcher* probe_ = nullptr;  // owned by the loop
  std::mutex probe_mutex_;
  std::condition_variable probe_cv_;
  uint64_t probe_started_ = 0;
  uint64_t probe_fired_ = 0;
};

// The request messages the peer received for cmd, parsed.
template <class Message>
std::vector<Message> requests_of(const SignallingPeer& peer, uint32_t cmd) {
  std::vector<Message> out;
  for (const auto& p : peer.received(cmd)) {
    Message m;
    EXPECT_TRUE(p.parse(&m)) << "cmd " << cmd;
    out.push_back(m);
  }
  return out;
}

}  // namespace ptt
