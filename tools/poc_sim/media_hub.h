// The simulator's media server: one relay (the relay core of poc-relay) per media address, each
// on its own UDP socket of the simulator's loop, with scripted silence and datagram loss.
// Thread: the loop thread ("sim-net") for everything. Owns: the sockets and relay cores;
// closing an address drops its listeners at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/sigslot.h"
#include "base/socket.h"
#include "base/udp_socket.h"
#include "relay_core.h"

namespace ptt {
namespace sim {

class MediaHub {
 public:
  struct EndpointInfo {
    std::string name;
    SocketAddress addr;
    size_t listeners = 0;
    uint64_t datagrams_in = 0;
    uint64_t bytes_out = 0;
  };

  MediaHub(EventLoop* loop, std::string bind_ip, uint16_t port_base, uint32_t seed);
  ~MediaHub();
  MediaHub(const MediaHub&) = delete;
  MediaHub& operator=(const MediaHub&) = delete;

  // A new media address; invalid (with an error line) when no port could be bound.
  SocketAddress open(const std::string& name);
  void close(const SocketAddress& addr);
  // Expires listeners and floors; applies the end of silence.
  void tick(int64_t now);

  void set_silent_until(int64_t until);
  // Drops that share (0..1) of the forwarded voice packets until `until`.
  void set_drop(double share, int64_t until) {
    drop_share_ = share;
    drop_until_ = until;
  }

  std::vector<EndpointInfo> endpoints() const;
  size_t count() const { return endpoints_.size(); }
  uint64_t bytes_relayed() const { return bytes_relayed_; }

 private:
  class Endpoint;
  void _on_packet(Endpoint* e, const char* data, int len, const SocketAddress& from);

  EventLoop* loop_;
  std::string bind_ip_;
  uint16_t next_port_;
  std::mt19937 rng_;
  std::map<std::string, std::unique_ptr<Endpoint>> endpoints_;  // by address text
  int64_t silent_until_ = 0;
  bool silent_ = false;
  double drop_share_ = 0;
  int64_t drop_until_ = 0;
  uint64_t bytes_relayed_ = 0;
  std::vector<relay::OutPacket> out_;
};

}  // namespace sim
}  // namespace ptt
