// Sample-rate and format conversion of PCM through libswresample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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
// keeps the rest inside; flush() ends the stream so that n input samples have made exactly
// n * out_rate / in_rate output samples, however short the stream was.
class AudioResampler {
 public:
  explicit AudioResampler(const ResampleSettings& settings);
  ~AudioResampler();
  AudioResampler(const AudioResampler&) = delete;
  AudioResampler& operator=(const AudioResampler&) = delete;

  // False when already initialised, for settings this class cannot carry (a count or rate not
  // above 0, a planar format with several channels) or when the library refuses them.
  bool init();

  // Output samples per channel that `in_samples` input samples can produce at most
  // (rounded up); a buffer of that size is enough for convert().
  int max_output_samples(int in_samples) const;
  // Output samples per channel that flush() still owes, to size its buffer.
  int pending_output_samples() const;

  // Converts in_samples samples per channel of interleaved input; writes at most
  // max_output_samples(in_samples) samples into `output` (the first and, for mono or
  // interleaved output, only plane). Returns the bytes written; 0 without a context or on error.
  size_t convert(const uint8_t* input, int in_samples, uint8_t* output);
  // End of stream: writes the owed samples (at most `capacity` per channel). Bytes written.
  // Afterwards the resampler is spent: convert() must not be called again.
  size_t flush(uint8_t* output, int capacity);

  const ResampleSettings& settings() const { return _settings; }

 private:
  size_t _bytes_for(int out_samples) const;
  // swr_convert into _scratch, then the converted samples into output. Samples, or < 0.
  int _convert_via_scratch(const uint8_t** in_planes, int in_samples, int capacity,
                           uint8_t* output);

  const ResampleSettings _settings;
  SwrContext* _swr = nullptr;
  int64_t _in_samples = 0;   // per channel, since init
  int64_t _out_samples = 0;  // per channel, since init
  std::vector<uint8_t> _scratch;
};

}  // namespace ptt
