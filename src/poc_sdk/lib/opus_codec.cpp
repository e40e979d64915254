// libopus set-up: VoIP mode, 32 kbit/s, in-band FEC, DTX off (a burst is continuous).
#include "poc_sdk/lib/opus_codec.h"

#include <opus/opus.h>

#include <cstring>

#include "base/log_inner/logger_inner.h"
#include "poc_sdk/lib/audio_io.h"

namespace ptt {
namespace poc {

OpusFrameEncoder::OpusFrameEncoder() {
  int err = OPUS_OK;
  _enc = opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_VOIP, &err);
  // On failure no settings are applied and _enc stays null, so ok() is false and each encode
  // returns -1.
  if (err != OPUS_OK || _enc == nullptr) {
    LOG_ERROR << "OpusFrameEncoder: create failed: " << opus_strerror(err);
    _enc = nullptr;
    return;
  }
  opus_encoder_ctl(_enc, OPUS_SET_BITRATE(kOpusBitrate));
  opus_encoder_ctl(_enc, OPUS_SET_INBAND_FEC(1));
  // The expected loss rate tells the encoder how much redundancy to put into each packet for
  // in-band FEC.
  opus_encoder_ctl(_enc, OPUS_SET_PACKET_LOSS_PERC(kOpusExpectedLossPercent));
  opus_encoder_ctl(_enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  opus_encoder_ctl(_enc, OPUS_SET_COMPLEXITY(8));
}

OpusFrameEncoder::~OpusFrameEncoder() {
  if (_enc != nullptr) opus_encoder_destroy(_enc);
}

int OpusFrameEncoder::encode(const int16_t* frame, uint8_t* out, size_t out_size) {
  if (_enc == nullptr) return -1;
  // Encodes exactly one frame of kFrameSamples. out_size caps the packet, and the result is the
  // number of bytes written.
  const int n = opus_encode(_enc, frame, static_cast<int>(kFrameSamples), out,
                            static_cast<opus_int32>(out_size));
  if (n < 0) {
    LOG_ERROR << "OpusFrameEncoder: encode failed: " << opus_strerror(n);
    return -1;
  }
  return n;
}

OpusFrameDecoder::OpusFrameDecoder() {
  int err = OPUS_OK;
  _dec = opus_decoder_create(kSampleRate, 1, &err);
  if (err != OPUS_OK || _dec == nullptr) {
    LOG_ERROR << "OpusFrameDecoder: create failed: " << opus_strerror(err);
    _dec = nullptr;
  }
}

OpusFrameDecoder::~OpusFrameDecoder() {
  if (_dec != nullptr) opus_decoder_destroy(_dec);
}

// All three decode paths meet here. A null decoder leaves n at -1, which gives the same silence as
// a decode error.
bool OpusFrameDecoder::_run(const uint8_t* data, size_t len, int16_t* out, int fec) {
  int n = -1;
  if (_dec != nullptr) {
    n = opus_decode(_dec, data, static_cast<opus_int32>(len), out,
                    static_cast<int>(kFrameSamples), fec);
  }
  // Anything other than one full frame, errors included, is turned into a zeroed frame, so callers
  // always get kFrameSamples usable samples.
  if (n != static_cast<int>(kFrameSamples)) {
    std::memset(out, 0, kFrameSamples * sizeof(int16_t));
    return false;
  }
  return true;
}

bool OpusFrameDecoder::decode(const uint8_t* packet, size_t len, int16_t* out) {
  return _run(packet, len, out, 0);
}

// With fec set to 1, libopus decodes the redundant copy of the previous frame that this packet
// carries.
bool OpusFrameDecoder::decode_fec(const uint8_t* next_packet, size_t len, int16_t* out) {
  return _run(next_packet, len, out, 1);
}

// Null data tells libopus that the packet was lost, so it synthesises a concealment frame.
bool OpusFrameDecoder::conceal(int16_t* out) { return _run(nullptr, 0, out, 0); }

}  // namespace poc
}  // namespace ptt
