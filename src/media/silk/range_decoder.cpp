#include "media/silk/range_decoder.h"

#include <cstring>

#include "media/silk/fixed_point.h"

namespace ptt {
namespace silk {

void range_init(RangeDecoder* rc, const uint8_t* data, int32_t length) {
  if (length > kMAX_ARITHM_BYTES) {
    rc->error = kRANGE_CODER_DEC_PAYLOAD_TOO_LONG;
    return;
  }
  if (length > 0) std::memcpy(rc->buffer, data, static_cast<size_t>(length));
  rc->length = length < 0 ? 0 : length;
  rc->index = 0;
  rc->base = (uint32_t{rc->buffer[0]} << 24) | (uint32_t{rc->buffer[1]} << 16) |
             (uint32_t{rc->buffer[2]} << 8) | uint32_t{rc->buffer[3]};
  rc->range = 0xFFFF;
  rc->error = 0;
}

namespace {

inline uint32_t next_byte(RangeDecoder* rc) {
  // The first four bytes went into the initial base; reading stops at the payload's length
  // counted from there, so up to four bytes come from beyond the payload.
  if (rc->index < rc->length) {
    return rc->buffer[4 + rc->index++];
  }
  return 0;
}

}  // namespace

int range_decode(RangeDecoder* rc, const uint16_t* cdf, int start) {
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
  base -= range * low;
  const uint32_t range32 = range * (high - low);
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
      base = (base << 8) | next_byte(rc);
    }
    base = (base << 8) | next_byte(rc);
  }
  if (new_range == 0) {
    rc->error = kRANGE_CODER_ZERO_INTERVAL_WIDTH;
    return 0;
  }
  rc->base = base;
  rc->range = new_range;
  return ix;
}

int32_t range_length(const RangeDecoder* rc, int32_t* bytes) {
  const int32_t bits = (rc->index << 3) + clz32(static_cast<int32_t>(rc->range - 1)) - 14;
  *bytes = (bits + 7) >> 3;
  return bits;
}

void range_check_end(RangeDecoder* rc) {
  int32_t bytes = 0;
  const int32_t bits = range_length(rc, &bytes);
  if (bytes - 1 >= rc->length || bytes < 1) {
    rc->error = kRANGE_CODER_DECODER_CHECK_FAILED;
    return;
  }
  if (bits & 7) {
    const int mask = 0xFF >> (bits & 7);
    if ((rc->buffer[bytes - 1] & mask) != mask) {
      rc->error = kRANGE_CODER_DECODER_CHECK_FAILED;
    }
  }
}

}  // namespace silk
}  // namespace ptt
