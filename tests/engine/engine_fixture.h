// Engine test fixture: a real ApiClient inside a PttEngine talking to a scripted SignallingPeer
// on loopback, with the recording media library double and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/config/ptt_config.h"
#include "base/sigslot.h"
#include "base/task_thread.h"
#include "log/log_capture.h"
#include "signalling/peer_messages.h"
#include "poc_double.h"
#include "ptt/ptt_engine.h"
#include "server_script.h"
#include "signalling/signalling_peer.h"

namespace ptt {
namespace test {

constexpr uint32_t kUin = 1001;

inline int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Every engine event as one text, e.g. "speaker_status 5 1001 1"; thread-safe.
class EventLog : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit EventLog(PttEngine* engine) {
    engine->signal_multi_login.connect(this, &EventLog::_multi_login);
    engine->signal_enter_group_result.connect(this, &EventLog::_enter_group_result);
    engine->signal_speaker_status.connect(this, &EventLog::_speaker_status);
    engine->signal_user_status.connect(this, &EventLog::_user_status);
    engine->signal_user_called.connect(this, &EventLog::_user_called);
    engine->signal_download_done.connect(this, &EventLog::_download_done);
    engine->signal_sos.connect(this, &EventLog::_sos);
  }

  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t count(const std::string& e) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return _count(e);
  }
  bool wait_count(const std::string& e, size_t n, int64_t ms = 4000) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, test_timeout(ms), [&] { return _count(e) >= n; });
  }
  bool wait(const std::string& e, int64_t ms = 4000) const { return wait_count(e, 1, ms); }
  // Steady ms at which e was first raised, -1 when never.
  int64_t first_at(const std::string& e) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = first_at_.find(e);
    return it == first_at_.end() ? -1 : it->second;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    first_at_.clear();
  }

 private:
  size_t _count(const std::string& e) const {
    size_t n = 0;
    for (const auto& x : events_) n += x == e;
    return n;
  }
  void _add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(e);
    first_at_.emplace(e, steady_ms());
    changed_.notify_all();
  }
  static std::string n(uint32_t v) { return std::to_string(v); }
  void _multi_login(PttEngine*) { _add("multi_login"); }
  void _enter_group_result(PttEngine*, const std::string& name, uint32_t id) {
    _add("enter_group_result " + name + " " + n(id));
  }
  void _speaker_status(PttEngine*, uint32_t id, uint32_t uid, uint32_t status) {
    _add("speaker_status " + n(id) + " " + n(uid) + " " + n(status));
  }
  void _user_status(PttEngine*, uint32_t id, uint32_t kind, uint32_t status) {
    _add("user_status " + n(id) + " " + n(kind) + " " + n(status));
  }
  void _user_called(PttEngine*, uint32_t uin) { _add("user_called " + n(uin)); }
  void _download_done(PttEngine*, bool ok) { _add(std::string("download_done ") + (ok ? "1" : "0")); }
  void _sos(PttEngine*, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    _add("sos " + n(a) + " " + n(b) + " " + n(c) + " " + n(d));
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
  std::map<std::string, int64_t> first_at_;
};

inline std::string speaker(uint32_t id, uint32_t uid, uint32_t status) {
  return "speaker_status " + std::to_string(id) + " " + std::to_string(uid) + " " +
         std::to_string(status);
}

class EngineTest : public ::testing::Test {
 protected:
  // Builds the engine in the given edition. Clocks: nullptr = system clock.
  void start(const std::string& edition, Clock* task_clock = nullptr,
             Clock* loop_clock = nullptr) {
    ASSERT_TRUE(peer_.ok());
    PttConfig::instance().version_name = edition;
    reset_edition_caches();
    PocDouble::instance().reset();
    ServerScript::install(peer_, groups_);
    task_.reset(new TaskThread(task_clock));
    engine_.reset(new PttEngine(task_.get(), loop_clock, peer_.port()));
    events_.reset(new EventLog(engine_.get()));
  }

  // A fresh engine in another edition, with the server's record and the log emptied (for
  // tables of editions inside one test).
  void restart(const std::string& edition, Clock* task_clock = nullptr) {
    TearDown();
    peer_.clear_received();
    log_->clear();
    start(edition, task_clock);
  }

  void TearDown() override {
    // The engine first: its threads may still be raising events into the log.
    engine_.reset();
    events_.reset();
    task_.reset();
    PttConfig::instance().version_name = "default";
    PttConfig::instance().enable_log = 0;
    reset_edition_caches();
  }

