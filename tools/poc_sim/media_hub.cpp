// Media addresses of the simulator, each a relay core on a socket of the loop.
#include "media_hub.h"

#include "base/dcheck.h"
#include "base/log_inner/logger_inner.h"
#include "poc_sdk/lib/media_protocol.h"

namespace ptt {
namespace sim {

// One media address. Its UDP socket hands each datagram to the hub, which runs it through this
// endpoint's relay core and sends what the core produces. The two counters feed endpoints().
class MediaHub::Endpoint : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  Endpoint(MediaHub* hub, std::string name, const SocketAddress& addr,
           std::unique_ptr<UdpSocket> socket)
      : hub_(hub), name_(std::move(name)), addr_(addr), socket_(std::move(socket)),
        core_(addr.to_string()) {
    // One byte over the protocol's largest, so that the relay core sees (and refuses) oversize
    // datagrams instead of forwarding them cut.
    socket_->set_recv_buffer_size(poc::kMaxDatagram + 1);
    // has_slots ties the connection to this object's lifetime, so erasing the endpoint in close()
    // also disconnects it from the socket's signal.
    socket_->signal_recv.connect(this, &Endpoint::_on_recv);
  }

  void _on_recv(UdpSocket*, const char* data, int len, const SocketAddress& from) {
    hub_->_on_packet(this, data, len, from);
  }

  MediaHub* hub_;
  std::string name_;
  SocketAddress addr_;
  std::unique_ptr<UdpSocket> socket_;
  relay::RelayCore core_;
  uint64_t datagrams_in_ = 0;
  uint64_t bytes_out_ = 0;
};

// next_port_ starts at the base; a base of 0 stays 0, so every open() asks the system for any free
// port.
MediaHub::MediaHub(EventLoop* loop, std::string bind_ip, uint16_t port_base, uint32_t seed)
    : loop_(loop), bind_ip_(std::move(bind_ip)), next_port_(port_base), rng_(seed) {}

MediaHub::~MediaHub() = default;

SocketAddress MediaHub::open(const std::string& name) {
  PTT_DCHECK(loop_->is_loop_thread());
  // With a port base, addresses take the next free ports from it; otherwise any free port.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // With a base, each attempt uses up a port even when binding fails. A taken port is skipped
    // and the next one tried, for at most 64 attempts.
    const uint16_t port = next_port_ == 0 ? 0 : next_port_++;
    const int fd = create_udp_socket(true);
    if (fd < 0) break;
    if (bind_socket(fd, bind_ip_, port) != 0 || set_nonblocking(fd, true) != 0) {
      close_socket(fd);
      // Asking again for port 0 cannot succeed where it just failed, so only a fixed port moves on
      // to the next one.
      if (port == 0) break;
      continue;
    }
    // local_port reads the port actually bound, so an address opened with port 0 names its real
    // port.
    const SocketAddress addr(bind_ip_, local_port(fd));
    auto socket = std::make_unique<UdpSocket>(loop_, fd);
    // Keyed by the address text, the same key that close() looks up.
    endpoints_[addr.to_string()] =
        std::make_unique<Endpoint>(this, name, addr, std::move(socket));
    LOG_INFO << "SimMedia: " << name << " on " << addr.to_string();
    return addr;
  }
  LOG_ERROR << "SimMedia: cannot bind a media address on " << bind_ip_ << " for " << name;
  return SocketAddress();
}

void MediaHub::close(const SocketAddress& addr) {
  PTT_DCHECK(loop_->is_loop_thread());
  auto it = endpoints_.find(addr.to_string());
  if (it == endpoints_.end()) return;
  LOG_INFO << "SimMedia: closed " << it->second->name_ << " on " << it->first;
  endpoints_.erase(it);
}

// Only records the time; silence reaches the relay cores at the next tick().
void MediaHub::set_silent_until(int64_t until) { silent_until_ = until; }

void MediaHub::tick(int64_t now) {
  PTT_DCHECK(loop_->is_loop_thread());
  // silent_until_ is an absolute clock time. Each tick sets silence on every core, so an endpoint
  // opened during silence goes quiet at the next tick too.
  const bool silent = now < silent_until_;
  if (silent != silent_) {
    silent_ = silent;
    LOG_INFO << "SimMedia: " << (silent ? "silent" : "answering again");
  }
  for (auto& e : endpoints_) {
    e.second->core_.set_silent(silent);
    e.second->core_.tick(now);
  }
}

void MediaHub::_on_packet(Endpoint* e, const char* data, int len, const SocketAddress& from) {
  ++e->datagrams_in_;
  const int64_t now = loop_->clock().now_ms();
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  // out_ is reused from packet to packet; the core fills it with the datagrams to forward and
  // their destinations.
  out_.clear();
  e->core_.on_packet(bytes, static_cast<size_t>(len), from, now, &out_);
  const bool voice = poc::looks_like_rtp(bytes, static_cast<size_t>(len));
  // Loss applies only to RTP-looking datagrams inside the drop window. Each forwarded copy is
  // dropped on its own draw; for example, a share of 0.25 drops about one copy in four.
  const bool dropping = voice && now < drop_until_ && drop_share_ > 0;
  std::uniform_real_distribution<double> share(0.0, 1.0);
  for (const auto& p : out_) {
    if (dropping && share(rng_) < drop_share_) continue;
    // Only sends that report bytes written count toward the endpoint's and the hub's relayed
    // totals.
    if (e->socket_->send(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size(), p.to) > 0) {
      e->bytes_out_ += p.bytes.size();
      bytes_relayed_ += p.bytes.size();
    }
  }
}

// Listed in address-text order, the order the map keeps.
std::vector<MediaHub::EndpointInfo> MediaHub::endpoints() const {
  std::vector<EndpointInfo> out;
  for (const auto& e : endpoints_) {
    out.push_back({e.second->name_, e.second->addr_, e.second->core_.listener_count(),
                   e.second->datagrams_in_, e.second->bytes_out_});
  }
  return out;
}

}  // namespace sim
}  // namespace ptt
