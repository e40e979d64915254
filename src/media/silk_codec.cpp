/*
 * Drives the SILK decoder for whole packets. The constructor sizes and resets the decoder state.
 * silk_decode then calls decode repeatedly on the same payload, appending each frame to one
 * growing output buffer until the control record reports no more frames or an error occurs.
 */
#include "media/silk_codec.h"

#include <cstring>

#include "base/log_inner/logger_inner.h"

namespace ptt {

namespace {
constexpr int32_t kApiRate = 8000;
constexpr uint64_t kInitialCapacity = 8000;  // samples
constexpr uint64_t kSamplesPerOctet = 20;
constexpr uint64_t kMaxFrameSamples = 480;   // the decoder's largest frame
}  // namespace

SilkCodec::SilkCodec(int32_t mode) : _mode(mode) {
  std::memset(&_control, 0, sizeof(_control));
  if (_mode != 0) return;
  int32_t size = 0;
  int ret = silk::get_decoder_size(&size);
  if (ret != 0) {
    LOG_ERROR << "silk get decode3 status size error, errno =" << ret;
    return;
  }
  // The state is held in 8-byte words with the size rounded up, so 1001 bytes take 126 words.
  _state.reset(new uint64_t[(static_cast<size_t>(size) + 7) / 8]);
  _state_size = size;
  ret = silk::init_decoder(_state.get());
  if (ret != 0) {
    LOG_ERROR << "silk initial decoder error, errno = " << ret;
    return;
  }
  _control.api_sample_rate = kApiRate;
  _capacity = kInitialCapacity;
  _output.reset(new int16_t[_capacity]);
}

SilkCodec::~SilkCodec() = default;

void SilkCodec::_ensure_capacity(uint64_t samples) {
  if (samples <= _capacity) return;
  std::unique_ptr<int16_t[]> bigger(new int16_t[samples]);
  // Growth can happen mid-packet, so the frames already decoded are copied into the new buffer.
  if (_output) std::memcpy(bigger.get(), _output.get(), _capacity * sizeof(int16_t));
  _output = std::move(bigger);
  _capacity = samples;
}

uint64_t SilkCodec::silk_decode(const uint8_t* payload, uint32_t octets, int16_t** output) {
  if (!_state) return 0;
  // The buffer starts at 20 samples per payload byte, so a 100-byte packet reserves 2000 samples
  // up front.
  _ensure_capacity(uint64_t{octets} * kSamplesPerOctet);
  uint64_t total = 0;
  for (;;) {
    // A frame never lands beyond the buffer, whatever the packet claims.
    _ensure_capacity(total + kMaxFrameSamples);
    int16_t produced = 0;
    const int ret = silk::decode(_state.get(), &_control, 0, payload, static_cast<int32_t>(octets),
                                 _output.get() + total, &produced);
    if (ret != 0) {
      LOG_ERROR << "SilkDecoder decode failed, errno = " << ret;
      break;
    }
    total += static_cast<uint64_t>(produced);
    if (_control.more_internal_decoder_frames == 0) break;
  }
  if (output != nullptr) *output = _output.get();
  // Two bytes per 16-bit sample.
  return total * 2;
}

}  // namespace ptt
