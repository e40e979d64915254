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

// Decodes one symbol with `cdf` (n + 1 ascending entries from 0 to 65535), searching from
// symbol `start`. Returns 0 when the decoder is in error.
int range_decode(RangeDecoder* rc, const uint16_t* cdf, int start);

// Bits consumed so far (rounded up to whole bytes in *bytes).
int32_t range_length(const RangeDecoder* rc, int32_t* bytes);

// When the payload is used up exactly: the unused bits of the last byte must be ones.
void range_check_end(RangeDecoder* rc);

}  // namespace silk
}  // namespace ptt
