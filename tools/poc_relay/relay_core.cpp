// Fan-out, keep-alive answers and floor arbitration of the relay.
#include "relay_core.h"

#include "base/log_inner/logger_inner.h"
#include "poc_sdk/lib/media_protocol.h"

namespace ptt {
namespace relay {

using poc::ControlPacket;
using poc::ControlType;

// Turns each incoming datagram into outgoing packets without touching a socket. on_packet splits
// datagrams into RTP media and control packets and appends answers and copies to the caller's
// vector; tick expires stale state. Three tables persist across calls: listeners keyed by address
// text, talkers keyed by uid, and floors keyed by recv_id. Media, talk-start and talk-end packets
// are copied to every listener except the sender, after _may_talk gates media and talk-starts. A
// join from an address already listed only refreshes its uid and time.
void RelayCore::_join(uint32_t uid, const SocketAddress& from, int64_t now) {
  const std::string key = from.to_string();
  auto it = _listeners.find(key);
  if (it == _listeners.end()) {
    _listeners[key] = Listener{uid, from, now};
    LOG_INFO << "PocRelay " << _name << ": listener " << uid << " joined from " << key << " ("
             << _listeners.size() << " listening)";
  } else {
    it->second.uid = uid;
    it->second.last_seen = now;
  }
}

// Unknown keys are ignored, so a leave from an address that never joined or already timed out does
// nothing.
void RelayCore::_leave(const std::string& key, const char* why) {
  auto it = _listeners.find(key);
  if (it == _listeners.end()) return;
  const uint32_t uid = it->second.uid;
  _listeners.erase(it);
  LOG_INFO << "PocRelay " << _name << ": listener " << uid << " left from " << key << " (" << why
           << ", " << _listeners.size() << " listening)";
}

// The answer echoes the request's uid and token so the sender can match it to its request.
void RelayCore::_answer(uint8_t type, uint32_t uid, uint32_t token, const SocketAddress& to,
                        std::vector<OutPacket>* out) {
  ControlPacket p;
  p.type = static_cast<ControlType>(type);
  p.uid = uid;
  p.token = token;
  OutPacket o;
  o.to = to;
  poc::write_control(p, o.bytes);
  out->push_back(std::move(o));
}

void RelayCore::_fan_out(uint32_t talker, const SocketAddress& from, const uint8_t* data,
                         size_t len, std::vector<OutPacket>* out) {
  for (const auto& kv : _listeners) {
    const Listener& l = kv.second;
    // Skipping by uid as well as by address means a listener with the talker's uid gets nothing,
    // even from another address.
    if (l.uid == talker || l.addr == from) continue;
    out->push_back(OutPacket{l.addr, std::vector<uint8_t>(data, data + len)});
  }
}

// Unknown talkers and talkers with enable_bid 0 always pass. Otherwise the floor is taken if it is
// free, already held by this uid, or its holder is idle. Example: A last spoke at 1000; B is
// denied at 2500 (gap 1500) and gets the floor at 3000. Each grant refreshes last_seen, so ongoing
// RTP keeps the floor.
bool RelayCore::_may_talk(uint32_t uid, int64_t now) {
  auto t = _talkers.find(uid);
  if (t == _talkers.end() || t->second.enable_bid == 0) return true;
  Floor& f = _floors[t->second.recv_id];
  if (f.holder == 0 || f.holder == uid || now - f.last_seen >= kFloorIdleMs) {
    f.holder = uid;
    f.last_seen = now;
    return true;
  }
  return false;
}

void RelayCore::on_packet(const uint8_t* data, size_t len, const SocketAddress& from,
                          int64_t now_ms, std::vector<OutPacket>* out) {
  if (len > poc::kMaxDatagram) {
    // Only the first oversize datagram is logged; later ones are only counted.
    if (_refused++ == 0) {
      LOG_WARN << "PocRelay " << _name << ": refusing datagrams over " << poc::kMaxDatagram
               << " bytes (" << len << " from " << from.to_string() << ")";
    }
    return;
  }
  if (poc::looks_like_rtp(data, len)) {
    poc::RtpHeader h;
    const uint8_t* payload = nullptr;
    size_t payload_len = 0;
    if (!poc::parse_rtp(data, len, &h, &payload, &payload_len)) return;
    auto t = _talkers.find(h.ssrc);
    // The talker stays alive even when the floor check below drops its media.
    if (t != _talkers.end()) t->second.last_seen = now_ms;
    if (!_may_talk(h.ssrc, now_ms)) return;
    _fan_out(h.ssrc, from, data, len, out);
    return;
  }
  ControlPacket c;
  if (!poc::parse_control(data, len, &c)) return;
  switch (c.type) {
    case ControlType::kListen:
      _join(c.uid, from, now_ms);
      if (!_silent) _answer(static_cast<uint8_t>(ControlType::kListenAck), c.uid, c.token, from, out);
      break;
    case ControlType::kKeepAlive:
      _join(c.uid, from, now_ms);
      if (!_silent) {
        _answer(static_cast<uint8_t>(ControlType::kKeepAliveAck), c.uid, c.token, from, out);
      }
      break;
    case ControlType::kLeave:
      // Leave is matched by source address, not by uid.
      _leave(from.to_string(), "left");
      break;
    case ControlType::kTalkStart: {
      Talker& t = _talkers[c.uid];
      // Logs only a new burst or a changed target, so repeated talk-starts within one burst stay
      // quiet.
      const bool fresh = t.last_seen == 0 || now_ms - t.last_seen >= kFloorIdleMs;
      if (fresh || t.recv_id != c.recv_id) {
        LOG_INFO << "PocRelay " << _name << ": talker " << c.uid << " -> " << c.recv_id
                 << " (type " << int{c.recv_type} << ", bid " << int{c.enable_bid} << ")";
      }
      t.recv_type = c.recv_type;
      t.recv_id = c.recv_id;
      t.enable_bid = c.enable_bid;
      t.last_seen = now_ms;
      const bool granted = _may_talk(c.uid, now_ms);
      _answer(static_cast<uint8_t>(granted ? ControlType::kTalkAck : ControlType::kTalkDeny), c.uid,
              c.token, from, out);
      if (granted) _fan_out(c.uid, from, data, len, out);
      break;
    }
    case ControlType::kTalkEnd: {
      auto t = _talkers.find(c.uid);
      // The floor is released only by its own holder; the end packet is fanned out either way.
      if (t != _talkers.end() && t->second.enable_bid != 0) {
        auto f = _floors.find(t->second.recv_id);
        if (f != _floors.end() && f->second.holder == c.uid) _floors.erase(f);
      }
      _fan_out(c.uid, from, data, len, out);
      break;
    }
    default:
      break;
  }
}

void RelayCore::tick(int64_t now_ms) {
  for (auto it = _listeners.begin(); it != _listeners.end();) {
    if (now_ms - it->second.last_seen >= kListenerTimeoutMs) {
      const std::string key = it->first;
      // The iterator moves on before _leave erases the entry, because erasing would invalidate it.
      ++it;
      _leave(key, "timed out");
    } else {
      ++it;
    }
  }
  for (auto it = _talkers.begin(); it != _talkers.end();) {
    it = now_ms - it->second.last_seen >= kListenerTimeoutMs ? _talkers.erase(it) : std::next(it);
  }
  // A floor whose holder fell silent is free anyway (_may_talk); dropping it keeps the table
  // to the bid targets in use.
  for (auto it = _floors.begin(); it != _floors.end();) {
    it = now_ms - it->second.last_seen >= kFloorIdleMs ? _floors.erase(it) : std::next(it);
  }
}

}  // namespace relay
}  // namespace ptt
