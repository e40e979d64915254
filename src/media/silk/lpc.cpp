/*
 * Turns quantised NLSFs into stable 16-bit prediction coefficients. nlsf_stabilize spaces the
 * NLSFs to their minimum gaps. nlsf_to_lpc interpolates their cosines, builds two polynomials from
 * the even and odd ones with cos_poly and combines them, chirping until the coefficients fit 16
 * bits. nlsf_to_lpc_stable tests the result with lpc_unstable and chirps harder until it passes,
 * or zeroes it.
 */
#include "media/silk/lpc.h"

#include <algorithm>

#include "media/silk/fixed_point.h"
#include "media/silk/silk_tables.h"

namespace ptt {
namespace silk {

// dmin holds order + 1 gaps: one below the first NLSF, one between each pair of neighbours, and
// one above the last against 1 << 15. Each pass repairs only the worst gap. For example, dmin
// {100, 200, 100} and nlsf {1000, 1100} give gaps 900, -100 and 31568, so the pair is centred at
// 1050 and becomes {950, 1150}.
void nlsf_stabilize(int32_t* nlsf, const int32_t* dmin, int order) {
  const int L = order;
  for (int loop = 0; loop < kNLSF_STABILIZE_MAX_LOOPS; ++loop) {
    // Find the tightest spot, counting the two ends.
    int32_t min_diff = nlsf[0] - dmin[0];
    int at = 0;
    for (int i = 1; i < L; ++i) {
      const int32_t d = nlsf[i] - (nlsf[i - 1] + dmin[i]);
      if (d < min_diff) {
        min_diff = d;
        at = i;
      }
    }
    const int32_t last = (1 << 15) - (nlsf[L - 1] + dmin[L]);
    if (last < min_diff) {
      min_diff = last;
      at = L;
    }
    if (min_diff >= 0) return;

    if (at == 0) {
      nlsf[0] = dmin[0];
    } else if (at == L) {
      nlsf[L - 1] = (1 << 15) - dmin[L];
    } else {
      // Move the pair apart around its centre, keeping the centre inside its feasible span.
      int32_t lo = 0;
      // lo leaves room for every gap below the pair plus half of the pair's own gap, and hi does
      // the same above it; the example gives lo = 200 and hi = 32568.
      for (int k = 0; k < at; ++k) lo += dmin[k];
      lo += dmin[at] >> 1;
      int32_t hi = 1 << 15;
      for (int k = L; k > at; --k) hi -= dmin[k];
      hi -= dmin[at] - (dmin[at] >> 1);
      int32_t centre = rshift_round(nlsf[at - 1] + nlsf[at], 1);
      // Bounds may cross on hostile input; the lower bound is applied last, as a limit macro does.
      if (lo > hi) {
        centre = centre > lo ? lo : (centre < hi ? hi : centre);
      } else {
        centre = centre < lo ? lo : (centre > hi ? hi : centre);
      }
      nlsf[at - 1] = centre - (dmin[at] >> 1);
      nlsf[at] = nlsf[at - 1] + dmin[at];
    }
  }

  // Fallback: sort, then clamp from both ends.
  for (int i = 1; i < L; ++i) {
    const int32_t v = nlsf[i];
    int j = i - 1;
    while (j >= 0 && v < nlsf[j]) {
      nlsf[j + 1] = nlsf[j];
      --j;
    }
    nlsf[j + 1] = v;
  }
  // The backward pass runs last, so where the two passes conflict the upper bounds win over the
  // lower ones.
  nlsf[0] = std::max(nlsf[0], dmin[0]);
  for (int i = 1; i < L; ++i) nlsf[i] = std::max(nlsf[i], nlsf[i - 1] + dmin[i]);
  nlsf[L - 1] = std::min(nlsf[L - 1], (1 << 15) - dmin[L]);
  for (int i = L - 2; i >= 0; --i) nlsf[i] = std::min(nlsf[i], nlsf[i + 1] - dmin[i + 1]);
}

namespace {

// Polynomial with roots at the given cosines (every second entry of c), Q20.
void cos_poly(int32_t* out, const int32_t* c, int half) {
  out[0] = 1 << 20;
  out[1] = -c[0];
  for (int k = 1; k < half; ++k) {
    const int32_t f = c[2 * k];
    // This works in place. out[k + 1] is set from the old out[k - 1] and out[k], and the inner
    // loop runs downward, so the entries it reads still hold the previous pass's values.
    out[k + 1] = sub32(shl32(out[k - 1], 1),
                       static_cast<int32_t>(rshift_round64(static_cast<int64_t>(f) * out[k], 20)));
    for (int n = k; n > 1; --n) {
      out[n] = add32(out[n], sub32(out[n - 2], static_cast<int32_t>(rshift_round64(
                                                   static_cast<int64_t>(f) * out[n - 1], 20))));
    }
    out[1] = sub32(out[1], f);
  }
}

void bandwidth_expand32(int32_t* a, int order, int32_t chirp_q16) {
  int32_t c = chirp_q16;
  for (int i = 0; i < order - 1; ++i) {
    a[i] = smulww(a[i], c);
    c = smulww(chirp_q16, c);
  }
  a[order - 1] = smulww(a[order - 1], c);
}

void nlsf_to_lpc(int16_t* a_q12, const int32_t* nlsf, int order) {
  int32_t cos_q20[16];
  for (int k = 0; k < order; ++k) {
    int32_t v = nlsf[k];
    // Valid NLSFs are in [0, 32767]; keep hostile ones on the table.
    v = std::min(std::max(v, int32_t{0}), int32_t{32767});
    // v = 1000 gives f_int = 3 and f_frac = 232, so the result is entry 3 in Q20 plus 232 steps of
    // 1/256 toward entry 4. The clamp keeps f_int + 1 at most 128.
    const int32_t f_int = v >> 8;
    const int32_t f_frac = v - (f_int << 8);
    const int32_t c0 = tab::LSFCosTab_FIX_Q12[f_int];
    const int32_t delta = tab::LSFCosTab_FIX_Q12[f_int + 1] - c0;
    cos_q20[k] = shl32(c0, 8) + delta * f_frac;
  }
  // Arrays of 16 and 9 entries limit order to 16; p uses the even-indexed cosines and q the odd
  // ones.
  const int half = order >> 1;
  int32_t p[9];
  int32_t q[9];
  cos_poly(p, &cos_q20[0], half);
  cos_poly(q, &cos_q20[1], half);

  int32_t a32[16];
  for (int k = 0; k < half; ++k) {
    const int32_t pt = add32(p[k + 1], p[k]);
    const int32_t qt = sub32(q[k + 1], q[k]);
    a32[k] = -rshift_round(add32(pt, qt), 9);
    a32[order - k - 1] = rshift_round(sub32(qt, pt), 9);
  }

  // Keep the coefficients within 16 bits.
  int i = 0;
  for (; i < 10; ++i) {
    int32_t maxabs = 0;
    int idx = 0;
    for (int k = 0; k < order; ++k) {
      const int32_t a = abs32(a32[k]);
      if (a > maxabs) {
        maxabs = a;
        idx = k;
      }
    }
    if (maxabs <= 32767) break;
    maxabs = std::min(maxabs, int32_t{98369});
    // maxabs = 40000 at idx 0 gives 65470 - 16367 * 7233 / 10000 = 53632; the cap at 98369 keeps
    // the product below 2^31.
    const int32_t sc_q16 = 65470 - ((65470 >> 2) * (maxabs - 32767)) / ((maxabs * (idx + 1)) >> 2);
    bandwidth_expand32(a32, order, sc_q16);
  }
  if (i == 10) {
    for (int k = 0; k < order; ++k) a32[k] = sat16(a32[k]);
  }
  for (int k = 0; k < order; ++k) a_q12[k] = static_cast<int16_t>(a32[k]);
}

}  // namespace

void bandwidth_expand(int16_t* a, int order, int32_t chirp_q16) {
  const int32_t chirp_minus_one = chirp_q16 - 65536;
  for (int i = 0; i < order - 1; ++i) {
    a[i] = static_cast<int16_t>(rshift_round(chirp_q16 * a[i], 16));
    // chirp + chirp * (chirp - 1) equals chirp squared in Q16, so coefficient i is scaled by the
    // chirp's (i + 1)-th power, up to rounding.
    chirp_q16 += rshift_round(chirp_q16 * chirp_minus_one, 16);
  }
  a[order - 1] = static_cast<int16_t>(rshift_round(chirp_q16 * a[order - 1], 16));
}

bool lpc_unstable(int32_t* inv_gain_q30, const int16_t* a_q12, int order) {
  constexpr int kQA = kLPC_INV_PRED_GAIN_QA;
  constexpr int32_t kLimit = kLPC_INV_PRED_GAIN_A_LIMIT;
  int32_t buf[2][16];
  // Starting in buf[order & 1] makes each step read one buffer and write the other, since the
  // first step writes buf[(order - 1) & 1].
  int32_t* a_new = buf[order & 1];
  for (int k = 0; k < order; ++k) a_new[k] = shl32(a_q12[k], kQA - 12);

  // The gain is written as it goes: a caller may read it after an unstable result.
  int32_t& inv_gain = *inv_gain_q30;
  inv_gain = 1 << 30;
  for (int k = order - 1; k > 0; --k) {
    if (a_new[k] > kLimit || a_new[k] < -kLimit) return true;
    const int32_t rc_q31 = -shl32(a_new[k], 31 - kQA);
    // This is 1 - rc^2 in Q30; inv_gain is multiplied by it once per reflection coefficient, the
    // last one included.
    const int32_t rc_mult1_q30 = (INT32_MAX >> 1) - smmul(rc_q31, rc_q31);
    int32_t rc_mult2_q16 = inverse32_varq(rc_mult1_q30, 46);
    inv_gain = shl32(smmul(inv_gain, rc_mult1_q30), 2);
    int32_t* a_old = a_new;
    a_new = buf[k & 1];
    const int head = clz32(rc_mult2_q16) - 1;
    rc_mult2_q16 = shl32(rc_mult2_q16, head);
    for (int n = 0; n < k; ++n) {
      const int32_t t = sub32(a_old[n], shl32(smmul(a_old[k - n - 1], rc_q31), 1));
      a_new[n] = shl32(smmul(t, rc_mult2_q16), 16 - head);
    }
  }
  if (a_new[0] > kLimit || a_new[0] < -kLimit) return true;
  const int32_t rc_q31 = -shl32(a_new[0], 31 - kQA);
  const int32_t rc_mult1_q30 = (INT32_MAX >> 1) - smmul(rc_q31, rc_q31);
  inv_gain = shl32(smmul(inv_gain, rc_mult1_q30), 2);
  return false;
}

void nlsf_to_lpc_stable(int16_t* a_q12, const int32_t* nlsf_q15, int order) {
  nlsf_to_lpc(a_q12, nlsf_q15, order);
  int i = 0;
  for (; i < kMAX_LPC_STABILIZE_ITERATIONS; ++i) {
    int32_t inv_gain = 0;
    if (!lpc_unstable(&inv_gain, a_q12, order)) break;
    // The chirp is 65536 - (10 + i) * i: 65536 on the first pass, then 65525 and 65512. If the
    // last pass still fails, the coefficients are zeroed below.
    bandwidth_expand(a_q12, order, 65536 - smulbb(10 + i, i));
  }
  if (i == kMAX_LPC_STABILIZE_ITERATIONS) {
    for (int k = 0; k < order; ++k) a_q12[k] = 0;
  }
}

}  // namespace silk
}  // namespace ptt
