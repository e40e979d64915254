// SILK to MP3: SilkFile blocks -> SilkCodec PCM -> Mp3FileWriter.
#include "media/audio_transcoding.h"

#include "base/log_inner/logger_inner.h"
#include "media/mp3_file_writer.h"
#include "media/silk_codec.h"
#include "media/silk_file.h"

namespace ptt {
namespace {

constexpr int kSilkSampleRate = 8000;
constexpr int kSilkChannels = 1;

}  // namespace

int AudioTranscoding::silk_to_mp3(const std::string& silk_path, const std::string& mp3_path) {
  SilkFile silk(silk_path.c_str(), 0);
  if (!silk.readable()) {
    LOG_ERROR << "silk file readable failed";
    return 0;
  }
  Mp3FileWriter writer;
  if (!writer.open_mp3_writer(kSilkSampleRate, kSilkChannels, mp3_path)) {
    LOG_ERROR << "open mp3 file writer failed.";
    return 0;
  }
  SilkCodec codec(0);
  SilkBlock block;
  // The first false is the end of the file or a damaged block; either way the audio ends there.
  while (silk.readBlock(block)) {
    int16_t* pcm = nullptr;
    const uint64_t bytes = codec.silk_decode(block.payload.get(), block.octets, &pcm);
    if (bytes == 0) {
      LOG_ERROR << "silk decode error";
      continue;
    }
    writer.write_pcm(reinterpret_cast<const uint8_t*>(pcm), static_cast<size_t>(bytes));
  }
  if (!writer.close_mp3_writer()) {
    LOG_ERROR << "AudioTranscoding: mp3 file incomplete, " << mp3_path;
    return 0;
  }
  return 1;
}

}  // namespace ptt
