// Signal side of the decoder: excitation, long- and short-term synthesis, concealment of lost
// frames, comfort noise, the output high-pass and the resampling to the API rate.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "media/silk/decoder_internal.h"
#include "media/silk/fixed_point.h"
#include "media/silk/lpc.h"
#include "media/silk/silk_decoder.h"

namespace ptt {
namespace silk {

static_assert(sizeof(DecoderState) <= 16 * 1024, "decoder state must stay within 16 KiB");

namespace {

constexpr int kApiRate = 8000;

// Invariant checks of checking builds. The library stands alone, so it has its own.
#if defined(PTT_DCHECKS) && PTT_DCHECKS
[[noreturn]] void check_failed(const char* cond, int line) {
  std::fprintf(stderr, "silk decoder: check failed: %s (%s:%d)\n", cond, __FILE__, line);
  std::abort();
}
#define SILK_DCHECK(cond) ((cond) ? (void)0 : check_failed(#cond, __LINE__))
#else
#define SILK_DCHECK(cond) ((void)sizeof(!(cond)))
#endif

// The long-term filter writes ltp_state_q16[ltp_idx + i] from taps lag + 2 .. lag - 2 samples
// back. Its state record has neighbours, so a read past the array goes unnoticed: the oldest
// tap must lie inside it and the newest must be a sample already written (lag above 2), which
// also keeps the last subframe's reads below the end.
inline void check_ltp_reach(int ltp_idx, int lag) {
  SILK_DCHECK(lag > kLtpOrder / 2);
  SILK_DCHECK(ltp_idx - lag - kLtpOrder / 2 >= 0);
}

// Added to every rounded high-pass output sample: the format's reference output carries it, so
// bit-exact output does too.
constexpr int32_t kHighPassRoundingBias = 1;

// ---------------------------------------------------------------------------------------------
// Excitation and synthesis of a decoded frame.

// Sum over taps j of (h[-j] * a[j]) >> 16, each product truncated on its own as the format
// requires, written out tap by tap (the index pack) so no loop counter or pointer steps remain.
// a holds the coefficients widened once per subframe; the sum wraps mod 2^32.
template <size_t... J>
inline uint32_t lpc_taps(const int32_t* h, const int64_t* a, std::index_sequence<J...>) {
  return (0u + ... + static_cast<uint32_t>(static_cast<uint64_t>((h[-static_cast<int>(J)] * a[J]) >> 16)));
}

// Short-term synthesis of one subframe from the residual res(i), i = 0 .. sub - 1; the order is
// fixed at compile time so the taps unroll.
template <int kOrder, class Residual>
void lpc_synthesis(int32_t* st, Residual&& res, const int16_t* a, int32_t gain_q16, int16_t* xq, int sub) {
  int64_t a64[kOrder];
  for (int j = 0; j < kOrder; ++j) a64[j] = a[j];
  // The newest state value stays in a register and its tap is added last: the sum wraps mod
  // 2^32, so the order is free, and the chain from one sample to the next stays short.
  int32_t newest = st[kMaxOrder - 1];
  for (int i = 0; i < sub; ++i) {
    // h[-j] is the state value j + 1 samples back, for j = 1 .. kOrder - 1.
    const int32_t* h = &st[kMaxOrder + i - 1];
    const uint32_t older = lpc_taps(h - 1, a64 + 1, std::make_index_sequence<kOrder - 1>());
    const uint32_t pred_q10 = older + static_cast<uint32_t>(static_cast<uint64_t>((newest * a64[0]) >> 16));
    const int32_t v = add32(res(i), static_cast<int32_t>(pred_q10));
    newest = shl32(v, 4);
    st[kMaxOrder + i] = newest;
    xq[i] = sat16(rshift_round(smulww(v, gain_q16), 10));
  }
  std::memmove(st, &st[sub], sizeof(int32_t) * kMaxOrder);
}

// The excitation, made sample by sample inside the synthesis loops: its noise generator is a
// serial chain of its own, which then overlaps the filters' chains instead of taking a pass.
class Excitation {
 public:
  Excitation(int32_t seed, const int* q, int32_t offset_q10, int32_t* exc)
      : seed_(seed), offset_q10_(offset_q10), q_(q), exc_(exc) {}

  // Sample i of the frame; samples are taken in order.
  int32_t operator()(int i) {
    seed_ = next_rand(seed_);
    const int32_t dither = seed_ >> 31;
    const int32_t e = add32(shl32(q_[i], 10), offset_q10_);
    const int32_t v = sub32(e ^ dither, dither);
    exc_[i] = v;
    seed_ = add32(seed_, q_[i]);
    return v;
  }

