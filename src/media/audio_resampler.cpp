// libswresample behind a small interface; the only place besides the MP3 writer that calls FFmpeg.
#include "media/audio_resampler.h"

#include <algorithm>
#include <cstring>
#include <vector>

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
  if (in_samples <= 0 || _settings.in_sample_rate <= 0) return 0;
  return static_cast<int>(av_rescale_rnd(in_samples, _settings.out_sample_rate,
                                         _settings.in_sample_rate, AV_ROUND_UP));
}

int AudioResampler::pending_output_samples() const {
  if (_swr == nullptr) return 0;  // init() checked the rates
  const int64_t owed =
      av_rescale_rnd(_in_samples, _settings.out_sample_rate, _settings.in_sample_rate,
                     AV_ROUND_NEAR_INF) -
      _out_samples;
  return owed > 0 ? static_cast<int>(owed) : 0;
}

size_t AudioResampler::_bytes_for(int out_samples) const {
  const int bytes = av_get_bytes_per_sample(static_cast<AVSampleFormat>(_settings.out_sample_fmt));
  const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(_settings.out_sample_fmt));
  const int per_sample = planar ? bytes : bytes * _settings.out_channels;
  return static_cast<size_t>(out_samples) * static_cast<size_t>(per_sample);
}

size_t AudioResampler::convert(const uint8_t* input, int in_samples, uint8_t* output) {
  if (_swr == nullptr || in_samples <= 0) return 0;
  const uint8_t* in_planes[1] = {input};
  const int got = _convert_via_scratch(in_planes, in_samples, max_output_samples(in_samples), output);
  if (got < 0) return 0;
  _in_samples += in_samples;
  _out_samples += got;
  return _bytes_for(got);
}

int AudioResampler::_convert_via_scratch(const uint8_t** in_planes, int in_samples,
                                         int capacity, uint8_t* output) {
  // libswresample may write a little past the requested count (it expects buffers padded the
  // way av_samples_alloc pads them), so it writes into a padded buffer of ours and only the
  // real samples are copied out.
  constexpr size_t kPadding = 64;
  const size_t bytes = _bytes_for(capacity);
  if (_scratch.size() < bytes + kPadding) _scratch.resize(bytes + kPadding);
  uint8_t* out_planes[1] = {_scratch.data()};
  const int got = swr_convert(_swr, out_planes, capacity, in_planes,
                              in_samples);
  if (got > 0) std::memcpy(output, _scratch.data(), _bytes_for(got));
  return got;
}

size_t AudioResampler::flush(uint8_t* output, int capacity) {
  const int owed = std::min(pending_output_samples(), capacity);
  if (owed <= 0) return 0;
  // The library's own flush gives nothing for a stream shorter than its filter; pushing
  // silence through the filter instead yields the held-back samples in every case.
  constexpr int kSilenceSamples = 64;
  const auto in_fmt = static_cast<AVSampleFormat>(_settings.in_sample_fmt);
  std::vector<uint8_t> silence(static_cast<size_t>(kSilenceSamples) * _settings.in_channels *
                               av_get_bytes_per_sample(in_fmt));
  uint8_t* silence_planes[1] = {silence.data()};
  av_samples_set_silence(silence_planes, 0, kSilenceSamples, _settings.in_channels, in_fmt);
  const size_t bytes_per_out = _bytes_for(1);
  int written = 0;
  // Each round yields about kSilenceSamples * out_rate / in_rate samples; the filter's delay is
  // far shorter than the bound.
  for (int round = 0; round < 64 && written < owed; ++round) {
    const uint8_t* in_planes[1] = {silence.data()};
    const int got =
        _convert_via_scratch(in_planes, kSilenceSamples, owed - written,
                             output + static_cast<size_t>(written) * bytes_per_out);
    if (got < 0) break;
    written += got;
  }
  _out_samples += written;
  return _bytes_for(written);
}

}  // namespace ptt
