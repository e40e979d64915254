/*
 * Sets up and checks the range decoder whose symbol reads live in the header. range_init copies
 * the payload and seeds base and range, range_length counts the bits read, and range_check_end
 * tests the final padding.
 */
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

int32_t range_length(const RangeDecoder* rc, int32_t* bytes) {
  // Right after range_init, index 0 and range 0xFFFF give clz32(0xFFFE) = 16, so bits = 2 and
  // bytes = 1.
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
