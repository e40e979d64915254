// Our SILK speech decoder: the packet format of the SILK voice files, decoded to 16-bit PCM.
// Each decode call turns one 20 ms frame of a packet into samples at the API rate (8000 Hz);
// a packet of several frames is decoded by calling again with the same payload while the
// control record's more_internal_decoder_frames flag is set.
// Thread: one state belongs to one thread at a time; the functions keep no global state.
// Owns: nothing; the caller allocates get_decoder_size() bytes for the state.
#pragma once

#include <cstdint>

namespace ptt {
namespace silk {

// Results besides 0.
constexpr int kDecInvalidSamplingFrequency = -10;
constexpr int kDecPayloadTooLarge = -11;  // the frame was concealed instead
constexpr int kDecPayloadError = -12;     // the frame was concealed instead

// The decoder control record, five 32-bit fields in this order.
struct DecoderControl {
  int32_t api_sample_rate;               // in: output rate; only 8000 is supported
  int32_t frame_size;                    // out: samples per 20 ms frame at the API rate
  int32_t frames_per_packet;             // out: frames in the last complete packet
  int32_t more_internal_decoder_frames;  // out: 1 while the packet holds more frames
  int32_t in_band_fec_offset;            // out: distance of the packets' redundant copies
};

// Size in bytes of the decoder state; always returns 0.
int get_decoder_size(int32_t* size_bytes);

// Resets a state of get_decoder_size() bytes, suitably aligned for 8-byte values; returns 0.
int init_decoder(void* state);

// Decodes the next frame of the packet `payload` (or conceals one when lost_flag is 1).
// samples_out must hold 480 samples; *samples_written is set to the samples produced.
// Returns 0, or kDecPayloadError / kDecPayloadTooLarge after concealing the frame internally
// (its samples are produced all the same), or kDecInvalidSamplingFrequency.
int decode(void* state, DecoderControl* control, int lost_flag, const uint8_t* payload,
           int32_t payload_bytes, int16_t* samples_out, int16_t* samples_written);

}  // namespace silk
}  // namespace ptt
