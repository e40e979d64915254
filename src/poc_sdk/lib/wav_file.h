// 16-bit PCM WAV files: a whole-file reader (any rate, channels mixed down to mono) and a
// streaming writer whose header is rewritten after every block, so the file on disk is a
// complete, valid WAV at all times, also when the process ends without closing it.
// Thread: one object per thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ptt {
namespace poc {

struct WavData {
  uint32_t sample_rate = 0;
  std::vector<int16_t> samples;  // mono
};

// Reads a RIFF/WAVE file with 16-bit PCM samples (format 1 or extensible). False with
// *error set for anything else.
bool read_wav(const std::string& path, WavData* out, std::string* error);
// The same over bytes in memory.
bool parse_wav(const uint8_t* data, size_t len, WavData* out, std::string* error);

class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Creates or truncates path and writes an empty mono 16-bit file. False on failure.
  bool open(const std::string& path, uint32_t sample_rate);
  // Appends samples and updates the header sizes. False on a write failure.
  bool write(const int16_t* samples, size_t count);
  void close();
  bool is_open() const { return _file != nullptr; }
  uint64_t samples_written() const { return _data_bytes / 2; }

 private:
  bool _write_sizes();

  std::FILE* _file = nullptr;
  uint64_t _data_bytes = 0;
};

}  // namespace poc
}  // namespace ptt
