// Decoding of a whole SILK voice file into raw PCM, block by block as the transcoding does: a
// block that yields no audio is skipped (logged), reading stops at the first block it cannot read.
// Thread: any; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ptt {

struct SilkToPcmResult {
  bool readable = false;        // the file opened with a valid header
  uint64_t blocks = 0;          // blocks read
  uint64_t skipped_blocks = 0;  // blocks that yielded no audio
  uint64_t frames = 0;          // 20 ms frames of audio produced
  std::vector<int16_t> pcm;     // 8000 Hz mono
};

SilkToPcmResult silk_file_to_pcm(const std::string& path);

}  // namespace ptt