  // Connects; waits until the server has seen the online status of this connect.
  void init(uint32_t group_id = 0) {
    const size_t online = peer_.count(769);
    engine_->init_ptt(peer_.ip(), kUin, group_id);
    ASSERT_TRUE(peer_.wait_for_count(769, online + 1, test_timeout(4000)));
    if (group_id != 0) {
      ASSERT_TRUE(wait_listening(group_id, 1));
    }
  }

  // Waits until the n-th enter-group result of gid has been handled completely.
  bool wait_listening(uint32_t gid, size_t n) { return events_->wait_count(speaker(gid, 0, 0), n); }

  void enter(uint32_t gid) {
    const size_t n = events_->count(speaker(gid, 0, 0));
    engine_->group_in(gid);
    ASSERT_TRUE(wait_listening(gid, n + 1)) << "group " << gid;
  }

  // Waits until pred holds for the server's record.
  bool server_saw(const std::function<bool(const std::vector<PeerPacket>&)>& pred,
                  int64_t ms = 4000) {
    return peer_.wait_until(pred, test_timeout(ms));
  }
  std::vector<PeerPacket> record() const { return peer_.received(); }
  size_t exits(uint32_t gid) const { return ServerScript::group_actions(record(), 4, gid); }
  size_t infos(uint32_t gid) const { return ServerScript::group_infos(record(), gid); }
  size_t hangups(uint32_t uin) const { return ServerScript::called_user_actions(record(), uin, 2); }
  // A harmless push (answered by the client) that makes a sleeping "ptt-el" look at its
  // timers again after its clock moved.
  void wake_loop() {
    static uint32_t seq = 5000;
    ++seq;
    peer_.push(22, seq, peer_msg::push_group_member_status(seq));
  }

  // Stops answering pings and moves the loop's clock (handed to start) in ping steps until the
  // engine starts its reconnect; pings are answered again for the reconnect itself, which is
  // driven on to its success.
  void silence_until_reconnect(ManualClock& loop_clock) {
    const std::string line = "PttEngine: long time no active, reconnect";
    peer_.set_rule(17, PeerRule::silent());
    for (int i = 0; i < 26 && !log_->has(toolkit::LogLevel::Error, line); ++i) {
      const size_t pings = peer_.count(17);
      loop_clock.advance(5000);
      wake_loop();
      peer_.wait_for_count(17, pings + 1, test_timeout(200));
    }
    peer_.set_ping_reply(1, "second-key");
    ASSERT_TRUE(log_->wait_for(toolkit::LogLevel::Error, line, 4000));
    // A ping of the reconnect may have met the silent rule: its next attempt comes a second
    // later on the loop's clock.
    const std::string connected = "ApiClient: connect success, session key: second-key";
    for (int i = 0; i < 3 && !log_->wait_for(toolkit::LogLevel::Info, connected, 500); ++i) {
      loop_clock.advance(1000);
      wake_loop();
    }
    ASSERT_TRUE(log_->wait_for(toolkit::LogLevel::Info, connected, 4000));
  }

  // Places a single call and waits until the engine has connected it.
  void place_call(uint32_t uin) {
    engine_->single_call(uin);
    ASSERT_TRUE(log_->wait_for(toolkit::LogLevel::Info,
                               "PttEngine: single call success, recv_id: " + std::to_string(uin) +
                                   ", media_addr: 127.0.0.1:" + std::to_string(media_port_of(uin)),
                               4000));
  }

  // Runs after everything already queued on the api thread.
  void settle() { engine_->group_info_text(); }

  PocDouble& poc() { return PocDouble::instance(); }

  // Listen id of the latest poc_start_media_listen towards the port of id.
  int listen_of(uint32_t id) {
    int listen = 0;
    for (const auto& c : poc().calls_of("poc_start_media_listen")) {
      if (c.media_port == media_port_of(id)) listen = c.result;
    }
    return listen;
  }
  std::vector<int> stopped_listens() {
    std::vector<int> out;
    for (const auto& c : poc().calls_of("poc_stop_media_listen")) out.push_back(c.value);
    return out;
  }

  // Clocks that tests may hand to start(); they outlive the threads using them.
  ManualClock task_clock_{1000};
  ManualClock loop_clock_{1000};
  std::map<uint32_t, std::string> groups_{{3, "g3"}, {5, "g5"}, {7, "g7"}};
  SignallingPeer peer_;
  ScopedLogCapture log_;
  std::unique_ptr<TaskThread> task_;
  std::unique_ptr<PttEngine> engine_;
  std::unique_ptr<EventLog> events_;
};

}  // namespace test
}  // namespace ptt
