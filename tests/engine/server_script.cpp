// Scripted answers of the fake signalling server for engine tests.
#include "server_script.h"

#include <set>

#include "signalling/peer_messages.h"
#include "ptt/protocal_msg.pb.h"

namespace ptt {
namespace test {
namespace {

// Requests of one command, retransmissions left out.
std::vector<PeerPacket> unique_requests(const std::vector<PeerPacket>& record, uint32_t cmd) {
  // Keeps only packets with a valid header and the wanted cmd. A nonzero seq already seen is taken
  // as a retransmission and dropped, while seq 0 carries no identity and every such packet is
  // kept. The seqs 4, 4, 0, 0, 5 give 4, 0, 0, 5.
  std::vector<PeerPacket> out;
  std::set<uint32_t> seen;
  for (const auto& p : record) {
    if (!p.header_ok || p.header.cmd != cmd) continue;
    if (p.header.seq != 0 && !seen.insert(p.header.seq).second) continue;
    out.push_back(p);
  }
  return out;
}

}  // namespace

// One answer rule for each command the tests use. The groups map is captured by value, so a
// temporary brace list passed by a test may go away after install.
void ServerScript::install(SignallingPeer& peer, const std::map<uint32_t, std::string>& groups,
                           uint32_t temp_group_id) {
  peer.set_rule(517, PeerRule::answer([groups](const PeerPacket& req) {
    GetGroupInfoReq m;
    req.parse(&m);
    auto it = groups.find(m.groupid());
    // An id missing from the map gets an empty name and false.
    if (it == groups.end()) return peer_msg::group_info_rsp(m.groupid(), "", false);
    return peer_msg::group_info_rsp(m.groupid(), it->second);
  }));
  peer.set_rule(20, PeerRule::answer([](const PeerPacket& req) {
    GroupUserActionReq m;
    req.parse(&m);
    return peer_msg::group_action_rsp(m.cmd(), m.groupid(), kMediaIp, media_port_of(m.groupid()));
  }));
  for (uint32_t cmd : {545u, 769u, 1028u, 1872u}) {
    peer.set_rule(cmd, PeerRule::answer([](const PeerPacket&) { return peer_msg::plain_rsp(); }));
  }
  // Calls are answered with the media port of the called uin unless a test sets a fixed port.
  set_call_port(peer, 0xffff);
  peer.set_rule(1856, PeerRule::answer([temp_group_id](const PeerPacket&) {
    return peer_msg::call_group_user_rsp(kMediaIp, media_port_of(temp_group_id), temp_group_id);
  }));
  peer.set_rule(1860, PeerRule::answer([](const PeerPacket& req) {
    CalledGroupUserActionReq m;
    req.parse(&m);
    return peer_msg::called_group_user_action_rsp(m.gid(), m.action(), kMediaIp,
                                                  media_port_of(m.gid()));
  }));
}

void ServerScript::set_call_port(SignallingPeer& peer, uint16_t port) {
  // 0xffff stands for "the port of the called uin".
  peer.set_rule(1024, PeerRule::answer([port](const PeerPacket& req) {
    CallUserReq m;
    req.parse(&m);
    // With 0xffff and a call to uin 77, the reply carries media_port_of(77).
    return peer_msg::call_user_rsp(kMediaIp, port == 0xffff ? media_port_of(m.uin()) : port);
  }));
}

// Counts distinct group action requests with this action and group id. Packets that fail to parse
// are not counted.
size_t ServerScript::group_actions(const std::vector<PeerPacket>& record, uint32_t action,
                                  uint32_t gid) {
  size_t n = 0;
  for (const auto& p : unique_requests(record, 20)) {
    GroupUserActionReq m;
    if (p.parse(&m) && m.cmd() == action && m.groupid() == gid) ++n;
  }
  return n;
}

size_t ServerScript::group_infos(const std::vector<PeerPacket>& record, uint32_t gid) {
  size_t n = 0;
  for (const auto& p : unique_requests(record, 517)) {
    GetGroupInfoReq m;
    if (p.parse(&m) && m.groupid() == gid) ++n;
  }
  return n;
}

size_t ServerScript::called_user_actions(const std::vector<PeerPacket>& record, uint32_t uin,
                                         uint32_t action) {
  size_t n = 0;
  for (const auto& p : unique_requests(record, 1028)) {
    CalledUserActionReq m;
    if (p.parse(&m) && m.uin() == uin && m.action() == action) ++n;
  }
  return n;
}

// The called list of each distinct 1856 request as sent, for example "1001;11;12".
std::vector<std::string> ServerScript::temp_call_lists(const std::vector<PeerPacket>& record) {
  std::vector<std::string> out;
  for (const auto& p : unique_requests(record, 1856)) {
    CallGroupUserReq m;
    if (p.parse(&m)) out.push_back(m.calleds().string());
  }
  return out;
}

std::vector<uint32_t> ServerScript::temp_call_closes(const std::vector<PeerPacket>& record) {
  std::vector<uint32_t> out;
  for (const auto& p : unique_requests(record, 1872)) {
    UserCloseGroupCallReq m;
    if (p.parse(&m)) out.push_back(m.gid());
  }
  return out;
}

}  // namespace test
}  // namespace ptt
