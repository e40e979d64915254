// Bitstream side of a frame: the symbols in their order, and the parameters made from them.
#include "media/silk/decoder_internal.h"

#include <algorithm>
#include <cstring>

#include "media/silk/fixed_point.h"
#include "media/silk/lpc.h"

namespace ptt {
namespace silk {

namespace {

struct NlsfCodebook {
  int stages;
  const int32_t* stage_info;  // per stage: vectors, codebook start, rates start
  const int16_t* vectors_q15;
  const int32_t* delta_min_q15;
  const uint16_t* cdf;
  const int32_t* cdf_start;
  const int32_t* cdf_middle;
};

// Indexed as [order == 16][signal_type]: the order-10 codebooks have 6 stages and the order-16
// ones 10, and each stage adds one vector to the NLSFs.
const NlsfCodebook kCodebooks[2][2] = {
    // order 10: voiced, unvoiced
    {{6, tab::NLSF_CB0_10_Stage_info, tab::NLSF_MSVQ_CB0_10_Q15, tab::NLSF_MSVQ_CB0_10_ndelta_min_Q15,
      tab::NLSF_MSVQ_CB0_10_CDF, tab::NLSF_MSVQ_CB0_10_CDF_start_ptr, tab::NLSF_MSVQ_CB0_10_CDF_middle_idx},
     {6, tab::NLSF_CB1_10_Stage_info, tab::NLSF_MSVQ_CB1_10_Q15, tab::NLSF_MSVQ_CB1_10_ndelta_min_Q15,
      tab::NLSF_MSVQ_CB1_10_CDF, tab::NLSF_MSVQ_CB1_10_CDF_start_ptr, tab::NLSF_MSVQ_CB1_10_CDF_middle_idx}},
    // order 16
    {{10, tab::NLSF_CB0_16_Stage_info, tab::NLSF_MSVQ_CB0_16_Q15, tab::NLSF_MSVQ_CB0_16_ndelta_min_Q15,
      tab::NLSF_MSVQ_CB0_16_CDF, tab::NLSF_MSVQ_CB0_16_CDF_start_ptr, tab::NLSF_MSVQ_CB0_16_CDF_middle_idx},
     {10, tab::NLSF_CB1_16_Stage_info, tab::NLSF_MSVQ_CB1_16_Q15, tab::NLSF_MSVQ_CB1_16_ndelta_min_Q15,
      tab::NLSF_MSVQ_CB1_16_CDF, tab::NLSF_MSVQ_CB1_16_CDF_start_ptr, tab::NLSF_MSVQ_CB1_16_CDF_middle_idx}},
};

// Turns a Q7 base-2 logarithm into a linear value: the integer part gives the power of two and the
// 7-bit fraction a polynomial correction on top. Negative input gives 0, and 31.0 (3968) or more
// saturates to INT32_MAX; 384, which is 3.0, has a zero fraction and gives 8.
int32_t log2lin(int32_t in_q7) {
  if (in_q7 < 0) return 0;
  if (in_q7 >= (31 << 7)) return INT32_MAX;
  int32_t out = int32_t{1} << (in_q7 >> 7);
  const int32_t frac = in_q7 & 0x7F;
  const int32_t poly = smlawb(frac, frac * (128 - frac), -174);
  // Below 16.0 the product out * poly is formed before the shift; from 16.0 up, out is at least
  // 65536, so it is shifted first to keep the product within 32 bits.
  if (in_q7 < 2048) {
    out = out + ((out * poly) >> 7);
  } else {
    out = out + (out >> 7) * poly;
  }
  return out;
}

// The running gain index lives in DecoderState, so each frame's deltas build on the last subframe
// of the frame before. Only subframe 0 of a packet's first frame takes an absolute index.
void dequant_gains(DecoderState* s, FrameParams* p, const int* index) {
  for (int k = 0; k < kSubframes; ++k) {
    if (k == 0 && s->frames_decoded == 0) {
      s->last_gain_index = index[0];
    } else {
      s->last_gain_index += index[k] + kMIN_DELTA_GAIN_QUANT;
    }
    int32_t log_q7 = add32(smulwb(kGAIN_INV_SCALE_Q16, s->last_gain_index), kGAIN_OFFSET);
    // One below log2lin's saturation point of 31 << 7, so the largest gain is still computed and
    // not clamped.
    if (log_q7 > 3967) log_q7 = 3967;
    p->gain_q16[k] = log2lin(log_q7);
  }
}

// The first part of a split of `total` pulses (the second is the rest).
inline int decode_split(RangeDecoder* rc, int total, int level) {
  // An empty half reads no symbol, so empty branches of the tree cost no bits.
  if (total == 0) return 0;
  const int at = tab::shell_code_table_starts[level] + tab::shell_code_table_offsets[total];
  const uint16_t* cdf = &tab::shell_code_tables[at];
  // A split of more pulses than the level's table holds runs on into the next table; only
  // the search reproduces what is decoded there.
  if (at + total + 1 < tab::shell_code_table_ends[level]) {
    // A single pulse, the most common split, is a binary symbol.
    return total == 1 ? range_decode_bit(rc, cdf[1]) : range_decode_sized(rc, cdf, total + 1);
  }
  return range_decode(rc, cdf, total >> 1);
}

// Splits a 16-sample block's pulse count down a binary tree, depth first. Counts are kept in
// locals and stored at the end: a store through `out` could alias the decoder's state, which
// would then be reloaded after every symbol.
void shell_decode(int* out, RangeDecoder* rc, int total) {
  // Levels 3, 2, 1, 0 split 16 into 8, 4, 2 and 1; each left part is decoded and the right part is
  // what remains, so the 16 counts always add up to total.
  int v[kSHELL_CODEC_FRAME_LENGTH];
  const int p8a = decode_split(rc, total, 3);
  const int p8[2] = {p8a, total - p8a};
  for (int h = 0; h < 2; ++h) {
    const int p4a = decode_split(rc, p8[h], 2);
    const int p4[2] = {p4a, p8[h] - p4a};
    for (int q = 0; q < 2; ++q) {
      const int p2a = decode_split(rc, p4[q], 1);
      const int p2[2] = {p2a, p4[q] - p2a};
      int* o = &v[8 * h + 4 * q];
      for (int e = 0; e < 2; ++e) {
        o[2 * e] = decode_split(rc, p2[e], 0);
        o[2 * e + 1] = p2[e] - o[2 * e];
      }
    }
  }
  // One store at the end, after all symbols have been read.
  std::memcpy(out, v, sizeof(v));
}

// Pulse counts 0..18 plus the escape to another LSB level.
constexpr int kPulseCountSymbols = kMAX_PULSES + 2;

// A hostile stream could escape to more LSB levels without end; beyond this the frame fails.
constexpr int kMaxLsbLevels = 10;

// The range decoder reads symbols strictly in sequence, so the order here (rate level, block
// counts, shell splits, LSBs, signs) is the bitstream's and cannot be changed.
void decode_pulses(RangeDecoder* rc, FrameParams* p, int* q, int frame_length) {
  p->rate_level = range_decode(rc, &tab::rate_levels_CDF[p->signal_type * 10], tab::rate_levels_CDF_offset);
  const int blocks = frame_length / kSHELL_CODEC_FRAME_LENGTH;
  int sum[kMAX_NB_SHELL_BLOCKS];
  int lsb_levels[kMAX_NB_SHELL_BLOCKS];
  const uint16_t* cdf = &tab::pulses_per_block_CDF[p->rate_level * 21];
  for (int i = 0; i < blocks; ++i) {
    lsb_levels[i] = 0;
    // Symbol kMAX_PULSES + 1 is the escape: each escape adds one LSB level, and the count is then
    // decoded again from the last rate level's table.
    sum[i] = range_decode_sized(rc, cdf, kPulseCountSymbols);
    while (sum[i] == kMAX_PULSES + 1) {
      // The error is left in rc for the caller; a count of zero keeps the shell decoding below
      // from reading more symbols for this block.
      if (++lsb_levels[i] > kMaxLsbLevels) {
        rc->error = kRANGE_CODER_CDF_OUT_OF_RANGE;
        sum[i] = 0;
        break;
      }
      sum[i] = range_decode_sized(rc, &tab::pulses_per_block_CDF[(kN_RATE_LEVELS - 1) * 21], kPulseCountSymbols);
    }
  }
  for (int i = 0; i < blocks; ++i) {
    int* block = &q[i * kSHELL_CODEC_FRAME_LENGTH];
    if (sum[i] > 0) {
      shell_decode(block, rc, sum[i]);
    } else {
      std::memset(block, 0, kSHELL_CODEC_FRAME_LENGTH * sizeof(int));
    }
  }
  for (int i = 0; i < blocks; ++i) {
    if (lsb_levels[i] == 0) continue;
    int* block = &q[i * kSHELL_CODEC_FRAME_LENGTH];
    // Each level shifts the value left and appends one bit: a pulse of 1 with two levels and bits
    // 1 then 0 becomes 3, then 6.
    for (int k = 0; k < kSHELL_CODEC_FRAME_LENGTH; ++k) {
      int v = block[k];
      for (int j = 0; j < lsb_levels[i]; ++j) {
        v = (v << 1) + range_decode_bit(rc, tab::lsb_CDF[1]);
      }
      block[k] = v;
    }
  }
  // Signs: one binary symbol per non-zero pulse, its CDF picked by type and rate level.
  const int sel = (kN_RATE_LEVELS - 1) * ((p->signal_type << 1) + p->offset_type) + p->rate_level;
  const uint32_t sign_cdf1 = tab::sign_CDF[sel];
  // The non-zero positions are listed first without a branch: pulses are sparse and scattered,
  // so a test per sample would mispredict often.
  int nonzero[kMaxFrame];
  int count = 0;
  // Every position is written to slot count, but count only advances for a pulse above zero;
  // before the signs are applied all values are zero or positive.
  for (int i = 0; i < frame_length; ++i) {
    nonzero[count] = i;
    count += q[i] > 0 ? 1 : 0;
  }
  for (int k = 0; k < count; ++k) {
    const int i = nonzero[k];
    // A bit of 1 gives (1 << 1) - 1 = +1 and keeps the pulse; a bit of 0 gives -1 and negates it.
    q[i] *= (range_decode_bit(rc, sign_cdf1) << 1) - 1;
  }
}

}  // namespace

// Does nothing when the rate is unchanged; otherwise it sets lengths and LPC order (10 at 8 kHz)
// and clears every history that depends on the rate. decode_frame also calls it with the old rate
// to undo a rate change read from a failed frame.
void set_internal_rate(DecoderState* s, int fs_khz) {
  if (s->fs_khz == fs_khz) return;
  s->fs_khz = fs_khz;
  s->frame_length = kFRAME_LENGTH_MS * fs_khz;
  s->subframe_length = (kFRAME_LENGTH_MS / kNB_SUBFR) * fs_khz;
  s->lpc_order = fs_khz == 8 ? kMIN_LPC_ORDER : kMAX_LPC_ORDER;
  std::memset(s->lpc_state_q14, 0, sizeof(s->lpc_state_q14[0]) * kMaxOrder);
  std::fill_n(s->out_buf, kMaxFrame, int16_t{0});
  std::memset(s->prev_nlsf_q15, 0, sizeof(s->prev_nlsf_q15));
  s->lag_prev = 100;
  s->last_gain_index = 1;
  s->prev_signal_type = 0;
  s->first_frame_after_reset = 1;
}

// Reads one frame's symbols in bitstream order into p and q, keeping cross-frame values in s.
// Decoding errors are left in rc->error for the caller; only an illegal rate returns early.
void decode_parameters(DecoderState* s, FrameParams* p, int* q) {
  RangeDecoder* rc = &s->rc;
  if (s->frames_decoded == 0) {
    const int ix = range_decode(rc, tab::SamplingRates_CDF, tab::SamplingRates_offset);
    // The rate table has four entries; any other index is rejected before it is used.
    if (ix < 0 || ix > 3) {
      rc->error = kRANGE_CODER_ILLEGAL_SAMPLING_RATE;
      return;
    }
    set_internal_rate(s, tab::SamplingRates_table[ix]);
  }

  int type_ix;
  if (s->frames_decoded == 0) {
    type_ix = range_decode(rc, tab::type_offset_CDF, tab::type_offset_CDF_offset);
  } else {
    // Later frames use a CDF conditioned on the previous frame's type index, one row of 5 entries
    // per previous value.
    type_ix = range_decode(rc, &tab::type_offset_joint_CDF[s->type_offset_prev * 5], tab::type_offset_CDF_offset);
  }
  // The type index packs the signal type above the offset type: index 3 gives signal type 1,
  // offset type 1.
  p->signal_type = type_ix >> 1;
  p->offset_type = type_ix & 1;
  s->type_offset_prev = type_ix;

  int gain_ix[kSubframes];
  if (s->frames_decoded == 0) {
    // Only a packet's first frame codes an absolute gain, from a table row chosen by signal type;
    // all other gain indices are deltas.
    gain_ix[0] = range_decode(rc, &tab::gain_CDF[p->signal_type * 65], tab::gain_CDF_offset);
  } else {
    gain_ix[0] = range_decode(rc, tab::delta_gain_CDF, tab::delta_gain_CDF_offset);
  }
  for (int i = 1; i < kSubframes; ++i) {
    gain_ix[i] = range_decode(rc, tab::delta_gain_CDF, tab::delta_gain_CDF_offset);
  }
  dequant_gains(s, p, gain_ix);

  // NLSFs: the sum of one vector per codebook stage, then spaced apart.
  const int order = s->lpc_order;
  const NlsfCodebook& cb = kCodebooks[order == 16 ? 1 : 0][p->signal_type];
  int nlsf_ix[kNLSF_MSVQ_MAX_CB_STAGES];
  for (int st = 0; st < cb.stages; ++st) {
    nlsf_ix[st] = range_decode(rc, &cb.cdf[cb.cdf_start[st]], cb.cdf_middle[st]);
  }
  int32_t nlsf[kMaxOrder];
  for (int i = 0; i < order; ++i) nlsf[i] = 0;
  for (int st = 0; st < cb.stages; ++st) {
    // stage_info[3 * st + 1] is where the stage's vectors start; the chosen vector is nlsf_ix
    // entries of order values further on.
    const int16_t* v = &cb.vectors_q15[cb.stage_info[3 * st + 1] + nlsf_ix[st] * order];
    for (int i = 0; i < order; ++i) nlsf[i] += v[i];
  }
  nlsf_stabilize(nlsf, cb.delta_min_q15, order);

  p->nlsf_interp_q2 = range_decode(rc, tab::NLSF_interpolation_factor_CDF, tab::NLSF_interpolation_factor_offset);
  // After a reset there are no previous NLSFs to interpolate from, so 4 (no interpolation) is
  // forced.
  if (s->first_frame_after_reset == 1) p->nlsf_interp_q2 = 4;

  nlsf_to_lpc_stable(p->lpc_q12[1], nlsf, order);
  // Factors below 4 give the first half of the frame its own filter, interpolated in quarters:
  // factor 2 takes the midpoint of the previous and current NLSFs.
  if (p->nlsf_interp_q2 < 4) {
    int32_t nlsf0[kMaxOrder];
    for (int i = 0; i < order; ++i) {
      nlsf0[i] = s->prev_nlsf_q15[i] + ((p->nlsf_interp_q2 * (nlsf[i] - s->prev_nlsf_q15[i])) >> 2);
    }
    nlsf_to_lpc_stable(p->lpc_q12[0], nlsf0, order);
  } else {
    std::memcpy(p->lpc_q12[0], p->lpc_q12[1], sizeof(int16_t) * static_cast<size_t>(order));
  }
  // Kept for the next frame's interpolation and for comfort noise.
  std::memcpy(s->prev_nlsf_q15, nlsf, sizeof(int32_t) * static_cast<size_t>(order));

  // After lost frames both filters are widened before use.
  if (s->loss_count) {
    bandwidth_expand(p->lpc_q12[0], order, kBWE_AFTER_LOSS_Q16);
    bandwidth_expand(p->lpc_q12[1], order, kBWE_AFTER_LOSS_Q16);
  }

  if (p->signal_type == kSIG_TYPE_VOICED) {
    int lag_ix;
    switch (s->fs_khz) {
      case 8: lag_ix = range_decode(rc, tab::pitch_lag_NB_CDF, tab::pitch_lag_NB_CDF_offset); break;
      case 12: lag_ix = range_decode(rc, tab::pitch_lag_MB_CDF, tab::pitch_lag_MB_CDF_offset); break;
      case 16: lag_ix = range_decode(rc, tab::pitch_lag_WB_CDF, tab::pitch_lag_WB_CDF_offset); break;
      default: lag_ix = range_decode(rc, tab::pitch_lag_SWB_CDF, tab::pitch_lag_SWB_CDF_offset); break;
    }
    // The base lag is the minimum lag in samples plus the index; a contour entry then offsets it
    // per subframe, from the stage-2 table at 8 kHz and from the stage-3 table otherwise.
    const int lag = kPITCH_EST_MIN_LAG_MS * s->fs_khz + lag_ix;
    if (s->fs_khz == 8) {
      const int c = range_decode(rc, tab::pitch_contour_NB_CDF, tab::pitch_contour_NB_CDF_offset);
      for (int k = 0; k < kSubframes; ++k) {
        p->pitch_lag[k] = lag + tab::CB_lags_stage2[k * kPITCH_EST_NB_CBKS_STAGE2_EXT + c];
      }
    } else {
      const int c = range_decode(rc, tab::pitch_contour_CDF, tab::pitch_contour_CDF_offset);
      for (int k = 0; k < kSubframes; ++k) {
        p->pitch_lag[k] = lag + tab::CB_lags_stage3[k * kPITCH_EST_NB_CBKS_STAGE3_MAX + c];
      }
    }

    // The periodicity index picks both the tap codebook and its CDF; each subframe gets kLtpOrder
    // taps.
    p->per_index = range_decode(rc, tab::LTP_per_index_CDF, tab::LTP_per_index_CDF_offset);
    const int16_t* cbk = tab::LTP_vq_ptrs_Q14[p->per_index];
    for (int k = 0; k < kSubframes; ++k) {
      const int ix = range_decode(rc, tab::LTP_gain_CDF_ptrs[p->per_index], tab::LTP_gain_CDF_offsets[p->per_index]);
      for (int i = 0; i < kLtpOrder; ++i) p->ltp_q14[k * kLtpOrder + i] = cbk[ix * kLtpOrder + i];
    }
    const int scale_ix = range_decode(rc, tab::LTPscale_CDF, tab::LTPscale_offset);
    p->ltp_scale_q14 = tab::LTPScales_table_Q14[scale_ix];
  } else {
    // Unvoiced frames leave zeros, which decode_core, plc_update and decode_frame's lag_prev then
    // read.
    for (int k = 0; k < kSubframes; ++k) p->pitch_lag[k] = 0;
    std::memset(p->ltp_q14, 0, sizeof(p->ltp_q14));
    p->per_index = 0;
    p->ltp_scale_q14 = 0;
  }

  // The seed starts the excitation's dither generator in decode_core.
  p->seed = range_decode(rc, tab::Seed_CDF, tab::Seed_offset);
  decode_pulses(rc, p, q, s->frame_length);
  s->vad_flag = range_decode(rc, tab::vadflag_CDF, tab::vadflag_offset);
  s->frame_termination = range_decode(rc, tab::FrameTermination_CDF, tab::FrameTermination_offset);

  // decode() uses a positive bytes_left to continue with another frame of the same packet; a
  // negative value means the decoder read past the payload.
  int32_t used = 0;
  range_length(rc, &used);
  s->bytes_left = rc->length - used;
  if (s->bytes_left < 0) rc->error = kRANGE_CODER_READ_BEYOND_BUFFER;
  if (s->bytes_left == 0) range_check_end(rc);
}

}  // namespace silk
}  // namespace ptt
