// Pitch-period insertion and removal with a linear cross-fade.
#include "poc_sdk/lib/time_scale.h"

#include <cmath>

namespace ptt {
namespace poc {
namespace {

// The lag in [kMinScalePeriod, kMaxScalePeriod] at which the frame's start best matches what
// follows it (normalised correlation).
size_t best_period(const int16_t* in, size_t n) {
  size_t best = kMaxScalePeriod;
  double best_score = -2;
  for (size_t p = kMinScalePeriod; p <= kMaxScalePeriod && 2 * p <= n; ++p) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t k = 0; k < p; ++k) {
      const double x = in[k], y = in[k + p];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    const double score = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
    if (score > best_score) {
      best_score = score;
      best = p;
    }
  }
  return best;
}

int16_t mix(int16_t a, int16_t b, size_t k, size_t p) {
  // Weight of b rises from about 0 to about 1 over the seam.
  const double w = static_cast<double>(k + 1) / static_cast<double>(p + 1);
  return static_cast<int16_t>(std::lround(a * (1 - w) + b * w));
}

}  // namespace

size_t time_scale(const int16_t* in, size_t n, bool longer, std::vector<int16_t>* out) {
  const size_t p = best_period(in, n);
  if (longer) {
    // in[0, 2p) then a seam from in[p, 2p) back into in[0, p), then in[p, n): one period more.
    out->insert(out->end(), in, in + p);
    for (size_t k = 0; k < p; ++k) out->push_back(mix(in[p + k], in[k], k, p));
    out->insert(out->end(), in + p, in + n);
  } else {
    // A seam from in[0, p) into in[p, 2p), then in[2p, n): one period less.
    for (size_t k = 0; k < p; ++k) out->push_back(mix(in[k], in[p + k], k, p));
    out->insert(out->end(), in + 2 * p, in + n);
  }
  return p;
}

double frame_rms(const int16_t* in, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(in[i]) * in[i];
  return n == 0 ? 0 : std::sqrt(sum / static_cast<double>(n));
}

}  // namespace poc
}  // namespace ptt
