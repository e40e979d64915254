// Wrapper of our SILK decoder for whole blocks: one call decodes every frame of a packet into
// 16-bit PCM at 8000 Hz, in an output buffer the codec owns and grows as needed.
// Thread: one object is used by one thread (the transcoding's).
// Owns: the decoder state and the output buffer, both freed on destruction.
#pragma once

#include <cstdint>
#include <memory>

#include "media/silk/silk_decoder.h"

namespace ptt {

class SilkCodec {
 public:
  // mode 0 builds a decoder (the only mode there is); failures are logged and leave no state.
  explicit SilkCodec(int32_t mode = 0);
  ~SilkCodec();
  SilkCodec(const SilkCodec&) = delete;
  SilkCodec& operator=(const SilkCodec&) = delete;

  // Decodes the packet `payload` of `octets` bytes. Returns the bytes of PCM written and sets
  // *output to the codec's buffer (valid until the next call or destruction). After a decoder
  // error: the bytes of the frames decoded before it, 0 when the first frame failed.
  uint64_t silk_decode(const uint8_t* payload, uint32_t octets, int16_t** output);

  // Bytes of decoder state in use (0 without a state).
  int32_t state_size() const { return _state_size; }

 private:
  void _ensure_capacity(uint64_t samples);

  int32_t _mode;
  silk::DecoderControl _control;
  std::unique_ptr<uint64_t[]> _state;  // 8-byte aligned
  int32_t _state_size = 0;
  uint64_t _capacity = 0;  // samples
  std::unique_ptr<int16_t[]> _output;
};

}  // namespace ptt
