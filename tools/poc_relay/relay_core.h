// The server side of the media protocol for one media address: listeners join, keep alive and
// leave; every talker's packets fan out to every listener except the talker; bursts towards a
// bid target (enable_bid 1) are one at a time. Pure: bytes and times in, packets out.
// Thread: one object per thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/socket.h"

namespace ptt {
namespace relay {

struct OutPacket {
  SocketAddress to;
  std::vector<uint8_t> bytes;
};

class RelayCore {
 public:
  static constexpr int64_t kListenerTimeoutMs = 30000;  // no keep-alive for this long: gone
  static constexpr int64_t kFloorIdleMs = 2000;         // a silent floor holder loses the floor

  explicit RelayCore(std::string name) : _name(std::move(name)) {}

  // Handles one datagram; appends what to send. A datagram longer than the protocol's
  // largest (poc::kMaxDatagram) is refused whole, never forwarded cut.
  void on_packet(const uint8_t* data, size_t len, const SocketAddress& from, int64_t now_ms,
                 std::vector<OutPacket>* out);
  // Expires listeners, talkers and the floors of silent holders.
  void tick(int64_t now_ms);
  // While silent, keep-alives and joins get no answer (media still flows).
  void set_silent(bool silent) { _silent = silent; }
  size_t listener_count() const { return _listeners.size(); }
  size_t floor_count() const { return _floors.size(); }
  uint64_t refused_count() const { return _refused; }

 private:
  struct Listener {
    uint32_t uid = 0;
    SocketAddress addr;
    int64_t last_seen = 0;
  };
  struct Talker {
    uint8_t recv_type = 0;
    uint32_t recv_id = 0;
    uint8_t enable_bid = 0;
    int64_t last_seen = 0;
  };
  struct Floor {
    uint32_t holder = 0;
    int64_t last_seen = 0;
  };

  void _join(uint32_t uid, const SocketAddress& from, int64_t now);
  void _leave(const std::string& key, const char* why);
  void _answer(uint8_t type, uint32_t uid, uint32_t token, const SocketAddress& to,
               std::vector<OutPacket>* out);
  void _fan_out(uint32_t talker, const SocketAddress& from, const uint8_t* data, size_t len,
                std::vector<OutPacket>* out);
  // False when the talker's bid target is held by someone else.
  bool _may_talk(uint32_t uid, int64_t now);

  std::string _name;
  bool _silent = false;
  uint64_t _refused = 0;  // oversize datagrams
  std::map<std::string, Listener> _listeners;  // key: the listener's address text
  std::map<uint32_t, Talker> _talkers;         // by uin
  std::map<uint32_t, Floor> _floors;           // by recv_id, bid targets only
};

}  // namespace relay
}  // namespace ptt
