// The simulator: signalling server, media addresses and simulated members on one loop thread
// ("sim-net"), scripted through thread-safe operations that the HTTP front calls.
// Thread: start/stop from the owner's thread; every other public method from any thread (each
// runs its body on "sim-net" with post_and_wait and returns once it has run). Private methods
// run on "sim-net".
// Owns: the loop and its thread, the signalling socket, the media hub, the members.
// Wait graph: callers wait on "sim-net"; "sim-net" waits on nobody.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/event_loop.h"
#include "base/sigslot.h"
#include "base/udp_socket.h"
#include "media_hub.h"
#include "scenario.h"
#include "signalling_server.h"
#include "sim_member.h"

namespace ptt {
namespace sim {

struct SimOptions {
  std::string speech_dir;  // member speech WAVs (relative names in the scenario)
};

class Simulator : public SignallingHost, public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit Simulator(Scenario scenario, SimOptions options = SimOptions());
  ~Simulator() override;
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds the signalling port and the groups' media addresses, loads the members' speech and
  // starts "sim-net". False (with error lines) when a port cannot be bound.
  bool start();
  // Stops and joins "sim-net"; members leave their listens. Logs the final counts.
  void stop();

  const Scenario& scenario() const { return scenario_; }

  // Control actions: a JSON result ({"ok":true,...}) or false with *error set.
  bool talk(uint32_t member, uint32_t target, int64_t length_ms, Json::Value* result,
            std::string* error);
  bool call_console(uint32_t member, uint32_t console, Json::Value* result, std::string* error);
  bool hangup(uint32_t member, Json::Value* result, std::string* error);
  bool sos(uint32_t member, uint32_t to, uint32_t lat, uint32_t lon, Json::Value* result,
           std::string* error);
  bool set_status(uint32_t member, uint32_t status, Json::Value* result, std::string* error);
  bool multi_login(uint32_t uin, Json::Value* result, std::string* error);
  bool proxy(uint32_t uin, Json::Value* result, std::string* error);
  // what: "signalling" or "media".
  bool silence(const std::string& what, double seconds, Json::Value* result, std::string* error);
  bool drop(const std::string& what, double share, double seconds, Json::Value* result,
            std::string* error);
  void set_update_mode(UpdateMode mode);
  UpdateMode update_mode() const { return update_mode_.load(); }

  Json::Value state();
  Json::Value sessions();
  // Status as the status pushes carry it, of members and consoles; 0 offline.
  std::map<uint32_t, uint32_t> statuses();
  // The latest burst a member heard from a talker, 16 kHz; empty when none.
  std::vector<int16_t> heard_burst(uint32_t member, uint32_t talker);

  // Final counts, valid after stop().
  struct Totals {
    size_t sessions = 0;
    uint64_t calls = 0;
    uint64_t bytes_relayed = 0;
  };
  Totals totals() const { return totals_; }

  // SignallingHost ("sim-net").
  SocketAddress group_media(uint32_t gid) override;
  SocketAddress open_media(const std::string& name) override;
  void close_media(const SocketAddress& addr) override;
  bool is_member(uint32_t uin) const override;
  uint32_t member_status(uint32_t uin) const override;
  std::vector<uint32_t> account_groups(uint32_t uin) const override;
  std::string group_name(uint32_t gid) const override;
  uint32_t group_size(uint32_t gid) const override;
  bool member_in_group(uint32_t member, uint32_t gid) const override;
  void on_member_called(uint32_t member, uint32_t caller, const SocketAddress& media) override;
  void on_member_call_connected(uint32_t member, uint32_t console,
                                const SocketAddress& media) override;
  void on_member_call_ended(uint32_t member, uint32_t other) override;
  void on_member_temp_call(uint32_t member, uint32_t tgid, const SocketAddress& media) override;
  void on_member_temp_call_closed(uint32_t member, uint32_t tgid) override;

 private:
  struct MemberCall {
    uint32_t other = 0;
    SocketAddress media;
  };

  void _on_signalling(UdpSocket*, const char* data, int len, const SocketAddress& from);
  void _tick();
  void _later(int64_t delay_ms, std::function<void()> action);
  // Runs fn on "sim-net" and waits; false when the loop is not running.
  bool _run(const std::function<void()>& fn);
  SimMember* _member(uint32_t uin);
  // A control action on the loop: it sets *error and returns false when it refuses;
  // "not running" once the loop has stopped.
  bool _control(std::string* error, const std::function<bool()>& action);
  // The same for an action on one member ("no such member" for an unknown uin).
  bool _member_control(uint32_t member, std::string* error,
                       const std::function<bool(SimMember*)>& action);
  void _member_talks_back(SimMember* m, uint32_t console, const SocketAddress& media);

  Scenario scenario_;
  SimOptions options_;
  std::atomic<UpdateMode> update_mode_;
  EventLoop loop_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::unique_ptr<UdpSocket> signalling_socket_;
  std::unique_ptr<MediaHub> media_;
  std::unique_ptr<SignallingServer> server_;
  std::map<uint32_t, SocketAddress> group_media_;
  std::map<uint32_t, std::unique_ptr<SimMember>> members_;
  std::map<uint32_t, MemberCall> member_calls_;           // member -> its call
  std::map<uint32_t, std::map<uint32_t, SocketAddress>> member_temps_;  // member -> tgid -> media
  std::map<uint32_t, int64_t> next_talk_;     // member -> when it talks on its own next
  std::map<uint32_t, int64_t> next_status_;   // member -> when it changes status next
  std::map<uint32_t, int64_t> next_sos_;      // member -> when it sends its next SOS
  std::multimap<int64_t, std::function<void()>> later_;
  TimerWatcher* tick_timer_ = nullptr;
  std::mt19937 rng_;
  Totals totals_;
};

}  // namespace sim
}  // namespace ptt
