// Writes the SOS alarm sound: 960 Hz and 770 Hz alternating every 250 ms, 4 s, 16 kHz mono.
// Every tone segment fades in and out over 5 ms, so the tones join without clicks and the
// file starts and ends in silence: played in a loop, the seam sounds like any other change.
#include <cmath>
#include <cstdio>
#include <vector>

#include "poc_sdk/lib/wav_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: poc_sos_wav OUTPUT.wav\n");
    return 2;
  }
  constexpr double kPi = 3.14159265358979323846;
  constexpr int kRate = 16000;
  constexpr int kSegment = kRate / 4;           // 250 ms per tone
  constexpr double kTones[2] = {960.0, 770.0};
  constexpr int kSegments = 16;                 // 4 s
  std::vector<int16_t> pcm;
  pcm.reserve(kSegment * kSegments);
  for (int s = 0; s < kSegments; ++s) {
    const double f = kTones[s % 2];
    for (int i = 0; i < kSegment; ++i) {
      const int fade = 80;  // 5 ms ramps avoid clicks between tones
      double env = 1.0;
      if (i < fade) env = static_cast<double>(i) / fade;
      if (kSegment - 1 - i < fade) env = static_cast<double>(kSegment - 1 - i) / fade;
      pcm.push_back(static_cast<int16_t>(std::lround(14000.0 * env * std::sin(2 * kPi * f * i / kRate))));
    }
  }
  ptt::poc::WavWriter writer;
  if (!writer.open(argv[1], kRate) || !writer.write(pcm.data(), pcm.size())) {
    std::fprintf(stderr, "poc_sos_wav: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
