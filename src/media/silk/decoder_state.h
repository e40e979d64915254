// The decoder's whole state: one plain record the caller allocates (get_decoder_size bytes).
// Thread: owned by one decoder user at a time.
#pragma once

#include <cstdint>

#include "media/silk/range_decoder.h"
#include "media/silk/silk_tables.h"

namespace ptt {
namespace silk {

constexpr int kMaxFrame = kMAX_FRAME_LENGTH;               // 480 samples at 24 kHz
constexpr int kMaxSubframe = kMAX_FRAME_LENGTH / kNB_SUBFR;  // 120
constexpr int kMaxOrder = kMAX_LPC_ORDER;                   // 16
constexpr int kLtpOrder = kLTP_ORDER;                       // 5
constexpr int kSubframes = kNB_SUBFR;                       // 4

// Parameters of one frame, decoded from the bitstream (or left by concealment).
struct FrameParams {
  // One entry per subframe, index 0 to kSubframes - 1.
  int32_t pitch_lag[kSubframes];
  int32_t gain_q16[kSubframes];
  int32_t seed;
  int16_t lpc_q12[2][kMaxOrder];  // first and second half of the frame
  // Five taps per subframe laid out subframe after subframe: 4 * 5 = 20 entries.
  int16_t ltp_q14[kSubframes * kLtpOrder];
  int32_t ltp_scale_q14;
  int32_t signal_type;
  int32_t offset_type;
  int32_t nlsf_interp_q2;
  int32_t per_index;
  int32_t rate_level;
};

struct ConcealState {
  int32_t pitch_lag_q8;
  int16_t ltp_q14[kLtpOrder];
  int16_t prev_lpc_q12[kMaxOrder];
  int32_t last_frame_lost;
  int32_t rand_seed;
  int32_t rand_scale_q14;
  int32_t conc_energy;
  int32_t conc_energy_shift;
  int32_t prev_ltp_scale_q14;
  // One gain per subframe, same indexing as FrameParams::gain_q16.
  int32_t prev_gain_q16[kSubframes];
  int32_t fs_khz;
};

struct ComfortNoiseState {
  // Room for one full frame of excitation, 480 entries.
  int32_t exc_q10[kMaxFrame];
  int32_t smooth_nlsf_q15[kMaxOrder];
  int32_t synth_state[kMaxOrder];
  int32_t smooth_gain_q16;
  int32_t rand_seed;
  int32_t fs_khz;
};

struct DownResampler {
  int32_t iir[2];
  int32_t fir[kRESAMPLER_DOWN_ORDER_FIR];
  int32_t coef_set;  // 0: 2:3, 1: 1:2, 2: 1:3
  int32_t fir_fracs;
  int32_t inv_ratio_q16;
  int32_t batch_size;
};

// Every array is sized for the largest case (kMaxFrame, kMaxOrder, kSubframes), so the record's
// size does not change with the internal rate.
struct DecoderState {
  RangeDecoder rc;
  int32_t prev_nlsf_q15[kMaxOrder];
  // Holds kMaxOrder history samples ahead of one subframe: 16 + 120 = 136 entries at most.
  int32_t lpc_state_q14[kMaxSubframe + kMaxOrder];
  int32_t exc_q10[kMaxFrame];
  // Sized at twice the longest frame: 2 * 480 = 960 samples.
  int16_t out_buf[2 * kMaxFrame];
  // Also 960 entries, twice kMaxFrame.
  int32_t ltp_state_q16[2 * kMaxFrame];
  int32_t hp_state[2];
  int32_t fs_khz;
  int32_t frame_length;
  int32_t subframe_length;
  int32_t lpc_order;
  int32_t lag_prev;
  int32_t last_gain_index;
  int32_t type_offset_prev;
  int32_t prev_inv_gain_q16;
  int32_t first_frame_after_reset;
  int32_t frames_decoded;
  int32_t frames_in_packet;
  int32_t more_frames;
  int32_t frame_termination;
  int32_t bytes_left;
  int32_t vad_flag;
  int32_t no_fec_counter;
  int32_t inband_fec_offset;
  int32_t loss_count;
  int32_t prev_signal_type;
  int32_t prev_api_rate;
  // The concealment, comfort-noise and resampler records are embedded by value, so they share the
  // caller's single allocation.
  ConcealState plc;
  ComfortNoiseState cng;
  DownResampler resampler;
};

}  // namespace silk
}  // namespace ptt
