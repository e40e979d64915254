// Opus encoder and decoder for 20 ms frames of 16 kHz mono speech, with in-band FEC.
// Thread: one object per thread at a time. Owns: the libopus state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct OpusEncoder;
struct OpusDecoder;

namespace ptt {
namespace poc {

constexpr int kOpusBitrate = 32000;
constexpr int kOpusExpectedLossPercent = 10;  // sizes the redundant copy for FEC
constexpr size_t kMaxOpusPacket = 1275;

class OpusFrameEncoder {
 public:
  OpusFrameEncoder();
  ~OpusFrameEncoder();
  OpusFrameEncoder(const OpusFrameEncoder&) = delete;
  OpusFrameEncoder& operator=(const OpusFrameEncoder&) = delete;
  bool ok() const { return _enc != nullptr; }
  // Encodes 320 samples; returns the packet size or -1.
  int encode(const int16_t* frame, uint8_t* out, size_t out_size);

 private:
  OpusEncoder* _enc = nullptr;
};

class OpusFrameDecoder {
 public:
  OpusFrameDecoder();
  ~OpusFrameDecoder();
  OpusFrameDecoder(const OpusFrameDecoder&) = delete;
  OpusFrameDecoder& operator=(const OpusFrameDecoder&) = delete;
  bool ok() const { return _dec != nullptr; }
  // Each writes 320 samples into out; false on a decoder error (out is then silence).
  bool decode(const uint8_t* packet, size_t len, int16_t* out);
  // The frame before `next_packet`, rebuilt from the redundant copy it carries.
  bool decode_fec(const uint8_t* next_packet, size_t len, int16_t* out);
  bool conceal(int16_t* out);

 private:
  bool _run(const uint8_t* data, size_t len, int16_t* out, int fec);
  OpusDecoder* _dec = nullptr;
};

}  // namespace poc
}  // namespace ptt
