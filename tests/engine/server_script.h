// A SignallingPeer scripted as a well-behaved server for engine tests: known groups answer
// with a name and a media address, calls connect, everything else gets a plain answer.
// Thread: set up before the engine talks to it; the accessors are safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "signalling/signalling_peer.h"

namespace ptt {
namespace test {

constexpr const char* kMediaIp = "127.0.0.1";

// Media port of a group or call target in the scripted answers.
inline uint16_t media_port_of(uint32_t id) { return static_cast<uint16_t>(20000 + id % 40000); }

struct ServerScript {
  // groups: id -> name. Unknown groups answer without a name (entry fails).
  static void install(SignallingPeer& peer, const std::map<uint32_t, std::string>& groups,
                      uint32_t temp_group_id = 900);
  // Single-call answers carry this port (0 makes the call fail).
  static void set_call_port(SignallingPeer& peer, uint16_t port);

  // Counts over a peer's record (retransmissions left out), so they also work inside
  // SignallingPeer::wait_until predicates.
  // Group action requests with the given action (3 enter, 4 exit) and group id.
  static size_t group_actions(const std::vector<PeerPacket>& record, uint32_t action,
                              uint32_t gid);
  // Group info requests (the first step of every entry) for gid.
  static size_t group_infos(const std::vector<PeerPacket>& record, uint32_t gid);
  // CalledUserActionReq (cmd 1028) with (uin, action).
  static size_t called_user_actions(const std::vector<PeerPacket>& record, uint32_t uin,
                                    uint32_t action);
  // The member list of every CallGroupUserReq.
  static std::vector<std::string> temp_call_lists(const std::vector<PeerPacket>& record);
  static std::vector<uint32_t> temp_call_closes(const std::vector<PeerPacket>& record);
};

}  // namespace test
}  // namespace ptt
