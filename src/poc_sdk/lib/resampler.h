// Whole-buffer sample-rate conversion of mono 16-bit PCM with a windowed-sinc filter (band
// limited to the lower of the two rates). Used for local files, which are converted once.
// Thread: pure function.
#pragma once

#include <cstdint>
#include <vector>

namespace ptt {
namespace poc {

std::vector<int16_t> resample(const std::vector<int16_t>& in, uint32_t from_rate,
                              uint32_t to_rate);

}  // namespace poc
}  // namespace ptt
