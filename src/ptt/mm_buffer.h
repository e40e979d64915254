// MmHeader: the 16-byte big-endian header in front of every signalling datagram.
// Plain value type, no threads; a parse never reads past the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ptt {

constexpr uint16_t k_header_len = 16;
constexpr uint16_t k_version = 1;

struct MmHeader {
  uint32_t packet_len = 0;  // header included
  uint16_t header_len = 0;
  uint16_t version = 0;
  uint32_t cmd = 0;
  uint32_t seq = 0;  // 0: no response awaited

  MmHeader() = default;
  // Header for sending payload_len bytes; payload_len must leave room for the header in 32 bits.
  MmHeader(uint32_t payload_len, uint32_t cmd, uint32_t seq);

  // Writes the 16 header bytes to out (which must hold k_header_len bytes).
  void write(char* out) const;

  // One buffer with header and payload, ready for the socket.
  static std::string frame(uint32_t cmd, uint32_t seq, const char* payload, size_t payload_len);
  static std::string frame(uint32_t cmd, uint32_t seq, const std::string& payload) {
    return frame(cmd, seq, payload.data(), payload.size());
  }

  // Fills the header from a received datagram. False (with an error line, except for a datagram
  // shorter than a header) when the lengths or the version are wrong; then nothing is kept.
  // On success the payload is data[header_len, packet_len).
  bool try_parse(const char* data, size_t len);

  uint32_t payload_len() const { return packet_len - header_len; }
};

}  // namespace ptt
