// Fixed-point arithmetic of the SILK decoder: 32-bit words, 16-bit coefficients, and the
// truncation and rounding the decoder's output depends on bit for bit.
// Overflow wraps modulo 2^32 on purpose (the bitstream's arithmetic is defined that way); the
// helpers compute in 64 bits or unsigned so that no signed overflow occurs in C++.
// Thread: pure functions.
#pragma once

#include <cstdint>

namespace ptt {
namespace silk {

inline int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
inline int32_t add32(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
inline int32_t sub32(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
inline int32_t mul32(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }
inline int32_t shl32(int32_t a, int s) { return static_cast<int32_t>(static_cast<uint32_t>(a) << s); }

// (a * low 16 bits of b as signed) >> 16
inline int32_t smulwb(int32_t a, int32_t b) {
  return wrap32((static_cast<int64_t>(a) * static_cast<int16_t>(b)) >> 16);
}
inline int32_t smlawb(int32_t acc, int32_t a, int32_t b) { return add32(acc, smulwb(a, b)); }
// (a * b) >> 16 with a 64-bit product
inline int32_t smulww(int32_t a, int32_t b) { return wrap32((static_cast<int64_t>(a) * b) >> 16); }
inline int32_t smlaww(int32_t acc, int32_t a, int32_t b) { return add32(acc, smulww(a, b)); }
// (a * b) >> 32
inline int32_t smmul(int32_t a, int32_t b) { return wrap32((static_cast<int64_t>(a) * b) >> 32); }
// 16 x 16 products of the low halves
inline int32_t smulbb(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<int16_t>(a)) * static_cast<int16_t>(b);
}
inline int32_t smlabb(int32_t acc, int32_t a, int32_t b) { return add32(acc, smulbb(a, b)); }

inline int32_t rshift_round(int32_t a, int s) {
  return s == 1 ? (a >> 1) + (a & 1) : ((a >> (s - 1)) + 1) >> 1;
}
inline int64_t rshift_round64(int64_t a, int s) { return ((a >> (s - 1)) + 1) >> 1; }

inline int16_t sat16(int32_t a) {
  return static_cast<int16_t>(a > 32767 ? 32767 : (a < -32768 ? -32768 : a));
}
inline int32_t add_sat32(int32_t a, int32_t b) {
  int64_t s = static_cast<int64_t>(a) + b;
  return s > INT32_MAX ? INT32_MAX : (s < INT32_MIN ? INT32_MIN : static_cast<int32_t>(s));
}
inline int32_t lshift_sat32(int32_t a, int s) {
  int64_t v = static_cast<int64_t>(a) * (int64_t{1} << s);
  return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

inline int clz32(int32_t x) {
  return x == 0 ? 32 : __builtin_clz(static_cast<uint32_t>(x));
}
inline int32_t abs32(int32_t a) { return a < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(a)) : a; }

// Linear-congruential noise of the decoder.
inline int32_t next_rand(int32_t seed) {
  return static_cast<int32_t>(907633515u + static_cast<uint32_t>(seed) * 196314165u);
}

// a / b in Q(res) with about 32 bits of precision from a 14-bit first guess and one refinement.
inline int32_t div32_varq(int32_t a, int32_t b, int res) {
  int a_head = clz32(abs32(a)) - 1;
  int32_t a_nrm = shl32(a, a_head);
  int b_head = clz32(abs32(b)) - 1;
  int32_t b_nrm = shl32(b, b_head);
  int32_t b_inv = (INT32_MAX >> 2) / static_cast<int16_t>(b_nrm >> 16);
  int32_t result = smulwb(a_nrm, b_inv);
  a_nrm = sub32(a_nrm, shl32(smmul(b_nrm, result), 3));
  result = smlawb(result, a_nrm, b_inv);
  int lshift = 29 + a_head - b_head - res;
  if (lshift <= 0) return lshift_sat32(result, -lshift);
  return lshift < 32 ? result >> lshift : 0;
}

// 1 / b in Q(res).
inline int32_t inverse32_varq(int32_t b, int res) {
  int b_head = clz32(abs32(b)) - 1;
  int32_t b_nrm = shl32(b, b_head);
  int32_t b_inv = (INT32_MAX >> 2) / static_cast<int16_t>(b_nrm >> 16);
  int32_t result = shl32(b_inv, 16);
  int32_t err = shl32(sub32(int32_t{1} << 29, smulwb(b_nrm, b_inv)), 3);
  result = smlaww(result, err, b_inv);
  int lshift = 61 - b_head - res;
  if (lshift <= 0) return lshift_sat32(result, -lshift);
  return lshift < 32 ? result >> lshift : 0;
}

}  // namespace silk
}  // namespace ptt
