// libswresample behind a small interface; the only place besides the MP3 writer that calls FFmpeg.
#include "media/audio_resampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace ptt {

AudioResampler::AudioResampler(const ResampleSettings& settings) : _settings(settings) {}

AudioResampler::~AudioResampler() { swr_free(&_swr); }

bool AudioResampler::init() {
  if (_swr != nullptr) return false;
  if (_settings.in_channels <= 0 || _settings.out_channels <= 0 ||
      _settings.in_sample_rate <= 0 || _settings.out_sample_rate <= 0) {
    return false;
  }
  // One data pointer per side: planar formats are only supported with a single channel.
  if ((av_sample_fmt_is_planar(static_cast<AVSampleFormat>(_settings.in_sample_fmt)) &&
       _settings.in_channels > 1) ||
      (av_sample_fmt_is_planar(static_cast<AVSampleFormat>(_settings.out_sample_fmt)) &&
       _settings.out_channels > 1)) {
    return false;
  }
  AVChannelLayout out_layout;
  AVChannelLayout in_layout;
  av_channel_layout_default(&out_layout, _settings.out_channels);
  av_channel_layout_default(&in_layout, _settings.in_channels);
  const int made = swr_alloc_set_opts2(
      &_swr, &out_layout, static_cast<AVSampleFormat>(_settings.out_sample_fmt),
      _settings.out_sample_rate, &in_layout, static_cast<AVSampleFormat>(_settings.in_sample_fmt),
      _settings.in_sample_rate, 0, nullptr);
  av_channel_layout_uninit(&out_layout);
  av_channel_layout_uninit(&in_layout);
  if (made < 0 || _swr == nullptr) {
    swr_free(&_swr);
    return false;
  }
  if (swr_init(_swr) < 0) {
    // A context that failed to initialise must not be used; a later init may try again.
    swr_free(&_swr);
    return false;
  }
  return true;
}

int AudioResampler::max_output_samples(int in_samples) const {
  if (in_samples <= 0) return 0;
  return static_cast<int>(av_rescale_rnd(in_samples, _settings.out_sample_rate,
                                         _settings.in_sample_rate, AV_ROUND_UP));
}

int AudioResampler::pending_output_samples() const {
  if (_swr == nullptr) return 0;
  const int n = swr_get_out_samples(_swr, 0);
  return n > 0 ? n : 0;
}

size_t AudioResampler::_bytes_for(int out_samples) const {
  const int bytes = av_get_bytes_per_sample(static_cast<AVSampleFormat>(_settings.out_sample_fmt));
  const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(_settings.out_sample_fmt));
  const int per_sample = planar ? bytes : bytes * _settings.out_channels;
  return static_cast<size_t>(out_samples) * static_cast<size_t>(per_sample);
}

size_t AudioResampler::convert(const uint8_t* input, int in_samples, uint8_t* output) {
  if (_swr == nullptr || in_samples <= 0) return 0;
  const int capacity = max_output_samples(in_samples);
  uint8_t* out_planes[1] = {output};
  const uint8_t* in_planes[1] = {input};
  const int got = swr_convert(_swr, out_planes, capacity, in_planes, in_samples);
  return got > 0 ? _bytes_for(got) : 0;
}

size_t AudioResampler::flush(uint8_t* output, int capacity) {
  if (_swr == nullptr || capacity <= 0) return 0;
  uint8_t* out_planes[1] = {output};
  // No input: the library pads the filter and returns what it held back.
  const int got = swr_convert(_swr, out_planes, capacity, nullptr, 0);
  return got > 0 ? _bytes_for(got) : 0;
}

}  // namespace ptt
