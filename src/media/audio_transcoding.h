// SILK voice file to MP3 file: decode every block to 8000 Hz PCM and encode it with
// Mp3FileWriter (16000 Hz mono).
#pragma once

#include <string>

namespace ptt {

// Thread: one call at a time per thread; calls are independent (no fields). Blocks until the
// whole file is converted.
class AudioTranscoding {
 public:
  // 1 when the MP3 file was written, also when a damaged block ended the audio early (the MP3
  // holds what came before it; a block that does not decode is skipped). 0 when the SILK file
  // cannot be read, the writer cannot be opened, or the MP3 file could not be written in full.
  // The SILK file is left in place.
  int silk_to_mp3(const std::string& silk_path, const std::string& mp3_path);
};

}  // namespace ptt
