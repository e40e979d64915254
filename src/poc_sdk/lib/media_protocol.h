// The wire format between the media library and a media server (the relay): RTP packets
// carrying Opus, and small control packets for listening, keep-alives and talk bursts.
// docs/media-protocol.md describes the exchange; this file only builds and parses bytes.
// Thread: pure functions and value types, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ptt {
namespace poc {

constexpr uint8_t kRtpVersion = 2;
constexpr uint8_t kOpusPayloadType = 111;
constexpr uint32_t kRtpClockRate = 48000;      // Opus RTP clock, whatever the coded rate
constexpr uint32_t kRtpTicksPerFrame = 960;    // 20 ms
constexpr size_t kRtpHeaderSize = 12;
constexpr size_t kMaxDatagram = 1500;

struct RtpHeader {
  bool marker = false;  // first packet of a talk burst
  uint8_t payload_type = kOpusPayloadType;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;  // the talker's uin
};

// Appends header and payload to out (cleared first).
void write_rtp(const RtpHeader& h, const uint8_t* payload, size_t len, std::vector<uint8_t>& out);

// Parses a version-2 RTP packet, skipping CSRCs, a header extension and padding. On success
// sets *payload / *payload_len inside data.
bool parse_rtp(const uint8_t* data, size_t len, RtpHeader* h, const uint8_t** payload,
               size_t* payload_len);

// True when the first byte can start an RTP packet (version bits 10).
inline bool looks_like_rtp(const uint8_t* data, size_t len) {
  return len >= 1 && (data[0] >> 6) == kRtpVersion;
}

// Control packets: "PM", version 1, type, then big-endian fields.
enum class ControlType : uint8_t {
  kListen = 1,        // listener -> server: uid, token
  kListenAck = 2,     // server -> listener: echoes token
  kKeepAlive = 3,     // listener or talker -> server: uid, token (a counter)
  kKeepAliveAck = 4,  // server -> sender: echoes token
  kLeave = 5,         // listener -> server
  kTalkStart = 6,     // talker -> server, forwarded to listeners: recv_type, enable_bid, recv_id
  kTalkAck = 7,       // server -> talker: token echoed, granted
  kTalkEnd = 8,       // talker -> server, forwarded to listeners: last_seq
  kTalkDeny = 9,      // server -> talker: the floor of a bid target is held by another
};

constexpr uint8_t kControlMagic0 = 'P';
constexpr uint8_t kControlMagic1 = 'M';
constexpr uint8_t kControlVersion = 1;
constexpr size_t kControlBaseSize = 12;
constexpr size_t kTalkStartSize = 20;
constexpr size_t kTalkEndSize = 16;

struct ControlPacket {
  ControlType type = ControlType::kKeepAlive;
  uint32_t uid = 0;
  uint32_t token = 0;
  // kTalkStart only
  uint8_t recv_type = 0;
  uint8_t enable_bid = 0;
  uint32_t recv_id = 0;
  // kTalkEnd only
  uint16_t last_seq = 0;
};

void write_control(const ControlPacket& p, std::vector<uint8_t>& out);
// False for anything that is not a complete control packet of a known type.
bool parse_control(const uint8_t* data, size_t len, ControlPacket* p);

// Forward distance from a to b in 16-bit sequence space, in [-32768, 32767].
inline int seq_diff(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(b - a)); }

}  // namespace poc
}  // namespace ptt
