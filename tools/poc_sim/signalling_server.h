// The signalling server of the simulator: console sessions with keys and liveness, group entry
// with the media address of each group, single calls and temporary group calls between consoles
// and simulated members, status pushes, SOS alarms, multi-login and proxy requests, each push
// repeated until its acknowledgement arrives.
// Pure core: datagrams and times in, datagrams out through the send function; the media
// addresses and the simulated members are the host's. Thread: one thread (the simulator's
// "sim-net" loop); nothing here blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/socket.h"
#include "ptt/mm_buffer.h"

namespace ptt {
namespace sim {

// What the signalling server needs from the rest of the simulator.
class SignallingHost {
 public:
  virtual ~SignallingHost() = default;
  // The group's media address; invalid when there is none.
  virtual SocketAddress group_media(uint32_t gid) = 0;
  // A media address of its own for a call or a temporary group; invalid on failure.
  virtual SocketAddress open_media(const std::string& name) = 0;
  virtual void close_media(const SocketAddress& addr) = 0;
  virtual bool is_member(uint32_t uin) const = 0;
  virtual uint32_t member_status(uint32_t uin) const = 0;  // 0: offline
  // The groups an account may enter (its own); empty for an unknown uin.
  virtual std::vector<uint32_t> account_groups(uint32_t uin) const = 0;
  virtual std::string group_name(uint32_t gid) const = 0;
  virtual uint32_t group_size(uint32_t gid) const = 0;
  virtual bool member_in_group(uint32_t member, uint32_t gid) const = 0;
  // A console calls a member; the member answers later through member_answers().
  virtual void on_member_called(uint32_t member, uint32_t caller, const SocketAddress& media) = 0;
  // A member's call started by the member was accepted by the console.
  virtual void on_member_call_connected(uint32_t member, uint32_t console,
                                        const SocketAddress& media) = 0;
  virtual void on_member_call_ended(uint32_t member, uint32_t other) = 0;
  virtual void on_member_temp_call(uint32_t member, uint32_t tgid, const SocketAddress& media) = 0;
  virtual void on_member_temp_call_closed(uint32_t member, uint32_t tgid) = 0;
};

class SignallingServer {
 public:
  static constexpr uint32_t kFirstTempGroup = 900001;
  static constexpr int64_t kSessionTimeoutMs = 120000;  // no ping for this long: gone
  static constexpr int64_t kPushRetryMs = 1000;
  static constexpr int kPushRetries = 3;

  using SendFn = std::function<void(const std::string& bytes, const SocketAddress& to)>;

  struct Session {
    uint32_t uin = 0;
    SocketAddress addr;
    std::string key;
    int64_t last_seen = 0;
    int64_t logged_in_at = 0;
    std::set<uint32_t> groups;  // entered
    uint32_t status = 1;
    bool kicked = false;        // pushed out by a newer login of the same account
  };
  struct Call {
    uint32_t caller = 0;
    uint32_t callee = 0;
    SocketAddress media;
    bool connected = false;
  };
  struct TempGroup {
    uint32_t caller = 0;
    std::vector<uint32_t> uins;  // callees as the caller listed them, caller included
    SocketAddress media;
  };
  struct Counters {
    uint64_t datagrams = 0;
    uint64_t dropped_malformed = 0;  // bad frame or bad message
    uint64_t dropped_no_session = 0;
    uint64_t dropped_impaired = 0;   // silence or drop share
    uint64_t answers = 0;
    uint64_t pushes = 0;
    uint64_t acks = 0;
    uint64_t push_timeouts = 0;
    uint64_t proxy_answers = 0;
    uint64_t calls = 0;
    uint64_t temp_calls = 0;
    uint64_t logins = 0;
  };

  SignallingServer(SignallingHost* host, SendFn send, uint32_t seed);

  void on_datagram(const char* data, size_t len, const SocketAddress& from, int64_t now);
  // Push retries and session expiry.
  void tick(int64_t now);

  // Impairments: until `until` no datagram is taken or answered / a share of them is dropped.
  void set_silent_until(int64_t until) { silent_until_ = until; }
  void set_drop(double share, int64_t until) {
    drop_share_ = share;
    drop_until_ = until;
  }
  bool silent(int64_t now) const { return now < silent_until_; }

