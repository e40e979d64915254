// Windowed-sinc resampling: 16 zero crossings each side, Blackman window.
#include "poc_sdk/lib/resampler.h"

#include <algorithm>
#include <cmath>

namespace ptt {
namespace poc {

std::vector<int16_t> resample(const std::vector<int16_t>& in, uint32_t from_rate,
                              uint32_t to_rate) {
  // Equal or zero rates, or empty input, return a copy of the input unchanged.
  if (from_rate == to_rate || from_rate == 0 || to_rate == 0 || in.empty()) return in;
  constexpr double kPi = 3.14159265358979323846;
  constexpr int kZeroCrossings = 16;
  const double ratio = static_cast<double>(to_rate) / from_rate;
  // The cutoff is a fraction of the input Nyquist. Going from 48 kHz to 16 kHz, the ratio is 1/3
  // and the cutoff is about 0.323, which filters out what the lower rate cannot hold.
  const double cutoff = std::min(1.0, ratio) * 0.97;  // a little below Nyquist
  // Sixteen sinc zero crossings at this cutoff span 16/cutoff input samples, about 16.5 when
  // upsampling.
  const double half_width = kZeroCrossings / cutoff;  // in input samples
  const size_t out_len = static_cast<size_t>(std::floor(in.size() * ratio));
  std::vector<int16_t> out(out_len);
  const long n_in = static_cast<long>(in.size());
  for (size_t n = 0; n < out_len; ++n) {
    // t is the output sample's position in input samples: going from 16 kHz to 48 kHz, n=3 gives
    // t=1.
    const double t = n / ratio;
    // The window is clipped at the buffer ends, so edge samples use fewer taps.
    const long first = std::max(0L, static_cast<long>(std::ceil(t - half_width)));
    const long last = std::min(n_in - 1, static_cast<long>(std::floor(t + half_width)));
    double acc = 0;
    for (long k = first; k <= last; ++k) {
      const double x = t - k;
      const double arg = kPi * cutoff * x;
      const double sinc = x == 0 ? 1.0 : std::sin(arg) / arg;
      const double w = 0.42 + 0.5 * std::cos(kPi * x / half_width) +
                       0.08 * std::cos(2 * kPi * x / half_width);
      acc += in[static_cast<size_t>(k)] * sinc * w;
    }
    // Scaling by the cutoff brings the filter's gain back to unity.
    acc *= cutoff;
    out[n] = static_cast<int16_t>(std::lround(std::clamp(acc, -32768.0, 32767.0)));
  }
  return out;
}

}  // namespace poc
}  // namespace ptt
