// Byte layouts of the media protocol.
#include "poc_sdk/lib/media_protocol.h"

namespace ptt {
namespace poc {
namespace {

// Big-endian, high byte first: 0x1234 appends 0x12 then 0x34. put32 is two put16 calls, so
// 0x01020304 appends 01 02 03 04.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

// Reads without a bounds check, so every caller must have checked the length first.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t get32(const uint8_t* p) {
  return (static_cast<uint32_t>(get16(p)) << 16) | get16(p + 2);
}

}  // namespace

void write_rtp(const RtpHeader& h, const uint8_t* payload, size_t len, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(kRtpHeaderSize + len);
  // Only the version bits are set, with padding, extension and CSRC count all zero, so the header
  // written is always the plain 12 bytes.
  out.push_back(static_cast<uint8_t>(kRtpVersion << 6));
  // Masking the payload type to 7 bits keeps a value above 127 from setting the marker bit.
  out.push_back(static_cast<uint8_t>((h.marker ? 0x80 : 0) | (h.payload_type & 0x7f)));
  put16(out, h.seq);
  put32(out, h.timestamp);
  put32(out, h.ssrc);
  out.insert(out.end(), payload, payload + len);
}

bool parse_rtp(const uint8_t* data, size_t len, RtpHeader* h, const uint8_t** payload,
               size_t* payload_len) {
  if (len < kRtpHeaderSize || (data[0] >> 6) != kRtpVersion) return false;
  const bool padding = (data[0] & 0x20) != 0;
  const bool extension = (data[0] & 0x10) != 0;
  const size_t csrc_count = data[0] & 0x0f;
  // Each CSRC is 4 bytes: a count of 2 puts the payload at offset 20.
  size_t offset = kRtpHeaderSize + 4 * csrc_count;
  if (offset > len) return false;
  if (extension) {
    if (offset + 4 > len) return false;
    // The extension is a 2-byte profile, then a 2-byte length in 32-bit words that leaves out
    // these 4 bytes: 3 words advance the offset by 16.
    const size_t words = get16(data + offset + 2);
    offset += 4 + 4 * words;
    if (offset > len) return false;
  }
  size_t end = len;
  if (padding) {
    // The last byte counts the padding, itself included. With len 40, offset 12 and pad 4, the
    // payload is 24 bytes. A zero pad, or one larger than what follows the header, is rejected.
    const size_t pad = data[len - 1];
    if (pad == 0 || pad > end - offset) return false;
    end -= pad;
  }
  // The outputs are written only after every check has passed, so on false *h and the payload
  // pointers are left untouched.
  h->marker = (data[1] & 0x80) != 0;
  h->payload_type = data[1] & 0x7f;
  h->seq = get16(data + 2);
  h->timestamp = get32(data + 4);
  h->ssrc = get32(data + 8);
  *payload = data + offset;
  *payload_len = end - offset;
  return true;
}

void write_control(const ControlPacket& p, std::vector<uint8_t>& out) {
  out.clear();
  out.push_back(kControlMagic0);
  out.push_back(kControlMagic1);
  out.push_back(kControlVersion);
  out.push_back(static_cast<uint8_t>(p.type));
  put32(out, p.uid);
  put32(out, p.token);
  // A talk start is 20 bytes (recv_type, enable_bid, two zero bytes, recv_id). A talk end is 16
  // (last_seq, two zero bytes). Every other type stops at the 12 base bytes.
  if (p.type == ControlType::kTalkStart) {
    out.push_back(p.recv_type);
    out.push_back(p.enable_bid);
    put16(out, 0);
    put32(out, p.recv_id);
  } else if (p.type == ControlType::kTalkEnd) {
    put16(out, p.last_seq);
    put16(out, 0);
  }
}

bool parse_control(const uint8_t* data, size_t len, ControlPacket* p) {
  if (len < kControlBaseSize || data[0] != kControlMagic0 || data[1] != kControlMagic1 ||
      data[2] != kControlVersion) {
    return false;
  }
  const uint8_t type = data[3];
  // This range test depends on the enum values running from kListen to kTalkDeny without gaps.
  if (type < static_cast<uint8_t>(ControlType::kListen) ||
      type > static_cast<uint8_t>(ControlType::kTalkDeny)) {
    return false;
  }
  // The packet is built in a local and copied into *p only on success, so a failed parse leaves *p
  // as it was.
  ControlPacket out;
  out.type = static_cast<ControlType>(type);
  out.uid = get32(data + 4);
  out.token = get32(data + 8);
  if (out.type == ControlType::kTalkStart) {
    // A short talk start is rejected instead of being half filled. Bytes 14 and 15 are not read.
    if (len < kTalkStartSize) return false;
    out.recv_type = data[12];
    out.enable_bid = data[13];
    out.recv_id = get32(data + 16);
  } else if (out.type == ControlType::kTalkEnd) {
    if (len < kTalkEndSize) return false;
    out.last_seq = get16(data + 12);
  }
  *p = out;
  return true;
}

}  // namespace poc
}  // namespace ptt
