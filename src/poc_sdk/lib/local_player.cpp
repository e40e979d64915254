// Sound file loading and the looping read position.
#include "poc_sdk/lib/local_player.h"

#include <cstdio>

#include "media/silk_codec.h"
#include "media/silk_file.h"
#include "poc_sdk/lib/audio_io.h"
#include "poc_sdk/lib/resampler.h"
#include "poc_sdk/lib/wav_file.h"

namespace ptt {
namespace poc {
namespace {

// SILK files decode at this rate; load_silk collects the whole decoded stream at 8 kHz and only
// then resamples it once to kSampleRate.
constexpr uint32_t kSilkRate = 8000;

// Reads at most kSilkHeaderSize bytes and lets is_silk_header judge the n actually read, so a file
// shorter than the header is judged on what it has. A file that cannot be opened gives false, so
// load_sound_file tries read_wav, which then reports the error.
bool starts_with_silk_header(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  uint8_t head[kSilkHeaderSize] = {};
  const size_t n = std::fread(head, 1, sizeof(head), f);
  std::fclose(f);
  return is_silk_header(head, n);
}

bool load_silk(const std::string& path, std::vector<int16_t>* pcm, std::string* error) {
  SilkFile file(path.c_str(), 0);
  if (!file.readable()) {
    *error = "cannot read SILK file " + path;
    return false;
  }
  SilkCodec codec;
  std::vector<int16_t> pcm8k;
  SilkBlock block;
  // A damaged block ends the sound, as the transcoding does.
  while (file.readBlock(block)) {
    int16_t* out = nullptr;
    const uint64_t bytes = codec.silk_decode(block.payload.get(), block.octets, &out);
    // The decoder reports its output in bytes; two bytes per int16 sample, so 640 bytes add 320
    // samples.
    pcm8k.insert(pcm8k.end(), out, out + bytes / 2);
  }
  *pcm = resample(pcm8k, kSilkRate, kSampleRate);
  return true;
}

}  // namespace

bool load_sound_file(const std::string& path, std::vector<int16_t>* pcm, std::string* error) {
  if (starts_with_silk_header(path)) return load_silk(path, pcm, error);
  WavData wav;
  if (!read_wav(path, &wav, error)) return false;
  *pcm = resample(wav.samples, wav.sample_rate, kSampleRate);
  return true;
}

// The shared vector is built before the lock, so the move and allocation stay outside the mutex.
// An empty sound is stored as null, which makes playing() false at once and mix_into add nothing.
void LocalPlayer::play(std::vector<int16_t> pcm, bool loop) {
  auto shared = std::make_shared<const std::vector<int16_t>>(std::move(pcm));
  std::lock_guard<std::mutex> lock(_mutex);
  _pcm = shared->empty() ? nullptr : shared;
  _pos = 0;
  _loop = loop;
}

void LocalPlayer::stop() {
  std::lock_guard<std::mutex> lock(_mutex);
  _pcm.reset();
}

bool LocalPlayer::playing() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _pcm != nullptr;
}

// Each call adds up to kFrameSamples samples and advances _pos. Example: a non-looping sound of
// 500 samples with _pos at 320 adds 180 samples, leaves the rest of acc as it was, and is then
// released.
bool LocalPlayer::mix_into(int32_t* acc) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_pcm == nullptr) return false;
  const std::vector<int16_t>& s = *_pcm;
  for (size_t i = 0; i < kFrameSamples; ++i) {
    if (_pos >= s.size()) {
      if (!_loop) break;
      _pos = 0;  // a looped sound continues within the same frame: no gap at the seam
    }
    acc[i] += s[_pos++];
  }
  // Only a non-looping sound that reached its end is released; a looping one always wraps inside
  // the loop above and keeps playing.
  if (_pos >= s.size() && !_loop) _pcm.reset();
  return true;
}

}  // namespace poc
}  // namespace ptt
