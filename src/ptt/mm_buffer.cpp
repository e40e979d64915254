// MmHeader framing and checks.
#include "ptt/mm_buffer.h"

#include "base/log_inner/logger_inner.h"

namespace ptt {
namespace {

// Writes v big-endian, most significant byte first: 0x1234 becomes the bytes 0x12, 0x34.
void put_u16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}

void put_u32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

// Casts to unsigned char before shifting, so a byte such as 0xFF is not sign-extended into the
// high bits.
uint16_t get_u16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>((u[0] << 8) | u[1]);
}

uint32_t get_u32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

}  // namespace

// packet_len counts the header as well as the payload, so a 20-byte payload gives 20 +
// k_header_len.
MmHeader::MmHeader(uint32_t payload_len, uint32_t cmd_id, uint32_t seq_no)
    : packet_len(payload_len + k_header_len),
      header_len(k_header_len),
      version(k_version),
      cmd(cmd_id),
      seq(seq_no) {}

// Big-endian layout: packet_len at offset 0, header_len at 4, version at 6, cmd at 8, seq at 12.
// out must have room for 16 bytes.
void MmHeader::write(char* out) const {
  put_u32(out, packet_len);
  put_u16(out + 4, header_len);
  put_u16(out + 6, version);
  put_u32(out + 8, cmd);
  put_u32(out + 12, seq);
}

std::string MmHeader::frame(uint32_t cmd_id, uint32_t seq_no, const char* payload,
                            size_t payload_len) {
  // The buffer is sized and zero-filled first, so write() fills the header in place and the
  // payload copy fills the rest.
  std::string packet(k_header_len + payload_len, '\0');
  MmHeader(static_cast<uint32_t>(payload_len), cmd_id, seq_no).write(&packet[0]);
  // Skipped for an empty payload, so a null payload pointer never reaches replace.
  if (payload_len != 0) packet.replace(k_header_len, payload_len, payload, payload_len);
  return packet;
}

// Resets to defaults first, so any failed parse leaves a default header rather than a partial one.
bool MmHeader::try_parse(const char* data, size_t len) {
  *this = MmHeader();
  if (data == nullptr || len < k_header_len) return false;
  const uint32_t plen = get_u32(data);
  // Only a length beyond the buffer is rejected. Trailing bytes past plen are accepted.
  if (plen > len) {
    LOG_ERROR << "mm header parse failed, packet_len: " << plen << "is greater than len: " << len;
    return false;
  }
  const uint16_t hlen = get_u16(data + 4);
  if (hlen != k_header_len) {
    LOG_ERROR << "mm header parse failed, header_len: " << hlen
              << "is not equal to k_header_len: " << k_header_len;
    return false;
  }
  const uint16_t ver = get_u16(data + 6);
  if (ver != k_version) {
    LOG_ERROR << "mm header parse failed, version: " << ver
              << "is not equal to k_version: " << k_version;
    return false;
  }
  // A packet shorter than its own header would make the payload length wrap around.
  if (plen < hlen) {
    LOG_ERROR << "mm header parse failed, packet_len: " << plen
              << " is less than header_len: " << hlen;
    return false;
  }
  // Fields are stored only after every check has passed.
  packet_len = plen;
  header_len = hlen;
  version = ver;
  cmd = get_u32(data + 8);
  seq = get_u32(data + 12);
  return true;
}

}  // namespace ptt
