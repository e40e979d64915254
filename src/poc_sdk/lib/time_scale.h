// Changes the length of one decoded 20 ms frame by one pitch period (2.5 to 10 ms) without
// changing its pitch: a period is repeated or left out where the signal repeats best, with a
// cross-fade over the seam. The playout uses it to move its delay a little at a time in speech,
// where dropping or concealing a whole frame would be heard.
// Thread: none; pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ptt {
namespace poc {

constexpr size_t kMinScalePeriod = 40;   // 2.5 ms at 16 kHz (400 Hz voice)
constexpr size_t kMaxScalePeriod = 160;  // 10 ms (100 Hz voice); two fit into a frame

// Appends `in` (n samples, n >= 2 * kMaxScalePeriod) to *out, one period longer (longer) or
// shorter; returns the period.
size_t time_scale(const int16_t* in, size_t n, bool longer, std::vector<int16_t>* out);

// Root mean square of n samples.
double frame_rms(const int16_t* in, size_t n);

}  // namespace poc
}  // namespace ptt
