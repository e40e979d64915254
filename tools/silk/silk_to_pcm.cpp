/*
 * Decodes a SILK file into PCM. One codec decodes the blocks in read order and their samples are
 * appended as bytes / 2. A block giving zero bytes counts as skipped. frames is samples / 160,
 * e.g. 3200 samples give 20.
 */
#include "silk_to_pcm.h"

#include "base/log_inner/logger_inner.h"
#include "media/silk_codec.h"
#include "media/silk_file.h"

namespace ptt {

SilkToPcmResult silk_file_to_pcm(const std::string& path) {
  SilkToPcmResult result;
  SilkFile file(path.c_str(), 0);
  if (!file.readable()) return result;
  result.readable = true;
  SilkCodec codec(0);
  SilkBlock block;
  while (file.readBlock(block)) {
    ++result.blocks;
    int16_t* samples = nullptr;
    const uint64_t bytes = codec.silk_decode(block.payload.get(), block.octets, &samples);
    if (bytes == 0) {
      LOG_ERROR << "silk decode error";
      ++result.skipped_blocks;
      continue;
    }
    result.pcm.insert(result.pcm.end(), samples, samples + bytes / 2);
  }
  result.frames = result.pcm.size() / 160;
  return result;
}

}  // namespace ptt
