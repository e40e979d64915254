// Range decoder of the SILK bitstream: 16-bit CDFs in Q16, a 32-bit base and a 16-bit range,
// renormalised one or two bytes at a time. Errors are sticky: once set, every symbol reads 0.
// Thread: owned by one decoder state.
#pragma once

#include <cstdint>

#include "media/silk/silk_tables.h"

namespace ptt {
namespace silk {

struct RangeDecoder {
  int32_t length;  // payload bytes
  int32_t index;   // bytes consumed after the first four
  uint32_t base;
  uint32_t range;
  int32_t error;   // 0 or a kRANGE_CODER_... code
  // A copy of the payload: later frames of a packet keep decoding from it. Bytes past the
  // payload hold what an earlier packet left there, as the format's reference decoder does.
  uint8_t buffer[kMAX_ARITHM_BYTES + 8];
};

void range_init(RangeDecoder* rc, const uint8_t* data, int32_t length);


inline uint32_t range_next_byte(RangeDecoder* rc) {
  // The first four bytes went into the initial base; reading stops at the payload's length
  // counted from there, so up to four bytes come from beyond the payload.
  if (rc->index < rc->length) {
    return rc->buffer[4 + rc->index++];
  }
  return 0;
}

// Takes the chosen symbol's interval (base already reduced by its low end, range32 its width
// in the current scale) and renormalises; returns `symbol`, or 0 with the error set.
inline int range_narrow(RangeDecoder* rc, uint32_t base, uint32_t range32, int symbol) {
  uint32_t new_range;
  if (range32 & 0xFF000000u) {
    new_range = range32 >> 16;
  } else {
    if (range32 & 0xFFFF0000u) {
      new_range = range32 >> 8;
      if (base >> 24) {
        rc->error = kRANGE_CODER_NORMALIZATION_FAILED;
        return 0;
      }
    } else {
      new_range = range32;
      if (base >> 16) {
        rc->error = kRANGE_CODER_NORMALIZATION_FAILED;
        return 0;
      }
      base = (base << 8) | range_next_byte(rc);
    }
    base = (base << 8) | range_next_byte(rc);
  }
  if (new_range == 0) {
    rc->error = kRANGE_CODER_ZERO_INTERVAL_WIDTH;
    return 0;
  }
  rc->base = base;
  rc->range = new_range;
  return symbol;
}

// Decodes one symbol with `cdf` (n + 1 ascending entries from 0 to 65535), searching from
// symbol `start`. Returns 0 when the decoder is in error. Inline: it runs for every symbol.
inline int range_decode(RangeDecoder* rc, const uint16_t* cdf, int start) {
  if (rc->error) return 0;
  const uint32_t range = rc->range;
  uint32_t base = rc->base;
  int ix = start;
  uint32_t high = cdf[ix];
  uint32_t low;
  if (range * high > base) {
    for (;;) {
      low = cdf[--ix];
      if (range * low <= base) break;
      high = low;
      if (high == 0) {
        rc->error = kRANGE_CODER_CDF_OUT_OF_RANGE;
        return 0;
      }
    }
  } else {
    for (;;) {
      low = high;
      high = cdf[++ix];
      if (range * high > base) {
        --ix;
        break;
      }
      if (high == 0xFFFF) {
        rc->error = kRANGE_CODER_CDF_OUT_OF_RANGE;
        return 0;
      }
    }
  }
  return range_narrow(rc, base - range * low, range * (high - low), ix);
}

// range_decode() for a CDF known to be ascending over its `symbols` + 1 entries: the symbol is
// found by counting instead of searching, which gives the same symbol, state and errors.
inline int range_decode_sized(RangeDecoder* rc, const uint16_t* cdf, int symbols) {
  if (rc->error) return 0;
  const uint32_t range = rc->range;
  uint32_t base = rc->base;
  int ix = 0;
  for (int j = 1; j <= symbols; ++j) ix += range * cdf[j] <= base ? 1 : 0;
  if (ix == symbols) {
    rc->error = kRANGE_CODER_CDF_OUT_OF_RANGE;
    return 0;
  }
  const uint32_t low = cdf[ix];
  const uint32_t high = cdf[ix + 1];
  return range_narrow(rc, base - range * low, range * (high - low), ix);
}

// range_decode() for a binary CDF {0, cdf1, 65535} searched from symbol 1, without the loops:
// the same symbol, state and errors.
inline int range_decode_bit(RangeDecoder* rc, uint32_t cdf1) {
  if (rc->error) return 0;
  const uint32_t range = rc->range;
  uint32_t base = rc->base;
  const uint32_t split = range * cdf1;
  const int bit = split <= base ? 1 : 0;
  // Out of range only past the top of the CDF, where bit is 1 anyway.
  if (range * 0xFFFFu <= base) {
    rc->error = kRANGE_CODER_CDF_OUT_OF_RANGE;
    return 0;
  }
  // Chosen by mask, not by branch: the bits (signs above all) are close to random.
  const uint32_t mask = 0u - static_cast<uint32_t>(bit);
  const uint32_t low = split & mask;
  const uint32_t range32 = split + (mask & (range * (0xFFFFu - cdf1) - split));
  return range_narrow(rc, base - low, range32, bit);
}

// Bits consumed so far (rounded up to whole bytes in *bytes).
int32_t range_length(const RangeDecoder* rc, int32_t* bytes);

// When the payload is used up exactly: the unused bits of the last byte must be ones.
void range_check_end(RangeDecoder* rc);

}  // namespace silk
}  // namespace ptt