 private:
  int32_t seed_;
  int32_t offset_q10_;
  const int* q_;
  int32_t* exc_;
};

void decode_core(DecoderState* s, FrameParams* p, int16_t* out, const int* q) {
  const int fl = s->frame_length;
  const int sub = s->subframe_length;
  const int order = s->lpc_order;
  const int32_t offset_q10 = tab::Quantization_Offsets_Q10[p->signal_type * 2 + p->offset_type];
  const bool interpolated = p->nlsf_interp_q2 < 4;

  Excitation excitation(p->seed, q, offset_q10, s->exc_q10);
  int16_t* xq = &s->out_buf[fl];
  int ltp_idx = fl;
  int lag = 0;

  for (int k = 0; k < kSubframes; ++k) {
    const int16_t* a = p->lpc_q12[k >> 1];
    int16_t* b = &p->ltp_q14[k * kLtpOrder];
    const int32_t gain_q16 = p->gain_q16[k];
    int signal_type = p->signal_type;

    int32_t inv_gain_q16 = inverse32_varq(gain_q16 > 1 ? gain_q16 : 1, 32);
    if (inv_gain_q16 > 32767) inv_gain_q16 = 32767;
    int32_t gain_adj_q16 = 1 << 16;
    if (inv_gain_q16 != s->prev_inv_gain_q16) {
      gain_adj_q16 = div32_varq(inv_gain_q16, s->prev_inv_gain_q16, 16);
    }

    // After concealing voiced speech, ease into an unvoiced frame with a weak pitch tap.
    if (s->loss_count && s->prev_signal_type == kSIG_TYPE_VOICED &&
        p->signal_type == kSIG_TYPE_UNVOICED && k < (kSubframes >> 1)) {
      for (int i = 0; i < kLtpOrder; ++i) b[i] = 0;
      b[kLtpOrder / 2] = 1 << 12;
      signal_type = kSIG_TYPE_VOICED;
      p->pitch_lag[k] = s->lag_prev;
    }

    if (signal_type == kSIG_TYPE_VOICED) {
      lag = p->pitch_lag[k];
      // Only lags a bitstream can carry keep the state reads in range.
      if (lag < 1) lag = 1;
      if (lag > fl - 2 - kLtpOrder / 2) lag = fl - 2 - kLtpOrder / 2;
      if ((k & (3 - (interpolated ? 2 : 0))) == 0) {
        // Re-whiten the recent output with this subframe's filter to rebuild the LTP state.
        // The filter starts from rest `order` samples before the first output that is used
        // (or at the frame start); history before that point counts as zero.
        int start = fl - lag - order - kLtpOrder / 2;
        if (start < 0) start = 0;
        const int first = fl - lag - kLtpOrder / 2;
        const int n = fl - first;
        const int16_t* src = &s->out_buf[k * sub];
        // Whole blocks of 8 outputs: the loops below have no remainder, which lets the compiler
        // vectorise them; the padding outputs are never read.
        const int n8 = (n + 7) & ~7;
        int16_t xin[kMaxOrder + kMaxFrame + 8];
        for (int t = 0; t < order + n8; ++t) {
          const int j = first - order + t;
          xin[t] = j >= start && t < order + n ? src[j] : int16_t{0};
        }
        // FIR across outputs, tap by tap; 16 x 16-bit products, sums wrap mod 2^32.
        uint32_t acc[kMaxFrame + 8];
        for (int i = 0; i < n8; ++i) acc[i] = static_cast<uint32_t>(xin[order + i] * 4096);
        for (int d = 0; d < order; ++d) {
          const int16_t c = a[d];
          const int16_t* xd = &xin[order - 1 - d];
          for (int i = 0; i < n8; ++i) acc[i] -= static_cast<uint32_t>(xd[i] * c);
        }
        int32_t inv_gain_q32 = shl32(inv_gain_q16, 16);
        if (k == 0) inv_gain_q32 = shl32(smulwb(inv_gain_q32, p->ltp_scale_q14), 2);
        int32_t* ltp = &s->ltp_state_q16[ltp_idx - n];
        for (int i = 0; i < n; ++i) {
          ltp[i] = smulwb(inv_gain_q32, sat16(rshift_round(static_cast<int32_t>(acc[i]), 12)));
        }
      } else if (gain_adj_q16 != (1 << 16)) {
        for (int i = 0; i < lag + kLtpOrder / 2; ++i) {
          s->ltp_state_q16[ltp_idx - i - 1] = smulww(gain_adj_q16, s->ltp_state_q16[ltp_idx - i - 1]);
        }
      }
    }

    for (int i = 0; i < kMaxOrder; ++i) s->lpc_state_q14[i] = smulww(gain_adj_q16, s->lpc_state_q14[i]);
    s->prev_inv_gain_q16 = inv_gain_q16;

    const auto synthesize = [&](const auto& res) {
      if (order == 16) {
        lpc_synthesis<16>(s->lpc_state_q14, res, a, gain_q16, xq, sub);
      } else {
        lpc_synthesis<10>(s->lpc_state_q14, res, a, gain_q16, xq, sub);
      }
    };
    if (signal_type == kSIG_TYPE_VOICED) {
      // Long-term prediction in the same loop as the short-term synthesis. Its state is written
      // sample by sample, as later samples of a short lag read it back.
      check_ltp_reach(ltp_idx, lag);
      const int32_t* pred = &s->ltp_state_q16[ltp_idx - lag + kLtpOrder / 2];
      int32_t* ltp_out = &s->ltp_state_q16[ltp_idx];
      // Taps read once: the 16-bit output stores in the loop could alias them.
      const int32_t b0 = b[0];
      const int32_t b1 = b[1];
      const int32_t b2 = b[2];
      const int32_t b3 = b[3];
      const int32_t b4 = b[4];
      const auto res = [&](int i) {
        int32_t ltp_q14 = smulwb(pred[i], b0);
        ltp_q14 = smlawb(ltp_q14, pred[i - 1], b1);
        ltp_q14 = smlawb(ltp_q14, pred[i - 2], b2);
        ltp_q14 = smlawb(ltp_q14, pred[i - 3], b3);
        ltp_q14 = smlawb(ltp_q14, pred[i - 4], b4);
        const int32_t r = add32(excitation(k * sub + i), rshift_round(ltp_q14, 4));
        ltp_out[i] = shl32(r, 6);
        return r;
      };
      ltp_idx += sub;
      synthesize(res);
    } else {
      synthesize([&excitation, k, sub](int i) { return excitation(k * sub + i); });
    }
    xq += sub;
  }
  std::memcpy(out, &s->out_buf[fl], sizeof(int16_t) * static_cast<size_t>(fl));
}

// ---------------------------------------------------------------------------------------------
// Loss concealment.

// Energy of x with a right shift that keeps it in 30 bits; samples taken in pairs.
void sum_sqr_shift(int32_t* energy, int* shift, const int16_t* x, int len) {
  uint32_t nrg = 0;
  int shft = 0;
  int i = 0;
  const int last = len - 1;
  for (; i < last; i += 2) {
    nrg += static_cast<uint32_t>(x[i] * x[i]);
    nrg += static_cast<uint32_t>(x[i + 1] * x[i + 1]);
    if (static_cast<int32_t>(nrg) < 0) {
      nrg >>= 2;
      shft = 2;
      i += 2;
      break;
    }
  }
  for (; i < last; i += 2) {
    const uint32_t t = static_cast<uint32_t>(x[i] * x[i]) + static_cast<uint32_t>(x[i + 1] * x[i + 1]);
    nrg += t >> shft;
    if (static_cast<int32_t>(nrg) < 0) {
      nrg >>= 2;
      shft += 2;
    }
  }
  if (i == last) {
    nrg += static_cast<uint32_t>(x[i] * x[i]) >> shft;
  }
  if (nrg & 0xC0000000u) {
    nrg >>= 2;
    shft += 2;
  }
  *shift = shft;
  *energy = static_cast<int32_t>(nrg);
}

// Half a frame, in Q8 like every lag the concealment keeps: a frame lost before any pitch was
// decoded is concealed with it, and a lag below 3 samples is out of the long-term filter's reach.
void plc_reset(DecoderState* s) { s->plc.pitch_lag_q8 = (s->frame_length >> 1) << 8; }

void plc_update(DecoderState* s, const FrameParams* p) {
  ConcealState* plc = &s->plc;
  s->prev_signal_type = p->signal_type;
  int32_t ltp_gain_q14 = 0;
  if (p->signal_type == kSIG_TYPE_VOICED) {
    // The last subframe's taps that hold a pitch pulse, by largest gain.
    for (int j = 0; j * s->subframe_length < p->pitch_lag[kSubframes - 1] && j < kSubframes; ++j) {
      int32_t g = 0;
      for (int i = 0; i < kLtpOrder; ++i) g += p->ltp_q14[(kSubframes - 1 - j) * kLtpOrder + i];
      if (g > ltp_gain_q14) {
        ltp_gain_q14 = g;
        std::memcpy(plc->ltp_q14, &p->ltp_q14[(kSubframes - 1 - j) * kLtpOrder], sizeof(plc->ltp_q14));
        plc->pitch_lag_q8 = shl32(p->pitch_lag[kSubframes - 1 - j], 8);
      }
    }
    for (int i = 0; i < kLtpOrder; ++i) plc->ltp_q14[i] = 0;
    plc->ltp_q14[kLtpOrder / 2] = static_cast<int16_t>(ltp_gain_q14);

    if (ltp_gain_q14 < kV_PITCH_GAIN_START_MIN_Q14) {
      const int32_t scale_q10 = (kV_PITCH_GAIN_START_MIN_Q14 << 10) / (ltp_gain_q14 > 1 ? ltp_gain_q14 : 1);
      for (int i = 0; i < kLtpOrder; ++i) {
        plc->ltp_q14[i] = static_cast<int16_t>(smulbb(plc->ltp_q14[i], scale_q10) >> 10);
      }
    } else if (ltp_gain_q14 > kV_PITCH_GAIN_START_MAX_Q14) {
      const int32_t scale_q14 = (kV_PITCH_GAIN_START_MAX_Q14 << 14) / (ltp_gain_q14 > 1 ? ltp_gain_q14 : 1);
      for (int i = 0; i < kLtpOrder; ++i) {
        plc->ltp_q14[i] = static_cast<int16_t>(smulbb(plc->ltp_q14[i], scale_q14) >> 14);
      }
    }
  } else {
    plc->pitch_lag_q8 = (s->fs_khz * 18) << 8;
    for (int i = 0; i < kLtpOrder; ++i) plc->ltp_q14[i] = 0;
  }
  std::memcpy(plc->prev_lpc_q12, p->lpc_q12[1], sizeof(int16_t) * static_cast<size_t>(s->lpc_order));
  plc->prev_ltp_scale_q14 = p->ltp_scale_q14;
  std::memcpy(plc->prev_gain_q16, p->gain_q16, sizeof(plc->prev_gain_q16));
}

void plc_conceal(DecoderState* s, FrameParams* p, int16_t* out) {
  ConcealState* plc = &s->plc;
  const int fl = s->frame_length;
  const int sub = s->subframe_length;
  const int order = s->lpc_order;

  std::memmove(s->ltp_state_q16, &s->ltp_state_q16[fl], sizeof(int32_t) * static_cast<size_t>(fl));
  bandwidth_expand(plc->prev_lpc_q12, order, kBWE_COEF_Q16);

  // Noise source: the quieter of the last two subframes' excitation.
  int16_t exc_buf[kMaxFrame];
  for (int k = kSubframes >> 1; k < kSubframes; ++k) {
    for (int i = 0; i < sub; ++i) {
      exc_buf[(k - 2) * sub + i] =
          static_cast<int16_t>(smulww(s->exc_q10[i + k * sub], plc->prev_gain_q16[k]) >> 10);
    }
  }
  int32_t energy1 = 0;
  int32_t energy2 = 0;
  int shift1 = 0;
  int shift2 = 0;
  sum_sqr_shift(&energy1, &shift1, exc_buf, sub);
  sum_sqr_shift(&energy2, &shift2, &exc_buf[sub], sub);
  const int32_t* rand_ptr;
  if ((energy1 >> shift2) < (energy2 >> shift1)) {
    const int off = 3 * sub - kRAND_BUF_SIZE;
    rand_ptr = &s->exc_q10[off > 0 ? off : 0];
  } else {
    const int off = fl - kRAND_BUF_SIZE;
    rand_ptr = &s->exc_q10[off > 0 ? off : 0];
  }

  int16_t* b = plc->ltp_q14;
  int32_t rand_scale_q14 = plc->rand_scale_q14;
  const int att = s->loss_count < kNB_ATT - 1 ? s->loss_count : kNB_ATT - 1;
  const int32_t harm_gain_q15 = tab::HARM_ATT_Q15[att];
  int32_t rand_gain_q15 = s->prev_signal_type == kSIG_TYPE_VOICED ? tab::PLC_RAND_ATTENUATE_V_Q15[att]
                                                                   : tab::PLC_RAND_ATTENUATE_UV_Q15[att];
  if (s->loss_count == 0) {
    rand_scale_q14 = 1 << 14;
    if (s->prev_signal_type == kSIG_TYPE_VOICED) {
      for (int i = 0; i < kLtpOrder; ++i) rand_scale_q14 -= b[i];
      rand_scale_q14 = static_cast<int16_t>(rand_scale_q14);
      if (rand_scale_q14 < 3277) rand_scale_q14 = 3277;
      rand_scale_q14 = static_cast<int16_t>(smulbb(rand_scale_q14, plc->prev_ltp_scale_q14) >> 14);
    }
    if (s->prev_signal_type == kSIG_TYPE_UNVOICED) {
      int32_t inv_gain_q30 = 0;
      lpc_unstable(&inv_gain_q30, plc->prev_lpc_q12, order);
      int32_t down_q30 = (1 << 30) >> kLOG2_INV_LPC_GAIN_HIGH_THRES;
      if (inv_gain_q30 < down_q30) down_q30 = inv_gain_q30;
      const int32_t low = (1 << 30) >> kLOG2_INV_LPC_GAIN_LOW_THRES;
      if (down_q30 < low) down_q30 = low;
      down_q30 = shl32(down_q30, kLOG2_INV_LPC_GAIN_HIGH_THRES);
      rand_gain_q15 = smulwb(down_q30, rand_gain_q15) >> 14;
    }
  }

  int32_t rand_seed = plc->rand_seed;
  int lag = rshift_round(plc->pitch_lag_q8, 8);
  int ltp_idx = fl;
  int32_t sig_q10[kMaxFrame];
  const int max_lag_q8 = (kMAX_PITCH_LAG_MS * s->fs_khz) << 8;
  for (int k = 0; k < kSubframes; ++k) {
    if (lag > fl - 2 - kLtpOrder / 2) lag = fl - 2 - kLtpOrder / 2;
    check_ltp_reach(ltp_idx, lag);
    const int32_t* pred = &s->ltp_state_q16[ltp_idx - lag + kLtpOrder / 2];
    for (int i = 0; i < sub; ++i) {
      rand_seed = next_rand(rand_seed);
      const int idx = (rand_seed >> 25) & kRAND_BUF_MASK;
      int32_t ltp_q14 = smulwb(pred[i], b[0]);
      ltp_q14 = smlawb(ltp_q14, pred[i - 1], b[1]);
      ltp_q14 = smlawb(ltp_q14, pred[i - 2], b[2]);
      ltp_q14 = smlawb(ltp_q14, pred[i - 3], b[3]);
      ltp_q14 = smlawb(ltp_q14, pred[i - 4], b[4]);
      int32_t e = shl32(smulwb(rand_ptr[idx], rand_scale_q14), 2);
      e = add32(e, rshift_round(ltp_q14, 4));
      s->ltp_state_q16[ltp_idx++] = shl32(e, 6);
      sig_q10[k * sub + i] = e;
    }
    for (int j = 0; j < kLtpOrder; ++j) b[j] = static_cast<int16_t>(smulbb(harm_gain_q15, b[j]) >> 15);
    rand_scale_q14 = static_cast<int16_t>(smulbb(rand_scale_q14, rand_gain_q15) >> 15);
    plc->pitch_lag_q8 = add32(plc->pitch_lag_q8, smulwb(plc->pitch_lag_q8, kPITCH_DRIFT_FAC_Q16));
    if (plc->pitch_lag_q8 > max_lag_q8) plc->pitch_lag_q8 = max_lag_q8;
    lag = rshift_round(plc->pitch_lag_q8, 8);
  }

  int32_t* st = s->lpc_state_q14;
  const int16_t* a = plc->prev_lpc_q12;
  for (int k = 0; k < kSubframes; ++k) {
    int32_t* sig = &sig_q10[k * sub];
    for (int i = 0; i < sub; ++i) {
      int32_t pred_q10 = 0;
      const int32_t* h = &st[kMaxOrder + i - 1];
      for (int j = 0; j < order; ++j) pred_q10 = smlawb(pred_q10, h[-j], a[j]);
      sig[i] = add32(sig[i], pred_q10);
      st[kMaxOrder + i] = shl32(sig[i], 4);
    }
    std::memmove(st, &st[sub], sizeof(int32_t) * kMaxOrder);
  }
  for (int i = 0; i < fl; ++i) {
    out[i] = sat16(rshift_round(smulww(sig_q10[i], plc->prev_gain_q16[kSubframes - 1]), 10));
  }
  plc->rand_seed = rand_seed;
  plc->rand_scale_q14 = rand_scale_q14;
  for (int i = 0; i < kSubframes; ++i) p->pitch_lag[i] = lag;
}

void plc(DecoderState* s, FrameParams* p, int16_t* signal, bool lost) {
  if (s->fs_khz != s->plc.fs_khz) {
    plc_reset(s);
    s->plc.fs_khz = s->fs_khz;
  }
  if (lost) {
    plc_conceal(s, p, signal);
    s->loss_count++;
  } else {
    plc_update(s, p);
  }
}

int32_t sqrt_approx(int32_t x) {
  if (x <= 0) return 0;
  const int lz = clz32(x);
  const uint32_t ux = static_cast<uint32_t>(x);
  const int rot = 24 - lz;
  uint32_t r;
  if (rot == 0) {
    r = ux;
  } else if (rot < 0) {
    r = (ux << -rot) | (ux >> (32 + rot));
  } else {
    r = (ux << (32 - rot)) | (ux >> rot);
  }
  const int32_t frac_q7 = static_cast<int32_t>(r & 0x7F);
  int32_t y = (lz & 1) ? 32768 : 46214;
  y >>= lz >> 1;
  return smlawb(y, y, smulbb(213, frac_q7));
}

// Fades a good frame in when its energy jumps above the concealed frame before it.
void glue_frames(DecoderState* s, int16_t* signal, int length) {
  ConcealState* plc = &s->plc;
  if (s->loss_count) {
    sum_sqr_shift(&plc->conc_energy, &plc->conc_energy_shift, signal, length);
    plc->last_frame_lost = 1;
    return;
  }
  if (plc->last_frame_lost) {
    int32_t energy = 0;
    int shift = 0;
    sum_sqr_shift(&energy, &shift, signal, length);
    if (shift > plc->conc_energy_shift) {
      plc->conc_energy >>= shift - plc->conc_energy_shift;
    } else if (shift < plc->conc_energy_shift) {
      energy >>= plc->conc_energy_shift - shift;
    }
    if (energy > plc->conc_energy) {
      const int lz = clz32(plc->conc_energy) - 1;
      plc->conc_energy = shl32(plc->conc_energy, lz);
      energy >>= (24 - lz > 0 ? 24 - lz : 0);
      const int32_t frac_q24 = plc->conc_energy / (energy > 1 ? energy : 1);
      int32_t gain_q12 = sqrt_approx(frac_q24);
      const int32_t slope_q12 = ((1 << 12) - gain_q12) / length;
      for (int i = 0; i < length; ++i) {
        signal[i] = static_cast<int16_t>((gain_q12 * signal[i]) >> 12);
        gain_q12 += slope_q12;
        if (gain_q12 > (1 << 12)) gain_q12 = 1 << 12;
      }
    }
  }
  plc->last_frame_lost = 0;
}

// ---------------------------------------------------------------------------------------------
// Comfort noise.

void cng_reset(DecoderState* s) {
  const int32_t step = 32767 / (s->lpc_order + 1);
  int32_t acc = 0;
  for (int i = 0; i < s->lpc_order; ++i) {
    acc += step;
    s->cng.smooth_nlsf_q15[i] = acc;
  }
  s->cng.smooth_gain_q16 = 0;
  s->cng.rand_seed = 3176576;
}

void comfort_noise(DecoderState* s, const FrameParams* p, int16_t* signal, int length) {
  ComfortNoiseState* cng = &s->cng;
  const int order = s->lpc_order;
  if (s->fs_khz != cng->fs_khz) {
    cng_reset(s);
    cng->fs_khz = s->fs_khz;
  }
  if (s->loss_count == 0 && s->vad_flag == kNO_VOICE_ACTIVITY) {
    for (int i = 0; i < order; ++i) {
      cng->smooth_nlsf_q15[i] += smulwb(s->prev_nlsf_q15[i] - cng->smooth_nlsf_q15[i], kCNG_NLSF_SMTH_Q16);
    }
    int32_t max_gain = 0;
    int loudest = 0;
    for (int i = 0; i < kSubframes; ++i) {
      if (p->gain_q16[i] > max_gain) {
        max_gain = p->gain_q16[i];
        loudest = i;
      }
    }
    const int sub = s->subframe_length;
    std::memmove(&cng->exc_q10[sub], cng->exc_q10, sizeof(int32_t) * static_cast<size_t>((kSubframes - 1) * sub));
    std::memcpy(cng->exc_q10, &s->exc_q10[loudest * sub], sizeof(int32_t) * static_cast<size_t>(sub));
    for (int i = 0; i < kSubframes; ++i) {
      cng->smooth_gain_q16 = add32(cng->smooth_gain_q16, smulwb(sub32(p->gain_q16[i], cng->smooth_gain_q16), kCNG_GAIN_SMTH_Q16));
    }
  }

  if (s->loss_count) {
    int16_t noise[kMaxFrame];
    int mask = kCNG_BUF_MASK_MAX;
    while (mask > length) mask >>= 1;
    int32_t seed = cng->rand_seed;
    for (int i = 0; i < length; ++i) {
      seed = next_rand(seed);
      const int idx = (seed >> 24) & mask;
      noise[i] = sat16(rshift_round(smulww(cng->exc_q10[idx], cng->smooth_gain_q16), 10));
    }
    cng->rand_seed = seed;

    int16_t a_q12[kMaxOrder];
    nlsf_to_lpc_stable(a_q12, cng->smooth_nlsf_q15, order);
    int32_t* st = cng->synth_state;  // st[order - 1] is the newest
    for (int k = 0; k < length; ++k) {
      int32_t pred_q10 = 0;
      for (int j = 0; j < order; ++j) pred_q10 = smlawb(pred_q10, st[order - 1 - j], a_q12[j]);
      const int32_t out_q10 = add_sat32(pred_q10, smulwb(1 << 26, noise[k]));
      for (int j = 0; j < order - 1; ++j) st[j] = st[j + 1];
      st[order - 1] = lshift_sat32(out_q10, 4);
      noise[k] = sat16(rshift_round(out_q10, 10));
    }
    for (int i = 0; i < length; ++i) signal[i] = sat16(signal[i] + noise[i]);
  } else {
    std::memset(cng->synth_state, 0, sizeof(int32_t) * static_cast<size_t>(order));
  }
}

// ---------------------------------------------------------------------------------------------
// Output high-pass, a biquad in Q13.

// The filter as a value: coefficients of the internal rate and the state, stepped one sample
// at a time so the resampler can run it in the same loop as its own first stage.
class HighPass {
 public:
  explicit HighPass(const DecoderState* s) : s0_(s->hp_state[0]), s1_(s->hp_state[1]) {
    const int16_t* b;
    const int16_t* a;
    switch (s->fs_khz) {
      case 8: b = tab::Dec_B_HP_8; a = tab::Dec_A_HP_8; break;
      case 12: b = tab::Dec_B_HP_12; a = tab::Dec_A_HP_12; break;
      case 16: b = tab::Dec_B_HP_16; a = tab::Dec_A_HP_16; break;
      default: b = tab::Dec_B_HP_24; a = tab::Dec_A_HP_24; break;
    }
    b0_ = b[0];
    b1_ = b[1];
    b2_ = b[2];
    a0n_ = -a[0];
    a1n_ = -a[1];
  }