  // Scripted events. Each returns how many consoles it reached (0: none was there).
  size_t push_member_status(uint32_t member, uint32_t status, int64_t now);
  size_t push_sos(uint32_t member, const std::string& name, uint32_t lat, uint32_t lon,
                  uint32_t time, uint32_t to_uin, int64_t now);
  // The newest session of the account is told it was logged in elsewhere.
  size_t push_multi_login(uint32_t uin, int64_t now);
  size_t push_proxy(uint32_t uin, const std::string& text, int64_t now);
  // A member calls a console: false when the console has no session or is in a call.
  bool member_calls(uint32_t member, uint32_t console, int64_t now, std::string* error);
  // The member's answer to a console's call (see SignallingHost::on_member_called).
  void member_answers(uint32_t member, uint32_t caller, bool accept, int64_t now);
  // A member hangs up its call with the console.
  void member_hangs_up(uint32_t member, uint32_t other, int64_t now);

  const std::map<std::string, Session>& sessions() const { return sessions_; }
  const std::map<uint64_t, Call>& calls() const { return calls_; }
  const std::map<uint32_t, TempGroup>& temp_groups() const { return temp_groups_; }
  const Counters& counters() const { return counters_; }
  // Consoles online (a live session that is not pushed out).
  bool console_online(uint32_t uin) const { return live_session(uin) != nullptr; }
  const Session* live_session(uint32_t uin) const;

 private:
  struct PendingPush {
    SocketAddress to;
    uint32_t cmd = 0;
    uint32_t seq_field = 0;
    std::string bytes;
    int64_t sent_at = 0;
    int tries = 0;
  };
  using Handler = void (SignallingServer::*)(Session& s, const MmHeader& h, const std::string& payload,
                                             int64_t now);

  void _handle(const MmHeader& h, const std::string& payload, const SocketAddress& from,
               int64_t now);
  void _ping(const MmHeader& h, const std::string& payload, const SocketAddress& from, int64_t now);
  void _reply_ack(const MmHeader& h, const std::string& payload, const SocketAddress& from);
  void _proxy_answer(const MmHeader& h, const std::string& payload, const SocketAddress& from);

  void _group_info(Session& s, const MmHeader& h, const std::string& payload, int64_t now);
  void _group_action(Session& s, const MmHeader& h, const std::string& payload, int64_t now);
  void _set_default_group(Session& s, const MmHeader& h, const std::string& payload, int64_t now);
  void _set_user_status(Session& s, const MmHeader& h, const std::string& payload, int64_t now);
  void _call_user(Session& s, const MmHeader& h, const std::string& payload, int64_t now);
  void _called_user_action(Session& s, const MmHeader& h, const std::string& payload, int64_t now);
  void _call_group_user(Session& s, const MmHeader& h, const std::string& payload, int64_t now);
  void _called_group_user_action(Session& s, const MmHeader& h, const std::string& payload,
                                 int64_t now);
  void _close_group_call(Session& s, const MmHeader& h, const std::string& payload, int64_t now);

  void _answer(const MmHeader& h, const std::string& payload, const SocketAddress& to);
  // Sends a push and keeps it for repeats until its acknowledgement (when it has one).
  void _push(const Session& s, uint32_t cmd, uint32_t seq_field, const std::string& payload,
             bool awaits_ack, int64_t now);
  void _push_console_status(const Session& s, uint32_t status, int64_t now);
  void _end_call(uint64_t key, uint32_t ended_by, int64_t now);
  void _end_sessions_calls(uint32_t uin, int64_t now);
  void _close_temp_group(uint32_t tgid);
  Session* _live_session(uint32_t uin);
  // Sessions (not pushed out) that entered a group or may enter it.
  std::vector<Session*> _sessions_in_group(uint32_t gid, bool entered_only);
  std::string _new_key();
  static uint64_t _call_key(uint32_t a, uint32_t b);
  uint64_t _find_call(uint32_t uin) const;  // 0: none

  SignallingHost* host_;
  SendFn send_;
  uint64_t rng_state_;
  std::map<uint32_t, Handler> handlers_;
  std::map<std::string, Session> sessions_;  // by the console's address text
  std::map<uint64_t, Call> calls_;
  std::map<uint32_t, TempGroup> temp_groups_;
  std::vector<PendingPush> pending_;
  uint32_t next_push_seq_ = 1;
  uint32_t next_proxy_seq_ = 0x70000001;
  uint32_t next_temp_group_ = kFirstTempGroup;
  int64_t silent_until_ = 0;
  double drop_share_ = 0;
  int64_t drop_until_ = 0;
  Counters counters_;
};

}  // namespace sim
}  // namespace ptt
