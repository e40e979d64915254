// silk2mp3 IN.silk OUT.mp3: converts one SILK voice file to a 16000 Hz mono MP3 file.
// Exit status: 0 when converted, 1 when the conversion failed (see the log lines), 2 on wrong use.
#include <cstdio>
#include <string>

#include "base/command_line.h"
#include "base/ignore_sigpipe.h"
#include "media/audio_transcoding.h"

namespace {
const ptt::ProgramHelp kHelp = {
    "silk2mp3", "IN.silk OUT.mp3",
    "Converts a SILK voice file to a 16000 Hz mono MP3 file.", ""};
}  // namespace

int main(int argc, char** argv) {
  ptt::ignore_sigpipe();
  if (const int rc = ptt::standard_options(argc, argv, kHelp); rc >= 0) return rc;
  if (argc != 3) return ptt::usage_error(kHelp);
  ptt::AudioTranscoding transcoding;
  if (transcoding.silk_to_mp3(argv[1], argv[2]) != 1) {
    std::fprintf(stderr, "silk2mp3: %s was not converted\n", argv[1]);
    return 1;
  }
  std::printf("silk2mp3: %s -> %s\n", argv[1], argv[2]);
  return 0;
}
