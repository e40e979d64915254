// AudioResampler: exact output counts however the stream is cut, the audio survives, set-up rules.
#include "media/audio_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace ptt {
namespace {

// Input is interleaved S16 at in_rate with in_channels; output is one planar S16 channel at 16000
// Hz, so a single output plane is all that convert ever writes.
ResampleSettings to_16k_mono(int in_rate, int in_channels) {
  return {in_channels, in_rate, AV_SAMPLE_FMT_S16, 1, 16000, AV_SAMPLE_FMT_S16P};
}

// Runs n input samples per channel (a 440 Hz tone) through in chunks, then flushes.
std::vector<int16_t> resample_all(AudioResampler& r, int n, int chunk, int channels) {
  // The tone is generated at the resampler's own input rate, so 440 Hz stays 440 Hz whatever the
  // row's rate is.
  const int rate = r.settings().in_sample_rate;
  std::vector<int16_t> in(static_cast<size_t>(n) * channels);
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < channels; ++c) {
      // Every channel gets the same sample, interleaved as frame i times channels plus c.
      in[static_cast<size_t>(i) * channels + c] =
          static_cast<int16_t>(10000 * std::sin(2 * M_PI * 440 * i / rate));
    }
  }
  std::vector<int16_t> out;
  // The last chunk may be short: 289 samples in chunks of 288 give one call of 288 and one of 1.
  for (int done = 0; done < n; done += chunk) {
    const int len = std::min(chunk, n - done);
    // Sized in int16 elements because the output is mono S16, so one output sample is one element.
    std::vector<int16_t> buf(static_cast<size_t>(r.max_output_samples(len)));
    const size_t bytes = r.convert(reinterpret_cast<const uint8_t*>(&in[static_cast<size_t>(done) * channels]),
                                   len, reinterpret_cast<uint8_t*>(buf.data()));
    // convert reports bytes, and each S16 sample is 2 bytes, hence the halving.
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(bytes / 2));
  }
  // Whatever the filter still holds comes out only through flush; pending_output_samples sizes the
  // tail buffer for it.
  std::vector<int16_t> tail(static_cast<size_t>(r.pending_output_samples()));
  const size_t bytes =
      r.flush(reinterpret_cast<uint8_t*>(tail.data()), static_cast<int>(tail.size()));
  out.insert(out.end(), tail.begin(), tail.begin() + static_cast<long>(bytes / 2));
  return out;
}

// expect is samples times 16000 over in_rate, counted in output samples: 999 at 4000 Hz gives
// 3996, and 1000 stereo frames at 8000 Hz give 2000 because the output has one channel.
struct CountRow {
  int in_rate;
  int channels;
  int samples;
  int chunk;
  size_t expect;
};

// Streams shorter than the filter, remainders, one chunk, many chunks, other ratios, stereo.
const CountRow kCountRows[] = {
    {8000, 1, 1, 288, 2},        {8000, 1, 20, 288, 40},     {8000, 1, 288, 288, 576},
    {8000, 1, 289, 288, 578},    {8000, 1, 8000, 288, 16000}, {8000, 1, 8000, 160, 16000},
    {8000, 2, 1000, 288, 2000},  {16000, 1, 1000, 576, 1000}, {4000, 1, 999, 144, 3996},
};

TEST(AudioResampler, NInputSamplesBecomeExactlyNTimesTheRatio) {
  for (const auto& row : kCountRows) {
    SCOPED_TRACE(::testing::Message() << row.in_rate << " Hz x" << row.channels << ", "
                                      << row.samples << " in chunks of " << row.chunk);
    AudioResampler r(to_16k_mono(row.in_rate, row.channels));
    ASSERT_TRUE(r.init());
    EXPECT_EQ(resample_all(r, row.samples, row.chunk, row.channels).size(), row.expect);
    // After the flush nothing may remain, however the input was cut.
    EXPECT_EQ(r.pending_output_samples(), 0);
  }
}

TEST(AudioResampler, ToneKeepsItsLevelAndStartsOnTime) {
  AudioResampler r(to_16k_mono(8000, 1));
  ASSERT_TRUE(r.init());
  const std::vector<int16_t> out = resample_all(r, 8000, 288, 1);
  ASSERT_EQ(out.size(), 16000u);
  double sum = 0;
  // The first and last 1000 samples are left out to avoid the edges; a sine of amplitude 10000 has
  // an RMS of 10000 over root 2, about 7071.
  for (size_t i = 1000; i < 15000; ++i) sum += double(out[i]) * out[i];
  EXPECT_NEAR(std::sqrt(sum / 14000), 10000 / std::sqrt(2.0), 200);
  // No delay added: the sine at 16000 Hz lines up with the input's time axis.
  for (size_t i : {4000u, 4010u, 8003u}) {
    // Output sample i sits at time i/16000 s, so it must match the ideal 440 Hz sine at that time
    // within 400.
    EXPECT_NEAR(out[i], 10000 * std::sin(2 * M_PI * 440 * double(i) / 16000), 400) << i;
  }
}

TEST(AudioResampler, SetupRules) {
  AudioResampler twice(to_16k_mono(8000, 1));
  EXPECT_TRUE(twice.init());
  // A second init on the same object is refused.
  EXPECT_FALSE(twice.init());

  // In order: zero input rate, zero input channels, two planar output channels, and planar stereo
  // input.
  const ResampleSettings bad[] = {
      {1, 0, AV_SAMPLE_FMT_S16, 1, 16000, AV_SAMPLE_FMT_S16P},
      {0, 8000, AV_SAMPLE_FMT_S16, 1, 16000, AV_SAMPLE_FMT_S16P},
      {1, 8000, AV_SAMPLE_FMT_S16, 2, 16000, AV_SAMPLE_FMT_S16P},  // two planes, one pointer
      {2, 8000, AV_SAMPLE_FMT_S16P, 1, 16000, AV_SAMPLE_FMT_S16P},
  };
  for (const auto& settings : bad) {
    AudioResampler r(settings);
    EXPECT_FALSE(r.init());
    // A resampler whose init failed must turn any convert into 0 bytes written.
    int16_t in[4] = {0};
    int16_t out[64];
    EXPECT_EQ(r.convert(reinterpret_cast<const uint8_t*>(in), 4, reinterpret_cast<uint8_t*>(out)),
              0u);
  }
}

}  // namespace
}  // namespace ptt