  int16_t step(int32_t in) {
    const int32_t out32 = smlabb(s0_, in, b0_);
    s0_ = add32(smlabb(s1_, in, b1_), shl32(smulwb(out32, a0n_), 3));
    s1_ = smlabb(shl32(smulwb(out32, a1n_), 3), in, b2_);
    return sat16(add32(rshift_round(out32, 13), kHighPassRoundingBias));
  }

  void store(DecoderState* s) const {
    s->hp_state[0] = s0_;
    s->hp_state[1] = s1_;
  }

 private:
  int32_t s0_;
  int32_t s1_;
  int32_t b0_;
  int32_t b1_;
  int32_t b2_;
  int32_t a0n_;
  int32_t a1n_;
};

void high_pass(DecoderState* s, int16_t* x, int len) {
  HighPass hp(s);
  for (int k = 0; k < len; ++k) x[k] = hp.step(x[k]);
  hp.store(s);
}

// ---------------------------------------------------------------------------------------------
// Down-sampling to 8000 Hz: AR2 pre-filter, then a symmetric 12-tap FIR per output phase.

const int16_t* resampler_coefs(int set) {
  switch (set) {
    case 0: return tab::Resampler_2_3_COEFS;
    case 1: return tab::Resampler_1_2_COEFS;
    default: return tab::Resampler_1_3_COEFS;
  }
}

void resampler_init(DownResampler* r, int fs_in_hz) {
  std::memset(r, 0, sizeof(*r));
  if (fs_in_hz == 12000) {
    r->coef_set = 0;
    r->fir_fracs = 2;
  } else if (fs_in_hz == 16000) {
    r->coef_set = 1;
    r->fir_fracs = 1;
  } else {
    r->coef_set = 2;
    r->fir_fracs = 1;
  }
  r->batch_size = fs_in_hz / 100;
  r->inv_ratio_q16 = ((fs_in_hz << 14) / kApiRate) << 2;
  while (smulww(r->inv_ratio_q16, kApiRate) < fs_in_hz) r->inv_ratio_q16++;
}

// Runs the output high-pass on `in` as it goes: the two recursive filters share one loop, so
// their dependency chains overlap instead of running one pass after the other.
void resample(DownResampler* r, HighPass* hp, int16_t* out, const int16_t* in, int in_len) {
  constexpr int kTaps = kRESAMPLER_DOWN_ORDER_FIR;
  const int16_t* coefs = resampler_coefs(r->coef_set);
  const int16_t* fir = &coefs[2];
  int32_t buf[kRESAMPLER_MAX_BATCH_SIZE_IN + kTaps];
  std::memcpy(buf, r->fir, sizeof(r->fir));
  // Filter states in locals, so that the stores into buf do not force them back to memory.
  HighPass h = *hp;
  int32_t iir0 = r->iir[0];
  int32_t iir1 = r->iir[1];
  const int32_t c0 = coefs[0];
  const int32_t c1 = coefs[1];
  int n = 0;
  for (;;) {
    n = in_len < r->batch_size ? in_len : r->batch_size;
    for (int k = 0; k < n; ++k) {
      const int32_t v = add32(iir0, shl32(h.step(in[k]), 8));
      buf[kTaps + k] = v;
      const int32_t v2 = shl32(v, 2);
      iir0 = smlawb(iir1, v2, c0);
      iir1 = smulwb(v2, c1);
    }
    const int32_t max_index_q16 = n << 16;
    if (r->fir_fracs == 1) {
      for (int32_t ix = 0; ix < max_index_q16; ix += r->inv_ratio_q16) {
        const int32_t* p = &buf[ix >> 16];
        int32_t acc = smulwb(add32(p[0], p[11]), fir[0]);
        acc = smlawb(acc, add32(p[1], p[10]), fir[1]);
        acc = smlawb(acc, add32(p[2], p[9]), fir[2]);
        acc = smlawb(acc, add32(p[3], p[8]), fir[3]);
        acc = smlawb(acc, add32(p[4], p[7]), fir[4]);
        acc = smlawb(acc, add32(p[5], p[6]), fir[5]);
        *out++ = sat16(rshift_round(acc, 6));
      }
    } else {
      for (int32_t ix = 0; ix < max_index_q16; ix += r->inv_ratio_q16) {
        const int32_t* p = &buf[ix >> 16];
        const int phase = smulwb(ix & 0xFFFF, r->fir_fracs);
        const int16_t* c = &fir[(kTaps / 2) * phase];
        int32_t acc = smulwb(p[0], c[0]);
        for (int t = 1; t < 6; ++t) acc = smlawb(acc, p[t], c[t]);
        const int16_t* c2 = &fir[(kTaps / 2) * (r->fir_fracs - 1 - phase)];
        for (int t = 0; t < 6; ++t) acc = smlawb(acc, p[11 - t], c2[t]);
        *out++ = sat16(rshift_round(acc, 6));
      }
    }
    in += n;
    in_len -= n;
    if (in_len > 0) {
      std::memcpy(buf, &buf[n], sizeof(int32_t) * kTaps);
    } else {
      break;
    }
  }
  std::memcpy(r->fir, &buf[n], sizeof(int32_t) * kTaps);
  r->iir[0] = iir0;
  r->iir[1] = iir1;
  *hp = h;
}

// ---------------------------------------------------------------------------------------------
// One frame: decode or conceal, then the output stages.

int decode_frame(DecoderState* s, int16_t* out, int* out_len, const uint8_t* data, int32_t bytes,
                 bool lost, int32_t* used_bytes) {
  FrameParams p;
  std::memset(&p, 0, sizeof(p));
  int ret = 0;
  int len = s->frame_length;
  *used_bytes = 0;
  if (!lost) {
    const int fs_old = s->fs_khz;
    if (s->frames_decoded == 0) range_init(&s->rc, data, bytes);
    int q[kMaxFrame];
    decode_parameters(s, &p, q);
    if (s->rc.error) {
      s->bytes_left = 0;
      lost = true;
      set_internal_rate(s, fs_old);
      *used_bytes = s->rc.length;
      ret = s->rc.error == kRANGE_CODER_DEC_PAYLOAD_TOO_LONG ? kDecPayloadTooLarge : kDecPayloadError;
    } else {
      *used_bytes = s->rc.length - s->bytes_left;
      s->frames_decoded++;
      len = s->frame_length;
      decode_core(s, &p, out, q);
      plc(s, &p, out, false);
      s->loss_count = 0;
      s->prev_signal_type = p.signal_type;
      s->first_frame_after_reset = 0;
    }
  }
  if (lost) plc(s, &p, out, true);

  std::memcpy(s->out_buf, out, sizeof(int16_t) * static_cast<size_t>(len));
  glue_frames(s, out, len);
  comfort_noise(s, &p, out, len);
  *out_len = len;
  s->lag_prev = p.pitch_lag[kSubframes - 1];
  return ret;
}

}  // namespace

int get_decoder_size(int32_t* size_bytes) {
  *size_bytes = static_cast<int32_t>(sizeof(DecoderState));
  return 0;
}

int init_decoder(void* state) {
  DecoderState* s = static_cast<DecoderState*>(state);
  std::memset(s, 0, sizeof(*s));
  set_internal_rate(s, 24);
  s->first_frame_after_reset = 1;
  s->prev_inv_gain_q16 = 65536;
  cng_reset(s);
  plc_reset(s);
  return 0;
}

int decode(void* state, DecoderControl* control, int lost_flag, const uint8_t* payload,
           int32_t payload_bytes, int16_t* samples_out, int16_t* samples_written) {
  DecoderState* s = static_cast<DecoderState*>(state);
  *samples_written = 0;
  if (control->api_sample_rate != kApiRate) return kDecInvalidSamplingFrequency;
  if (payload == nullptr || payload_bytes < 0) {
    payload_bytes = 0;
    lost_flag = 1;
  }
  int ret = 0;
  if (s->more_frames == 0) s->frames_decoded = 0;
  if (s->more_frames == 0 && lost_flag == 0 && payload_bytes > kMAX_ARITHM_BYTES) {
    lost_flag = 1;
    ret = kDecPayloadTooLarge;
  }
  const int prev_fs = s->fs_khz;
  int16_t internal[kMaxFrame];
  int len = 0;
  int32_t used = 0;
  ret += decode_frame(s, internal, &len, payload, payload_bytes, lost_flag != 0, &used);

  if (used) {
    if (s->bytes_left > 0 && s->frame_termination == kSILK_MORE_FRAMES &&
        s->frames_decoded < kSILK_MAX_FRAMES_PER_PACKET) {
      s->more_frames = 1;
    } else {
      s->more_frames = 0;
      s->frames_in_packet = s->frames_decoded;
      if (s->vad_flag == kVOICE_ACTIVITY) {
        if (s->frame_termination == kSILK_LAST_FRAME) {
          s->no_fec_counter++;
          if (s->no_fec_counter > kNO_LBRR_THRES) s->inband_fec_offset = 0;
        } else if (s->frame_termination == kSILK_LBRR_VER1) {
          s->inband_fec_offset = 1;
          s->no_fec_counter = 0;
        } else if (s->frame_termination == kSILK_LBRR_VER2) {
          s->inband_fec_offset = 2;
          s->no_fec_counter = 0;
        }
      }
    }
  }

  if (s->fs_khz * 1000 != kApiRate) {
    if (prev_fs != s->fs_khz || s->prev_api_rate != kApiRate) resampler_init(&s->resampler, s->fs_khz * 1000);
    HighPass hp(s);
    resample(&s->resampler, &hp, samples_out, internal, len);
    hp.store(s);
    *samples_written = static_cast<int16_t>((len * kApiRate) / (s->fs_khz * 1000));
  } else {
    high_pass(s, internal, len);
    std::memcpy(samples_out, internal, sizeof(int16_t) * static_cast<size_t>(len));
    *samples_written = static_cast<int16_t>(len);
  }
  s->prev_api_rate = kApiRate;

  control->frame_size = kApiRate / 50;
  control->frames_per_packet = s->frames_in_packet;
  control->in_band_fec_offset = s->inband_fec_offset;
  control->more_internal_decoder_frames = s->more_frames;
  return ret;
}

}  // namespace silk
}  // namespace ptt
