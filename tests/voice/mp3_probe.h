// Reads an MP3 file back with libavformat and libavcodec: stream facts and the decoded audio.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ptt {
namespace test {

struct Mp3Probe {
  bool ok = false;         // opened, one MP3 audio stream, decoded without error
  std::string error;       // why not ok
  std::string format;      // demuxer name, "mp3"
  int sample_rate = 0;
  int channels = 0;
  int64_t bit_rate = 0;    // from the stream's frame headers
  int packets = 0;
  std::vector<float> samples;  // first channel, decoded, in [-1, 1]
};

// `detect`: let libavformat recognise the format from the bytes (it needs a few frames);
// otherwise the MP3 demuxer is named, for files of one or two frames.
Mp3Probe probe_mp3(const std::string& path, bool detect = true);

// Root mean square of samples[begin, end) (0 for an empty range).
double rms(const std::vector<float>& samples, size_t begin, size_t end);

}  // namespace test
}  // namespace ptt
