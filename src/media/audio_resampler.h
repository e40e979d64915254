// Sample-rate and format conversion of PCM through libswresample.
#pragma once

#include <cstddef>
#include <cstdint>

struct SwrContext;

namespace ptt {

// Fixed settings of one resampler. Formats are AVSampleFormat values; channel layouts are
// the library's default layout for each channel count.
struct ResampleSettings {
  int32_t in_channels;
  int32_t in_sample_rate;
  int32_t in_sample_fmt;
  int32_t out_channels;
  int32_t out_sample_rate;
  int32_t out_sample_fmt;
};

// Thread: one thread at a time. Owns the libswresample context, freed on destruction.
// The filter holds back a few samples (its delay): convert() returns what it really wrote and
// keeps the rest inside, flush() hands that rest out at the end of the stream.
class AudioResampler {
 public:
  explicit AudioResampler(const ResampleSettings& settings);
  ~AudioResampler();
  AudioResampler(const AudioResampler&) = delete;
  AudioResampler& operator=(const AudioResampler&) = delete;

  // False when already initialised or when the library refuses the settings.
  bool init();

  // Output samples per channel that `in_samples` input samples can produce at most
  // (rounded up); a buffer of that size is enough for convert().
  int max_output_samples(int in_samples) const;
  // Samples per channel still held by the filter, to size the buffer for flush().
  int pending_output_samples() const;

  // Converts in_samples samples per channel of interleaved input; writes at most
  // max_output_samples(in_samples) samples into `output` (the first and, for mono or
  // interleaved output, only plane). Returns the bytes written; 0 without a context or on error.
  size_t convert(const uint8_t* input, int in_samples, uint8_t* output);
  // End of stream: writes the held-back samples (at most `capacity` per channel). Bytes written.
  size_t flush(uint8_t* output, int capacity);

  const ResampleSettings& settings() const { return _settings; }

 private:
  size_t _bytes_for(int out_samples) const;

  const ResampleSettings _settings;
  SwrContext* _swr = nullptr;
};

}  // namespace ptt
